/*
 * Turns instants, numbers and date texts into calendar parts and short readable texts in a time
 * zone, and back into instants. The base is a pair of inverse day-count functions, civil_from_days
 * and days_from_civil; zone_offset_minutes adds the UTC offset, from the tz library or, past its
 * last listed change, from a rule read out of the zone's own file. A JSON value passes through
 * value_to_local_time to become a LocalMoment, which time_span_text words and easy_time_fields
 * stores in a step's output. Two things are kept for the life of the process: the computer's zone
 * and the closing rules, the latter behind a mutex.
 */
#include "pipelines/kinds/time_helpers.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

// Sunday comes first because weekday_from_days, whose result indexes this table, counts from
// Sunday as 0.
constexpr std::string_view kEasyWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kEasyMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down where the language rounds towards zero, so times before 1970 fall on the right day:
// second -1 over 86400 gives day -1, not day 0. The divisor must not be zero.
std::int64_t days_floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive divisor the result lies in 0 to b - 1, also for negative input: -1 over 7 gives
// 6.
std::int64_t days_floor_mod(std::int64_t a, std::int64_t b) { return a - days_floor_div(a, b) * b; }

// Empty text is no digit run, which is how the parsers below turn down a missing piece, as in
// "12:".
bool is_digit_run(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A value over 4294967295 gives none instead of wrapping; leading zeros are fine, so "05" is 5.
std::optional<std::uint32_t> digit_run_u32(std::string_view s) {
  if (!is_digit_run(s)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The tzdata files list changes of offset up to 2037 and end with a POSIX TZ
// rule for the years after; the library stops at the list, so later instants
// are worked out here from that rule, as the C library does.
struct PosixTransition {
  // month_week_day is "M3.5.0" (month, week, weekday, with week 5 the last one), julian_no_leap is
  // "J60", which never counts 29 February, and zero_based is a bare number counted from 0 on 1
  // January.
  enum class Form { month_week_day, julian_no_leap, zero_based } form = Form::month_week_day;
  int month = 0, week = 0, weekday = 0, day = 0;
  // The default, 02:00, holds when the rule has no "/time" part.
  std::int64_t at_seconds = 7200;  // local time of day; may be negative or past 24 h
};

struct PosixRule {
  std::int64_t standard_offset = 0;  // seconds east of UTC
  std::int64_t summer_offset = 0;
  PosixTransition start, end;
};

// Walks once through a rule text with a cursor that each helper moves past what it accepts. A
// failed step leaves the cursor where it stopped, so a reader serves for a single read(). It holds
// only a view, so the text must outlive it.
class PosixRuleReader {
 public:
  explicit PosixRuleReader(std::string_view text) : text_(text) {}

  // "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a summer offset of 7200, a start
  // on the last Sunday of March at 02:00 and an end on the last Sunday of October at 03:00.
  std::optional<PosixRule> read() {
    PosixRule rule;
    if (!name()) return std::nullopt;
    auto standard = clock_value();
    if (!standard) return std::nullopt;
    // The rule text counts offsets positive to the west, the fields positive to the east, hence
    // the sign change: "CET-1" becomes +3600.
    rule.standard_offset = -*standard;
    if (done()) return std::nullopt;  // no summer time: the library's answer stands
    if (!name()) return std::nullopt;
    // Without an offset of its own, summer time is one hour ahead of standard time.
    rule.summer_offset = rule.standard_offset + 3600;
    if (!done() && peek() != ',') {
      auto summer = clock_value();
      if (!summer) return std::nullopt;
      rule.summer_offset = -*summer;
    }
    // The calls run left to right and each moves the cursor, so their order is the grammar. Text
    // left over at the end rejects the whole rule.
    if (!take(',') || !transition(rule.start) || !take(',') || !transition(rule.end) || !done()) {
      return std::nullopt;
    }
    return rule;
  }

 private:
  bool done() const { return pos_ >= text_.size(); }
  // The zero character at the end matches nothing the helpers look for, so their loops stop there
  // without a bounds check of their own.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Names are skipped, not kept. The "<+03>" form allows digits and signs inside; a bare name
  // needs at least three letters.
  bool name() {
    if (take('<')) {
      const auto close = text_.find('>', pos_);
      if (close == std::string_view::npos) return false;
      pos_ = close + 1;
      return true;
    }
    const std::size_t start = pos_;
    while ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z')) ++pos_;
    return pos_ - start >= 3;
  }
  std::optional<int> number() {
    // Reading stops after four digits, which keeps the value within an int; a fifth digit stays
    // unread and fails the caller's next check.
    const std::size_t start = pos_;
    int value = 0;
    while (peek() >= '0' && peek() <= '9' && pos_ - start < 4) value = value * 10 + (text_[pos_++] - '0');
    if (pos_ == start) return std::nullopt;
    return value;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int64_t> clock_value() {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto hours = number();
    if (!hours) return std::nullopt;
    std::int64_t seconds = std::int64_t{*hours} * 3600;
    // Minutes, then seconds, each only when a colon follows; a colon with no number after it is an
    // error.
    for (int unit : {60, 1}) {
      if (!take(':')) break;
      auto part = number();
      if (!part) return std::nullopt;
      seconds += std::int64_t{*part} * unit;
    }
    // The sign covers the minutes and seconds too: "-3:30" is -(10800 + 1800) = -12600.
    return sign * seconds;
  }
  bool transition(PosixTransition& t) {
    if (take('M')) {
      t.form = PosixTransition::Form::month_week_day;
      auto m = number();
      if (!m || !take('.')) return false;
      auto w = number();
      if (!w || !take('.')) return false;
      auto d = number();
      // These ranges are what transition_local_seconds relies on: a real month, a week from 1 to
      // 5, and a weekday with Sunday as 0.
      if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return false;
      t.month = *m;
      t.week = *w;
      t.weekday = *d;
    } else {
      t.form = take('J') ? PosixTransition::Form::julian_no_leap : PosixTransition::Form::zero_based;
      auto n = number();
      if (!n || *n > 365) return false;
      t.day = *n;
    }
    if (take('/')) {
      auto at = clock_value();
      if (!at) return false;
      t.at_seconds = *at;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Local seconds since 1970 of a transition in `year`.
std::int64_t transition_local_seconds(const PosixTransition& t, std::int64_t year) {
  std::int64_t days = 0;
  switch (t.form) {
    case PosixTransition::Form::month_week_day: {
      const auto month = static_cast<std::uint32_t>(t.month);
      const std::int64_t first = days_from_civil(year, month, 1);
      const auto first_weekday = static_cast<int>(weekday_from_days(first));
      // The first matching weekday, then whole weeks on; week 5 may overshoot and is brought back
      // below. For the last Sunday of March 2040 the month starts on a Thursday (4), so the day is
      // 1 + 3 + 28 = 32, then 25. Adding 7 keeps the remainder from going negative.
      std::int64_t day = 1 + (t.weekday - first_weekday + 7) % 7 + std::int64_t{t.week - 1} * 7;
      while (day > days_in_month(year, month)) day -= 7;
      days = first + day - 1;
      break;
    }
    case PosixTransition::Form::julian_no_leap:
      // Day 60 must be 1 March in every year, so from there on a leap year needs one day more.
      days = days_from_civil(year, 1, 1) + t.day - 1 + (t.day >= 60 && days_in_month(year, 2) == 29 ? 1 : 0);
      break;
    case PosixTransition::Form::zero_based:
      days = days_from_civil(year, 1, 1) + t.day;
      break;
  }
  return days * 86400 + t.at_seconds;
}

std::int64_t posix_rule_offset(const PosixRule& rule, std::int64_t utc_seconds) {
  // The rule has no year of its own, so the year is taken from the instant's standard local time.
  const std::int64_t year = civil_from_days(days_floor_div(utc_seconds + rule.standard_offset, 86400)).year;
  // Summer time starts by the standard clock and ends by the summer clock, so each change is
  // turned into UTC with the offset in force just before it.
  const std::int64_t start = transition_local_seconds(rule.start, year) - rule.standard_offset;
  const std::int64_t end = transition_local_seconds(rule.end, year) - rule.summer_offset;
  // Where the start falls later in the year than the end, as in the southern hemisphere, summer
  // spans the new year and is everything outside the stretch from end to start.
  const bool summer = start < end ? (utc_seconds >= start && utc_seconds < end)
                                  : !(utc_seconds >= end && utc_seconds < start);
  return summer ? rule.summer_offset : rule.standard_offset;
}

// The rule at the end of the zone's tzdata file, read once per zone.
std::shared_ptr<const PosixRule> closing_rule(const date::time_zone* zone) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const PosixRule>, std::less<>> rules;
  const std::string name(zone->name());
  // Held while the file is read as well, so threads asking for the same new zone don't read it
  // twice; others wait meanwhile.
  std::lock_guard lock(mutex);
  // An entry may be null: a zone without a usable rule is remembered too, and its file is not
  // tried again.
  if (auto it = rules.find(name); it != rules.end()) return it->second;
  std::shared_ptr<const PosixRule> rule;
  const char* dir = std::getenv("TZDIR");
  // An empty TZDIR counts as unset.
  const std::filesystem::path file = std::filesystem::path(dir && *dir ? dir : "/usr/share/zoneinfo") / name;
  // The closing rule exists only from format version 2 on, which the fifth byte tells. The size
  // check comes before that byte is read and before the subtraction of 2 below.
  if (auto bytes = read_file(file, 1 << 20);
      bytes && bytes->starts_with("TZif") && bytes->size() > 5 && (*bytes)[4] >= '2' && bytes->ends_with('\n')) {
    // The rule stands between the last two newlines. Starting at size - 2 passes over the final
    // one, so the search finds the newline just before the rule.
    const auto open = bytes->rfind('\n', bytes->size() - 2);
    if (open != std::string::npos) {
      const std::string_view footer = std::string_view(*bytes).substr(open + 1, bytes->size() - open - 2);
      // A rule without summer time reads as none, which leaves the pointer null and the library's
      // offset in use.
      if (auto read = PosixRuleReader(footer).read()) rule = std::make_shared<const PosixRule>(*read);
    }
  }
  rules.emplace(name, rule);
  return rule;
}

// Tzdata lookups stay within years the library handles; beyond them the
// offset of the nearest handled instant applies.
constexpr std::int64_t kZoneLookupLimitSeconds = 200'000'000'000;  // about 6,300 years

// Falls back to 0, that is UTC, for a null zone and when the library throws, so callers get an
// offset in every case.
std::int32_t zone_offset_minutes(std::int64_t seconds, const date::time_zone* zone) {
  if (zone == nullptr) return 0;
  const std::int64_t at = std::clamp(seconds, -kZoneLookupLimitSeconds, kZoneLookupLimitSeconds);
  try {
    const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{at}});
    std::int64_t offset = info.offset.count();
    // Past the file's last listed change its closing rule holds.
    if (info.end.time_since_epoch().count() > kZoneLookupLimitSeconds) {
      if (auto rule = closing_rule(zone)) offset = posix_rule_offset(*rule, at);
    }
    // Odd seconds of old local mean times are cut off towards zero: 1172 seconds gives 19 minutes.
    return static_cast<std::int32_t>(offset / 60);
  } catch (const std::exception&) {
    return 0;
  }
}

LocalMoment::DateTime moment_from_parts(const LocalTimeParts& p) {
  return {p.year, p.month, p.day, p.hour, p.minute, p.second};
}

LocalTimeParts easy_parts_of(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour = 0,
                        std::uint32_t minute = 0) {
  LocalTimeParts p;
  p.year = year;
  p.month = month;
  p.day = day;
  p.hour = hour;
  p.minute = minute;
  return p;
}

std::string easy_time_of(const LocalMoment::DateTime& t) {
  return format_easy_time(easy_parts_of(t.year, t.month, t.day, t.hour, t.minute));
}

std::string easy_date_of(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return format_easy_date(easy_parts_of(year, month, day));
}

// A saturating conversion, as a float that lies outside the range of whole
// milliseconds still names the earliest or latest moment.
std::int64_t saturated_whole_ms(double ms) {
  // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
  // settled before the cast.
  if (std::isnan(ms)) return 0;
  // The bound is 2^63, as the largest int64 has no exact double; a double equal to the bound would
  // already overflow, hence ">=".
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(ms));
}

std::optional<double> decimal_text_number(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // The sign is taken off here because from_chars does not accept a "+". A second sign then fails
  // the check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only digits and a point may start it: "inf" and "nan" are not numbers here.
  if (digits.empty() || !((digits.front() >= '0' && digits.front() <= '9') || digits.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  // The whole text must be a number, so "12abc" gives none. On a range error the end pointer still
  // marks the full number, which lets this check come first.
  if (end != digits.data() + digits.size()) return std::nullopt;
  // "1e999" becomes infinity here, and saturated_whole_ms later turns that into the latest moment.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: what the text means is still clear.
    value = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<LocalMoment> moment_of_number(double x, const date::time_zone* zone) {
  // The size decides the unit: 1700000000 is read as seconds and 1700000000000 as milliseconds,
  // both the same moment. The border of 1e11 is the year 5138 in seconds but March 1973 in
  // milliseconds.
  const double ms = std::fabs(x) >= 1e11 ? x : x * 1000.0;
  return LocalMoment{moment_from_parts(local_time_parts(saturated_whole_ms(ms), zone))};
}

bool moment_later_than(const LocalMoment::DateTime& a, const LocalMoment::DateTime& b) {
  return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) >
         std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

std::string ymd_text(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<LocalMoment> source_moment(const Json& output, const std::string& name, const date::time_zone* zone) {
  const Json* value = find_member(output, name);
  if (value == nullptr) return std::nullopt;
  return value_to_local_time(*value, zone);
}

}  // namespace

// Counts in years that begin on 1 March, so the leap day comes last and month lengths follow one
// formula. 719468 shifts day 0 from 1970-01-01 to 0000-03-01, and 146097 is the days in 400 years.
// For day 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1 January 1970.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = days_floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
  // Takes the leap days out before dividing by 365; without this, days late in the 400 years would
  // land in the next year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], March first
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year more.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The inverse of civil_from_days, on the same March-based years. The month must be 1 to 12; the
// day is not checked, and one past the month's end runs on into the next month.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = days_floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // (153 * mp + 2) / 5 is the number of days before the month, counted from March: 0 for March, 31
  // for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Day 0 was a Thursday, hence the 4. The floored remainder keeps earlier days right: day -5 gives
// 6, a Saturday.
std::uint32_t weekday_from_days(std::int64_t days) { return static_cast<std::uint32_t>(days_floor_mod(days + 4, 7)); }

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint32_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A length of 0 makes a day check against a bad month fail, since no day from 1 up fits.
  if (month < 1 || month > 12) return 0;
  const bool leap = (days_floor_mod(year, 4) == 0 && days_floor_mod(year, 100) != 0) || days_floor_mod(year, 400) == 0;
  return month == 2 && leap ? 29 : kLengths[month - 1];
}

const date::time_zone* local_time_zone() {
  // Worked out at the first call and then kept, so a later change of TZ has no effect in a running
  // process.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name = tz;
        // POSIX allows a colon before the name, as in ":Europe/Berlin", which the library would
        // not find.
        if (name.starts_with(':')) name.remove_prefix(1);
        if (name.empty()) return nullptr;  // an empty TZ means UTC
        try {
          return date::locate_zone(name);
        } catch (const std::exception&) {
          // Not a zone name (a rule text, say): the system's setting serves.
        }
      }
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

LocalTimeParts local_time_parts(std::int64_t ms, const date::time_zone* zone) {
  // Rounded down, so -1 ms belongs to 23:59:59 on 31 December 1969 and not to midnight.
  const std::int64_t seconds = days_floor_div(ms, 1000);
  const std::int32_t offset = zone_offset_minutes(seconds, zone);
  // Near the ends of the range the offset could overflow; there it is dropped.
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(offset) * 60, &local)) local = seconds;
  const std::int64_t days = days_floor_div(local, 86400);
  const std::int64_t second_of_day = days_floor_mod(local, 86400);
  const CivilDate date = civil_from_days(days);
  LocalTimeParts parts;
  parts.year = date.year;
  parts.month = date.month;
  parts.day = date.day;
  parts.hour = static_cast<std::uint32_t>(second_of_day / 3600);
  parts.minute = static_cast<std::uint32_t>(second_of_day % 3600 / 60);
  parts.second = static_cast<std::uint32_t>(second_of_day % 60);
  parts.offset_minutes = offset;
  return parts;
}

std::string format_easy_time(const LocalTimeParts& p) {
  // Keeps the index into the month names within the table for parts that were filled in by hand.
  const std::uint32_t month = std::clamp<std::uint32_t>(p.month, 1, 12);
  const std::uint32_t weekday = weekday_from_days(days_from_civil(p.year, month, p.day));
  return fmt::format("{} {} {}, {:02}:{:02}", kEasyWeekdays[weekday], p.day, kEasyMonths[month - 1], p.hour,
                     p.minute);
}

std::string format_easy_date(const LocalTimeParts& parts) {
  std::string text = format_easy_time(parts);
  // Relies on format_easy_time writing its only comma right after the month; a change of that
  // layout must be followed here.
  text.resize(text.find(','));
  return text;
}

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  if (auto dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    // Empty pieces are kept, so "12:" and ":30" still count as two parts and then fail as digit
    // runs.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  TimeOfDay time;
  auto hour = digit_run_u32(parts[0]);
  auto minute = digit_run_u32(parts[1]);
  if (!hour || !minute) return std::nullopt;
  time.hour = *hour;
  time.minute = *minute;
  if (parts.size() == 3) {
    auto second = digit_run_u32(parts[2]);
    if (!second) return std::nullopt;
    time.second = *second;
  }
  return time;
}

std::optional<DateTimeText> parse_date_time(std::string_view text) {
  text = trim_unicode_space(text);
  std::string_view date_part = text;
  std::optional<std::string_view> time_part;
  // The first space or T parts date from time. The rest is trimmed again, so several spaces
  // between them do no harm.
  if (auto cut = text.find_first_of(" Tt"); cut != std::string_view::npos) {
    date_part = text.substr(0, cut);
    time_part = trim_unicode_space(text.substr(cut + 1));
  }

  const auto first_dash = date_part.find('-');
  if (first_dash == std::string_view::npos) return std::nullopt;
  const auto second_dash = date_part.find('-', first_dash + 1);
  // Exactly two dashes are allowed, which also rules out a negative year.
  if (second_dash == std::string_view::npos || date_part.find('-', second_dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view year_text = date_part.substr(0, first_dash);
  // The year needs four digits, while month and day may have one: "2026-1-5" is accepted.
  if (year_text.size() != 4 || !is_digit_run(year_text)) return std::nullopt;
  const auto year = static_cast<std::int64_t>(*digit_run_u32(year_text));
  const auto month = digit_run_u32(date_part.substr(first_dash + 1, second_dash - first_dash - 1));
  const auto day = digit_run_u32(date_part.substr(second_dash + 1));
  if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month)) {
    return std::nullopt;
  }
  if (!time_part) return DateTimeText{DateTimeText::Date{year, *month, *day}};

  std::string_view clock = *time_part;
  // A T with nothing after it is an error, not a plain date.
  if (clock.empty()) return std::nullopt;
  // The offset must come off before parse_time_of_day runs: that function splits at colons and
  // drops all after a point, so "14:30:00.5+02:00" would lose its offset unseen.
  std::optional<std::int32_t> offset;
  if (clock.back() == 'Z' || clock.back() == 'z') {
    offset = 0;
    clock.remove_suffix(1);
  } else if (clock.size() >= 7) {
    const std::string_view zone = clock.substr(clock.size() - 6);
    const bool shaped = (zone[0] == '+' || zone[0] == '-') && is_digit_run(zone.substr(1, 2)) && zone[3] == ':' &&
                        is_digit_run(zone.substr(4, 2));
    if (shaped) {
      const auto hours = static_cast<std::int32_t>((zone[1] - '0') * 10 + (zone[2] - '0'));
      const auto minutes = static_cast<std::int32_t>((zone[4] - '0') * 10 + (zone[5] - '0'));
      // The sign covers hours and minutes alike: "-03:30" is -(3 * 60 + 30) = -210.
      offset = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
      clock.remove_suffix(6);
    }
  }
  const auto time = parse_time_of_day(clock);
  // parse_time_of_day leaves ranges to its caller. Second 60 is let through for leap seconds; in
  // parse_timestamp_ms it adds up to the start of the next minute.
  if (!time || time->hour > 23 || time->minute > 59 || time->second > 60) return std::nullopt;
  if (offset) {
    return DateTimeText{DateTimeText::Zoned{*offset, year, *month, *day, time->hour, time->minute, time->second}};
  }
  return DateTimeText{DateTimeText::Local{year, *month, *day, time->hour, time->minute, time->second}};
}

std::optional<std::int64_t> parse_timestamp_ms(std::string_view text) {
  text = trim_unicode_space(text);
  std::int64_t millis = 0;
  // parse_date_time drops the fraction, so it is picked up here. Digits past the third are cut and
  // missing ones filled with zeros: ".5" is 500 ms and ".1239" is 123 ms.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    std::string digits;
    for (std::size_t i = dot + 1; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits.size() < 3; ++i) {
      digits.push_back(text[i]);
    }
    digits.resize(3, '0');
    millis = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  }
  const auto parsed = parse_date_time(text);
  if (!parsed) return std::nullopt;
  const auto* zoned = std::get_if<DateTimeText::Zoned>(&parsed->value);
  // A text without an offset names no single instant, so it gives none.
  if (zoned == nullptr) return std::nullopt;
  const std::int64_t days = days_from_civil(zoned->year, zoned->month, zoned->day);
  // Local time less the offset is UTC: 14:30 at +02:00 becomes 12:30. The fraction is added
  // afterwards, which also holds before 1970, as 23:59:59.5 on the last day of 1969 gives -1000 +
  // 500 = -500.
  const std::int64_t seconds = days * 86400 + std::int64_t{zoned->hour} * 3600 + std::int64_t{zoned->minute} * 60 +
                               zoned->second - std::int64_t{zoned->offset_minutes} * 60;
  return seconds * 1000 + millis;
}

std::optional<LocalMoment> value_to_local_time(const Json& value, const date::time_zone* zone) {
  if (value.is_number()) return moment_of_number(value.get<double>(), zone);
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  if (const auto parsed = parse_date_time(text)) {
    if (const auto* d = std::get_if<DateTimeText::Date>(&parsed->value)) {
      return LocalMoment{LocalMoment::DateOnly{d->year, d->month, d->day}};
    }
    // A text without an offset is taken as local time already, so the zone is not applied.
    if (const auto* l = std::get_if<DateTimeText::Local>(&parsed->value)) {
      return LocalMoment{LocalMoment::DateTime{l->year, l->month, l->day, l->hour, l->minute, l->second}};
    }
    // Only the zoned form is left here; it goes through its instant to be shown in the wanted
    // zone.
    const auto ms = parse_timestamp_ms(text);
    if (!ms) return std::nullopt;
    return LocalMoment{moment_from_parts(local_time_parts(*ms, zone))};
  }
  // Numbers written as text follow the same rule for seconds and milliseconds as JSON numbers.
  if (const auto number = decimal_text_number(text)) return moment_of_number(*number, zone);
  return std::nullopt;
}

std::string time_span_text(const LocalMoment& start, const std::optional<LocalMoment>& end) {
  if (const auto* s = std::get_if<LocalMoment::DateTime>(&start.value)) {
    // An end of the other kind, a date beside a time, is ignored and only the start is shown.
    const auto* e = end ? std::get_if<LocalMoment::DateTime>(&end->value) : nullptr;
    // An end equal to or before the start is left out as well.
    if (e == nullptr || !moment_later_than(*e, *s)) return easy_time_of(*s);
    if (s->year == e->year && s->month == e->month && s->day == e->day) {
      return fmt::format("{}\u2013{:02}:{:02}", easy_time_of(*s), e->hour, e->minute);
    }
    return fmt::format("{} \u2013 {}", easy_time_of(*s), easy_time_of(*e));
  }
  const auto& s = std::get<LocalMoment::DateOnly>(start.value);
  const std::string first = easy_date_of(s.year, s.month, s.day);
  const auto* e = end ? std::get_if<LocalMoment::DateOnly>(&end->value) : nullptr;
  if (e == nullptr) return first;
  // The end date is exclusive, as for all-day calendar events.
  const std::int64_t last_day = days_from_civil(e->year, e->month, e->day) - 1;
  // From 27 October to 28 October is a single day, "Tue 27 Oct"; with an end of 30 October 2026
  // the text is "Tue 27 Oct – Thu 29 Oct". An end at or before the start also shows the start
  // alone.
  if (last_day <= days_from_civil(s.year, s.month, s.day)) return first;
  const CivilDate last = civil_from_days(last_day);
  return fmt::format("{} \u2013 {}", first, easy_date_of(last.year, last.month, last.day));
}

std::vector<std::pair<std::string, std::string>> derived_time_texts(const std::vector<FieldDoc>& fields,
                                                                    const Json& output,
                                                                    const date::time_zone* zone) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& field : fields) {
    if (!field.derived_from) continue;
    if (find_member(output, field.name) != nullptr) continue;
    const DerivedTime& how = *field.derived_from;
    const auto moment = source_moment(output, how.from, zone);
    // Stays empty when the source is missing or unreadable, and the pair is still added, so the
    // field is present in the output with an empty text.
    std::string text;
    if (moment) {
      switch (how.kind) {
        case DerivedTimeKind::date:
          if (const auto* d = std::get_if<LocalMoment::DateOnly>(&moment->value)) {
            text = ymd_text(d->year, d->month, d->day);
          } else {
            const auto& t = std::get<LocalMoment::DateTime>(moment->value);
            text = ymd_text(t.year, t.month, t.day);
          }
          break;
        case DerivedTimeKind::clock:
          // A date-only source has no clock time, so its text stays empty and no midnight is made
          // up.
          if (const auto* t = std::get_if<LocalMoment::DateTime>(&moment->value)) {
            text = fmt::format("{:02}:{:02}", t->hour, t->minute);
          }
          break;
        case DerivedTimeKind::easy:
          text = time_span_text(*moment, std::nullopt);
          break;
        case DerivedTimeKind::span:
          text = time_span_text(*moment, source_moment(output, how.to, zone));
          break;
      }
    }
    pairs.emplace_back(field.name, std::move(text));
  }
  return pairs;
}

void easy_time_fields(const std::vector<FieldDoc>& fields, Json& output, const date::time_zone* zone) {
  // Indexing by name would throw on an array and turn a null into an object, so anything but an
  // object is left as it is.
  if (!output.is_object()) return;
  // All pairs are worked out before the first is written, so one derived text can't become the
  // source of another within the same call.
  for (auto& [name, text] : derived_time_texts(fields, output, zone)) output[name] = std::move(text);
}

std::string format_offset_date_time(const DateTimeText::Zoned& v) {
  // The sign is written apart from the digits, so the division needs the absolute value: -210
  // becomes "-03:30". An offset of 0 is written "+00:00", also when the text read had a "Z".
  const int offset = std::abs(v.offset_minutes);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", v.year, v.month, v.day, v.hour, v.minute,
                     v.second, v.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

std::string format_date_time_text(const DateTimeText& value) {
  if (const auto* date = std::get_if<DateTimeText::Date>(&value.value)) {
    return fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  }
  if (const auto* local = std::get_if<DateTimeText::Local>(&value.value)) {
    // Seconds are left out here, so a local 09:05:30 comes back as 09:05.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local->year, local->month, local->day, local->hour, local->minute);
  }
  return format_offset_date_time(std::get<DateTimeText::Zoned>(value.value));
}

std::int64_t local_parts_to_ms(const LocalMoment::DateTime& p, const date::time_zone* zone) {
  // The wall-clock time counted as if it were UTC, which is off by the very offset being looked
  // for.
  const std::int64_t naive = days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  const std::int32_t first = zone_offset_minutes(naive, zone);
  // The first offset may come from the wrong side of a change, so it is looked up again nearer the
  // true instant. In Berlin, 01:30 on 29 March 2026 first finds 120 minutes, then 60 at 23:30 UTC
  // the day before, which gives 00:30 UTC; the first offset alone would be an hour early.
  const std::int32_t second = zone_offset_minutes(naive - std::int64_t{first} * 60, zone);
  return (naive - std::int64_t{second} * 60) * 1000;
}

}  // namespace vantrel::nodes
