/*
 * Polls Gmail's change history for new or newly starred mail and turns what passes the filters
 * into email records; the label, profile and sending calls stand here too. The first check only
 * stores the mailbox's current history id. Later ones read on from the stored id, drop unwanted
 * mail, limit the batch, fetch each message, then save the waiting ids and the new position.
 * Labels and address are kept between checks. A failed check leaves the stored position as it was.
 * A sample run skips the history: it searches the mailbox and returns the first email that passes
 * the same filters.
 */
#include "pipelines/nodes/gmail/gmail_trigger.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/email_filter.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kGmailHistoryPages = 5;
constexpr std::size_t kGmailQueryResults = 100;
// The most emails a sample run reads to find one that passes the filters.
constexpr std::size_t kGmailSampleMessages = 25;
// Gmail's fixed ids for its own labels, the same in every account, so they are compared exactly.
constexpr std::array<std::string_view, 4> kGmailNeverReported = {"SPAM", "CHAT", "DRAFT", "TRASH"};

// Returns a trimmed copy, empty for a member that is missing or not text, so a setting of only
// spaces counts as not set.
std::string gmail_setting_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trim_unicode_space(value->get_ref<const std::string&>()));
}

// Unlike gmail_setting_text, leaves the text untrimmed and tells missing (null) from empty. The
// pointer reaches into `object`, so it is good only while that Json lives unchanged.
const std::string* gmail_text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A missing list and an empty one come out the same; items that aren't text are skipped.
std::vector<std::string> gmail_text_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = find_member(object, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

bool gmail_holds(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// Mail the trigger never reports: spam, chat, drafts, the bin, and for new
// mail what the user sent to others (sent to themselves, it is in INBOX).
bool gmail_reportable(const std::vector<std::string>& labels, GmailTriggerKind kind) {
  if (std::ranges::any_of(kGmailNeverReported, [&](std::string_view label) { return gmail_holds(labels, label); })) return false;
  // With SENT alone an email is left out as new mail but kept as starred; with SENT and INBOX both
  // kinds keep it.
  return kind == GmailTriggerKind::starred || !gmail_holds(labels, "SENT") || gmail_holds(labels, "INBOX");
}

// `.` and `..` are refused because URL handling takes them as path steps: `/messages/..` would
// lead to a different address, and percent-encoding leaves dots as they are.
bool gmail_usable_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

HttpRequest gmail_get(std::string_view path) {
  HttpRequest request;
  request.url = std::string(kGmailBase) + std::string(path);
  return request;
}

// No request was made, but the error has to travel as an HttpError. The status is 400 and not 404,
// which the checks below take to mean that an email or the history is gone.
HttpError gmail_no_label_error(std::string_view label) {
  HttpError error;
  error.message = fmt::format(kGmailNoLabel, label);
  error.status = 400;
  return error;
}

// The label the kind follows: STARRED, the setting's label, or none for all mail.
std::expected<std::optional<std::string>, HttpError> gmail_followed_label(const std::vector<GmailLabel>& labels,
                                                                    const GmailFilter& filter,
                                                                    GmailTriggerKind kind) {
  if (kind == GmailTriggerKind::starred) return std::optional<std::string>("STARRED");
  // Success with an empty optional means all mail, which differs from the error for a label that
  // doesn't exist. Callers test the result first, then the optional inside it.
  if (filter.label.empty()) return std::optional<std::string>();
  auto id = gmail_label_id(labels, filter.label);
  if (!id) return std::unexpected(gmail_no_label_error(filter.label));
  return id;
}

// An id that can't be encoded is refused without a request. The `full` format brings the headers
// and part tree gmail_message_to_record reads, plus the label ids a sample run tests first.
std::expected<Json, HttpError> gmail_fetch_full(PipelineHost& host, std::string_view account, std::string_view id) {
  auto segment = encode_path_segment(id);
  if (!segment) return std::unexpected(local_refusal(segment.error().message));
  return request_json(host, account, with_query(gmail_get("/messages/" + *segment), "format", "full"));
}

// The ids of messages that match a Gmail search, in Gmail's order.
std::expected<std::vector<std::string>, HttpError> gmail_search_ids(PipelineHost& host, std::string_view account,
                                                              const HttpRequest& request) {
  auto answer = request_json(host, account, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<std::string> ids;
  const Json* messages = find_member(*answer, "messages");
  // Gmail leaves `messages` out when nothing matches, so a missing list means no results, not a
  // failure.
  if (messages == nullptr || !messages->is_array()) return ids;
  for (const auto& message : *messages) {
    if (const std::string* id = gmail_text_member(message, "id"); id != nullptr && gmail_usable_id(*id)) ids.push_back(*id);
  }
  return ids;
}

// Each id once, in order; `taken` also gmail_holds ids handed out before.
std::vector<std::string> gmail_new_ids(const std::vector<Json>& items, std::set<std::string>& taken) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
    // insert tells whether the id is new, which drops repeats and keeps the order: a, b, a gives
    // a, b.
    if (item.is_string() && taken.insert(item.get<std::string>()).second) ids.push_back(item.get<std::string>());
  }
  return ids;
}

}  // namespace

// From, ignore and subject are lowercased once here, and gmail_filter_matches relies on it. The
// query keeps its case, as Gmail reads it and an operator such as OR needs capitals. Label and
// sentTo are lowercased where they are compared.
GmailFilter gmail_filter_from_settings(const Json& settings) {
  return GmailFilter{.label = gmail_setting_text(settings, "label"),
                     .from = unicode_lower(gmail_setting_text(settings, "from")),
                     .ignore = unicode_lower(gmail_setting_text(settings, "ignore")),
                     .subject = unicode_lower(gmail_setting_text(settings, "subject")),
                     .query = gmail_setting_text(settings, "query"),
                     .sent_to = gmail_setting_text(settings, "sentTo"),
                     .has_attachment = bool_member(settings, "hasAttachment") == true};
}

bool gmail_filter_matches(const GmailFilter& filter, const EmailRecord& record) {
  if (!filter.from.empty() && !sender_in_list(filter.from, record)) return false;
  // Runs even when the ignore list is empty, so sender_in_list has to find nobody in an empty
  // list. A sender named in both From and ignore is left out.
  if (sender_in_list(filter.ignore, record)) return false;
  if (!filter.subject.empty()) {
    const std::string* subject = gmail_text_member(record, "subject");
    // The filter is lowercase already, so `invoice` is found in `Your Invoice 12`. A record with
    // no subject fails.
    if (subject == nullptr || unicode_lower(*subject).find(filter.subject) == std::string::npos) return false;
  }
  // Only a plain true passes; a record without the member fails.
  if (filter.has_attachment && bool_member(record, "hasAttachments") != true) return false;
  if (filter.sent_to.empty()) return true;
  // Whole addresses are compared, so a longer one that merely contains the wanted text doesn't
  // count. One hit in To, Cc or deliveredTo is enough; with none, the email fails.
  const std::string wanted = ascii_lower(filter.sent_to);
  for (const char* key : {"to", "cc", "deliveredTo"}) {
    const std::string* list = gmail_text_member(record, key);
    if (list == nullptr) continue;
    for (const auto& address : parse_address_list(*list)) {
      if (ascii_lower(address) == wanted) return true;
    }
  }
  return false;
}

std::optional<GmailLabel> gmail_label_entry(const Json& element) {
  const std::string* id = gmail_text_member(element, "id");
  const std::string* name = gmail_text_member(element, "name");
  // Both are needed: Gmail's calls take the id, while users type the name.
  if (id == nullptr || name == nullptr) return std::nullopt;
  return GmailLabel{*id, *name};
}

std::expected<std::vector<GmailLabel>, HttpError> gmail_labels(PipelineHost& host, std::string_view account) {
  auto answer = request_json_within(host, account, gmail_get("/labels"), kGmailLabelListLimit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<GmailLabel> labels;
  const Json* list = find_member(*answer, "labels");
  if (list == nullptr || !list->is_array()) return labels;
  for (const auto& element : *list) {
    if (auto label = gmail_label_entry(element)) labels.push_back(std::move(*label));
  }
  return labels;
}

// Takes a name or an id in any ASCII case and returns the id as Gmail wrote it: with name `Work`
// and id `Label_7`, both `work` and `label_7` give `Label_7`. The first hit in list order wins.
// Letters outside ASCII must match in case.
std::optional<std::string> gmail_label_id(const std::vector<GmailLabel>& labels, std::string_view text) {
  const std::string wanted = ascii_lower(trim_unicode_space(text));
  for (const auto& label : labels) {
    if (ascii_lower(label.name) == wanted || ascii_lower(label.id) == wanted) return label.id;
  }
  return std::nullopt;
}

std::expected<std::string, HttpError> gmail_profile_address(PipelineHost& host, std::string_view account) {
  auto answer = request_json(host, account, gmail_get("/profile"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string* address = gmail_text_member(*answer, "emailAddress");
  // An answer without the address gives empty text, not an error. The trigger then keeps that
  // value and doesn't ask again.
  return address != nullptr ? *address : std::string();
}

// Fetch and conversion in one go, as the trigger needs them; a sample run takes the two steps
// apart to test the labels in between.
std::expected<EmailRecord, HttpError> gmail_fetch_message(PipelineHost& host, std::string_view account,
                                                          std::string_view id, const std::vector<GmailLabel>& labels,
                                                          std::string_view address) {
  auto message = gmail_fetch_full(host, account, id);
  if (!message) return std::unexpected(std::move(message.error()));
  return gmail_message_to_record(*message, labels, address);
}

// Makes no request; a missing account is reported by the check, not here. Labels and address stay
// unset until a check needs them.
GmailTrigger::GmailTrigger(std::string memory_key, std::optional<std::string> account, Json settings,
                           std::shared_ptr<PipelineHost> host, GmailTriggerKind kind)
    : memory_key_(std::move(memory_key)),
      account_(std::move(account)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      kind_(kind),
      cap_("Gmail", kGmailPerCheck) {}

std::expected<std::vector<Json>, StepError> GmailTrigger::check(std::uint64_t) {
  if (!account_ || account_->empty()) return std::unexpected(step_problem(kGmailNoAccount));
  // An empty text is a dropped memory: the host keeps no way to remove one.
  auto stored = host_->memory_get(memory_key_);
  if (stored && stored->empty()) stored.reset();
  std::expected<std::vector<Json>, HttpError> found = std::vector<Json>();
  // With no position yet, stores where the mailbox stands now and reports nothing, so only later
  // mail counts. If the profile has no history id, nothing is stored and the next check comes here
  // again.
  if (!stored) {
    auto profile = request_json(*host_, *account_, gmail_get("/profile"));
    if (profile) {
      // Ids still waiting from an earlier position belong to mail before the new start, so they
      // are dropped.
      cap_.forget(*host_, memory_key_);
      if (const std::string* id = gmail_text_member(*profile, "historyId")) host_->memory_put(memory_key_, *id);
    } else {
      found = std::unexpected(std::move(profile.error()));
    }
  } else {
    found = follow_history(*stored);
  }
  if (!found) {
    // Makes the next check read the labels again, so a label created after a "no such label"
    // failure is found without building a new trigger.
    labels_.reset();
    return std::unexpected(check_failed("Gmail", step_problem(std::move(found.error().message))));
  }
  return std::move(*found);
}

std::expected<std::vector<Json>, HttpError> GmailTrigger::follow_history(const std::string& history_id) {
  PipelineHost& host = *host_;
  const std::string& account = *account_;
  // Read once and kept while checks succeed, which saves a request each time.
  if (!labels_) {
    auto labels = gmail_labels(host, account);
    if (!labels) return std::unexpected(std::move(labels.error()));
    labels_ = std::move(*labels);
  }
  const GmailFilter filter = gmail_filter_from_settings(settings_);
  auto label = gmail_followed_label(*labels_, filter, kind_);
  if (!label) return std::unexpected(std::move(label.error()));

  const bool starred = kind_ == GmailTriggerKind::starred;
  std::string next_history = history_id;
  std::vector<Json> collected;
  std::set<std::string> taken;
  std::optional<std::string> page_token;
  for (std::size_t page = 0; page < kGmailHistoryPages; ++page) {
    HttpRequest request = gmail_get("/history");
    // Each page asks from the same start; only the page token moves on. The types are asked for in
    // the singular and answered in the plural: `messageAdded`, then `messagesAdded`.
    request.query = {{"startHistoryId", history_id},
                     {"historyTypes", starred ? "labelAdded" : "messageAdded"},
                     {"maxResults", "500"}};
    if (*label) request.query.emplace_back("labelId", **label);
    if (page_token) request.query.emplace_back("pageToken", *page_token);
    auto answer = request_json(host, account, std::move(request));
    // Tested before the general error below, which would keep the old id stored and fail again on
    // every check.
    if (!answer && answer.error().status == 404) {
      // Gmail no longer keeps history that old: start again from now.
      host.memory_put(memory_key_, "");
      cap_.forget(host, memory_key_);
      return std::vector<Json>();
    }
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Something to loop over when `history` is missing, as Gmail leaves it out if nothing
    // happened. As a static object it lets both sides of the choice be references, so no page is
    // copied.
    static const Json kNoHistory = Json::array();
    const Json* history = find_member(*answer, "history");
    for (const auto& entry : history != nullptr && history->is_array() ? *history : kNoHistory) {
      const Json* added = find_member(entry, starred ? "labelsAdded" : "messagesAdded");
      if (added == nullptr || !added->is_array()) continue;
      for (const auto& element : *added) {
        const Json* message = find_member(element, "message");
        const std::string* id = message != nullptr ? gmail_text_member(*message, "id") : nullptr;
        if (id == nullptr || !gmail_usable_id(*id)) continue;
        // The element's labelIds are those just added, the message's are all it has. A starred
        // email that only gained `Work` can turn up here too and must not count as starred again.
        if (starred && !gmail_holds(gmail_text_list(element, "labelIds"), "STARRED")) continue;
        if (!gmail_reportable(gmail_text_list(*message, "labelIds"), kind_)) continue;
        // One email can stand in several history entries; the first sets its place in the batch.
        if (taken.insert(*id).second) collected.emplace_back(*id);
      }
    }
    if (const std::string* id = gmail_text_member(*answer, "historyId")) next_history = *id;
    const std::string* token = gmail_text_member(*answer, "nextPageToken");
    if (token == nullptr) break;
    page_token = *token;
  }

  // At most 25 reads a check; the rest wait, and go first next time.
  DeliveryCap::Split split = cap_.split(host, memory_key_, std::move(collected));
  std::set<std::string> handed;
  // One set serves both calls, with `now` first: an id in both lists is handled now and doesn't
  // wait as well.
  std::vector<std::string> ids = gmail_new_ids(split.now, handed);
  std::vector<Json> later;
  for (auto& id : gmail_new_ids(split.later, handed)) later.emplace_back(std::move(id));

  // Gmail's search language is left to Gmail, with one search for the whole batch. erase_if keeps
  // the remaining ids in their order.
  if (!filter.query.empty() && !ids.empty()) {
    HttpRequest search = gmail_get("/messages");
    search.query = {{"q", filter.query}, {"maxResults", std::to_string(kGmailQueryResults)}};
    auto matching = gmail_search_ids(host, account, search);
    if (!matching) return std::unexpected(std::move(matching.error()));
    std::erase_if(ids, [&](const std::string& id) { return !gmail_holds(*matching, id); });
  }
  // Asked for once per trigger, and only when there is an email to read.
  if (!ids.empty() && !address_) {
    auto address = gmail_profile_address(host, account);
    if (!address) return std::unexpected(std::move(address.error()));
    address_ = std::move(*address);
  }
  std::vector<Json> records;
  for (const auto& id : ids) {
    auto record = gmail_fetch_message(host, account, id, *labels_, *address_);
    // Deleted since the history was written. Failing here would stop the next check at the same
    // email, as the position is saved only at the end.
    if (!record && record.error().status == 404) continue;
    // The position hasn't moved yet, so the next check starts from the same history id and the
    // records read so far aren't lost.
    if (!record) return std::unexpected(std::move(record.error()));
    // These filters need the headers, so they come after the read. An email that fails them is not
    // tried again once the position is saved.
    if (gmail_filter_matches(filter, *record)) records.push_back(std::move(*record));
  }
  // Waiting ids are saved before the new position: should the second write
  // fail, the next check repeats ids rather than losing them.
  cap_.keep(host, memory_key_, std::move(later));
  host.memory_put(memory_key_, next_history);
  return records;
}

// The two factories differ only in the kind they pass, which decides the label followed and the
// history type asked for.
std::unique_ptr<NodeTrigger> gmail_new_email_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<GmailTrigger>(trigger_memory_key("gmail", context), context.account, settings, context.host,
                                        GmailTriggerKind::new_email);
}

std::unique_ptr<NodeTrigger> gmail_starred_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<GmailTrigger>(trigger_memory_key("gmail", context), context.account, settings, context.host,
                                        GmailTriggerKind::starred);
}

std::expected<StepOutput, StepError> gmail_trigger_sample(RunContext& context, const Json& settings, const Json& input,
                                                          GmailTriggerKind kind) {
  // An input that is already there passes through unchanged, with no account needed and no request
  // made.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kGmailTestNoAccount));
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  auto failed = [](HttpError error) { return std::unexpected(http_error_to_step_error(std::move(error))); };

  auto labels = gmail_labels(host, account);
  if (!labels) return failed(std::move(labels.error()));
  const GmailFilter filter = gmail_filter_from_settings(settings);
  auto label = gmail_followed_label(*labels, filter, kind);
  // The message is used as it stands, since its 400 was set here and not by Gmail.
  if (!label) return std::unexpected(step_problem(std::move(label.error().message)));
  HttpRequest list = gmail_get("/messages");
  list.query = {{"maxResults", std::to_string(kGmailSampleMessages)}};
  // The parameter is `labelIds` for a message list but `labelId` for history.
  if (*label) list.query.emplace_back("labelIds", **label);
  if (!filter.query.empty()) list.query.emplace_back("q", filter.query);
  auto ids = gmail_search_ids(host, account, list);
  if (!ids) return failed(std::move(ids.error()));
  // Saves the profile request when there is nothing to read.
  if (ids->empty()) return std::unexpected(step_problem(kGmailNoMatch));
  auto address = gmail_profile_address(host, account);
  if (!address) return failed(std::move(address.error()));

  // Gmail lists newest first, so the first email that passes is the latest match, and reading
  // stops there.
  for (const auto& id : *ids) {
    auto message = gmail_fetch_full(host, account, id);
    if (!message && message.error().status == 404) continue;
    if (!message) return failed(std::move(message.error()));
    // A search answer has ids but no labels, so this can only be tested after the full read.
    if (!gmail_reportable(gmail_text_list(*message, "labelIds"), kind)) continue;
    EmailRecord record = gmail_message_to_record(*message, *labels, *address);
    if (gmail_filter_matches(filter, record)) return StepOutput{StepOutput::Output{std::move(record)}};
  }
  return std::unexpected(step_problem(kGmailNoMatch));
}

std::expected<StepOutput, StepError> gmail_new_email_sample(RunContext& context, const Json& settings,
                                                            const Json& input) {
  return gmail_trigger_sample(context, settings, input, GmailTriggerKind::new_email);
}

std::expected<StepOutput, StepError> gmail_starred_sample(RunContext& context, const Json& settings,
                                                          const Json& input) {
  return gmail_trigger_sample(context, settings, input, GmailTriggerKind::starred);
}

std::expected<Json, StepError> gmail_send_raw(PipelineHost& host, std::string_view account, std::string_view message,
                                              std::string_view thread_id) {
  // Gmail wants the whole message, headers included, as URL-safe base64 in `raw`. `threadId` is
  // added only when given, so an empty one starts a new conversation.
  Json body{{"raw", base64url_encode(message)}};
  if (!thread_id.empty()) body["threadId"] = thread_id;
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(kGmailBase) + "/messages/send";
  request.body = JsonBody{std::move(body)};
  auto sent = request_json(host, account, std::move(request));
  // Comes first: if the connection broke after the request left, the email may have gone out, and
  // a plain failure would invite a second send.
  if (!sent && sent.error().may_have_acted) return std::unexpected(step_problem(kGmailMaybeSent));
  // Gmail refuses a send into a thread that is gone as not found: nothing went out.
  if (!sent && !thread_id.empty()) return std::unexpected(gmail_email_error(std::move(sent.error())));
  if (!sent) return std::unexpected(http_error_to_step_error(std::move(sent.error())));
  return std::move(*sent);
}

}  // namespace vantrel::nodes
