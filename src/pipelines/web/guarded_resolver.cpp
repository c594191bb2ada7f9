/*
 * Decides whether a host or socket address points at this computer or the local network. Text,
 * socket addresses and DNS answers are all turned into one IpAddress form, which is then tested
 * against fixed address ranges and the machine's current interface addresses. check_host judges a
 * name before connecting, while may_connect judges a single concrete endpoint and can let a proxy
 * through. No state is kept between calls, so each check reads DNS or the interface list afresh.
 */
#include "pipelines/web/guarded_resolver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vantrel::guarded_resolver {
namespace {

bool local_v4(const std::uint8_t* a) {
  const unsigned first = a[0];
  const unsigned second = a[1];
  if (first == 0 || first == 127 || first == 10) return true;  // unspecified, loopback, private
  // The mask keeps the top four bits, so 172.16 to 172.31 match (31 & 0xf0 is 16) and 172.32
  // doesn't.
  if (first == 172 && (second & 0xf0) == 16) return true;      // private 172.16/12
  if (first == 192 && second == 168) return true;              // private
  if (first == 100 && (second & 0xc0) == 64) return true;      // shared address space (CGNAT)
  if (first == 169 && second == 254) return true;              // link-local
  return first >= 224;                                         // multicast, reserved 240/4, broadcast
}

// ::ffff:a.b.c.d
bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

// ::a.b.c.d (deprecated, but a connection to one still names an IPv4 address)
bool is_v4_compatible(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });
}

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

std::string local_host_refused(std::string_view host) { return fmt::format(kLocalHostRefused, host); }

// Accepts literals only, with or without brackets. inet_pton wants all four decimal parts, so a
// host name or a short form like 127.1 gives nullopt, which says nothing about whether it is
// local.
std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string bare(strip_brackets(text));
  unsigned char buf[16];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1) return from_v4(buf);
  if (inet_pton(AF_INET6, bare.c_str(), buf) == 1) return from_v6(buf);
  return std::nullopt;
}

std::optional<Endpoint> endpoint_of(const sockaddr* address) {
  // getifaddrs can list an interface that has no address, so null is an expected input here.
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

bool is_local_range(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return local_v4(b.data());
  if (is_v4_mapped(b) || is_v4_compatible(b)) return local_v4(b.data() + 12);  // also :: and ::1
  if (b[0] == 0xff) return true;                             // multicast ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return true;                    // unique-local fc00::/7
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;              // link-local fe80::/10
}

bool is_interface_address(const IpAddress& ip) {
  ifaddrs* list = nullptr;
  // Without the list we can't tell; taking the address as ours keeps the guard closed.
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (auto endpoint = endpoint_of(it->ifa_addr)) found = endpoint->ip == ip;
  }
  freeifaddrs(list);
  return found;
}

bool is_local(const IpAddress& ip) { return is_local_range(ip) || is_interface_address(ip); }

bool may_connect(const Endpoint& to, const ProxyEndpoint* proxy) {
  if (proxy && to.port == proxy->port &&
      std::find(proxy->addresses.begin(), proxy->addresses.end(), to.ip) != proxy->addresses.end()) {
    return true;
  }
  return !is_local(to.ip);
}

std::optional<std::vector<IpAddress>> resolve(std::string_view host) {
  const std::string bare(strip_brackets(host));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<IpAddress> out;
  for (const addrinfo* it = found; it; it = it->ai_next) {
    if (auto endpoint = endpoint_of(it->ai_addr)) out.push_back(endpoint->ip);
  }
  freeaddrinfo(found);
  // A returned list is never empty; otherwise any_of in check_host would find nothing local and
  // answer allowed.
  if (out.empty()) return std::nullopt;
  return out;
}

HostCheck check_host(std::string_view host) {
  auto addresses = resolve(host);
  if (!addresses) return HostCheck::unresolved;
  // One local address is enough to refuse the host, even when the others are public, since a
  // connection could use any of them.
  return std::any_of(addresses->begin(), addresses->end(), is_local) ? HostCheck::local : HostCheck::allowed;
}

}  // namespace vantrel::guarded_resolver
