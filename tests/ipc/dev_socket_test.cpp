/*
 * Checks the development socket, which takes one line per connection, hands it to a route and
 * sends back the route's reply. Most requests go through ask(), which opens a new connection each
 * time, while `echo_` records the line and answers with its length. The second test keeps the
 * reply callback instead, to stop the socket with an answer still due.
 */
#ifdef VANTREL_DEV_SOCKET
#include "ipc/dev_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class DevSocketTest : public ::testing::Test {
 protected:
  // Closes its sending side after the bytes, so a request without a newline still has an end. A
  // failed read gives an empty string.
  std::string ask(std::string_view bytes) {
    auto client = connect_local_socket(path_, 1s);
    EXPECT_TRUE(client) << client.error();
    if (!client) return {};
    EXPECT_TRUE(client->write_all(bytes, 5s));
    ::shutdown(client->fd(), SHUT_WR);
    auto line = client->read_line(1 << 20, 5s);
    return line ? *line : std::string();
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "run" / "dev.sock";
  std::mutex mutex_;
  std::vector<std::string> routed_;
  DevRoute echo_ = [this](std::string line, std::function<void(std::string)> reply) {
    {
      // The line is recorded before the reply goes out, so once a client has its answer, `routed_`
      // already counts it.
      std::lock_guard lock(mutex_);
      routed_.push_back(line);
    }
    reply(write_json(Json{{"ok", line.size()}}));
  };
};

TEST_F(DevSocketTest, AnswersOneLineAConnectionAndRefusesOverlongOnes) {
  auto socket = DevSocket::start(path_, echo_);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(testing::file_mode(path_), 0600u);
  // 11 is the length of the first line without its newline. The second line on the same connection
  // gets no answer and isn't routed.
  EXPECT_EQ(ask("{\"cmd\":\"a\"}\n{\"cmd\":\"bb\"}\n"), "{\"ok\":11}\n");
  EXPECT_EQ(ask("{\"cmd\":\"bb\"}"), "{\"ok\":12}\n");  // the end of the stream ends the line too
  // With its newline this line is exactly kDevLineLimit bytes long, the most that is accepted.
  const std::string longest(kDevLineLimit - 1, 'x');
  EXPECT_EQ(ask(longest + "\n"), "{\"ok\":" + std::to_string(longest.size()) + "}\n");
  EXPECT_EQ(ask(std::string(kDevLineLimit + 10, 'x') + "\n"), write_json(Json{{"err", kDevLineTooLong}}) + "\n");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(routed_.size(), 3u);  // the overlong line was never handed on
}

TEST_F(DevSocketTest, StopsWhileAnAnswerIsOutstandingAndRemovesTheSocket) {
  // Declared before the socket, so that both outlive the route, which refers to them.
  std::function<void(std::string)> kept;
  std::mutex kept_mutex;
  auto socket = DevSocket::start(path_, [&](std::string, std::function<void(std::string)> reply) {
    std::lock_guard lock(kept_mutex);
    kept = std::move(reply);  // never answered
  });
  ASSERT_TRUE(socket);
  auto client = connect_local_socket(path_, 1s);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_all("{\"cmd\":\"app_info\"}\n", 1s));
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(kept_mutex);
    if (kept) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto before = std::chrono::steady_clock::now();
  // Destroys the socket while the client is still connected and waiting; it must not wait for the
  // reply.
  socket.value().reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(std::filesystem::exists(path_));
  std::lock_guard lock(kept_mutex);
  ASSERT_TRUE(kept);
  kept("{\"ok\":null}");  // a late answer goes nowhere
}

}  // namespace
}  // namespace vantrel
#endif
