/*
 * Turns address text and socket addresses into one normalized form and judges whether they are
 * public. Both ways in pass through from_v4 or from_v6, which store a mapped IPv6 address as plain
 * IPv4, so the range checks and the comparison with this machine's interfaces needn't handle that
 * form. The range check works on the bytes alone; the interface check asks the system on each
 * call.
 */
#include "base/net_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vantrel::net {
namespace {

bool public_v4(const std::uint8_t* a) {
  const unsigned first = a[0];
  const unsigned second = a[1];
  const unsigned third = a[2];
  if (first == 0 || first == 127 || first == 10) return false;  // unspecified, loopback, private
  // The mask keeps the high four bits, so 16 to 31 match: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  if (first == 172 && (second & 0xf0) == 16) return false;      // private 172.16/12
  if (first == 192 && second == 168) return false;              // private
  // The top two bits decide, so 64 to 127 match.
  if (first == 100 && (second & 0xc0) == 64) return false;      // shared address space (CGNAT)
  if (first == 169 && second == 254) return false;              // link-local
  if (first == 192 && second == 0 && (third == 0 || third == 2)) return false;  // protocol assignments, documentation
  if (first == 192 && second == 88 && third == 99) return false;  // 6to4 relay anycast: a translator
  if (first == 198 && (second & 0xfe) == 18) return false;        // benchmarking 198.18/15
  if (first == 198 && second == 51 && third == 100) return false;  // documentation
  if (first == 203 && second == 0 && third == 113) return false;   // documentation
  return first < 224;                                           // multicast, reserved 240/4, broadcast
}

bool zeros(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t x) { return x == 0; });
}

// ::ffff:a.b.c.d
bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) { return zeros(b, 0, 10) && b[10] == 0xff && b[11] == 0xff; }

// The 12 bytes after the address stay zero, which the defaulted == depends on, since it compares
// all 16.
IpAddress from_v4(const void* bytes) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), bytes, 4);
  return ip;
}

IpAddress from_v6(const void* bytes) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), bytes, 16);
  ip.v6 = true;
  if (is_v4_mapped(ip.bytes)) return from_v4(ip.bytes.data() + 12);
  return ip;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string bare(strip_brackets(text));
  unsigned char buf[16];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1) return from_v4(buf);
  if (inet_pton(AF_INET6, bare.c_str(), buf) == 1) return from_v6(buf);
  return std::nullopt;
}

std::string address_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

// The whole structure for the family is copied out, so the memory behind the pointer must be at
// least that large. The port is turned to host order.
std::optional<Endpoint> endpoint_of(const sockaddr* address) {
  if (!address) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return Endpoint{from_v4(&in.sin_addr), ntohs(in.sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return Endpoint{from_v6(&in6.sin6_addr), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

std::optional<IpAddress> embedded_ipv4(const IpAddress& ip) {
  if (!ip.v6) return std::nullopt;
  const auto& b = ip.bytes;
  const bool translated = zeros(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && zeros(b, 10, 12);  // ::ffff:0:a.b.c.d
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(b, 4, 12);
  if (translated || nat64) return from_v4(b.data() + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return from_v4(b.data() + 2);  // 6to4, 2002:aabb:ccdd::/48
  return std::nullopt;
}

bool in_public_range(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return public_v4(b.data());
  // Without this step 64:ff9b::a00:1 would pass the checks below and count as public, though it
  // stands for 10.0.0.1.
  if (auto v4 = embedded_ipv4(ip)) return public_v4(v4->bytes.data());
  // ::/96: unspecified, loopback and the deprecated IPv4-compatible form,
  // which some stacks still send to the IPv4 address.
  if (zeros(b, 0, 12)) return false;
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) {
    return false;  // local-use NAT64, 64:ff9b:1::/48
  }
  if (b[0] == 0x01 && zeros(b, 1, 8)) return false;                // discard-only 100::/64
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
    return false;  // Teredo 2001::/32: the tunnel's end is an IPv4 host we can't judge
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0xff) return false;                 // multicast ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return false;        // unique-local fc00::/7
  // One bit of the second byte covers both /10 ranges: it is set from fe80 to febf and from fec0
  // to feff.
  return !(b[0] == 0xfe && (b[1] & 0x80) == 0x80);  // link-local fe80::/10, site-local fec0::/10
}

bool is_interface_address(const IpAddress& ip) {
  ifaddrs* list = nullptr;
  // Without the list we can't tell; taking the address as ours keeps guards closed.
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // An interface may have no address, or one of another family; endpoint_of gives none for both
    // and the loop goes on. Ports play no part.
    if (auto endpoint = endpoint_of(it->ifa_addr)) found = endpoint->ip == ip;
  }
  freeifaddrs(list);
  return found;
}

// The range comes first, so the system's interface list is read only for an address that passes
// it.
bool is_public_address(const IpAddress& ip) { return in_public_range(ip) && !is_interface_address(ip); }

}  // namespace vantrel::net
