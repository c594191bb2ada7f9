// Who listens on a port, from the kernel's tables and /proc, with at least
// 500 processes and 200 listening sockets alive, beside `ss -ltnpH` asked the
// same. Starts its sleepers and ends them by pid. The last line is the
// figure (the median call); ss's median is printed above it:
//   ss -ltnpH: <y> ms
//   port listeners: <x> ms
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/ollama_processes.hpp"
#include "platform/process_table.hpp"
#include "sleepers.hpp"

namespace {

constexpr std::size_t kProcesses = 500;
constexpr int kSockets = 200;
constexpr int kRuns = 30;

// A listening socket on 127.0.0.1 and its port.
std::uint16_t listen_somewhere(std::vector<int>& fds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0) return 0;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  fds.push_back(fd);
  return ntohs(address.sin_port);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double timed_ms(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<pid_t> sleepers;
  while (vantrel::platform::list_pids().size() < kProcesses + 20) {
    pid_t pid = vantrel::bench::start_sleeper();
    if (pid < 0) break;
    sleepers.push_back(pid);
  }
  std::vector<int> sockets;
  std::uint16_t port = 0;
  for (int i = 0; i < kSockets; ++i) port = listen_somewhere(sockets);
  ::usleep(300'000);
  const std::size_t alive = vantrel::platform::list_pids().size();

  std::size_t found = 0;
  std::vector<double> ours, theirs;
  const std::string ss = "ss -ltnpH 'sport = :" + std::to_string(port) + "' > /dev/null";
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(timed_ms([&] { auto pids = vantrel::ai::port_listener_pids(port);
      found = pids ? pids->size() : 0; }));
    theirs.push_back(timed_ms([&] { (void)std::system(ss.c_str()); }));
  }
  vantrel::bench::end_sleepers(sleepers);
  std::printf("processes: %zu, listening sockets: %zu, listeners found: %zu\n", alive, sockets.size(), found);
  std::printf("ss -ltnpH: %.2f ms\n", median(theirs));
  std::printf("port listeners: %.2f ms\n", median(ours));
  return 0;
}
