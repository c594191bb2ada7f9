/*
 * Checks the channel that keeps one copy of the program running: the first copy listens on a local
 * socket, and a later one asks it to show its window and hands over. Real sockets are used in a
 * temporary data folder, with threads or direct calls playing the other copy. Claiming comes
 * first, then serving, then release and join. Waits between claim attempts run on a clock that
 * advances itself.
 */
#include "background/instance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/diag.hpp"
#include "base/task_pool.hpp"
#include "base/clock.hpp"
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

  // Binds the socket under the data folder that data_ points to; sock_ has to name the same path
  // for clients to reach it.
  LocalListener listen() {
    auto bound = bind_local_socket(SocketKind::app);
    EXPECT_TRUE(std::holds_alternative<LocalListener>(bound));
    return std::move(std::get<LocalListener>(bound));
  }

  TempDir dir_;
  // Declared after dir_, whose path it needs, and destroyed before it.
  ScopedEnv data_{"XDG_DATA_HOME", dir_.path().c_str()};
  fs::path sock_ = dir_.path() / "app.vantrel" / "run" / "app.sock";
  std::vector<std::string> lines_;
};

// Sleeping moves this clock on at once, so a wait of seconds costs nothing.
class SelfAdvancingClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return 1'700'000'000'000 + static_cast<std::uint64_t>(elapsed_.count()); }
  Monotonic monotonic() const override { return Monotonic(elapsed_); }
  void sleep_for(std::chrono::milliseconds duration) override { elapsed_ += duration; }
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds duration,
                const std::function<bool()>& done) override {
    // Takes the whole duration as passed, then asks the condition once. The lock and the condition
    // variable are left untouched, so no other thread gets a turn here.
    elapsed_ += duration;
    return done();
  }

 private:
  std::chrono::milliseconds elapsed_{0};
};

// A running copy that answers each connection with `reply` once it read a line.
std::thread answering_copy(LocalListener& listener, std::string reply, int connections = 1) {
  // The thread holds the listener by reference, so it must be joined before the listener goes
  // away.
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
  // Blanks and line ends around the word are ignored and a missing newline is fine once the
  // connection closes, but the word itself must be lower case. Closing without a reply counts as
  // no.
  const std::pair<std::string, bool> replies[] = {{"ok\n", true}, {" ok \r\n", true}, {"ok", true},
                                                  {"OK\n", false}, {"no\n", false}, {"", false}};
  for (const auto& [reply, shown] : replies) {
    auto copy = answering_copy(listener, reply);
    EXPECT_EQ(request_show(sock_, 2s), shown) << reply;
    copy.join();
  }
  // A copy that reads and never answers.
  std::thread silent([&listener] {
    // Kept in a variable so that the connection stays open for 300 ms, well past the 100 ms limit
    // below. The request then fails by running out of time, not because the other side closed.
    [[maybe_unused]] auto next = listener.accept(-1);
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_FALSE(request_show(sock_, 100ms));
  silent.join();
}

TEST_F(AppChannelTest, OnlyAShowLineShowsAndIsAnswered) {
  auto listener = listen();
  struct Case {
    std::string sent;
    bool end_stream;
    bool quitting;
    bool shown;
  };
  // A line may have blanks around it, and the end of the stream can stand in for the newline. The
  // 64 leading spaces show that the line's length is limited even when only blanks are too many.
  // Once quitting has begun, a correct request goes unanswered too.
  const Case cases[] = {
      {"show\n", false, false, true},
      {"  show \r\n", false, false, true},
      {"show", true, false, true},
      {"SHOW\n", false, false, false},
      {"show now\n", false, false, false},
      {std::string(64, ' ') + "show\n", false, false, false},
      {"sh", false, false, false},  // never finished
      {"show\n", false, true, false},
  };
  for (const auto& c : cases) {
    QuitSignal quit;
    if (c.quitting) quit.set();
    auto client = connect_local_socket(sock_, 1s);
    ASSERT_TRUE(client);
    // The client can connect and write before anyone accepts, because the listening socket queues
    // the connection. That lets one thread play both sides.
    ASSERT_TRUE(client->write_all(c.sent, 1s));
    // Closes only the sending half, so the client can still read the answer.
    if (c.end_stream) ::shutdown(client->fd(), SHUT_WR);
    auto server = listener.accept(-1);
    ASSERT_TRUE(server && *server);
    int shows = 0;
    // The connection is moved in and ends with the call, so the read below can't hang on an open
    // socket.
    answer_show_request(std::move(**server), quit, [&shows] { ++shows; }, 100ms);
    EXPECT_EQ(shows, c.shown ? 1 : 0) << c.sent;
    auto answer = client->read_line(64, 1s);
    // Closed without a word: at the end of the stream, or reset over unread bytes.
    EXPECT_EQ(answer.value_or(""), c.shown ? "ok\n" : "") << c.sent;
  }
}

TEST_F(AppChannelTest, FirstCopyListensAndLaterOnesHandOver) {
  SelfAdvancingClock clock;
  auto first = claim_app_channel(clock);
  ASSERT_EQ(first.outcome, ClaimOutcome::listening);
  // The later copy's bind probes the socket before it asks.
  auto copy = answering_copy(*first.listener, "ok\n", 2);
  auto second = claim_app_channel(clock);
  copy.join();
  EXPECT_EQ(second.outcome, ClaimOutcome::handed_over);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(AppChannelTest, GivesUpOnACopyThatNeverAnswers) {
  SelfAdvancingClock clock;
  auto first = claim_app_channel(clock);
  ASSERT_EQ(first.outcome, ClaimOutcome::listening);
  int attempts = 0;
  auto second = claim_app_channel(clock, [&attempts](const fs::path&) {
    ++attempts;
    return false;
  });
  EXPECT_EQ(second.outcome, ClaimOutcome::gave_up);
  // One attempt is made at once and one after each pause until the deadline. A deadline ten pauses
  // long would give 11.
  EXPECT_EQ(attempts, 1 + static_cast<int>(kClaimDeadline / kClaimRetryPause));
  EXPECT_EQ(lines_, std::vector<std::string>{"vantrel: another copy of Vantrel holds the app channel but isn't answering"});
}

TEST_F(AppChannelTest, ServesUntilReleasedThenRemovesTheSocket) {
  auto instance = std::make_shared<Instance>();
  TaskPool pool(2, "test-pool");
  std::atomic<int> shows{0};
  // The first true reply already proves that the serving thread runs, so no separate wait for its
  // start is needed.
  ASSERT_TRUE(serve_app_channel(instance, listen(), [&shows] { ++shows; }, pool));
  EXPECT_TRUE(request_show(sock_));
  EXPECT_TRUE(request_show(sock_));
  EXPECT_EQ(shows.load(), 2);
  // Release sets the quit signal and join waits for the serving to end; the socket file is looked
  // for only after both.
  release_app_channel(*instance);
  join_app_channel(*instance);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  EXPECT_TRUE(instance->quit_signal.is_set());
  release_app_channel(*instance);  // twice is harmless
}

// A program can end between claiming the channel and serving it. Release must then remove the
// socket itself and empty the stored listener, with no serving thread to do it.
TEST_F(AppChannelTest, ReleaseGivesUpAListenerNotYetServed) {
  Instance instance;
  *instance.app_listener.lock() = listen();
  release_app_channel(instance);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  EXPECT_FALSE(instance.app_listener.lock()->has_value());
}

}  // namespace
}  // namespace vantrel
