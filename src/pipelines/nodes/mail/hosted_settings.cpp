/*
 * Builds the settings forms and output field descriptions for mail actions. Each settings function
 * overwrites the schema and defaults it is given, then passes both to shared helpers that add
 * further settings to them. The order of those calls matters: the email list helpers edit
 * properties and an order that must already be there. hosted_action_spec puts an action's texts,
 * ports and run function into one NodeSpec. The output descriptions name the keys that a run's
 * result carries, so the two have to change together.
 */
#include "pipelines/nodes/mail/hosted_settings.hpp"

#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/cloud/log_settings.hpp"
#include "pipelines/nodes/mail/list_send.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"

namespace vantrel::nodes {
namespace {

// One place for the 20,000 character limit that the send, reply and draft bodies share.
Json hosted_body_setting(std::string_view title, std::string_view description) {
  return text_area_setting(title, description, 20000);
}

constexpr char kHostedMessageHelp[] =
    "The email's text, sent as plain text. Fields are filled in, e.g. {{summary}} from Summarize.";

}  // namespace

Json text_setting(std::string_view title, std::string_view description, int max_length) {
  Json setting = {{"type", "string"}, {"title", title}, {"maxLength", max_length}};
  // An empty description leaves the key out altogether, so the form has no blank help text to deal
  // with.
  if (!description.empty()) setting["description"] = description;
  return setting;
}

// The same string setting with a format added, so the length limit and the rule for empty
// descriptions hold here too.
Json text_area_setting(std::string_view title, std::string_view description, int max_length) {
  Json setting = text_setting(title, description, max_length);
  setting["format"] = "textarea";
  return setting;
}

Json senders_setting() {
  return text_setting("From",
                      "Only email from these senders, separated by commas: an address, @example.com for a domain (and "
                      "its subdomains), a pattern with * such as *@mailchimp.com, or a word in the sender's name. "
                      "Empty for anyone.",
                      500);
}

Json subject_contains_setting() {
  return text_setting("Subject contains", "Only email whose subject has this text, in any case. Empty for any subject.",
                      200);
}

Json boolean_setting(std::string_view title) { return Json{{"type", "boolean"}, {"title", title}}; }

Json mail_every_setting() { return check_every_setting(); }

// Fills in the form for sending a new email, either to typed addresses or to an email list. Both
// arguments are replaced, so whatever a caller put in them before is lost.
void hosted_send_settings(Json& schema, Json& defaults) {
  Json to = text_setting("To",
                         "Email addresses, separated by commas. Fields work, e.g. {{fromAddress}} from an email "
                         "trigger. One that isn't an address stops the step before you're asked.",
                         2000);
  // Marks the setting as one that takes email fields; it has to be set before `to` is moved into
  // the schema below.
  to["x-fields"] = {"email"};
  schema =
      Json{{"type", "object"},
           {"properties",
            {{"to", std::move(to)},
             {"cc", text_setting("Cc", "Copies, separated by commas. Everyone sees them.", 2000)},
             {"bcc", text_setting("Bcc", "Hidden copies, separated by commas. Nobody else sees them.", 2000)},
             {"subject", text_setting("Subject", "The subject line. Fields are filled in, e.g. Re: {{subject}}.", 500)},
             {"body", hosted_body_setting("Message", kHostedMessageHelp)}}},
           {"order", {"to", "cc", "bcc", "subject", "body"}}};
  defaults = Json{{"to", ""}, {"cc", ""}, {"bcc", ""}, {"subject", ""}, {"body", ""}};
  send_confirm_settings(schema, defaults);
  // Has to follow the assignment of schema, as it adds conditions to to, cc and bcc and places its
  // own keys in the order. Run after send_confirm_settings, it also finds any "confirm" property
  // and hides it for lists. True asks for the daily cap. Of the keys written above, the order
  // becomes sendTo, list, listName, listMode, to, cc, bcc, subject, body, dailyCap, footer.
  list_send_settings_schema(schema, defaults, {"to", "cc", "bcc"}, true);
  // The retry count handed over is 0, as for replies and drafts, where a repeat could send or save
  // the same message twice.
  with_retries(schema, defaults, 0);
}

// A reply stays in its conversation, so there are no address or subject settings and no email
// list. The body starts as {{reply}}, the draft from an earlier step, and is the one required
// setting.
void hosted_reply_settings(Json& schema, Json& defaults) {
  schema = Json{{"type", "object"},
                {"properties",
                 {{"body", hosted_body_setting("Reply",
                                        "The reply's text, sent in the same conversation. {{reply}} is the draft from "
                                        "Draft a reply (local AI); you can write your own or add to it.")},
                  {"replyAll", boolean_setting("Reply to everyone")}}},
                {"required", {"body"}},
                {"order", {"body", "replyAll"}}};
  defaults = Json{{"body", "{{reply}}"}, {"replyAll", false}};
  send_confirm_settings(schema, defaults);
  with_retries(schema, defaults, 0);
}

// One form covers both a reply and a new email, with `mode` choosing between them; it is the one
// required setting because the others depend on it. Practice mode is declared right here, as this
// form doesn't call send_confirm_settings.
void hosted_draft_settings(Json& schema, Json& defaults) {
  Json to = text_setting("To",
                         "For a new email only, addresses separated by commas. A reply goes to the sender (and "
                         "everyone, with Reply to everyone).",
                         2000);
  to["x-fields"] = {"email"};
  schema = Json{
      {"type", "object"},
      {"properties",
       {{"mode",
         {{"type", "string"},
          {"title", "Draft"},
          {"description",
           "A reply stays in the incoming email's conversation, to its sender. A new email goes to the addresses (or "
           "list) below."},
          {"enum", {"reply", "new"}},
          {"enumLabels", {"A reply to the incoming email", "A new email"}}}},
        {"to", std::move(to)},
        {"subject",
         text_setting("Subject", "For a new email only; a reply keeps the conversation's subject with Re: in front.",
                      500)},
        {"body", hosted_body_setting("Message", kHostedMessageHelp)},
        {"replyAll", boolean_setting("Reply to everyone (reply only)")},
        {"practice", boolean_setting("Practice mode: log the draft, don't save it")}}},
      {"required", {"mode"}},
      {"order", {"mode", "to", "subject", "body", "replyAll", "practice"}}};
  defaults = Json{{"mode", "reply"}, {"to", ""},          {"subject", ""},
                  {"body", "{{reply}}"}, {"replyAll", false}, {"practice", false}};
  with_retries(schema, defaults, 0);
  // Adds the choice between addresses and a list, without a daily cap, since a draft reaches
  // nobody by itself. It looks for "to" in the order written above, which gives mode, sendTo,
  // list, listName, listMode, to, subject, body, footer, replyAll, practice.
  send_to_schema(schema, defaults);
}

// Only the folder is required, and it has a default; an empty pattern stands for every attachment.
// The retry count is 1 here, where the kinds that send or save a message pass 0.
void hosted_attachments_settings(Json& schema, Json& defaults) {
  schema = Json{{"type", "object"},
                {"properties",
                 {{"folder", text_setting("Save to folder",
                                          "A folder on this computer, such as ~/Downloads. A file with the same name "
                                          "already there is kept; the new one gets a number.",
                                          1000)},
                  {"pattern", text_setting("Only names matching",
                                           "File names to save, separated by commas; * stands for any text, as in "
                                           "*.pdf, invoice*. Empty saves every attachment.",
                                           500)}}},
                {"required", {"folder"}},
                {"order", {"folder", "pattern"}}};
  defaults = Json{{"folder", "~/Downloads"}, {"pattern", ""}};
  with_retries(schema, defaults, 1);
}

// Takes texts and both ports by value so that their lists can be moved into the spec instead of
// copied. An action built here has exactly one input and one output.
NodeSpec hosted_action_spec(HostedAction texts, std::string_view category, Port input, Port output, RunOperation run) {
  NodeSpec spec = build_node_spec(texts.id, texts.name, NodeKind::action);
  spec.category = category;
  spec.icon = texts.icon;
  spec.summary = texts.summary;
  spec.description = texts.description;
  spec.keywords = std::move(texts.keywords);
  spec.suggest_next = std::move(texts.suggest_next);
  spec.scopes = std::move(texts.scopes);
  spec.inputs = {std::move(input)};
  spec.outputs = {std::move(output)};
  spec.testable = Testable::describes();
  spec.run = run;
  return spec;
}

// These keys match the ones send_to_email_list returns. With 120 people in bcc mode, count is
// still 120 although a single email went out.
std::vector<FieldDoc> list_send_output_docs() {
  return {
      plain_field("list", "The email list it went to", "Customers", FieldKind::text, true),
      plain_field("count", "How many people it went to", "120", FieldKind::number, true),
      plain_field("mode", "bcc (one email) or each (one per person)", "bcc", FieldKind::text, true),
  };
}

std::vector<FieldDoc> draft_output_docs(std::optional<FieldDoc> link) {
  std::vector<FieldDoc> docs = {
      plain_field("draftId", "The draft's ID", "r-4815162342", FieldKind::text, false),
      plain_field("to", "Who it's to", "ana@example.com", FieldKind::text, false),
      plain_field("subject", "The subject line", "Re: Invoice for October", FieldKind::text, false),
      plain_field("body", "The draft's text", "Hi Ana, thanks for sending the invoice\u2026", FieldKind::longText,
                  false),
  };
  // The link comes right after the draft's own fields and ahead of the list fields; a service
  // without one passes an empty optional and no entry appears.
  if (link) docs.push_back(std::move(*link));
  docs.push_back(plain_field("draftIds", "The drafts' IDs", "r-1, r-2", FieldKind::list, true));
  docs.push_back(plain_field("list", "The email list", "Customers", FieldKind::text, true));
  docs.push_back(plain_field("count", "How many people are on it", "120", FieldKind::number, true));
  // Differs from count, which is people: one Bcc draft for 120 people gives count 120 and drafts
  // 1, while one per person gives 120 for both.
  docs.push_back(plain_field("drafts", "How many drafts were saved", "1", FieldKind::number, true));
  return docs;
}

std::vector<FieldDoc> saved_files_output_docs() {
  return {
      plain_field("files", "The saved files: path, name, size", "~/Downloads/invoice.pdf", FieldKind::list, false),
      plain_field("count", "How many were saved", "1", FieldKind::number, false),
  };
}

}  // namespace vantrel::nodes
