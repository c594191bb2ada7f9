#include "pipelines/nodes/mail/send_confirm.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {

SendDecision confirm_send(const RunContext& context, const Json& settings, std::string title, OutgoingEmail email,
                          std::shared_ptr<const ApprovalLink> link_for) {
  Json preview = outgoing_email_json(email);
  if (context.dry_run) return {SendDecision::Finish{Json{{"dryRun", true}, {"wouldSend", std::move(preview)}}}};
  if (bool_member(settings, "practice") == true) {
    return {SendDecision::Finish{Json{{"practice", true}, {"wouldSend", std::move(preview)}}}};
  }
  if (bool_member(settings, "confirm") == false) return {SendDecision::Send{std::move(email)}};

  std::string message = fmt::format("To {}: {}", email.to, email.subject);
  ApprovalAnswer answer = context.host->request_approval(
      send_approval_request(context, std::move(title), std::move(message), std::move(preview), std::move(link_for)));

  if (std::holds_alternative<ApprovalDeclined>(answer)) return {SendDecision::Rejected{kSendDeclinedMessage}};
  auto* approved = std::get_if<ApprovalApproved>(&answer);
  if (approved == nullptr) return {SendDecision::Expired{kSendNoAnswerMessage}};
  // Only the texts the Approvals window shows can change.
  for (auto [key, member] : {std::pair{"to", &OutgoingEmail::to}, std::pair{"cc", &OutgoingEmail::cc},
                             std::pair{"bcc", &OutgoingEmail::bcc}, std::pair{"subject", &OutgoingEmail::subject},
                             std::pair{"body", &OutgoingEmail::body}}) {
    const Json* edited = find_member(approved->data, key);
    if (edited != nullptr && edited->is_string()) email.*member = edited->get<std::string>();
  }
  return {SendDecision::Send{std::move(email)}};
}

std::optional<StepOutput> finished_send(SendDecision& decision) {
  if (auto* done = std::get_if<SendDecision::Finish>(&decision.value)) {
    return StepOutput{StepOutput::Output{std::move(done->output)}};
  }
  if (auto* no = std::get_if<SendDecision::Rejected>(&decision.value)) {
    return StepOutput{StepOutput::Rejected{std::move(no->message)}};
  }
  if (auto* late = std::get_if<SendDecision::Expired>(&decision.value)) {
    return StepOutput{StepOutput::Expired{std::move(late->message)}};
  }
  return std::nullopt;
}

void send_confirm_settings(Json& schema, Json& defaults) {
  with_confirm_and_practice(schema, defaults, "Ask me before sending (recommended)", "Practice mode: send nothing");
}

std::vector<FieldDoc> sent_output_docs(std::vector<FieldDoc> extra) {
  std::vector<FieldDoc> docs = {
      {.name = "sent", .about = "It was sent", .example = "true", .kind = FieldKind::yesNo},
      {.name = "to", .about = "Who it was sent to", .example = "ana@example.com", .kind = FieldKind::text},
      {.name = "cc", .about = "Who was copied", .example = "ben@example.com", .kind = FieldKind::text,
       .may_be_empty = true},
      {.name = "subject", .about = "The subject line", .example = "Re: Invoice for October", .kind = FieldKind::text},
  };
  std::ranges::move(extra, std::back_inserter(docs));
  return docs;
}

std::vector<std::string> to_setting_problems(const Json& settings) {
  return empty_setting_problems(settings, {{"to", "To"}});
}

}  // namespace vantrel::nodes
