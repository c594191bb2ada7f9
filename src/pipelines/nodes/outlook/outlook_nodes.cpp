// The nine Outlook mail kinds: the new-email trigger and eight actions, in
// the order the catalogue lists them.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/mail/hosted_settings.hpp"
#include "pipelines/nodes/mail/list_send.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"
#include "pipelines/nodes/outlook/outlook_actions.hpp"
#include "pipelines/nodes/outlook/outlook_kinds.hpp"
#include "pipelines/nodes/outlook/outlook_mail.hpp"

namespace vantrel::nodes {
namespace {

// Ports are plain constants copied into each spec. Replying, forwarding, saving attachments and
// the mailbox actions take an email port, because their work is about one existing message. Send
// and draft accept any data, since a new message can be filled from whatever an earlier step gave.
const Port kOutlookDataIn{"in", "Data", PortType::any};
const Port kOutlookEmailIn{"in", "Email", PortType::email};
const Port kOutlookEmailOut{"out", "The email", PortType::email};
const Port kOutlookSentOut{"out", "Sent", PortType::json};

// Fixes the Outlook side of a hosted action, "microsoft", so the action builders below differ in
// texts, ports and run function alone. The arguments are taken by value and moved on, so a
// caller's shared port constant is copied and stays whole for the next spec.
NodeSpec outlook_action(HostedAction texts, Port input, Port output, RunOperation run) {
  return hosted_action_spec(std::move(texts), "microsoft", std::move(input), std::move(output), run);
}

// Builds the schema of a kind with one setting. The braces matter: the doubled pair makes
// "properties" an object, while the single pair round the key makes "order" an array. For
// "flagged" that gives {"flagged": property} and ["flagged"], and outlook_mailbox_action_parts
// reads that array to find where the default goes.
Json outlook_one_setting_schema(std::string_view key, Json property) {
  return Json{{"type", "object"}, {"properties", {{key, std::move(property)}}}, {"order", {key}}};
}

NodeSpec outlook_send_spec() {
  // The input is open to any data because the addresses and text come from settings, which may
  // hold fields. Mail.Send is the one permission asked for, as outlook_send_run posts to sendMail
  // and leaves it to Outlook to keep the copy.
  NodeSpec spec = outlook_action({"outlook.action.send", "Send email (Outlook)", "send", "To {to}",
                                  "Sends an email from the connected Outlook account (it's kept in Sent Items), to "
                                  "addresses or to one of your email lists. Use {{field}} to fill in data from earlier "
                                  "steps. Asks you first unless you turn that off; sending to a list always asks.",
                                  {"email", "mail", "send", "outlook", "message", "write", "list", "newsletter"},
                                  {"local.notify.desktop"},
                                  {"Mail.Send"}},
                                 kOutlookDataIn, kOutlookSentOut, outlook_send_run);
  hosted_send_settings(spec.config_schema, spec.default_config);
  // The list documentation is passed in because this one kind has two paths: outlook_send_run
  // sends a single email itself or hands a list over to send_to_email_list.
  spec.output_fields = sent_output_docs(list_send_output_docs());
  spec.validate = validate_list_send;
  return spec;
}

NodeSpec outlook_reply_spec() {
  NodeSpec spec = outlook_action({"outlook.action.reply", "Reply to email (Outlook)", "reply", "{body}",
                                  "Replies in the same conversation to the Outlook email that started the pipeline "
                                  "(Outlook quotes the original below). Asks you first unless you turn that off.",
                                  {"email", "reply", "answer", "respond", "outlook", "auto-reply"},
                                  {"local.notify.desktop"},
                                  {"Mail.Send"}},
                                 kOutlookEmailIn, kOutlookSentOut, outlook_reply_run);
  hosted_reply_settings(spec.config_schema, spec.default_config);
  // The documented name has to stay equal to the key outlook_reply_run writes, "inReplyTo".
  // Nothing here ties the two together, so renaming one alone would offer later steps a field that
  // is never filled.
  spec.output_fields = sent_output_docs(
      {plain_field("inReplyTo", "The email it answers (its ID)", "18f2a9c4e1b7d3a0", FieldKind::text, false)});
  return spec;
}

NodeSpec outlook_forward_spec() {
  NodeSpec spec = outlook_action({"outlook.action.forward", "Forward email (Outlook)", "forward", "To {to}",
                                  "Forwards the Outlook email that started the pipeline, attachments included. Asks "
                                  "you first unless you turn that off.",
                                  {"email", "forward", "send on", "outlook"},
                                  {"local.notify.desktop"},
                                  {"Mail.Send"}},
                                 kOutlookEmailIn, kOutlookSentOut, outlook_forward_run);
  // The whole schema is assigned here, so this must come before send_confirm_settings and
  // with_retries, which work on the same schema and defaults. Assigned after them, it would throw
  // away whatever they had put in.
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"to",
         text_setting("Forward to", "Email addresses, separated by commas.", 2000)},
        {"body",
         text_area_setting("Note above it", "Your text above the forwarded email. Fields work.", 20000)}}},
      {"order", {"to", "body"}}};
  spec.default_config = Json{{"to", ""}, {"body", ""}};
  send_confirm_settings(spec.config_schema, spec.default_config);
  // Passes 0 where the mailbox actions pass 1. A forward made twice puts two emails in front of
  // the recipient, while marking an email read twice leaves it as it was.
  with_retries(spec.config_schema, spec.default_config, 0);
  // "forwarded" is the key outlook_forward_run writes, from the input's messageId. It can be null
  // there when the input has no such member.
  spec.output_fields = sent_output_docs(
      {plain_field("forwarded", "The email it forwarded (its ID)", "18f2a9c4e1b7d3a0", FieldKind::text, false)});
  spec.validate = to_setting_problems;
  return spec;
}

NodeSpec outlook_draft_spec() {
  // Takes any data because the "new" mode needs no email. In the other mode outlook_draft_run
  // looks for an email ID in the input and fails the step if there is none, so the port type alone
  // doesn't promise a usable input. Mail.ReadWrite is needed since a draft is a message created in
  // the mailbox.
  NodeSpec spec = outlook_action({"outlook.action.draft", "Create draft (Outlook)", "draft", "{mode}",
                                  "Saves an email in Outlook's Drafts for you to check and send yourself. Nothing is "
                                  "sent. A new email can go to one of your email lists.",
                                  {"email", "draft", "reply", "outlook", "save", "auto-reply"},
                                  {"local.notify.desktop"},
                                  {"Mail.ReadWrite"}},
                                 kOutlookDataIn, {"out", "Draft", PortType::json}, outlook_draft_run);
  hosted_draft_settings(spec.config_schema, spec.default_config);
  // "link" is filled by draft_output from the webLink in Graph's answer, so it's there once a
  // draft has been saved; a preview has no link.
  spec.output_fields = draft_output_docs(plain_field(
      "link", "Opens the draft in Outlook", "https://outlook.office.com/mail/drafts/id/AAQkAGI2\u2026", FieldKind::link,
      false));
  spec.validate = validate_list_draft;
  return spec;
}

// Joins the two halves of a mailbox action: outlook_action supplies the texts and the run
// function, then outlook_mailbox_action_parts adds the settings and sets the ports, scopes and
// suggestions again. The key must be the name the run function reads and, where the summary shows
// the setting, the name in its braces.
NodeSpec outlook_mailbox_spec(HostedAction texts, std::string_view key, Json property, Json default_value,
                              RunOperation run) {
  NodeSpec spec = outlook_action(std::move(texts), kOutlookEmailIn, kOutlookEmailOut, run);
  Json schema = outlook_one_setting_schema(key, std::move(property));
  // A move has no meaning without a destination, so "folder" must be given. The other mailbox
  // settings are booleans, where off is a choice of its own: unread, or flag removed.
  if (key == "folder") schema["required"] = {"folder"};
  return outlook_mailbox_action_parts(std::move(spec), std::move(schema), Json::object(), default_value);
}

NodeSpec outlook_attachments_spec() {
  // Reading is enough here: the files are written to this computer and the mailbox isn't changed,
  // hence Mail.Read and not Mail.ReadWrite.
  NodeSpec spec = outlook_action({"outlook.action.attachments", "Save attachments (Outlook)", "download", "{folder}",
                                  "Saves the Outlook email's attached files to a folder on this computer (pictures "
                                  "inside the text are skipped). A file with the same name already there is kept; the "
                                  "new one gets a number.",
                                  {"attachment", "download", "save", "file", "pdf", "outlook"},
                                  {"local.notify.desktop", "logic.approval"},
                                  {"Mail.Read"}},
                                 kOutlookEmailIn, {"out", "Saved files", PortType::json},
                                 outlook_attachments_run);
  hosted_attachments_settings(spec.config_schema, spec.default_config);
  spec.output_fields = saved_files_output_docs();
  spec.testable = Testable::live();
  return spec;
}

}  // namespace

NodeSpec outlook_new_email_spec() {
  NodeSpec spec = build_node_spec("outlook.trigger.new_email", "New email (Outlook)", NodeKind::trigger);
  spec.category = "microsoft";
  spec.icon = "mail";
  spec.summary = "{from}";
  spec.description =
      "Starts the pipeline when a new email arrives in an Outlook folder and matches your filters (Outlook.com, "
      "Hotmail, Microsoft 365). Leave a filter empty to ignore it. Outlook is checked on a timer; only changes are "
      "fetched.";
  // Each property has an entry in the order list and in the defaults below, so a new filter has to
  // be added in all three places. Just "every" is required, because a filter left out or empty
  // simply doesn't narrow the match.
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"folder",
         text_setting(
             "Folder",
             "Inbox, Archive, Sent, Deleted or Junk, or the name of one of your folders (at the top level or inside "
             "Inbox).",
             200)},
        {"from", senders_setting()},
        {"ignore",
         text_setting("Ignore senders",
                      "Senders to leave out, written like From: an address, @example.com, or a pattern such as "
                      "no-reply*, noreply*. Checked after From.",
                      500)},
        {"subject", subject_contains_setting()},
        {"hasAttachment", boolean_setting("Only with attachments")},
        {"unreadOnly", boolean_setting("Only if still unread when checked")},
        {"every", mail_every_setting()},
        {"privateText", boolean_setting("Keep email text out of run history")}}},
      {"required", {"every"}},
      {"order", {"folder", "from", "ignore", "subject", "hasAttachment", "unreadOnly", "every", "privateText"}}};
  // With these defaults the trigger watches the Inbox and filters nothing out. "every" is the text
  // "5", not a number, so code that reads it must expect a string.
  spec.default_config = Json{{"folder", "Inbox"},       {"from", ""},       {"ignore", ""},
                             {"subject", ""},           {"hasAttachment", false}, {"unreadOnly", false},
                             {"every", "5"},            {"privateText", false}};
  // A trigger starts the pipeline, so its single input is the account and it takes no data from
  // another step.
  spec.inputs = {{"account", "Outlook", PortType::account}};
  spec.outputs = {kOutlookEmailOut};
  spec.suggest_next = {"ai.summarize",         "ai.translate", "ai.draft_reply",       "ai.classify",
                       "local.notify.desktop", "logic.if",     "outlook.action.reply", "outlook.action.move",
                       "outlook.action.attachments"};
  spec.keywords = {"email", "mail", "inbox", "outlook", "hotmail", "office", "365", "trigger", "message", "receive"};
  spec.scopes = {"Mail.Read"};
  spec.output_fields = outlook_email_output_docs();
  spec.testable = Testable::live();
  spec.poll_cost = PollCost{"Outlook", "requests", 1, 0, "new email", false, 1'440'000, false, false};
  // The wait between checks is worked out from the settings by this function, not fixed in the
  // spec, so a changed "every" needs no change here.
  spec.poll_interval = poll_interval_from_every;
  spec.make_trigger = outlook_trigger_factory;
  spec.checks_service = false;
  spec.listens = false;
  // The trigger has two entry points: make_trigger builds the one that watches the folder, while
  // run points at the sample function.
  spec.run = outlook_trigger_sample;
  return spec;
}

std::vector<FieldDoc> outlook_email_output_docs() {
  // Starts from the fields common to email kinds and appends Outlook's own, so a field added to
  // the common list shows up here without an edit.
  std::vector<FieldDoc> docs = email_output_docs();
  docs.push_back(plain_field("flagged", "Flagged for follow-up", "false", FieldKind::yesNo, false));
  docs.push_back(plain_field("folderId", "The ID of the folder it's in", "AAMkAGI2\u2026", FieldKind::text, true));
  docs.push_back(plain_field("service", "Where it came from", "outlook", FieldKind::text, false));
  return docs;
}

// Finishes a mailbox action whose texts and run function are already in the record. The ports,
// scopes, category and suggestions are overwritten, so values set earlier for these don't survive.
// The defaults passed in are kept, and the kind's own setting is added to them.
NodeSpec outlook_mailbox_action_parts(NodeSpec record, Json schema, Json defaults, const Json& setting_default) {
  // The kind's own setting is the first of its order.
  const Json& order = schema["order"];
  // For a move the order is ["folder"], so empty defaults become {"folder": "Archive"}. With no
  // usable order the default is skipped without an error. This is done before with_retries gets
  // the schema, while the first entry is still known to be the kind's own.
  if (order.is_array() && !order.empty() && order[0].is_string())
    defaults[order[0].get<std::string>()] = setting_default;
  with_retries(schema, defaults, 1);
  record.config_schema = std::move(schema);
  record.default_config = std::move(defaults);
  record.category = "microsoft";
  record.inputs = {kOutlookEmailIn};
  record.outputs = {kOutlookEmailOut};
  record.suggest_next = {"local.notify.desktop"};
  record.scopes = {"Mail.ReadWrite"};
  record.output_fields = {plain_field("folder", "The folder it was moved to", "Receipts", FieldKind::text, true)};
  record.passes_on = true;
  // Each sets a state: made again after a lost answer, it changes nothing more.
  record.repeat_safe = true;
  return record;
}

// The order of these calls is the order of the returned list, so a new kind belongs where the
// catalogue should show it, not simply at the end.
NodeSpecs outlook_mail_node_specs() {
  NodeSpecs specs;
  specs.push_back(outlook_new_email_spec());
  specs.push_back(outlook_send_spec());
  specs.push_back(outlook_reply_spec());
  specs.push_back(outlook_forward_spec());
  specs.push_back(outlook_draft_spec());
  // The empty list among the texts is no loss: outlook_mailbox_action_parts sets the suggested
  // next steps for the mailbox kinds. "folder" appears both as the setting's key and in the
  // summary's braces, and the two must agree.
  specs.push_back(
      outlook_mailbox_spec({"outlook.action.move",
                            "Move email (Outlook)",
                            "archive",
                            "{folder}",
                            "Moves the email to another folder: Archive, Deleted Items, Junk Email, or one of "
                            "yours by name.",
                            {"email", "move", "archive", "folder", "delete", "outlook"},
                            {},
                            {"Mail.ReadWrite"}},
                           "folder",
                           text_setting("Move to folder",
                                        "Archive, Deleted Items, Junk Email, Inbox, or one of your folders by name (at "
                                        "the top level or inside Inbox). Fields work, e.g. {{category}}.",
                                        200),
                           "Archive", outlook_move_run));
  // The summary is empty because the one setting is a boolean. The default is true, so a freshly
  // added step marks the email read.
  specs.push_back(outlook_mailbox_spec({"outlook.action.mark_read", "Mark as read or unread (Outlook)", "read", "",
                                "Marks the email read or unread.",
                                {"email", "read", "unread", "seen", "outlook"},
                                {},
                                {"Mail.ReadWrite"}},
                               "read", boolean_setting("Read (off: unread)"), true, outlook_mark_read_run));
  specs.push_back(outlook_mailbox_spec({"outlook.action.flag", "Flag or unflag email (Outlook)", "star", "",
                                "Adds or removes Outlook's follow-up flag.",
                                {"email", "flag", "follow up", "star", "outlook"},
                                {},
                                {"Mail.ReadWrite"}},
                               "flagged", boolean_setting("Flagged (off: remove the flag)"), true,
                               outlook_flag_run));
  specs.push_back(outlook_attachments_spec());
  return specs;
}

}  // namespace vantrel::nodes
