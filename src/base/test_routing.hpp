// Lets tests send the fixed service addresses (https://slack.com/...) to a
// loopback server without changing the code that calls them.
//
// Only the test support library defines test_route. In the program the weak,
// hidden reference stays null: nothing is exported for a preloaded library to
// fill in and no setting or environment variable turns routing on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

struct TestRoute {
  std::uint16_t loopback_port = 0;  // on 127.0.0.1
  std::string ca_pem;               // the only authority trusted for the route; empty keeps the system store
};

// Where to send a request for `host` (lower case) and `port`, or nothing to
// leave it alone. Check the function for null before calling it.
[[gnu::weak, gnu::visibility("hidden")]] std::optional<TestRoute> test_route(std::string_view host,
                                                                            std::uint16_t port);

}  // namespace vantrel
