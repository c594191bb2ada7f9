// The eleven Gmail kinds: the new-email and starred triggers and the nine
// actions, in the order the catalogue lists them.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_kinds.hpp"
#include "pipelines/nodes/gmail/gmail_trigger.hpp"
#include "pipelines/nodes/mail/hosted_settings.hpp"
#include "pipelines/nodes/mail/list_send.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"

namespace vantrel::nodes {
namespace {

// The view is copied into a string first because string_view has no + of its own. `gmail.send`
// comes out as kGoogleScopePrefix with `gmail.send` after it, the form a spec's scopes hold.
std::string gmail_scope(std::string_view name) { return std::string(kGoogleScopePrefix) + std::string(name); }

// Kind ids as plain text, so a Gmail kind renamed in its spec must be renamed here as well.
// gmail_new_email_spec reads the list, and the starred trigger gets it with the copied spec. It is
// filled during start-up, so specs are not to be built from another file's static initialiser.
const std::vector<std::string> kGmailTriggerNext = {
    "ai.summarize", "ai.translate",         "ai.draft_reply",     "ai.classify",          "local.notify.desktop",
    "logic.if",     "gmail.action.archive", "gmail.action.label", "gmail.action.attachments",
};

// Keeps the order given and doesn't drop repeats. The forward step's pair of names, sending and
// reading, gives two full scopes.
std::vector<std::string> gmail_scopes(std::initializer_list<std::string_view> names) {
  std::vector<std::string> scopes;
  for (std::string_view name : names) scopes.push_back(gmail_scope(name));
  return scopes;
}

// Base for the send, reply, forward, draft, label and attachments steps; archive, mark and star
// are built by gmail_mailbox_action_spec instead. HostedAction is filled by position: id, title,
// icon, summary, description, keywords, suggested next kinds, scopes. Two neighbouring texts that
// are swapped still compile. Callers add settings, defaults and output docs to the spec that comes
// back.
NodeSpec gmail_action(HostedAction texts, Port input, Port output, RunOperation run) {
  return hosted_action_spec(std::move(texts), "google", std::move(input), std::move(output), run);
}

// Send and draft take PortType::any, since a new email can be made from whatever an earlier step
// gives. Steps that act on an existing email take PortType::email. A draft that is a reply needs
// an email too, but that depends on its mode setting, so gmail_draft_run checks it when it runs.
const Port kGmailDataIn{"in", "Data", PortType::any};
const Port kGmailEmailIn{"in", "Email", PortType::email};
const Port kGmailEmailOut{"out", "The email", PortType::email};
const Port kGmailSentOut{"out", "Sent", PortType::json};

// The keys must stay those gmail_sent_output writes, or the docs would name members the output
// doesn't have. Send, reply and forward share them; a draft has its own docs, as its output
// carries `draftId` instead.
std::vector<FieldDoc> gmail_id_and_thread() {
  return {plain_field("id", "The sent email's ID", "18f2a9c4e1b7d3a0", FieldKind::text, false),
          plain_field("threadId", "Its conversation's ID", "18f2a9c4e1b7d3a0", FieldKind::text, false)};
}

// Stands alone in the output docs of label, archive, mark and star: these pass the email on, so
// only the addition is listed.
FieldDoc gmail_changed_field() {
  return plain_field("changed", "What this step changed", "starred: true", FieldKind::object, false);
}

// Takes a finished new-email spec by value and overwrites what differs, so ports, scopes, output
// docs, poll interval and poll cost stay as gmail_new_email_spec set them. A change to those
// reaches this trigger as well. The label setting goes because gmail_followed_label answers
// STARRED for this kind without looking at it.
NodeSpec gmail_starred_from(NodeSpec spec) {
  spec.config_schema["properties"].erase("label");
  // The order is written out again rather than edited, so a setting added to the new-email trigger
  // has to be added to this list too.
  spec.config_schema["order"] = {"from", "ignore", "subject", "hasAttachment", "query", "every", "privateText"};
  // Erasing by key throws on a Json value that isn't an object, hence the test.
  if (spec.default_config.is_object()) spec.default_config.erase("label");
  spec.type_id = "gmail.trigger.starred";
  spec.name = "Email starred (Gmail)";
  spec.description =
      "Starts the pipeline when you star an email in Gmail (on any device). The filters work as in New email; leave "
      "them empty for every starred email. Emails starred before the pipeline is switched on don't count.";
  spec.icon = "star";
  spec.keywords = {"email", "mail", "gmail", "star", "starred", "flag", "trigger"};
  // This factory and the sample `run` below are a pair: both pass GmailTriggerKind::starred on.
  // Changing only one would leave live checks and sample runs following different mail.
  spec.make_trigger = gmail_starred_trigger_factory;
  spec.checks_service = true;
  spec.run = gmail_starred_sample;
  return spec;
}

NodeSpec gmail_send_spec() {
  NodeSpec spec = gmail_action({"gmail.action.send", "Send email (Gmail)", "send", "To {to}",
                                "Sends an email from the connected Gmail account, to addresses or to one of your "
                                "email lists. Use {{field}} to fill in data from earlier steps. Asks you first unless "
                                "you turn that off; sending to a list always asks.",
                                {"email", "mail", "send", "gmail", "message", "write", "list", "newsletter"},
                                {"local.notify.desktop"},
                                gmail_scopes({"gmail.send"})},
                               kGmailDataIn, kGmailSentOut, gmail_send_run);
  hosted_send_settings(spec.config_schema, spec.default_config);
  // Assigned first, then extended: the assignment replaces the whole vector, so list fields
  // appended before it would be lost.
  spec.output_fields = sent_output_docs(gmail_id_and_thread());
  for (auto& field : list_send_output_docs()) spec.output_fields.push_back(std::move(field));
  spec.validate = validate_list_send;
  return spec;
}

// Asks only for the sending scope. The reply is made from the step's input and settings, not from
// an email read again, so no reading scope is listed.
NodeSpec gmail_reply_spec() {
  NodeSpec spec = gmail_action({"gmail.action.reply", "Reply to email (Gmail)", "reply", "{body}",
                                "Replies in the same thread to the email that started the pipeline. Asks you first "
                                "unless you turn that off.",
                                {"email", "reply", "answer", "respond", "gmail", "auto-reply"},
                                {"local.notify.desktop"},
                                gmail_scopes({"gmail.send"})},
                               kGmailEmailIn, kGmailSentOut, gmail_reply_run);
  hosted_reply_settings(spec.config_schema, spec.default_config);
  spec.output_fields = sent_output_docs(gmail_id_and_thread());
  return spec;
}

// Needs reading as well as sending, because the forwarded email is attached whole and has to be
// fetched raw through kGmailWriter first.
NodeSpec gmail_forward_spec() {
  NodeSpec spec = gmail_action({"gmail.action.forward", "Forward email (Gmail)", "send", "To {to}",
                                "Forwards the email, attached whole with its attachments, plus your note. Asks you "
                                "first unless you turn that off.",
                                {"email", "forward", "fwd", "gmail", "pass on"},
                                {"local.notify.desktop"},
                                gmail_scopes({"gmail.send", "gmail.readonly"})},
                               kGmailEmailIn, kGmailSentOut, gmail_forward_run);
  // Schema and defaults are assigned whole, so this must stand before send_confirm_settings and
  // with_retries, which work on them in place; the other way round their settings would be
  // overwritten. In these braces a list of plain strings, as in `order`, becomes a JSON array,
  // while a list of pairs becomes an object.
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"to",
         {{"type", "string"},
          {"title", "To"},
          {"description",
           "Email addresses, separated by commas. Fields work, e.g. {{fromAddress}} from an email trigger. One that "
           "isn't an address stops the step before you're asked."},
          {"maxLength", 2000},
          {"x-fields", {"email"}}}},
        {"note",
         text_area_setting("Note above it", "Your text above the forwarded email. Fields work.", 5000)}}},
      {"order", {"to", "note"}}};
  spec.default_config = Json{{"to", ""}, {"note", ""}};
  send_confirm_settings(spec.config_schema, spec.default_config);
  // 0 here against 1 for the label and mailbox steps: an email forwarded twice reaches people
  // twice, while a label set twice changes nothing more.
  with_retries(spec.config_schema, spec.default_config, 0);
  spec.output_fields = sent_output_docs(gmail_id_and_thread());
  spec.validate = to_setting_problems;
  return spec;
}

NodeSpec gmail_draft_spec() {
  NodeSpec spec = gmail_action({"gmail.action.draft", "Create draft (Gmail)", "draft", "{mode}",
                                "Saves an email in Gmail's Drafts for you to check and send yourself. Nothing is "
                                "sent. A new email can go to one of your email lists. Needs Gmail's \u201cmanage "
                                "drafts\u201d access, which Google treats as restricted; to avoid it, use Reply with "
                                "\u201cAsk me before sending\u201d instead.",
                                {"email", "draft", "reply", "gmail", "save", "auto-reply"},
                                {"local.notify.desktop"},
                                gmail_scopes({"gmail.compose"})},
                               kGmailDataIn, {"out", "Draft", PortType::json}, gmail_draft_run);
  hosted_draft_settings(spec.config_schema, spec.default_config);
  spec.output_fields = draft_output_docs(std::nullopt);
  spec.validate = validate_list_draft;
  return spec;
}

// The email comes in and goes out on email ports, so another step on the same email can follow,
// such as the suggested archive step.
NodeSpec gmail_label_spec() {
  NodeSpec spec = gmail_action({"gmail.action.label", "Add or remove labels (Gmail)", "tag", "{add}",
                                "Adds or removes labels on the email. {{field}} works, so an AI step's category can "
                                "become a label.",
                                {"label", "tag", "folder", "organize", "sort", "gmail"},
                                {"gmail.action.archive", "local.notify.desktop"},
                                gmail_scopes({"gmail.modify"})},
                               kGmailEmailIn, kGmailEmailOut, gmail_label_run);
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"add",
         text_setting("Add labels",
                      "Label names separated by commas. Fields work, so an AI step's {{category}} can become a label.",
                      500)},
        {"remove",
         text_setting(
             "Remove labels",
             "Label names separated by commas, such as INBOX or UNREAD. A label the email doesn't have is skipped.",
             500)},
        {"create", boolean_setting("Create labels that don't exist yet")}}},
      {"order", {"add", "remove", "create"}}};
  spec.default_config = Json{{"add", ""}, {"remove", ""}, {"create", true}};
  with_retries(spec.config_schema, spec.default_config, 1);
  spec.output_fields = {gmail_changed_field()};
  spec.passes_on = true;
  // Running it again adds labels already there and removes ones already gone, so the email ends up
  // the same.
  spec.repeat_safe = true;
  return spec;
}

// Only reads in Gmail, as the files go to the local disk, so the read-only scope is enough.
// repeat_safe isn't set here as it is for labels: going by the description, a second run keeps the
// first file and saves a numbered copy.
NodeSpec gmail_attachments_spec() {
  NodeSpec spec = gmail_action({"gmail.action.attachments", "Save attachments (Gmail)", "download", "{folder}",
                                "Saves the email's attachments to a folder on this computer. A file with the same "
                                "name already there is kept; the new one gets a number.",
                                {"attachment", "download", "save", "file", "pdf", "gmail"},
                                {"local.notify.desktop", "logic.approval"},
                                gmail_scopes({"gmail.readonly"})},
                               kGmailEmailIn, {"out", "Saved files", PortType::json}, gmail_attachments_run);
  hosted_attachments_settings(spec.config_schema, spec.default_config);
  spec.output_fields = saved_files_output_docs();
  return spec;
}

// Values and labels pair up by position, so both lists need the same length and order: `read` is
// stored and `Read` is shown.
Json gmail_choice_setting(std::string_view title, std::string_view description, std::vector<std::string> values,
                    std::vector<std::string> labels) {
  return Json{{"type", "string"},
              {"title", title},
              {"description", description},
              {"enum", std::move(values)},
              {"enumLabels", std::move(labels)}};
}

}  // namespace

// Serves twice: as the new-email trigger itself and as the base that gmail_starred_from changes.
NodeSpec gmail_new_email_spec() {
  NodeSpec spec = build_node_spec("gmail.trigger.new_email", "New email (Gmail)", NodeKind::trigger);
  spec.category = "google";
  spec.icon = "mail";
  spec.summary = "{from}";
  spec.description =
      "Starts the pipeline when a new email arrives that matches your filters. Leave a filter empty to ignore it. "
      "Gmail is checked on a timer; checks are cheap, and a longer interval only means replies start later.";
  // Each setting's key appears in the properties, in `order` and in default_config, and all but
  // `label` again in gmail_starred_from. gmail_filter_from_settings looks the filter keys up by
  // the same names, so one renamed only here would read as empty or off and filter nothing.
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"label",
         text_setting(
             "In label",
             "INBOX, or the name of one of your labels, as Gmail shows it. Empty for all mail, archived included.",
             200)},
        {"from", senders_setting()},
        {"ignore",
         text_setting("Ignore senders",
                      "Senders to leave out, written like From: no-reply*, noreply*, *@mailchimp.com. Checked "
                      "after From.",
                      500)},
        {"subject", subject_contains_setting()},
        {"hasAttachment", boolean_setting("Only with attachments")},
        {"query",
         text_setting(
             "Gmail search (advanced)",
             "Anything you'd type in Gmail's search box, such as larger:5M or -category:promotions. Gmail checks it, "
             "together with the filters above.",
             500)},
        {"every", mail_every_setting()},
        {"privateText", boolean_setting("Keep email text out of run history")}}},
      {"required", {"every"}},
      {"order", {"label", "from", "ignore", "subject", "hasAttachment", "query", "every", "privateText"}}};
  // `every` is text, "5", not a number. `label` starts as INBOX because an empty one means all
  // mail, archived included.
  spec.default_config = Json{{"label", "INBOX"},     {"from", ""},  {"ignore", ""},   {"subject", ""},
                             {"hasAttachment", false}, {"query", ""}, {"every", "5"}, {"privateText", false}};
  spec.inputs = {{"account", "Gmail", PortType::account}};
  spec.outputs = {kGmailEmailOut};
  spec.suggest_next = kGmailTriggerNext;
  spec.keywords = {"email", "mail", "inbox", "gmail", "trigger", "message", "receive"};
  spec.scopes = {gmail_scope("gmail.readonly")};
  spec.output_fields = email_output_docs();
  spec.testable = Testable::live();
  spec.poll_cost = PollCost{"Gmail", "quota units", 2, 20, "new email", false, 80'000'000, false, false};
  spec.poll_interval = poll_interval_from_every;
  spec.make_trigger = gmail_new_email_trigger_factory;
  spec.checks_service = false;
  spec.listens = false;
  // Live checks go through make_trigger; `run` is the other path. It returns a non-null input
  // unchanged and looks for a sample email in Gmail when the input is null.
  spec.run = gmail_new_email_sample;
  return spec;
}

// Builds in two halves: what archive, mark and star share, then a switch for what differs. The
// first half doesn't set `run`, so a new GmailMailboxAction needs a case that does. It starts from
// build_node_spec, not gmail_action, so category, ports and scopes are set here.
NodeSpec gmail_mailbox_action_spec(std::string id, std::string title, std::string description,
                                   GmailMailboxAction selector) {
  NodeSpec spec = build_node_spec(std::move(id), std::move(title), NodeKind::action);
  spec.description = std::move(description);
  spec.category = "google";
  spec.inputs = {kGmailEmailIn};
  spec.outputs = {kGmailEmailOut};
  spec.suggest_next = {"local.notify.desktop"};
  // Archiving, marking and starring are all label changes in Gmail, on INBOX, UNREAD and STARRED,
  // so one scope covers the three.
  spec.scopes = {gmail_scope("gmail.modify")};
  spec.output_fields = {gmail_changed_field()};
  spec.passes_on = true;
  spec.testable = Testable::describes();
  // Empty object and array rather than null: archive adds no settings of its own, so with_retries
  // gets these just as they are.
  spec.config_schema = Json{{"type", "object"}, {"properties", Json::object()}, {"order", Json::array()}};
  spec.default_config = Json::object();
  switch (selector) {
    case GmailMailboxAction::archive:
      spec.icon = "archive";
      spec.keywords = {"archive", "inbox", "clean", "gmail", "done"};
      spec.run = gmail_archive_run;
      break;
    case GmailMailboxAction::read:
      spec.icon = "mail";
      spec.summary = "{as}";
      spec.keywords = {"read", "unread", "seen", "gmail"};
      spec.config_schema["properties"]["as"] =
          gmail_choice_setting("Mark as", "Read or unread, as Gmail shows it.", {"read", "unread"}, {"Read", "Unread"});
      spec.config_schema["order"].push_back("as");
      // Braces round a single string still give an array, ["as"], the form JSON Schema wants for
      // `required`.
      spec.config_schema["required"] = {"as"};
      // Must be one of the stored values, `read` or `unread`, not the label `Read`.
      spec.default_config["as"] = "read";
      spec.run = gmail_mark_read_run;
      break;
    case GmailMailboxAction::star:
      spec.icon = "star";
      // `{star}` names the setting key added below, so the two have to be renamed together.
      spec.summary = "{star}";
      spec.keywords = {"star", "flag", "important", "gmail"};
      spec.config_schema["properties"]["star"] =
          gmail_choice_setting("Star", "Adds Gmail's star to the email, or takes it off.", {"add", "remove"},
                         {"Add the star", "Remove the star"});
      spec.config_schema["order"].push_back("star");
      spec.config_schema["required"] = {"star"};
      spec.default_config["star"] = "add";
      spec.run = gmail_star_run;
      break;
  }
  with_retries(spec.config_schema, spec.default_config, 1);
  // Labels set twice stand as set once.
  spec.repeat_safe = true;
  return spec;
}

NodeSpecs gmail_node_specs() {
  NodeSpecs specs;
  specs.push_back(gmail_new_email_spec());
  // Calls the builder a second time because the starred version alters the spec it is given; the
  // one pushed above must keep its label setting.
  specs.push_back(gmail_starred_from(gmail_new_email_spec()));
  specs.push_back(gmail_send_spec());
  specs.push_back(gmail_reply_spec());
  specs.push_back(gmail_forward_spec());
  specs.push_back(gmail_draft_spec());
  specs.push_back(gmail_label_spec());
  // This id is also written out in kGmailTriggerNext and in the label step's suggestions; all
  // three must agree.
  specs.push_back(gmail_mailbox_action_spec("gmail.action.archive", "Archive email",
                                            "Moves the email out of the Inbox (it stays in All Mail).",
                                            GmailMailboxAction::archive));
  specs.push_back(gmail_mailbox_action_spec("gmail.action.mark_read", "Mark as read or unread",
                                            "Marks the email read or unread.", GmailMailboxAction::read));
  specs.push_back(gmail_mailbox_action_spec("gmail.action.star", "Star or unstar email", "Adds or removes the star.",
                                            GmailMailboxAction::star));
  specs.push_back(gmail_attachments_spec());
  return specs;
}

}  // namespace vantrel::nodes
