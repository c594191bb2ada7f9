#include "ai/ollama_restart.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/local_ai_switches.hpp"
#include "ai/ollama_client.hpp"
#include "ai/ollama_server.hpp"
#include "base/files.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/workflow_rows.hpp"
#include "support/child_process.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_ollama_install.hpp"
#include "support/ollama_double.hpp"
#include "support/peer_waits.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeOllamaInstall;

TEST(OllamaUserUnit, TakesTheUsersOwnServiceFromTheCgroup) {
  struct Case {
    const char* cgroup;
    std::optional<std::string> unit;
  };
  // The unit counts when it sits below the manager of uid 1000 and is a service whose name isn't a
  // desktop launch's app- form. In the seventh case, with several hierarchies, the systemd line
  // names it although the 0:: line is just the root.
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/ollama.service\n", "ollama.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/run-u42.service\n", "run-u42.service"},
      // A desktop launch, a terminal's scope and another user's manager are not services of ours.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.service\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-ollama-4242.scope\n", std::nullopt},
      {"0::/user.slice/user-1001.slice/user@1001.service/app.slice/ollama.service\n", std::nullopt},
      {"0::/system.slice/ollama.service\n", std::nullopt},
      {"12:pids:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/ollama.service\n0::/\n",
       "ollama.service"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_unit_in_cgroup(c.cgroup, 1000), c.unit) << c.cgroup;

  // A directory in the place of /proc lets the lookup run on made-up pids; 78 has no entry there,
  // which gives nullopt.
  testing::TempDir proc;
  std::filesystem::create_directories(proc.path() / "77");
  std::ofstream(proc.path() / "77" / "cgroup")
      << "0::/user.slice/user-1000.slice/user@1000.service/app.slice/ollama.service\n";
  EXPECT_EQ(user_unit_for_pid(77, 1000, proc.path()), "ollama.service");
  EXPECT_EQ(user_unit_for_pid(78, 1000, proc.path()), std::nullopt);
}

TEST(OllamaUserUnit, FindsTheUnitSystemdRunStarted) {
  if (!testing::run_command("systemctl --user show-environment >/dev/null 2>&1 && echo yes")
           .value_or("")
           .starts_with("yes")) {
    GTEST_SKIP() << "no systemd user manager runs here";
  }
  const std::string unit = fmt::format("vantrel-test-{}.service", ::getpid());
  ASSERT_TRUE(testing::run_command(fmt::format("systemd-run --user --unit={} sleep 30 >/dev/null 2>&1", unit)));
  auto pid = testing::run_command(fmt::format("systemctl --user show -p MainPID --value {}", unit));
  ASSERT_TRUE(pid);
  EXPECT_EQ(user_unit_for_pid(std::stoul(*pid), ::getuid()), unit);
  testing::run_command(fmt::format("systemctl --user stop {} >/dev/null 2>&1", unit));
}

TEST(OllamaRestartChecks, OfflineWinsOverARemoteAddress) {
  testing::TempDir dir;
  auto ai = load_ai_state(dir.path());
  // The address stays remote when offline is set below, so both reasons to refuse then hold and
  // the offline message has to come first.
  ai->settings.lock()->ollama_url = "http://192.0.2.10:11434";
  EXPECT_EQ(check_restartable(*ai), std::unexpected(std::string(
                                        "Ollama runs at http://192.0.2.10:11434, not on this computer, so Vantrel "
                                        "can't restart it.")));
  ai->settings.lock()->ollama_offline = true;
  EXPECT_EQ(check_restartable(*ai), std::unexpected(std::string(kOllamaOffline)));
  EXPECT_EQ(ai->restarts.load(), 0u);
  // A restart refused by these checks leaves the counter alone; one that gets past them adds two,
  // as the tests further down show.
  EXPECT_FALSE(ai_restart_ollama(*ai, false).has_value());
  EXPECT_EQ(ai->restarts.load(), 0u);
}

// Real servers on a port of their own, signalled by pid; only as pid 1 of a
// pid namespace of their own, where every process is one the test started.
class OllamaServerProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // As pid 1 this process also inherits orphans, and its end takes down the whole namespace with
    // any server left over. A skip in SetUp keeps the test body from running.
    if (::getpid() != 1) GTEST_SKIP() << "runs only as pid 1 of its own pid namespace";
    ai_->settings.lock()->ollama_url = base_;
  }
  // The stand-in serving at base_, started as the program starts it.
  void start_server(FakeOllamaInstall& install, std::vector<ServerSetting> settings = {}) {
    ASSERT_TRUE(start_ollama_process(OllamaInstall{install.program()}, ollama_host_override(base_), std::nullopt,
                                     settings));
    // Starting a process says nothing about its readiness, so this waits until the server answers
    // a version request.
    ASSERT_TRUE(testing::wait_until([&] { return ollama_version(ollama_base_url(*ai_)).has_value(); }, 25ms));
  }
  std::uint32_t server_pid(const FakeOllamaInstall& install) {
    // A newer server writes its own pid to the same record, so a test must call this before the
    // restart to keep the old one.
    return (*install.read("serve-record.json"))["pid"].get<std::uint32_t>();
  }

  // The order of these fields matters: base_ is built from port_, HOME points into data_, and the
  // state is loaded after HOME and PATH are replaced.
  std::uint16_t port_ = testing::closed_port();
  std::string base_ = fmt::format("http://127.0.0.1:{}", port_);
  testing::TempDir data_;
  testing::ScopedEnv home_{"HOME", data_.path().c_str()};
  testing::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  std::shared_ptr<Ai> ai_ = load_ai_state(data_.path());
};

TEST_F(OllamaServerProcesses, NothingOnThePortStartsFreshOrSaysNotInstalled) {
  // The plan is to start one, but with no program to be found the restart ends as notInstalled.
  // That is an answer, not an error, and the counter still moves.
  EXPECT_EQ(write_json(write_restart_plan(*plan_ollama_restart(base_))),
            R"({"how":"start","job":null,"settingsReadable":true})");
  EXPECT_EQ(write_json(*ai_restart_ollama(*ai_, false)), R"({"state":"notInstalled"})");
  EXPECT_EQ(ai_->restarts.load(), 2u);
}

TEST_F(OllamaServerProcesses, ARestartCarriesTheOldServersSettings) {
  FakeOllamaInstall install;
  start_server(install, {{"OLLAMA_KEEP_ALIVE", "7m"}});
  const auto old_pid = server_pid(install);
  EXPECT_EQ(write_json(write_restart_plan(*plan_ollama_restart(base_))),
            R"({"how":"server","job":null,"settingsReadable":true})");
  auto answer = ai_restart_ollama(*ai_, false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["state"], "started");
  EXPECT_EQ(ai_->restarts.load(), 2u);
  const auto record = install.read("serve-record.json");
  EXPECT_NE((*record)["pid"].get<std::uint32_t>(), old_pid);
  EXPECT_EQ((*record)["env"]["OLLAMA_KEEP_ALIVE"], "7m");
  EXPECT_EQ((*record)["env"]["OLLAMA_HOST"], fmt::format("127.0.0.1:{}", port_));
  // What the kernel holds for the new server, not only what it wrote down.
  const auto environ_bytes =
      read_file(fmt::format("/proc/{}/environ", (*record)["pid"].get<std::uint32_t>()), 1 << 20);
  ASSERT_TRUE(environ_bytes);
  // Entries in environ end in a null byte. Including it checks the whole value: without it 7m0s
  // would match as well.
  EXPECT_NE(environ_bytes->find(std::string("OLLAMA_KEEP_ALIVE=7m") + '\0'), std::string::npos);
  EXPECT_NE(environ_bytes->find(fmt::format("OLLAMA_HOST=127.0.0.1:{}", port_) + '\0'), std::string::npos);
  // A dead process not yet waited for would still accept signal 0, so this also shows that the old
  // server was reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(old_pid), 0), 0);
  auto restarted = restarted_addresses();
  EXPECT_NE(std::find(restarted.begin(), restarted.end(), base_), restarted.end());
}

TEST_F(OllamaServerProcesses, SettingsThatCantBeReadStopTheRestartBeforeAnySignal) {
  FakeOllamaInstall install;
  // 2 MiB, in pieces under the kernel's 128 KiB for one variable; the stack
  // limit the server inherits makes room for it.
  std::vector<ServerSetting> bulky;
  // 21 pieces of 100 KiB make 2,100 KiB, just over 2 MiB.
  for (int i = 0; i < 21; ++i) bulky.push_back({fmt::format("OLLAMA_FILL{}", i), std::string(100 * 1024, 'x')});
  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  // Linux allows arguments and environment at most a quarter of the soft stack limit: 8 MiB would
  // give 2 MiB, too little here. The hard limit stays as it is, since raising it needs privilege.
  const rlimit roomy{std::max<rlim_t>(stack.rlim_cur, 64 << 20), stack.rlim_max};
  ::setrlimit(RLIMIT_STACK, &roomy);
  start_server(install, bulky);
  ::setrlimit(RLIMIT_STACK, &stack);
  const auto old_pid = server_pid(install);
  EXPECT_EQ(write_json(write_restart_plan(*plan_ollama_restart(base_))),
            R"({"how":"server","job":null,"settingsReadable":false})");
  // Asked to keep the settings, the restart refuses instead of losing them, and signal 0 below
  // shows the old server still running.
  EXPECT_EQ(ai_restart_ollama(*ai_, false), std::unexpected(std::string(kSettingsUnread)));
  EXPECT_EQ(ai_->restarts.load(), 2u);
  EXPECT_EQ(::kill(static_cast<pid_t>(old_pid), 0), 0);
  // With the defaults chosen, nothing needs reading.
  auto answer = ai_restart_ollama(*ai_, true);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["state"], "started");
  EXPECT_EQ(ai_->restarts.load(), 4u);
}

TEST_F(OllamaServerProcesses, AServerIgnoringTheQuitRequestIsKilled) {
  FakeOllamaInstall install{"ignore-term"};
  start_server(install);
  const auto old_pid = server_pid(install);
  // The short quit wait brings the kill forward; the other waits keep their defaults.
  auto answer = ai_restart_ollama(*ai_, true, {.quit = 300ms});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["state"], "started");
  EXPECT_NE(server_pid(install), old_pid);
  EXPECT_EQ(ai_->restarts.load(), 2u);
}

TEST_F(OllamaServerProcesses, APortStillHeldAfterTheKillIsTheRestartsError) {
  FakeOllamaInstall install{"hand-off"};
  start_server(install);
  const auto old_pid = server_pid(install);
  // The old server dies, but another process has taken over its listening port, so killing the
  // known pid doesn't free it. The heir's record names the one pid left listening.
  EXPECT_EQ(ai_restart_ollama(*ai_, true, {.quit = 300ms, .kill = 300ms}),
            std::unexpected(fmt::format("Ollama didn't quit: port {} is still in use.", port_)));
  EXPECT_EQ(ai_->restarts.load(), 2u);
  EXPECT_NE(::kill(static_cast<pid_t>(old_pid), 0), 0);
  const auto heir = install.wait_for("heir-record.json");
  ASSERT_TRUE(heir);
  EXPECT_EQ(*port_listener_pids(port_), std::vector<std::uint32_t>{(*heir)["pid"].get<std::uint32_t>()});
}

TEST_F(OllamaServerProcesses, AnotherProgramOnThePortIsLeftAlone) {
  auto nc = testing::ChildProcess::start({"nc", "-lk", "127.0.0.1", std::to_string(port_)});
  ASSERT_TRUE(nc);
  const auto listening = testing::wait_listening(*nc, "nc", port_);
  ASSERT_TRUE(listening) << listening.error();
  const std::string sentence = fmt::format("Another program is using port {}.", port_);
  // The plan already fails, and the restart must fail with the same sentence. It counts as an
  // attempt all the same, and nc is still alive afterwards.
  EXPECT_EQ(plan_ollama_restart(base_), std::unexpected(sentence));
  EXPECT_EQ(ai_restart_ollama(*ai_, false), std::unexpected(sentence));
  EXPECT_EQ(ai_->restarts.load(), 2u);
  EXPECT_EQ(::kill(nc->pid(), 0), 0);

  // Going Offline says so at once, and leaves it running.
  testing::StoreFixture store;
  Pipelines pipelines;
  pipelines.store = store.shared();
  auto offline = ollama_set_offline(*ai_, pipelines, {}, kQuitWait);
  ASSERT_TRUE(offline.has_value()) << offline.error();
  EXPECT_EQ(offline->note,
            fmt::format("Another program is using port {}, so Vantrel couldn't tell Ollama to unload its models.", port_));
  EXPECT_EQ(::kill(nc->pid(), 0), 0);
}

TEST_F(OllamaServerProcesses, OfflineAsksTheServerToQuit) {
  testing::StoreFixture store;
  Pipelines pipelines;
  pipelines.store = store.shared();
  {
    FakeOllamaInstall obeys;
    start_server(obeys);
    auto answer = ollama_set_offline(*ai_, pipelines, {}, kQuitWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->note, std::nullopt);
    EXPECT_TRUE(port_listener_pids(port_)->empty());
  }
  ASSERT_TRUE(ollama_set_online(*ai_, pipelines, {}, {}).has_value());
  FakeOllamaInstall ignores{"ignore-term"};
  start_server(ignores);
  // The server will not go, so a wait of one second is enough. Offline succeeds anyway, with a
  // note that Ollama still answers.
  auto answer = ollama_set_offline(*ai_, pipelines, {}, 1s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->note, "Ollama is still answering: something keeps it running (for example its systemd "
                          "service). Its models were unloaded, and Vantrel won't use it while it's offline.");
}

TEST_F(OllamaServerProcesses, OnlineWhileOfflineStillWaitsKeepsOnlinesLaunchState) {
  testing::StoreFixture store;
  Pipelines pipelines;
  pipelines.store = store.shared();
  // An Ollama that ignores the request to quit keeps Offline waiting.
  FakeOllamaInstall ignores{"ignore-term"};
  start_server(ignores);
  auto offline = std::async(std::launch::async, [&] { return ollama_set_offline(*ai_, pipelines, {}, 3s); });
  // Online must come second, so this polls for up to five seconds (1000 times 5 ms) until Offline
  // has set its flag.
  for (int i = 0; i < 1000 && !ai_settings(*ai_).ollama_offline; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ai_settings(*ai_).ollama_offline) << "Offline never began";
  auto online = ollama_set_online(*ai_, pipelines, {}, {});
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(write_json(online->launch), R"({"state":"idle"})");
  // If Offline had already finished, the two would not have overlapped and the checks below would
  // prove nothing.
  ASSERT_EQ(offline.wait_for(0s), std::future_status::timeout) << "Offline didn't wait";
  ASSERT_TRUE(offline.get().has_value());
  // Offline ends its wait after Online has written its state and must not overwrite it.
  EXPECT_FALSE(ai_settings(*ai_).ollama_offline);
  EXPECT_EQ(*ai_->launch.lock(), (LaunchState{LaunchKind::idle, {}}));
}

TEST_F(OllamaServerProcesses, OfflineWhileOnlineStartsTheServerWins) {
  testing::StoreFixture store;
  Pipelines pipelines;
  pipelines.store = store.shared();
  pipelines.engine.catalogue = testing::fake_kinds();
  testing::GraphBuilder graph("a", "Summaries");
  Workflow summaries = graph.trigger("t").node("s0", "test.ai").edge("t", "s0").build();
  summaries.enabled = false;
  ASSERT_TRUE(save_workflow(store.access().db(), summaries));
  {
    // The starting point is a pipeline paused by an earlier Offline: disabled in the store and
    // listed as paused. The block gives the lock back before Online needs it.
    auto settings = ai_->settings.lock();
    settings->ollama_offline = true;
    settings->ollama_paused_pipelines = {"a"};
  }
  FakeOllamaInstall install;
  const std::string path = install.bin().string() + ":/usr/bin:/bin";
  testing::ScopedEnv found{"PATH", path.c_str()};

  auto online = std::async(std::launch::async, [&] { return ollama_set_online(*ai_, pipelines, {}, {"a"}); });
  // Going Offline once the server was started, whether or not it listens yet.
  ASSERT_TRUE(install.wait_for("serve-record.json"));
  auto offline = ollama_set_offline(*ai_, pipelines, {}, kQuitWait);
  ASSERT_TRUE(offline.has_value());
  ASSERT_EQ(online.wait_for(5s), std::future_status::ready);
  auto answer = online.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->launch, Json::parse(R"({"state":"offline"})"));
  EXPECT_EQ(launch_state(*ai_).kind, LaunchKind::offline);
  // Online's server must not outlive the switch: the port has to come free, the pipeline stays
  // disabled, and it stays on the paused list.
  EXPECT_TRUE(wait_port_free(port_, 3s));
  EXPECT_FALSE((*get_workflow(store.access().db(), "a"))->enabled);
  EXPECT_EQ(ai_settings(*ai_).ollama_paused_pipelines, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vantrel::ai
