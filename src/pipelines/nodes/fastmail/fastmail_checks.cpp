/*
 * Polls a Fastmail folder over JMAP and turns new or newly flagged emails into records. A check
 * asks the guard first, finds the folder once and keeps it, queries a window of ids and compares
 * it with the ids remembered from the last check; the first check only stores that baseline.
 * Unknown emails are fetched, and those over the per-check limit wait by id. Memory is written
 * only after the requests it depends on have succeeded, so a failed check starts again from the
 * same point. A run without input uses the same folder, query and record steps for a sample,
 * without touching memory.
 */
#include "pipelines/nodes/fastmail/fastmail_checks.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/jmap/jmap_records.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/mail/email_filter.hpp"
#include "pipelines/nodes/mail/mail_kinds.hpp"
#include "pipelines/nodes/mail/mail_trigger.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kFastmailService[] = "Fastmail";
// Goes into the memory key. If another word leads to another key, saved memory isn't found and the
// next check only stores a new baseline.
constexpr char kFastmailMemoryWord[] = "fastmail";

using Ids = std::vector<std::string>;

// Reads leniently: memory that isn't an object, a missing key or a value that isn't an array gives
// an empty list, and entries that aren't strings are skipped.
Ids fastmail_memory_ids(const Json& memory, std::string_view key) {
  Ids ids;
  const Json* list = memory.is_object() ? find_member(memory, key) : nullptr;
  if (!list || !list->is_array()) return ids;
  for (const Json& id : *list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Anything missing or not an integer reads as 0, which as a time limit lets every email from 1970
// on through.
std::int64_t fastmail_memory_number(const Json& memory, std::string_view key) {
  const Json* value = memory.is_object() ? find_member(memory, key) : nullptr;
  if (!value || !value->is_number_integer()) return 0;
  // A value above INT64_MAX would come out negative when read as signed, so it counts as
  // unreadable.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return 0;
  return value->get<std::int64_t>();
}

// JMAP's receivedAt is when the mail store got the email, not the Date header the sender wrote.
// Without a readable time the result is 0, so the email sorts among the oldest and fails any limit
// above 0.
std::int64_t fastmail_received_ms(const Json& email) {
  const Json* received = email.is_object() ? find_member(email, "receivedAt") : nullptr;
  if (!received || !received->is_string()) return 0;
  return parse_timestamp_ms(received->get_ref<const std::string&>()).value_or(0);
}

std::string fastmail_email_id(const Json& email) {
  const Json* id = email.is_object() ? find_member(email, "id") : nullptr;
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

// JMAP gives mailboxIds as an object with true for each mailbox: {"m1": true} is in "m1" and
// nowhere else.
bool fastmail_in_mailbox(const Json& email, const std::string& mailbox) {
  const Json* ids = email.is_object() ? find_member(email, "mailboxIds") : nullptr;
  const Json* in = ids && ids->is_object() ? find_member(*ids, mailbox) : nullptr;
  return in && in->is_boolean() && in->get<bool>();
}

bool fastmail_listed(const Ids& ids, const std::string& id) { return std::ranges::find(ids, id) != ids.end(); }

// Keeps the order of current: with current c, b, a and stored b, a the result is c. Ids found only
// in stored are ignored.
Ids fastmail_fresh(const Ids& current, const Ids& stored) {
  Ids fresh;
  for (const auto& id : current) {
    if (!fastmail_listed(stored, id)) fresh.push_back(id);
  }
  return fresh;
}

// The sort is stable, so emails received at the same moment keep the order they came in.
void fastmail_oldest_first(std::vector<Json>& emails) {
  std::stable_sort(emails.begin(), emails.end(),
                   [](const Json& a, const Json& b) { return fastmail_received_ms(a) < fastmail_received_ms(b); });
}

// The emails that waited from the last check go first; past 25 the rest wait
// for the next one, by id, so none is lost to a burst.
struct FastmailBatch {
  std::vector<Json> now;
  // Ids rather than emails, because the next check fetches them again and can drop those that were
  // moved or unflagged in between.
  Ids later;
};
// With 25 per check, 20 waiting and 10 fresh emails give all 20 waiting ones and the 5 oldest
// fresh ones now; the 5 newest wait as ids.
FastmailBatch fastmail_batch(std::vector<Json> waiting, std::vector<Json> fresh) {
  fastmail_oldest_first(waiting);
  fastmail_oldest_first(fresh);
  FastmailBatch batch;
  // The lists are sorted apart and walked in turn, not merged, so an email that waited goes ahead
  // even of a fresh one received earlier.
  for (auto* list : {&waiting, &fresh}) {
    for (Json& email : *list) {
      if (batch.now.size() < kFastmailPerCheck) {
        batch.now.push_back(std::move(email));
      } else {
        batch.later.push_back(fastmail_email_id(email));
      }
    }
  }
  return batch;
}

// The server does the flag filtering, so for the flagged trigger an id in the result also means
// the email is flagged. decide_flagged relies on this for emails that waited.
Json fastmail_query_filter(const std::string& mailbox, FastmailTriggerKind kind) {
  Json filter = {{"inMailbox", mailbox}};
  if (kind == FastmailTriggerKind::flagged) filter["hasKeyword"] = "$flagged";
  return filter;
}

std::expected<std::int64_t, HttpError> fastmail_time_of(const JmapRequester& requester, const JmapSession& session,
                                                        const std::string& id) {
  auto got = jmap_email_get(requester, session, {id}, {"receivedAt"});
  if (!got) return std::unexpected(std::move(got.error()));
  // An email deleted since the query isn't an error; its time counts as 0.
  return got->empty() ? 0 : fastmail_received_ms(got->front());
}

struct FastmailFolder {
  JmapSession session;
  JmapMailbox mailbox;
};
std::expected<FastmailFolder, HttpError> fastmail_watched_folder(const JmapRequester& requester,
                                                                 const Json& settings) {
  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::string folder = mail_trigger_folder(settings);
  auto mailboxes = jmap_mailbox_get(requester, *session);
  if (!mailboxes) return std::unexpected(std::move(mailboxes.error()));
  const JmapMailbox* found = find_jmap_mailbox(*mailboxes, folder);
  // Reported as an HTTP 404 so that a missing folder takes the same path as a failed request: in
  // check() it reaches the guard and clears the kept folder.
  if (!found) return std::unexpected(http_problem(404, fmt::format(kFastmailNoFolder, folder)));
  return FastmailFolder{std::move(*session), *found};
}

}  // namespace

// Makes no request. The folder is looked up on the first check, and a missing account or host is
// reported there too.
FastmailTrigger::FastmailTrigger(std::string memory_key, std::optional<std::string> account, Json settings,
                                 std::shared_ptr<PipelineHost> host, FastmailTriggerKind kind)
    : guard_(kFastmailService),
      key_(std::move(memory_key)),
      account_(std::move(account)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      kind_(kind) {}

// A check the guard lets through ends in exactly one of guard_.failed or guard_.succeeded. The
// account and host test comes first because the code below dereferences both.
std::expected<std::vector<Json>, StepError> FastmailTrigger::check(std::uint64_t at_ms) {
  if (!account_ || account_->empty() || !host_) return std::unexpected(step_problem(kFastmailCheckNoAccount));
  if (auto refused = guard_.refuse(at_ms)) {
    // Drops the kept session and folder during a refusal, so the next check that is let through
    // finds them again.
    watched_.reset();
    return std::unexpected(check_failed(kFastmailService, std::move(*refused)));
  }
  const JmapRequester requester{*host_, *account_};
  // The lambda joins finding the folder and deciding into one result, so a failure in either goes
  // through the single error path below.
  std::expected<std::vector<Json>, HttpError> found = [&]() -> std::expected<std::vector<Json>, HttpError> {
    // The session and mailbox are kept between successful checks, which saves looking them up each
    // time.
    if (!watched_) {
      auto folder = fastmail_watched_folder(requester, settings_);
      if (!folder) return std::unexpected(std::move(folder.error()));
      watched_ = Watched{std::move(folder->session), std::move(folder->mailbox)};
    }
    return decide(requester, *watched_);
  }();
  if (!found) {
    // The failure may come from an outdated session or mailbox, so both are looked up again next
    // time.
    watched_.reset();
    return std::unexpected(check_failed(kFastmailService, guard_.failed(std::move(found.error()), at_ms)));
  }
  guard_.succeeded();
  return std::move(*found);
}

// Missing and unreadable memory both give nullopt, so damaged memory leads to a new baseline, not
// an error. host_ must be set, which check() has tested before it gets here.
std::optional<Json> FastmailTrigger::memory() const {
  auto text = host_->memory_get(key_);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void FastmailTrigger::remember(const Json& memory) const { host_->memory_put(key_, write_json(memory)); }

std::expected<std::vector<Json>, HttpError> FastmailTrigger::decide(const JmapRequester& requester,
                                                                    const Watched& watched) {
  const std::optional<Json> stored = memory();
  return kind_ == FastmailTriggerKind::new_email ? decide_new(requester, watched, stored)
                                                 : decide_flagged(requester, watched, stored);
}

// The settings' filter comes in only here, after the batch was chosen. An email it rejects has
// still used one of the batch's places and is remembered as seen.
std::expected<std::vector<Json>, HttpError> FastmailTrigger::records(const JmapRequester& requester,
                                                                     const Watched& watched,
                                                                     std::vector<Json> emails) {
  auto built = jmap_emails_to_records(requester, watched.session, watched.mailbox.name, watched.session.username,
                                      std::move(emails), email_filter_from_settings(settings_));
  if (!built) return std::unexpected(std::move(built.error()));
  return std::vector<Json>(std::make_move_iterator(built->begin()), std::make_move_iterator(built->end()));
}

// Memory holds the last window ("ids"), the newest receipt time seen ("t") and the ids put off
// ("w"). An email counts as new when its id isn't in "ids" and it was received no earlier than
// "t"; the time test keeps out old mail that was moved in.
std::expected<std::vector<Json>, HttpError> FastmailTrigger::decide_new(const JmapRequester& requester,
                                                                        const Watched& watched,
                                                                        const std::optional<Json>& stored) {
  const std::string& mailbox = watched.mailbox.id;
  auto query = jmap_email_query(requester, watched.session, fastmail_query_filter(mailbox, kind_), kFastmailNewWindow);
  if (!query) return std::unexpected(std::move(query.error()));
  // The first check stores what is there and returns nothing, so existing mail starts no runs. The
  // first id of the query is taken as the newest; an empty folder gives 0.
  if (!stored) {
    std::int64_t newest = 0;
    if (!query->ids.empty()) {
      auto time = fastmail_time_of(requester, watched.session, query->ids.front());
      if (!time) return std::unexpected(std::move(time.error()));
      newest = *time;
    }
    remember(Json{{"ids", query->ids}, {"t", newest}});
    return std::vector<Json>{};
  }
  const Ids known = fastmail_memory_ids(*stored, "ids");
  const Ids waiting = fastmail_memory_ids(*stored, "w");
  const std::int64_t since = fastmail_memory_number(*stored, "t");
  const Ids fresh = fastmail_fresh(query->ids, known);
  if (fresh.empty() && waiting.empty()) {
    // The window is stored even when nothing is new, so ids that left it are forgotten. The time
    // stays as it was.
    remember(Json{{"ids", query->ids}, {"t", since}});
    return std::vector<Json>{};
  }
  // Emails that waited and fresh ones are fetched in one request and told apart again by id below.
  Ids asked = waiting;
  asked.insert(asked.end(), fresh.begin(), fresh.end());
  auto fetched = jmap_email_get(requester, watched.session, asked, jmap_record_properties());
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // A negative stored time is raised to 0.
  std::int64_t newest = std::max<std::int64_t>(since, 0);
  std::vector<Json> still_waiting;
  std::vector<Json> arrived;
  for (Json& email : *fetched) {
    // Id and time are read before the email is moved into a list, which leaves it empty.
    const std::string id = fastmail_email_id(email);
    const bool waited = fastmail_listed(waiting, id);
    const std::int64_t received = fastmail_received_ms(email);
    // Counts fresh emails even if they left the folder already. Emails that waited were counted on
    // the check that put them off.
    if (!waited) newest = std::max(newest, received);
    // Old mail moved into the folder, and mail that left it, don't count.
    if (!fastmail_in_mailbox(email, mailbox)) continue;
    // Emails that waited skip the time test, which they passed when fresh. Say those of 1500 and
    // 2000 arrived after a "t" of 1000 and the first was put off: "t" is now 2000, and testing
    // again would lose the 1500 one.
    if (waited) {
      still_waiting.push_back(std::move(email));
    } else if (received >= since) {
      // An equal time is let in because two emails can share one, and the id comparison already
      // keeps out the seen one. With since at 1000, an unknown email of 1000 counts and one of 999
      // doesn't.
      arrived.push_back(std::move(email));
    }
  }
  FastmailBatch batch = fastmail_batch(std::move(still_waiting), std::move(arrived));
  // Records are built before memory is stored: if this fails, the old memory stays and the next
  // check finds the same emails again.
  auto built = records(requester, watched, std::move(batch.now));
  if (!built) return built;
  Json memory = {{"ids", query->ids}, {"t", newest}};
  if (!batch.later.empty()) memory["w"] = batch.later;
  remember(memory);
  return built;
}

// The query shows which emails are flagged, not when that happened, so a newly flagged email is
// one missing from the last window ("f"). "floor" guards against emails that were flagged long ago
// and only now came into view.
std::expected<std::vector<Json>, HttpError> FastmailTrigger::decide_flagged(const JmapRequester& requester,
                                                                            const Watched& watched,
                                                                            const std::optional<Json>& stored) {
  auto query =
      jmap_email_query(requester, watched.session, fastmail_query_filter(watched.mailbox.id, kind_), kFastmailFlaggedWindow);
  if (!query) return std::unexpected(std::move(query.error()));
  const Ids waiting = stored ? fastmail_memory_ids(*stored, "w") : Ids{};
  // The same query state means the same list, so the check can stop without fetching or storing.
  // Not while emails wait, though: they have to go out even if nothing changed. An empty state
  // proves nothing and is never matched.
  if (stored && !query->query_state.empty() && waiting.empty()) {
    const Json* state = stored->is_object() ? find_member(*stored, "qs") : nullptr;
    if (state && state->is_string() && state->get_ref<const std::string&>() == query->query_state) {
      return std::vector<Json>{};
    }
  }
  // Stays 0 while the window isn't full, since every flagged email is then in view and any unknown
  // id was flagged after the last check. A full window sets it to the receipt time of its last,
  // oldest email.
  std::int64_t floor = 0;
  if (query->ids.size() >= kFastmailFlaggedWindow) {
    auto time = fastmail_time_of(requester, watched.session, query->ids.back());
    if (!time) return std::unexpected(std::move(time.error()));
    floor = *time;
  }
  // The new window replaces the old one, so an unflagged email drops out of "f" and counts as
  // fresh when it is flagged again.
  Json memory = {{"f", query->ids}, {"qs", query->query_state}, {"floor", floor}};
  if (!stored) {
    remember(memory);
    return std::vector<Json>{};
  }
  const Ids known = fastmail_memory_ids(*stored, "f");
  // The floor of the last check is used, not the new one, as it marks how far back that window
  // reached. With a stored floor of 5000, unflagging one email can let one of 4000 slide in; its
  // id is unknown, but 4000 is below 5000, so it is skipped.
  const std::int64_t stored_floor = fastmail_memory_number(*stored, "floor");
  const Ids fresh = fastmail_fresh(query->ids, known);
  Ids asked = waiting;
  asked.insert(asked.end(), fresh.begin(), fresh.end());
  auto fetched = jmap_email_get(requester, watched.session, asked, jmap_record_properties());
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  std::vector<Json> still_waiting;
  std::vector<Json> flagged;
  for (Json& email : *fetched) {
    const std::string id = fastmail_email_id(email);
    if (fastmail_listed(waiting, id)) {
      // Unflagged meanwhile: no run.
      if (fastmail_listed(query->ids, id)) still_waiting.push_back(std::move(email));
    } else if (fastmail_received_ms(email) >= stored_floor) {
      // An older email that slid into a full window wasn't just flagged.
      flagged.push_back(std::move(email));
    }
  }
  FastmailBatch batch = fastmail_batch(std::move(still_waiting), std::move(flagged));
  auto built = records(requester, watched, std::move(batch.now));
  if (!built) return built;
  if (!batch.later.empty()) memory["w"] = batch.later;
  remember(memory);
  return built;
}

std::unique_ptr<NodeTrigger> fastmail_trigger_new(const Json& settings, const TriggerContext& context,
                                                  FastmailTriggerKind kind) {
  return std::make_unique<FastmailTrigger>(trigger_memory_key(kFastmailMemoryWord, context), context.account, settings,
                                           context.host, kind);
}

std::unique_ptr<NodeTrigger> fastmail_new_email_factory(const Json& settings, const TriggerContext& context) {
  return fastmail_trigger_new(settings, context, FastmailTriggerKind::new_email);
}

std::unique_ptr<NodeTrigger> fastmail_flagged_factory(const Json& settings, const TriggerContext& context) {
  return fastmail_trigger_new(settings, context, FastmailTriggerKind::flagged);
}

// Neither reads nor writes the trigger's memory, so taking a sample doesn't change what the next
// check returns.
std::expected<StepOutput, StepError> fastmail_trigger_sample(RunContext& context, const Json& settings,
                                                             const Json& input, FastmailTriggerKind kind) {
  // Input that is already there passes through unchanged; only null input fetches a sample from
  // the account.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty() || !context.host) {
    return std::unexpected(step_problem(kFastmailSampleNoAccount));
  }
  const JmapRequester requester{*context.host, *context.account};
  auto sample = [&]() -> std::expected<std::vector<EmailRecord>, HttpError> {
    auto folder = fastmail_watched_folder(requester, settings);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto query = jmap_email_query(requester, folder->session, fastmail_query_filter(folder->mailbox.id, kind),
                                  kFastmailSampleWindow);
    if (!query) return std::unexpected(std::move(query.error()));
    auto emails = jmap_email_get(requester, folder->session, query->ids, jmap_record_properties());
    if (!emails) return std::unexpected(std::move(emails.error()));
    return jmap_emails_to_records(requester, folder->session, folder->mailbox.name, folder->session.username,
                                  std::move(*emails), email_filter_from_settings(settings));
  }();
  if (!sample) return std::unexpected(http_error_to_step_error(std::move(sample.error())));
  if (sample->empty()) return std::unexpected(no_matching_email_error());
  // back() is valid because the empty case has just returned.
  return StepOutput{StepOutput::Output{std::move(sample->back())}};
}

std::expected<StepOutput, StepError> fastmail_new_email_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  return fastmail_trigger_sample(context, settings, input, FastmailTriggerKind::new_email);
}

std::expected<StepOutput, StepError> fastmail_flagged_run(RunContext& context, const Json& settings,
                                                          const Json& input) {
  return fastmail_trigger_sample(context, settings, input, FastmailTriggerKind::flagged);
}

std::optional<std::string> fastmail_trigger_describe(const std::vector<Node>& nodes, std::string_view node_id) {
  const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == node_id; });
  // An unknown node id gives no description.
  if (node == nodes.end()) return std::nullopt;
  std::string folder(trim_unicode_space(member_text(node->config, "folder")));
  // A blank or missing folder setting is shown as Inbox, so the sentence always names a folder.
  if (folder.empty()) folder = "Inbox";
  const std::string first =
      node->type_id == "fastmail.trigger.flagged"
          ? fmt::format("It checks which emails in \u201c{}\u201d are flagged, through Fastmail's API", folder)
          : fmt::format("It checks \u201c{}\u201d for mail Fastmail received since the last check, through Fastmail's "
                        "API; old mail moved into the folder and drafts don't run",
                        folder);
  return first + "; reading never marks mail as read; " + kFastmailNotes;
}


// Both triggers share one list of output fields: the common email fields plus the four added here,
// among them the jmapId that the Fastmail actions need to find the email.
NodeSpecs fastmail_trigger_kinds() {
  std::vector<FieldDoc> docs = email_output_docs();
  docs.push_back(plain_field("inReplyTo", "The Message-ID it answers", "<CAF3x9QdKp@mail.example.com>",
                             FieldKind::text, true));
  docs.push_back(plain_field("folder", "The folder it's in", "Inbox", FieldKind::text, false));
  docs.push_back(plain_field("size", "Its size in bytes", "48211", FieldKind::number, false));
  docs.push_back(plain_field("jmapId", "Its ID on the JMAP server", "M1a2b3c", FieldKind::text, false));
  FastmailTriggerParts new_parts{fastmail_new_email_run, fastmail_new_email_factory, mail_trigger_poll_interval,
                                 fastmail_trigger_describe, docs};
  // docs is moved here after being copied into new_parts, so these two must stay in this order.
  FastmailTriggerParts flagged_parts{fastmail_flagged_run, fastmail_flagged_factory, mail_trigger_poll_interval,
                                     fastmail_trigger_describe, std::move(docs)};
  NodeSpecs specs;
  specs.push_back(fastmail_trigger_spec(mail_new_email_trigger_spec(), FastmailTriggerKind::new_email,
                                        std::move(new_parts)));
  // The flagged spec is made from the new-email spec, so changes to that one can show up in both
  // triggers.
  specs.push_back(fastmail_trigger_spec(mail_flagged_trigger_spec(mail_new_email_trigger_spec()),
                                        FastmailTriggerKind::flagged, std::move(flagged_parts)));
  return specs;
}

}  // namespace vantrel::nodes
