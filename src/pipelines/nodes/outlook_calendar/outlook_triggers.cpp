// The two Outlook calendar triggers: changes in a moving window followed by
// Graph's calendar-view delta, and timed events about to begin.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/calendar/google_kinds.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/outlook_calendar/outlook_calendar.hpp"

namespace vantrel::nodes {
namespace {

// Serves both as the unit of the look-ahead and as the age at which the watched window is moved
// on.
constexpr std::int64_t kOutlookDayMs = 86'400'000;
// Ten minutes, taken off the time of the last check so that changes stamped slightly before it
// still count.
constexpr std::int64_t kOutlookThresholdMs = 600'000;
constexpr std::size_t kOutlookChangesPerCheck = 25;
// Pages read in one go; a longer delta is picked up from its link at the next check.
constexpr std::size_t kOutlookDeltaPageLimit = 20;
constexpr std::size_t kOutlookSoonEvents = 100;
constexpr std::size_t kOutlookTestEvents = 20;
constexpr std::uint64_t kOutlookDefaultPollMs = 300'000;
// Fourteen days, far wider than the trigger's own window, so that a test is likelier to find an
// event.
constexpr std::int64_t kOutlookSoonTestMs = 1'209'600'000;
constexpr char kOutlookCalendarDeltaPrefer[] = "odata.maxpagesize=50, outlook.timezone=\"UTC\"";

// Held to 1 to 90 days whatever the setting says: 0 becomes 1 and 400 becomes 90. A missing or
// non-integer setting gives 30.
std::int64_t outlook_look_ahead_ms(const Json& settings) {
  const Json* days = find_member(settings, "days");
  std::uint64_t count = 30;
  if (days != nullptr && days->is_number_integer()) {
    if (auto whole = json_u64(*days)) count = std::clamp<std::uint64_t>(*whole, 1, 90);
  }
  return static_cast<std::int64_t>(count) * kOutlookDayMs;
}

// The window is fixed into the link when it is made, so a changed look-ahead takes effect only
// with the next fresh link.
std::string outlook_fresh_window_link(const Json& settings, std::int64_t now) {
  return fmt::format("{}/me/calendarView/delta?startDateTime={}&endDateTime={}", kGraphBase, iso_time_from_ms(now),
                     iso_time_from_ms(now + outlook_look_ahead_ms(settings)));
}

// Only an explicit false turns the skipping off; a missing setting leaves it on.
bool outlook_declined(const Json& settings, const Json& event) {
  if (bool_member(settings, "skipDeclined") == false) return false;
  const Json* response = member_at(event, {"responseStatus", "response"});
  return response != nullptr && response->is_string() && *response == "declined";
}

// A missing or unreadable stamp becomes 0, older than any real threshold, so such an item counts
// as an old one.
std::int64_t outlook_stamp(const Json& item, std::string_view key) {
  const std::string text = member_text(item, key);
  return parse_timestamp_ms(text).value_or(0);
}

// The change an item reports, or none when it is left out.
std::optional<std::string_view> outlook_change_of(const Json& settings, const Json& item, std::int64_t threshold) {
  if (find_member(item, "@removed") != nullptr || !outlook_title_contains_matches(settings, item)) return std::nullopt;
  // With a threshold of 11:50, an event last modified at 11:40 is left out. One created at 11:55
  // is "new", and one created at 09:00 but modified at 12:03 is "changed".
  if (outlook_stamp(item, "lastModifiedDateTime") < threshold) return std::nullopt;
  std::string_view change = "new";
  // Cancellation is looked at first, so an event both created and cancelled since the threshold is
  // reported as cancelled.
  if (bool_member(item, "isCancelled") == true) {
    change = "cancelled";
  } else if (outlook_stamp(item, "createdDateTime") < threshold) {
    change = "changed";
  }
  // The change word doubles as the name of its switch in the settings; only an explicit false
  // turns that kind of change off.
  if (bool_member(settings, change) == false || outlook_declined(settings, item)) return std::nullopt;
  return change;
}

// Reads on from the memory's link. When Graph asks for a resync, it starts again once with a fresh
// window and notes the new window time in the caller's memory. The link is not updated here: both
// callers take it from the returned pages.
std::expected<GraphPages, HttpError> outlook_read_changes(const CursorCall& call, OutlookChangeMemory& memory) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  auto pages = graph_delta_pages(call.host, call.account, memory.link, kOutlookCalendarDeltaPrefer, kOutlookDeltaPageLimit);
  if (!pages && is_graph_resync_error(pages.error())) {
    memory.window = now;
    pages = graph_delta_pages(call.host, call.account, outlook_fresh_window_link(call.settings, now),
                              kOutlookCalendarDeltaPrefer, kOutlookDeltaPageLimit);
  }
  return pages;
}

// Runs the first pass to obtain a delta link and ignores its items, which is why events already
// there start nothing.
std::expected<OutlookChangeMemory, HttpError> outlook_start_changes(const CursorCall& call) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  OutlookChangeMemory memory{outlook_fresh_window_link(call.settings, now), now, now, true, {}};
  auto pages = outlook_read_changes(call, memory);
  if (!pages) return std::unexpected(std::move(pages.error()));
  memory.link = std::move(pages->link);
  // If the page limit cut the pass short, `stock` stays true and later fetches go on reading
  // without reporting until the pass is complete.
  memory.stock = !pages->complete;
  return memory;
}

std::expected<CursorFetch<OutlookChangeMemory>, HttpError> outlook_fetch_changes(const CursorCall& call,
                                                                                 const OutlookChangeMemory& stored) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  OutlookChangeMemory memory = stored;
  // Moves the window on once a day, but not during the first pass, which would otherwise begin
  // again. A fresh link lists every event in the window once more; the threshold and the seen keys
  // keep the old ones from being reported.
  if (now - memory.window >= kOutlookDayMs && !memory.stock) {
    memory.link = outlook_fresh_window_link(call.settings, now);
    memory.window = now;
  }
  auto pages = outlook_read_changes(call, memory);
  if (!pages) return std::unexpected(std::move(pages.error()));

  CursorFetch<OutlookChangeMemory> fetched;
  // While the first pass is unfinished, its items are existing events and make no records.
  if (!memory.stock) {
    // Must use the stored time of the last check, before `at` is set to now below. The overlap can
    // bring the same change twice, which the seen keys catch.
    const std::int64_t threshold = memory.at - kOutlookThresholdMs;
    for (const auto& item : pages->items) {
      const auto change = outlook_change_of(call.settings, item, threshold);
      if (!change) continue;
      // The modified time is part of the key, so a further change to the same event gets a new key
      // and is reported again.
      const std::string key =
          fmt::format("{}@{}", member_text(item, "id"), member_text(item, "lastModifiedDateTime"));
      if (!remember_newest(memory.seen, key, kSeenMemoryLimit)) continue;
      fetched.records.push_back(outlook_event_record(item, *change));
    }
  }
  // Done after the loop, so the items of the read that completes the first pass are still held
  // back.
  if (pages->complete) memory.stock = false;
  memory.link = std::move(pages->link);
  memory.at = now;
  // The updated memory is handed back with the records and not stored here; on an error the stored
  // one is left as it was.
  fetched.memory = std::move(memory);
  return fetched;
}

// Built on the first call and then shared as constant by the triggers, so it must hold nothing
// that belongs to one pipeline.
std::shared_ptr<const CursorService<OutlookChangeMemory>> outlook_changes_service() {
  static const auto service = [] {
    auto made = std::make_shared<CursorService<OutlookChangeMemory>>();
    made->service = kOutlookCalendarService;
    made->no_account = kMicrosoftTriggerNoAccount;
    made->memory_word = "outlook-calendar";
    made->per_check = kOutlookChangesPerCheck;
    made->read = read_outlook_change_memory;
    made->write = outlook_change_memory_text;
    made->start = outlook_start_changes;
    made->fetch = outlook_fetch_changes;
    // The fetch has already made the finished record, so it is passed through as it is.
    made->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
    return std::shared_ptr<const CursorService<OutlookChangeMemory>>(std::move(made));
  }();
  return service;
}

// Rounds up, so an event 61 seconds away gives 2 minutes and one 1 ms away gives 1, never 0 for a
// future start.
std::int64_t outlook_minutes_until(std::int64_t start, std::int64_t now) { return (start - now + 59'999) / 60'000; }

std::optional<std::int64_t> outlook_start_ms(const Json& event) {
  const Json* start = find_member(event, "start");
  return start != nullptr ? graph_time_ms(*start) : std::nullopt;
}

// Each check reads the events from now to a little past the next check, picks those within the
// lead time, and remembers each by id and start so that later checks don't report it again.
class OutlookSoonTrigger final : public NodeTrigger {
 public:
  // `key_` is made from the member `context_`, not the moved-from parameter, so `context_` must
  // stay declared before `key_`.
  OutlookSoonTrigger(Json settings, TriggerContext context)
      : settings_(std::move(settings)),
        context_(std::move(context)),
        key_(trigger_memory_key("outlook-soon", context_)),
        guard_(kOutlookCalendarService) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (!context_.account || context_.account->empty()) {
      return std::unexpected(step_problem(kMicrosoftTriggerNoAccount));
    }
    // After earlier failures the guard can turn a check away before any request; it has to be told
    // of each outcome below.
    if (auto refused = guard_.refuse(at_ms)) return std::unexpected(check_failed(kOutlookCalendarService, *refused));
    PipelineHost& host = *context_.host;
    const auto now = static_cast<std::int64_t>(at_ms);
    const std::uint64_t poll = poll_interval_from_every(settings_).value_or(kOutlookDefaultPollMs);
    const auto lead = static_cast<std::int64_t>(soon_lead_ms(settings_));
    // Covers the wait until the next check, the lead and a spare minute: a 5 minute poll with a 10
    // minute lead reads 16 minutes ahead.
    auto events = outlook_events_in_window(host, *context_.account, now,
                                           now + static_cast<std::int64_t>(poll) + lead + 60'000, kOutlookSoonEvents);
    if (!events) {
      return std::unexpected(check_failed(kOutlookCalendarService, guard_.failed(std::move(events.error()), at_ms)));
    }
    guard_.succeeded();

    SoonMemory memory;
    // An unreadable memory counts as empty, so the check goes on and an event already reported may
    // be reported once more.
    if (auto text = host.memory_get(key_)) memory = read_soon_memory(*text).value_or(SoonMemory());
    // Entries whose start has passed can go, because the loop below turns away events that have
    // begun; this keeps the memory from growing.
    std::erase_if(memory, [&](const auto& pair) { return pair.second <= now; });

    std::vector<Json> records;
    for (const auto& event : *events) {
      if (bool_member(event, "isCancelled") == true || bool_member(event, "isAllDay") == true) continue;
      if (!outlook_title_contains_matches(settings_, event) || outlook_declined(settings_, event)) continue;
      const auto start = outlook_start_ms(event);
      // The window also returns events already running, which are passed over. For a start at
      // 10:00 and a 10 minute lead, checks from 09:50 until just before 10:00 accept it; an
      // earlier check leaves it for a later one.
      if (!start || *start <= now || now < *start - lead) continue;
      // With the start in the key, an event moved to another time is reported again for its new
      // start.
      const std::string key = fmt::format("{}@{}", member_text(event, "id"), *start);
      if (std::ranges::any_of(memory, [&](const auto& pair) { return pair.first == key; })) continue;
      memory.emplace_back(key, *start);
      Json record = outlook_event_record(event, "starting");
      record["minutesUntil"] = outlook_minutes_until(*start, now);
      records.push_back(std::move(record));
    }
    // Written even without new records, so that the removal of old entries is kept as well.
    host.memory_put(key_, write_json(soon_memory_json(memory)));
    return records;
  }

 private:
  Json settings_;
  TriggerContext context_;
  std::string key_;
  SlowDownGuard guard_;
};

// The first event of the window that `keep` accepts, for a test of the step.
std::expected<Json, StepError> outlook_first_event(RunContext& context, std::int64_t length_ms,
                                                   const std::function<bool(const Json&)>& keep) {
  // Events come in start order, so the one returned is the soonest that `keep` accepts among the
  // first kOutlookTestEvents. Finding none is an error, not an empty output.
  if (!context.account || context.account->empty()) {
    return std::unexpected(step_problem(kOutlookCalendarTestNoAccount));
  }
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  auto events = outlook_events_in_window(*context.host, *context.account, now, now + length_ms, kOutlookTestEvents);
  if (!events) return std::unexpected(http_error_to_step_error(std::move(events.error())));
  for (const auto& event : *events) {
    if (keep(event)) return event;
  }
  return std::unexpected(step_problem(kNoUpcomingEvent));
}

}  // namespace

std::unique_ptr<NodeTrigger> outlook_event_changed_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<CursorTrigger<OutlookChangeMemory>>(outlook_changes_service(), settings, context);
}

std::unique_ptr<NodeTrigger> outlook_starting_soon_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<OutlookSoonTrigger>(settings, context);
}

std::expected<StepOutput, StepError> outlook_event_changed_test_run(RunContext& context, const Json& settings,
                                                                    const Json& input) {
  // Data handed in is passed straight through without asking Graph; only a null input makes the
  // test look for a real event.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  // Filters by title alone: the switches for kinds of change and the declined setting don't apply,
  // and the record always says "changed".
  auto event = outlook_first_event(context, outlook_look_ahead_ms(settings),
                                   [&](const Json& e) { return outlook_title_contains_matches(settings, e); });
  if (!event) return std::unexpected(std::move(event.error()));
  return StepOutput{StepOutput::Output{outlook_event_record(*event, "changed")}};
}

std::expected<StepOutput, StepError> outlook_starting_soon_test_run(RunContext& context, const Json& settings,
                                                                    const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  // The same kinds of event the trigger accepts, but without the lead time, so minutesUntil can be
  // far larger than in a real run.
  auto event = outlook_first_event(context, kOutlookSoonTestMs, [&](const Json& e) {
    return bool_member(e, "isAllDay") != true && bool_member(e, "isCancelled") != true &&
           outlook_title_contains_matches(settings, e) && !outlook_declined(settings, e);
  });
  if (!event) return std::unexpected(std::move(event.error()));
  Json record = outlook_event_record(*event, "starting");
  const auto start = outlook_start_ms(*event);
  // Null when the start can't be read, where the trigger itself would skip the event.
  record["minutesUntil"] =
      start ? Json(outlook_minutes_until(*start, static_cast<std::int64_t>(context.attempt_ms))) : Json();
  return StepOutput{StepOutput::Output{std::move(record)}};
}

}  // namespace vantrel::nodes
