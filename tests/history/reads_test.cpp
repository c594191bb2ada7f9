/*
 * Checks how samples, busy moments and chart buckets are read back from a history database. Each
 * test gets a new file through the fixture, stores its rows with write_sample and reads them on
 * the same connection. Tests that loop over stored rows clear or replace them per case, as
 * leftovers would change the next answer. The last test lets the sqlite3 program group the same
 * file and compares the results row by row.
 */
#include "history/reads.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "history/writer.hpp"
#include "history_fixture.hpp"

namespace vantrel::history {
namespace {

using testing::history_app;
using testing::history_sample;

class HistoryReadsTest : public ::testing::Test {
 protected:
  void write(std::uint64_t ts, float cpu = 10, std::vector<collectors::AppEntry> apps = {}) {
    ASSERT_TRUE(write_sample(db_, history_sample(ts, cpu, std::move(apps))));
  }
  std::optional<std::uint64_t> nearest(std::uint64_t target, std::uint64_t gap) {
    auto found = sample_at(db_, target, gap);
    EXPECT_TRUE(found) << found.error();
    // A failed read and a read that finds nothing both give nullopt, but only the failed one has
    // already failed the test above.
    if (!found || !*found) return std::nullopt;
    return (*found)->timestamp_ms;
  }

  testing::HistoryFile file_;
  // Opened from `file_`, so it must be declared after it; it is also closed first.
  sql::Database db_ = file_.open();
};

TEST_F(HistoryReadsTest, TheNearestSampleWithinTheGap) {
  struct Case {
    std::vector<std::uint64_t> stored;
    std::uint64_t target, gap;
    std::optional<std::uint64_t> found;
  };
  // At target 10'001 the distances are 10'001 and 9'999, so the later sample wins. At 30'000 the
  // only sample is 30'000 away, beyond the gap of 20'000.
  const std::vector<Case> cases = {
      {{0, 20'000}, 10'000, 20'000, 0},     // a tie goes to the earlier sample
      {{0, 20'000}, 10'001, 20'000, 20'000},
      {{0}, 30'000, 20'000, std::nullopt},
      {{0}, 20'000, 20'000, 0},              // exactly the gap away
      {{50'000}, 35'000, 20'000, 50'000},    // only a later one
      {{}, 0, 20'000, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.exec("DELETE FROM samples"));
    for (auto ts : c.stored) write(ts);
    EXPECT_EQ(nearest(c.target, c.gap), c.found) << c.target;
  }
}

TEST_F(HistoryReadsTest, ASampleComesBackAsItWasWritten) {
  auto sample = history_sample(10'000, 37.5f, {history_app("small", 1, 900), history_app("big", 20, 10),
                                               history_app("tie", 20, 50)});
  sample.network.per_app = collectors::NetStatusError{"per-app network is temporarily unavailable"};
  sample.rest = {.app_count = 4, .process_count = 12, .cpu_percent = 2.25f, .memory_bytes = 1, .disk_read_bps = 2,
                 .disk_write_bps = 3, .net_rx_bps = 4, .net_tx_bps = 5};
  ASSERT_TRUE(write_sample(db_, sample));
  auto found = sample_at(db_, 10'000, 0);
  ASSERT_TRUE(found && *found);
  const auto& back = **found;
  EXPECT_EQ(back.cpu.usage_percent, 37.5f);
  EXPECT_EQ(back.memory.total_bytes, 16'000u);
  EXPECT_EQ(back.network.per_app, sample.network.per_app);
  EXPECT_EQ(back.process_count, 321u);
  EXPECT_EQ(back.rest.cpu_percent, 2.25f);
  EXPECT_EQ(back.rest.net_tx_bps, 5u);
  std::vector<std::string> order;
  for (const auto& app : back.apps) order.push_back(app.id);
  // Highest CPU first, then most memory: tie and big both have 20, and 50 bytes beat 10, while
  // small comes last despite its 900.
  EXPECT_EQ(order, (std::vector<std::string>{"tie", "big", "small"}));
  EXPECT_EQ(back.apps[0].name, "tie app");
  EXPECT_EQ(back.apps[0].process_count, 2u);
  EXPECT_TRUE(back.apps[0].processes.empty());
}

TEST_F(HistoryReadsTest, StoredOdditiesReadBackSafely) {
  // Broken JSON, no text at all, an object with text after it, and an unknown state: each reads as
  // NetStatusOk, and the negative memory as 0, instead of failing the read.
  for (const char* per_app : {"not json", "", R"({"state":"unsupported","reason":"x"} trailing)",
                              R"({"state":"sideways"})"}) {
    write(10'000);
    auto stmt = db_.prepare("UPDATE samples SET per_app_net = ?1, mem_used = -5");
    ASSERT_TRUE(stmt->bind(1, per_app).run());
    auto found = sample_at(db_, 10'000, 0);
    ASSERT_TRUE(found && *found) << per_app;
    EXPECT_EQ((*found)->network.per_app, collectors::PerAppNetStatus(collectors::NetStatusOk{})) << per_app;
    EXPECT_EQ((*found)->memory.used_bytes, 0u);
  }
}

TEST_F(HistoryReadsTest, BusyMomentsAreThreeMinutesApart) {
  write(100'000, 90);
  write(150'000, 80);
  write(300'000, 70);
  write(500'000, 60);
  write(520'000, 50);
  write(900'000, 40);
  // 150'000 is only 50 s from the busier 100'000, and 520'000 only 20 s from 500'000, so both drop
  // out. 900'000 is far enough from the others but would be the fourth.
  EXPECT_EQ(top_cpu_moments(db_, 0, 1'000'000), (std::vector<std::uint64_t>{100'000, 300'000, 500'000}));
  // 100'000 lies outside this window and can't push out 150'000, which in turn rules out 300'000,
  // 150 s later.
  EXPECT_EQ(top_cpu_moments(db_, 140'000, 310'000), (std::vector<std::uint64_t>{150'000}));
}

TEST_F(HistoryReadsTest, BucketsOfTheWindow) {
  struct Case {
    std::vector<std::uint64_t> stored;
    std::uint64_t from, to;
    std::uint32_t points;
    std::vector<std::uint64_t> times;
  };
  // A point carries the start of its bucket, and empty buckets are left out. The end of the window
  // counts: 0 to 100 in 10 points gives a width of 10, and the sample at 100 starts an eleventh
  // bucket. 0 points work as 1. From 10 to 40 in 2 points the width is 15, so 39 falls into the
  // bucket at 25.
  const std::vector<Case> cases = {
      {{0, 5, 100}, 0, 100, 10, {0, 100}},
      {{0, 50, 100}, 0, 100, 0, {0, 100}},
      {{0, 50, 100}, 0, 100, 1, {0, 100}},
      {{0, 50}, 100, 0, 10, {}},
      {{3, 4, 9}, 0, 19, 10, {3, 4, 9}},
      {{10, 25, 39}, 10, 40, 2, {10, 25}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.exec("DELETE FROM samples"));
    for (auto ts : c.stored) write(ts);
    auto buckets = history_buckets(db_, c.from, c.to, c.points);
    ASSERT_TRUE(buckets) << buckets.error();
    std::vector<std::uint64_t> times;
    for (const auto& point : *buckets) times.push_back(point.t);
    EXPECT_EQ(times, c.times) << c.from << ".." << c.to << " in " << c.points;
  }
}

TEST_F(HistoryReadsTest, BucketsAgreeWithTheSameGroupingInTheSqliteProgram) {
  std::mt19937 random(7);
  for (std::uint64_t i = 0; i < 500; ++i) {
    auto sample = history_sample(i * 10'000, static_cast<float>(random() % 10'000) / 100.0f);
    sample.memory.used_bytes = random() % 16'000;
    sample.network.rx_bps = random() % 100'000;
    ASSERT_TRUE(write_sample(db_, sample));
  }
  const std::uint64_t from = 12'345, to = 4'000'000;
  const std::uint32_t points = 37;
  auto buckets = history_buckets(db_, from, to, points);
  ASSERT_TRUE(buckets);
  const std::uint64_t bucket = (to - from) / points;
  // The factor 1.0 makes SQLite divide as real numbers; with whole numbers each share of memory
  // below 1 would become 0.
  const auto theirs = testing::sqlite_cli(
      file_.path(), fmt::format("SELECT {0} + (ts - {0}) / {2} * {2}, MAX(cpu), AVG(mem_used * 1.0 / mem_total), "
                                "MAX(net_rx + net_tx) FROM samples WHERE ts BETWEEN {0} AND {1} "
                                "GROUP BY (ts - {0}) / {2} ORDER BY 1",
                                from, to, bucket));
  std::istringstream lines(theirs);
  std::size_t row = 0;
  for (std::string line; std::getline(lines, line); ++row) {
    ASSERT_LT(row, buckets->size()) << line;
    const auto& p = (*buckets)[row];
    std::uint64_t t = 0, net = 0;
    std::int64_t cpu = 0;
    double mem = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lu|%ld|%lf|%lu", &t, &cpu, &mem, &net), 4) << line;
    EXPECT_EQ(p.t, t);
    EXPECT_EQ(p.cpu, static_cast<float>(cpu / 100.0)) << t;
    EXPECT_EQ(p.mem, static_cast<float>(mem)) << t;
    EXPECT_EQ(p.net, net);
  }
  EXPECT_EQ(row, buckets->size());
  // The width is 3'987'655 / 37 = 107'774, rounded down, which leaves 17 ms over: the sample at
  // exactly 4'000'000 lands in a 38th bucket.
  EXPECT_EQ(buckets->size(), 38u);
}

}  // namespace
}  // namespace vantrel::history
