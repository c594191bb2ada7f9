// Send and draft steps addressed to one of the user's e-mail lists: the
// settings they add, their checks, and the runs. Sending always asks first
// and keeps to a daily cap per step; the service's own work on one message
// comes in from the calling step.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"

namespace vantrel::nodes {

struct ListSender {
  std::function<std::expected<Json, StepError>(const OutgoingEmail&)> send;
  std::chrono::milliseconds pause{0};  // before every message after the first
};

struct DraftMaker {
  std::function<std::expected<Json, StepError>(const OutgoingEmail&)> save;
};

// Adds sendTo, list, listName, listMode, footer (and with the cap dailyCap);
// `address_fields` are the 1 to 3 properties of typed addresses.
void list_send_settings_schema(Json& schema, Json& defaults, const std::vector<std::string>& address_fields,
                               bool with_cap);
// The draft steps' variant: lists only for a new draft, no cap.
void send_to_schema(Json& schema, Json& defaults);
std::vector<std::string> validate_list_send(const Json& settings);
std::vector<std::string> validate_list_draft(const Json& settings);

std::expected<StepOutput, StepError> send_to_email_list(const RunContext& context, const Json& settings,
                                                        const Json& input, const ListSender& sender);
std::expected<StepOutput, StepError> draft_to_email_list(const RunContext& context, const Json& settings,
                                                         const Json& input, const DraftMaker& maker);

}  // namespace vantrel::nodes
