/*
 * Checks the table of workflows and the life of the store that guards the database. A store made
 * with opening() settles once, through fill() with a database or disable() with a reason. Until
 * then access() waits up to the given bound, unless the calling thread may not wait, in which case
 * when_opened() can keep a callback for later. The tests drive this with real threads and short
 * sleeps, and join those threads before reading plain variables they wrote.
 */
#include "pipelines/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pipelines/store/database.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

Workflow pipeline(std::string id, std::uint64_t created, std::string name = "p") {
  Workflow w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.created_at = created;
  w.updated_at = created;
  return w;
}

std::vector<std::string> listed_ids(sql::Database& db) {
  auto list = list_workflows(db);
  // EXPECT, because this function returns a value. The error is streamed only when the check
  // fails, so a good list is not asked for one.
  EXPECT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& w : *list) ids.push_back(w.id);
  return ids;
}

TEST(WorkflowsTable, SidebarOrderPlacesDraggedPipelinesFirstThenByAge) {
  testing::StoreFixture fx;
  auto a = fx.access();
  // Saved out of order, so the order of insertion can't pass for the order by age.
  for (auto [id, created] : std::vector<std::pair<std::string, std::uint64_t>>{{"c3", 3}, {"a1", 1}, {"b2", 2}}) {
    ASSERT_TRUE(save_workflow(a.db(), pipeline(id, created)));
  }
  EXPECT_EQ(listed_ids(a.db()), (std::vector<std::string>{"a1", "b2", "c3"}));
  // A row in workflow_order puts c3 ahead of older pipelines; those without a row follow by age.
  ASSERT_TRUE(a.db().exec("INSERT INTO workflow_order VALUES ('c3', 0)"));
  EXPECT_EQ(listed_ids(a.db()), (std::vector<std::string>{"c3", "a1", "b2"}));
  ASSERT_TRUE(save_workflow(a.db(), pipeline("a0", 1)));  // same age: by id
  EXPECT_EQ(listed_ids(a.db()), (std::vector<std::string>{"c3", "a0", "a1", "b2"}));
}

TEST(WorkflowsTable, RowsReadLeniently) {
  testing::StoreFixture fx;
  auto a = fx.access();
  // The row p is broken on purpose: enabled is 7, which reads as true, the graph isn't JSON and
  // gives no nodes, and the created time of -5 becomes 0. The largest signed 64-bit time is kept
  // as it is.
  ASSERT_TRUE(a.db().exec(
      "INSERT INTO workflows VALUES ('p', 'Broken', 7, 'not json', -5, 9223372036854775807);"
      "INSERT INTO workflows VALUES ('q', 'Old', 0, "
      "'{\"nodes\":[{\"id\":\"t\",\"kind\":\"trigger\",\"typeId\":\"trello.trigger.card\",\"position\":[0,0],"
      "\"config\":{\"when\":\"moved\"}}],\"edges\":[]}', 1, 1)"));
  auto p = get_workflow(a.db(), "p");
  ASSERT_TRUE(p && *p);
  EXPECT_TRUE((*p)->enabled);
  EXPECT_TRUE((*p)->nodes.empty());
  EXPECT_EQ((*p)->created_at, 0u);
  EXPECT_EQ((*p)->updated_at, 9223372036854775807u);

  auto q = get_workflow(a.db(), "q");
  ASSERT_TRUE(q && *q);
  // The stored type trello.trigger.card with "when" set to "moved" is read as
  // trello.trigger.moved.
  EXPECT_EQ((*q)->nodes[0].type_id, "trello.trigger.moved");
  auto stmt = a.db().prepare("SELECT graph FROM workflows WHERE id = 'q'");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_NE(stmt->text(0).find("trello.trigger.card"), std::string::npos) << "reading doesn't write back";

  // A missing row is not an error: the outer result succeeds and the optional inside it is empty.
  auto none = get_workflow(a.db(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(WorkflowsTable, SavingAgainReplacesTheRow) {
  testing::StoreFixture fx;
  auto a = fx.access();
  Workflow w = pipeline("p", 5, "first");
  // SQLite integers are signed 64-bit, so this value doesn't fit; it is stored as INT64_MAX rather
  // than wrapping to -1.
  w.updated_at = UINT64_MAX;
  ASSERT_TRUE(save_workflow(a.db(), w));
  w.name = "second";
  w.enabled = true;
  ASSERT_TRUE(save_workflow(a.db(), w));
  auto list = list_workflows(a.db());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "second");
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ((*list)[0].updated_at, static_cast<std::uint64_t>(INT64_MAX));
}

TEST(StoreAccess, ClosedAndPoisonedStoresAnswerTheirSentences) {
  auto closed = PipelinesStore::unavailable("can't open database: disk I/O error");
  EXPECT_EQ(closed->access().error(), "Pipelines are unavailable: can't open database: disk I/O error");
  EXPECT_EQ(closed->access_brief().error(), "Pipelines are unavailable.");
  EXPECT_FALSE(load_workflow(*closed, "p"));

  testing::StoreFixture fx;
  {
    auto a = fx.access();
    ASSERT_TRUE(save_workflow(a.db(), pipeline("p", 1)));
  }
  EXPECT_TRUE(load_workflow(fx.store(), "p"));
  try {
    // The access must be alive when the exception leaves this block: its release during unwinding
    // poisons the store, and later requests are refused even though the database itself is still
    // open.
    auto a = fx.access();
    throw std::runtime_error("a holder fails half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(fx.store().access().error(), "pipelines store poisoned");
  EXPECT_EQ(fx.store().access_brief().error(), "pipelines store poisoned");
  EXPECT_FALSE(load_workflow(fx.store(), "p"));
}

// Start-up opens the database on its own thread: what asks before it is
// open waits for it, up to a bound, then answers as a store without one.
TEST(StoreAccess, AccessWaitsWhileTheStoreIsStillOpening) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  auto opened = open_pipelines_database(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  auto store = PipelinesStore::opening(5s);
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    // The database is moved in, so opened->db is not to be used after this. No key is passed.
    store->fill(std::move(opened->db), std::nullopt);
  });
  std::vector<std::thread> callers;
  // Atomic because each access is given up as soon as the condition is evaluated, so several
  // callers may count at the same time.
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (store->access()) ++answered;
    });
  }
  for (auto& caller : callers) caller.join();
  opener.join();
  EXPECT_EQ(answered, 8);

  auto failing = PipelinesStore::opening(5s);
  std::thread disabler([&] {
    std::this_thread::sleep_for(100ms);
    failing->disable("can't open database: disk full");
  });
  // disable() ends the wait as fill() does, and the caller gets the reason given there.
  EXPECT_EQ(failing->access().error(), "Pipelines are unavailable: can't open database: disk full");
  disabler.join();

  // One that never opens: the bound holds, and those that come later answer at once.
  auto stuck = PipelinesStore::opening(300ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stuck->access().error(), "Pipelines are unavailable: no database");
  // The bound runs from opening(), a moment before asked is taken, so the wait seen here can be a
  // little under 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 250ms);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(stuck->access_brief().error(), "Pipelines are unavailable.");
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

// While start-up asks the keyring for the run-history key (its prompt may
// wait for the user), the store says so at once, and in its closed sentence.
TEST(StoreAccess, AStoreWaitingForTheKeyringSaysSo) {
  using namespace std::chrono_literals;
  // With a bound of zero, access() answers at once, so each state can be checked from this one
  // thread.
  auto store = PipelinesStore::opening(0ms);
  EXPECT_EQ(store->keyring_wait(), KeyringWait::none);
  EXPECT_EQ(store->access().error(), "Pipelines are unavailable: no database");
  store->asking_keyring();
  EXPECT_EQ(store->keyring_wait(), KeyringWait::asking);
  EXPECT_EQ(store->access().error(), "Pipelines are unavailable: waiting for the keyring");
  store->disable("can't open database: disk full");
  EXPECT_EQ(store->keyring_wait(), KeyringWait::none);
  EXPECT_EQ(store->access().error(), "Pipelines are unavailable: can't open database: disk full");
  // Open, with or without a key from the keyring.
  EXPECT_EQ(testing::StoreFixture(false).store().keyring_wait(), KeyringWait::no_key);
  EXPECT_EQ(testing::StoreFixture(true).store().keyring_wait(), KeyringWait::none);
}

// The window's thread never waits for the opening: it is told when the
// store settles instead, on the thread that settles it.
TEST(StoreAccess, TheWindowsThreadIsToldOfTheOpeningInsteadOfWaiting) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  auto opened = open_pipelines_database(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  const auto window = std::this_thread::get_id();
  // The second argument tells whether the calling thread may wait; here it says no for the thread
  // that runs the test and yes for others.
  auto store = PipelinesStore::opening(5s, [window] { return std::this_thread::get_id() != window; });

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(store->access().error(), "Pipelines are unavailable: no database");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  std::vector<std::thread::id> told;
  // Returns how much of the 5 s bound is left, or nothing if the callback isn't kept.
  auto left = store->when_opened([&] { told.push_back(std::this_thread::get_id()); });
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 4s);
  EXPECT_LE(*left, 5s);

  // A plain bool is enough, because it is read only after the worker is joined; the same goes for
  // filler and the opener.
  bool other_thread_opened = false;
  std::thread worker([&] { other_thread_opened = store->access().has_value(); });
  std::thread::id filler;
  std::thread opener([&] {
    filler = std::this_thread::get_id();
    std::this_thread::sleep_for(100ms);
    store->fill(std::move(opened->db), std::nullopt);
  });
  worker.join();
  opener.join();
  EXPECT_TRUE(other_thread_opened) << "other threads still wait for the opening";
  EXPECT_EQ(told, (std::vector<std::thread::id>{filler}));
  // The store is already open, so the callback is neither kept nor run, and told stays at one
  // entry.
  EXPECT_FALSE(store->when_opened([&] { told.push_back(window); }));
  EXPECT_TRUE(store->access());
  EXPECT_EQ(told.size(), 1u);

  auto stuck = PipelinesStore::opening(100ms, [] { return false; });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(stuck->when_opened([] {})) << "past the wait nothing is kept";
}

TEST(StoreAccess, NothingKeptRunsOnceQuittingForgotIt) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  auto opened = open_pipelines_database(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  auto store = PipelinesStore::opening(5s);
  std::atomic<int> told = 0;
  ASSERT_TRUE(store->when_opened([&] { ++told; }));
  store->forget_waiting();
  store->fill(std::move(opened->db), std::nullopt);
  EXPECT_EQ(told, 0);

  // One already running when quitting comes is waited for, not cut short.
  auto racing = PipelinesStore::opening(5s);
  // entered reports that the callback has begun, and release holds it there, so forget_waiting()
  // is sure to arrive while it runs.
  std::promise<void> entered, release;
  std::atomic<bool> finished = false;
  ASSERT_TRUE(racing->when_opened([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  }));
  // disable() runs kept callbacks too, on its own thread, so this thread stays blocked until
  // release is set.
  std::thread opener([&] { racing->disable("no keyring"); });
  entered.get_future().wait();
  std::atomic<bool> forgot = false;
  std::thread quitting([&] {
    racing->forget_waiting();
    forgot = true;
  });
  // Gives forget_waiting() time to return too early. On a slow machine the check may see less, but
  // it can't fail wrongly, since the callback is still held.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(forgot) << "quitting went on while a kept command was still being resumed";
  // Must come before the joins: both threads wait on the callback, and joining first would hang.
  release.set_value();
  quitting.join();
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(forgot);
}

}  // namespace
}  // namespace vantrel
