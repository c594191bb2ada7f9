// mcp-sign-in-probe: signs in to a remote MCP server the way the program
// does, with headless chromium as the browser, then calls one of its tools.
//   mcp-sign-in-probe [--call <tool>] <url>
// Prints "signed in" and the call's answer; a refused sign-in or call goes to
// standard error with exit code 1. A throw-away store and an in-memory
// keyring: nothing of the user's is read or written.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/mcp/commands.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/mcp/remote_sign_in.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/sign_in_browser.hpp"
#include "support/store_fixture.hpp"

using namespace vantrel;

int main(int argc, char** argv) {
  std::string tool = "test-tool";
  std::string url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--call" && i + 1 < argc) {
      tool = argv[++i];
    } else {
      url = arg;
    }
  }
  if (url.empty()) {
    std::fputs("usage: mcp-sign-in-probe [--call <tool>] <url>\n", stderr);
    return 2;
  }
  testing::StoreFixture store;
  auto backend = std::make_shared<testing::FakeSecretBackend>();
  auto manager = mcp_client::make_mcp_manager(store.shared(), SecretStore(std::make_shared<Keychain>(backend)),
                                              shared_system_clock(), [] {});
  auto added = mcp_client::add_mcp_server(*manager, "Probe", mcp_client::RemoteTransport{url, mcp_client::RemoteAuth{}},
                                          std::nullopt);
  if (!added) {
    std::fprintf(stderr, "%s\n", added.error().c_str());
    return 1;
  }
  const std::string id = added->server.config.id;
  if (auto approved = mcp_client::approve_mcp_server(*manager, id, added->run_hash); !approved) {
    std::fprintf(stderr, "%s\n", approved.error().c_str());
    return 1;
  }
  testing::HeadlessBrowser browser({}, {});
  testing::FakeOpener opener;
  opener.on_open = [&](std::string_view page) { return browser.open(page); };
  if (auto signed_in = mcp_client::sign_in_to_mcp_server(*manager, opener, id, std::nullopt, wall_ms()); !signed_in) {
    std::fprintf(stderr, "%s\n", signed_in.error().c_str());
    return 1;
  }
  std::puts("signed in");
  auto answer = mcp_client::call_mcp_tool(*manager, id, tool, Json::object());
  if (!answer) {
    std::fprintf(stderr, "%s\n", answer.error().message.c_str());
    return 1;
  }
  std::puts(write_json(*answer).c_str());
  std::fflush(stdout);
  return 0;
}
