// The email-account steps that change an email where it lies: move,
// archive, flag and mark read. Each finds the email again, changes it, and
// hands the input on with the members that changed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/mail/locate_email.hpp"

namespace vantrel::nodes {

inline constexpr char kMailNoMailbox[] =
    "Choose a mailbox in this step's settings (Send from), or put it after an email-account trigger.";
inline constexpr char kMailNoMoveTarget[] = "Choose the folder to move it to.";

std::expected<StepOutput, StepError> move_mail(RunContext& context, const Json& input, const std::string& target);
std::expected<StepOutput, StepError> set_mail_flag(RunContext& context, const Json& input, std::string_view flag,
                                                   bool on);
std::expected<void, StepError> store_mail_flags(PipelineHost& host, std::string_view account, const FoundEmail& email,
                                                std::string_view flag, bool on);

std::expected<StepOutput, StepError> run_mail_move(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_mail_archive(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_mail_flag(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_mail_mark_read(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
