#include "platform/desktop_environment.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vantrel::platform {
namespace {

TEST(SessionBus, AnAddressPointsNowhereOnlyWhenEveryPathIsMissing) {
  const std::set<std::string> sockets = {"/run/user/1000/bus", "/tmp/with space"};
  auto is_socket = [&sockets](const std::string& path) { return sockets.contains(path); };
  struct Case {
    std::string address;
    std::optional<std::string> missing;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", std::nullopt},
      {"unix:path=/tmp/gone/bus", "/tmp/gone/bus"},
      {"unix:path=/tmp/gone/bus,guid=0123456789abcdef0123456789abcdef", "/tmp/gone/bus"},
      {"unix:path=/tmp/with%20space", std::nullopt},
      {"unix:path=/tmp/gone/a;unix:path=/tmp/gone/b", "/tmp/gone/a"},
      {"unix:path=/tmp/gone/a;unix:path=/run/user/1000/bus", std::nullopt},
      // What can't be judged without connecting is left alone.
      {"unix:abstract=/tmp/dbus-XYZ,guid=0123", std::nullopt},
      {"unix:path=/tmp/gone/a;tcp:host=localhost,port=4000", std::nullopt},
      {"autolaunch:", std::nullopt},
      {"disabled:", std::nullopt},
      {"unix:path=/tmp/bad%2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_bus_socket(c.address, is_socket), c.missing) << c.address;
}

}  // namespace
}  // namespace vantrel::platform
