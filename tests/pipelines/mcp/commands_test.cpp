// The page's MCP server commands through the dispatcher, on a started
// pipelines service: arguments as the page sends them, answers and events as
// the page receives them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "pipelines/mcp/launch.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/ipc.hpp"
#include "platform/managed_states.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_client {
namespace {

// Each test runs the built-in command table against a service started on its own temporary folder,
// fake keyring and fake clock, then reads answers as text and events from the fake app. Members
// are destroyed in reverse order, so keep `states`, which holds the service, below the things the
// service is built on.
class McpCommands : public ::testing::Test {
 protected:
  McpCommands() {
    SecretStore secrets(std::make_shared<Keychain>(backend));
    auto p = std::make_shared<Pipelines>(
        start_pipelines({home.path() / "data", secrets, clock, &app, testing::fake_kinds()}));
    // Start-up goes on after start_pipelines returns, so this waits for its end before any command
    // runs. EXPECT is used because the ASSERT macros return from the function, which a constructor
    // doesn't allow.
    EXPECT_TRUE(p->start->wait_until_done(std::chrono::seconds(10)));
    states.manage(p);
  }

  // The answer as the page reads it, or "error: <sentence>".
  std::string call(std::string_view name, Json args = Json::object()) {
    platform::CommandCall c{std::string(name), std::make_shared<const Json>(std::move(args)), "main", &app, {}};
    // The lookup's result is dereferenced at once, so `name` must be a built-in command. Only a
    // failure of the command itself comes back as an "error: " string.
    auto answer = commands::run_command(*commands::find_command(name), *registry, states, c);
    if (!answer) return "error: " + answer.error();
    return platform::answer_text(*answer);
  }
  // Counts since the app was made and clears nothing, so tests compare running totals, not the
  // events of the last call.
  int mcp_events() {
    int count = 0;
    for (const auto& e : app.events_now()) {
      if (e.event == kMcpChangedEvent) {
        EXPECT_EQ(e.payload, "null");
        ++count;
      }
    }
    return count;
  }

  testing::TempDir home;
  std::shared_ptr<testing::FakeSecretBackend> backend = std::make_shared<testing::FakeSecretBackend>();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  // Detached start-up threads may post after a test; the app is never freed.
  testing::FakeApp& app = *new testing::FakeApp();
  platform::ManagedStates states;
  std::shared_ptr<const commands::CommandRegistry> registry = commands::built_in_commands();
};

TEST_F(McpCommands, AddApproveListAndRemoveAsThePageDoes) {
  const Json transport = {{"kind", "local"}, {"command", "npx"}};
  const Json added = Json::parse(call("pipelines_mcp_add", {{"name", "Files"}, {"transport", transport}}));
  EXPECT_EQ(added["commandLine"], "npx");
  // Written out rather than computed, so a change in how the hash is formed fails here.
  EXPECT_EQ(added["runHash"], "1f48178fb67a45ed");
  EXPECT_EQ(added["trusted"], false);
  const std::string id = added["id"];
  EXPECT_EQ(mcp_events(), 1);

  // This hash differs from the real one in its last digit only. The total of 2 after the good
  // approval also shows that the refused one posted no event.
  EXPECT_EQ(call("pipelines_mcp_approve", {{"id", id}, {"runHash", "1f48178fb67a45ee"}}),
            std::string("error: ") + "The server's settings changed since you looked. Check them again.");
  EXPECT_EQ(call("pipelines_mcp_approve", {{"id", id}, {"runHash", "1f48178fb67a45ed"}}), "null");
  EXPECT_EQ(mcp_events(), 2);
  const Json list = Json::parse(call("pipelines_mcp_servers"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["trusted"], true);

  // Disconnecting an unknown id succeeds quietly and posts nothing: the total stays at 2 until the
  // removal makes it 3.
  EXPECT_EQ(call("pipelines_mcp_disconnect", {{"id", "no-such-server"}}), "null");
  EXPECT_EQ(mcp_events(), 2);
  EXPECT_EQ(call("pipelines_mcp_log", {{"id", id}}), "[]");
  EXPECT_EQ(call("pipelines_mcp_remove", {{"id", id}}), "null");
  EXPECT_EQ(mcp_events(), 3);
  EXPECT_EQ(call("pipelines_mcp_servers"), "[]");
  EXPECT_EQ(call("pipelines_mcp_cancel_sign_in"), "null");
}

TEST_F(McpCommands, TransportArgumentsAreReadStrictly) {
  // Each bad transport is matched by a fragment of its message, which names the field or variant
  // at fault.
  auto add = [&](Json transport) { return call("pipelines_mcp_add", {{"name", "S"}, {"transport", transport}}); };
  EXPECT_NE(add({{"kind", "local"}, {"args", Json::array()}}).find("missing field `command`"), std::string::npos);
  EXPECT_NE(add({{"kind", "ftp"}, {"url", "x"}}).find("unknown variant `ftp`"), std::string::npos);
  EXPECT_NE(add({{"url", "https://x.example"}}).find("missing field `kind`"), std::string::npos);
  EXPECT_NE(add({{"kind", "remote"}, {"url", "https://x.example"}, {"auth", {{"token", Json::object()}}}})
                .find("missing field `header`"),
            std::string::npos);
  // A transport that can't be read must neither be stored nor announced.
  EXPECT_EQ(mcp_events(), 0);
  EXPECT_EQ(call("pipelines_mcp_servers"), "[]");
}

TEST_F(McpCommands, PreviewAndParseStoreNothing) {
  // The whole answer is compared, key order included. The expected hash comes from a transport
  // with an empty folder and environment, so leaving both out of the JSON must mean the same as
  // giving them empty.
  EXPECT_EQ(call("pipelines_mcp_preview",
                 {{"transport", {{"kind", "local"}, {"command", "npx"}, {"args", {"-y", "pkg"}}}}}),
            R"({"commandLine":"npx -y pkg","warnings":["It downloads and runs the newest “pkg” each time (no version pinned)."],"runHash":")" +
                transport_run_hash(LocalTransport{"npx", {"-y", "pkg"}, "", {}}) + "\"}");
  EXPECT_EQ(call("pipelines_mcp_preview", {{"transport", {{"kind", "remote"}, {"url", "http://x.example"}}}}),
            std::string("error: ") + kNeedsHttps);
  // Fields missing from the pasted text come back filled in: empty `args`, `cwd` and `env`, and a
  // null token.
  EXPECT_EQ(call("pipelines_mcp_parse", {{"text", R"({"mcpServers":{"a":{"command":"x"}}})"}}),
            R"([{"name":"a","transport":{"kind":"local","command":"x","args":[],"cwd":"","env":[]},"token":null}])");
  EXPECT_EQ(call("pipelines_mcp_servers"), "[]");
  EXPECT_EQ(mcp_events(), 0);
}

}  // namespace
}  // namespace vantrel::mcp_client
