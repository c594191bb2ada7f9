/*
 * Checks how monitor ticks are condensed into history records and how pauses in the history are
 * reported. HistoryBuckets gathers ticks by timestamp and returns a finished bucket only when a
 * tick from a later one arrives, so each bucket test ends with an extra tick whose job is to close
 * the bucket under test. SpanTracker is driven in the same manner, one call per pass, and answers
 * whether a span should be sent and whether it has closed. Both keep state between calls, which is
 * why each test builds its own object.
 */
#include "collectors/buckets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::collectors {
namespace {

MonitorSnapshot bucket_tick(std::uint64_t ms, std::uint64_t memory = 0) {
  MonitorSnapshot s;
  s.timestamp_ms = ms;
  s.memory.used_bytes = memory;
  s.cpu.logical_cores = 4;
  return s;
}

AppEntry bucket_app(std::string id, float cpu, std::uint64_t memory = 0, bool self = false) {
  AppEntry a;
  // The name is copied first because the next line moves the id away.
  a.name = id;
  a.id = std::move(id);
  a.cpu_percent = cpu;
  a.memory_bytes = memory;
  // With one process per app, the process count of the folded rest must equal its app count.
  a.process_count = 1;
  a.is_self = self;
  return a;
}

// A bucket is stamped with its start, not with its first tick: 12,345,678 rounds down to
// 12,340,000. The tick at 12,349,999 still belongs to it, and 12,350,000 is the first of the next.
TEST(HistoryBuckets, TicksFallIntoTenSecondBuckets) {
  HistoryBuckets buckets;
  EXPECT_FALSE(buckets.add(bucket_tick(12'345'678)));
  EXPECT_FALSE(buckets.add(bucket_tick(12'349'999)));
  auto sent = buckets.add(bucket_tick(12'350'000));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->snapshot.timestamp_ms, 12'340'000u);
  auto next = buckets.add(bucket_tick(12'360'000));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->snapshot.timestamp_ms, 12'350'000u);
}

TEST(HistoryBuckets, AveragesRoundHalvesAwayFromZero) {
  struct Case {
    std::vector<std::uint64_t> memory;
    std::uint64_t sent;
  };
  // 301 / 3 = 100.33 goes down to 100, 201 / 2 = 100.5 goes up to 101, and a single tick is
  // returned unchanged.
  const Case cases[] = {{{100, 100, 101}, 100}, {{100, 101}, 101}, {{7}, 7}};
  for (const auto& c : cases) {
    HistoryBuckets buckets;
    std::uint64_t ms = 20'000;
    for (auto m : c.memory) buckets.add(bucket_tick(ms++, m));
    // This closing tick has zero memory. If it were counted in the bucket it closes, the averages
    // would come out too low.
    auto sent = buckets.add(bucket_tick(30'000));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->snapshot.memory.used_bytes, c.sent);
  }
}

// The divisor is the number of ticks in the bucket, not the number in which the app appeared: 50 /
// 10 = 5 percent and 1000 / 10 = 100 bytes. Dividing by one would make a brief burst look like ten
// seconds of load.
TEST(HistoryBuckets, AnAppSeenOnceIsAveragedOverTheWholeBucket) {
  HistoryBuckets buckets;
  for (int i = 0; i < 10; ++i) {
    auto t = bucket_tick(40'000 + static_cast<std::uint64_t>(i) * 900);
    if (i == 3) t.apps.push_back(bucket_app("brief", 50, 1000));
    buckets.add(t);
  }
  auto sent = buckets.add(bucket_tick(50'000));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->snapshot.apps.size(), 1u);
  EXPECT_FLOAT_EQ(sent->snapshot.apps[0].cpu_percent, 5.0f);
  EXPECT_EQ(sent->snapshot.apps[0].memory_bytes, 100u);
}

// The program's own entry does not use up one of the twenty places, so 26 apps give 21 kept and 5
// folded. It is kept despite its 0.1 percent and then sorted by CPU like the others, which puts it
// last.
TEST(HistoryBuckets, KeepsTheProgramAndTwentyAppsAndFoldsTheRest) {
  HistoryBuckets buckets;
  auto t = bucket_tick(60'000);
  t.apps.push_back(bucket_app("vantrel", 0.1f, 10, true));
  for (int i = 0; i < 24; ++i) t.apps.push_back(bucket_app("app" + std::to_string(100 + i), float(i + 1), 0));
  // An app with no use at all ranks after every app with some.
  t.apps.push_back(bucket_app("idle", 0, 0));
  buckets.add(t);
  auto sent = buckets.add(bucket_tick(70'000));
  ASSERT_TRUE(sent);
  const auto& kept = sent->snapshot.apps;
  ASSERT_EQ(kept.size(), 21u);
  EXPECT_EQ(sent->snapshot.rest.app_count, 5u);
  EXPECT_EQ(sent->snapshot.rest.process_count, 5u);
  // The four least busy apps and the idle one: 1 + 2 + 3 + 4 percent.
  EXPECT_FLOAT_EQ(sent->snapshot.rest.cpu_percent, 10.0f);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const AppEntry& a) { return a.is_self; }));
  EXPECT_FALSE(std::any_of(kept.begin(), kept.end(), [](const AppEntry& a) { return a.id == "idle"; }));
  // Kept rows go by CPU, highest first.
  EXPECT_EQ(kept.front().id, "app123");
  EXPECT_EQ(kept.back().id, "vantrel");
}

// Without the idle app there are 25 entries, so the rest shrinks to app100 through app103.
TEST(HistoryBuckets, TwentyFiveAppsWithTheProgramLeaveFourToTheRest) {
  HistoryBuckets buckets;
  auto t = bucket_tick(60'000);
  t.apps.push_back(bucket_app("vantrel", 0.1f, 10, true));
  for (int i = 0; i < 24; ++i) t.apps.push_back(bucket_app("app" + std::to_string(100 + i), float(i + 1)));
  buckets.add(t);
  auto sent = buckets.add(bucket_tick(70'000));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->snapshot.apps.size(), 21u);
  EXPECT_EQ(sent->snapshot.rest.app_count, 4u);
}

TEST(SpanTracker, APauseIsSentAtItsStartEachMinuteAndAtItsEnd) {
  SpanTracker spans;
  std::vector<history::HistoryMessage::Span> sent;
  const std::uint64_t start = 1'000'000;
  // A pass every 5 s for 3 minutes while paused, then one that keeps history.
  for (std::uint64_t t = start; t < start + 180'000; t += 5'000) {
    auto step = spans.track(false, t);
    EXPECT_FALSE(step.closed);
    if (step.send) sent.push_back(*step.send);
  }
  auto last = spans.track(true, start + 180'000);
  EXPECT_TRUE(last.closed);
  ASSERT_TRUE(last.send);
  sent.push_back(*last.send);
  std::vector<std::uint64_t> ends;
  for (const auto& s : sent) {
    EXPECT_EQ(s.from_ms, start);
    ends.push_back(s.to_ms);
  }
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{start, start + 60'000, start + 120'000, start + 180'000}));
  // Once the span is closed, further passes that keep history send nothing.
  EXPECT_FALSE(spans.track(true, start + 185'000).send);
}

// A clock set back during a pause must not produce a span that ends before it begins, so 400,000
// is raised to 500,000.
TEST(SpanTracker, AnEndBeforeTheStartIsTheStart) {
  SpanTracker spans;
  spans.track(false, 500'000);
  auto closed = spans.track(true, 400'000);
  ASSERT_TRUE(closed.send);
  EXPECT_EQ(closed.send->to_ms, 500'000u);
}

}  // namespace
}  // namespace vantrel::collectors
