/*
 * Checks what the history writer puts into the database and what pruning takes out, first by
 * direct calls and then through the writer's thread. Rows are written over one connection and read
 * by the sqlite3 program in a process of its own, so the checks see only what was committed. The
 * thread tests fill the file first if they need old rows, then call start(), which gives the
 * connection away; from then on they send messages and poll the file until the expected rows show
 * up.
 */
#include "history/writer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/diag.hpp"
#include "history_fixture.hpp"
#include "support/fake_clock.hpp"

namespace vantrel::history {
namespace {

using namespace std::chrono_literals;
using testing::history_app;
using testing::history_sample;
using testing::sqlite_cli;

// The present for these tests, in milliseconds; ages are counted back from it.
constexpr std::uint64_t kNow = 1'700'000'000'000;

class HistoryWriterTest : public ::testing::Test {
 protected:
  std::string cli(const std::string& sql) { return sqlite_cli(file_.path(), sql); }

  testing::HistoryFile file_;
  sql::Database db_ = file_.open();
};

TEST(HistoryHundredths, RoundHalvesAwayFromZero) {
  struct Case {
    float percent;
    std::int64_t stored;
  };
  // 0.125 is 12.5 hundredths and becomes 13, with the sign mirrored for -0.125. 99.994 is 9999.4
  // and goes down to 9999, so it doesn't show as a full 100. NaN has no whole number to round to
  // and is stored as 0.
  for (auto [percent, stored] : {Case{0.125f, 13}, Case{-0.125f, -13}, Case{0.1f, 10}, Case{99.994f, 9999},
                                  Case{100.0f, 10000}, Case{std::nanf(""), 0}}) {
    EXPECT_EQ(hundredths(percent), stored) << percent;
  }
}

TEST_F(HistoryWriterTest, ASampleIsOneRowPerTableWithItsValuesInPlace) {
  auto sample = history_sample(10'000, 0.125f, {history_app("firefox", 12.5f, 1000)});
  // SQLite integers are signed 64-bit, so this value can't be stored as it is; the row below holds
  // the largest signed one, 9223372036854775807.
  sample.memory.total_bytes = UINT64_MAX;
  sample.network.per_app = collectors::NetStatusUnsupported{"no sock_diag"};
  sample.rest = {.app_count = 3, .process_count = 9, .cpu_percent = 1.5f, .memory_bytes = 7};
  sample.apps[0].is_self = true;
  ASSERT_TRUE(write_sample(db_, sample));
  // SELECT * ties the test to the order of the columns as well. Percentages appear in hundredths:
  // 0.125 as 13, the unattributed 1 as 100, and the 1.5 of the rest as 150.
  EXPECT_EQ(cli("SELECT * FROM samples"),
            "10000|13|100|8|4000|9223372036854775807|0|2000|100|200|300|400|321|"
            "{\"state\":\"unsupported\",\"reason\":\"no sock_diag\"}|3|9|150|7|0|0|0|0\n");
  EXPECT_EQ(cli("SELECT n.key, n.name, a.* FROM app_samples a JOIN app_names n ON n.id = a.app"),
            "firefox|firefox app|10000|1|1250|1000|0|0|0|0|2|1\n");
}

TEST_F(HistoryWriterTest, TheSameBucketAgainReplacesTheAppsItLists) {
  ASSERT_TRUE(write_sample(db_, history_sample(10'000, 5, {history_app("a", 1, 1), history_app("b", 2, 2)})));
  auto again = history_sample(10'000, 6, {history_app("b", 3, 3)});
  again.apps[0].name = "B renamed";
  ASSERT_TRUE(write_sample(db_, again));
  EXPECT_EQ(cli("SELECT ts, cpu FROM samples"), "10000|600\n");
  // The second write doesn't list a, so its row from the first one stays at 100. b is listed again
  // and gets both the new value and the new name.
  EXPECT_EQ(cli("SELECT n.key, n.name, a.cpu FROM app_samples a JOIN app_names n ON n.id = a.app ORDER BY n.key"),
            "a|a app|100\nb|B renamed|300\n");
  // The id of a key stays.
  EXPECT_EQ(cli("SELECT id, key FROM app_names ORDER BY id"), "1|a\n2|b\n");
}

TEST_F(HistoryWriterTest, AnEmptyAppListWritesOnlyTheSamplesRow) {
  ASSERT_TRUE(write_sample(db_, history_sample(20'000)));
  EXPECT_EQ(cli("SELECT count(*) FROM samples; SELECT count(*) FROM app_samples; SELECT count(*) FROM app_names;"),
            "1\n0\n0\n");
}

TEST_F(HistoryWriterTest, ASampleWhoseAppRowFailsLeavesNothingOfItsBucket) {
  // The trigger refuses 777, which is 7.77 in hundredths. The app "ok" comes first in the list, so
  // its rows are already in when "bad" fails; counts of 0 prove that the sample, the names and the
  // app rows share one transaction.
  ASSERT_EQ(cli("CREATE TRIGGER refuse BEFORE INSERT ON app_samples WHEN NEW.cpu = 777 "
                "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"),
            "");
  auto written = write_sample(db_, history_sample(30'000, 5, {history_app("ok", 1, 1), history_app("bad", 7.77f, 1)}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "refused by the test");
  EXPECT_EQ(cli("SELECT count(*) FROM samples; SELECT count(*) FROM app_samples; SELECT count(*) FROM app_names;"),
            "0\n0\n0\n");
  // The connection is usable after the rollback.
  EXPECT_TRUE(write_sample(db_, history_sample(40'000)));
}

TEST_F(HistoryWriterTest, PruningKeepsTheCutOffAndDescriptionsGoAfterThirtyDays) {
  // Rows exactly at the cutoff stay and those one millisecond older go.
  const std::uint64_t cutoff = kNow - 90 * testing::kHistoryDayMs;
  ASSERT_TRUE(write_sample(db_, history_sample(cutoff - 1, 1, {history_app("old", 1, 1)})));
  ASSERT_TRUE(write_sample(db_, history_sample(cutoff, 1, {history_app("edge", 1, 1)})));
  // Descriptions have a limit of their own: 31 days old goes and 29 stays, although 90 days are
  // kept otherwise. Spans are judged by their end, so the one that starts 50 ms before the cutoff
  // and ends on it stays.
  ASSERT_EQ(cli(fmt::format("INSERT INTO descriptions VALUES ('old', {}, 1, '{{}}'), ('new', {}, 1, '{{}}');"
                            "INSERT INTO background_spans VALUES ({}, {}), ({}, {});",
                            kNow - 31 * testing::kHistoryDayMs, kNow - 29 * testing::kHistoryDayMs, cutoff - 100, cutoff - 1, cutoff - 50, cutoff)),
            "");
  auto pruned = prune_history(db_, kNow, 90);
  ASSERT_TRUE(pruned) << pruned.error();
  // Four rows or more are deleted here, but only the one from `samples` counts.
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(cli("SELECT ts FROM samples; SELECT ts FROM app_samples; SELECT key FROM descriptions;"
                "SELECT to_ms FROM background_spans;"),
            fmt::format("{0}\n{0}\nnew\n{0}\n", cutoff));
}

TEST_F(HistoryWriterTest, AClockBefore1970DeletesNothing) {
  ASSERT_TRUE(write_sample(db_, history_sample(0)));
  // One day before time 0 doesn't fit an unsigned number. Wrapped round, it would be a huge cutoff
  // that lies after every sample and deletes them all.
  EXPECT_EQ(prune_history(db_, 0, 1), 0);
  EXPECT_EQ(cli("SELECT count(*) FROM samples"), "1\n");
}

TEST_F(HistoryWriterTest, OnlyDeletedSamplesHandPagesBack) {
  // Enough spans to fill pages; deleting them alone runs no vacuum.
  ASSERT_EQ(cli("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
                "INSERT INTO background_spans SELECT i, i FROM n"),
            "");
  ASSERT_TRUE(write_sample(db_, history_sample(kNow)));
  EXPECT_EQ(prune_history(db_, kNow, 1), 0);
  // The spans are gone, but their pages are still on the free list, because the only sample is
  // from kNow and was kept.
  EXPECT_NE(cli("PRAGMA freelist_count"), "0\n");
  // A sample at time 1 is far past the limit, so this pruning deletes one and gives back the pages
  // left over from the spans too.
  ASSERT_TRUE(write_sample(db_, history_sample(1)));
  EXPECT_EQ(prune_history(db_, kNow, 1), 1);
  EXPECT_EQ(cli("PRAGMA freelist_count"), "0\n");
}

TEST_F(HistoryWriterTest, TheFileShrinksBackAfterThousandsOfBucketsArePruned) {
  std::vector<collectors::AppEntry> apps;
  for (int i = 0; i < 21; ++i) apps.push_back(history_app("app" + std::to_string(i), 1, 1));
  for (std::uint64_t i = 0; i < 3000; ++i) ASSERT_TRUE(write_sample(db_, history_sample(i * 10'000, 1, apps)));
  // Moves the write-ahead log into the main file; without it, file_size would miss pages that are
  // still in the log. The same is needed after pruning.
  ASSERT_TRUE(db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto full = std::filesystem::file_size(file_.path());
  // The last bucket is at 29'990'000 ms, about 8.3 hours in, and the cutoff is at day 9, so all
  // 3000 go, along with their 63'000 app rows.
  EXPECT_EQ(prune_history(db_, 10 * testing::kHistoryDayMs, 1), 3000);
  ASSERT_TRUE(db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto pruned = std::filesystem::file_size(file_.path());
  EXPECT_GT(full, 1'000'000u);
  EXPECT_LT(pruned, full / 10);
}

// The thread on a fake clock, watched through a second connection.
class HistoryWriterLoopTest : public HistoryWriterTest {
 protected:
  HistoryWriterLoopTest() {
    // The lock is needed because the writer's thread reports its failures here while the test
    // reads the lines.
    set_diag_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  ~HistoryWriterLoopTest() override {
    // The order matters: the loop ends only once the last sender is gone, so joining first would
    // wait forever. The sink goes last, as the thread may still report through it until it has
    // ended.
    sender_.reset();
    if (thread_.joinable()) thread_.join();
    set_diag_sink({});
  }

  // Moves `db_` into the thread, so a test must do its direct writes before this call and use
  // cli() afterwards. The thread also uses `clock_` and `retention_` of the fixture, which the
  // join in the destructor keeps alive long enough.
  void start() {
    auto [sender, receiver] = make_channel<HistoryMessage>();
    sender_.emplace(std::move(sender));
    thread_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      history_writer_loop(std::move(db_), std::move(receiver), retention_, clock_);
    });
  }

  // Waits in real time until the sqlite3 program sees `want`.
  bool eventually(const std::string& sql, const std::string& want) {
    // 500 tries with pauses of 10 ms give the thread at least 5 seconds.
    for (int i = 0; i < 500; ++i) {
      if (cli(sql) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::FakeClock clock_{kNow};
  SharedRetention retention_ = std::make_shared<std::atomic<std::uint32_t>>(30);
  std::optional<HistorySender> sender_;
  std::thread thread_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(HistoryWriterLoopTest, PrunesAtStartAndForgetsNamesNoRowUses) {
  ASSERT_TRUE(write_sample(db_, history_sample(kNow - 31 * testing::kHistoryDayMs, 1, {history_app("gone", 1, 1)})));
  ASSERT_TRUE(write_sample(db_, history_sample(kNow - testing::kHistoryDayMs, 1, {history_app("kept", 1, 1)})));
  start();
  EXPECT_TRUE(eventually("SELECT key FROM app_names", "kept\n"));
  EXPECT_EQ(cli("SELECT count(*) FROM samples"), "1\n");
}

TEST_F(HistoryWriterLoopTest, StoresSamplesAndSpansAndPrunesAtOnceWhenTheRetentionShrinks) {
  start();
  sender_->send({HistoryMessage::Sample{history_sample(kNow - 20 * testing::kHistoryDayMs)}});
  sender_->send({HistoryMessage::Sample{history_sample(kNow - 2 * testing::kHistoryDayMs)}});
  // This span ends before it starts; it is stored with its start as its end.
  sender_->send({HistoryMessage::Span{kNow - 1000, kNow - 5000}});
  // Both samples must be in the file before the retention shrinks, or a count of 1 could just mean
  // that the second one hasn't been written yet.
  ASSERT_TRUE(eventually("SELECT count(*) FROM samples; SELECT * FROM background_spans;",
                         fmt::format("2\n{0}|{0}\n", kNow - 1000)));
  // Stored before the message is sent, so the pruning it sets off sees 7 days: the sample of 20
  // days goes, the one of 2 days stays.
  retention_->store(7);
  sender_->send({HistoryMessage::Prune{}});
  EXPECT_TRUE(eventually("SELECT count(*) FROM samples", "1\n"));
}

TEST_F(HistoryWriterLoopTest, PrunesEveryHourWithoutMessages) {
  retention_->store(7);
  start();
  // Half an hour inside the 7 days now, and half an hour outside them once the clock has moved on
  // by one hour.
  sender_->send({HistoryMessage::Sample{history_sample(kNow - 7 * testing::kHistoryDayMs + 1'800'000)}});
  ASSERT_TRUE(eventually("SELECT count(*) FROM samples", "1\n"));
  // The clock may move only after the thread has begun to wait on it; otherwise its wait could
  // start after the jump and last another hour.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(3600s);
  EXPECT_TRUE(eventually("SELECT count(*) FROM samples", "0\n"));
}

TEST_F(HistoryWriterLoopTest, AFailedWriteIsReportedAndTheNextOneGoesIn) {
  ASSERT_EQ(cli("CREATE TRIGGER refuse BEFORE INSERT ON samples WHEN NEW.ts = 5 "
                "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"),
            "");
  start();
  sender_->send({HistoryMessage::Sample{history_sample(5)}});
  sender_->send({HistoryMessage::Sample{history_sample(kNow)}});
  ASSERT_TRUE(eventually("SELECT ts FROM samples", fmt::format("{}\n", kNow)));
  std::lock_guard lock(lines_mutex_);
  // Messages are handled in order, so the stored second sample shows that the first has already
  // failed and left its line.
  EXPECT_EQ(lines_, std::vector<std::string>{"history write failed: refused by the test"});
}

TEST_F(HistoryWriterLoopTest, EndsWhenEverySenderIsGone) {
  start();
  // A second sender keeps the channel open after the first is reset, so the loop must still take
  // the message below.
  auto copy = *sender_;
  sender_.reset();
  EXPECT_FALSE(copy.send({HistoryMessage::Prune{}}));  // taken, not handed back
  {
    auto gone = std::move(copy);
  }
  // Returns only if the loop has ended; were the channel still open, the test would hang here.
  thread_.join();
}

}  // namespace
}  // namespace vantrel::history
