// The road of one tool call on the test clock: the switch, the rate limit,
// pairing, the questions to the user, and what the activity log keeps.
#include "mcp_server/gate.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/tools.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

// Drives dispatch_tool_call from inside the process against a state built by the fixture, with a
// fake clock in place of real time. A test seeds settings, then places calls either on its own
// thread or on worker threads. A call that needs the user blocks inside the gate until the test
// decides its question, moves the clock past its due time, or cancels the call and wakes the
// waiters. Results are read from the answer, the consent queue, the count of notices, and the
// settings and log files, whose entries come newest first.
constexpr char kApp[] = "Claude";
constexpr char kOtherApp[] = "Cursor";
constexpr char kLauncher[] = "/opt/Claude/claude";
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Reads the first content item and nothing after it. The result is const, so the keys must exist:
// a const lookup of a missing key doesn't create one.
std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
bool is_error(const Json& result) { return result["isError"].get<bool>(); }

// Polls on the real steady clock, because what it waits for happens on other threads while the
// fake clock stands still. The condition is tried at least once, and five seconds without success
// gives false instead of a hang.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gives the tool's position in tool_table(), which is also its index in tool_bodies. A name that
// isn't in the table gives the table's size, one past the last row, so callers must pass an exact
// tool name.
std::size_t row_of(std::string_view tool) {
  auto table = tool_table();
  return static_cast<std::size_t>(
      std::find_if(table.begin(), table.end(), [&](const auto& spec) { return spec.name == tool; }) - table.begin());
}

class GateTest : public ::testing::Test {
 protected:
  // Without a folder nothing is written, and many calls stay quick.
  void start(Settings settings, bool on_disk = true) {
    AiAppsOptions options;
    if (on_disk) {
      // The settings have to be on disk before load_ai_apps_state below, which reads them from
      // data_dir. A failed assertion only leaves start(), with state_ still null.
      ASSERT_TRUE(save_ai_apps_settings(settings_file(), settings));
      options.data_dir = folder_;
    }
    options.clock = &clock_;
    // Runs on whichever thread raises the notice, often a call's worker. The hook goes first, so a
    // test can act before the grants are counted, and the null check covers a notice that comes
    // before state_ is assigned.
    options.announce = [this] {
      ++notices_;
      if (on_notice_) on_notice_();
      if (state_) grants_at_notice_ = static_cast<int>(state_->settings.lock()->grants.size());
    };
    state_ = load_ai_apps_state(std::move(options));
    // The gate's own road: every tool starts without its body.
    state_->tool_bodies = {};
    // With no folder there was nothing to load, so the settings are placed in memory once the
    // state exists.
    if (!on_disk) *state_->settings.lock() = settings;
  }
  // Each app gets a grant for kLauncher under the current terms, so its calls pass pairing without
  // a question. Last use is set to kStart, which the once-a-minute test counts from.
  void start_paired(std::vector<std::string> apps = {kApp}) {
    Settings settings{true, {}};
    for (const auto& app : apps) settings.grants.push_back({app, kLauncher, kStart, kStart, kCurrentCovers});
    start(settings);
  }

  // Blocks the test thread until the answer is there. Use it just for calls that won't ask: nobody
  // could decide the question or move the clock meanwhile. Calls that ask go through call_later.
  Json call(std::string_view tool, std::string_view app = kApp, Json arguments = Json::object(),
            std::string launcher = kLauncher) {
    return dispatch_tool_call(tool, arguments, app, AppSession{state_, std::move(launcher)}, never_);
  }
  // Runs the call on its own thread, with the names copied into the task. The flag behind
  // `cancelled` is not copied and must outlive the call. The future's destructor waits for the
  // call to end, so a test has to decide, time out or cancel every question it opened, or it hangs
  // on leaving.
  std::future<Json> call_later(std::string tool, std::string app = kApp, const std::atomic<bool>* cancelled = nullptr) {
    return std::async(std::launch::async, [this, tool, app, cancelled] {
      return dispatch_tool_call(tool, Json::object(), app, AppSession{state_, kLauncher}, cancelled ? *cancelled : never_);
    });
  }

  std::vector<ConsentRequest> waiting() { return state_->consents.waiting(); }
  bool waiting_count(std::size_t count) {
    return eventually([&] { return waiting().size() == count; });
  }
  fs::path settings_file() const { return folder_ / kSettingsFileName; }
  std::vector<ActivityLogEntry> log() const { return load_activity_log(folder_ / kActivityLogFileName); }
  std::string file_text(const fs::path& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The order of these members matters: folder_ is built from dir_, and state_, which holds a
  // pointer to clock_, is released before clock_ goes.
  TempDir dir_;
  fs::path folder_ = dir_.path() / "app.vantrel";
  FakeClock clock_{kStart};
  std::shared_ptr<AiAppsState> state_;
  // Atomic because worker threads raise notices while the test thread reads the count.
  std::atomic<int> notices_{0};
  // How many grants the panel would read when told of the latest change.
  std::atomic<int> grants_at_notice_{-1};
  std::atomic<bool> never_{false};
  std::function<void()> on_notice_;
};

TEST_F(GateTest, UnknownNamesAndTheSwitchAnswerWithoutALogEntry) {
  start_paired();
  // Differs from the real tool just in its capital M: names are matched by exact case.
  const Json unknown = call("Machine_summary");
  EXPECT_TRUE(is_error(unknown));
  EXPECT_EQ(text_of(unknown), "Vantrel has no tool called “Machine_summary”.");
  state_->settings.lock()->enabled = false;
  EXPECT_EQ(text_of(call("machine_summary")), kSwitchedOff);
  // With the switch off, an unknown name still gets the unknown-tool answer, so the name is
  // checked before the switch.
  EXPECT_EQ(text_of(call("Machine_summary")), "Vantrel has no tool called “Machine_summary”.");
  EXPECT_FALSE(fs::exists(folder_ / kActivityLogFileName));
}

TEST_F(GateTest, ToolsWithoutTheirBodyFailAndNeverAsk) {
  start_paired();
  for (const char* tool : {"machine_summary", "app_connections", "propose_pipeline"}) {
    const Json result = call(tool, kApp, {{"app", "Firefox"}});
    EXPECT_TRUE(is_error(result)) << tool;
    EXPECT_EQ(text_of(result), commands::kNotAvailableYet) << tool;
  }
  EXPECT_EQ(notices_, 0);
  EXPECT_TRUE(waiting().empty());
  const auto entries = log();
  ASSERT_EQ(entries.size(), 3u);
  // The last call made comes first. All three carry the time kStart, so their order can't come
  // from the timestamps.
  EXPECT_EQ(entries[0], (ActivityLogEntry{kStart, kApp, "propose_pipeline", R"({"app":"Firefox"})", ActivityOutcome::failed}));
  EXPECT_EQ(entries[2].tool, "machine_summary");
}

TEST_F(GateTest, ThirtyCallsAMinutePerAppName) {
  // Every pair of name and launcher used below has its own grant. Without one, a call that got as
  // far as pairing would block this thread with nobody to answer.
  Settings settings{true,
                    {{kApp, kLauncher, kStart, kStart, 2}, {kApp, "/usr/bin/code", kStart, kStart, 2},
                     {kOtherApp, kLauncher, kStart, kStart, 2}}};
  start(settings, false);
  // The clock stands still, so all thirty calls are admitted at kStart and leave the window
  // together.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(text_of(call("list_apps")), commands::kNotAvailableYet) << i;
  EXPECT_EQ(text_of(call("list_apps")), kTooManyRequests);
  EXPECT_EQ(state_->activity_log.lock()->front().outcome, ActivityOutcome::rate_limited);
  // The count is the name's, from any launcher; another app has its own.
  EXPECT_EQ(text_of(call("list_apps", kApp, Json::object(), "/usr/bin/code")), kTooManyRequests);
  EXPECT_EQ(text_of(call("list_apps", kOtherApp)), commands::kNotAvailableYet);

  // Refused calls don't count: the window ends 60 s after the oldest admitted call.
  for (int second = 1; second <= 60; ++second) {
    clock_.advance(1s);
    EXPECT_EQ(text_of(call("list_apps")), kTooManyRequests) << second;
  }
  // The edge is inclusive: at kStart + 60'000 ms the calls from kStart still count, and at 60'001
  // ms they no longer do. Had the sixty refusals above counted, this call would be refused too.
  clock_.advance(1ms);
  EXPECT_EQ(text_of(call("list_apps")), commands::kNotAvailableYet);
}

TEST_F(GateTest, CallsThatArriveTogetherAskToPairOnce) {
  start({true, {}});
  auto first = call_later("list_apps");
  auto second = call_later("hardware");
  ASSERT_TRUE(waiting_count(1));
  // Makes sure the second call arrived while the question was open. Arriving after the decision,
  // it would simply find the grant and the test would prove nothing.
  ASSERT_TRUE(clock_.wait_for_waiters(2));  // one asks, the other waits its turn
  const ConsentRequest request = waiting()[0];
  EXPECT_EQ(request.id, fmt::format("q{}-0", kStart));
  EXPECT_EQ(request.kind, ConsentKind::pair);
  EXPECT_EQ(request.client, kApp);
  EXPECT_EQ(request.launcher, kLauncher);
  EXPECT_EQ(request.created_ms, kStart);
  EXPECT_EQ(request.expires_ms, kStart + 120'000);
  EXPECT_EQ(request.covers, std::vector<std::string>(std::begin(kPairingCovers), std::end(kPairingCovers)));
  EXPECT_EQ(request.excludes, std::vector<std::string>(std::begin(kPairingExcludes), std::end(kPairingExcludes)));
  EXPECT_EQ(notices_, 1);

  // Separates the time of asking from the time of the answer: the grant saved below carries kStart
  // + 5000, not the question's created_ms.
  clock_.advance(5s);
  ASSERT_TRUE(state_->consents.decide(request.id, true));
  EXPECT_EQ(text_of(first.get()), commands::kNotAvailableYet);
  EXPECT_EQ(text_of(second.get()), commands::kNotAvailableYet);
  // Told again once the grant is kept: the panel reads it then.
  EXPECT_EQ(notices_, 2);
  EXPECT_EQ(grants_at_notice_, 1);
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(load_ai_apps_settings(settings_file()).grants,
            (std::vector<Grant>{{kApp, kLauncher, kStart + 5000, kStart + 5000, kCurrentCovers}}));
  // A question can be decided once; a late second answer finds nothing and returns false.
  EXPECT_FALSE(state_->consents.decide(request.id, true));
}

TEST_F(GateTest, AnotherAppWaitsItsTurnToBeAsked) {
  start({true, {}});
  auto first = call_later("list_apps", kApp);
  ASSERT_TRUE(waiting_count(1));
  auto second = call_later("list_apps", kOtherApp);
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  EXPECT_EQ(waiting().size(), 1u);

  // Unanswered for two minutes: not paired, and the other app is asked next.
  clock_.advance(120s);
  // The caller reads the same text whether the question ran out or was declined, and both are
  // logged as not_paired.
  EXPECT_EQ(text_of(first.get()), fmt::format(kNotAllowed, kApp));
  // The size is tested first, so the index is never used on an empty list. The second question is
  // made only now and gets its own two minutes; the time spent queueing isn't taken from them.
  ASSERT_TRUE(eventually([&] { return waiting().size() == 1 && waiting()[0].client == kOtherApp; }));
  ASSERT_TRUE(state_->consents.decide(waiting()[0].id, false));
  EXPECT_EQ(text_of(second.get()), fmt::format(kNotAllowed, kOtherApp));
  const auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].outcome, ActivityOutcome::not_paired);
  EXPECT_EQ(entries[1].outcome, ActivityOutcome::not_paired);

  // Declined once, asked again next time.
  auto again = call_later("list_apps", kOtherApp);
  ASSERT_TRUE(waiting_count(1));
  ASSERT_TRUE(state_->consents.decide(waiting()[0].id, false));
  again.get();
}

TEST_F(GateTest, AGrantUnderOlderTermsIsAskedForAgainAndReplaced) {
  // The last number in a grant is the version of the terms it was given under. Zed's 2 is left
  // alone with its old times 5 and 6, while the 1 makes kApp ask again, and its grant is replaced,
  // not joined by a second one.
  start({true, {{"Zed", kLauncher, 5, 6, 2}, {kApp, kLauncher, 7, 8, 1}}});
  auto pending = call_later("list_apps");
  ASSERT_TRUE(waiting_count(1));
  ASSERT_TRUE(state_->consents.decide(waiting()[0].id, true));
  pending.get();
  EXPECT_EQ(load_ai_apps_settings(settings_file()).grants,
            (std::vector<Grant>{{"Zed", kLauncher, 5, 6, 2}, {kApp, kLauncher, kStart, kStart, kCurrentCovers}}));
}

TEST_F(GateTest, UseIsNotedAtMostOnceAMinute) {
  start_paired();
  const std::string before = file_text(settings_file());
  clock_.advance(30s);
  call("list_apps");
  EXPECT_EQ(file_text(settings_file()), before);
  // That makes 61 s since the last use on file, kStart. The call at 30 s left the file unchanged,
  // so it didn't restart the minute.
  clock_.advance(31s);
  call("list_apps");
  EXPECT_EQ(load_ai_apps_settings(settings_file()).grants[0].last_used_ms, kStart + 61'000);
}

TEST_F(GateTest, PerCallToolsAskEveryTimeOneQuestionPerApp) {
  start_paired({kApp, kOtherApp});
  std::atomic<int> prepared{0};
  // Works in two steps: the body runs before the question and supplies its title and text, and the
  // function it returns runs only once the user allows the call. That function outlives this body,
  // so it holds its own copy of the app name.
  PerCallBody run_flow = [&](const ToolCall& call) -> std::expected<PreparedCall, std::string> {
    ++prepared;
    std::string app(call.app);
    return PreparedCall{"Run the pipeline “Backup”", "Runs “Backup” now. Steps that ask first will still ask you.",
                        [app] { return std::expected<std::string, std::string>("started for " + app); }};
  };
  state_->tool_bodies[row_of("run_flow")] = run_flow;
  // Gives a second tool a per-call body, which is what makes it ask; the body's type decides that,
  // not the tool's name.
  state_->tool_bodies[row_of("get_pipeline")] = run_flow;

  auto first = call_later("run_flow", kApp);
  auto second = call_later("run_flow", kOtherApp);
  ASSERT_TRUE(waiting_count(2));
  const auto requests = waiting();
  // Made in the same millisecond, told apart by the counter.
  EXPECT_EQ(requests[0].id, fmt::format("q{}-0", kStart));
  EXPECT_EQ(requests[1].id, fmt::format("q{}-1", kStart));
  EXPECT_EQ(requests[0].kind, ConsentKind::call);
  EXPECT_EQ(requests[0].tool, "run_flow");
  EXPECT_EQ(requests[0].title, "Run the pipeline “Backup”");

  // While its question waits, the app's next per-call tool is refused at
  // once; its other tools, and other apps, go ahead.
  EXPECT_EQ(text_of(call("get_pipeline", kApp)), kAnotherRequestWaiting);
  EXPECT_EQ(log()[0].outcome, ActivityOutcome::failed);
  EXPECT_EQ(text_of(call("machine_summary", kApp)), commands::kNotAvailableYet);
  // Just the two waiting calls were prepared: the refused get_pipeline was turned away before its
  // body ran.
  EXPECT_EQ(prepared, 2);

  // The two calls race, so either app may hold the first id. The questions are found by client,
  // not by position.
  const auto mine = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.client == kApp; });
  const auto theirs = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.client == kOtherApp; });
  ASSERT_TRUE(state_->consents.decide(mine->id, false));
  ASSERT_TRUE(state_->consents.decide(theirs->id, true));
  EXPECT_EQ(text_of(first.get()), kUserDeclined);
  const Json allowed = second.get();
  EXPECT_FALSE(is_error(allowed));
  EXPECT_EQ(text_of(allowed), "started for Cursor");
  auto entries = log();
  // The two calls also finish in either order. This picks whichever of the two newest entries
  // isn't the answered one and expects it to be the decline.
  EXPECT_EQ(entries[0].outcome == ActivityOutcome::answered ? entries[1].outcome : entries[0].outcome,
            ActivityOutcome::declined);

  auto unanswered = call_later("run_flow", kApp);
  ASSERT_TRUE(waiting_count(1));
  // Moved as soon as the question shows, maybe before its wait began: it is
  // due two minutes after it was asked all the same.
  clock_.advance(120s);
  EXPECT_EQ(text_of(unanswered.get()), kUserDidNotAnswer);
  // Running out of time has its own text for the app, but the log keeps it as declined.
  EXPECT_EQ(log()[0].outcome, ActivityOutcome::declined);
}

// Telling the window of a question can take a while: it is still due when
// it says it expires, not that long after the telling ended.
TEST_F(GateTest, AQuestionIsDueWhenItSaysEvenIfTellingOfItTookTheWholeWait) {
  start_paired();
  state_->tool_bodies[row_of("run_flow")] = PerCallBody([](const ToolCall&) -> std::expected<PreparedCall, std::string> {
    return PreparedCall{"Run the pipeline “Backup”", "Runs “Backup” now.",
                        [] { return std::expected<std::string, std::string>("started"); }};
  });
  // Moves the clock from inside the first notice, before the call begins to wait. A wait counted
  // from its own start would then last another two minutes that never pass. Later notices, such as
  // the one for the question's removal, must not move it again.
  on_notice_ = [this, once = true]() mutable {
    if (std::exchange(once, false)) clock_.advance(120s);
  };
  // Declared before the future so that it outlives the call that reads it.
  std::atomic<bool> gone{false};
  auto pending = call_later("run_flow", kApp, &gone);
  // A limit in real time, since a wrong wait on the fake clock would never end. Setting the flag
  // and waking the waiters lets the call return; otherwise the future's destructor would block
  // after FAIL.
  if (pending.wait_for(10s) != std::future_status::ready) {
    gone = true;
    state_->consents.wake();
    FAIL() << "the question waited on past the two minutes it showed";
  }
  EXPECT_EQ(text_of(pending.get()), kUserDidNotAnswer);
}

TEST_F(GateTest, AQuestionGoesWithItsCall) {
  start({true, {}});
  std::atomic<bool> gone{false};
  auto pending = call_later("list_apps", kApp, &gone);
  ASSERT_TRUE(waiting_count(1));
  // The flag is set before the wake: a waiter woken first could look, find the call still wanted
  // and go back to sleep.
  gone = true;
  state_->consents.wake();
  EXPECT_EQ(text_of(pending.get()), fmt::format(kNotAllowed, kApp));
  EXPECT_TRUE(waiting().empty());
  // One notice for the question appearing and one for it going away.
  EXPECT_EQ(notices_, 2);
}

TEST_F(GateTest, SwitchingOffDeclinesWhatWaits) {
  start({true, {}});
  auto pending = call_later("list_apps");
  ASSERT_TRUE(waiting_count(1));
  state_->settings.lock()->enabled = false;
  // Clearing the flag alone wakes nobody. This call, made with the switch off, declines the
  // waiting question and leaves the listener status at its default.
  start_mcp_listener(state_);
  EXPECT_EQ(text_of(pending.get()), fmt::format(kNotAllowed, kApp));
  EXPECT_TRUE(waiting().empty());
  EXPECT_EQ(*state_->listener_status.lock(), ListenerStatus{});
}

TEST_F(GateTest, AnswersAreWrittenAsTheirToolWritesThem) {
  start_paired();
  DirectBody apps = [](const ToolCall&) -> std::expected<Json, std::string> {
    return Json{{"sorted_by", "cpu"}, {"running_apps", 3}, {"apps", Json::array()}};
  };
  state_->tool_bodies[row_of("list_apps")] = apps;
  state_->tool_bodies[row_of("list_step_types")] = apps;
  state_->tool_bodies[row_of("hardware")] = DirectBody(
      [](const ToolCall&) -> std::expected<Json, std::string> { return std::unexpected("No GPU was found."); });
  state_->tool_bodies[row_of("propose_action")] =
      SuggestionBody([](const ToolCall&) -> std::expected<SuggestionAnswer, std::string> {
        // A suggestion body names its own log outcome, here card_shown instead of answered.
        return SuggestionAnswer{{{"id", "a1"}}, ActivityOutcome::card_shown};
      });

  // The keys come out in alphabetical order, not as inserted. The two tools share one body, so the
  // indented and the compact layout depend on the tool and not on its answer.
  EXPECT_EQ(text_of(call("list_apps")), "{\n  \"apps\": [],\n  \"running_apps\": 3,\n  \"sorted_by\": \"cpu\"\n}");
  EXPECT_EQ(text_of(call("list_step_types")), R"({"apps":[],"running_apps":3,"sorted_by":"cpu"})");
  const Json failed = call("hardware");
  EXPECT_TRUE(is_error(failed));
  EXPECT_EQ(text_of(failed), "No GPU was found.");
  EXPECT_EQ(text_of(call("propose_action")), "{\n  \"id\": \"a1\"\n}");
  const auto entries = log();
  EXPECT_EQ(entries[0].outcome, ActivityOutcome::card_shown);
  EXPECT_EQ(entries[1].outcome, ActivityOutcome::failed);
  EXPECT_EQ(entries[2].outcome, ActivityOutcome::answered);
}

}  // namespace
}  // namespace vantrel::mcp_server
