/*
 * Sends or drafts one message to a stored email list, and supplies the settings and checks that go
 * with it. Both paths load the list, render subject and body once, and build either one Bcc
 * message or one message per person. Sending then shows a preview, asks for approval, and records
 * the people reached in the host's memory, where a daily cap for this step is counted. Drafting
 * needs neither approval nor cap. Nothing is sent or saved before every message has passed the
 * header check.
 */
#include "pipelines/nodes/mail/list_send.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"
#include "pipelines/store/email_lists.hpp"

namespace vantrel::nodes {
namespace {

// 24 hours in milliseconds, 24 * 60 * 60 * 1000; the span over which the daily cap counts people.
constexpr std::uint64_t kCapWindowMs = 86'400'000;
constexpr std::size_t kPreviewShown = 5;

// A missing setting and one that isn't text both come back empty, so callers have only one case to
// test.
std::string list_setting_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool blank_setting(const Json& settings, std::string_view key) {
  return trim_unicode_space(list_setting_text(settings, key)).empty();
}

// The search goes on after the inserted text. A person whose name is itself "{{recipient.name}}"
// would otherwise keep the loop going for ever.
void fill_every(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void insert_before(Json& order, std::size_t position, std::initializer_list<const char*> keys) {
  auto at = order.begin() + static_cast<std::ptrdiff_t>(position);
  // insert returns the position of the new key; stepping past it keeps the keys in the order given
  // and avoids the old iterator, which insertion may invalidate.
  for (const char* key : keys) at = order.insert(at, key) + 1;
}

void insert_after(Json& order, std::string_view anchor, const char* key) {
  auto found = std::ranges::find(order, Json(anchor));
  // Without the anchor in the order, the key goes to the end.
  order.insert(found == order.end() ? order.end() : found + 1, key);
}

struct LoadedList {
  EmailList list;
  bool each = false;
};

// Resolves the chosen list and refuses an empty one, so the code that follows can count on at
// least one address. The stored listName serves only to name a list that is gone, since by then
// the host has nothing to tell about it.
std::expected<LoadedList, StepError> load_send_list(const RunContext& context, const Json& settings) {
  const std::string id(trim_unicode_space(list_setting_text(settings, "list")));
  if (id.empty()) return std::unexpected(step_problem("Choose an email list in this step's settings."));
  auto list = context.host->email_list(id);
  if (!list) {
    const std::string name = list_setting_text(settings, "listName");
    return std::unexpected(step_problem(
        name.empty() ? "The email list was deleted. Choose another in this step's settings."
                     : fmt::format("The email list \u201c{}\u201d was deleted. Choose another in this step's settings.",
                                   name)));
  }
  if (list->addresses.empty()) {
    return std::unexpected(step_problem(fmt::format("The email list \u201c{}\u201d has no addresses.", list->name)));
  }
  // Any mode other than "each", a missing one included, means a single Bcc email.
  return LoadedList{std::move(*list), list_setting_text(settings, "listMode") == "each"};
}

struct Rendered {
  std::string subject;
  std::string body;
};

// Renders the templates once for the whole list. Markers for the recipient have to outlive this
// step, because fill_recipient puts in each person's details later, after the text may have been
// edited in the approval.
Rendered render_list_message(const Json& settings, const Json& input, const LoadedList& loaded) {
  Json context = input;
  if (loaded.each) {
    if (!context.is_object()) context = Json::object();
    // Each recipient field is given its own marker as its value, so rendering {{recipient.name}}
    // yields {{recipient.name}} again. This also replaces a "recipient" member the input may have.
    context["recipient"] = Json{{"name", "{{recipient.name}}"}, {"email", "{{recipient.email}}"}};
  }
  Rendered out{render_template(list_setting_text(settings, "subject"), context),
               render_template(list_setting_text(settings, "body"), context)};
  if (bool_member(settings, "footer") != false) {
    out.body += fmt::format("\n\n--\nYou get this email because you're on the \u201c{}\u201d list.", loaded.list.name);
  }
  return out;
}

std::string fill_recipient(std::string text, const ListAddress& address) {
  std::string name(trim_unicode_space(address.name.value_or("")));
  if (name.empty()) name = address.email.substr(0, address.email.find('@'));
  fill_every(text, "{{recipient.name}}", name);
  fill_every(text, "{{recipient.email}}", address.email);
  return text;
}

// In Bcc mode there is one message with everyone in bcc and no To address; otherwise there is one
// per person, in list order. In the first case recipient markers are not filled.
std::vector<OutgoingEmail> build_list_messages(const LoadedList& loaded, const Rendered& rendered) {
  std::vector<OutgoingEmail> messages;
  if (!loaded.each) {
    std::vector<std::string> emails;
    for (const auto& address : loaded.list.addresses) emails.push_back(address.email);
    messages.push_back({.bcc = join_addresses(emails), .subject = rendered.subject, .body = rendered.body});
    return messages;
  }
  for (const auto& address : loaded.list.addresses) {
    messages.push_back({.to = address.email,
                        .subject = fill_recipient(rendered.subject, address),
                        .body = fill_recipient(rendered.body, address)});
  }
  return messages;
}

std::optional<StepError> build_error(const std::vector<OutgoingEmail>& messages, bool first_only) {
  for (const auto& message : messages) {
    // The header block is built only to learn whether it can be; the block itself is dropped and
    // its error becomes the step's.
    if (auto block = mail_header_block(message, kMaxListRecipients); !block) return step_problem(block.error());
    if (first_only) break;
  }
  return std::nullopt;
}

// What the person approving sees, and what a dry run returns. The text is as rendered, so in
// per-person mode its recipient markers are still visible.
Json list_send_preview(const LoadedList& loaded, const Rendered& rendered) {
  Json shown = Json::array();
  for (std::size_t i = 0; i < loaded.list.addresses.size() && i < kPreviewShown; ++i) {
    const auto& address = loaded.list.addresses[i];
    const bool named = address.name && !address.name->empty();
    shown.push_back(named ? *address.name + " <" + address.email + ">" : address.email);
  }
  const std::size_t count = loaded.list.addresses.size();
  return Json{{"subject", rendered.subject},
              {"body", rendered.body},
              {"list",
               {{"name", loaded.list.name},
                {"count", count},
                {"mode", loaded.each ? "each" : "bcc"},
                {"shown", std::move(shown)},
                {"more", count > kPreviewShown ? count - kPreviewShown : 0}}}};
}

// Pipeline and node together make the key, so each step counts against its own cap.
std::string cap_key(const RunContext& context) { return "emailcap/" + context.pipeline_id + "/" + context.node_id; }

using CapLog = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

CapLog read_cap_log(const RunContext& context, std::uint64_t now) {
  CapLog log;
  const auto stored = context.host->memory_get(cap_key(context));
  if (!stored) return log;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return log;
  for (const auto& pair : *parsed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned()) {
      return {};
    }
    const auto time = pair[0].get<std::uint64_t>();
    // Adding to the stored time rather than subtracting from now avoids unsigned wrap-around. An
    // entry exactly 24 hours old no longer counts.
    if (time + kCapWindowMs > now) log.emplace_back(time, pair[1].get<std::uint64_t>());
  }
  return log;
}

std::optional<StepError> check_daily_cap(const RunContext& context, const Json& settings, const LoadedList& loaded,
                                         std::uint64_t now) {
  const std::size_t count = loaded.list.addresses.size();
  // The default when dailyCap is 0, absent or not a positive integer. A list of 120 gets a cap of
  // 360: three sends fit, and the fourth would make 480 and is refused.
  std::uint64_t cap = 3 * count;
  if (const Json* set = find_member(settings, "dailyCap");
      set != nullptr && set->is_number_integer() && set->get<std::int64_t>() > 0) {
    cap = set->get<std::uint64_t>();
  }
  std::uint64_t sent = 0;
  for (const auto& [time, people] : read_cap_log(context, now)) sent += people;
  // Reaching the cap exactly is allowed. The whole list is weighed at once, so a send that
  // wouldn't fit is refused as a whole instead of being stopped halfway.
  if (sent + count <= cap) return std::nullopt;
  return step_problem(fmt::format(
      "Not sent: this step already sent to {} people in the last 24 hours, and the {} on \u201c{}\u201d would pass its "
      "daily cap of {}. Raise \u201cMost people a day\u201d in its settings if that's expected.",
      sent, count, loaded.list.name, cap));
}

// Reads the log, adds one [time, people] pair and writes it all back. Because reading leaves out
// entries past the 24 hours, each write also prunes the stored log.
void record_sent(const RunContext& context, std::uint64_t now, std::uint64_t people) {
  CapLog log = read_cap_log(context, now);
  log.emplace_back(now, people);
  Json written = Json::array();
  for (const auto& [time, count] : log) written.push_back(Json::array({time, count}));
  context.host->memory_put(cap_key(context), write_json(written));
}

StepOutput output(Json value) { return StepOutput{StepOutput::Output{std::move(value)}}; }

// A failure's sentence inside another one, without its own full stop.
std::string_view reason_of(const StepError& error) {
  std::string_view reason = error.message;
  if (reason.ends_with('.')) reason.remove_suffix(1);
  return reason;
}

}  // namespace

// Adds the list settings to a form that already has its own. The address fields named must be
// among its properties, or the conditions set here would create bare entries for them.
void list_send_settings_schema(Json& schema, Json& defaults, const std::vector<std::string>& address_fields,
                               bool with_cap) {
  auto& properties = schema["properties"];
  properties["sendTo"] = {{"type", "string"},
                          {"title", "Send to"},
                          {"description", "Addresses you type (or fields), or one of your email lists from Pipelines \u2192 Email lists."},
                          {"enum", {"addresses", "list"}},
                          {"enumLabels", {"Addresses", "An email list"}}};
  properties["list"] = {{"type", "string"},
                        {"title", "Email list"},
                        {"format", "emailList"},
                        {"description", "Sending to a list always asks you first, with the list's name, how many people "
                                        "are on it and the first few addresses."},
                        {"x-showIf", {{"sendTo", "list"}}}};
  properties["listName"] = {{"type", "string"}, {"format", "hidden"}};
  properties["listMode"] = {
      {"type", "string"},
      {"title", "How"},
      {"enum", {"bcc", "each"}},
      {"enumLabels",
       {"All in Bcc (one email)", "One email per person (slower; each counts toward the daily sending limit)"}},
      {"description", "Per person, {{recipient.name}} and {{recipient.email}} fill in each person's name and address. "
                      "A name that isn't known is the part of the address before @."},
      {"x-showIf", {{"sendTo", "list"}}}};
  properties["footer"] = {
      {"type", "boolean"}, {"title", "End with a line saying why they get it"}, {"x-showIf", {{"sendTo", "list"}}}};
  for (const auto& field : address_fields) properties[field]["x-showIf"] = {{"sendTo", "addresses"}};
  // A list send always asks for approval, so a choice about confirming makes sense only for typed
  // addresses.
  if (properties.contains("confirm")) properties["confirm"]["x-showIf"] = {{"sendTo", "addresses"}};
  if (with_cap) {
    properties["dailyCap"] = {
        {"type", "integer"},
        {"title", "Most people a day"},
        {"minimum", 0},
        {"maximum", 10000},
        {"description", "Counted over the last 24 hours, for this step; 0 is three times the list's size. Stops a "
                        "pipeline that runs too often from mailing everyone again and again."},
        {"x-showIf", {{"sendTo", "list"}}}};
    defaults["dailyCap"] = 0;
  }
  defaults["sendTo"] = "addresses";
  defaults["listMode"] = "bcc";
  defaults["footer"] = true;
  defaults["list"] = "";
  defaults["listName"] = "";

  auto order = schema.find("order");
  if (order == schema.end() || !order->is_array()) return;
  // Finds the first address field in the form's order, so that "Send to" and the list settings
  // come just ahead of it; if none is found they go to the front.
  std::size_t position = 0;
  for (std::size_t i = 0; i < order->size(); ++i) {
    const Json& key = (*order)[i];
    if (key.is_string() && std::ranges::find(address_fields, key.get<std::string>()) != address_fields.end()) {
      position = i;
      break;
    }
  }
  insert_before(*order, position, {"sendTo", "list", "listName", "listMode"});
  insert_after(*order, "body", "footer");
  // Inserted after "body" once footer is already there, so the cap lands between the two: body,
  // dailyCap, footer.
  if (with_cap) insert_after(*order, "body", "dailyCap");
}

// The draft form's variant. It first lets list_send_settings_schema add everything and then
// overwrites some conditions, so the calls can't be swapped: these settings depend on `mode` as
// well as on `sendTo`.
void send_to_schema(Json& schema, Json& defaults) {
  list_send_settings_schema(schema, defaults, {"to"}, false);
  auto& properties = schema["properties"];
  properties["sendTo"]["x-showIf"] = {{"mode", "new"}};
  for (const char* key : {"list", "listMode", "footer"}) properties[key]["x-showIf"] = {{"mode", "new"}, {"sendTo", "list"}};
  properties["to"]["x-showIf"] = {{"sendTo", "addresses"}};
}

// Returns the problems found, none when the settings will do. With a list chosen, "to" isn't
// looked at, as it plays no part in that send.
std::vector<std::string> validate_list_send(const Json& settings) {
  if (list_setting_text(settings, "sendTo") == "list") {
    if (blank_setting(settings, "list")) return {"Choose an email list"};
    return {};
  }
  if (blank_setting(settings, "to")) return {"To is empty"};
  return {};
}

std::vector<std::string> validate_list_draft(const Json& settings) {
  // The list is needed only for a new email that goes to one; a reply passes even if a list choice
  // was left in the settings.
  if (list_setting_text(settings, "mode") == "new" && list_setting_text(settings, "sendTo") == "list" &&
      blank_setting(settings, "list")) {
    return {"Choose an email list"};
  }
  return {};
}

// Runs a list send from loading to the last message. The order is deliberate: whatever can fail
// without reaching anyone comes first, approval follows, and the checks that time or edits may
// have changed are made again before the first message leaves.
std::expected<StepOutput, StepError> send_to_email_list(const RunContext& context, const Json& settings,
                                                        const Json& input, const ListSender& sender) {
  // One time for the whole attempt, used in both cap checks and in every entry written to the log.
  const std::uint64_t now = context.attempt_ms;
  auto loaded = load_send_list(context, settings);
  if (!loaded) return std::unexpected(loaded.error());
  Rendered rendered = render_list_message(settings, input, *loaded);
  // Only the first message is checked at this point, enough to avoid asking about an email that
  // can't be built. All of them are checked after approval.
  if (auto failed = build_error(build_list_messages(*loaded, rendered), true)) return std::unexpected(*failed);

  Json preview = list_send_preview(*loaded, rendered);
  // A dry run and practice mode both stop here, before the cap, the approval and the sending, and
  // so leave no trace in the cap log.
  if (context.dry_run) return output(Json{{"dryRun", true}, {"wouldSend", std::move(preview)}});
  if (bool_member(settings, "practice") == true) {
    return output(Json{{"practice", true}, {"wouldSend", std::move(preview)}});
  }
  // Checked before asking, so nobody approves a send that the cap would then refuse.
  if (auto over = check_daily_cap(context, settings, *loaded, now)) return std::unexpected(*over);

  const std::size_t count = loaded->list.addresses.size();
  const std::string& name = loaded->list.name;
  std::string title = fmt::format("Send this email to the list \u201c{}\u201d?", name);
  std::string message =
      fmt::format("To {} on \u201c{}\u201d: {}.", count == 1 ? "1 person" : fmt::format("{} people", count), name,
                  loaded->each ? fmt::format("{} separate emails", count) : std::string("one email with everyone in Bcc"));
  ApprovalAnswer answer = context.host->request_approval(
      send_approval_request(context, std::move(title), std::move(message), std::move(preview)));
  if (std::holds_alternative<ApprovalDeclined>(answer)) {
    // A refusal is an outcome of the step and not an error; the same goes for a request that ended
    // without an answer.
    return StepOutput{StepOutput::Rejected{kSendDeclinedMessage}};
  }
  const auto* approved = std::get_if<ApprovalApproved>(&answer);
  if (approved == nullptr) return StepOutput{StepOutput::Expired{kSendNoAnswerMessage}};
  // Takes over the subject and body as edited in the approval, if they came back as text. Messages
  // are built only afterwards, so recipient markers left in an edited text are still filled for
  // each person.
  for (auto [key, member] : {std::pair{"subject", &Rendered::subject}, std::pair{"body", &Rendered::body}}) {
    const Json* edited = find_member(approved->data, key);
    if (edited != nullptr && edited->is_string()) rendered.*member = edited->get<std::string>();
  }

  // The answer may come much later, and another run of this step may have sent in the meantime, so
  // the log is read again.
  if (auto over = check_daily_cap(context, settings, *loaded, now)) return std::unexpected(*over);
  const auto messages = build_list_messages(*loaded, rendered);
  // Checks every message before the first goes out: a bad address at position 80 then stops the
  // send with nobody reached, not with 79 people already mailed.
  if (auto failed = build_error(messages, false)) return std::unexpected(*failed);

  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The pause lies between messages, so a single Bcc email goes out without delay.
    if (i > 0) context.host->sleep(sender.pause);
    auto result = sender.send(messages[i]);
    if (!result) {
      // With nobody reached yet, the sender's own error is passed on unchanged. Later failures get
      // a new one: if the 41st of 120 personal emails fails, it reads "Sent to 40 of 120".
      if (sent == 0) return std::unexpected(result.error());
      return std::unexpected(step_problem(
          fmt::format("Sent to {} of {} on \u201c{}\u201d, then stopped: {}. Not retried, so nobody gets it twice.",
                      sent, count, name, reason_of(result.error()))));
    }
    // A Bcc message reaches the whole list at once, a personal one a single person.
    const std::uint64_t people = loaded->each ? 1 : count;
    sent += people;
    // Recorded after each message and not once at the end, so a send that breaks off still counts
    // the people it reached.
    record_sent(context, now, people);
  }
  return output(Json{{"sent", true},
                     {"list", name},
                     {"count", sent},
                     {"mode", loaded->each ? "each" : "bcc"},
                     {"subject", rendered.subject}});
}

// Saves the message as drafts, one or one per person. It has no approval or cap, as saving mails
// nobody, and it checks all messages before the first save.
std::expected<StepOutput, StepError> draft_to_email_list(const RunContext& context, const Json& settings,
                                                         const Json& input, const DraftMaker& maker) {
  auto loaded = load_send_list(context, settings);
  if (!loaded) return std::unexpected(loaded.error());
  const Rendered rendered = render_list_message(settings, input, *loaded);
  const auto messages = build_list_messages(*loaded, rendered);
  if (auto failed = build_error(messages, false)) return std::unexpected(*failed);
  const bool practice = bool_member(settings, "practice") == true;
  if (context.dry_run || practice) {
    return output(Json{{"dryRun", context.dry_run},
                       {"practice", !context.dry_run},
                       {"wouldSave", list_send_preview(*loaded, rendered)}});
  }
  Json ids = Json::array();
  for (const auto& message : messages) {
    auto saved = maker.save(message);
    // Mirrors the send: the first failure is returned as it is, a later one says how many drafts
    // were already saved.
    if (!saved && ids.empty()) return std::unexpected(saved.error());
    if (!saved) {
      return std::unexpected(step_problem(
          fmt::format("Saved {} of {} drafts for \u201c{}\u201d, then stopped: {}. Not retried, so no draft is saved twice.",
                      ids.size(), messages.size(), loaded->list.name, reason_of(saved.error()))));
    }
    const Json* id = find_member(*saved, "id");
    // If the saved result has no "id" member, the whole result stands in, keeping one entry per
    // draft.
    ids.push_back(id != nullptr ? *id : *saved);
  }
  return output(Json{{"draftIds", std::move(ids)},
                     {"list", loaded->list.name},
                     {"count", loaded->list.addresses.size()},
                     {"drafts", messages.size()},
                     {"subject", rendered.subject}});
}

}  // namespace vantrel::nodes
