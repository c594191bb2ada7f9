// The listener on mcp.sock in a private data folder, with raw sockets and
// socat as peers.
#include "mcp_server/listener.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/bridge.hpp"
#include "mcp_server/session.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"Claude","version":"1.0"}}})";
constexpr char kListApps[] = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps"}})";

bool comes_true(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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
    auto line = output_->next(mcp::kMaxMessageBytes, 5s);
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
    return comes_true([&] { return status().listening; });
  }
  // The notice follows what it tells of, from another thread.
  bool noticed(int count) {
    return comes_true([&] { return notices_ == count; });
  }

  TempDir dir_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  fs::path folder_ = dir_.path() / "data" / "app.vantrel";
  fs::path socket_ = folder_ / "run" / "mcp.sock";
  std::shared_ptr<QuitSignal> quit_ = std::make_shared<QuitSignal>();
  std::shared_ptr<AiAppsState> state_;
  std::atomic<int> notices_{0};
};

TEST_F(ListenerTest, ANinthConnectionIsClosedAtOnce) {
  start();
  ASSERT_TRUE(listening());
  EXPECT_TRUE(noticed(1));
  std::vector<Connection> held;
  for (int i = 0; i < 8; ++i) {
    auto connection = connect_local_socket(socket_, 1s);
    ASSERT_TRUE(connection);
    held.push_back(std::move(*connection));
  }
  auto ninth = connect_local_socket(socket_, 1s);
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->read_line(16, 2s), "");  // the end of the stream, at once

  // When one of the eight ends, the next is served (it waits for its Hello).
  held.pop_back();
  EXPECT_TRUE(comes_true([&] {
    auto next = connect_local_socket(socket_, 1s);
    return next && !next->read_line(16, 200ms).has_value();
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
  ASSERT_TRUE(comes_true([&] { return status().error.has_value(); }));
  EXPECT_EQ(status(), (ListenerStatus{kAnotherCopyListening, true, false}));
  EXPECT_TRUE(wait_listener_ended(*state_, 2s));
  EXPECT_EQ(notices_, 1);
}

TEST_F(ListenerTest, SwitchedOffWhileWaitingItLeavesNoSocket) {
  std::optional<BindResult> other = bind_local_socket(SocketKind::mcp);
  testing::FakeClock clock;
  start(clock);
  ASSERT_TRUE(clock.wait_for_waits_begun(1));
  switch_off();
  other.reset();
  EXPECT_TRUE(wait_listener_ended(*state_, 2s));
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_EQ(status(), ListenerStatus{});
  EXPECT_EQ(notices_, 0);
}

TEST_F(ListenerTest, QuittingRemovesTheSocket) {
  start();
  ASSERT_TRUE(listening());
  EXPECT_EQ(testing::file_mode(socket_), 0600u);
  quit_->set();
  EXPECT_TRUE(wait_listener_ended(*state_, 2s));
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
    return comes_true([&] { return state_->consents.waiting().size() == 1; });
  };

  // The app goes away while it is asked to pair.
  {
    SocatPeer peer(socket_);
    ASSERT_TRUE(asks(peer));
    EXPECT_TRUE(noticed(2));
    peer.close_input();
    EXPECT_TRUE(comes_true([&] { return state_->consents.waiting().empty(); }));
    EXPECT_TRUE(noticed(3));
  }

  // AI apps are switched off: the question is declined and the session closed.
  SocatPeer peer(socket_);
  ASSERT_TRUE(asks(peer));
  switch_off();
  EXPECT_TRUE(state_->consents.waiting().empty());
  EXPECT_EQ(peer.next(), std::nullopt);
  EXPECT_TRUE(wait_listener_ended(*state_, 2s));
  EXPECT_FALSE(fs::exists(socket_));
}

}  // namespace
}  // namespace vantrel::mcp_server
