/*
 * Turns the node specs of the general mail triggers into Fastmail ones. fastmail_trigger_spec
 * picks the id and texts for the wanted kind, lets fastmail_twin_spec rewrite the record, and then
 * puts in the operations handed over in parts. The record is passed by value and moved along, so
 * the mail trigger's own spec isn't touched unless the caller moves it in.
 */
#include "pipelines/nodes/fastmail/fastmail_triggers.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace vantrel::nodes {
namespace {

// Search words that would lead someone to the Fastmail trigger when looking for another kind of
// account; the twin drops them.
constexpr std::array<std::string_view, 5> kImapOnlyKeywords = {"gmx", "imap", "zoho", "icloud", "proton"};
// Left is the id a mail trigger suggests, right is the Fastmail step that takes its place. An id
// missing from this table stays in the suggestions unchanged.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFastmailSteps = {{
    {"mail.action.attachments", "fastmail.action.attachments"},
    {"mail.action.reply", "fastmail.action.reply"},
    {"mail.action.move", "fastmail.action.move"},
}};

}  // namespace

NodeSpec fastmail_twin_spec(NodeSpec record, std::string type_id, std::string name, std::string description) {
  record.type_id = std::move(type_id);
  record.name = std::move(name);
  record.description = std::move(description);

  std::erase_if(record.keywords, [](const std::string& word) {
    return std::find(kImapOnlyKeywords.begin(), kImapOnlyKeywords.end(), word) != kImapOnlyKeywords.end();
  });
  record.keywords.emplace_back("jmap");

  record.scopes = {"urn:ietf:params:jmap:mail"};
  record.provider = "fastmail";
  record.inputs = {{"account", "Fastmail", PortType::account}};

  // find is used because indexing would add an empty "properties" to a schema that has none. Just
  // the title and description of folder are replaced, so its type and other rules stay as the mail
  // trigger set them.
  if (auto properties = record.config_schema.find("properties");
      properties != record.config_schema.end() && properties->contains("folder")) {
    auto& folder = (*properties)["folder"];
    folder["title"] = "Folder";
    folder["description"] = "Inbox, or the name of one of your folders, such as Receipts. Empty is Inbox.";
  }
  record.default_config["folder"] = "Inbox";

  for (auto& step : record.suggest_next) {
    for (const auto& [mail, fastmail] : kFastmailSteps) {
      // The right-hand ids don't occur on the left, so a replaced step can't be replaced again as
      // the inner loop goes on.
      if (step == mail) step = fastmail;
    }
  }
  return record;
}

NodeSpec fastmail_trigger_spec(NodeSpec mail_record, FastmailTriggerKind which, FastmailTriggerParts parts) {
  NodeSpec spec =
      which == FastmailTriggerKind::new_email
          ? fastmail_twin_spec(std::move(mail_record), "fastmail.trigger.new_email", "New email (Fastmail)",
                               "Starts the pipeline when a new email arrives in a Fastmail folder and matches your "
                               "filters. Leave a filter empty to ignore it. Fastmail is checked on a timer; reading "
                               "never marks mail as read.")
          : fastmail_twin_spec(std::move(mail_record), "fastmail.trigger.flagged", "Email flagged (Fastmail)",
                               "Starts the pipeline when you flag an email in a Fastmail folder (in any app or "
                               "device). The filters work as in New email. Emails flagged before the pipeline is "
                               "switched on don't count.");
  // These assignments overwrite what the mail record carried. A part left at its null default
  // therefore clears the member and doesn't fall back to the mail trigger's operation.
  spec.describe = parts.describe;
  spec.run = parts.run;
  spec.output_fields = std::move(parts.output_fields);
  spec.poll_interval = parts.poll_interval;
  spec.make_trigger = parts.make_trigger;
  // The mail trigger's own validation isn't carried over. Together with listens being false, this
  // leaves a trigger that is polled at poll_interval.
  spec.validate = nullptr;
  spec.checks_service = true;
  spec.listens = false;
  return spec;
}

}  // namespace vantrel::nodes
