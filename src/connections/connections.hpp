// Whom an app talks to: its remote addresses grouped and ranked, with the
// country and network owner of each and, when switched on, its host name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "collectors/apps.hpp"
#include "collectors/network.hpp"
#include "connections/geoip.hpp"
#include "connections/reverse_dns.hpp"

namespace vantrel::connections {

// An app shows at most this many addresses; the rest are counted in `more`.
inline constexpr std::size_t kMaxRemotes = 40;
// A country first met this long after the app was first seen is news.
inline constexpr std::uint64_t kLearningMs = 120'000;
inline constexpr std::size_t kMaxCountriesPerApp = 300;
// A connection no longer reported is kept, without traffic, this long.
inline constexpr std::chrono::seconds kRecentFor{30};

// The countries each app has talked to, by app name.
struct SeenApp {
  std::uint64_t first_seen_ms = 0;
  std::set<std::string> countries;
  // The English name of the latest country met after the learning period.
  std::optional<std::string> latest_new_country;
};
using SeenPlaces = std::map<std::string, SeenApp>;

// A connection explanation the user saw and may still send.
struct PendingExplanation {
  std::vector<std::pair<std::string, std::string>> messages;  // (role, content)
  Clock::Monotonic created{};
};

// The connection collector's state for the program's life.
struct Connections {
  Connections(Clock& clock, std::optional<std::filesystem::path> geoip_folder,
              ReverseResolver resolver = system_reverse_lookup);

  Clock& clock;
  GeoLookup geo;
  ReverseDns names;
  Guarded<SeenPlaces> seen;
  // By preview id.
  Guarded<std::map<std::string, PendingExplanation, std::less<>>> explanations;
};

// Stores the switch; switching off forgets every name.
void set_reverse_dns(Connections& state, bool on);

// The connections of the last 30 s by (process, remote address), as the
// sampler keeps them between ticks.
struct RecentKey {
  std::uint32_t pid = 0;
  IpAddress remote;
  friend bool operator==(const RecentKey&, const RecentKey&) = default;
};
struct RecentKeyHash {
  std::size_t operator()(const RecentKey& key) const noexcept;
};
struct RecentEntry {
  std::vector<collectors::ConnectionRate> rows;
  Clock::Monotonic last_seen{};
  bool seen_this_tick = false;
};
struct RecentConnections {
  // Why there are no rows, when there are none.
  std::optional<std::string> unavailable;
  bool tcp_only = false;
  std::unordered_map<RecentKey, RecentEntry, RecentKeyHash> entries;

  // Folds one collector answer in: a failure makes the status text the
  // reason; rows replace their entries, entries not reported keep no
  // traffic, and those gone for more than 30 s are dropped.
  void update(const std::expected<collectors::NetSample, collectors::NetCollectError>& result,
              Clock::Monotonic now);
};

// One remote address of an app.
struct RemoteEntry {
  std::string ip;
  bool local = false;
  // "TCP 443", TCP before UDP, then by port.
  std::vector<std::string> endpoints;
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t connections = 0;
  bool open = false;
  std::vector<std::string> processes;
  GeoPlace place;
  std::optional<std::string> host;
};

struct ConnectionsUnsupported {
  std::string reason;
};
struct ConnectionsOk {
  std::vector<RemoteEntry> remotes;
  std::uint64_t more = 0;
  bool geo = false;
  bool reverse_dns = false;
  bool reverse_dns_supported = true;
  bool tcp_only = false;
};
using ConnectionState = std::variant<ConnectionsUnsupported, ConnectionsOk>;

// One answer for every wanted id that names an app of this tick.
std::map<std::string, ConnectionState> lookup_connections(Connections& state, const RecentConnections& recent,
                                                          std::span<const collectors::AppEntry> apps,
                                                          const std::set<std::string>& wanted);

OrderedJson connection_state_json(const ConnectionState& state);

}  // namespace vantrel::connections
