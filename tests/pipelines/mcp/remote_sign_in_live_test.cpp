// Runs under scripts/with-keyring: remote MCP sign-ins with Debian's chromium
// as the browser the opener starts and the session's GNOME Keyring, read back
// with secret-tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "mcp/child_process.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/mcp/commands.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/mcp/remote_sign_in.hpp"
#include "pipelines/mcp/remote_sign_in_rig.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/fake_app.hpp"
#include "support/live_keyring.hpp"
#include "support/loopback_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/sign_in_browser.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::mcp_client {
namespace {

using namespace std::chrono_literals;

// Joins a manager on the real keyring to an opener that passes each sign-in URL to a headless
// browser. The tests then read the outcome from the database rows and with secret-tool, not from
// the manager's word alone.
class McpSignInLive : public ::testing::Test {
 public:
  McpSignInLive()
      : manager_(make_mcp_manager(store_.shared(),
                                  SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
                                  shared_system_clock(), [] {})) {
    opener_.on_open = [this](std::string_view url) { return browser_.open(url); };
  }
  // A fatal failure in SetUp keeps the test body from running, so a missing browser is reported as
  // such and not as a failed sign-in.
  void SetUp() override { ASSERT_TRUE(mcp::find_in_path("chromium")) << "chromium is missing; run scripts/bootstrap"; }

  std::string add_remote(std::string url) { return testing::add_approved_remote(*manager_, std::move(url)); }
  // The outcome comes back as text: "ok" for a sign-in that worked, anything else for one that
  // didn't.
  std::string live_sign_in(const std::string& id) {
    return testing::mcp_sign_in_text(*manager_, opener_, id, std::nullopt, wall_ms());
  }
  // The servers' rows and every keyring item of the program.
  std::string mcp_live_snapshot() {
    // Rows and keyring items are joined into one string, so a single comparison shows whether a
    // sign-in changed either.
    std::string out;
    for (const auto& [id, row] : testing::mcp_server_rows(*manager_)) out += row;
    return out + testing::run_command(fmt::format("secret-tool search --all service {} 2>&1", kKeychainService))
                     .value_or("no search");
  }

  testing::StoreFixture store_;
  std::shared_ptr<McpManager> manager_;
  testing::HeadlessBrowser browser_{{}, {}};
  testing::FakeOpener opener_;
};

TEST_F(McpSignInLive, TheSdkServerSignsInThroughChromiumIntoTheKeyring) {
  auto sdk = testing::start_sdk_sign_in_server(store_.dir());
  ASSERT_TRUE(sdk) << sdk.error();
  const std::string base = sdk->base;
  const std::string id = add_remote(base + "/mcp");
  ASSERT_EQ(live_sign_in(id), "ok");
  // The item's name is spelled out instead of being built with mcp_secret_item, so a change to the
  // stored name, which would orphan existing sign-ins, fails here.
  const auto item = testing::secret_tool_lookup(kKeychainService, "pipelines-mcp-" + id + "-oauth");
  ASSERT_TRUE(item);
  // OrderedJson keeps the members in the order they were written, so the check below fixes their
  // order as well as their names. The last argument makes bad JSON a discarded value instead of an
  // exception.
  const OrderedJson members = OrderedJson::parse(*item, nullptr, false);
  std::vector<std::string> names;
  for (const auto& [name, value] : members.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"issuer", "tokenEndpoint", "clientId", "resource", "credential"}));
  EXPECT_EQ(members.value("resource", ""), base + "/mcp");

  // Uses the stored sign-in for a real tool call, which shows more than that an item exists: the
  // server answers with the name it was sent.
  auto greeted = call_mcp_tool(*manager_, id, "greet", Json{{"name", "Lee"}});
  ASSERT_TRUE(greeted) << greeted.error().message;
  EXPECT_NE(greeted->dump().find("Lee"), std::string::npos) << greeted->dump();
  ASSERT_TRUE(browser_.wait_all_done());
}

// A loopback server whose sign-in page sends chromium straight back and whose
// token endpoint then fails: the rows and the keyring stay as they were.
TEST_F(McpSignInLive, AFailedTokenRequestLeavesTheKeyringAndRowsAsTheyWere) {
  // Shared by the handler, which answers requests, and the test body, which sets the status and
  // reads the count between sign-ins.
  std::mutex lock;
  int token_status = 503;
  int token_requests = 0;
  std::string base;
  testing::LoopbackServer server([&](const testing::ReceivedRequest& r) {
    std::lock_guard held(lock);
    // The query is cut off so that /authorize matches with its parameters. Without a '?' find
    // gives npos and the whole target is kept.
    const std::string path = r.target.substr(0, r.target.find('?'));
    const auto json = [](const Json& body, int status = 200) {
      return testing::ServerReply{status, {{"Content-Type", "application/json"}}, body.dump()};
    };
    // The 401 with a Bearer challenge tells the client that it has to sign in. The metadata,
    // registration and authorize answers below then lead it to the token endpoint.
    if (path == "/mcp") return testing::ServerReply{401, {{"WWW-Authenticate", "Bearer"}}, "{}"};
    if (path == "/.well-known/oauth-protected-resource/mcp") {
      return json({{"resource", base + "/mcp"}, {"authorization_servers", {base + "/"}}});
    }
    if (path == "/.well-known/oauth-authorization-server") {
      return json({{"issuer", base + "/"},
                   {"authorization_endpoint", base + "/authorize"},
                   {"token_endpoint", base + "/token"},
                   {"registration_endpoint", base + "/register"},
                   {"code_challenge_methods_supported", {"S256"}}});
    }
    if (path == "/register") return json({{"client_id", "registered-1"}}, 201);
    if (path == "/authorize") {
      std::string redirect, state;
      for (auto& [k, v] : parse_form_urlencoded(r.target.substr(r.target.find('?') + 1))) {
        if (k == "redirect_uri") redirect = v;
        if (k == "state") state = v;
      }
      // Plays the user's consent: the browser is sent straight back with a code, the same state it
      // came with, and the issuer named in the metadata, so that the token request is the first
      // step to fail.
      return testing::ServerReply{
          302, {{"Location", redirect + "?" + write_form_urlencoded({{"code", "c1"}, {"state", state}, {"iss", base + "/"}})}},
          ""};
    }
    if (path == "/token") {
      ++token_requests;
      // The body is the same for each status, so the three rounds differ in the status code alone.
      return json({{"error", "temporarily_unavailable"}}, token_status);
    }
    return testing::ServerReply{404, {}, "{}"};
  });
  // The port is known only once the server is up, so `base` is filled in afterwards. The handler
  // holds it by reference, and no request comes before the server is added below.
  base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string id = add_remote(base + "/mcp");
  // Taken after the add, so the new server's row is part of what has to stay the same.
  const std::string before = mcp_live_snapshot();
  for (const int status : {503, 429, 400}) {
    SCOPED_TRACE(status);
    {
      // The lock is let go before the sign-in starts. The handler takes the same mutex, so holding
      // it across live_sign_in would leave every request waiting.
      std::lock_guard held(lock);
      token_status = status;
      token_requests = 0;
    }
    EXPECT_NE(live_sign_in(id), "ok");
    {
      std::lock_guard held(lock);
      // Exactly one request: the client doesn't try the token endpoint again within a sign-in, not
      // even after a 503 or 429.
      EXPECT_EQ(token_requests, 1);
    }
    EXPECT_EQ(mcp_live_snapshot(), before);
  }
  // An unchanged snapshot could also hold an old item, so this checks that no sign-in was stored
  // at all.
  EXPECT_FALSE(testing::secret_tool_lookup(kKeychainService, "pipelines-mcp-" + id + "-oauth"));
}

}  // namespace
}  // namespace vantrel::mcp_client
