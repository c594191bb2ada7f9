// Two switched-on pipelines whose trigger fires every 300 ms, on the wall
// clock and a real database, until each has made eight runs: each run starts
// only after the one before it finished, and the console says what the
// scheduler and the checks did.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/store.hpp"
#include "platform/keychain.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Runs two pipelines side by side against a real database and checks that runs within each one
// never overlap. The workflows are saved straight into the store, then the scheduler is told to
// look again, and the test polls until both have enough finished runs and checks. Evidence comes
// from two places: run times read out of the database file by the sqlite3 command, and the console
// entries held by the engine. The scheduler keeps working while the results are read, so counts
// are lower bounds and the newest run may be unfinished.
TEST(SchedulerWallClock, RunsOfAPipelineFollowEachOtherInOrder) {
  testing::TempDir home;
  const std::filesystem::path data = home.path() / "app.vantrel";
  SecretStore secrets(std::make_shared<Keychain>(std::make_shared<testing::FakeSecretBackend>()));
  Pipelines p = start_pipelines({data, secrets, shared_system_clock(), nullptr, testing::fake_kinds()});
  // The store is used right below, so start-up has to be done first; if it takes over ten seconds
  // the test ends here.
  ASSERT_TRUE(p.start->wait_until_done(10s));

  // The ids are pasted into shell and SQL text by runs_of, so they must hold no quotes.
  const std::vector<std::string> ids = {"a1b2c3d4e5f60718293a4b5c6d7e8f90", "f0e1d2c3b4a5968778695a4b3c2d1e0f"};
  {
    // The access ends with this block, so the test holds none while it reschedules and waits.
    auto access = p.store->access();
    ASSERT_TRUE(access) << access.error();
    for (const auto& id : ids) {
      // Each run takes longer than the trigger's interval, so runs queue up.
      Workflow w = testing::GraphBuilder(id, "Every two seconds")
                       .node("t", "test.poll_thread", {{"intervalMs", 300}, {"items", 1}}, NodeKind::trigger)
                       .node("slow", "test.wait", {{"ms", 400}})
                       .edge("t", "slow")
                       .build();
      ASSERT_TRUE(save_workflow(access->db(), w));
    }
  }
  reschedule_pipelines(p);

  const std::string db = (data / kPipelinesDatabaseFile).string();
  // One line per run in the order the rows were inserted: "1000|1400" for a finished run,
  // "1500|-1" for one still going.
  const auto runs_of = [&](const std::string& id) {
    return testing::run_command(fmt::format(
        "sqlite3 '{}' \"SELECT started_ms, IFNULL(finished_ms, -1) FROM runs WHERE workflow_id = '{}' ORDER BY rowid\"",
        db, id));
  };
  const auto checks_of = [&](const std::string& id) {
    const auto console = console_entries_for(*p.engine.console, id);
    return std::count_if(console.begin(), console.end(), [](const auto& e) { return e.text == "Checking Threaded poll…"; });
  };
  // Eight finished runs each, and the checks that queued them.
  ASSERT_TRUE(testing::wait_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      // A failed query counts as not yet, so the wait tries again.
      auto rows = runs_of(id);
      if (!rows) return false;
      int finished = 0;
      std::istringstream lines(*rows);
      // Adds one for a line that doesn't end in "|-1", so a run in progress isn't counted.
      for (std::string line; std::getline(lines, line);) finished += !line.ends_with("|-1");
      return finished >= 8 && checks_of(id) >= 13;
    });
  })) << "eight runs and thirteen checks of each pipeline";

  for (const auto& id : ids) {
    auto rows = runs_of(id);
    ASSERT_TRUE(rows);
    std::istringstream lines(*rows);
    std::string line;
    // Start times are above -1, so the first row passes the order check.
    std::int64_t last_started = -1, last_finished = -1;
    int runs = 0;
    while (std::getline(lines, line)) {
      const auto bar = line.find('|');
      const std::int64_t started = std::stoll(line.substr(0, bar));
      const std::int64_t finished = std::stoll(line.substr(bar + 1));
      EXPECT_GT(started, last_started) << id;
      if (runs > 0) {
        // A -1 is allowed only in the last row: any later row means another run began before that
        // one ended.
        EXPECT_NE(last_finished, -1) << "a run started while the one before it ran: " << id;
        EXPECT_GE(started, last_finished) << id;
      }
      last_started = started;
      last_finished = finished;
      ++runs;
    }
    EXPECT_GE(runs, 8) << id;

    const auto console = console_entries_for(*p.engine.console, id);
    ASSERT_GE(console.size(), 4u);
    EXPECT_EQ(console[0].text, "Switched on");
    EXPECT_EQ(console[1].text, "Threaded poll checks every 1 s");
    // regex_match compares the whole text, so an entry with anything extra fails.
    const std::regex known(
        "Checking Threaded poll…|Threaded poll: 1 new, starting a run|"
        "A run starts when the one before it finishes|A run starts when the [0-9]+ before it finish");
    int checks = 0;
    for (const auto& entry : console) {
      // Entries of a run are left out, and the first two, checked above, are recognised by
      // address, which is why the loop goes by reference.
      if (entry.run_id || &entry == &console[0] || &entry == &console[1]) continue;
      EXPECT_TRUE(std::regex_match(entry.text, known)) << entry.text;
      checks += entry.text == "Checking Threaded poll…";
    }
    EXPECT_GE(checks, 13) << id;
  }
}

}  // namespace
}  // namespace vantrel
