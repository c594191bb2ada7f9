// Per-app network on Linux: the kernel's socket statistics (NETLINK_SOCK_DIAG)
// give every TCP socket's byte counters, and /proc/<pid>/fd tells which
// process holds each socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "collectors/network.hpp"

namespace vantrel::collectors {

inline constexpr char kSocketStatsUnsupported[] = "socket statistics are not available on this system";
inline constexpr char kSocketStatsTimedOut[] = "socket statistics timed out";
inline constexpr char kSocketStatsCut[] = "socket statistics came back cut short";
// Followed by the system's reason.
inline constexpr char kSocketStatsFailed[] = "socket statistics failed: ";

// The whole dump must arrive within this time.
inline constexpr int kSocketDumpDeadlineMs = 800;

// One TCP socket as the kernel reports it.
struct SocketSample {
  std::uint64_t cookie = 0;
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
  connections::IpAddress remote;
  std::uint16_t remote_port = 0;
  std::uint64_t bytes_received = 0;
  // Sent and acknowledged by the other side.
  std::uint64_t bytes_acked = 0;
};

// Where the collector gets its sockets and their owners.
class SocketSource {
 public:
  virtual ~SocketSource() = default;
  // Every connected TCP socket, IPv4 and IPv6.
  virtual std::expected<std::vector<SocketSample>, NetCollectError> dump() = 0;
  // The processes holding the given socket inodes, each found inode with the
  // lowest pid that holds it.
  virtual std::unordered_map<std::uint32_t, std::uint32_t> owners(
      const std::unordered_set<std::uint32_t>& inodes) = 0;
};

// The kernel's statistics and /proc.
std::unique_ptr<SocketSource> kernel_socket_source();

// How one reply buffer of a dump reads: more to come, the end, or a fault
// (the kernel's error number, or 0 for a message cut short).
enum class DumpProgress { more, done };
struct DumpFault {
  int error = 0;
};
std::expected<DumpProgress, DumpFault> parse_sock_diag_reply(std::span<const std::uint8_t> reply,
                                                              std::vector<SocketSample>& out);

// Rates from counter deltas per socket: a socket that closes takes nothing
// from its process's rate, and one that opened since the last call counts
// whole. Only `uid`'s sockets with a remote off this computer are counted.
class SockDiagCollector final : public NetworkCollector {
 public:
  SockDiagCollector(std::unique_ptr<SocketSource> source, Clock& clock, std::uint32_t uid);
  std::expected<NetSample, NetCollectError> collect() override;

 private:
  struct Counters {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
  };

  std::unique_ptr<SocketSource> source_;
  Clock& clock_;
  std::uint32_t uid_;
  std::optional<Clock::Monotonic> taken_at_;
  std::unordered_map<std::uint64_t, Counters> counters_;
  std::unordered_map<std::uint32_t, std::uint32_t> owner_of_inode_;
  // Inodes no process of ours holds (passed to another user, or just
  // closed): not looked for again while they last.
  std::unordered_set<std::uint32_t> ownerless_;
};

}  // namespace vantrel::collectors
