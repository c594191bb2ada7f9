// The routing of the test build of the program (vantrel_routed, never
// shipped): connections to the hosts named in VANTREL_TEST_ROUTES
// ("host=port,host:993=port") go to 127.0.0.1:port, trusting only the
// certificates in the file VANTREL_TEST_ROUTE_CA. A host alone stands for
// its port 443; a mail server is named with its port. The shipped program
// has no definition of these functions, so nothing there can turn routing on.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/test_routing.hpp"

namespace vantrel {
namespace {

struct EnvRoutes {
  // By "host:port" of the address asked for.
  std::map<std::string, std::uint16_t> ports;
  std::string ca_pem;
};

// Never destroyed: detached threads (the local AI's status poll) still send
// while the program's statics are torn down at exit.
const EnvRoutes& env_routes() {
  static const EnvRoutes& routes = *new EnvRoutes([] {
    EnvRoutes read;
    if (const char* file = std::getenv("VANTREL_TEST_ROUTE_CA")) {
      std::ifstream in(file);
      std::ostringstream text;
      text << in.rdbuf();
      read.ca_pem = text.str();
    }
    const char* list = std::getenv("VANTREL_TEST_ROUTES");
    std::istringstream entries(list ? list : "");
    for (std::string entry; std::getline(entries, entry, ',');) {
      const auto equals = entry.find('=');
      if (equals == std::string::npos) continue;
      const int port = std::atoi(entry.c_str() + equals + 1);
      std::string asked = entry.substr(0, equals);
      if (asked.find(':') == std::string::npos) asked += ":443";
      if (port > 0 && port < 65536) read.ports[asked] = static_cast<std::uint16_t>(port);
    }
    return read;
  }());
  return routes;
}

}  // namespace

std::optional<TestRoute> test_route(std::string_view host, std::uint16_t port) {
  const EnvRoutes& routes = env_routes();
  auto it = routes.ports.find(std::string(host) + ":" + std::to_string(port));
  if (it == routes.ports.end() || routes.ca_pem.empty()) return std::nullopt;
  TestRoute route;
  route.loopback_port = it->second;
  route.ca_pem = routes.ca_pem;
  return route;
}

std::optional<std::vector<std::string>> test_lookup(std::string_view) { return std::nullopt; }

}  // namespace vantrel
