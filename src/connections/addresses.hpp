// What the monitor needs to know of a remote address: its text, its kind,
// and a key for maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <sys/socket.h>

#include "base/net_address.hpp"

namespace vantrel::connections {

using IpAddress = net::IpAddress;

// From the 4 or 16 bytes a kernel reply carries, in network order; an
// IPv4-mapped IPv6 address becomes the IPv4 one.
IpAddress ip_from_v4_bytes(std::span<const std::uint8_t, 4> bytes);
IpAddress ip_from_v6_bytes(std::span<const std::uint8_t, 16> bytes);

// The address as a socket address with port 0; answers its length.
socklen_t socket_address(const IpAddress& ip, sockaddr_storage& out);

// 127.0.0.0/8 and ::1: traffic that never leaves the computer.
bool is_loopback_address(const IpAddress& ip);
// 0.0.0.0 and ::.
bool is_unspecified_address(const IpAddress& ip);

// The monitor's "local" scope: private, loopback, link-local, shared
// (CGNAT), multicast, the unspecified and broadcast addresses, and their
// IPv4-mapped forms. Everything else is "internet".
bool is_local_scope(const IpAddress& ip);

struct IpAddressHash {
  std::size_t operator()(const IpAddress& ip) const noexcept;
};

// Byte order within a family, IPv4 first.
bool ip_less(const IpAddress& a, const IpAddress& b);

}  // namespace vantrel::connections
