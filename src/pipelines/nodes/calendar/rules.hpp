// What the Google and Outlook calendar kinds share, so both calendars behave
// alike: a new event read from a step's rendered settings, the settings
// checks, the free-time finder over the local workday, its output, and the
// memory of the starting-soon triggers. Local times are those of the zone
// given (the host's), and dates step on the local calendar, so a 23- or
// 25-hour day neither skips nor repeats a date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/kinds/time_helpers.hpp"

namespace vantrel::nodes {

inline constexpr char kWorkdayLooksLike[] = "Workday times must look like 09:00";
inline constexpr char kWorkdayEndsAfter[] = "The workday must end after it starts";
inline constexpr char kEventNeedsTitle[] = "The event needs a title.";
inline constexpr char kNotADateTime[] =
    "\u201c{}\u201d isn't a date and time Vantrel understands. Use 2026-10-20 14:30, 2026-10-20 for a whole day, or "
    "a full time such as 2026-10-20T14:30:00+02:00.";
inline constexpr char kBothWholeDays[] = "Start and end must both be whole days, or both have a time.";
inline constexpr char kNotAnEmailAddress[] = "\u201c{}\u201d isn't an email address.";
inline constexpr char kTooManyGuests[] = "At most {} guests at once.";
inline constexpr std::size_t kMaxGuests = 50;
inline constexpr std::int64_t kQuarterHourMs = 900'000;

struct EventPlan {
  std::string title;
  std::string location;
  std::string description;
  std::vector<std::string> guests;
  DateTimeText start;
  DateTimeText end;
};

// Start and end instants in ms.
using TimePeriod = std::pair<std::int64_t, std::int64_t>;

struct SlotSearch {
  std::int64_t from_ms = 0;
  std::int64_t until_ms = 0;
  std::int64_t length_ms = 0;
  std::uint32_t day_start = 0;  // minutes after local midnight
  std::uint32_t day_end = 0;
  bool weekdays_only = true;
  std::size_t max_slots = 3;
};

// The minutes after midnight of a workday time such as "09:00" (24:00 is
// the end of the day); none when it doesn't read.
std::optional<std::uint32_t> workday_minutes(std::string_view text);
std::vector<std::string> check_workday(const Json& settings);

std::int64_t round_up_to_quarter_hour(std::int64_t ms);
// The search a free-time step's settings ask for, from the quarter hour at
// or after `now_ms`; none when a workday time doesn't read.
std::optional<SlotSearch> free_time_search(const Json& settings, std::int64_t now_ms);
// A whole, non-negative number setting; none for anything else.
std::optional<std::uint64_t> whole_number_setting(const Json& settings, std::string_view key);
std::vector<TimePeriod> find_free_slots(const std::vector<TimePeriod>& busy, const SlotSearch& search,
                                        const date::time_zone* zone);
Json free_time_output(const Json& input, const std::vector<TimePeriod>& slots, const date::time_zone* zone);

// Seconds since 1970 of an event time: a day at its midnight in UTC, a local
// time in `zone` (null: UTC), a zoned one as written.
std::int64_t date_time_seconds(const DateTimeText& value, const date::time_zone* zone);

std::vector<std::string> check_event_settings(const Json& settings);
// The input with "today" and "tomorrow" {"date": YYYY-MM-DD} for the settings' templates.
Json with_today_tomorrow(const Json& input, std::int64_t now_ms, const date::time_zone* zone);
std::vector<std::string> split_guest_list(std::string_view text);
std::expected<EventPlan, StepError> plan_event(const Json& rendered, std::int64_t default_minutes);
Json event_preview(const EventPlan& plan, std::string_view calendar, bool invite);
std::vector<FieldDoc> created_field_docs(std::vector<FieldDoc> fields);

// [key, start ms] pairs of the events a starting-soon trigger reported.
using SoonMemory = std::vector<std::pair<std::string, std::int64_t>>;
std::optional<SoonMemory> read_soon_memory(std::string_view text);
Json soon_memory_json(const SoonMemory& memory);

}  // namespace vantrel::nodes
