/*
 * Answers new mail to one address with a fixed text, in two stages that share a log of earlier
 * replies in the host's memory. A check asks the service's own new-email trigger for mail and
 * drops what skip_reason turns down; it reads the log but doesn't write to it. A run then judges
 * its email again against the log as it stands by then, builds the reply, passes it through
 * confirmation, sends it and only then records the sender. Both stages meet in the same log only
 * while the trigger's key equals pipeline id, "/" and node id.
 */
#include "pipelines/nodes/mail/auto_reply.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/gmail/gmail_trigger.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/automated.hpp"
#include "pipelines/nodes/mail/hosted_settings.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"
#include "pipelines/nodes/mail/replies.hpp"
#include "pipelines/nodes/mail/send_confirm.hpp"
#include "pipelines/nodes/outlook/outlook_kinds.hpp"
#include "pipelines/nodes/outlook/outlook_mail.hpp"

namespace vantrel::nodes {
namespace {

// Matches the maximum of "dailyCap" in the settings schema. It is applied again when settings are
// read, so a stored 9000 counts as 500.
constexpr std::uint64_t kAutoReplyMaxCap = 500;
// Compared as prefixes of the part before "@", which is already lower case, so new words must be
// lower case too. "bounce" also catches an address that begins with "bounces+17".
constexpr std::array<std::string_view, 9> kAutoReplyNoReplyWords = {
    "noreply", "no-reply", "no_reply", "donotreply", "do-not-reply", "do_not_reply", "mailer-daemon", "postmaster",
    "bounce",
};

bool replies_in_gmail(AutoReplyVariant service) { return service == AutoReplyVariant::gmail; }

// Trimmed but with its case kept, for messages and for the sender of the reply. Comparisons need
// the lower-case form from read_auto_reply_settings.
std::string auto_reply_address(const Json& settings) {
  return std::string(trim_unicode_space(member_text(settings, "address")));
}

// `at` lies less than `span` before `now`, without adding the two.
bool auto_reply_within(std::uint64_t at, std::uint64_t span, std::uint64_t now) { return at > now || now - at < span; }

// The prefix keeps the log apart from anything stored under the bare step key. Changing it would
// leave existing logs behind, and everyone could get a reply again.
std::string reply_log_key(std::string_view step_key) { return "autoreply/" + std::string(step_key); }

std::optional<ReplyLog> parse_reply_log(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  ReplyLog entries;
  for (const auto& entry : *parsed) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) return std::nullopt;
    const auto at = json_u64(entry[1]);
    if (!at) return std::nullopt;
    entries.emplace_back(entry[0].get<std::string>(), *at);
  }
  return entries;
}

// A record that isn't an object is replaced, since setting a named member on an array or a text
// would throw.
Json with_auto_reply(Json record, Json what) {
  if (!record.is_object()) record = Json::object();
  record["autoReply"] = std::move(what);
  return record;
}

StepOutput auto_reply_output(Json value) { return StepOutput{StepOutput::Output{std::move(value)}}; }

// The email a test of the step answers: the service's newest mail to the address.
std::expected<std::variant<Json, StepOutput>, StepError> auto_reply_sample(AutoReplyVariant service,
                                                                           RunContext& context, const Json& settings) {
  // The same inner settings as in a real check, so a test looks for the same mail that the trigger
  // would find.
  const Json inner = inner_trigger_settings(service, settings);
  auto sampled = replies_in_gmail(service) ? gmail_trigger_sample(context, inner, Json(), GmailTriggerKind::new_email)
                                   : outlook_trigger_sample(context, inner, Json());
  if (!sampled) return std::unexpected(step_problem(fmt::format(kNoSampleEmail, auto_reply_address(settings))));
  // An ordinary output holds the email to answer. Any other result is passed on whole, and
  // auto_reply_run returns it as its own.
  if (auto* found = std::get_if<StepOutput::Output>(&sampled->result)) return std::move(found->value);
  return std::move(*sampled);
}

// `asked_to` holds the recipients from before confirmation. Comparing them with the decided ones
// shows whether they were edited, which only the Outlook branch needs to know.
std::expected<void, StepError> auto_reply_send(AutoReplyVariant service, RunContext& context, const EmailRecord& email,
                                          const OutgoingEmail& decided, const std::string& asked_to) {
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  // Built for both services although only Gmail sends the text, so a message that can't be built
  // fails here before any request goes out.
  auto text = build_plain_message(decided);
  if (!text) return std::unexpected(step_problem(std::move(text.error())));
  if (replies_in_gmail(service)) {
    // The thread id keeps the reply in the sender's conversation.
    auto sent = gmail_send_raw(host, account, *text, member_text(email, "threadId"));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
  }
  // Outlook writes the reply itself: only the text, the sender and edited recipients go.
  Json message = Json::object();
  if (!decided.from.empty()) message["from"] = {{"emailAddress", {{"address", decided.from}}}};
  // Without recipients of its own, the reply call answers the people the original message names.
  // They are sent only when confirmation changed them.
  if (decided.to != asked_to) message["toRecipients"] = graph_recipients(decided.to);
  Json body{{"comment", decided.body}};
  if (!message.empty()) body["message"] = std::move(message);
  auto id = outlook_email_id_from_input(email);
  if (!id) return std::unexpected(std::move(id.error()));
  auto request = outlook_message_request("POST", *id, "/reply");
  if (!request) return std::unexpected(std::move(request.error()));
  request->body = JsonBody{std::move(body)};
  auto sent = request_json(host, account, std::move(*request));
  if (!sent) return std::unexpected(http_error_to_step_error(std::move(sent.error())));
  return {};
}

// The operations of a node take no variant, so each service gets a thin function of its own that
// fixes it.
std::unique_ptr<NodeTrigger> gmail_auto_reply_factory(const Json& settings, const TriggerContext& context) {
  return auto_reply_trigger(AutoReplyVariant::gmail, settings, context);
}
std::unique_ptr<NodeTrigger> outlook_auto_reply_factory(const Json& settings, const TriggerContext& context) {
  return auto_reply_trigger(AutoReplyVariant::outlook, settings, context);
}
std::expected<StepOutput, StepError> gmail_auto_reply_run(RunContext& context, const Json& settings,
                                                          const Json& input) {
  return auto_reply_run(AutoReplyVariant::gmail, context, settings, input);
}
std::expected<StepOutput, StepError> outlook_auto_reply_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  return auto_reply_run(AutoReplyVariant::outlook, context, settings, input);
}

}  // namespace

// Builds the whole record except what complete_auto_reply sets. The two services share the
// settings and differ in names, hints, the account input and the documented output fields.
NodeSpec auto_reply_node_specs(AutoReplyVariant service) {
  const bool gmail = replies_in_gmail(service);
  NodeSpec spec = build_node_spec(gmail ? "gmail.trigger.auto_reply" : "outlook.trigger.auto_reply",
                                  gmail ? "Auto-reply to an address (Gmail)" : "Auto-reply to an address (Outlook)",
                                  NodeKind::trigger);
  Json every = mail_every_setting();
  // Only the text and the interval are required here. A blank address is reported by
  // validate_auto_reply, and a missing cooldown or daily limit falls back to the defaults in
  // AutoReplySettings, which agree with the default settings below: 4 days and 50 replies.
  spec.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"address",
         text_setting(
             "Address people write to",
             "Such as no-reply@yourcompany.com. It must reach this mailbox: its own address, or an alias or forwarding "
             "address of it.",
             320)},
        {"body", text_area_setting(
                     "Reply text",
                     "Sent to everyone who writes. {{fromName}} and {{subject}} fill in from their email.", 20000)},
        {"sendAs",
         {{"type", "boolean"},
          {"title", "Send the reply from that address"},
          {"description", gmail ? "It must be a \u201cSend mail as\u201d address in Gmail's settings; otherwise Gmail "
                                  "sends from your own address."
                                : "Your Microsoft account must be allowed to send as that address."}}},
        {"cooldown",
         {{"type", "string"},
          {"title", "Reply to the same person at most once every"},
          {"description",
           "Someone who writes again sooner gets no second reply. Automated, bulk and mailing-list mail, no-reply "
           "senders and the mailbox itself never get one."},
          {"enum", {"1", "4", "7", "30"}},
          {"enumLabels", {"1 day", "4 days", "7 days", "30 days"}}}},
        {"dailyCap",
         {{"type", "integer"},
          {"title", "Most replies a day"},
          {"minimum", 1},
          {"maximum", 500},
          {"description", "Counted over the last 24 hours. Stops a flood of email from becoming a flood of replies."}}},
        {"every", std::move(every)},
        {"privateText", boolean_setting("Keep email text out of run history")}}},
      {"required", {"body", "every"}},
      {"order", {"address", "body", "sendAs", "cooldown", "dailyCap", "every", "privateText"}}};
  spec.default_config =
      Json{{"address", ""},
           {"body", "Thanks for your email. This address doesn't take replies, so nobody will read it."},
           {"sendAs", true},
           {"cooldown", "4"},
           {"dailyCap", 50},
           {"every", "5"},
           {"privateText", false}};
  send_confirm_settings(spec.config_schema, spec.default_config);
  // These two lines adjust the setting that send_confirm_settings brings in, so they must come
  // after it. With the default off, a new step sends its replies without asking.
  spec.config_schema["properties"]["confirm"]["title"] = "Ask me before sending each reply";
  spec.default_config["confirm"] = false;
  with_retries(spec.config_schema, spec.default_config, 0);

  spec.description =
      "Answers every email sent to one of your addresses (such as a no-reply or info address) with the same text, on "
      "its own. The address must reach this mailbox. Each person gets at most one reply every few days; automated, "
      "bulk and mailing-list mail and no-reply senders never get one. Needs nothing after it; add steps to hear about "
      "each reply.";
  spec.category = gmail ? "google" : "microsoft";
  spec.icon = "reply";
  spec.keywords = {"email",     "mail",     "auto-reply", "autoreply", "autoresponder", "automatic", "reply",
                   "no-reply",  "noreply",  "template",   "canned",    "out of office", "vacation",  "trigger"};
  spec.inputs = {{"account", gmail ? "Gmail" : "Outlook", PortType::account}};
  spec.outputs = {{"out", "Replied", PortType::email}};
  spec.output_fields = gmail ? email_output_docs() : outlook_email_output_docs();
  // The run adds this member to the email it passes on, so it is documented on top of the
  // service's own email fields.
  spec.output_fields.push_back(plain_field("autoReply", "What was sent back: sent, to, subject, or why not",
                                           "sent: true, to: ana@example.com", FieldKind::object, false));
  spec.summary = "{address}";
  spec.stands_alone = true;
  spec.testable = Testable::live();
  spec.validate = validate_auto_reply;
  return spec;
}

// A blank address is checked first so that it gets the request to fill it in, not the message
// about a malformed one.
std::vector<std::string> validate_auto_reply(const Json& settings) {
  const std::string address = auto_reply_address(settings);
  if (address.empty()) return {kFillInAddress};
  if (!is_plain_address(address)) return {fmt::format(kNotAnAddress, address)};
  return {};
}

// A missing or unusable value leaves the default in place instead of failing, so checks and runs
// always have a cooldown and a limit above zero.
AutoReplySettings read_auto_reply_settings(const Json& settings) {
  AutoReplySettings out;
  out.address = unicode_lower(auto_reply_address(settings));
  if (const Json* cooldown = find_member(settings, "cooldown"); cooldown != nullptr && cooldown->is_string()) {
    const auto days = parse_decimal_u64(cooldown->get_ref<const std::string&>());
    // The division keeps the product below from overflowing. "7" gives 7 * 86'400'000 =
    // 604'800'000 ms, while "0" or a text that isn't a number keeps the 4 days.
    if (days && *days > 0 && *days <= std::numeric_limits<std::uint64_t>::max() / kDayMs)
      out.cooldown_ms = *days * kDayMs;
  }
  if (const Json* cap = find_member(settings, "dailyCap"); cap != nullptr && cap->is_number_integer()) {
    const auto n = json_u64(*cap);
    if (n && *n > 0) out.daily_cap = std::min(*n, kAutoReplyMaxCap);
  }
  return out;
}

// A log that can't be read counts as empty, just like one that was never stored: replies go on,
// but earlier cooldowns are forgotten.
LoadedReplyLog load_reply_log(PipelineHost& host, std::string_view step_key) {
  LoadedReplyLog log{reply_log_key(step_key), {}};
  if (auto stored = host.memory_get(log.key)) log.entries = parse_reply_log(*stored).value_or(ReplyLog());
  return log;
}

// Leaves one entry per sender, the newest. A run gets here only after skip_reason let the sender
// pass, so the entry it replaces is older than the cooldown of at least one day and the daily
// count no longer needs it.
void record_reply(LoadedReplyLog& log, PipelineHost& host, std::string_view sender, std::uint64_t now,
                  std::uint64_t cooldown_ms) {
  // Kept a day at least, so the daily limit still counts the entry.
  const std::uint64_t keep = std::max(cooldown_ms, kDayMs);
  std::erase_if(log.entries, [&](const auto& entry) {
    return entry.first == sender || !auto_reply_within(entry.second, keep, now);
  });
  // Added at the end to keep the log oldest first, which the trimming below relies on.
  log.entries.emplace_back(std::string(sender), now);
  // Drops from the front, so the oldest replies are forgotten first: with 5'001 entries, one goes.
  if (log.entries.size() > kReplyLogLimit) {
    log.entries.erase(log.entries.begin(),
                      log.entries.begin() + static_cast<std::ptrdiff_t>(log.entries.size() - kReplyLogLimit));
  }
  Json written = Json::array();
  for (const auto& [address, at] : log.entries) written.push_back(Json::array({address, at}));
  host.memory_put(log.key, write_json(written));
}

// Uses the same recipients as the reply's "to", so cooldowns follow the address that gets the
// answer. The first one counts when there are several, and the result is empty when there is none.
std::string reply_sender(const EmailRecord& record) {
  const auto addresses = parse_address_list(reply_recipients(record, false).to);
  return addresses.empty() ? std::string() : unicode_lower(addresses.front());
}

// The checks run from the email itself to the log, and the first that applies gives the reason.
// The text is the middle of a sentence, which the run completes as "No reply: ... .", so it has no
// full stop. `accepted` counts emails a check has already let through whose replies aren't in the
// log yet; a run passes 0.
std::optional<std::string> skip_reason(const EmailRecord& record, const AutoReplySettings& settings,
                                       const ReplyLog& entries, std::uint64_t now, std::size_t accepted) {
  const std::string sender = reply_sender(record);
  if (sender.empty()) return "it has no sender to reply to";
  // Keeps the step from answering its own mail, which could go round in a loop. The settings'
  // address is in lower case already, the account isn't.
  if (sender == settings.address || sender == unicode_lower(member_text(record, "account"))) {
    return "it came from this mailbox";
  }
  // An empty or missing "automated" means nothing speaks against a reply. For Outlook,
  // add_outlook_automated must have filled it in before.
  if (const std::string automated = member_text(record, "automated"); !automated.empty()) return "it's " + automated;
  const std::string_view local = std::string_view(sender).substr(0, sender.find('@'));
  if (std::ranges::any_of(kAutoReplyNoReplyWords, [&](std::string_view word) { return local.starts_with(word); })) {
    return sender + " doesn't take replies";
  }
  // Searched from the end, as the newest entry decides should a sender appear more than once.
  const auto newest = std::find_if(entries.rbegin(), entries.rend(), [&](const auto& e) { return e.first == sender; });
  // The end of the cooldown is exclusive. With 4 days (345'600'000 ms) and a reply logged at
  // 1'000, an email judged at 345'600'999 is refused and one at 345'601'000 is answered. A logged
  // time later than `now` still counts as recent.
  if (newest != entries.rend() && auto_reply_within(newest->second, settings.cooldown_ms, now)) {
    return fmt::format("{} already got one in the last {} days", sender, settings.cooldown_ms / kDayMs);
  }
  const auto today = static_cast<std::uint64_t>(
      std::ranges::count_if(entries, [&](const auto& e) { return auto_reply_within(e.second, kDayMs, now); }));
  // With a limit of 50, 48 replies in the log and 2 emails accepted in this check, the sum is 50
  // and the next email is refused.
  if (today + accepted >= settings.daily_cap) {
    return fmt::format("{} replies went out in the last 24 hours (the daily limit)", settings.daily_cap);
  }
  return std::nullopt;
}

// Gmail records come back unchanged. For Outlook this costs one request per email, and a failure
// is handed to the caller to decide: a check goes on without the fields, a run stops.
std::expected<EmailRecord, StepError> add_outlook_automated(AutoReplyVariant service, PipelineHost& host,
                                                            std::string_view account, EmailRecord record) {
  if (replies_in_gmail(service)) return record;
  auto request = outlook_message_request("GET", member_text(record, "id"));
  if (!request) return std::unexpected(std::move(request.error()));
  // Asks for the header fields alone, leaving out the rest of the message.
  request->query = {{"$select", "internetMessageHeaders"}};
  auto answer = request_json(host, account, std::move(*request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  const Json* headers = find_member(*answer, "internetMessageHeaders");
  if (!record.is_object()) record = Json::object();
  // Always set, so it replaces any earlier value. An answer without header fields gives an empty
  // text, which skip_reason takes as not automated.
  record["automated"] = headers != nullptr && headers->is_array() ? automated_mail_reason(*headers) : std::string();
  return record;
}

// Every filter is blank except "sentTo", so the address alone narrows down the mail. An interval
// that isn't a text is passed on as blank.
Json inner_trigger_settings(AutoReplyVariant service, const Json& settings) {
  const Json* every = find_member(settings, "every");
  Json inner{{"from", ""},
             {"ignore", ""},
             {"subject", ""},
             {"hasAttachment", false},
             {"query", ""},
             {"every", every != nullptr && every->is_string() ? *every : Json("")},
             {"sentTo", auto_reply_address(settings)}};
  if (replies_in_gmail(service)) {
    // The two triggers differ in where they look: a label for Gmail, here left blank, and a folder
    // for Outlook, here the inbox.
    inner["label"] = "";
  } else {
    inner["folder"] = "Inbox";
  }
  return inner;
}

AutoReplyTrigger::AutoReplyTrigger(AutoReplyVariant service, Json settings, const TriggerContext& context)
    : service_(service), step_key_(context.key), account_(context.account), settings_(std::move(settings)),
      host_(context.host) {
  // The inner trigger keeps its own memory under this key, while the reply log uses step_key_.
  std::string key = trigger_memory_key(replies_in_gmail(service) ? "gmail" : "outlook", context);
  // Reads the member, as the parameter of the same content has been moved from by now.
  Json inner = inner_trigger_settings(service, settings_);
  if (replies_in_gmail(service)) {
    inner_ = std::make_unique<GmailTrigger>(std::move(key), account_, std::move(inner), host_,
                                            GmailTriggerKind::new_email);
  } else {
    inner_ = std::make_unique<OutlookTrigger>(std::move(key), account_, std::move(inner), host_);
  }
}

// The log is loaded once and stays as it is during the loop, since only runs write to it. What
// this check has already accepted is therefore tracked separately, by count for the daily limit
// and by sender for the cooldown.
std::expected<std::vector<Json>, StepError> AutoReplyTrigger::check(std::uint64_t at_ms) {
  auto found = inner_->check(at_ms);
  // An error or an empty result goes back as it is, which spares the log from being read on checks
  // that find nothing.
  if (!found || found->empty()) return found;
  const AutoReplySettings settings = read_auto_reply_settings(settings_);
  const LoadedReplyLog log = load_reply_log(*host_, step_key_);
  std::vector<Json> accepted;
  std::vector<std::string> senders;
  for (auto& record : *found) {
    if (account_ && !account_->empty()) {
      // Judged without the header fields when they can't be read.
      if (auto judged = add_outlook_automated(service_, *host_, *account_, record)) record = std::move(*judged);
    }
    if (skip_reason(record, settings, log.entries, at_ms, accepted.size())) continue;
    std::string sender = reply_sender(record);
    // Two emails from one person in the same check would both pass skip_reason, because the first
    // isn't in the log yet. Only the first is kept.
    if (std::ranges::find(senders, sender) != senders.end()) continue;
    senders.push_back(std::move(sender));
    accepted.push_back(std::move(record));
  }
  return accepted;
}

std::unique_ptr<NodeTrigger> auto_reply_trigger(AutoReplyVariant service, const Json& settings,
                                                const TriggerContext& context) {
  return std::make_unique<AutoReplyTrigger>(service, settings, context);
}

// Everything that can refuse or fail comes before confirmation where possible, and the log is
// written last.
std::expected<StepOutput, StepError> auto_reply_run(AutoReplyVariant service, RunContext& context,
                                                    const Json& settings, const Json& input) {
  // Must come first, as the code below and auto_reply_send use the account without checking it
  // again.
  if (!context.account || context.account->empty()) {
    return std::unexpected(step_problem(replies_in_gmail(service) ? kGmailTestNoAccount : kOutlookTestNoAccount));
  }
  Json email = input;
  // No input means a test of the step, which answers a sampled email instead.
  if (email.is_null()) {
    auto sampled = auto_reply_sample(service, context, settings);
    if (!sampled) return std::unexpected(std::move(sampled.error()));
    if (auto* finished = std::get_if<StepOutput>(&*sampled)) return std::move(*finished);
    email = std::get<Json>(std::move(*sampled));
  }
  // Stricter than in a check: if the header fields can't be read, the run fails rather than risk
  // answering a machine.
  auto judged = add_outlook_automated(service, *context.host, *context.account, std::move(email));
  if (!judged) return std::unexpected(std::move(judged.error()));
  email = std::move(*judged);

  const AutoReplySettings reply_settings = read_auto_reply_settings(settings);
  LoadedReplyLog log = load_reply_log(*context.host, context.pipeline_id + "/" + context.node_id);
  // Judged again because the log may have grown since the check. If an earlier run has answered
  // the same person in the meantime, this one is skipped.
  if (auto reason = skip_reason(email, reply_settings, log.entries, context.attempt_ms, 0)) {
    return StepOutput{StepOutput::Routed{
        with_auto_reply(email, Json{{"sent", false}, {"why", "No reply: " + *reason + "."}}), "skipped"}};
  }

  // A blank sender leaves the choice to the service, which then sends from the mailbox's own
  // address. The message id and references let mail programs place the reply under the original.
  OutgoingEmail reply{
      .to = reply_recipients(email, false).to,
      .subject = reply_subject(member_text(email, "subject")),
      .body = render_template(member_text(settings, "body"), email),
      .in_reply_to = member_text(email, "messageId"),
      .references = member_text(email, "references"),
      .from = bool_member(settings, "sendAs") == false ? std::string() : auto_reply_address(settings),
      .automatic_reply = true,
  };
  // Checked after the template is filled in, since a text made only of placeholders can come out
  // blank.
  if (trim_unicode_space(reply.body).empty()) return std::unexpected(step_problem(kReplyTextEmpty));
  // The block itself isn't used. Building it here stops a reply with unusable header fields before
  // anyone is asked to confirm it.
  if (auto block = mail_header_block(reply, kMaxMessageRecipients); !block) {
    return std::unexpected(step_problem(std::move(block.error())));
  }
  std::shared_ptr<const ApprovalLink> link = replies_in_gmail(service) ? nullptr : outlook_approval_link(email);
  // Copied before the reply is moved into confirm_send, because auto_reply_send needs the unedited
  // recipients.
  const std::string asked_to = reply.to;

  SendDecision decision = confirm_send(context, settings, "Send this automatic reply?", std::move(reply), link);
  // The run ends here with the given output under "autoReply". Nothing is sent by the code below,
  // so nothing is logged.
  if (auto* finished = std::get_if<SendDecision::Finish>(&decision.value)) {
    return auto_reply_output(with_auto_reply(std::move(email), std::move(finished->output)));
  }
  if (auto* rejected = std::get_if<SendDecision::Rejected>(&decision.value)) {
    return StepOutput{StepOutput::Rejected{std::move(rejected->message)}};
  }
  if (auto* expired = std::get_if<SendDecision::Expired>(&decision.value)) {
    return StepOutput{StepOutput::Expired{std::move(expired->message)}};
  }
  // The three other outcomes have returned above. A new one would have to be handled before this
  // line, or std::get throws.
  const OutgoingEmail decided = std::get<SendDecision::Send>(std::move(decision.value)).email;
  if (auto sent = auto_reply_send(service, context, email, decided, asked_to); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // Logged only after the sending succeeded, so a failed attempt doesn't use up the person's
  // cooldown. The entry names the email's sender even if confirmation changed the recipients.
  record_reply(log, *context.host, reply_sender(email), context.attempt_ms, reply_settings.cooldown_ms);
  return auto_reply_output(
      with_auto_reply(std::move(email),
                      Json{{"sent", true}, {"to", decided.to}, {"subject", decided.subject}, {"from", decided.from}}));
}

AutoReplyOperations auto_reply_operations(AutoReplyVariant service) {
  if (replies_in_gmail(service)) return {gmail_auto_reply_factory, gmail_auto_reply_run};
  return {outlook_auto_reply_factory, outlook_auto_reply_run};
}

}  // namespace vantrel::nodes
