/*
 * Checks how the program settles its desktop environment variables: whether a session bus address
 * points at a missing socket, what replaces it, and when the WebKit renderer and JavaScriptCore
 * marker settings are filled in. A case sets a variable through ScopedEnv, calls the settling
 * function and reads the result back with getenv, so the process environment is the state they
 * share. A renderer or marker value that is already set has to come through unchanged.
 */
#include "platform/desktop_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/diag.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::platform {
namespace {

// The address is a list split at semicolons, and the answer is the first missing path, given only
// if no entry might still work. For gone/a then gone/b it is gone/a; for gone/a then the live bus,
// or then a tcp entry, it is nullopt.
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

TEST(SessionBus, OneThatIsntThereIsSaidOnceAndReplaced) {
  testing::TempDir dir;
  std::vector<std::string> lines;
  set_diag_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  std::string gone = "unix:path=" + (dir.path() / "gone" / "bus").string();
  {
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", gone.c_str());
    settle_session_bus();
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), kNoSessionBus);
    // Settled already: nothing more to say.
    settle_session_bus();
  }
  {
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // Points at the empty temporary directory, so that a bus belonging to the login that runs the
    // test can't be found there.
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    settle_session_bus();
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), kNoSessionBus);
  }
  // The sink holds a reference to lines, so it is cleared before lines goes out of scope.
  set_diag_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"vantrel: the session bus " + (dir.path() / "gone" / "bus").string() +
                                                 " isn't there (left from an earlier login?); running without one",
                                             "vantrel: there's no session bus; running without one"}));
}

TEST(DmabufRenderer, IsSwitchedOffOnlyWithoutARenderNode) {
  testing::TempDir dri;
  {
    testing::ScopedEnv unset("WEBKIT_DISABLE_DMABUF_RENDERER", nullptr);
    settle_dmabuf_renderer(dri.path());
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  }
  {
    testing::ScopedEnv chosen("WEBKIT_DISABLE_DMABUF_RENDERER", "0");
    settle_dmabuf_renderer(dri.path());
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  }
  // An empty plain file with this name is enough to count as a render node. The temporary stream
  // closes at the end of the statement, before the directory is looked at again.
  std::ofstream(dri.path() / "renderD128") << "";
  testing::ScopedEnv unset("WEBKIT_DISABLE_DMABUF_RENDERER", nullptr);
  settle_dmabuf_renderer(dri.path());
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
}

TEST(PageCollector, MarksOnOneThreadUnlessTheUserChose) {
  {
    testing::ScopedEnv unset("JSC_numberOfGCMarkers", nullptr);
    settle_page_collector();
    EXPECT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "1");
  }
  testing::ScopedEnv chosen("JSC_numberOfGCMarkers", "4");
  settle_page_collector();
  EXPECT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "4");
}

}  // namespace
}  // namespace vantrel::platform
