// The two Google Calendar triggers: changes followed with Google's
// incremental sync, and events about to begin.
#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/calendar/google_client.hpp"
#include "pipelines/nodes/calendar/google_kinds.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

// The most changes handed on in one check; the rest wait for the next one, as the log message in
// event_changed_service says.
constexpr std::size_t kChangesPerCheck = 25;
// Moves the "new" cutoff one minute before the stored position, which leaves room for small
// differences between this clock and Google's.
constexpr std::int64_t kNewEventSlackMs = 60'000;
// Five minutes between checks and a ten-minute lead, used when the settings give no usable value.
constexpr std::uint64_t kDefaultSoonPollMs = 300'000;
constexpr std::uint64_t kDefaultLeadMs = 600'000;
constexpr std::size_t kSoonWindowEvents = 100;
constexpr std::size_t kTestWindowEvents = 20;

// A setting is off only when it is the JSON value false.
bool setting_on(const Json& settings, std::string_view key) { return bool_member(settings, key) != false; }

// Lists the events only to reach the sync token and drops the items, so what is already in the
// calendar isn't reported when a trigger starts. Without a token there is nothing to continue
// from, and that is returned as an error. The time stored beside the token becomes the base of the
// next "new" cutoff.
std::expected<SyncPosition, HttpError> start_event_sync(const CursorCall& call) {
  auto listed = list_events_sync(call.host, call.account, calendar_id_from_settings(call.settings), std::nullopt,
                                 static_cast<std::int64_t>(call.now_ms));
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->next_sync_token) {
    HttpError error;
    error.message = kNoSyncPosition;
    return std::unexpected(std::move(error));
  }
  return SyncPosition{*listed->next_sync_token, static_cast<std::int64_t>(call.now_ms), false};
}

// The change an item stands for, or none when the settings leave it out.
std::optional<std::string_view> event_change(const Json& settings, const Json& item, std::int64_t cutoff) {
  // Cancellation is tested first, so an event created and cancelled since the last check is
  // reported as cancelled and not as new.
  const Json* status = find_member(item, "status");
  if (status && status->is_string() && *status == "cancelled") {
    if (!setting_on(settings, "cancelled")) return std::nullopt;
    return "cancelled";
  }
  const Json* created = find_member(item, "created");
  // Sync items don't say whether an event is new, so its creation time decides. With a position
  // stored at 12:00:00 the cutoff is 11:59:00: an event created at 11:59:30 is "new", one created
  // at 11:50 is "changed".
  if (created && created->is_string()) {
    if (auto at = parse_timestamp_ms(created->get<std::string>()); at && *at >= cutoff) {
      // With "new" switched off, a fresh event is left out altogether; it doesn't fall through to
      // "changed".
      if (!setting_on(settings, "new")) return std::nullopt;
      return "new";
    }
  }
  // Events with a missing or unreadable creation time end up here as well.
  if (!setting_on(settings, "changed")) return std::nullopt;
  return "changed";
}

// One check of the change trigger: lists what changed since the stored token, classifies and
// filters each item, and returns the records with the position to store next. Items the filters
// reject are passed for good, because the new token lies beyond them.
std::expected<CursorFetch<SyncPosition>, HttpError> fetch_event_changes(const CursorCall& call,
                                                                       const SyncPosition& position) {
  const std::string calendar = calendar_id_from_settings(call.settings);
  auto listed = list_events_sync(call.host, call.account, calendar, position.token,
                                 static_cast<std::int64_t>(call.now_ms));
  // Google answers 410 when a sync token is no longer valid. This has to be tested before the
  // general error below, or the trigger would fail with the same token at each check. Restarting
  // gives no records, so changes made between the old token and now aren't reported.
  if (!listed && listed.error().status == 410) {
    diag("pipelines", "Calendar sync token expired; starting again from now");
    auto started = start_event_sync(call);
    if (!started) return std::unexpected(std::move(started.error()));
    return CursorFetch<SyncPosition>{{}, std::move(*started), true};
  }
  if (!listed) return std::unexpected(std::move(listed.error()));

  // Needs an explicit true, unlike the switches read with setting_on, which count as on when
  // missing.
  const bool ignore_mine = bool_member(call.settings, "ignoreMine") == true;
  const std::int64_t cutoff = position.at - kNewEventSlackMs;
  CursorFetch<SyncPosition> fetched;
  for (const auto& item : listed->items) {
    const auto change = event_change(call.settings, item, cutoff);
    if (!change || !title_contains_matches(call.settings, item)) continue;
    if (ignore_mine) {
      // An event without a creator is kept, since nothing shows that the account made it.
      const Json* creator = find_member(item, "creator");
      if (creator && bool_member(*creator, "self") == true) continue;
    }
    fetched.records.push_back(google_event_record(item, calendar, *change));
  }
  // Without a next token the next check starts afresh.
  if (listed->next_sync_token) {
    fetched.memory = SyncPosition{*listed->next_sync_token, static_cast<std::int64_t>(call.now_ms), false};
  } else {
    // The flag makes sync_position_text write empty text, which read_sync_position turns into no
    // position.
    fetched.memory = SyncPosition{{}, 0, true};
  }
  return fetched;
}

// Built once on first use and then shared by the triggers the factory makes. It is const and holds
// only functions and constants; what differs per trigger arrives through CursorCall.
std::shared_ptr<const CursorService<SyncPosition>> event_changed_service() {
  static const auto service = [] {
    auto made = std::make_shared<CursorService<SyncPosition>>();
    made->service = "Calendar";
    made->no_account = kCalendarNoAccount;
    made->memory_word = "calendar-sync";
    made->per_check = kChangesPerCheck;
    made->read = read_sync_position;
    made->write = sync_position_text;
    made->start = start_event_sync;
    made->fetch = fetch_event_changes;
    // Records are already complete when fetch_event_changes returns them, so there is no further
    // lookup per item.
    made->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
    // With 40 changes and 25 handed on, `waiting` is 15 and the message reads 40 and 25. Nothing
    // is logged when all of them fit.
    made->handed = [](std::vector<Json>& handed, std::size_t waiting) {
      if (waiting == 0) return;
      diag("pipelines", fmt::format("{} calendar changes at once; passing on {} now and the rest at the next check",
                                    handed.size() + waiting, handed.size()));
    };
    return std::shared_ptr<const CursorService<SyncPosition>>(std::move(made));
  }();
  return service;
}

// Whether the account's own attendee entry declined the event.
bool declined_by_me(const Json& event) {
  const Json* attendees = find_member(event, "attendees");
  if (!attendees || !attendees->is_array()) return false;
  for (const auto& attendee : *attendees) {
    // The account's own entry is the one marked "self", and the first such entry decides. Any
    // answer but "declined", such as "tentative" or "needsAction", keeps the event.
    if (bool_member(attendee, "self") != true) continue;
    const Json* response = find_member(attendee, "responseStatus");
    return response && response->is_string() && *response == "declined";
  }
  return false;
}

// All-day events have no "dateTime" and give none here, which keeps them out of the starting-soon
// checks.
std::optional<std::int64_t> timed_start_ms(const Json& event) {
  const Json* start = find_member(event, "start");
  const Json* at = start ? find_member(*start, "dateTime") : nullptr;
  if (!at || !at->is_string()) return std::nullopt;
  return parse_timestamp_ms(at->get<std::string>());
}

bool is_cancelled(const Json& event) {
  const Json* status = find_member(event, "status");
  return status && status->is_string() && *status == "cancelled";
}

// Rounds up to whole minutes: 9 min 1 s is (541,000 + 59,999) / 60,000 = 10, while exactly 9 min
// stays 9. For a start still ahead the result is at least 1.
std::int64_t minutes_until(std::int64_t start, std::int64_t now) { return (start - now + 59'999) / 60'000; }

// Announces timed events once their start is within the lead time. Each check lists a short window
// of events and compares it with a stored memory of starts already announced, so an event seen by
// several checks gives one record.
class StartingSoonTrigger final : public NodeTrigger {
 public:
  StartingSoonTrigger(Json settings, TriggerContext context)
      : settings_(std::move(settings)),
        context_(std::move(context)),
        key_(trigger_memory_key("calendar-soon", context_)) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (!context_.account || context_.account->empty()) return std::unexpected(step_problem(kCalendarNoAccount));
    PipelineHost& host = *context_.host;
    const auto now = static_cast<std::int64_t>(at_ms);
    const std::string calendar = calendar_id_from_settings(settings_);
    const std::uint64_t poll = poll_interval_from_every(settings_).value_or(kDefaultSoonPollMs);
    const std::uint64_t lead = soon_lead_ms(settings_);
    // The window reaches one poll interval and a spare minute past the lead. With the defaults
    // that is 5 + 10 + 1 = 16 minutes: at 14:00 an event at 14:12 is listed but not yet due, and
    // the check at 14:05 announces it with 7 minutes left.
    auto events = list_events_in_window(host, *context_.account, calendar, now,
                                        now + static_cast<std::int64_t>(poll + lead + 60'000), kSoonWindowEvents);
    // Returns before the memory is read or written, so a failed check leaves it as it was.
    if (!events) return std::unexpected(check_failed("Calendar", step_problem(std::move(events.error().message))));

    SoonMemory memory;
    // Missing or unreadable memory counts as empty, so events still within the lead may be
    // announced again.
    if (auto text = host.memory_get(key_)) memory = read_soon_memory(*text).value_or(SoonMemory());
    // Entries whose start has passed can go without causing a repeat, because the loop below skips
    // events that have started. This keeps the memory from growing.
    const bool pruned = std::erase_if(memory, [&](const auto& pair) { return pair.second <= now; }) > 0;

    std::vector<Json> records;
    for (const auto& event : *events) {
      if (is_cancelled(event) || !title_contains_matches(settings_, event)) continue;
      if (setting_on(settings_, "skipDeclined") && declined_by_me(event)) continue;
      const auto start = timed_start_ms(event);
      // Events under way are part of the listing, so they have to be dropped here.
      if (!start || *start <= now) continue;
      if (now < *start - static_cast<std::int64_t>(lead)) continue;
      const Json* id = find_member(event, "id");
      // The start is part of the key, so an event moved to another time counts as a new one and is
      // announced again, and occurrences of a series stay apart.
      const std::string key = fmt::format("{}@{}", id && id->is_string() ? id->get<std::string>() : "", *start);
      if (std::ranges::any_of(memory, [&](const auto& pair) { return pair.first == key; })) continue;
      // Added at once, so a second copy of the event in the same list is caught as well.
      memory.emplace_back(key, *start);
      Json record = google_event_record(event, calendar, "starting");
      record["minutesUntil"] = minutes_until(*start, now);
      records.push_back(std::move(record));
    }
    // Written only when it changed: most checks of a quiet calendar find nothing.
    if (pruned || !records.empty()) host.memory_put(key_, write_json(soon_memory_json(memory)));
    return records;
  }

 private:
  Json settings_;
  TriggerContext context_;
  // Computed from context_ and not from the constructor's argument, which has been moved from by
  // then. Members are initialised in declaration order, so this one must stay below context_.
  std::string key_;
};

// The first upcoming event the filter accepts (and `also` too), for a test of the step.
std::expected<Json, StepError> first_upcoming(RunContext& context, const Json& settings,
                                              bool (*also)(const Json& settings, const Json& event)) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kCalendarTestNoAccount));
  const std::string calendar = calendar_id_from_settings(settings);
  // No end is given, so the next match may be far ahead, but only the first 20 events listed are
  // considered.
  auto events = list_events_in_window(*context.host, *context.account, calendar,
                                      static_cast<std::int64_t>(context.attempt_ms), std::nullopt, kTestWindowEvents);
  if (!events) return std::unexpected(http_error_to_step_error(std::move(events.error())));
  for (const auto& event : *events) {
    if (title_contains_matches(settings, event) && also(settings, event)) return event;
  }
  return std::unexpected(step_problem(kNoUpcomingEvent));
}

}  // namespace

// Accepts just the form sync_position_text writes, such as {"at":1000,"token":"abc"}. Any other
// text gives no position instead of an error, including the empty text of a forgotten one.
std::optional<SyncPosition> read_sync_position(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* token = find_member(*parsed, "token");
  const Json* at = find_member(*parsed, "at");
  if (!token || !token->is_string() || !at || !at->is_number_integer()) return std::nullopt;
  const auto at_ms = json_i64(*at);
  if (!at_ms) return std::nullopt;
  return SyncPosition{token->get<std::string>(), *at_ms, false};
}

std::string sync_position_text(const SyncPosition& position) {
  if (position.forgotten) return {};
  return write_json(Json{{"at", position.at}, {"token", position.token}});
}

// Reads the setting as text: "15" and "+15" give 15 minutes, "0" and "-30" give 1, "5000" gives
// 1,440, which is one day. Missing, non-text or non-numeric values such as "1.5" give the default
// of 10 minutes.
std::uint64_t soon_lead_ms(const Json& settings) {
  const Json* value = find_member(settings, "minutes");
  if (!value || !value->is_string()) return kDefaultLeadMs;
  // A view into the settings' own string, so removing the sign copies nothing and leaves the
  // settings unchanged.
  std::string_view text = value->get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return kDefaultLeadMs;
  // Only whether it passes 1,440 matters, so long texts need not be read whole.
  std::uint64_t minutes = 0;
  // Capping at 100,000 on each digit keeps the next step at 1,000,009 or less, so no length of
  // text can overflow.
  for (char c : text) minutes = std::min<std::uint64_t>(minutes * 10 + static_cast<std::uint64_t>(c - '0'), 100'000);
  if (negative || minutes < 2) minutes = 1;
  return std::min<std::uint64_t>(minutes, 1440) * 60'000;
}

std::unique_ptr<NodeTrigger> event_changed_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<CursorTrigger<SyncPosition>>(event_changed_service(), settings, context);
}

std::unique_ptr<NodeTrigger> starting_soon_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<StartingSoonTrigger>(settings, context);
}

std::expected<StepOutput, StepError> event_changed_test_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  // Input given to a test run passes through unchanged, and the calendar isn't asked.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  // Only the title filter applies to the sample. The "new", "changed" and "cancelled" switches
  // aren't consulted, and the record is labelled "new" whatever the event's history.
  auto event = first_upcoming(context, settings, [](const Json&, const Json&) { return true; });
  if (!event) return std::unexpected(std::move(event.error()));
  return StepOutput{StepOutput::Output{google_event_record(*event, calendar_id_from_settings(settings), "new")}};
}

std::expected<StepOutput, StepError> starting_soon_test_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  // Applies the trigger's rules for timed and declined events but not its lead time, so the sample
  // may be well ahead: an event three hours away gives 180 minutes. The lambda captures nothing,
  // which lets it convert to the function pointer first_upcoming takes.
  auto event = first_upcoming(context, settings, [](const Json& s, const Json& e) {
    const Json* start = find_member(e, "start");
    const Json* at = start ? find_member(*start, "dateTime") : nullptr;
    if (!at || !at->is_string()) return false;
    return !(setting_on(s, "skipDeclined") && declined_by_me(e));
  });
  if (!event) return std::unexpected(std::move(event.error()));
  Json record = google_event_record(*event, calendar_id_from_settings(settings), "starting");
  const auto start = timed_start_ms(*event);
  // The filter above checks only that "dateTime" is text. If it can't be parsed, the key is still
  // written, with null.
  record["minutesUntil"] =
      start ? Json(minutes_until(*start, static_cast<std::int64_t>(context.attempt_ms))) : Json();
  return StepOutput{StepOutput::Output{std::move(record)}};
}

}  // namespace vantrel::nodes
