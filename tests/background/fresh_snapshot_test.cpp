/*
 * Checks how a caller gets a recent monitor sample: a fresh one is answered at once, otherwise the
 * sampler is woken and the caller polls until a new sample arrives or the time runs out. The
 * question blocks on a fake clock, so ask runs it on another thread while run_until_answered moves
 * the clock from the test's thread. Both sides share clock_, background_ and latest_, and publish
 * plays the sampler.
 */
#include "background/fresh_snapshot.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_clock.hpp"
#include "support/fake_login_item.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class FreshSnapshot : public ::testing::Test {
 protected:
  void publish(std::uint64_t timestamp_ms) {
    collectors::MonitorSnapshot snapshot;
    snapshot.timestamp_ms = timestamp_ms;
    *latest_.snapshot.lock() = snapshot;
  }
  std::future<std::optional<collectors::MonitorSnapshot>> ask() {
    return std::async(std::launch::async, [this] { return fresh_snapshot(&background_, &latest_, clock_); });
  }
  // Moves the fake clock on, one wait at a time, until the answer comes;
  // answers how far it moved. `before` sees where the next step goes.
  std::chrono::milliseconds run_until_answered(std::future<std::optional<collectors::MonitorSnapshot>>& answer,
                                               const std::function<void(std::chrono::milliseconds)>& before = {}) {
    // Time moves only after the other thread has begun its next wait; advancing earlier could be
    // lost on it. If no wait begins within 50 real milliseconds, the loop looks again whether the
    // answer is ready.
    std::chrono::milliseconds moved{0};
    while (answer.wait_for(0ms) != std::future_status::ready) {
      if (!clock_.wait_for_waits_begun(begun_ + 1, 50ms)) continue;
      ++begun_;
      if (before) before(moved + kFreshSnapshotPoll);
      clock_.advance(kFreshSnapshotPoll);
      moved += kFreshSnapshotPoll;
    }
    return moved;
  }

  // Counts waits over the whole test, as the clock does, so a second question in one test goes on
  // from the first one's count.
  std::size_t begun_ = 0;
  testing::FakeClock clock_{1'800'000'000'000};
  Background background_{std::nullopt, {}, std::make_shared<testing::FakeLoginItem>()};
  collectors::LatestSnapshot latest_;
};

TEST_F(FreshSnapshot, ASampleUnderFiveSecondsOldIsAnsweredAtOnceAndTheSamplerIsWoken) {
  // One millisecond under the limit still counts as fresh. The sampler is asked for a new sample
  // all the same.
  publish(clock_.now_ms() - 4'999);
  auto answer = ask();
  EXPECT_EQ(run_until_answered(answer), 0ms);
  EXPECT_EQ(answer.get()->timestamp_ms, clock_.now_ms() - 4'999);
  EXPECT_TRUE(background_.wake->sample_now.load());
  EXPECT_EQ(background_.wake->requested_ms.load(), clock_.now_ms());
  std::lock_guard lock(background_.wake->mutex);
  EXPECT_TRUE(background_.wake->notified);
}

TEST_F(FreshSnapshot, WithNoNewSampleTheOldCopyComesAfterThreeSeconds) {
  // At 5,001 ms the sample is too old, but after the wait an old copy is better than none. With
  // nothing published, the same wait ends in an empty answer.
  const std::uint64_t old = clock_.now_ms() - 5'001;
  publish(old);
  auto answer = ask();
  EXPECT_EQ(run_until_answered(answer), 3000ms);
  EXPECT_EQ(answer.get()->timestamp_ms, old);

  *latest_.snapshot.lock() = std::nullopt;
  auto none = ask();
  EXPECT_EQ(run_until_answered(none), 3000ms);
  EXPECT_FALSE(none.get());
}

TEST_F(FreshSnapshot, ASampleArrivingWhileItWaitsIsAnswered) {
  auto answer = ask();
  const auto moved = run_until_answered(answer, [&](std::chrono::milliseconds next) {
    // The hook runs before the clock moves, so at the step to 700 ms the clock still stands at
    // 600. Adding 100 stamps the sample with the moment the poll will see it.
    if (next == 700ms) publish(clock_.now_ms() + 100);
  });
  EXPECT_EQ(moved, 700ms);
  EXPECT_EQ(answer.get()->timestamp_ms, 1'800'000'000'700u);
}

// These calls run on the test's own thread, where nobody advances the clock, so they must return
// without waiting. The sampler is woken even when there is no place to read a sample from.
TEST_F(FreshSnapshot, MissingStatesAnswerNoneAtOnce) {
  EXPECT_FALSE(fresh_snapshot(&background_, nullptr, clock_));
  EXPECT_TRUE(background_.wake->sample_now.load());
  publish(clock_.now_ms());
  EXPECT_TRUE(fresh_snapshot(nullptr, &latest_, clock_));
}

TEST_F(FreshSnapshot, CurrentSnapshotBeforeTheFirstSample) {
  EXPECT_EQ(collectors::current_snapshot(latest_), std::unexpected(std::string("no sample yet")));
  publish(7);
  EXPECT_EQ(collectors::current_snapshot(latest_)->timestamp_ms, 7u);
}

}  // namespace
}  // namespace vantrel
