/*
 * Decides whether an action may go ahead or the step ends here with a result. The checks run in a
 * fixed order: dry run, practice, the `confirm` setting, and only then a question to the user, so
 * neither a dry run nor practice mode ever asks. Callers act only on GoAhead and use the data
 * inside it, because their own was moved in.
 */
#include "pipelines/kinds/confirm.hpp"

#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

ConfirmOutcome stop_with(StepOutput output) { return ConfirmOutcome{ConfirmOutcome::Stop{std::move(output)}}; }

}  // namespace

ApprovalRequest send_approval_request(const RunContext& context, std::string title, std::string message, Json data,
                                      std::shared_ptr<const ApprovalLink> link_for) {
  ApprovalRequest request;
  request.run_id = context.run_id;
  request.pipeline_id = context.pipeline_id;
  request.pipeline_name = context.pipeline_name;
  request.node_id = context.node_id;
  request.title = std::move(title);
  request.message = std::move(message);
  request.data = std::move(data);
  request.answer_limit = kApprovalAnswerLimit;
  request.link = std::move(link_for);
  request.notify = true;
  return request;
}

ConfirmOutcome confirm_or_practice(const RunContext& context, const Json& settings, bool default_confirm,
                                   std::string title, std::string message, Json data,
                                   std::shared_ptr<const ApprovalLink> link_for) {
  if (context.dry_run) {
    return stop_with(StepOutput{StepOutput::Output{Json{{"dryRun", true}, {"wouldDo", std::move(data)}}}});
  }
  // A setting that is not a JSON boolean counts as not given.
  if (bool_member(settings, "practice") == true) {
    return stop_with(StepOutput{StepOutput::Output{Json{{"practice", true}, {"wouldDo", std::move(data)}}}});
  }
  // A missing or non-boolean `confirm` falls back to the caller's default.
  if (!bool_member(settings, "confirm").value_or(default_confirm)) {
    return ConfirmOutcome{ConfirmOutcome::GoAhead{std::move(data)}};
  }

  ApprovalAnswer answer = context.host->request_approval(
      send_approval_request(context, std::move(title), std::move(message), std::move(data), std::move(link_for)));

  if (auto* approved = std::get_if<ApprovalApproved>(&answer)) {
    // The data comes from the answer, so edits the user made are what gets acted on.
    return ConfirmOutcome{ConfirmOutcome::GoAhead{std::move(approved->data)}};
  }
  if (std::holds_alternative<ApprovalDeclined>(answer)) {
    return stop_with(StepOutput{StepOutput::Rejected{kDeclinedMessage}});
  }
  // Only ApprovalNoAnswer is left here; an alternative added to ApprovalAnswer later would also
  // land on this line.
  return stop_with(StepOutput{StepOutput::Expired{kNoAnswerMessage}});
}

}  // namespace vantrel::nodes
