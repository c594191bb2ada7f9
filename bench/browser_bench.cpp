// The program as Chrome's native-messaging host relaying 1,000 lists of
// 2,000 tabs from its standard input to a listener on tabs.sock, as the
// companion extension and the desktop program would. Prints the time per list
// and, last, the host's peak memory: "host mode: <x> MB peak RSS".
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "browser/origin.hpp"
#include "ipc/local_socket.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;

constexpr int kLists = 1000;
constexpr int kTabs = 2000;

int fail(const std::string& what) {
  std::fprintf(stderr, "browser_bench: %s\n", what.c_str());
  return 1;
}

// Builds one native-messaging frame: a 4-byte length in the machine's byte order, then that many
// bytes of JSON. The length leaves out its own four bytes. The 2,000 tabs share 40 process ids, 50
// tabs to each.
std::string tabs_frame() {
  Json tabs = Json::array();
  for (int i = 0; i < kTabs; ++i) {
    tabs.push_back(Json{{"id", i},
                        {"windowId", 1},
                        {"title", "A page with a title of ordinary length, number " + std::to_string(i)},
                        {"site", "www.example.com"},
                        {"active", i == 0},
                        {"processIds", {1000 + i % 40}}});
  }
  const std::string text = write_json(Json{{"type", "tabs"}, {"browser", "Chromium"}, {"tabs", tabs}});
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(text.size());
  std::memcpy(frame.data(), &length, sizeof length);
  return frame + text;
}

// VmHWM is given in kB, so 20480 becomes 20.0 MB. Returns -1 when the file can't be read or has no
// such line.
double peak_rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

}  // namespace

// Listens on the socket before starting the host, so the host has something to connect to. Then
// one thread feeds frames to the host's input while this one reads what it relays, and the peak
// memory is read once everything has come through.
int main() {
  testing::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto path = local_socket_path(SocketKind::tabs);
  if (!path) return fail("no socket path");
  auto bound = bind_local_socket_at(*path);
  if (!std::holds_alternative<LocalListener>(bound)) return fail("can't listen");
  auto& listener = std::get<LocalListener>(bound);

  // Chrome passes the calling extension's origin to a native host as an argument, so the program
  // is started here the same way.
  const std::string origin = browser::companion_origin();
  auto host = testing::ChildProcess::start({VANTREL_PROGRAM, origin});
  if (!host) return fail("can't start " VANTREL_PROGRAM);
  pollfd ready{listener.fd(), POLLIN, 0};
  if (::poll(&ready, 1, 10'000) <= 0) return fail("the host never connected");
  auto accepted = listener.try_accept();
  if (!accepted || !*accepted) return fail("can't accept the host");
  Connection desktop = std::move(**accepted);

  const std::string frame = tabs_frame();
  // Writing has its own thread because the pipe and the socket hold only so much: a single thread
  // writing every list first could block with nobody reading the other end.
  std::thread browser([&] {
    for (int i = 0; i < kLists; ++i) host->write_bytes(frame);
  });
  // Lines arrive whole; counting line feeds counts lists, the hello first.
  const auto start = std::chrono::steady_clock::now();
  int lines = 0;
  char buffer[65536];
  while (lines < kLists + 1) {
    pollfd p{desktop.fd(), POLLIN, 0};
    // The 30 seconds limit each wait for data, not the whole run.
    if (::poll(&p, 1, 30'000) <= 0) return fail("the relay stalled after " + std::to_string(lines) + " lines");
    ssize_t n = ::read(desktop.fd(), buffer, sizeof buffer);
    if (n <= 0) return fail("the host went away");
    // A read may end mid-line or hold several lines. Counting line feeds gives the right total
    // however the bytes are split.
    lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
  }
  // Taken once the last line is in, before the join, so ending the thread isn't timed.
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  browser.join();
  // Read while the host object still exists, since a process's /proc entry goes once it has been
  // reaped.
  const double peak = peak_rss_mb(host->pid());
  // Subtracting 4 leaves the length prefix out of the printed size.
  std::printf("list of %d tabs, %zu bytes: %.3f ms per list\n", kTabs, frame.size() - 4, elapsed.count() / kLists);
  std::printf("host mode: %.1f MB peak RSS\n", peak);
  return 0;
}
