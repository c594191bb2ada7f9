// Keeps requests that discovery and outside servers trigger away from this
// computer and the local network: names are looked up here and judged by
// their addresses, and connections are checked again at the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net_address.hpp"

namespace vantrel::guarded_resolver {

using net::Endpoint;
using net::IpAddress;

// {} is the host as the user wrote it.
inline constexpr char kLocalHostRefused[] =
    "{} is on this computer or the local network, which discovery doesn't reach";

std::string local_host_refused(std::string_view host);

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

enum class HostVerdict { allowed, local, unresolved };

struct CheckedHost {
  HostVerdict verdict = HostVerdict::unresolved;
  std::vector<IpAddress> addresses;  // what the name resolved to here
};

// A host is allowed only when every address it resolves to is public.
CheckedHost check_host(std::string_view host);
// A host is allowed with the public addresses it resolves to, in the
// resolver's order; with none of them it is local.
CheckedHost public_addresses_of(std::string_view host);

}  // namespace vantrel::guarded_resolver
