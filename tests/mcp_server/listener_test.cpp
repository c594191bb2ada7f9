// The listener on mcp.sock in a private data folder, with raw sockets and
// socat as peers.
#include "mcp_server/listener.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/bridge.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/session.hpp"
#include "mcp_server/settings.hpp"
#include "support/fake_clock.hpp"
#include "support/own_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::time_left;
using testing::wait_until;

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"Claude","version":"1.0"}}})";
constexpr char kListApps[] = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps"}})";

// What the kernel calls this test program: the launcher of the peers it starts.
using testing::this_program;
std::string socat_program() { return fs::canonical("/usr/bin/socat").string(); }

// socat between a pipe pair and mcp.sock: what it is sent goes out as written.
class SocatPeer {
 public:
  explicit SocatPeer(const fs::path& socket) {
    mcp::ChildCommand command;
    command.program = "/usr/bin/socat";
    command.args = {"-", "UNIX-CONNECT:" + socket.string()};
    auto child = mcp::ChildProcess::start(command);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    child_.emplace(std::move(*child));
    output_ = std::make_unique<mcp::LineReader>(child_->stdout_fd());
  }
  ~SocatPeer() { child_->end(system_clock()); }

  // In one write; the last line gets its line feed here.
  void send(std::string_view lines) { EXPECT_TRUE(mcp::LineWriter(child_->stdin_fd()).write_line(lines)); }
  // The next line from the server; none when it closed the connection.
  std::optional<std::string> next() {
    auto line = output_->next(mcp::kMaxMessageBytes, time_left());
    EXPECT_TRUE(line) << line.error();
    return line ? *line : std::nullopt;
  }
  void close_input() { child_->close_stdin(); }

 private:
  std::optional<mcp::ChildProcess> child_;
  std::unique_ptr<mcp::LineReader> output_;
};

class ListenerTest : public ::testing::Test {
 protected:
  ~ListenerTest() override {
    if (state_) shut_down_ai_apps(*state_);
  }

  void start(Clock& clock = system_clock(), fs::path bridge_program = {}) {
    AiAppsOptions options;
    options.data_dir = folder_;
    options.clock = &clock;
    options.announce = [this] { ++notices_; };
    options.quit = quit_;
    options.bridge_program = std::move(bridge_program);
    state_ = load_ai_apps_state(std::move(options));
    state_->settings.lock()->enabled = true;
    start_mcp_listener(state_);
  }
  void switch_off() {
    state_->settings.lock()->enabled = false;
    start_mcp_listener(state_);
  }
  ListenerStatus status() { return *state_->listener_status.lock(); }
  bool listening() {
    return wait_until([&] { return status().listening; });
  }
  // The notice follows what it tells of, from another thread.
  bool noticed(int count) {
    return wait_until([&] { return notices_ == count; });
  }

  TempDir dir_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  fs::path folder_ = dir_.path() / "data" / "app.vantrel";
  fs::path socket_ = folder_ / "run" / "mcp.sock";
  std::shared_ptr<QuitSignal> quit_ = std::make_shared<QuitSignal>();
  std::shared_ptr<AiAppsState> state_;
  std::atomic<int> notices_{0};
  // For a test whose listener lives until the fixture ends it.
  testing::FakeClock frozen_clock_;
};

TEST_F(ListenerTest, SilentConnectionsKeepNoAppOutAndTheNinthAppIsToldWhy) {
  start(system_clock(), socat_program());
  ASSERT_TRUE(listening());
  EXPECT_TRUE(noticed(1));
  // Eight connections that never say Hello hold no session slot.
  std::vector<Connection> silent;
  for (int i = 0; i < 8; ++i) {
    auto connection = connect_local_socket(socket_, time_left());
    ASSERT_TRUE(connection);
    silent.push_back(std::move(*connection));
  }
  const std::string opening = hello_line(this_program()) + kInitialize;
  std::vector<std::unique_ptr<SocatPeer>> apps;
  for (int i = 0; i < 8; ++i) {
    apps.push_back(std::make_unique<SocatPeer>(socket_));
    apps.back()->send(opening);
    auto answer = apps.back()->next();
    ASSERT_TRUE(answer) << "app " << i;
    EXPECT_EQ(parse_json(*answer).value()["result"]["serverInfo"]["name"], "Vantrel") << "app " << i;
  }
  // Eight apps are served: the ninth is told so, and its connection ends.
  SocatPeer ninth(socket_);
  ninth.send(hello_line(this_program()) + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
             kInitialize);
  auto refused = ninth.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(parse_json(*refused).value(),
            (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", kTooManyAppsCode}, {"message", kTooManyApps}}}}));
  EXPECT_EQ(ninth.next(), std::nullopt);

  // When one of the eight ends, the next app is served.
  apps.pop_back();
  EXPECT_TRUE(wait_until([&] {
    SocatPeer next(socket_);
    next.send(opening);
    auto answer = next.next();
    return answer && parse_json(*answer).value()["result"].is_object();
  }));
}

TEST_F(ListenerTest, WaitsOutAnotherCopyForTenSecondsThenSaysSo) {
  auto other = bind_local_socket(SocketKind::mcp);
  ASSERT_TRUE(std::holds_alternative<LocalListener>(other));
  testing::FakeClock clock;
  start(clock);
  // A try every 250 ms: the 41st, at 10 s, is the last.
  for (std::size_t tries = 1; tries <= 40; ++tries) {
    ASSERT_TRUE(clock.wait_for_waits_begun(tries)) << tries;
    EXPECT_EQ(status(), ListenerStatus{});
    clock.advance(kBindRetryPause);
  }
  ASSERT_TRUE(wait_until([&] { return status().error.has_value(); }));
  EXPECT_EQ(status(), (ListenerStatus{kAnotherCopyListening, true, false}));
  EXPECT_TRUE(wait_listener_ended(*state_, time_left()));
  EXPECT_EQ(notices_, 1);
}

TEST_F(ListenerTest, SwitchedOffWhileWaitingItLeavesNoSocket) {
  std::optional<BindResult> other = bind_local_socket(SocketKind::mcp);
  testing::FakeClock clock;
  start(clock);
  ASSERT_TRUE(clock.wait_for_waits_begun(1));
  switch_off();
  other.reset();
  EXPECT_TRUE(wait_listener_ended(*state_, time_left()));
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_EQ(status(), ListenerStatus{});
  EXPECT_EQ(notices_, 0);
}

TEST_F(ListenerTest, QuittingRemovesTheSocket) {
  start();
  ASSERT_TRUE(listening());
  EXPECT_EQ(testing::file_mode(socket_), 0600u);
  quit_->set();
  EXPECT_TRUE(wait_listener_ended(*state_, time_left()));
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(ListenerTest, TheHelloComesFirstAndAlone) {
  start(system_clock(), socat_program());
  ASSERT_TRUE(listening());
  const std::string hello = hello_line(this_program());
  {
    // The Hello and the opening in one write: the opening is still answered.
    SocatPeer peer(socket_);
    peer.send(hello + kInitialize);
    auto answer = peer.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(parse_json(*answer).value()["result"]["serverInfo"]["name"], "Vantrel");
  }
  // One byte over the limit, its line feed included.
  const std::string padding(kHelloMaxBytes + 1 - hello_line("").size(), 'x');
  const std::string longest = R"({"vantrelMcpBridge":1,"launcher":")" + padding + "\"}";
  ASSERT_EQ(longest.size() + 1, kHelloMaxBytes + 1);
  for (const std::string& first : {R"({"vantrelMcpBridge":2,"launcher":")" + this_program() + "\"}",
                                   longest, std::string("hello")}) {
    SocatPeer peer(socket_);
    peer.send(first + "\n" + kInitialize);
    EXPECT_EQ(peer.next(), std::nullopt) << first.substr(0, 60);
  }
}

TEST_F(ListenerTest, ALineOverTheLimitIsDroppedAndTheSessionGoesOn) {
  start(system_clock(), socat_program());
  ASSERT_TRUE(listening());
  SocatPeer peer(socket_);
  peer.send(hello_line(this_program()) + std::string(kSessionLineMax + 1, 'x') + "\n" + kInitialize);
  auto answer = peer.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(parse_json(*answer).value()["id"], 1);
}

TEST_F(ListenerTest, OnlyABridgeOfThisProgramSpeaksForAnApp) {
  start();  // bridges are copies of this test program
  state_->settings.lock()->grants.push_back({"Claude", this_program(), 1, 1, kCurrentCovers});
  ASSERT_TRUE(listening());
  SocatPeer impostor(socket_);
  impostor.send(hello_line(this_program()) + kInitialize);
  EXPECT_EQ(impostor.next(), std::nullopt);
}

TEST_F(ListenerTest, AQuestionGoesWithItsSession) {
  start(system_clock(), socat_program());
  ASSERT_TRUE(listening());
  const std::string opening = hello_line(this_program()) + kInitialize + "\n" + kListApps;
  auto asks = [&](SocatPeer& peer) {
    peer.send(opening);
    EXPECT_TRUE(peer.next());  // the opening's answer
    return wait_until([&] { return state_->consents.waiting().size() == 1; });
  };

  // The app goes away while it is asked to pair.
  {
    SocatPeer peer(socket_);
    ASSERT_TRUE(asks(peer));
    EXPECT_TRUE(noticed(2));
    peer.close_input();
    EXPECT_TRUE(wait_until([&] { return state_->consents.waiting().empty(); }));
    EXPECT_TRUE(noticed(3));
  }

  // AI apps are switched off: the question is declined and the session closed.
  SocatPeer peer(socket_);
  ASSERT_TRUE(asks(peer));
  switch_off();
  EXPECT_TRUE(state_->consents.waiting().empty());
  EXPECT_EQ(peer.next(), std::nullopt);
  EXPECT_TRUE(wait_listener_ended(*state_, time_left()));
  EXPECT_FALSE(fs::exists(socket_));
}

std::string call_line(int id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"("}})" + "\n";
}

// This test program speaks for two apps over its own connections: it is the
// bridge program here, and the launcher is whatever started it.
TEST_F(ListenerTest, OneAppsFloodQueuesNothingAndDelaysNoOtherApp) {
  // The whole flood falls in one minute of the rate limit, however long it
  // takes to send (over a minute in the sanitizer build).
  start(frozen_clock_, fs::canonical(this_program()));
  const std::string launcher = launcher_name(::getpid());
  state_->settings.lock()->grants = {{"Flood", launcher, 1, 1, kCurrentCovers}, {"Calm", launcher, 1, 1, kCurrentCovers}};
  ASSERT_TRUE(listening());
  auto open_as = [&](std::string_view app) {
    auto connection = connect_local_socket(socket_, time_left());
    EXPECT_TRUE(connection);
    std::string opening = kInitialize;
    opening.replace(opening.find("Claude"), 6, app);
    EXPECT_TRUE(connection->write_all(hello_line(launcher) + opening + "\n", time_left()));
    return std::move(*connection);
  };
  Connection calm = open_as("Calm");
  mcp::LineReader calm_answers(calm.fd());
  ASSERT_TRUE(calm_answers.next(mcp::kMaxMessageBytes, time_left()).value_or(std::nullopt));
  Connection flood = open_as("Flood");
  mcp::LineReader flood_answers(flood.fd());
  ASSERT_TRUE(flood_answers.next(mcp::kMaxMessageBytes, time_left()).value_or(std::nullopt));

  constexpr int kFlood = 300'000;
  const std::size_t before = testing::own_memory_now();
  std::atomic<std::size_t> peak{before};
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      peak = std::max<std::size_t>(peak, testing::own_memory_now());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread reading([&] {
    while (answered < kFlood) {
      auto line = flood_answers.next(mcp::kMaxMessageBytes, time_left());
      if (!line || !*line) return;
      ++answered;
    }
  });
  std::thread writing([&] {
    std::string batch;
    for (int id = 1; id <= kFlood; ++id) {
      batch += call_line(id, "list_apps");
      if (id % 1000 == 0) {
        if (!flood.write_all(batch, time_left())) return;
        batch.clear();
      }
    }
  });

  ASSERT_TRUE(wait_until([&] { return answered > kFlood / 10; }));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(calm.write_all(call_line(2, "list_apps"), time_left()));
  auto answer = calm_answers.next(mcp::kMaxMessageBytes, time_left());
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(parse_json(**answer).value()["id"], 2);
  std::cout << "the other app's call, during the flood: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0 << " ms\n";
  EXPECT_LT(took, 1s);

  writing.join();
  reading.join();
  done = true;
  watcher.join();
  EXPECT_EQ(answered, kFlood);
  std::cout << "memory during the flood: at most " << (peak - before) / 1024 << " KiB above where it started\n";
  EXPECT_LT(peak - before, 20u * 1024 * 1024) << "grew from " << before / 1024 / 1024 << " MB";

  // The refusals are one counted entry, written by the time the session ends.
  { auto gone = std::move(flood); }
  std::vector<ActivityLogEntry> log;
  auto one_counted_run = [&] {
    log = load_activity_log(folder_ / kActivityLogFileName);
    auto refused = [](const ActivityLogEntry& entry) {
      return entry.client == "Flood" && entry.outcome == ActivityOutcome::rate_limited;
    };
    auto run = std::find_if(log.begin(), log.end(), refused);
    return std::count_if(log.begin(), log.end(), refused) == 1 && run->count == kFlood - kCallsPerMinute;
  };
  EXPECT_TRUE(wait_until(one_counted_run));
  EXPECT_EQ(log.size(), kCallsPerMinute + 2) << "the flood's admitted calls, its refusals and the other app's call";
}

// `vantrel --mcp` started by this test program, through `wrapper` when one
// is given (its arguments come before the bridge's).
class BridgePeer {
 public:
  BridgePeer(const fs::path& data, std::vector<std::string> wrapper) {
    mcp::ChildCommand command;
    wrapper.push_back(VANTREL_PROGRAM);
    command.program = wrapper.front();
    command.args.assign(wrapper.begin() + 1, wrapper.end());
    command.args.push_back("--mcp");
    command.environment = std::vector<std::string>{"XDG_DATA_HOME=" + data.string(), "PATH=/usr/bin:/bin"};
    auto child = mcp::ChildProcess::start(command);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    child_.emplace(std::move(*child));
    output_ = std::make_unique<mcp::LineReader>(child_->stdout_fd());
  }
  ~BridgePeer() { child_->end(system_clock()); }

  void send(std::string_view line) { EXPECT_TRUE(mcp::LineWriter(child_->stdin_fd()).write_line(line)); }
  std::optional<Json> next() {
    auto line = output_->next(mcp::kMaxMessageBytes, time_left());
    if (!line || !*line) return std::nullopt;
    return parse_json(**line).value_or(Json());
  }

 private:
  std::optional<mcp::ChildProcess> child_;
  std::unique_ptr<mcp::LineReader> output_;
};

TEST_F(ListenerTest, AProgramThatCallsItselfAShellIsNotTheAppThatStartedIt) {
  start(system_clock(), fs::canonical(VANTREL_PROGRAM));
  state_->settings.lock()->grants.push_back({"Claude", this_program(), 1, 1, kCurrentCovers});
  ASSERT_TRUE(listening());
  const fs::path data = dir_.path() / "data";

  // The granted app's own bridge, and one behind a real shell, are served at once.
  const fs::path script = dir_.path() / "run-it";
  std::ofstream(script) << "#!/bin/sh\n\"$@\"\nexit $?\n";
  fs::permissions(script, fs::perms::owner_all);
  for (const std::vector<std::string>& wrapper : {std::vector<std::string>{}, std::vector<std::string>{script.string()}}) {
    BridgePeer app(data, wrapper);
    app.send(kInitialize);
    ASSERT_TRUE(app.next());
    app.send(kListApps);
    auto answer = app.next();
    ASSERT_TRUE(answer) << wrapper.size();
    EXPECT_EQ((*answer)["id"], 2);
    EXPECT_TRUE(state_->consents.waiting().empty()) << wrapper.size();
  }

  // A child of the granted app that renames itself, then starts the bridge,
  // is a program of its own: it waits to be paired like any other.
  const char* rename_then_run =
      "import ctypes, subprocess, sys\n"
      "ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)\n"
      "sys.exit(subprocess.call(sys.argv[2:]))\n";
  for (const char* name : {"sh", "bash", "login", "env"}) {
    BridgePeer impostor(data, {"/usr/bin/python3", "-c", rename_then_run, name});
    impostor.send(kInitialize);
    ASSERT_TRUE(impostor.next()) << name;
    impostor.send(kListApps);
    ASSERT_TRUE(wait_until([&] { return state_->consents.waiting().size() == 1; })) << name;
    const ConsentRequest asked = state_->consents.waiting().front();
    EXPECT_EQ(asked.kind, ConsentKind::pair);
    EXPECT_EQ(asked.client, "Claude");
    EXPECT_EQ(asked.launcher, fs::canonical("/usr/bin/python3").string()) << name;
    state_->consents.decide(asked.id, false);
    auto answer = impostor.next();
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ((*answer)["result"]["isError"], true);
  }
}

}  // namespace
}  // namespace vantrel::mcp_server
