/*
 * Starts the pipelines over a temporary folder, a fake keyring, a fake clock and a fake app, then
 * checks what start-up leaves on disk, in memory and in the app's events. Start-up has two halves:
 * the setup steps have run by the time start_pipelines returns, while a start thread opens the
 * database, fetches the key and reschedules. Tests therefore wait for that thread before they look
 * at the store, and poll for lines that the scheduler or console posts later. Many tests start
 * twice on the same folder, so the second start has to cope with what the first one, or a
 * hand-written file or row, left there.
 */
#include "pipelines/pipelines.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/engine/polling.hpp"
#include "pipelines/feeds/feed_state.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/undo_records.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/parked_run.hpp"
#include "pipelines/store/run_history.hpp"
#include "pipelines/store/run_store.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::GraphBuilder;

// The expected order of the setup half, compared whole: adding, moving or renaming a setup step
// means changing this list too. The same list holds with and without a data folder.
const std::vector<std::string> kSetupSteps = {
    "approvals-window", "pending-approvals", "sound-folder",    "web-fetcher-and-undo-records",
    "host",             "feed-windows",      "close-feed-windows-with-main", "run-console",
    "run-store-and-trigger-health",          "scheduler",       "accounts",   "live-events",
    "mail-and-local-ai", "mcp-clients",      "work-queue-order"};

// A keyring that answers only once the test lets it, as one showing a prompt does.
class WaitingSecretBackend final : public platform::SecretBackend {
 public:
  // The answer is a shared future because several calls may wait on it. Once it is set, every
  // later call goes straight to the inner backend.
  WaitingSecretBackend(std::shared_ptr<platform::SecretBackend> inner, std::shared_future<void> answer)
      : inner_(std::move(inner)), answer_(std::move(answer)) {}
  std::expected<std::string, platform::SecretFailure> read(std::string_view service,
                                                           std::string_view account) override {
    // This also returns if the promise is destroyed without a value, since that makes the future
    // ready. A test that stops early therefore doesn't leave the start thread waiting here for
    // good.
    answer_.wait();
    return inner_->read(service, account);
  }
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view value) override {
    answer_.wait();
    return inner_->write(service, account, value);
  }
  std::expected<void, platform::SecretFailure> remove(std::string_view service, std::string_view account) override {
    answer_.wait();
    return inner_->remove(service, account);
  }

 private:
  std::shared_ptr<platform::SecretBackend> inner_;
  std::shared_future<void> answer_;
};

// Holds what outlasts a single start within one test. Folder, keyring, clock and app are shared by
// each start the test makes, which is how a restart is imitated: drop one Pipelines and begin
// another on the same path.
class PipelinesStart : public ::testing::Test {
 protected:
  testing::TempDir home;
  // Keeps the history key between starts, as a real keyring would. Tests also reach into it to
  // make it refuse writes or go away.
  std::shared_ptr<testing::FakeSecretBackend> backend = std::make_shared<testing::FakeSecretBackend>();
  // Begins at 5000 ms and moves only when a test advances it, so times derived from it are exact:
  // a run ended by start-up gets the finish time 5000.
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(5000);
  // Run, poll and start threads are detached (quitting never waits for them)
  // and may still post an event after a test ends, so the app they post to
  // is never freed.
  testing::FakeApp& app = *new testing::FakeApp();
  // Guards lines, because diagnostics can be written on the start thread while the test reads
  // them.
  std::mutex lines_mutex;
  std::vector<std::string> lines;

  void SetUp() override {
    // The sink holds a pointer to this fixture, so TearDown has to replace it before the fixture
    // is destroyed.
    set_diag_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override { set_diag_sink({}); }

  // Returns as soon as the setup half is done, without waiting for the database. Without a backend
  // of its own the call uses the fixture's, and an error in place of the folder stands for a
  // machine where no data directory could be found.
  Pipelines begin(std::expected<std::filesystem::path, std::string> dir,
                  std::shared_ptr<platform::SecretBackend> secrets = nullptr) {
    SecretStore store(std::make_shared<Keychain>(secrets ? std::move(secrets) : backend));
    return start_pipelines({std::move(dir), store, clock, &app, testing::fake_kinds()});
  }
  // Started, with the database opened or given up.
  Pipelines start(std::expected<std::filesystem::path, std::string> dir) {
    // The wait is bounded to 10 s and checked with EXPECT, so a start that hangs fails the test
    // but still hands back the Pipelines.
    Pipelines p = begin(std::move(dir));
    EXPECT_TRUE(p.start->wait_until_done(10s));
    return p;
  }
  // Only builds the path and creates nothing, so start-up has to make the folder. Calling it again
  // after a restart gives the same place.
  std::filesystem::path data() const { return home.path() / "share" / "app.vantrel"; }

  // Returns a copy taken under the lock, so the caller can go through it while other threads go on
  // adding lines.
  std::vector<std::string> diag_lines() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }
  // The console lines sent to the page, as "<workflow>|<text>".
  std::vector<std::string> console_texts() {
    // Keeps the order in which the lines were posted and skips other events. A console payload
    // without a text workflowId or text would throw here and fail the test.
    std::vector<std::string> out;
    for (const auto& e : app.events_now()) {
      if (e.event != kConsoleEvent) continue;
      Json line = Json::parse(e.payload);
      out.push_back(line["workflowId"].get<std::string>() + "|" + line["text"].get<std::string>());
    }
    return out;
  }
  // Polls in real time, up to 500 times 10 ms or about 5 s, whatever the fake clock says. It
  // searches all lines still recorded, so a test that restarts clears the app's events first, or
  // an old line could satisfy it.
  bool wait_for_console(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      auto texts = console_texts();
      if (std::find(texts.begin(), texts.end(), text) != texts.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Returns void because ASSERT needs that. A failed ASSERT leaves only this helper, and the
  // calling test runs on with the failure recorded.
  static void save(PipelinesStore& store, const Workflow& workflow) {
    auto access = store.access();
    ASSERT_TRUE(access) << access.error();
    ASSERT_TRUE(save_workflow(access->db(), workflow));
  }
};

TEST_F(PipelinesStart, MakesThePrivateFolderTheDatabaseAndTheKey) {
  Pipelines p = start(data());
  ASSERT_TRUE(p.store->access()) << p.store->access().error();
  // The folder is for its owner alone (0700) and so is the database file (0600), as both hold run
  // history.
  EXPECT_EQ(testing::file_mode(data()), 0700u);
  EXPECT_EQ(testing::file_mode(data() / kPipelinesDatabaseFile), 0600u);
  EXPECT_TRUE(backend->get(kKeychainService, "pipelines-history-key"));
  // The message is built only when the check fails, so taking the first line is fine although the
  // list is empty when it passes.
  EXPECT_TRUE(diag_lines().empty()) << diag_lines()[0];
  EXPECT_EQ(p.approvals_window->file, data() / "approvals-window.json");
  EXPECT_EQ(p.approvals_window->prefs.lock()->keep, 50);
  ASSERT_TRUE(p.accounts);
  // Compares addresses: the account service must work on the very store the pipelines hold, not on
  // a second one.
  EXPECT_EQ(&p.accounts->store(), p.store.get());
  EXPECT_TRUE(pipelines_store_cell().get());
}

// Nothing the parts hold of each other keeps them: once the last holder lets
// go (the start thread ends on its own), the database closes and their
// threads end.
TEST_F(PipelinesStart, DroppedPipelinesLetTheirPartsGo) {
  // Weak pointers watch the parts without keeping them alive, so a part that stays can only be
  // held by something inside the pipelines.
  std::weak_ptr<PipelinesStore> store;
  std::weak_ptr<PipelineHost> host;
  std::weak_ptr<AccountService> accounts;
  std::weak_ptr<RunConsole> console;
  std::weak_ptr<WebFetcher> web;
  std::weak_ptr<mcp_client::McpManager> mcp;
  {
    // The inner block ends the life of the test's only strong holder before the check below.
    Pipelines p = start(data());
    ASSERT_TRUE(p.store->access());
    store = p.store;
    host = p.engine.host;
    accounts = p.accounts;
    console = p.engine.console;
    web = p.web;
    mcp = p.mcp;
  }
  // Waiting is needed because the start thread may hold a part for a moment after p is gone. On
  // failure the use counts tell which part is still held, and so where to look for a cycle.
  EXPECT_TRUE(testing::wait_until([&] {
    return store.expired() && host.expired() && accounts.expired() && console.expired() && web.expired() &&
           mcp.expired();
  })) << "store " << store.use_count() << ", host " << host.use_count() << ", accounts " << accounts.use_count()
      << ", console " << console.use_count() << ", web " << web.use_count() << ", mcp " << mcp.use_count();
}

TEST_F(PipelinesStart, TheHostReachesThisComputerThroughTheApp) {
  {
    Pipelines first = start(data());
    auto access = first.store->access();
    // Written straight into the table after the first start has finished, so it is the second
    // start that must load the feed for the host to list it.
    ASSERT_TRUE(access->db().exec("INSERT INTO feeds VALUES ('f1', 'Orders', 1)"));
  }
  Pipelines p = start(data());
  PipelineHost& host = *p.engine.host;

  ASSERT_TRUE(host.notify_desktop("Backup done", "3 files"));
  EXPECT_EQ(app.notifier_.shown_now(), std::vector<std::string>{"Backup done|3 files"});

  ASSERT_TRUE(host.clipboard_write("copied by a step"));
  EXPECT_EQ(app.clipboard_.read_text(), "copied by a step");
  EXPECT_EQ(host.clipboard_read(), "copied by a step");
  // The host remembers the change count of its own last write. Equal counts mean the clipboard
  // still holds what a step put there; a copy made elsewhere moves the count on, and the two
  // differ.
  EXPECT_EQ(host.own_clipboard_write(), host.clipboard_change_count());
  app.clipboard_.copy_elsewhere("copied by the user");
  EXPECT_NE(host.own_clipboard_write(), host.clipboard_change_count());

  // The record is filed under the pair of run id and step id, which is how the next line finds it
  // again.
  host.record_undo("run-1", "copy", UndoClipboard{"before"});
  EXPECT_TRUE(p.undo_records->lock()->contains({"run-1", "copy"}));

  const FeedNames names = host.feed_state();
  ASSERT_EQ(names.feeds.size(), 1u);
  EXPECT_EQ(names.feeds[0]["name"], "Orders");
  EXPECT_EQ(host.show_in_feed({"gone", "", std::nullopt}, "n", Json::object(), nullptr, Json::object()).error(),
            "That pipeline no longer exists.");
  EXPECT_EQ(host.live_events_subscribe("nobody", "k").error(), "That account was removed.");
  // Speech and sounds are the real ones; names they refuse start nothing.
  EXPECT_EQ(host.speak("hi", "Eng\nlish", "faster").error(), "that voice name isn't valid");
  EXPECT_EQ(host.play_sound("beep", "loud").error(), "“beep” isn't one of Vantrel's sounds: choose another");
}

// A feed's preferences outlive the program; one whose step went away is
// dropped when the pipelines are next compared, and stays dropped.
TEST_F(PipelinesStart, FeedPreferencesComeBackAfterARestartWithoutAGoneStepsOne) {
  // Both steps are called "show", so only the pipeline id keeps their preferences apart.
  const FeedKey kept = FeedKey::step("p2", "show");
  const FeedKey gone = FeedKey::step("p1", "show");
  {
    Pipelines first = start(data());
    // Both pipelines are saved with their feed steps, so the next start finds an owner for each
    // preference and drops neither.
    save(*first.store, testing::GraphBuilder("p1").node("show", kFeedStepType).build());
    save(*first.store, testing::GraphBuilder("p2").node("show", kFeedStepType).build());
    // Held until the block ends, so the two changes and the save happen under one lock and nothing
    // sees only half of them.
    auto state = first.feed_windows->state.lock();
    state->prefs[kept.text()] = FeedPrefs{25, false};
    state->prefs[gone.text()] = FeedPrefs{100, true};
    save_feed_window_prefs(*state);
  }
  {
    Pipelines second = start(data());
    FeedWindows& feeds = *second.feed_windows;
    // The lock is a temporary and ends with this statement, so the state is free again for the
    // calls that follow.
    EXPECT_EQ(feed_prefs_of(*feeds.state.lock(), kept), (FeedPrefs{25, false}));
    EXPECT_EQ(feed_prefs_of(*feeds.state.lock(), gone), (FeedPrefs{100, true}));
    FeedView view;
    // Thirty entries go into a feed whose restored preference keeps 25, so the count below shows
    // that the loaded value is really applied and not just stored.
    for (int i = 0; i < 30; ++i) {
      FeedEntry entry;
      entry.text = std::to_string(i);
      view = push_feed_entry(feeds, kept, "Orders", std::move(entry));
    }
    EXPECT_EQ(view.entries.size(), 25u);
    EXPECT_FALSE(view.prefs.bring_to_front);

    // p1's feed step became a desktop notification.
    sync_feed_windows(&feeds, &app,
                      std::vector<Workflow>{testing::GraphBuilder("p1").node("show", "local.notify.desktop").build(),
                                            testing::GraphBuilder("p2").node("show", kFeedStepType).build()});
    // Asking for preferences that are gone gives the defaults, not an error.
    EXPECT_EQ(feed_prefs_of(*feeds.state.lock(), gone), FeedPrefs{});
  }
  Pipelines third = start(data());
  // Comparing the whole map shows that the removal reached the file: had it only been made in
  // memory, p1's entry would be back after this start.
  EXPECT_EQ(third.feed_windows->state.lock()->prefs,
            (std::map<std::string, FeedPrefs>{{kept.text(), FeedPrefs{25, false}}}));
}

TEST_F(PipelinesStart, PreferencesOfFeedsGoneWhileClosedLeaveTheFileAtTheNextStart) {
  {
    Pipelines first = start(data());
    // One step has a feed of its own, known as "p1:own", and the other points at the named feed
    // "news", known as "@news". These are the two ways in which a pipeline can keep a preference
    // in use.
    save(*first.store, testing::GraphBuilder("p1")
                           .node("own", kFeedStepType)
                           .node("shared", kFeedStepType, {{"feed", "news"}})
                           .build());
    auto access = first.store->access();
    ASSERT_TRUE(access);
    // Both named feeds exist as rows, but only "news" has a step that uses it. A row alone
    // therefore doesn't keep the preference of "old".
    ASSERT_TRUE(access->db().exec("INSERT INTO feeds VALUES ('news', 'News', 1), ('old', 'Old', 2)"));
  }
  const std::filesystem::path file = data() / kFeedWindowsFile;
  const auto prefs = [](int keep) { return Json{{"keep", keep}, {"bringToFront", false}}; };
  // Written by an older version: readable by everyone, with the feeds of a
  // removed step, a removed pipeline and a named feed no step uses any more.
  ASSERT_TRUE(write_file_atomic(file, write_json(Json{{"p1:own", prefs(25)},
                                                      {"p1:removed", prefs(50)},
                                                      {"p9:show", prefs(100)},
                                                      {"@news", prefs(200)},
                                                      {"@old", prefs(50)},
                                                      {"plain", prefs(25)}})));
  // Loosens the mode after the write, so the 0600 checked at the end can only come from start-up
  // writing the file again.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  Pipelines second = start(data());
  // Three of six remain. "p1:removed" has no such step, "p9:show" no such pipeline and "@old" no
  // user. "plain" has neither form, can't be matched to a pipeline, and is kept.
  const std::map<std::string, FeedPrefs> left = {
      {"p1:own", FeedPrefs{25, false}}, {"@news", FeedPrefs{200, false}}, {"plain", FeedPrefs{25, false}}};
  EXPECT_EQ(second.feed_windows->state.lock()->prefs, left);
  // The file itself is read as well, since the map above only shows what is in memory. 64 KiB is
  // the most the read accepts.
  auto written = read_file(file, 1 << 16);
  ASSERT_TRUE(written);
  const Json kept = Json::parse(*written);
  std::set<std::string> keys;
  for (const auto& [key, value] : kept.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"p1:own", "@news", "plain"}));
  EXPECT_EQ(testing::file_mode(file), 0600u);
}

TEST_F(PipelinesStart, StepsRunInTheirOrder) {
  Pipelines p = start(data());
  EXPECT_EQ(p.setup_steps, kSetupSteps);
  // The order carries meaning: the key comes before the steps that work on stored runs, and
  // triggers are rescheduled last, once the store is in place.
  EXPECT_EQ(p.start->steps(),
            (std::vector<std::string>{"data-folder", "database", "history-key", "seal-older-steps",
                                      "close-interrupted-runs", "account-links", "store", "named-feeds",
                                      "resume-parked-runs", "reschedule"}));
  // Without a database the steps that need it are left out.
  Pipelines closed = start(std::unexpected(std::string("HOME is not set")));
  EXPECT_EQ(closed.setup_steps, kSetupSteps);
  // Four steps drop out: the key, sealing, closing interrupted runs and account links. The other
  // six still run, so the store is settled as closed and whoever waits on the start is released.
  EXPECT_EQ(closed.start->steps(), (std::vector<std::string>{"data-folder", "database", "store", "named-feeds",
                                                             "resume-parked-runs", "reschedule"}));
}

TEST_F(PipelinesStart, ProblemsDisableThePipelinesWithOneLine) {
  {
    Pipelines p = start(std::unexpected(std::string("HOME is not set")));
    // The store's error is the text meant for people. The diagnostic line gives the same reason
    // after "pipelines disabled: ".
    EXPECT_EQ(p.store->access().error(), "Pipelines are unavailable: no app data directory: HOME is not set");
    // Account work still has its service, over the closed store.
    ASSERT_TRUE(p.accounts);
    EXPECT_EQ(list_accounts(*p.accounts).error(), "Pipelines are unavailable.");
    // Without a data folder there is nowhere to keep the file, so the approvals window works
    // without one.
    EXPECT_FALSE(p.approvals_window->file);
  }
  // The parent has to exist before a plain file can be put where the data folder belongs.
  std::filesystem::create_directories(home.path() / "share");
  ASSERT_TRUE(write_file_atomic(data(), "a file where the folder should be"));
  {
    Pipelines p = start(data());
    EXPECT_EQ(p.store->access().error(),
              "Pipelines are unavailable: can't create " + data().string() + ": it is not a folder");
  }
  // Clears the file away and makes a real folder, so the next start gets as far as the database.
  std::filesystem::remove(data());
  std::filesystem::create_directories(data());
  // Needs the sqlite3 command-line tool. It makes a database that holds nothing but a schema
  // number above the one this program knows, which must be refused, not migrated or overwritten.
  ASSERT_TRUE(testing::run_command(fmt::format("sqlite3 '{}' 'PRAGMA user_version = 16;'",
                                               (data() / kPipelinesDatabaseFile).string())));
  {
    Pipelines p = start(data());
    EXPECT_EQ(p.store->access().error(),
              "Pipelines are unavailable: can't open database: pipelines database is from a newer Vantrel (schema 16)");
  }
  // Three starts failed but only two lines are expected, in the order of the starts. Comparing the
  // whole list also catches a reason reported twice.
  EXPECT_EQ(diag_lines(),
            (std::vector<std::string>{
                // No data folder at all is the program's to say, once.
                "pipelines disabled: can't create " + data().string() + ": it is not a folder",
                "pipelines disabled: can't open database: pipelines database is from a newer Vantrel (schema 16)",
            }));
}

TEST_F(PipelinesStart, WithTheDatabaseDisabledTheConsoleAndSchedulerStillRun) {
  Pipelines p = start(std::unexpected(std::string("HOME is not set")));
  // A thread names itself once it runs.
  auto running = [](const std::string& wanted) {
    // Looks through the names of this process's threads in /proc, for up to about 5 s. This works
    // on Linux only.
    for (int i = 0; i < 500; ++i) {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == wanted) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // Linux cuts a thread name to 15 characters, so the names looked for are exactly that long and
  // end in the middle of a word.
  EXPECT_TRUE(running("pipelines-sched"));
  EXPECT_TRUE(running("pipelines-conso"));

  // The scheduler takes pipelines...
  send_to_scheduler(p, SchedulerMessage{SchedulerMessage::Reload{
                           {GraphBuilder("on").node("t", "test.poll", {{"intervalMs", 60000}}, NodeKind::trigger).build()}}});
  EXPECT_TRUE(wait_for_console("on|Switched on"));
  // ...and the console marks a step that runs long.
  {
    // The block releases the console's state before the clock moves, so the console thread can
    // take the lock and look at the step.
    auto state = p.engine.console->state().lock();
    // The watched step is given 0 as its start, not the clock's present 5000.
    state->watched["r"] = RunWatch{"on", {StepWatch{"s", std::nullopt, std::nullopt, "Slow step", 0, 1, false,
                                                    StepStatus::running}}};
  }
  // The clock goes from 5 s to 35 s, and with a start at 0 the message must say 35 s, not 30.
  clock->advance(30s);
  EXPECT_TRUE(wait_for_console("on|Slow step is still running after 35 s"));
}

TEST_F(PipelinesStart, AKeyringThatWaitsHoldsUpOnlyTheStartThread) {
  const Workflow on = GraphBuilder("kept").node("t", "test.poll", {{"intervalMs", 60000}}, NodeKind::trigger).build();
  {
    // This first start uses the ordinary backend, so the key and a switched-on pipeline already
    // exist when the slow keyring comes in.
    Pipelines first = start(data());
    save(*first.store, on);
  }
  // Whatever the first start posted must go, or the check for an empty console below would see it.
  app.clear_events();
  std::promise<void> answer;
  // The promise is declared before p, so if an ASSERT ends the test early, p goes first and then
  // the promise, which lets the waiting start thread finish.
  Pipelines p = begin(data(), std::make_shared<WaitingSecretBackend>(backend, answer.get_future().share()));
  // Start-up came back while the keyring has not answered: once the opening
  // asks it, the store reads closed while it waits for the keyring; the
  // host's store work is not ready, and no trigger is scheduled.
  for (int i = 0; i < 500 && p.store->keyring_wait() != KeyringWait::asking; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p.store->keyring_wait(), KeyringWait::asking);
  EXPECT_EQ(p.store->access().error(), "Pipelines are unavailable: waiting for the keyring");
  EXPECT_EQ(p.engine.host->play_sound("chime", "1").error(), "pipelines are unavailable");
  // A short bounded wait: the start must still be unfinished, and the test must not hang to learn
  // it.
  EXPECT_FALSE(p.start->wait_until_done(50ms));
  EXPECT_TRUE(console_texts().empty());

  // Lets the pending keyring call through, and with it the rest of the start steps, ending with
  // the reschedule that switches the saved pipeline on.
  answer.set_value();
  ASSERT_TRUE(p.start->wait_until_done(10s));
  EXPECT_TRUE(p.store->access());
  EXPECT_TRUE(p.store->access()->key());
  // There are three outcomes to tell apart: asking while the keyring is open, none once a key has
  // come, and no_key when it gave none.
  EXPECT_EQ(p.store->keyring_wait(), KeyringWait::none);
  EXPECT_TRUE(wait_for_console("kept|Switched on"));
}

TEST_F(PipelinesStart, AKeyringThatGivesNoKeyLeavesTheStoreOpenWithoutIt) {
  // The keyring is empty on this first start, so a new key has to be written, and that write is
  // refused. Pipelines must still work; only step data goes unsaved.
  backend->fail_writes("Prompt was dismissed");
  Pipelines p = start(data());
  ASSERT_TRUE(p.store->access());
  EXPECT_FALSE(p.store->access()->key());
  EXPECT_EQ(p.store->keyring_wait(), KeyringWait::no_key);
  EXPECT_EQ(diag_lines(), std::vector<std::string>{"pipelines: run history key unavailable (Prompt was dismissed); "
                                                   "step data won't be saved"});
}

TEST_F(PipelinesStart, EveryWindowHearsTheEngine) {
  Pipelines p = start(data());
  // Drops what start-up itself posted, so the list below begins with the calls made here.
  app.clear_events();
  // Each call reaches the app through a different part: console, trigger health, accounts and run
  // store. The 7 and 9 passed in come back as "at" and "checkedAt".
  push_console_entry(*p.engine.console, "p", ConsoleLevel::info, "n", std::nullopt, "Hello", 7);
  update_trigger_health(*p.engine.health, "p", "n", std::string("Down"), false, 0, 9);
  publish_accounts(*p.accounts);
  RunRecord run;
  run.id = "r";
  run.workflow_id = "p";
  run.trigger_node_id = "n";
  p.engine.store->record_run(run);
  auto events = app.events_now();
  // The scheduler's first Reload may come after the health record and prune
  // it, since its pipeline isn't switched on: that announcement is its own.
  std::erase_if(events, [](const auto& e) { return e.event == "pipelines_trigger_health" && e.payload == "[]"; });
  // Four calls give five events, because recording a run posts a console line as well as the run.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event, "pipelines_console");
  // Payloads are compared as text, so the order of the fields is checked too. A line outside a run
  // has no runId at all, and seq counts on to 2 for the run's own line.
  EXPECT_EQ(events[0].payload, R"({"seq":1,"workflowId":"p","at":7,"level":"info","text":"Hello","nodeId":"n"})");
  EXPECT_EQ(events[1].event, "pipelines_trigger_health");
  // This is the first failure of the trigger, so failingSince equals checkedAt.
  EXPECT_EQ(events[1].payload,
            R"([{"workflowId":"p","nodeId":"n","error":"Down","checkedAt":9,"failingSince":9,"retryAt":null}])");
  EXPECT_EQ(events[2].event, "pipelines_accounts");
  EXPECT_EQ(events[2].payload, "[]");
  // The run's console line comes before the run itself.
  EXPECT_EQ(events[3].event, "pipelines_console");
  EXPECT_EQ(events[3].payload,
            R"({"seq":2,"workflowId":"p","at":0,"level":"info","text":"Run started","nodeId":"n","runId":"r"})");
  EXPECT_EQ(events[4].event, "pipelines_run");
  EXPECT_TRUE(events[4].payload.starts_with(R"({"id":"r","workflowId":"p")")) << events[4].payload;
}

TEST_F(PipelinesStart, APipelineThatKeepsStartingItselfIsSwitchedOff) {
  // Polls are ten minutes apart; the runs that matter are started by hand below.
  const Workflow looping = GraphBuilder("0123456789abcdef0123456789abcdef", "Inbox copier")
                               .node("t", "test.poll", {{"intervalMs", 600000}}, NodeKind::trigger)
                               .build();
  {
    Pipelines first = start(data());
    save(*first.store, looping);
  }
  app.clear_events();
  Pipelines p = start(data());
  // The scheduler must hold the trigger first, or the "Switched off" line at the end would have
  // nothing to take away.
  ASSERT_TRUE(wait_for_console(looping.id + "|Switched on"));

  constexpr std::uint64_t k10 = 1'700'000'000'000;  // 10:00
  constexpr std::uint64_t kMinute = 60'000;
  // Plants the record that a step would leave: "Send reply" wrote this subject at 10:00. Indexing
  // the map makes the pipeline's entry if there is none.
  p.engine.loop_guard->pipelines.lock()->operator[](looping.id).written.push_back(
      {"Re: the quarterly numbers", "Send reply", k10});
  const Json item = {{"subject", "Re: the quarterly numbers"}};
  // The same subject comes back at 10:05, 10:20 and 10:29, each time through the trigger. The
  // third match in a row is the one that switches the pipeline off.
  for (std::uint64_t minute : {5, 20, 29}) {
    start_runs_for_items(p.engine, looping, "t", std::vector<Json>{item}, std::nullopt, k10 + minute * kMinute);
  }
  const std::string db = (data() / kPipelinesDatabaseFile).string();
  // Reads the file from another process, so it sees only what was committed. The newline is the
  // tool's own.
  EXPECT_EQ(testing::run_command(
                fmt::format("sqlite3 '{}' \"SELECT enabled FROM workflows WHERE id = '{}'\"", db, looping.id)),
            "0\n");
  // The same text must be stored for the pipeline's page and shown in the console. It names the
  // trigger and the step that wrote the item, so people know which two to separate.
  const std::string note =
      "Switched off: it kept starting itself. Test poll saw what Send reply had just written, 3 times in a row. "
      "Change the trigger or the step so they don't point at the same place (or filter out what the pipeline "
      "writes), then switch it on again.";
  EXPECT_EQ(testing::run_command(fmt::format("sqlite3 '{}' \"SELECT value FROM cursors WHERE key = 'looped/{}/why'\"",
                                             db, looping.id)),
            note + "\n");
  // The payload is a JSON string, hence the quotes inside it. Other events may lie around it, so
  // the whole list is searched.
  bool changed = false;
  for (const auto& e : app.events_now()) changed |= e.event == "pipelines_changed" && e.payload == "\"loop\"";
  EXPECT_TRUE(changed);
  EXPECT_EQ(app.notifier_.shown_now(),
            (std::vector<std::string>{
                "Vantrel switched a pipeline off|“Inbox copier” kept starting itself. Open it to see why."}));
  EXPECT_TRUE(wait_for_console(looping.id + "|" + note));
  // The scheduler was told: it takes the pipeline's trigger away.
  EXPECT_TRUE(wait_for_console(looping.id + "|Switched off"));
}

TEST_F(PipelinesStart, RunsCutOffByTheLastLaunchAreInterrupted) {
  {
    Pipelines first = start(data());
    auto a = first.store->access();
    // Sets up three runs as if the program had ended: one cut off while running, one parked with a
    // row to resume from, and one finished. The stored states are only a prefix with nothing after
    // it, so the parked one can't be opened.
    ASSERT_TRUE(a->db().exec(
        "INSERT INTO runs VALUES ('cut', 'p', 't', 1, NULL, 'running');"
        "INSERT INTO steps VALUES ('cut', 0, 't', 'x', 'T', 'waiting', 1, NULL, 1, 'enc1:', 'enc1:', NULL, NULL);"
        "INSERT INTO runs VALUES ('parked', 'p', 't', 1, NULL, 'waiting');"
        "INSERT INTO steps VALUES ('parked', 0, 't', 'x', 'T', 'waiting', 1, NULL, 1, 'enc1:', 'enc1:', NULL, NULL);"
        "INSERT INTO parked_runs VALUES ('parked', 'enc1:', NULL, 1);"
        "INSERT INTO runs VALUES ('done', 'p', 't', 1, 2, 'succeeded');"));
  }
  Pipelines second = start(data());
  auto a = second.store->access();
  ASSERT_TRUE(a);
  // Joins the status and the finish time, so one comparison covers both. A run without a finish
  // time would read "@0".
  auto status = [&](const char* id) {
    auto run = get_run(a->db(), a->key(), id);
    return std::string(run_status_name((*run)->status)) + "@" + std::to_string((*run)->finished_at.value_or(0));
  };
  // The finish time is the fake clock's 5000, the moment of the new start, since the real end of
  // the run isn't known.
  EXPECT_EQ(status("cut"), "interrupted@5000");
  // Its state can't be opened under the key: the row goes and the run ends.
  EXPECT_EQ(status("parked"), "interrupted@5000");
  auto rows = list_parked_runs(a->db());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // A run that had already finished keeps its status and its own finish time.
  EXPECT_EQ(status("done"), "succeeded@2");
  // Its step was stored as waiting. Closing the run closes the open step as well, so none is left
  // waiting for something that won't come.
  EXPECT_EQ((*get_run(a->db(), a->key(), "cut"))->steps[0].status, StepStatus::interrupted);
}

TEST_F(PipelinesStart, UnavailableSecretsLoseNothing) {
  { start(data()); }
  // The key made by the first start, kept to compare with at the end.
  const auto key = backend->get(kKeychainService, "pipelines-history-key");
  ASSERT_TRUE(key);
  backend->set_unavailable(true);
  {
    // Cleared under the lock, so the count below covers only the start without secrets.
    std::lock_guard lock(lines_mutex);
    lines.clear();
  }
  Pipelines keyless = start(data());
  ASSERT_TRUE(keyless.store->access());
  EXPECT_FALSE(keyless.store->access()->key());
  auto said = diag_lines();
  // One line for the whole start, however many steps miss the key. Only its beginning is compared,
  // as the reason in brackets comes from the backend.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("pipelines: run history key unavailable ("));
  backend->set_unavailable(false);
  // A keyring that can't be reached is not an empty one. Had start-up put a new key in its place,
  // the step data sealed under the old key could no longer be read.
  EXPECT_EQ(backend->get(kKeychainService, "pipelines-history-key"), key);
}

}  // namespace
}  // namespace vantrel
