/*
 * Holds the calendar steps' decisions apart from any call to Google: settings, busy periods, the
 * current time and the time zone all come in as arguments, and nothing is kept between calls. For
 * free time, free_time_search turns settings into limits, find_free_slots walks the local dates
 * within them, and free_time_output puts the result into the step's data. For a new event,
 * plan_event turns filled-in settings into a plan or the first problem found, and event_preview
 * lays that plan out as JSON. The rest checks settings and converts a trigger's memory to and from
 * JSON.
 */
#include "pipelines/nodes/calendar/rules.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

// A backstop for find_free_slots. free_time_search allows at most 30 days, so its searches reach
// until_ms well before this many dates.
constexpr std::size_t kMaxSearchDates = 62;

// A missing key and a value that isn't text both come back as empty, so callers need only one
// test.
std::string rules_text_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The trimmed view may point into the temporary text, so it's copied into a string before that
// temporary ends.
std::string trimmed_setting(const Json& settings, std::string_view key) {
  return std::string(trim_unicode_space(rules_text_setting(settings, key)));
}

std::string calendar_ymd(const CivilDate& date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

CivilDate local_date_of(std::int64_t ms, const date::time_zone* zone) {
  const LocalTimeParts parts = local_time_parts(ms, zone);
  return CivilDate{parts.year, parts.month, parts.day};
}

// minutes counts from midnight and may be 1440, for a workday ending at 24:00. That gives hour 24,
// minute 0, which local_parts_to_ms has to take as the end of the date.
std::int64_t wall_time_ms(const CivilDate& date, std::uint32_t minutes, const date::time_zone* zone) {
  return local_parts_to_ms(LocalMoment::DateTime{date.year, date.month, date.day, minutes / 60, minutes % 60, 0}, zone);
}

// Moves a wall-clock time on by whole minutes; the seconds stay.
template <class Parts>
void add_wall_minutes(Parts& parts, std::int64_t minutes) {
  // Counts minutes from the epoch day so that a carry crosses days, months and years: 23:50 plus
  // 30 gives 00:10 on the next date. No time zone is consulted, and a zoned value keeps its
  // offset.
  const std::int64_t total =
      days_from_civil(parts.year, parts.month, parts.day) * 1440 + parts.hour * 60 + parts.minute + minutes;
  // Rounds down, where plain division would round towards zero. For a total of -1 it gives day -1
  // and minute 1439; otherwise the minute of the day would be negative for dates before 1970.
  const std::int64_t days = total >= 0 ? total / 1440 : -((-total + 1439) / 1440);
  const std::int64_t minute_of_day = total - days * 1440;
  const CivilDate date = civil_from_days(days);
  parts.year = date.year;
  parts.month = date.month;
  parts.day = date.day;
  parts.hour = static_cast<std::uint32_t>(minute_of_day / 60);
  parts.minute = static_cast<std::uint32_t>(minute_of_day % 60);
}

// The end keeps the form of the start (whole day, local or zoned), so plan_event needs no check
// that the two match.
DateTimeText default_end(const DateTimeText& start, std::int64_t minutes) {
  DateTimeText end = start;
  if (auto* day = std::get_if<DateTimeText::Date>(&end.value)) {
    // Whole days only, rounded down but at least one: 30 minutes gives 1 day, 3000 gives 2.
    const std::int64_t days = std::max<std::int64_t>(std::max<std::int64_t>(minutes, 1440) / 1440, 1);
    const CivilDate next = civil_from_days(days_from_civil(day->year, day->month, day->day) + days);
    *day = DateTimeText::Date{next.year, next.month, next.day};
  } else if (auto* local = std::get_if<DateTimeText::Local>(&end.value)) {
    add_wall_minutes(*local, minutes);
  } else {
    add_wall_minutes(std::get<DateTimeText::Zoned>(end.value), minutes);
  }
  return end;
}

bool is_whole_day(const DateTimeText& value) { return std::holds_alternative<DateTimeText::Date>(value.value); }

// Tests the shape only: a single @ that isn't first, and a dot somewhere after it, so name@host is
// refused.
bool is_guest_address(std::string_view part) {
  const auto at = part.find('@');
  if (at == std::string_view::npos || at == 0 || part.find('@', at + 1) != std::string_view::npos) return false;
  if (part.find('.', at + 1) == std::string_view::npos) return false;
  // Goes by characters, not bytes. The bytes 0x80 to 0x9F also occur inside ordinary UTF-8
  // letters, and a test on bytes would refuse those.
  for (char32_t c : utf8_scalars(part)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c)) return false;
  }
  return true;
}

// Start and end each carry their own offset, which matters when the clocks change between them.
// The label gives the date once and only the clock time for the end.
Json free_slot_json(const TimePeriod& slot, const date::time_zone* zone) {
  const LocalTimeParts start = local_time_parts(slot.first, zone);
  const LocalTimeParts end = local_time_parts(slot.second, zone);
  const auto offset_text = [](const LocalTimeParts& p) {
    return format_offset_date_time(
        DateTimeText::Zoned{p.offset_minutes, p.year, p.month, p.day, p.hour, p.minute, p.second});
  };
  return Json{{"start", offset_text(start)},
              {"end", offset_text(end)},
              {"label", fmt::format("{}\u2013{:02}:{:02}", format_easy_time(start), end.hour, end.minute)}};
}

}  // namespace

// Gives minutes after midnight: 09:30 is 570. 24:00 is accepted as 1440 so that a workday can last
// until midnight, but 24:01 is not.
std::optional<std::uint32_t> workday_minutes(std::string_view text) {
  const auto time = parse_time_of_day(trim_unicode_space(text));
  if (!time || time->hour > 24 || time->minute > 59) return std::nullopt;
  const std::uint32_t minutes = time->hour * 60 + time->minute;
  if (minutes > 1440) return std::nullopt;
  return minutes;
}

std::optional<std::uint64_t> whole_number_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return json_u64(*value);
}

// Gives nothing only when from or to can't be read. Other settings fall back to a default, and
// days and count are also held within their limits.
std::optional<SlotSearch> free_time_search(const Json& settings, std::int64_t now_ms) {
  const auto from = workday_minutes(rules_text_setting(settings, "from"));
  const auto to = workday_minutes(rules_text_setting(settings, "to"));
  if (!from || !to) return std::nullopt;
  // The cap keeps the later multiplication by 60,000 far inside 64 bits.
  const std::uint64_t minutes = std::min<std::uint64_t>(whole_number_setting(settings, "duration").value_or(30), 1u << 30);
  const std::uint64_t days = std::clamp<std::uint64_t>(whole_number_setting(settings, "days").value_or(7), 1, 30);
  SlotSearch search;
  search.from_ms = round_up_to_quarter_hour(now_ms);
  // Days are spans of 24 hours from the rounded start, not calendar dates, so the last date is
  // usually searched only in part.
  search.until_ms = search.from_ms + static_cast<std::int64_t>(days) * 86'400'000;
  search.length_ms = static_cast<std::int64_t>(minutes) * 60'000;
  search.day_start = *from;
  search.day_end = *to;
  search.weekdays_only = bool_member(settings, "weekdaysOnly").value_or(true);
  search.max_slots = std::clamp<std::uint64_t>(whole_number_setting(settings, "count").value_or(3), 1, 10);
  return search;
}

std::vector<std::string> check_workday(const Json& settings) {
  const auto from = workday_minutes(rules_text_setting(settings, "from"));
  const auto to = workday_minutes(rules_text_setting(settings, "to"));
  if (!from || !to) return {kWorkdayLooksLike};
  // Equal times are refused too, since they leave no room for a free time.
  if (*from >= *to) return {kWorkdayEndsAfter};
  return {};
}

std::int64_t round_up_to_quarter_hour(std::int64_t ms) {
  // The remainder of a negative number is negative in C++; adding the quarter and taking it again
  // brings it into range. 14:07 moves to 14:15, and 14:15 stays.
  const std::int64_t rest = ((ms % kQuarterHourMs) + kQuarterHourMs) % kQuarterHourMs;
  return rest == 0 ? ms : ms + (kQuarterHourMs - rest);
}

// busy may be unsorted and may overlap itself, as the whole list is searched for each candidate.
// The slots come out earliest first and never overlap.
std::vector<TimePeriod> find_free_slots(const std::vector<TimePeriod>& busy, const SlotSearch& search,
                                        const date::time_zone* zone) {
  std::vector<TimePeriod> slots;
  const std::size_t most = search.max_slots;
  std::int64_t day = [&] {
    const CivilDate first = local_date_of(search.from_ms, zone);
    return days_from_civil(first.year, first.month, first.day);
  }();
  for (std::size_t looked = 0; looked < kMaxSearchDates && slots.size() < most; ++looked, ++day) {
    const CivilDate date = civil_from_days(day);
    if (wall_time_ms(date, 0, zone) >= search.until_ms) break;
    const std::uint32_t weekday = weekday_from_days(day);
    // Days 0 and 6 are Sunday and Saturday. The loop header still moves on to the next date.
    if (search.weekdays_only && (weekday == 0 || weekday == 6)) continue;

    // On the first date the search may begin after the workday does, so the later of the two
    // counts; on the last, until_ms can cut the window short.
    const std::int64_t window_start =
        round_up_to_quarter_hour(std::max(search.from_ms, wall_time_ms(date, search.day_start, zone)));
    const std::int64_t window_end = std::min(search.until_ms, wall_time_ms(date, search.day_end, zone));
    std::int64_t start = window_start;
    // With a 30-minute length and a busy period from 09:10 to 09:50, 09:00 clashes, the start
    // moves to 10:00, and 10:00 to 10:30 becomes the first slot.
    while (slots.size() < most && start + search.length_ms <= window_end) {
      const std::int64_t end = start + search.length_ms;
      const auto overlap = std::find_if(busy.begin(), busy.end(), [&](const TimePeriod& period) {
        // Strict on both sides, so a slot may begin just as a meeting ends or end just as one
        // begins.
        return period.first < end && period.second > start;
      });
      if (overlap != busy.end()) {
        // The busy period ends after start, so each clash moves the search forward and the loop
        // can't stall.
        start = round_up_to_quarter_hour(overlap->second);
        continue;
      }
      slots.emplace_back(start, end);
      start = end;
    }
  }
  return slots;
}

Json free_time_output(const Json& input, const std::vector<TimePeriod>& slots, const date::time_zone* zone) {
  Json out = input.is_object() ? input : Json::object();
  Json list = Json::array();
  std::string text;
  for (const auto& slot : slots) {
    Json item = free_slot_json(slot, zone);
    if (!text.empty()) text += '\n';
    text += item["label"].get<std::string>();
    list.push_back(std::move(item));
  }
  // Copies the first slot and takes the count before the list is moved away below. With no slots,
  // first is null, found is 0 and text is empty.
  out["first"] = list.empty() ? Json() : list.front();
  out["found"] = list.size();
  out["slots"] = std::move(list);
  out["text"] = std::move(text);
  return out;
}

// A whole day counts from midnight UTC whatever the zone, so compare it only with another whole
// day. A zoned time has its offset taken off: 14:30+02:00 gives 12:30 UTC.
std::int64_t date_time_seconds(const DateTimeText& value, const date::time_zone* zone) {
  if (const auto* day = std::get_if<DateTimeText::Date>(&value.value)) {
    return days_from_civil(day->year, day->month, day->day) * 86400;
  }
  if (const auto* local = std::get_if<DateTimeText::Local>(&value.value)) {
    return local_parts_to_ms({local->year, local->month, local->day, local->hour, local->minute, local->second},
                             zone) /
           1000;
  }
  const auto& zoned = std::get<DateTimeText::Zoned>(value.value);
  return days_from_civil(zoned.year, zoned.month, zoned.day) * 86400 + zoned.hour * 3600 + zoned.minute * 60 +
         zoned.second - std::int64_t{zoned.offset_minutes} * 60;
}

// Looks only for empty text. A title of {{subject}} passes here; if it's empty once filled in,
// plan_event stops the step.
std::vector<std::string> check_event_settings(const Json& settings) {
  std::vector<std::string> problems;
  if (trimmed_setting(settings, "title").empty()) problems.emplace_back("Title is empty");
  if (trimmed_setting(settings, "start").empty()) problems.emplace_back("Starts is empty");
  return problems;
}

Json with_today_tomorrow(const Json& input, std::int64_t now_ms, const date::time_zone* zone) {
  Json out = input.is_object() ? input : Json::object();
  const CivilDate today = local_date_of(now_ms, zone);
  // Adds a calendar day rather than 24 hours, so tomorrow stays right when the clocks change.
  const CivilDate tomorrow = civil_from_days(days_from_civil(today.year, today.month, today.day) + 1);
  out["today"] = Json{{"date", calendar_ymd(today)}};
  out["tomorrow"] = Json{{"date", calendar_ymd(tomorrow)}};
  return out;
}

std::vector<std::string> split_guest_list(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  // Lets begin reach the end of the text: after a closing comma the last part is empty and is
  // dropped.
  while (begin <= text.size()) {
    const std::size_t end = text.find_first_of(",;\n", begin);
    const std::string_view part =
        trim_unicode_space(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return parts;
}

// Stops at the first problem, in the order title, start, end, guests. default_minutes is used only
// when end is empty.
std::expected<EventPlan, StepError> plan_event(const Json& rendered, std::int64_t default_minutes) {
  EventPlan plan;
  plan.title = trimmed_setting(rendered, "title");
  if (plan.title.empty()) return std::unexpected(step_problem(kEventNeedsTitle));

  const std::string start_text = trimmed_setting(rendered, "start");
  const auto start = parse_date_time(start_text);
  if (!start) return std::unexpected(step_problem(fmt::format(fmt::runtime(kNotADateTime), start_text)));
  plan.start = *start;

  const std::string end_text = trimmed_setting(rendered, "end");
  if (end_text.empty()) {
    plan.end = default_end(*start, default_minutes);
  } else {
    const auto end = parse_date_time(end_text);
    if (!end) return std::unexpected(step_problem(fmt::format(fmt::runtime(kNotADateTime), end_text)));
    if (is_whole_day(*start) != is_whole_day(*end)) return std::unexpected(step_problem(kBothWholeDays));
    plan.end = *end;
  }

  plan.location = trimmed_setting(rendered, "location");
  // Not trimmed, unlike the other texts, so blank lines and indents at either end are kept.
  plan.description = rules_text_setting(rendered, "description");

  std::vector<std::string> guests = split_guest_list(trimmed_setting(rendered, "guests"));
  for (const auto& guest : guests) {
    if (!is_guest_address(guest)) {
      return std::unexpected(step_problem(fmt::format(fmt::runtime(kNotAnEmailAddress), guest)));
    }
  }
  // Comes after the address check, so a bad address is reported before too many guests. Repeated
  // addresses count each time.
  if (guests.size() > kMaxGuests) {
    return std::unexpected(step_problem(fmt::format(fmt::runtime(kTooManyGuests), kMaxGuests)));
  }
  plan.guests = std::move(guests);
  return plan;
}

Json event_preview(const EventPlan& plan, std::string_view calendar, bool invite) {
  std::string guests;
  for (const auto& guest : plan.guests) {
    if (!guests.empty()) guests += ", ";
    guests += guest;
  }
  return Json{{"calendar", calendar},
              {"title", plan.title},
              {"start", format_date_time_text(plan.start)},
              {"end", format_date_time_text(plan.end)},
              {"location", plan.location},
              {"description", plan.description},
              {"guests", guests},
              {"invite", invite}};
}

// Works on its own copy and changes only the field named created. The resets drop details that
// belonged to its former meaning.
std::vector<FieldDoc> created_field_docs(std::vector<FieldDoc> fields) {
  for (auto& field : fields) {
    if (field.name != "created") continue;
    field.about = "The event was made";
    field.example = "true";
    field.kind = FieldKind::yesNo;
    field.may_be_empty = false;
    field.derived_from.reset();
    field.mark.reset();
    field.example_json.reset();
  }
  return fields;
}

// Expects a list of pairs of text and a whole number. One bad pair discards everything, while an
// empty list is a valid, empty memory.
std::optional<SoonMemory> read_soon_memory(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  SoonMemory memory;
  for (const auto& pair : *parsed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return std::nullopt;
    const auto at = json_i64(pair[1]);
    if (!at) return std::nullopt;
    memory.emplace_back(pair[0].get<std::string>(), *at);
  }
  return memory;
}

// Writes the form read_soon_memory accepts, in the same order; change the two together.
Json soon_memory_json(const SoonMemory& memory) {
  Json out = Json::array();
  for (const auto& [key, start] : memory) out.push_back(Json::array({key, start}));
  return out;
}

}  // namespace vantrel::nodes
