// Local dates and times: calendar parts of an instant in a time zone, the
// date and date-time texts services and users write, and the short
// easy-to-read texts step outputs carry beside raw times ("Tue 27 Oct, 14:30").
// Zones come from the system's tzdata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace date {
class time_zone;
}

namespace vantrel::nodes {

// Proleptic Gregorian calendar over days since 1970-01-01.
struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
};
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
std::uint32_t weekday_from_days(std::int64_t days);  // 0 is Sunday
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month);

// The computer's zone: TZ when it names a zone of the tzdata, else the
// system's setting; null (UTC) when neither can be read or TZ is empty.
const date::time_zone* local_time_zone();

struct LocalTimeParts {
  std::int64_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::int32_t offset_minutes = 0;  // the UTC offset applied, cut to whole minutes

  friend bool operator==(const LocalTimeParts&, const LocalTimeParts&) = default;
};

// The instant's calendar parts in `zone` (null: UTC); the fraction of a second is dropped.
LocalTimeParts local_time_parts(std::int64_t ms, const date::time_zone* zone = local_time_zone());

std::string format_easy_time(const LocalTimeParts& parts);  // "Tue 27 Oct, 14:30"
std::string format_easy_date(const LocalTimeParts& parts);  // "Tue 27 Oct"

struct TimeOfDay {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;

  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};
// "H:M" or "H:M:S" in ASCII digits, anything from the first "." dropped. No range check.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

struct DateTimeText {
  struct Date {
    std::int64_t year;
    std::uint32_t month, day;
    friend bool operator==(const Date&, const Date&) = default;
  };
  struct Local {
    std::int64_t year;
    std::uint32_t month, day, hour, minute, second;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Zoned {
    std::int32_t offset_minutes;  // positive east of UTC
    std::int64_t year;
    std::uint32_t month, day, hour, minute, second;
    friend bool operator==(const Zoned&, const Zoned&) = default;
  };
  std::variant<Date, Local, Zoned> value;

  friend bool operator==(const DateTimeText&, const DateTimeText&) = default;
};
std::optional<DateTimeText> parse_date_time(std::string_view text);
// "2026-10-20T14:30:00+02:00".
std::string format_offset_date_time(const DateTimeText::Zoned& value);
// "2026-10-20", "2026-10-20 09:05" or the offset form above.
std::string format_date_time_text(const DateTimeText& value);

// Milliseconds since 1970 of a zoned date-time text; anything else gives none.
std::optional<std::int64_t> parse_timestamp_ms(std::string_view text);

struct LocalMoment {
  struct DateOnly {
    std::int64_t year;
    std::uint32_t month, day;
    friend bool operator==(const DateOnly&, const DateOnly&) = default;
  };
  struct DateTime {  // already in local time
    std::int64_t year;
    std::uint32_t month, day, hour, minute, second;
    friend bool operator==(const DateTime&, const DateTime&) = default;
  };
  std::variant<DateOnly, DateTime> value;

  friend bool operator==(const LocalMoment&, const LocalMoment&) = default;
};
// A number of seconds or milliseconds since 1970, or a date or date-time text.
std::optional<LocalMoment> value_to_local_time(const Json& value, const date::time_zone* zone = local_time_zone());

// The instant a wall-clock time names in `zone` (null: UTC). In a skipped
// hour or a repeated one the answer is the naive time less the offset found
// at the naive time less its own offset, as the system's rules give it.
std::int64_t local_parts_to_ms(const LocalMoment::DateTime& parts, const date::time_zone* zone);

// The easy text of a moment, or of the span from `start` to `end`.
std::string time_span_text(const LocalMoment& start, const std::optional<LocalMoment>& end);

// The (field name, text) pairs of the output's derived time fields, in the
// order of `fields`; fields the output already holds are left alone.
std::vector<std::pair<std::string, std::string>> derived_time_texts(const std::vector<FieldDoc>& fields,
                                                                    const Json& output,
                                                                    const date::time_zone* zone = local_time_zone());
// Puts those pairs into an output object.
void easy_time_fields(const std::vector<FieldDoc>& fields, Json& output,
                      const date::time_zone* zone = local_time_zone());

}  // namespace vantrel::nodes
