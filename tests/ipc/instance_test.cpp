/*
 * Checks the channel through which a second launch asks the running copy to show itself. The
 * client side is request_show and claim_app_channel, tested against small threads that play the
 * running copy; the server side is serve_app_channel, tested with raw connections. Serving ends in
 * two steps, release_app_channel and then join_app_channel, after which the socket must be gone.
 * Everything happens under a temporary data folder, so no real running copy is touched.
 */
#include "ipc/instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/task_pool.hpp"
#include "commands/command_list.hpp"
#include "commands/dispatcher.hpp"
#include "support/sleepless_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class AppChannelTest : public ::testing::Test {
 protected:
  AppChannelTest() {
    set_diag_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~AppChannelTest() override { set_diag_sink({}); }

  LocalListener listen() {
    auto bound = bind_local_socket(SocketKind::app);
    EXPECT_TRUE(std::holds_alternative<LocalListener>(bound));
    return std::move(std::get<LocalListener>(bound));
  }

  TempDir dir_;
  // Set before a test binds anything, so that the socket ends up in the temporary folder, at the
  // path in `sock_`. It needs `dir_` to be declared first.
  ScopedEnv data_{"XDG_DATA_HOME", dir_.path().c_str()};
  fs::path sock_ = dir_.path() / "app.vantrel" / "run" / "app.sock";
  std::vector<std::string> lines_;
};

// A running copy that answers each connection with `reply` once it read a line.
std::thread answering_copy(LocalListener& listener, std::string reply, int connections = 1) {
  // The thread holds the listener by reference, so the caller has to join it before the listener
  // goes.
  return std::thread([&listener, reply = std::move(reply), connections] {
    for (int i = 0; i < connections; ++i) {
      auto next = listener.accept(-1);
      if (!next || !*next) return;
      (void)(*next)->read_line(8192, 2s);
      (void)(*next)->write_all(reply, 1s);
    }
  });
}

TEST_F(AppChannelTest, ShowRequestIsAnsweredOnlyByOk) {
  auto listener = listen();
  // Blanks and line ends around the word don't matter, and neither does a missing newline once the
  // stream has ended, but its case does. The empty reply stands for a copy that closes without
  // answering.
  const std::pair<std::string, bool> replies[] = {{"ok\n", true}, {" ok \r\n", true}, {"ok", true},
                                                  {"OK\n", false}, {"no\n", false}, {"", false}};
  for (const auto& [reply, shown] : replies) {
    auto copy = answering_copy(listener, reply);
    EXPECT_EQ(request_show(sock_, 2s), shown) << reply;
    copy.join();
  }
  // A copy that reads and never answers.
  std::thread silent([&listener] {
    [[maybe_unused]] auto next = listener.accept(-1);
    // Keeps the connection open longer than the 100 ms the client waits, so the refusal comes from
    // the timeout and not from a closed stream.
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_FALSE(request_show(sock_, 100ms));
  silent.join();
}

TEST_F(AppChannelTest, OnlyAShowLineShowsAndIsAnswered) {
  auto instance = std::make_shared<Instance>();
  std::atomic<int> shows{0};
  // 300 ms is the time a client gets to finish its line. It is well below the 2 s the test waits
  // for an answer, so the unfinished "sh" is seen to be closed.
  ASSERT_TRUE(serve_app_channel(instance, listen(), [&shows] { ++shows; }, 300ms));
  struct Case {
    std::string sent;
    bool end_stream;
    bool shown;
  };
  const Case cases[] = {
      {"show\n", false, true},
      {"  show \r\n", false, true},
      {"show", true, true},
      {"SHOW\n", false, false},
      {"show now\n", false, false},
      {std::string(64, ' ') + "show\n", false, false},
      {std::string(100, 'x'), false, false},  // no line within the limit
      {"sh", false, false},                   // never finished: closed when its time runs out
      {"", true, false},
  };
  for (const auto& c : cases) {
    shows = 0;
    auto client = connect_local_socket(sock_, 1s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write_all(c.sent, 1s));
    if (c.end_stream) ::shutdown(client->fd(), SHUT_WR);
    auto answer = client->read_line(64, 2s);
    // Closed without a word: at the end of the stream, or reset over unread bytes.
    EXPECT_EQ(answer.value_or(""), c.shown ? "ok\n" : "") << c.sent;
    // Read right after the answer, so the count is right only if the callback has run before "ok"
    // is sent.
    EXPECT_EQ(shows.load(), c.shown ? 1 : 0) << c.sent;
  }
  // Release tells the serving thread to stop and join waits for it; the other way round, join
  // would wait for a thread that nobody has stopped.
  release_app_channel(*instance);
  join_app_channel(*instance);
}

TEST_F(AppChannelTest, SilentClientsHoldOnlyTheirOwnConnections) {
  auto instance = std::make_shared<Instance>();
  // The shared pool as small as it is without a window.
  TaskPool pool(2, "test-pool");
  std::atomic<int> shows{0};
  ASSERT_TRUE(serve_app_channel(instance, listen(), [&shows] { ++shows; }));
  std::vector<Connection> silent;
  for (int i = 0; i < 16; ++i) {
    auto client = connect_local_socket(sock_, 1s);
    ASSERT_TRUE(client);
    silent.push_back(std::move(*client));
  }
  // An asynchronous page command and a second launch, both while the sixteen say nothing.
  auto registry = std::make_shared<commands::CommandRegistry>();
  registry->bind("hardware_info", {{}, [](commands::CommandInput&) -> commands::Answer { return Json("probed"); }});
  commands::Dispatcher dispatcher(commands::command_list(), registry, std::make_shared<platform::ManagedStates>(), pool);
  std::promise<platform::CommandAnswer> answered;
  platform::CommandCall call{"hardware_info", std::make_shared<const Json>(Json::object()), "main", nullptr,
                             [&answered](platform::CommandAnswer a) { answered.set_value(std::move(a)); }};
  // The command and the show request share this one second, so neither may wait for a silent
  // client to time out.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(dispatcher.dispatch(call));
  EXPECT_TRUE(request_show(sock_, 1s));
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(future.get(), platform::CommandAnswer(Json("probed")));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(shows.load(), 1);
  // Quitting closes the silent ones unanswered and removes the socket.
  release_app_channel(*instance);
  join_app_channel(*instance);
  // An empty string is a stream that ended without a byte; "x" stands for a failed read, such as a
  // timeout, and fails the test.
  for (auto& client : silent) EXPECT_EQ(client.read_line(64, 1s).value_or("x"), "");
  // symlink_status looks at the path itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
}

TEST_F(AppChannelTest, AFloodOfClientsDropsTheOldestFirst) {
  auto instance = std::make_shared<Instance>();
  ASSERT_TRUE(serve_app_channel(instance, listen(), {}));
  std::vector<Connection> flood;
  // One more than may wait at once, so exactly one has to go before the show request arrives.
  for (std::size_t i = 0; i < kMaxWaitingConnections + 1; ++i) {
    auto client = connect_local_socket(sock_, 1s);
    ASSERT_TRUE(client);
    flood.push_back(std::move(*client));
  }
  // The first is closed to make room; the newest still waits for its line.
  EXPECT_EQ(flood.front().read_line(64, 2s).value_or("x"), "");
  // The request is one more connection on a full list and must still get its answer, even without
  // a callback to run.
  EXPECT_TRUE(request_show(sock_, 1s));
  release_app_channel(*instance);
  join_app_channel(*instance);
}

TEST_F(AppChannelTest, FirstCopyListensAndLaterOnesHandOver) {
  testing::SleeplessClock clock;
  auto first = claim_app_channel(clock);
  ASSERT_EQ(first.outcome, ClaimOutcome::listening);
  // The later copy's bind probes the socket before it asks.
  auto copy = answering_copy(*first.listener, "ok\n", 2);
  auto second = claim_app_channel(clock);
  // Returns once both connections have been answered, so it also shows that the second claim did
  // make two.
  copy.join();
  EXPECT_EQ(second.outcome, ClaimOutcome::handed_over);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AppChannelTest, GivesUpOnACopyThatNeverAnswers) {
  testing::SleeplessClock clock;
  // This listener never accepts, but it holds the socket, so the second claim finds a copy that is
  // there and keeps asking.
  auto first = claim_app_channel(clock);
  ASSERT_EQ(first.outcome, ClaimOutcome::listening);
  int attempts = 0;
  auto second = claim_app_channel(clock, [&attempts](const fs::path&) {
    ++attempts;
    return false;
  });
  EXPECT_EQ(second.outcome, ClaimOutcome::gave_up);
  // One attempt is made at once and one more after each pause until the deadline; a deadline of
  // ten pauses would give eleven.
  EXPECT_EQ(attempts, 1 + static_cast<int>(kClaimDeadline / kClaimRetryPause));
  EXPECT_EQ(lines_, std::vector<std::string>{"vantrel: another copy of Vantrel holds the app channel but isn't answering"});
}

TEST_F(AppChannelTest, ServesUntilReleasedThenRemovesTheSocket) {
  auto instance = std::make_shared<Instance>();
  std::atomic<int> shows{0};
  ASSERT_TRUE(serve_app_channel(instance, listen(), [&shows] { ++shows; }));
  EXPECT_TRUE(request_show(sock_));
  EXPECT_TRUE(request_show(sock_));
  EXPECT_EQ(shows.load(), 2);
  release_app_channel(*instance);
  join_app_channel(*instance);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  // The lock file next to the socket has to go as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_.parent_path() / "app.lock")));
  EXPECT_TRUE(instance->quit_signal.is_set());
  release_app_channel(*instance);  // twice is harmless
}

TEST_F(AppChannelTest, ReleaseGivesUpAListenerNotYetServed) {
  // No thread serves this listener, so release alone must close it and remove its socket, and
  // there is nothing to join.
  Instance instance;
  *instance.app_listener.lock() = listen();
  release_app_channel(instance);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  EXPECT_FALSE(instance.app_listener.lock()->has_value());
}

}  // namespace
}  // namespace vantrel
