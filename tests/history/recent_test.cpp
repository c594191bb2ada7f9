#include "history/recent.hpp"

#include <gtest/gtest.h>

#include "history/history.hpp"
#include "history/writer.hpp"
#include "history/history_fixture.hpp"

namespace vantrel::history {
namespace {

using testing::history_app;
using testing::history_sample;

std::vector<std::uint64_t> stamps(const std::vector<collectors::MonitorSnapshot>& samples) {
  std::vector<std::uint64_t> out;
  for (const auto& s : samples) out.push_back(s.timestamp_ms);
  return out;
}

TEST(RecentHistory, EarlierMomentsAndTheBusiestOfTheHour) {
  testing::HistoryFile file;
  const std::uint64_t now = 100'000'000;
  {
    auto db = file.open();
    // A sample every minute of the last 40 minutes, with three peaks.
    for (std::uint64_t m = 1; m <= 40; ++m) {
      float cpu = m == 7 ? 90 : m == 8 ? 80 : m == 20 ? 70 : m == 33 ? 60 : 5;
      ASSERT_TRUE(write_sample(db, history_sample(now - m * 60'000, cpu, {history_app("a", cpu, 10)})));
    }
  }
  History history;
  history.reader.lock()->emplace(file.open());
  auto recent = recent_history(history, now);
  // Nothing within a minute of 60 minutes ago.
  EXPECT_EQ(stamps(recent.earlier),
            (std::vector<std::uint64_t>{now - 300'000, now - 600'000, now - 900'000, now - 1'800'000}));
  // At most three, three minutes apart: minute 8 is too close to minute 7.
  EXPECT_EQ(stamps(recent.busiest), (std::vector<std::uint64_t>{now - 420'000, now - 1'200'000, now - 1'980'000}));
  ASSERT_FALSE(recent.busiest.empty());
  EXPECT_EQ(recent.busiest[0].apps.size(), 1u);
}

TEST(RecentHistory, AHistoryThatIsOffGivesNothing) {
  History off;
  auto recent = recent_history(off, 100'000'000);
  EXPECT_TRUE(recent.earlier.empty());
  EXPECT_TRUE(recent.busiest.empty());
}

}  // namespace
}  // namespace vantrel::history
