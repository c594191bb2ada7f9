/*
 * Builds the specs, meaning settings schema, ports, output fields and run function, of the email
 * triggers and actions. mail_action_kinds builds nine actions from one MailActionFamily, which
 * carries what may differ between families: ids, wording, run functions and a finish hook that
 * each action spec passes through. The senders share finish_sender, and the steps that change an
 * email share mail_change_spec. Within a builder, MailSettings gathers the settings and apply
 * writes them into the spec; only then may helpers add to that schema. mail_node_specs fills in
 * the family for IMAP mailboxes.
 */
#include "pipelines/nodes/mail/mail_kinds.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/mail/email_record.hpp"
#include "pipelines/nodes/mail/hosted_settings.hpp"
#include "pipelines/nodes/mail/mail_attachments.hpp"
#include "pipelines/nodes/mail/mail_changes.hpp"
#include "pipelines/nodes/mail/mail_send.hpp"
#include "pipelines/nodes/mail/mail_trigger.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kMailCategory[] = "mail";
constexpr char kSampleMessageId[] = "<CAF3x9QdKq@mail.example.com>";
constexpr char kSampleEmailId[] = "18f2a9c4e1b7d3a0";

// A schema and its defaults, filled one setting at a time in display order.
struct MailSettings {
  Json properties = Json::object();
  Json defaults = Json::object();
  // Kept apart from properties because nlohmann's default object type sorts its keys, which would
  // put bcc before to.
  std::vector<std::string> order;
  // Set by hand between the adds and apply; when empty, the schema gets no required member at all.
  std::vector<std::string> required;

  // Stores schema, default and position together, so no setting lacks one of them. Add each key
  // once: a second add would replace the schema and default but list the key twice in order.
  void add(std::string key, Json schema, Json fallback) {
    properties[key] = std::move(schema);
    defaults[key] = std::move(fallback);
    // The key is moved last, after both lookups above have used it.
    order.push_back(std::move(key));
  }
  // Replaces the spec's whole schema and defaults and moves this object's contents out. So it is
  // called once, after the last add and before anything that extends the schema, such as
  // with_retries.
  void apply(NodeSpec& spec) {
    spec.config_schema = {{"type", "object"}, {"properties", std::move(properties)}, {"order", order}};
    if (!required.empty()) spec.config_schema["required"] = required;
    spec.default_config = std::move(defaults);
  }
};

Json with_email_fields(Json setting) {
  // An x- key is outside JSON Schema's own keywords, so it adds a hint without changing which
  // values the setting accepts.
  setting["x-fields"] = Json::array({"email"});
  return setting;
}


// folder, uid and uidValidity are the members locate_email reads to find the email again, so their
// names must stay the same in both places.
std::vector<FieldDoc> imap_email_docs() {
  std::vector<FieldDoc> docs = email_output_docs();
  docs.push_back(plain_field("inReplyTo", "The Message-ID it answers", "<CAF3x9QdKp@mail.example.com>", FieldKind::text,
                             true));
  docs.push_back(plain_field("folder", "The folder it's in", "INBOX", FieldKind::text, false));
  docs.push_back(plain_field("uid", "Its number in the folder (IMAP UID)", "4182", FieldKind::number, false));
  docs.push_back(plain_field("uidValidity", "The folder's UIDVALIDITY", "1700000000", FieldKind::number, false));
  docs.push_back(plain_field("size", "Its size in bytes", "48211", FieldKind::number, false));
  return docs;
}

// Double braces are the template syntax the user types. These texts are used as they stand; passed
// through fmt::format as a format string, {{reply}} would come out as {reply}.
constexpr char kReplyBodyDescription[] =
    "The reply's text, sent in the same conversation. {{reply}} is the draft from Draft a reply (local AI); you can "
    "write your own or add to it.";
constexpr char kSendBodyDescription[] =
    "The email's text, sent as plain text. Fields are filled in, e.g. {{summary}} from Summarize.";

// The common part of an action spec. In summary, a name in single braces such as {to} is the key
// of a setting the same builder adds, so the two are renamed together. Move, archive and the flag
// steps pass an empty out port, which mail_change_spec replaces.
NodeSpec mail_action_base(std::string type_id, std::string name, std::string description, std::string icon,
                          std::string summary, Port in, Port out, std::vector<std::string> keywords) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), NodeKind::action);
  spec.description = std::move(description);
  spec.icon = std::move(icon);
  spec.summary = std::move(summary);
  spec.inputs = {std::move(in)};
  spec.outputs = {std::move(out)};
  // Only a default: a builder may replace it afterwards, as the one for attachments does.
  spec.suggest_next = {"local.notify.desktop"};
  spec.keywords = std::move(keywords);
  return spec;
}

// Used by send and draft, which can write a new email from any data; the other actions need an
// email to work on.
Port data_in() { return {"in", "Data", PortType::any}; }
Port email_in() { return {"in", "Email", PortType::email}; }

// Send, reply and forward: the confirmation settings, retries 0, the sent fields.
void finish_sender(const MailActionFamily& family, NodeSpec& spec, MailSettings settings, std::vector<FieldDoc> own) {
  // apply comes first because it overwrites the schema and defaults that the next two calls add
  // to.
  settings.apply(spec);
  send_confirm_settings(spec.config_schema, spec.default_config);
  // No automatic retry: an error can come after the server has taken the message, and a repeat
  // would then send it twice.
  with_retries(spec.config_schema, spec.default_config, 0);
  std::vector<FieldDoc> extra = {
      plain_field("messageId", "The sent email's Message-ID", kSampleMessageId, FieldKind::text, false),
      plain_field("sentCopy", std::string(family.sent_copy_about), "server", FieldKind::text, false),
      plain_field("warning", "A problem after sending, if any", std::string(family.warning_example), FieldKind::text,
                  true),
  };
  // The step's own fields follow the shared three, such as inReplyTo for a reply; a plain send has
  // none.
  std::ranges::move(own, std::back_inserter(extra));
  spec.output_fields = sent_output_docs(std::move(extra));
  spec.scopes = family.sender_scopes;
}

std::string family_id(const MailActionFamily& family, std::string_view action) {
  // The prefix mail and the action send give mail.action.send. describe_mail_family_action and the
  // trigger's suggestions spell out some of these ids, so a changed action name must change there
  // too.
  return fmt::format("{}.action.{}", family.prefix, action);
}
std::string family_title(const MailActionFamily& family, std::string_view title) {
  // “Send email” with the IMAP family's ending reads “Send email (email account)”, which keeps the
  // steps of different families apart in a list.
  return fmt::format("{} {}", title, family.title_end);
}

// Alone among the senders this one has Cc, Bcc and subject settings; reply and forward start from
// an existing email.
NodeSpec mail_send_spec(const MailActionFamily& family) {
  NodeSpec spec = mail_action_base(
      family_id(family, "send"), family_title(family, "Send email"),
      "Sends an email from the connected mailbox (a copy is kept in Sent). Use {{field}} to fill in data from earlier "
      "steps. Asks you first unless you turn that off.",
      "send", "To {to}", data_in(), {"out", "Sent", PortType::json},
      {"email", "mail", "send", "message", "write", "smtp", "icloud"});
  MailSettings settings;
  // None of these settings is put in required; to_setting_problems, set as validate below, is the
  // check this spec adds.
  settings.add("to",
               with_email_fields(text_setting(
                   "To",
                   "Email addresses, separated by commas. Fields work, e.g. {{fromAddress}} from an email trigger. One "
                   "that isn't an address stops the step before you're asked.",
                   2000)),
               "");
  settings.add("cc", text_setting("Cc", "Copies, separated by commas. Everyone sees them.", 2000), "");
  settings.add("bcc", text_setting("Bcc", "Hidden copies, separated by commas. Nobody else sees them.", 2000), "");
  settings.add("subject", text_setting("Subject", "The subject line. Fields are filled in, e.g. Re: {{subject}}.", 500),
               "");
  settings.add("body", text_area_setting("Message", kSendBodyDescription, 20000), "");
  finish_sender(family, spec, std::move(settings), {});
  spec.run = family.send;
  spec.validate = to_setting_problems;
  return family.finish(std::move(spec));
}

// Needs no address setting, as a reply goes back into the incoming email's conversation. The text
// is therefore the one setting that must be there.
NodeSpec mail_reply_spec(const MailActionFamily& family) {
  NodeSpec spec = mail_action_base(
      family_id(family, "reply"), family_title(family, "Reply to email"),
      "Replies in the same conversation to the email that started the pipeline, and marks it answered. Asks you first "
      "unless you turn that off.",
      "reply", "{body}", email_in(), {"out", "Sent", PortType::json}, {"email", "reply", "answer", "respond"});
  MailSettings settings;
  // The default is a template, not a text: left alone, the step sends what an earlier step put in
  // the field reply.
  settings.add("body", text_area_setting("Reply", kReplyBodyDescription, 20000), "{{reply}}");
  settings.add("replyAll", boolean_setting("Reply to everyone"), false);
  settings.required = {"body"};
  finish_sender(family, spec, std::move(settings),
                {plain_field("inReplyTo", "The email it answers (its ID)", kSampleEmailId, FieldKind::text, false)});
  spec.run = family.reply;
  return family.finish(std::move(spec));
}

// The note may stay empty, since the forwarded email is the content; the spec uses the same
// validate function as a send.
NodeSpec mail_forward_spec(const MailActionFamily& family) {
  NodeSpec spec = mail_action_base(
      family_id(family, "forward"), family_title(family, "Forward email"),
      "Forwards the email that started the pipeline, attached whole with its attachments, plus your note. Asks you "
      "first unless you turn that off.",
      "forward", "To {to}", email_in(), {"out", "Sent", PortType::json}, {"email", "forward", "fwd", "pass on"});
  MailSettings settings;
  settings.add("to", text_setting("Forward to", "Email addresses, separated by commas.", 2000), "");
  settings.add("note", text_area_setting("Note above it", "Your text above the forwarded email. Fields work.", 5000),
               "");
  finish_sender(family, spec, std::move(settings),
                {plain_field("forwarded", "The email it forwarded (its ID)", kSampleEmailId, FieldKind::text, false)});
  spec.run = family.forward;
  spec.validate = to_setting_problems;
  return family.finish(std::move(spec));
}

// Goes without finish_sender: nothing is sent, so there is no confirmation to set up and no sent
// fields to list.
NodeSpec mail_draft_spec(const MailActionFamily& family) {
  NodeSpec spec = mail_action_base(
      family_id(family, "draft"), family_title(family, "Create draft"),
      "Saves an email in the mailbox's Drafts for you to check and send yourself, in any mail app. Nothing is sent.",
      "draft", "{mode}", data_in(), {"out", "Draft", PortType::json}, {"email", "draft", "reply", "save"});
  MailSettings settings;
  // The labels pair with the enum values by position, and the value stored is reply or new, not
  // the label.
  settings.add("mode",
               Json{{"type", "string"},
                    {"title", "Draft"},
                    {"description",
                     "A reply stays in the incoming email's conversation, to its sender. A new email goes to the "
                     "addresses (or list) below."},
                    {"enum", {"reply", "new"}},
                    {"enumLabels", {"A reply to the incoming email", "A new email"}}},
               "reply");
  settings.add("to",
               with_email_fields(text_setting("To",
                                              "For a new email only, addresses separated by commas. A reply goes to "
                                              "the sender (and everyone, with Reply to everyone).",
                                              2000)),
               "");
  settings.add("subject",
               text_setting("Subject", "For a new email only; a reply keeps the conversation's subject with Re: in front.",
                            500),
               "");
  settings.add("body", text_area_setting("Message", kSendBodyDescription, 20000), "{{reply}}");
  settings.add("replyAll", boolean_setting("Reply to everyone (reply only)"), false);
  settings.add("practice", boolean_setting("Practice mode: log the draft, don't save it"), false);
  // Only mode is required, because to and subject count for a new email and a reply uses neither.
  settings.required = {"mode"};
  settings.apply(spec);
  // If the answer is lost after the draft was stored, a repeat could leave two equal drafts, so
  // the default is no retry.
  with_retries(spec.config_schema, spec.default_config, 0);
  spec.output_fields = {
      plain_field("saved", "The draft was saved", "true", FieldKind::yesNo, false),
      plain_field("messageId", "The draft's Message-ID", kSampleMessageId, FieldKind::text, false),
      plain_field("to", "Who it's to", "ana@example.com", FieldKind::text, false),
      plain_field("subject", "The subject line", "Re: Invoice for October", FieldKind::text, false),
      plain_field("body", "The draft's text", "Hi Ana,\nthanks for the invoice.", FieldKind::longText, false),
  };
  spec.run = family.draft;
  return family.finish(std::move(spec));
}

// The default folder is \Trash, so a step that is added and left unchanged moves the email to the
// mailbox's trash.
NodeSpec mail_move_spec(const MailActionFamily& family) {
  NodeSpec spec = mail_action_base(
      family_id(family, "move"), family_title(family, "Move email"),
      std::string(family.move_description),
      "move", "{folder}", email_in(), {}, {"email", "move", "folder", "file", "trash", "delete"});
  MailSettings settings;
  settings.add("folder",
               text_setting("Move to folder",
                            "A folder's name, or \\Archive, \\Trash or \\Junk for the mailbox's own, whatever it calls "
                            "them. Fields work, e.g. {{category}}.",
                            200),
               "\\Trash");
  // In JSON Schema, required only asks that the key is there and lets an empty text through;
  // validate_mail_move is for that case.
  settings.required = {"folder"};
  settings.apply(spec);
  spec.run = family.move;
  spec.validate = validate_mail_move;
  // This call puts in the ports and the retry setting, so it has to follow apply, which would wipe
  // the latter out.
  return mail_change_spec(family, std::move(spec));
}

NodeSpec mail_archive_spec(const MailActionFamily& family) {
  NodeSpec spec = mail_action_base(family_id(family, "archive"), family_title(family, "Archive email"),
                                   "Moves the email to the mailbox's Archive folder.", "archive", "", email_in(), {},
                                   {"email", "archive", "done"});
  // Even without settings apply has to run: it gives the schema its type, properties and order
  // before mail_change_spec adds the retry setting.
  MailSettings settings;
  settings.apply(spec);
  spec.run = family.archive;
  return mail_change_spec(family, std::move(spec));
}

NodeSpec mail_attachments_spec(const MailActionFamily& family) {
  NodeSpec spec = mail_action_base(family_id(family, "attachments"), family_title(family, "Save attachments"),
                                   "Saves the email's attached files to a folder on this computer. A file with the same "
                                   "name already there is kept; the new one gets a number.",
                                   "download", "{folder}", email_in(), {"out", "Saved files", PortType::json},
                                   {"attachment", "download", "save", "file", "pdf"});
  // Replaces the single suggestion mail_action_base has set.
  spec.suggest_next = {"local.notify.desktop", "logic.approval"};
  MailSettings settings;
  settings.add("folder",
               text_setting("Save to folder",
                            "A folder on this computer, such as ~/Downloads. A file with the same name already there "
                            "is kept; the new one gets a number.",
                            1000),
               "~/Downloads");
  settings.add("pattern",
               text_setting("Only names matching",
                            "File names to save, separated by commas; * stands for any text, as in *.pdf, invoice*. "
                            "Empty saves every attachment.",
                            500),
               "");
  // pattern stays optional, as an empty one saves every attachment.
  settings.required = {"folder"};
  settings.apply(spec);
  // One retry by default, unlike the senders, since a second try sends nothing.
  with_retries(spec.config_schema, spec.default_config, 1);
  spec.output_fields = {
      plain_field("files", "The saved files: path, name, size", "~/Downloads/invoice.pdf", FieldKind::list, false),
      plain_field("count", "How many were saved", "1", FieldKind::number, false),
  };
  // A test run does fetch the email, but save_attachment_files then only lists the planned paths
  // and writes nothing.
  spec.testable = Testable::live();
  spec.run = family.attachments;
  return family.finish(std::move(spec));
}

}  // namespace

// Sets category and provider itself, because the finish hook is for actions.
// mail_flagged_trigger_spec starts from this spec, so a change here reaches that trigger too
// unless it is overwritten there.
NodeSpec mail_new_email_trigger_spec() {
  NodeSpec spec = build_node_spec("mail.trigger.new_email", "New email (email account)", NodeKind::trigger);
  spec.description =
      "Starts the pipeline when a new email arrives in a folder and matches your filters (Gmail, iCloud, Proton Mail, "
      "Zoho, Fastmail, GMX and other mailboxes). Leave a filter empty to ignore it. The mailbox is checked on a timer; "
      "reading never marks mail as read.";
  spec.category = kMailCategory;
  spec.icon = "mail";
  spec.provider = "mail";
  // The mailbox comes in through this port and isn't one of the settings below.
  spec.inputs = {{"account", "Mailbox", PortType::account}};
  spec.outputs = {{"out", "The email", PortType::email}};
  spec.summary = "{from}";
  spec.keywords = {"email", "mail", "inbox", "imap", "icloud", "proton", "zoho", "fastmail", "gmx", "trigger",
                   "message", "receive"};
  // These are full type ids; the mail.action ones are those family_id builds for the prefix mail.
  spec.suggest_next = {"ai.summarize",         "ai.translate",      "ai.draft_reply",   "ai.classify",
                       "local.notify.desktop", "logic.if",          "mail.action.reply", "mail.action.move",
                       "mail.action.attachments"};
  MailSettings settings;
  settings.add("folder",
               text_setting("Folder",
                            "INBOX, or the name of one of your folders as the server lists it, such as Receipts or "
                            "Work/Clients. Empty is INBOX.",
                            200),
               "INBOX");
  settings.add("from",
               text_setting("From",
                            "Only email from these senders, separated by commas: an address, @example.com for a domain "
                            "(and its subdomains), a pattern with * such as *@mailbox.org, or a word in the sender's "
                            "name. Empty for anyone.",
                            500),
               "");
  settings.add("ignore",
               text_setting("Ignore senders",
                            "Senders to leave out, written like From: an address, @example.com, or a pattern such as "
                            "no-reply*, noreply*. Checked after From.",
                            500),
               "");
  settings.add("subject",
               text_setting("Subject contains",
                            "Only email whose subject has this text, in any case. Empty for any subject.", 200),
               "");
  settings.add("hasAttachment", boolean_setting("Only with attachments"), false);
  settings.add("unreadOnly", boolean_setting("Only if still unread when checked"), false);
  // Minutes, held as strings. Labels pair with values by position, so 60 shows as “1 hour”, and a
  // value added to one list needs its label at the same place in the other.
  settings.add("every",
               Json{{"type", "string"},
                    {"title", "Check every"},
                    {"enum", {"2", "5", "10", "15", "30", "60"}},
                    {"enumLabels", {"2 minutes", "5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"}}},
               "5");
  settings.add("privateText", boolean_setting("Keep email text out of run history"), false);
  // Only every must be there: an empty filter is ignored, and an empty folder means INBOX.
  settings.required = {"every"};
  settings.apply(spec);
  spec.output_fields = imap_email_docs();
  spec.run = mail_new_email_sample;
  spec.poll_interval = mail_trigger_poll_interval;
  spec.make_trigger = make_mail_new_email_trigger;
  spec.describe = describe_mail_trigger;
  // These two go with poll_interval: the mailbox is checked on a timer rather than listened to.
  spec.checks_service = true;
  spec.listens = false;
  return spec;
}

// Takes a finished new-email spec and changes only what differs. Ports, provider, category, output
// fields, poll interval and the describe hook stay as they came.
NodeSpec mail_flagged_trigger_spec(NodeSpec spec) {
  spec.type_id = "mail.trigger.flagged";
  spec.name = "Email flagged (email account)";
  spec.description =
      "Starts the pipeline when you flag an email in a folder (in any mail app or device). The filters work as in New "
      "email. Emails flagged before the pipeline is switched on don't count.";
  spec.icon = "star";
  spec.keywords = {"email", "mail", "flag", "flagged", "star", "imap", "trigger"};
  // find gives end() when the schema has no properties, and end() must not be dereferenced.
  if (auto properties = spec.config_schema.find("properties"); properties != spec.config_schema.end()) {
    properties->erase("unreadOnly");
  }
  // unreadOnly has to go from the properties, the defaults and the order alike, or they would no
  // longer list the same settings.
  spec.default_config.erase("unreadOnly");
  // Written out in full, so a filter added to the new-email trigger must be added here by hand to
  // get its place in the form.
  spec.config_schema["order"] = {"folder", "from", "ignore", "subject", "hasAttachment", "every", "privateText"};
  spec.run = mail_flagged_sample;
  spec.make_trigger = make_mail_flagged_trigger;
  return spec;
}

// The finish hook of the IMAP family. Builders call it after their own settings, so its category,
// provider and describe win over earlier values.
NodeSpec finish_mail_action_spec(NodeSpec spec) {
  spec.category = kMailCategory;
  spec.provider = "mail";
  // Each of these steps should turn up in a search for imap; the check keeps the word from being
  // listed twice.
  if (std::find(spec.keywords.begin(), spec.keywords.end(), "imap") == spec.keywords.end()) {
    spec.keywords.emplace_back("imap");
  }
  spec.describe = describe_mail_action;
  return spec;
}

// Expects a spec whose settings are already applied, as with_retries adds to them. An email goes
// in and an email comes out because the run functions return the input with the changed members
// merged in, so these steps can follow one another.
NodeSpec mail_change_spec(const MailActionFamily& family, NodeSpec spec) {
  with_retries(spec.config_schema, spec.default_config, 1);
  spec.inputs = {email_in()};
  spec.outputs = {{"out", "The email", PortType::email}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.output_fields = {
      plain_field("flagged", "Flagged (after Flag or unflag)", "true", FieldKind::yesNo, true),
      plain_field("folder", "The folder it's in now", "Receipts", FieldKind::text, true),
  };
  spec.passes_on = family.changes_pass_on;
  // Whether a second run does no harm is for the family to say. IMAP says no: after a move that
  // worked, a repeat looks in a folder the email has left.
  spec.repeat_safe = family.changes_repeat_safe;
  return family.finish(std::move(spec));
}

// key is both the setting's name in the form and the name the run function reads: read for
// run_mail_mark_read, flagged for run_mail_flag. With a wrong key the run finds no value and takes
// its fallback, on, whatever the user chose.
NodeSpec mail_flag_spec(const MailActionFamily& family, std::string_view action, std::string_view title,
                        std::string description, std::string icon, std::vector<std::string> keywords, std::string key,
                        std::string setting_title, RunOperation run) {
  NodeSpec spec = mail_action_base(family_id(family, action), family_title(family, title), std::move(description),
                                   std::move(icon), "", email_in(), {}, std::move(keywords));
  MailSettings settings;
  // true is also what wanted_mail_state falls back to, so an untouched form and a missing setting
  // mean the same.
  settings.add(std::move(key), boolean_setting(setting_title), true);
  settings.apply(spec);
  spec.run = run;
  // repeat_safe has to be set after this call, because mail_change_spec writes the family's value
  // over it: false for IMAP, then true below.
  NodeSpec changed = mail_change_spec(family, std::move(spec));
  // Setting a flag that is already set changes nothing, so a retry is harmless.
  changed.repeat_safe = true;
  return changed;
}

// Gives nothing for an unknown node id, else the family's notes, with a sentence on sending limits
// added for the steps that send.
std::optional<std::string> describe_mail_family_action(const std::vector<Node>& nodes, std::string_view node_id,
                                                       std::string_view notes, std::string_view prefix) {
  const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == node_id; });
  if (node == nodes.end()) return std::nullopt;
  const std::string base = fmt::format("{}.action.", prefix);
  // Whole ids are compared, so with the prefix mail the id mail.action.send counts and
  // mail.action.draft doesn't, since a draft sends nothing.
  const bool sends = node->type_id == base + "send" || node->type_id == base + "reply" || node->type_id == base + "forward";
  std::string text(notes);
  if (sends) {
    text +=
        "; a refusal that mentions a limit or quota means the provider's daily sending limit was reached: it lifts "
        "after a day";
  }
  return text;
}

std::optional<std::string> describe_mail_action(const std::vector<Node>& nodes, std::string_view node_id) {
  // The prefix must equal the one in mail_node_specs, or the sending steps would lose the sentence
  // on limits.
  return describe_mail_family_action(nodes, node_id, kImapTroubleText, "mail");
}

// Looks at the setting as typed. A template such as {{category}} isn't empty here but may come out
// blank in a run, which move_mail then refuses.
std::vector<std::string> validate_mail_move(const Json& settings) {
  return empty_setting_problems(settings, {{"folder", "Move to folder"}});
}

NodeSpecs mail_trigger_node_specs() {
  NodeSpec new_email = mail_new_email_trigger_spec();
  // Starts from a second, fresh spec, so what the flagged trigger changes can't reach the first.
  NodeSpec flagged = mail_flagged_trigger_spec(mail_new_email_trigger_spec());
  return {std::move(new_email), std::move(flagged)};
}

NodeSpecs mail_action_kinds(const MailActionFamily& family) {
  NodeSpecs specs;
  specs.push_back(mail_send_spec(family));
  specs.push_back(mail_reply_spec(family));
  specs.push_back(mail_forward_spec(family));
  specs.push_back(mail_draft_spec(family));
  // The two flag steps share one builder and differ in wording, key and run function. Here off
  // means unread, for which set_mail_flag passes on as false for \Seen.
  specs.push_back(mail_flag_spec(family, "mark_read", "Mark as read or unread", "Marks the email read or unread.", "read",
                                 {"email", "read", "unread", "seen"}, "read", "Read (off: unread)", family.mark_read));
  specs.push_back(mail_flag_spec(family, "flag", "Flag or unflag email",
                                 "Adds or removes the email's flag (a star in some mail apps).", "star",
                                 {"email", "flag", "star", "follow up"}, "flagged", "Flagged (off: remove the flag)",
                                 family.flag));
  specs.push_back(mail_move_spec(family));
  specs.push_back(mail_archive_spec(family));
  specs.push_back(mail_attachments_spec(family));
  return specs;
}

NodeSpecs mail_node_specs() {
  // Built once, at the first call. C++ wants designated initialisers in the order the members are
  // declared, so a new member goes in at its matching place. The run functions named here are the
  // ones the builders copy into each spec.
  static const MailActionFamily imap{
      .prefix = "mail",
      .title_end = "(email account)",
      .move_description =
          "Moves the email to another folder: one of yours by name, or \\Archive, \\Trash or \\Junk for the mailbox's "
          "own (whatever it calls them). Servers that can't move single messages safely are refused rather than "
          "risked.",
      .sent_copy_about = "Where its copy in Sent came from: server, vantrel, none",
      .warning_example = "Sent, but no copy in Sent: \u2026",
      .sender_scopes = {},
      .changes_repeat_safe = false,
      .changes_pass_on = false,
      .send = run_mail_send,
      .reply = run_mail_reply,
      .forward = run_mail_forward,
      .draft = run_mail_draft,
      .mark_read = run_mail_mark_read,
      .flag = run_mail_flag,
      .move = run_mail_move,
      .archive = run_mail_archive,
      .attachments = run_mail_attachments,
      .finish = finish_mail_action_spec,
  };
  return mail_action_kinds(imap);
}

}  // namespace vantrel::nodes
