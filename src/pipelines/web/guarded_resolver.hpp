// Tells addresses on this computer or the local network apart from the rest,
// so requests that discovery and outside servers trigger can't reach them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace vantrel::guarded_resolver {

// {} is the host as the user wrote it.
inline constexpr char kLocalHostRefused[] =
    "{} is on this computer or the local network, which discovery doesn't reach";

std::string local_host_refused(std::string_view host);

// An IPv4 (first 4 bytes) or IPv6 address in network order. IPv4-mapped IPv6
// addresses are kept as IPv4, since that is where a connection goes.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Endpoint {
  IpAddress ip;
  std::uint16_t port = 0;
};

// A numeric address ("10.0.0.1", "::1", "[fe80::1]"); no name lookup.
std::optional<IpAddress> parse_ip(std::string_view text);
// An AF_INET or AF_INET6 socket address; anything else has no endpoint.
std::optional<Endpoint> endpoint_of(const sockaddr* address);

// Loopback, unspecified, private, shared (CGNAT), link-local, unique-local,
// multicast, reserved and broadcast ranges, and the IPv4-in-IPv6 forms of them.
bool is_local_range(const IpAddress& ip);
// Assigned to one of this machine's interfaces right now.
bool is_interface_address(const IpAddress& ip);
// Either of the above.
bool is_local(const IpAddress& ip);

// All addresses the system resolver gives for `host` (a name or a literal,
// brackets allowed), or nothing when it gives none.
std::optional<std::vector<IpAddress>> resolve(std::string_view host);

// The proxy a connection may go to although it is local: proxies on this
// computer are common, and the target was checked by name beforehand.
struct ProxyEndpoint {
  std::vector<IpAddress> addresses;
  std::uint16_t port = 0;
};

// Whether a connection to `to` may be opened.
bool may_connect(const Endpoint& to, const ProxyEndpoint* proxy);

enum class HostCheck { allowed, local, unresolved };

// A host is local when any of its addresses is.
HostCheck check_host(std::string_view host);

}  // namespace vantrel::guarded_resolver
