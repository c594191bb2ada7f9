// What the disk sees after many saves: the write-ahead log stays small while
// the database file takes the runs, and no read leaves a statement that would
// keep checkpoints from running.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/email_lists.hpp"
#include "pipelines/store/log_checkpoints.hpp"
#include "pipelines/store/parked_run.hpp"
#include "pipelines/store/run_history.hpp"
#include "pipelines/store/run_record.hpp"
#include "pipelines/store/store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

// Builds a finished run with a bulky log: ten steps, each with a 300-character body in both input
// and output, make at least 6,000 bytes per run. The number n gives each run its own id, padded to
// 32 hex digits, and a start one millisecond after the run before.
RunRecord ten_step_run(int n) {
  RunRecord run;
  run.id = fmt::format("{:032x}", n);
  run.workflow_id = "p";
  run.trigger_node_id = "node-0";
  run.started_at = 1'700'000'000'000ull + static_cast<std::uint64_t>(n);
  run.finished_at = run.started_at + 100;
  run.status = RunStatus::succeeded;
  for (int i = 0; i < 10; ++i) {
    StepLog step;
    step.node_id = fmt::format("node-{}", i);
    step.type_id = "test.pass";
    step.name = "Pass on";
    step.status = StepStatus::succeeded;
    step.started_at = run.started_at;
    step.finished_at = run.started_at + 10;
    step.attempts = 1;
    step.input = Json{{"subject", "Weekly digest"}, {"body", std::string(300, 'x')}};
    step.output = step.input;
    run.steps.push_back(std::move(step));
  }
  return run;
}

// Statements that hold a read transaction open.
int busy_statements(sql::Database& db) {
  int busy = 0;
  // sqlite3_next_stmt begins with the first statement when given null and returns null after the
  // last, so this walks everything prepared on the connection. A statement counts as busy once it
  // has been stepped but neither run to its end nor reset.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
    busy += sqlite3_stmt_busy(s);
  }
  return busy;
}

TEST(StoreFiles, TheLogStaysSmallAcrossAReadAndThousandsOfSaves) {
  testing::StoreFixture fx;
  auto access = fx.access();
  sql::Database& db = access.db();
  ASSERT_TRUE(put_cursor(db, "feed/p/t", std::string("seen-42"), 1));
  // Reading comes before the saves on purpose: a statement left busy here would hold its old
  // snapshot through all of them, and checkpoints could not restart the log.
  auto found = get_cursor(db, "feed/p/t");  // one row found, and nothing read after it
  ASSERT_TRUE(found && *found == "seen-42");

  constexpr int kRuns = 1000;
  for (int n = 0; n < kRuns; ++n) ASSERT_TRUE(save_run(db, &fx.key(), ten_step_run(n)));
  const auto file = fx.dir() / kPipelinesDatabaseFile;
  const auto main_size = testing::size_of(file);
  // SQLite names the log after the database file with -wal added. Both sizes are taken while the
  // database is open, since closing the last connection normally removes the log.
  const auto wal_size = testing::size_of(std::filesystem::path(file.string() + "-wal"));
  EXPECT_GT(main_size, 8u << 20) << "the runs belong in the database file";
  // The log grows until the writer waits for a copy, by one save at most.
  EXPECT_LE(wal_size, (sql::LogCheckpoints::kWaitFrames + 32) * (4096u + 24u))
      << "the log must be checkpointed as it grows";
}

TEST(StoreFiles, NoReadLeavesAStatementActive) {
  testing::StoreFixture fx;
  auto access = fx.access();
  sql::Database& db = access.db();
  // Gives each table read below at least one row, so the reads really step through results. The
  // run named bad has text where its start should be, which makes get_run fail on it; it belongs
  // to p as well, and list_runs must still answer.
  ASSERT_TRUE(db.exec(
      "INSERT INTO workflows VALUES ('p', 'Digest', 1, '{}', 1, 1);"
      "INSERT INTO cursors VALUES ('k', 'v', 1);"
      "INSERT INTO runs VALUES ('r', 'p', 't', 1, NULL, 'running'), ('bad', 'p', 't', 'not a time', NULL, 'running');"
      "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
      "updated_ms) VALUES ('a', 'slack', 's', 'Ann', 'ann@example.com', '', 'connected', 'c', 1, 1);"
      "INSERT INTO oauth_clients VALUES ('slack', 'c', 1);"
      "INSERT INTO email_lists VALUES ('l', 'Team', '[]', '', 1, 1);"
      "INSERT INTO parked_runs VALUES ('r', 'x', NULL, 1);"));
  ASSERT_TRUE(save_run(db, &fx.key(), ten_step_run(1)));
  // value_or(std::nullopt) turns an error into "not found", so these single-row reads pass only if
  // the row was really there. "get_run failing" is the reverse: it passes on an error, to cover
  // the way out that leaves a row half read.
  const std::vector<std::pair<const char*, std::function<bool()>>> reads = {
      {"get_workflow", [&] { return get_workflow(db, "p").value_or(std::nullopt).has_value(); }},
      {"list_workflows", [&] { return list_workflows(db).has_value(); }},
      {"get_cursor", [&] { return get_cursor(db, "k").value_or(std::nullopt).has_value(); }},
      {"get_run", [&] { return get_run(db, &fx.key(), fmt::format("{:032x}", 1)).value_or(std::nullopt).has_value(); }},
      {"get_run failing", [&] { return !get_run(db, &fx.key(), "bad").has_value(); }},
      {"list_runs", [&] { return list_runs(db, "p", 10, std::nullopt).has_value(); }},
      {"query_account_by_id", [&] { return query_account_by_id(db, "a").value_or(std::nullopt).has_value(); }},
      {"read_oauth_client", [&] { return read_oauth_client(db, "slack").value_or(std::nullopt).has_value(); }},
      {"query_accounts", [&] { return query_accounts(db).has_value(); }},
      {"list_email_lists", [&] { return list_email_lists(db).has_value(); }},
      {"list_parked_runs", [&] { return list_parked_runs(db).has_value(); }},
  };
  for (const auto& [name, read] : reads) {
    EXPECT_TRUE(read()) << name;
    // Counted after each read, so a statement left open is reported under the name of the read
    // that left it.
    EXPECT_EQ(busy_statements(db), 0) << name;
  }
}

}  // namespace
}  // namespace vantrel
