// Sends a client's requests for a fixed service address (https://slack.com/...)
// to a loopback server. The URL, the Host header and the TLS server name stay
// those of the service; only the connection goes to 127.0.0.1. The guard of
// the guarded client lets routed hosts through without looking them up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

class LoopbackServer;

// Requests for `host`:`port` go to `server`, trusting only its test authority.
void route_host(std::string_view host, const LoopbackServer& server, std::uint16_t port = 443);
// The same with the loopback port and the authority (PEM) given; an empty
// authority leaves the system store in charge.
void route_host(std::string_view host, std::uint16_t port, std::uint16_t loopback_port, std::string ca_pem);
// A mail server's connections to another loopback address (127.0.0.2 ...).
void route_mail_host(std::string_view host, std::uint16_t port, std::string loopback_address,
                     std::uint16_t loopback_port, std::string ca_pem);
// The guard's lookup of `host` answers these addresses (numeric texts).
void answer_lookup(std::string_view host, std::vector<std::string> addresses);
// Connections for `host`:`port` end up at `server` while the guard stays on,
// as if the name pointed somewhere else by the time the connection was made.
void route_host_guarded(std::string_view host, std::uint16_t port, const LoopbackServer& server);
// Forgets every route and lookup answer.
void clear_routes();

}  // namespace vantrel::testing
