// The Fastmail steps that write, change or save mail, acting on the email a
// Fastmail trigger found (its "jmapId"), always looked up again first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/jmap/jmap_client.hpp"

namespace vantrel::nodes {

inline constexpr char kFastmailNoAccount[] =
    "Choose a Fastmail account in this step's settings (Send from), or put it after a Fastmail trigger.";
// Also the answer when the input has a jmapId that is empty or not a string.
inline constexpr char kFastmailNoEmailHere[] =
    "There's no Fastmail email here. Connect this after a Fastmail trigger (New email or Email flagged).";

// The numbers index kJmapKeywordNames in the .cpp, so they must stay without gaps from 0 and in
// that order: answered = 2 gives "$answered".
enum class JmapKeyword : std::uint8_t { seen = 0, flagged = 1, answered = 2 };

// Sends email_id as given, without looking it up, so callers find the email first. With on false
// the keyword is removed; other keywords are left alone.
std::expected<void, StepError> set_jmap_keyword(const JmapRequester& requester, std::string_view email_id,
                                                JmapKeyword keyword, bool on);
// Takes the email out of all its other mailboxes. A folder that can't be found fails before
// anything is changed.
std::expected<void, StepError> move_jmap_email_to_folder(const JmapRequester& requester, std::string_view email_id,
                                                         std::string_view folder);
// At least one and at most 25 MiB of the input email's RFC 5322 text.
std::expected<std::string, StepError> fetch_fastmail_raw_email(PipelineHost& host, std::string_view account,
                                                               const Json& input);

std::expected<StepOutput, StepError> run_fastmail_send(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_fastmail_reply(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_fastmail_forward(RunContext& context, const Json& settings,
                                                          const Json& input);
std::expected<StepOutput, StepError> run_fastmail_draft(RunContext& context, const Json& settings, const Json& input);
// Mark read, flag, move and archive look the email up in a dry run too, but return a "wouldChange"
// or "wouldMoveTo" preview instead of the changed input.
std::expected<StepOutput, StepError> run_fastmail_mark_read(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> run_fastmail_flag(RunContext& context, const Json& settings, const Json& input);
// The "folder" setting is a template rendered against the input; a blank result is an error.
std::expected<StepOutput, StepError> run_fastmail_move(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_fastmail_archive(RunContext& context, const Json& settings,
                                                          const Json& input);
// Needs an account like the others; the email itself is checked when its raw text is fetched.
std::expected<StepOutput, StepError> run_fastmail_attachments(RunContext& context, const Json& settings,
                                                              const Json& input);

std::optional<std::string> fastmail_action_describe(const std::vector<Node>& nodes, std::string_view node_id);

}  // namespace vantrel::nodes
