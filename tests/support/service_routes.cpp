/*
 * Holds the test binary's table of redirected hosts and prepared lookup answers. Tests fill it
 * through the functions in `testing`, and the program reads it through `test_route` and
 * `test_lookup`. One mutex guards both maps, and each entry point that touches them takes it
 * itself. Entries last for the whole process until `clear_routes`, and a second entry for the same
 * key replaces the first.
 */
#include "support/service_routes.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "base/test_routing.hpp"
#include "base/text.hpp"
#include "support/loopback_server.hpp"

namespace vantrel {
namespace {

// Routes are keyed by lower-cased host and port, lookups by lower-cased host alone, so one lookup
// answer serves all ports of a host.
struct ServiceRouteTable {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint16_t>, TestRoute> routes;
  std::map<std::string, std::vector<std::string>, std::less<>> lookups;
};

// Built on first use, so it is ready even for a call made while other statics are still being
// initialized.
ServiceRouteTable& service_route_table() {
  static ServiceRouteTable table;
  return table;
}

}  // namespace

// The program declares this hook and leaves it undefined; this definition is
// what turns routing on in the test binary.
std::optional<TestRoute> test_route(std::string_view host, std::uint16_t port) {
  auto& table = service_route_table();
  std::lock_guard lock(table.mutex);
  auto it = table.routes.find({ascii_lower(host), port});
  if (it == table.routes.end()) return std::nullopt;
  // A copy, so the caller keeps nothing that points into the map once the lock is released.
  return it->second;
}

// An entry with no addresses gives an empty list, which differs from nullopt, the answer for a
// host without an entry.
std::optional<std::vector<std::string>> test_lookup(std::string_view host) {
  auto& table = service_route_table();
  std::lock_guard lock(table.mutex);
  auto it = table.lookups.find(ascii_lower(host));
  if (it == table.lookups.end()) return std::nullopt;
  return it->second;
}

namespace testing {

// Takes no lock, because the overload it calls does, and std::mutex can't be locked twice by one
// thread.
void route_host(std::string_view host, const LoopbackServer& server, std::uint16_t port) {
  route_host(host, port, server.port(), server.ca_pem());
}

void route_host(std::string_view host, std::uint16_t port, std::uint16_t loopback_port, std::string ca_pem) {
  auto& table = service_route_table();
  std::lock_guard lock(table.mutex);
  table.routes[{ascii_lower(host), port}] = TestRoute{loopback_port, std::move(ca_pem)};
}

void route_mail_host(std::string_view host, std::uint16_t port, std::string loopback_address,
                     std::uint16_t loopback_port, std::string ca_pem) {
  auto& table = service_route_table();
  std::lock_guard lock(table.mutex);
  TestRoute route{loopback_port, std::move(ca_pem)};
  route.loopback_address = std::move(loopback_address);
  table.routes[{ascii_lower(host), port}] = std::move(route);
}

void answer_lookup(std::string_view host, std::vector<std::string> addresses) {
  auto& table = service_route_table();
  std::lock_guard lock(table.mutex);
  table.lookups[ascii_lower(host)] = std::move(addresses);
}

void route_host_guarded(std::string_view host, std::uint16_t port, const LoopbackServer& server) {
  auto& table = service_route_table();
  std::lock_guard lock(table.mutex);
  // The third value, true, is all that sets this route apart from one made by `route_host`.
  table.routes[{ascii_lower(host), port}] = TestRoute{server.port(), server.ca_pem(), true};
}

void clear_routes() {
  auto& table = service_route_table();
  std::lock_guard lock(table.mutex);
  table.routes.clear();
  table.lookups.clear();
}

}  // namespace testing
}  // namespace vantrel
