/*
 * Turns schedule settings into triggers that a scheduler polls: one operation gives the interval
 * between checks, another builds the trigger, and each check returns the events to start runs
 * with, an empty list meaning not now. The interval trigger keeps no state and fires at each
 * check, so its pace comes wholly from the poll interval. The daily trigger is checked every 30
 * seconds and remembers the last day it dealt with, so that a day fires at most once. The run step
 * hands the event on as its output.
 */
#include "pipelines/nodes/local/schedule.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/time_helpers.hpp"

namespace vantrel::nodes {
namespace {

// 540 minutes, the time daily_trigger_in falls back on when "at" can't be read.
constexpr std::uint32_t kDefaultMinute = 9 * 60;

// The "at" setting as minutes after midnight, when it reads as a time of day.
std::optional<std::uint32_t> minute_of_at(const Json& settings) {
  const Json* at = find_member(settings, "at");
  if (!at || !at->is_string()) return std::nullopt;
  const auto time = parse_time_of_day(trim_unicode_space(at->get_ref<const std::string&>()));
  // 09:30 gives 9 * 60 + 30 = 570. An hour of 24 or a minute of 60 gives none, which
  // daily_validate reports and daily_poll_interval answers with no interval.
  if (!time || time->hour > 23 || time->minute > 59) return std::nullopt;
  return time->hour * 60 + time->minute;
}

class EveryTrigger final : public NodeTrigger {
 public:
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    return std::vector<Json>{Json{{"firedAt", at_ms}}};
  }
};

class DailyTrigger final : public NodeTrigger {
 public:
  DailyTrigger(std::string days, std::uint32_t minute, const date::time_zone* zone)
      : days_(std::move(days)), minute_(minute), zone_(zone) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    const LocalTimeParts now = local_time_parts(static_cast<std::int64_t>(at_ms), zone_);
    const std::int64_t today = days_from_civil(now.year, now.month, now.day);
    const std::uint32_t minute = now.hour * 60 + now.minute;
    if (!started_) {
      // Switched on after today's time: the first fire is the next allowed day.
      started_ = true;
      // With minute_ at 540, a first check at 08:50 (530) records yesterday and leaves today open;
      // one at 09:10 (550) records today as done.
      last_day_ = minute < minute_ ? today - 1 : today;
      return std::vector<Json>{};
    }
    // The time has to be reached, not met exactly, so a late check still fires on the same day.
    if (minute < minute_ || today == last_day_ || !allowed(weekday_from_days(today))) return std::vector<Json>{};
    last_day_ = today;
    return std::vector<Json>{
        Json{{"firedAt", at_ms}, {"date", fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day)}}};
  }

 private:
  // Weekdays count from 0 for Sunday, the order of kDays. A text that is neither "weekdays" nor
  // one of these names, the empty one included, allows every day.
  bool allowed(std::uint32_t weekday) const {
    static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    if (days_ == "weekdays") return weekday >= 1 && weekday <= 5;
    for (std::uint32_t i = 0; i < 7; ++i) {
      if (days_ == kDays[i]) return weekday == i;
    }
    return true;
  }

  bool started_ = false;
  std::int64_t last_day_ = 0;
  std::string days_;
  std::uint32_t minute_;
  const date::time_zone* zone_;
};

}  // namespace

std::optional<std::uint64_t> every_poll_interval(const Json& settings) {
  const Json* every = find_member(settings, "every");
  const Json* unit = find_member(settings, "unit");
  if (!every || !every->is_number_integer() || *every < 0 || !unit || !unit->is_string()) return std::nullopt;
  // Stays 0 for an unknown unit; the test below looks for that before it divides by unit_ms.
  std::uint64_t unit_ms = 0;
  if (*unit == "minutes") unit_ms = 60'000;
  if (*unit == "hours") unit_ms = 3'600'000;
  const auto count = every->get<std::uint64_t>();
  // 0 would have the scheduler check without pause.
  if (unit_ms == 0 || count == 0 || count > UINT64_MAX / unit_ms) return std::nullopt;
  // 5 minutes give 5 * 60'000 = 300'000 ms.
  return count * unit_ms;
}

std::unique_ptr<NodeTrigger> every_trigger(const Json&, const TriggerContext&) {
  return std::make_unique<EveryTrigger>();
}

std::optional<std::uint64_t> daily_poll_interval(const Json& settings) {
  if (!minute_of_at(settings)) return std::nullopt;
  return 30'000;
}

std::unique_ptr<NodeTrigger> daily_trigger_in(const Json& settings, const date::time_zone* zone) {
  const Json* days = find_member(settings, "days");
  return std::make_unique<DailyTrigger>(days && days->is_string() ? days->get<std::string>() : std::string(),
                                        minute_of_at(settings).value_or(kDefaultMinute), zone);
}

std::unique_ptr<NodeTrigger> daily_trigger(const Json& settings, const TriggerContext& context) {
  return daily_trigger_in(settings, context.host ? context.host->time_zone() : local_time_zone());
}

std::vector<std::string> daily_validate(const Json& settings) {
  if (minute_of_at(settings)) return {};
  return {"At must be a time such as 09:00"};
}

std::expected<StepOutput, StepError> schedule_run(RunContext& context, const Json&, const Json& input) {
  // A trigger's event comes in as the input and goes on unchanged; a null input gets an event made
  // from the attempt's time.
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  return StepOutput{StepOutput::Output{Json{{"firedAt", context.attempt_ms}}}};
}

}  // namespace vantrel::nodes
