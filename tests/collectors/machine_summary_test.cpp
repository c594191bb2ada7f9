/*
 * Checks the compact JSON summary of the machine, built from the current snapshot and two lists of
 * past ones: earlier samples and the busiest moments. The helpers build apps and snapshots with
 * round binary sizes, so the converted figures can be checked by eye. The tests compare dumped
 * text, which also fixes the key order and the number of decimals. Between them they cover empty
 * input, filtering and ranking, ages in minutes, and rounding.
 */
#include "collectors/machine_summary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::collectors {
namespace {

AppEntry summary_app(std::string name, float cpu, std::uint64_t memory = 0, std::uint64_t read = 0) {
  AppEntry a;
  a.id = name;
  a.name = std::move(name);
  a.cpu_percent = cpu;
  a.memory_bytes = memory;
  a.disk_read_bps = read;
  a.process_count = 2;
  return a;
}

MonitorSnapshot summary_snapshot(std::uint64_t ms) {
  MonitorSnapshot s;
  s.timestamp_ms = ms;
  // 12.25 is exact in binary, so it is a true half at one decimal. The expected 12.3 requires
  // rounding away from zero, where rounding to even would give 12.2.
  s.cpu = {12.25f, 0.04f, 8};
  // The summary's gigabytes are 1024-based, which makes these sizes exactly 16.0 and 32.0. The
  // disk rate below is likewise 1572864 / 1048576 = 1.5.
  s.memory = {17179869184ull, 34359738368ull, 0, 0};
  s.disk = {1572864, 0};
  return s;
}

TEST(MachineSummary, AnEmptyMachineAndEmptyHistory) {
  auto out = machine_summary_json(summary_snapshot(10'000'000), {});
  EXPECT_EQ(out.dump(),
            R"({"earlier":[],"highest_cpu_last_hour":[],"note":"History values are 10-second averages. App CPU % is a )"
            R"(share of the whole machine.","now":{"cpu":{"cores":8,"not_attributed_to_an_app_pct":0.0,"total_pct":12.3},)"
            R"("disk_mb_s":{"read":1.5,"write":0.0},"internet_kb_s":{"down":0.0,"up":0.0},"memory":{"swap_used_gb":0.0,)"
            R"("total_gb":32.0,"used_gb":16.0},"running":{"apps":0,"processes":0},"top_apps_by_cpu":[],)"
            R"("top_apps_by_disk_mb_s":[],"top_apps_by_internet_kb_s":[],"top_apps_by_memory":[]}})");
}

// Apps with a zero value are left out of that ranking, so "Idle" is missing from the CPU list yet
// still counts among the 4 running apps. "First" and "Second" tie at 3 percent and keep their
// input order.
TEST(MachineSummary, TopListsFilterSortAndKeepTies) {
  auto s = summary_snapshot(10'000'000);
  s.apps = {summary_app("Idle", 0, 5), summary_app("First", 3, 1610612736, 1572864), summary_app("Second", 3),
            summary_app("Vantrel", 12.25f, 1048576)};
  s.apps.back().is_self = true;
  // With per-app traffic unsupported, a sentence takes the place of the ranking. An empty list
  // would wrongly suggest that no app used the network.
  s.network.per_app = NetStatusUnsupported{"no"};
  auto now = machine_summary_json(s, {})["now"];
  EXPECT_EQ(now["top_apps_by_cpu"].dump(),
            R"([{"app":"Vantrel","cpu_pct":12.3,"processes":2},{"app":"First","cpu_pct":3.0,"processes":2},)"
            R"({"app":"Second","cpu_pct":3.0,"processes":2}])");
  EXPECT_EQ(now["top_apps_by_memory"][0].dump(), R"({"app":"First","memory_mb":1536.0})");
  EXPECT_EQ(now["top_apps_by_disk_mb_s"].dump(), R"([{"app":"First","read":1.5,"write":0.0}])");
  EXPECT_EQ(now["per_app_internet"], "not available on this computer");
  EXPECT_FALSE(now.contains("top_apps_by_internet_kb_s"));
  EXPECT_EQ(now["vantrel_itself"].dump(), R"({"cpu_pct":12.3,"memory_mb":1.0})");
  EXPECT_EQ(now["running"]["apps"], 4);
}

TEST(MachineSummary, EarlierSamplesAndBusiestMoments) {
  const std::uint64_t now_ms = 10'000'000;
  // 271 s is 4.52 minutes and must be reported as 5.0, which shows that ages are rounded to whole
  // minutes although they are printed with a decimal.
  auto earlier = summary_snapshot(now_ms - 271'000);  // 4 min 31 s
  earlier.apps = {summary_app("A", 1), summary_app("B", 2, 2097152), summary_app("C", 3), summary_app("D", 4)};
  // A sample stamped later than the current snapshot gets an age of 0.0, not a negative one or a
  // wrapped unsigned difference.
  auto future = summary_snapshot(now_ms + 5'000);
  auto idle = summary_snapshot(now_ms - 600'000);
  idle.apps = {summary_app("Quiet", 0)};
  // The first inner list holds the earlier samples and the second the busiest moments. Of four
  // apps, only the top three by CPU are kept, and the memory list drops those with zero. "Quiet"
  // used no CPU, so that moment names no heaviest app.
  auto out = machine_summary_json(summary_snapshot(now_ms), {{earlier, future}, {idle}});
  EXPECT_EQ(out["earlier"][0].dump(),
            R"({"cpu_pct":12.3,"internet_down_kb_s":0.0,"memory_used_gb":16.0,"minutes_ago":5.0,)"
            R"("top_cpu":[["D",4.0],["C",3.0],["B",2.0]],"top_memory_mb":[["B",2.0]]})");
  EXPECT_EQ(out["earlier"][1]["minutes_ago"].dump(), "0.0");
  EXPECT_EQ(out["highest_cpu_last_hour"].dump(),
            R"([{"cpu_pct":12.3,"heaviest_app":null,"heaviest_app_cpu_pct":null,"minutes_ago":10.0}])");
}

TEST(MachineSummary, OneDecimalRounding) {
  const std::pair<float, const char*> cases[] = {{12.25f, "12.3"}, {0.04f, "0.0"}, {0.05f, "0.1"}};
  for (const auto& [cpu, text] : cases) {
    auto s = summary_snapshot(1);
    s.cpu.usage_percent = cpu;
    EXPECT_EQ(machine_summary_json(s, {})["now"]["cpu"]["total_pct"].dump(), text) << cpu;
  }
  auto s = summary_snapshot(1);
  // NaN must come out as null, since JSON cannot express it.
  s.cpu.usage_percent = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(machine_summary_json(s, {})["now"]["cpu"]["total_pct"].is_null());
}

}  // namespace
}  // namespace vantrel::collectors
