// Whether an IP address is out on the public internet, or belongs to this
// computer, its local network or a range set aside for special use. The one
// judge of that for the guarded HTTP client, the web fetcher and the peer
// checks of local listeners.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vantrel::net {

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
// The address as text: "10.0.0.1", "::1" (no brackets).
std::string address_text(const IpAddress& ip);
// An AF_INET or AF_INET6 socket address; anything else has no endpoint.
std::optional<Endpoint> endpoint_of(const sockaddr* address);

// The IPv4 address that an IPv6 address stands for and reaches through a
// translator: the SIIT-translated (::ffff:0:a.b.c.d), NAT64 (64:ff9b::a.b.c.d)
// and 6to4 (2002:aabb:ccdd::) forms. None for every other IPv6 address.
std::optional<IpAddress> embedded_ipv4(const IpAddress& ip);

// Reachable on the public internet: not loopback or unspecified, not a
// private, shared (CGNAT), link-local, unique-local or site-local address,
// not documentation, benchmarking, multicast, reserved or broadcast, not a
// 6to4 relay, Teredo or discard-only address, and not one of this machine's
// own addresses. IPv6 forms that carry an IPv4 address to a translator are
// judged by it; ::/96 (the IPv4-compatible form among them) never is public,
// and neither is the local-use NAT64 prefix 64:ff9b:1::/48, which translates
// into whatever its network chose, private ranges included.
bool is_public_address(const IpAddress& ip);

// The ranges alone, without asking which addresses this machine has.
bool in_public_range(const IpAddress& ip);
// Assigned to one of this machine's interfaces right now (taken as yes when
// the list can't be read).
bool is_interface_address(const IpAddress& ip);

}  // namespace vantrel::net
