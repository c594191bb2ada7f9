// Per-process and per-connection network traffic, as rates since the
// previous measurement.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "collectors/apps.hpp"
#include "collectors/details.hpp"
#include "connections/addresses.hpp"

namespace vantrel::collectors {

enum class Protocol { tcp, udp };

// One connection's traffic since the previous measurement.
struct ConnectionRate {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  // Totals of the connection's life.
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  connections::IpAddress remote;
  Protocol protocol = Protocol::tcp;
};

struct NetSample {
  std::vector<ConnectionRate> connections;
  // Only TCP connections are covered.
  bool tcp_only = false;
  // For every process with traffic to measure; none on the first measurement.
  ProcessNetRates process_rates;
};

struct NetCollectError {
  enum class Kind { unsupported, helper_required, error };
  Kind kind = Kind::error;
  std::string text;
};

class NetworkCollector {
 public:
  virtual ~NetworkCollector() = default;
  // On failure the collector's memory stays as it was, so the next success
  // measures across the gap.
  virtual std::expected<NetSample, NetCollectError> collect() = 0;
};

// What the snapshot says of a collector's failure: unsupported and helper
// required keep their reason; any other failure reads as temporary.
inline constexpr char kPerAppNetTemporarilyUnavailable[] = "per-app network is temporarily unavailable";
PerAppNetStatus per_app_net_status(const std::expected<NetSample, NetCollectError>& result);

}  // namespace vantrel::collectors
