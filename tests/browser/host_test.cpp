// The built program started as Chrome starts its native-messaging host, with
// this test as both the browser (its pipes) and the desktop program (tabs.sock).
#include "browser/host.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "base/json.hpp"
#include "browser/origin.hpp"
#include "ipc/local_socket.hpp"
#include "support/child_process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"
#include "version.hpp"

namespace vantrel::browser {
namespace {

using namespace std::chrono_literals;

std::string frame(std::string_view text) {
  std::string out(4, '\0');
  const auto length = static_cast<std::uint32_t>(text.size());
  std::memcpy(out.data(), &length, sizeof length);
  out.append(text);
  return out;
}

TEST(BrowserHostMessages, ObjectsPassInNameOrderAndNothingElsePasses) {
  EXPECT_EQ(json_object_line("{ \"type\" : \"tabs\",\n \"tabs\" : [ {\"z\":1, \"a\":2} ],\n \"browser\":\"X\" }"),
            R"({"browser":"X","tabs":[{"a":2,"z":1}],"type":"tabs"})");
  for (const char* bad : {"[1,2]", "\"text\"", "3", "true", "null", "{", "", "{} {}"}) {
    EXPECT_FALSE(json_object_line(bad)) << bad;
  }
  EXPECT_FALSE(json_object_line(std::string(100'000, '[')));
  EXPECT_EQ(host_hello(77, "o"), std::string(R"({"browserPid":77,"origin":"o","type":"hello","version":")") + kVersion + "\"}");
}

// The program in host mode with its standard error kept, and the desktop end.
class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override { socket_ = *local_socket_path(SocketKind::tabs); }

  // `environment`: assignments for the program's start, as sh reads them.
  void start(const std::string& origin = companion_origin(), const std::string& environment = "") {
    auto child = testing::ChildProcess::start({"sh", "-c", environment + " exec \"$0\" \"$1\" 2>\"$2\"",
                                               VANTREL_PROGRAM, origin, (dir_.path() / "stderr").string()});
    ASSERT_TRUE(child);
    host_.reset();
    host_.emplace(std::move(*child));
  }

  std::string stderr_text() {
    std::ifstream in(dir_.path() / "stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<std::string> read_frame(std::chrono::milliseconds limit = testing::time_left()) {
    auto head = host_->read_bytes(4, limit);
    if (!head) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, head->data(), sizeof length);
    return host_->read_bytes(length, limit);
  }

  void listen() {
    auto bound = bind_local_socket_at(socket_);
    ASSERT_TRUE(std::holds_alternative<LocalListener>(bound));
    listener_.emplace(std::move(std::get<LocalListener>(bound)));
  }

  // The host's connection, its hello read.
  Connection accept_host(std::string* hello = nullptr) {
    pollfd p{listener_->fd(), POLLIN, 0};
    EXPECT_GT(::poll(&p, 1, static_cast<int>(testing::time_left().count())), 0);
    auto accepted = listener_->try_accept();
    EXPECT_TRUE(accepted && *accepted);
    Connection connection = std::move(**accepted);
    auto line = connection.read_line(4096, testing::time_left());
    EXPECT_TRUE(line);
    if (hello && line) *hello = *line;
    return connection;
  }

  static std::string read_line(Connection& connection, std::size_t max = kMaxFrameBytes + 2) {
    auto line = connection.read_line(max, testing::time_left());
    return line ? *line : "";
  }

  testing::TempDir dir_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", dir_.path().c_str()};
  std::filesystem::path socket_;
  std::optional<LocalListener> listener_;
  std::optional<testing::ChildProcess> host_;
};

TEST_F(BrowserHostTest, AnotherExtensionIsRefusedWithoutAWordToTheBrowser) {
  start("chrome-extension://abcdefghijklmnopabcdefghijklmnop/");
  auto status = host_->wait(testing::time_left());
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(stderr_text(),
            "vantrel: native messaging from an unknown extension (chrome-extension://abcdefghijklmnopabcdefghijklmnop/) "
            "was refused\n");
  EXPECT_FALSE(host_->read_bytes(1, 200ms));
}

TEST_F(BrowserHostTest, RelaysBothWaysOnceTheDesktopProgramListens) {
  start();
  EXPECT_EQ(read_frame(), R"({"connected":false,"type":"status"})");
  listen();
  std::string hello;
  auto desktop = accept_host(&hello);
  EXPECT_EQ(hello, host_hello(static_cast<std::uint32_t>(::getpid()), companion_origin()) + "\n");
  EXPECT_EQ(read_frame(), R"({"connected":true,"type":"status"})");

  ASSERT_TRUE(desktop.write_all("{\"type\":\"refresh\"}\n", testing::time_left()));
  EXPECT_EQ(read_frame(), R"({"type":"refresh"})");

  // Only objects pass, compact and in name order; an empty frame is nothing.
  ASSERT_TRUE(host_->write_bytes(frame("[1]") + frame("\"s\"") + frame("{bad") + frame("") +
                                 frame("{ \"type\": \"tabs\",\n  \"tabs\": [],\n  \"browser\": \"Chromium\" }")));
  EXPECT_EQ(read_line(desktop), "{\"browser\":\"Chromium\",\"tabs\":[],\"type\":\"tabs\"}\n");

  // A line Chrome would refuse as too large is dropped; the next one passes.
  const std::string big = write_json(Json{{"pad", std::string(kMaxFrameToBrowser, 'p')}});
  ASSERT_TRUE(desktop.write_all(big + "\n{\"type\":\"refresh\"}\n", testing::time_left()));
  EXPECT_EQ(read_frame(), R"({"type":"refresh"})");

  // The largest frame the browser may send goes through whole.
  const std::string largest = write_json(Json{{"pad", std::string(kMaxFrameBytes - 10, 'q')}});
  ASSERT_EQ(largest.size(), kMaxFrameBytes);
  std::thread writer([&] { host_->write_bytes(frame(largest)); });
  EXPECT_EQ(read_line(desktop), largest + "\n");
  writer.join();

  // The desktop program quits: told once, then nothing while it stays away.
  desktop = Connection(-1);
  listener_.reset();
  EXPECT_EQ(read_frame(), R"({"connected":false,"type":"status"})");
  EXPECT_FALSE(read_frame(4s));

  host_->close_input();
  auto status = host_->wait(testing::time_left());
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(BrowserHostTest, HowTheModeEnds) {
  const struct {
    const char* name;
    std::string input;
    int status;
    std::string error;
  } cases[] = {
      {"between frames", frame("{}"), 0, ""},
      {"inside a length word", frame("{}") + std::string(2, '\1'), 0, ""},
      {"inside a frame", frame("{\"a\":1}").substr(0, 7), 1, "vantrel: native messaging: the browser's message ended early\n"},
      {"over the limit", std::string("\x01\x00\x40\x00", 4), 1,
       "vantrel: native messaging: message of 4194305 bytes is over the limit\n"},
  };
  for (const auto& c : cases) {
    start();
    ASSERT_TRUE(host_->write_bytes(c.input));
    host_->close_input();
    auto status = host_->wait(testing::time_left());
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.name;
    EXPECT_EQ(stderr_text(), c.error) << c.name;
    host_.reset();
  }
}

// A field of the host's /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::uint64_t host_memory_kb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

TEST_F(BrowserHostTest, MessagesWaitingForAStuckDesktopAreBoundedInBytes) {
  listen();
  // Under AddressSanitizer the program starts far larger (its shadow memory)
  // and keeps freed frames in quarantine: there the host runs without
  // quarantine and its growth from here is held to the bound.
  start(companion_origin(), testing::kAddressSanitizer ? "ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=0\"" : "");
  auto desktop = accept_host();
  EXPECT_EQ(read_frame(), R"({"connected":true,"type":"status"})");
  const std::uint64_t start_kb = testing::kAddressSanitizer ? host_memory_kb(host_->pid(), "VmRSS") : 0;
  // The desktop stops reading; 64 MiB of frames arrive meanwhile.
  const std::string chunk = frame(write_json(Json{{"pad", std::string(kMaxFrameBytes - 10, 'q')}}));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(host_->write_bytes(chunk));
  const std::uint64_t peak_kb = host_memory_kb(host_->pid(), "VmHWM");
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb - std::min(peak_kb, start_kb), 48u * 1024) << "the queue kept more than its bound";
}

}  // namespace
}  // namespace vantrel::browser
