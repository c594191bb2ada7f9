#include "pipelines/nodes/local/schedule.hpp"

#include "pipelines/nodes/local/clipboard_steps.hpp"

#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

namespace vantrel::nodes {
namespace {

using namespace std::chrono;

// Milliseconds since 1970 of a local wall time in `zone`; an hour that
// doesn't exist (spring forward) is taken as the instant after the gap.
std::uint64_t at(const date::time_zone* zone, int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  const auto local = date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
  const auto sys = date::make_zoned(zone, local, date::choose::latest).get_sys_time();
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(sys.time_since_epoch()).count());
}

struct Check {
  std::uint64_t time;
  std::optional<std::string> fires;  // the date of the item, or none
};

void expect_checks(const char* zone_name, const Json& settings, const std::vector<Check>& checks, const char* what) {
  SCOPED_TRACE(std::string(what) + " in " + zone_name);
  auto trigger = daily_trigger_in(settings, date::locate_zone(zone_name));
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto items = trigger->check(checks[i].time);
    ASSERT_TRUE(items);
    if (checks[i].fires) {
      ASSERT_EQ(items->size(), 1u) << "check " << i;
      EXPECT_EQ((*items)[0]["date"], *checks[i].fires) << "check " << i;
      EXPECT_EQ((*items)[0]["firedAt"], checks[i].time);
    } else {
      EXPECT_TRUE(items->empty()) << "check " << i;
    }
  }
}

TEST(DailySchedule, FiresOncePerAllowedDayAsSoonAsItsTimeHasCome) {
  const Json nine = {{"at", "09:00"}, {"days", "every"}};
  for (const char* zone_name : {"Europe/Berlin", "America/New_York"}) {
    const auto* z = date::locate_zone(zone_name);
    // 2026-11-02 is a Monday.
    expect_checks(zone_name, nine,
                  {{at(z, 2026, 11, 2, 10, 0), {}},
                   {at(z, 2026, 11, 2, 10, 1), {}},
                   {at(z, 2026, 11, 3, 8, 59), {}},
                   {at(z, 2026, 11, 3, 9, 0), "2026-11-03"}},
                  "made at 10:00 fires tomorrow");
    expect_checks(zone_name, nine,
                  {{at(z, 2026, 11, 2, 8, 0), {}},
                   {at(z, 2026, 11, 2, 9, 0, 10), "2026-11-02"},
                   {at(z, 2026, 11, 2, 9, 0, 40), {}}},
                  "made at 08:00 fires today, once");
    expect_checks(zone_name, nine,
                  {{at(z, 2026, 11, 2, 8, 0), {}},
                   {at(z, 2026, 11, 2, 11, 0), "2026-11-02"},
                   {at(z, 2026, 11, 2, 11, 0, 30), {}}},
                  "asleep 08:00 to 11:00");
    expect_checks(zone_name, nine,
                  {{at(z, 2026, 11, 2, 8, 0), {}},
                   {at(z, 2026, 11, 4, 7, 0), {}},
                   {at(z, 2026, 11, 4, 9, 0), "2026-11-04"},
                   {at(z, 2026, 11, 4, 9, 1), {}}},
                  "asleep Monday to Wednesday fires Wednesday only");
    expect_checks(zone_name, {{"at", "09:00:30"}, {"days", "sat"}},
                  {{at(z, 2026, 11, 6, 8, 0), {}},
                   {at(z, 2026, 11, 6, 9, 0), {}},
                   {at(z, 2026, 11, 7, 9, 0), "2026-11-07"},
                   {at(z, 2026, 11, 8, 9, 0), {}}},
                  "sat on Saturdays only");
    expect_checks(zone_name, {{"at", "09:00"}, {"days", "weekdays"}},
                  {{at(z, 2026, 11, 6, 8, 0), {}},
                   {at(z, 2026, 11, 6, 9, 0), "2026-11-06"},
                   {at(z, 2026, 11, 7, 9, 0), {}},
                   {at(z, 2026, 11, 9, 9, 0), "2026-11-09"}},
                  "weekdays");
    for (const char* days : {"Mon", " mon", ""}) {
      expect_checks(zone_name, {{"at", "09:00"}, {"days", days}},
                    {{at(z, 2026, 11, 2, 8, 0), {}},
                     {at(z, 2026, 11, 3, 9, 0), "2026-11-03"},
                     {at(z, 2026, 11, 4, 9, 0), "2026-11-04"}},
                    "any other days text means every day");
    }
  }
}

TEST(DailySchedule, ClockChangeDaysFireOnce) {
  // 02:30 doesn't exist on the spring day and happens twice on the autumn day.
  const Json half_past_two = {{"at", "02:30"}, {"days", "every"}};
  const auto* berlin = date::locate_zone("Europe/Berlin");
  expect_checks("Europe/Berlin", half_past_two,
                {{at(berlin, 2026, 3, 29, 1, 0), {}},
                 {at(berlin, 2026, 3, 29, 1, 59), {}},
                 {at(berlin, 2026, 3, 29, 3, 0), "2026-03-29"},
                 {at(berlin, 2026, 3, 29, 3, 30), {}}},
                "spring forward");
  const std::uint64_t first_half_past_two =
      static_cast<std::uint64_t>(duration_cast<milliseconds>(
                                     date::make_zoned(berlin,
                                                      date::local_days{date::year{2026} / 10 / 25} + hours{2} +
                                                          minutes{30},
                                                      date::choose::earliest)
                                         .get_sys_time()
                                         .time_since_epoch())
                                     .count());
  expect_checks("Europe/Berlin", half_past_two,
                {{at(berlin, 2026, 10, 25, 1, 0), {}},
                 {first_half_past_two, "2026-10-25"},
                 {first_half_past_two + 3'600'000, {}}},
                "fall back");
  const auto* new_york = date::locate_zone("America/New_York");
  expect_checks("America/New_York", half_past_two,
                {{at(new_york, 2026, 3, 8, 1, 0), {}}, {at(new_york, 2026, 3, 8, 3, 0), "2026-03-08"}},
                "spring forward");
}

TEST(DailySchedule, AtMustBeATimeOfDay) {
  for (const char* good : {"09:00", " 17:30 ", "09:00:30", "0:00", "23:59"}) {
    EXPECT_TRUE(daily_validate({{"at", good}}).empty()) << good;
    EXPECT_EQ(daily_poll_interval({{"at", good}}), 30'000u) << good;
  }
  for (const Json& bad : {Json("24:00"), Json("9"), Json("09:60"), Json(""), Json(900)}) {
    EXPECT_EQ(daily_validate({{"at", bad}}), std::vector<std::string>{"At must be a time such as 09:00"}) << bad;
    EXPECT_EQ(daily_poll_interval({{"at", bad}}), std::nullopt) << bad;
  }
  EXPECT_FALSE(daily_validate(Json::object()).empty());
}

TEST(EverySchedule, IntervalFromEveryAndUnit) {
  struct Case {
    Json settings;
    std::optional<std::uint64_t> interval;
  };
  const std::vector<Case> cases = {
      {{{"every", 15}, {"unit", "minutes"}}, 900'000},
      {{{"every", 1440}, {"unit", "hours"}}, 1440ull * 3'600'000},
      {{{"every", 15}, {"unit", "days"}}, std::nullopt},
      {{{"every", 15}}, std::nullopt},
      {{{"every", "15"}, {"unit", "minutes"}}, std::nullopt},
      {{{"every", -1}, {"unit", "minutes"}}, std::nullopt},
      {{{"every", 1.5}, {"unit", "minutes"}}, std::nullopt},
      {{{"every", 0}, {"unit", "minutes"}}, std::nullopt},  // never a check without pause
      {{{"every", std::numeric_limits<std::uint64_t>::max()}, {"unit", "hours"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(every_poll_interval(c.settings), c.interval) << c.settings;
  // The clipboard and folder triggers count seconds.
  EXPECT_EQ(seconds_poll_interval({{"every", 5}}), 5000u);
  EXPECT_EQ(seconds_poll_interval(Json::parse(R"({"every": 5})")), 5000u);
  for (const Json& bad : {Json(0), Json("5"), Json(-5), Json(2.5)}) {
    EXPECT_EQ(seconds_poll_interval({{"every", bad}}), std::nullopt) << bad;
  }

  auto trigger = every_trigger(Json::object(), TriggerContext{});
  EXPECT_EQ(*trigger->check(1234), std::vector<Json>{Json({{"firedAt", 1234}})});
  EXPECT_EQ(*trigger->check(5678), std::vector<Json>{Json({{"firedAt", 5678}})});
}

TEST(ScheduleRun, HandsOnTheItemOrTheRunTime) {
  RunContext context;
  context.attempt_ms = 1793100600000;
  const Json item = {{"firedAt", 1}, {"date", "2026-10-27"}};
  auto from_check = schedule_run(context, Json::object(), item);
  ASSERT_TRUE(from_check);
  EXPECT_EQ(std::get<StepOutput::Output>(from_check->result).value, item);
  auto by_hand = schedule_run(context, Json::object(), Json());
  ASSERT_TRUE(by_hand);
  EXPECT_EQ(std::get<StepOutput::Output>(by_hand->result).value, Json({{"firedAt", 1793100600000}}));
}

}  // namespace
}  // namespace vantrel::nodes
