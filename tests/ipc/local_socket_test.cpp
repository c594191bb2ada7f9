/*
 * Exercises the local socket layer with real sockets under a temporary folder: binding, replacing
 * leftovers, giving way to a live owner, reading a bounded line and turning away another user's
 * peer. The fixture points XDG_DATA_HOME into that folder, and the tests then work on the app.sock
 * path expected below it. Most of them bind through must_bind, connect from the client side, and
 * judge the result by the file system or the bytes read. A listener has to stay in scope while
 * clients connect, because destroying it removes its socket file.
 */
#include "ipc/local_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class LocalSocketTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are built in the order they are declared, so dir_ has to stay above this one and
  // app_sock_, which both read its path.
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  fs::path app_sock_ = dir_.path() / "data" / "app.vantrel" / "run" / "app.sock";
};

// Unwraps a bind that has to succeed. An error string is reported with its text, while
// AlreadyListening shows only as the failed EXPECT_TRUE. In both cases std::get then throws, which
// ends the test instead of going on without a listener.
LocalListener must_bind(BindResult result) {
  if (auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
  EXPECT_TRUE(std::holds_alternative<LocalListener>(result));
  return std::move(std::get<LocalListener>(result));
}

TEST_F(LocalSocketTest, BindsPrivatelyWhateverTheMask) {
  // A mask of 0 takes no permission bits away, so the 0600 and 0700 below must come from the
  // binding code itself. The mask belongs to the whole process, hence the restore straight after
  // the bind.
  mode_t old = ::umask(0);
  auto listener = must_bind(bind_local_socket(SocketKind::app));
  ::umask(old);
  EXPECT_EQ(listener.path(), app_sock_);
  EXPECT_EQ(testing::file_mode(app_sock_), 0600u);
  EXPECT_EQ(testing::file_mode(app_sock_.parent_path()), 0700u);
  EXPECT_EQ(testing::file_mode(app_sock_.parent_path().parent_path()), 0700u);
  EXPECT_EQ(local_socket_path(SocketKind::mcp), app_sock_.parent_path() / "mcp.sock");
  EXPECT_EQ(local_socket_path(SocketKind::tabs), app_sock_.parent_path() / "tabs.sock");
}

TEST_F(LocalSocketTest, ReplacesWhatNobodyListensAt) {
  fs::create_directories(app_sock_.parent_path());
  // The plain file comes first, then the dead socket. The second round can bind its raw socket at
  // the same path only because the first round's listener, destroyed at the end of the loop body,
  // took its file away.
  for (bool socket_file : {false, true}) {
    if (socket_file) {
      // A socket whose owner is gone.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, app_sock_.c_str());
      // Binding creates the file and closing the descriptor doesn't remove it, so a socket file
      // stays behind with nobody listening.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    } else {
      std::ofstream(app_sock_) << "not a socket";
    }
    auto listener = must_bind(bind_local_socket(SocketKind::app));
    // No accept is needed: the kernel completes a connection to a listening socket by queueing it.
    auto connected = connect_local_socket(app_sock_, 1s);
    EXPECT_TRUE(connected) << (connected ? "" : connected.error());
  }
}

TEST_F(LocalSocketTest, ALiveOwnerKeepsThePathAndGivingUpRemovesIt) {
  {
    auto first = must_bind(bind_local_socket(SocketKind::app));
    struct stat before {};
    ASSERT_EQ(::lstat(app_sock_.c_str(), &before), 0);
    auto second = bind_local_socket(SocketKind::app);
    EXPECT_TRUE(std::holds_alternative<AlreadyListening>(second));
    struct stat after {};
    ASSERT_EQ(::lstat(app_sock_.c_str(), &after), 0);
    // The same inode means the second bind left the first owner's file alone, rather than removing
    // it and making a new one.
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
  // Neither the socket nor the lock beside it outlives the listener.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_sock_)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_sock_.parent_path() / "app.lock")));
  auto refused = connect_local_socket(app_sock_, 1s);
  ASSERT_FALSE(refused);
  // ENOENT proves the file is gone; a socket file left without a listener would give ECONNREFUSED.
  EXPECT_EQ(refused.error(), std::strerror(ENOENT));
}

TEST_F(LocalSocketTest, FailsWithoutAHomeOrWithAPathTooLong) {
  {
    ScopedEnv no_data("XDG_DATA_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    auto result = bind_local_socket(SocketKind::app);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), kNoHomeFolder);
  }
  // 120 characters are fine for a folder name, but already more than the 108 bytes Linux has for a
  // socket path.
  auto deep = dir_.path() / std::string(120, 'd');
  ScopedEnv long_data("XDG_DATA_HOME", deep.c_str());
  auto result = bind_local_socket(SocketKind::app);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_TRUE(std::get<std::string>(result).starts_with("can't listen at ")) << std::get<std::string>(result);
}

TEST_F(LocalSocketTest, ReadsOneBoundedLine) {
  auto listener = must_bind(bind_local_socket(SocketKind::app));
  struct Case {
    std::string sent;
    bool close_after;
    std::optional<std::string> line;  // none: the read fails
  };
  // Each case gets a fresh connection and is read with a limit of 8 bytes and 100 ms. "show\nmore"
  // is nine bytes long, yet passes because its line feed is the fifth; only the text up to there
  // is returned.
  const Case cases[] = {
      {"show\nmore", false, "show\n"},
      {"show", true, "show"},
      {std::string(8, 'x'), false, std::nullopt},  // at the limit without a line feed
      {"slow", false, std::nullopt},                // no line feed before the time limit
  };
  for (const auto& c : cases) {
    auto client = connect_local_socket(app_sock_, 1s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write_all(c.sent, 1s));
    // Shutting down only the writing side gives the reader an end of stream, which makes "show" a
    // complete line. "slow" has no line feed either, but its stream stays open, so the read runs
    // out of time.
    if (c.close_after) ::shutdown(client->fd(), SHUT_WR);
    // One thread is enough here, since the connection waits in the queue and the sent bytes in the
    // socket's buffer until they are read.
    auto server = listener.accept(-1);
    ASSERT_TRUE(server && *server);
    auto line = (*server)->read_line(8, 100ms);
    EXPECT_EQ(line ? std::optional(*line) : std::nullopt, c.line) << c.sent;
  }
}

TEST_F(LocalSocketTest, PeersOfAnotherUserAreClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a client of another user";
  auto listener = must_bind(bind_local_socket(SocketKind::app));
  // Open the way in, so that only the credential check can refuse the peer.
  ::chmod(app_sock_.parent_path().c_str(), 0711);
  ::chmod(app_sock_.c_str(), 0666);
  // The child leaves by _exit on each path, so neither gtest nor any destructor runs in it. Its
  // copy of the listener would otherwise remove the socket the parent still uses.
  pid_t child = ::fork();
  if (child == 0) {
    // The test's folders above are private; the child starts inside the run folder.
    if (::chdir(app_sock_.parent_path().c_str()) != 0) ::_exit(2);
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "app.sock");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    // The listener may close before this arrives; that is a refusal too.
    (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 5);  // closed without a byte
  }
  // The foreign peer is passed over; the next one, of this user, is returned.
  int status = -1;
  // This needs its own thread because the child's read ends only when accept, running on the main
  // thread, closes the foreign peer. Waiting for the child before connecting also puts the foreign
  // peer first in the queue.
  std::thread own([this, child, &status] {
    ::waitpid(child, &status, 0);
    auto client = connect_local_socket(app_sock_, 1s);
    if (client) (void)client->write_all("mine\n", 1s);
    std::this_thread::sleep_for(200ms);
  });
  auto accepted = listener.accept(-1);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->read_line(64, 1s), "mine\n");
  // The thread writes status, so it may be read only after the join.
  own.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace vantrel
