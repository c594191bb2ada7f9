// Lets tests send the fixed service addresses (https://slack.com/...) to a
// loopback server without changing the code that calls them, and answer the
// guard's name lookups for names they made up.
//
// Only the test support library defines test_route and test_lookup. In the
// program the weak, hidden references stay null: nothing is exported for a
// preloaded library to fill in and no setting or environment variable turns
// routing on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct TestRoute {
  std::uint16_t loopback_port = 0;  // on 127.0.0.1
  std::string ca_pem;               // the only authority trusted for the route; empty keeps the system store
  // A routed host is normally named by the test itself and passes the guard
  // unchecked. With this set the guard stays on: the name is checked as
  // test_lookup answers it, and the connection, now to 127.0.0.1, at the socket.
  bool keep_guard = false;
  // Mail connections only: another address of 127.0.0.0/8 to connect to.
  std::string loopback_address = "127.0.0.1";
};

// Where to send a request for `host` (lower case) and `port`, or nothing to
// leave it alone. Check the function for null before calling it.
[[gnu::weak, gnu::visibility("hidden")]] std::optional<TestRoute> test_route(std::string_view host,
                                                                            std::uint16_t port);

// The addresses (numeric texts) the guard's lookup of `host` gets instead of
// the system resolver's answer, or nothing to ask the system.
[[gnu::weak, gnu::visibility("hidden")]] std::optional<std::vector<std::string>> test_lookup(std::string_view host);

}  // namespace vantrel
