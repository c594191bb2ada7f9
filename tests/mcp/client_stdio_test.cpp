// Our client against the official SDKs' servers over stdio.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/client.hpp"
#include "mcp/stream_transport.hpp"
#include "support/fake_clock.hpp"
#include "support/mcp_peers.hpp"
#include "support/test_budget.hpp"

namespace vantrel::mcp {
namespace {

using testing::FakeClock;
using testing::process_running;
using testing::node_peer;

struct Started {
  std::shared_ptr<McpClient> client;
  pid_t pid = -1;
  UniqueFd errors;
};

Started start(const ChildCommand& command, Clock& clock) {
  Started started;
  auto child = ChildProcess::start(command);
  EXPECT_TRUE(child) << child.error();
  if (!child) return started;
  started.pid = child->pid();
  started.errors = child->take_stderr();
  ConnectOptions options;
  options.client = {"vantrel-tests", "0.1.1"};
  options.deadline = std::chrono::seconds(30);
  auto client = McpClient::connect(std::make_unique<StreamTransport>(std::move(*child), clock), options, clock);
  EXPECT_TRUE(client) << client.error().message;
  if (client) started.client = *client;
  return started;
}

// Drops the client; whatever grace its ending gives passes at once.
void drop(Started& peer, FakeClock& clock) {
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    peer.client.reset();
    dropped = true;
  });
  while (!dropped) {
    clock.advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dropper.join();
}

std::string first_text(const Json& result) { return result["content"][0].value("text", ""); }

// One session with a v1 server, from the opening to dropping it.
TEST(McpClientStdio, SpeaksTheInitializeEraWithAV1Server) {
  FakeClock clock;
  auto peer = start(node_peer("v1_stdio_server.mjs"), clock);
  ASSERT_TRUE(peer.client);
  McpClient& client = *peer.client;
  EXPECT_EQ(client.protocol_version(), "2025-11-25");
  EXPECT_FALSE(client.modern());
  EXPECT_EQ(client.opening()["serverInfo"]["name"], "v1-fixture");
  EXPECT_EQ(client.opening()["serverInfo"]["version"], "1.2.3");

  // Three pages, in order.
  auto tools = client.list_tools();
  ASSERT_TRUE(tools) << tools.error().message;
  std::vector<std::string> names;
  for (const auto& tool : *tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "fail", "reject", "slow", "ping_client", "spawn_helper", "garbage",
                                             "huge", "deep", "repeat_cursor", "fresh_cursors"}));

  auto echoed = client.call_tool("echo", {{"text", "hi there"}});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->kind, ToolResultKind::finished);
  EXPECT_EQ(first_text(echoed->result), "hi there");
  EXPECT_EQ(echoed->result["structuredContent"], (Json{{"echoed", "hi there"}}));

  auto failed = client.call_tool("fail", Json::object());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result["isError"], true);
  EXPECT_EQ(first_text(failed->result), "it went wrong");

  auto rejected = client.call_tool("reject", "not an object");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, FailureKind::server_error);
  EXPECT_EQ(rejected.error().code, -32602);
  EXPECT_NE(rejected.error().message.find("bad arguments for reject"), std::string::npos) << rejected.error().message;

  // The server checks on us mid-call; an unanswered ping would stall the call.
  auto pinged = client.call_tool("ping_client", Json::object(), {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(pinged) << pinged.error().message;
  EXPECT_EQ(first_text(pinged->result), "the client answered");

  // Lines that aren't messages, or answer nothing of ours, are passed over.
  auto after_garbage = client.call_tool("garbage", Json::object());
  ASSERT_TRUE(after_garbage) << after_garbage.error().message;
  EXPECT_EQ(first_text(after_garbage->result), "after the garbage");

  // A deadline tells the server, whose handler sees its abort signal.
  std::expected<ToolCallResult, McpFailure> slow;
  std::thread caller([&] { slow = client.call_tool("slow", Json::object(), {.timeout = std::chrono::seconds(60)}); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(60));
  caller.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, FailureKind::timed_out);
  LineReader errors(peer.errors.get());
  auto aborted = errors.next(kMaxMessageBytes, testing::time_left());
  ASSERT_TRUE(aborted && *aborted) << (aborted ? "end of stream" : aborted.error());
  EXPECT_TRUE((*aborted)->starts_with("aborted ")) << **aborted;

  // The connection is still good after all that.
  EXPECT_TRUE(client.call_tool("echo", {{"text", "still here"}}));
  EXPECT_TRUE(client.alive());

  // A server that hands out a cursor again would have the listing page for ever.
  ASSERT_TRUE(client.call_tool("repeat_cursor", Json::object()));
  auto repeated = client.list_tools();
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(repeated->size(), 6u);  // the first page, then once more under the repeated cursor
  // One that hands out a new cursor each time stops at the bound, with a sentence.
  ASSERT_TRUE(client.call_tool("fresh_cursors", Json::object()));
  auto endless = client.list_tools({.timeout = std::chrono::seconds(60)});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, FailureKind::too_large);
  EXPECT_EQ(endless.error().message, kListTooLong);
  EXPECT_TRUE(client.alive());

  // Dropping the connection ends the server and the helper it started, and
  // leaves no zombie behind.
  auto spawned = client.call_tool("spawn_helper", Json::object());
  ASSERT_TRUE(spawned) << spawned.error().message;
  const pid_t helper = std::stoi(first_text(spawned->result));
  ASSERT_TRUE(process_running(helper));
  ASSERT_TRUE(process_running(peer.pid));
  const auto dropping = std::chrono::steady_clock::now();
  drop(peer, clock);
  while (process_running(helper) && std::chrono::steady_clock::now() - dropping < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - dropping, std::chrono::seconds(5));
  EXPECT_FALSE(process_running(helper));
  int status = 0;
  EXPECT_EQ(::waitpid(peer.pid, &status, WNOHANG), -1) << "the server must be reaped, not left a zombie";
}

TEST(McpClientStdio, ALineBeyond16MiBEndsTheConnection) {
  FakeClock clock;
  auto peer = start(node_peer("v1_stdio_server.mjs"), clock);
  ASSERT_TRUE(peer.client);
  auto huge = peer.client->call_tool("huge", Json::object(), {.timeout = std::chrono::seconds(30)});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, FailureKind::closed);
  EXPECT_NE(huge.error().message.find("message too large"), std::string::npos) << huge.error().message;
  EXPECT_FALSE(peer.client->alive());
  auto after = peer.client->call_tool("echo", {{"text", "x"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, huge.error().message);
  drop(peer, clock);
}

// An answer nested too deep to read fails its call at once, in the reader's
// words, and the connection goes on.
TEST(McpClientStdio, AnAnswerTooDeepToReadFailsItsCallAtOnce) {
  auto peer = start(node_peer("v1_stdio_server.mjs"), system_clock());
  ASSERT_TRUE(peer.client);
  const auto asked = std::chrono::steady_clock::now();
  auto deep = peer.client->call_tool("deep", Json::object(), {.timeout = std::chrono::seconds(5)});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message,
            "The server sent an answer Vantrel can't read: invalid JSON at byte 289: nests deeper than 256 levels.");
  auto after = peer.client->call_tool("echo", {{"text", "still here"}}, {.timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(first_text(after->result), "still here");
}

TEST(McpClientStdio, DiscoversTheModernRevisionWithAV2Server) {
  FakeClock clock;
  auto peer = start(node_peer("v2_stdio_server.mjs"), clock);
  ASSERT_TRUE(peer.client);
  McpClient& client = *peer.client;
  EXPECT_EQ(client.protocol_version(), "2026-07-28");
  EXPECT_TRUE(client.modern());
  EXPECT_EQ(client.opening()["serverInfo"]["name"], "v2-fixture");

  // The server refuses any request without the envelope; these carry it.
  auto tools = client.list_tools({.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(tools->size(), 3u);
  auto who = client.call_tool("whoami", Json::object(), {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(who) << who.error().message;
  auto envelope = parse_json(first_text(who->result));
  ASSERT_TRUE(envelope);
  EXPECT_EQ((*envelope)["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
  EXPECT_EQ((*envelope)["io.modelcontextprotocol/clientInfo"], (Json{{"name", "vantrel-tests"}, {"version", "0.1.1"}}));
  EXPECT_EQ((*envelope)["io.modelcontextprotocol/clientCapabilities"], Json::object());

  auto echoed = client.call_tool("echo", {{"text", "modern"}}, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->kind, ToolResultKind::finished);
  EXPECT_EQ(first_text(echoed->result), "modern");

  auto asks = client.call_tool("confirm", Json::object(), {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(asks) << asks.error().message;
  EXPECT_EQ(asks->kind, ToolResultKind::input_required);
  EXPECT_EQ(asks->result["requestState"], "waiting-for-the-user");
  drop(peer, clock);
}

// A server that floods us with requests and reads nothing: our answers to
// it can't hold up reading, nor the caller's deadline.
TEST(McpClientStdio, AServerThatFloodsWithoutReadingIsClosedAtTheDeadline) {
  auto peer = start(node_peer("flooding_server.mjs"), system_clock());
  ASSERT_TRUE(peer.client);
  // A writer held up for less than a second at the deadline may only face a
  // slow server, so a loaded machine can need a second call; each one ends at
  // its deadline.
  for (int calls = 0; calls < 3 && peer.client->alive(); ++calls) {
    const auto began = std::chrono::steady_clock::now();
    auto call = peer.client->call_tool("echo", {{"text", "x"}}, {.timeout = std::chrono::seconds(3)});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message, kRequestTimedOut);
    EXPECT_GE(took, std::chrono::milliseconds(2990));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
  }
  EXPECT_FALSE(peer.client->alive());
  int status = 0;
  EXPECT_EQ(::waitpid(peer.pid, &status, WNOHANG), -1) << "the server must be gone and reaped";
  EXPECT_EQ(peer.client->call_tool("echo", Json::object()).error().message, kServerNotReading);
}

// A server that exits is reaped then, not when the connection is dropped.
TEST(McpClientStdio, AServerThatExitsLeavesNoZombie) {
  auto peer = start(node_peer("v1_stdio_server.mjs"), system_clock());
  ASSERT_TRUE(peer.client);
  ASSERT_EQ(::kill(peer.pid, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  const std::string entry = "/proc/" + std::to_string(peer.pid);
  while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(entry)) << "a zombie is left until the client is dropped";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
  EXPECT_FALSE(peer.client->alive());
}

}  // namespace
}  // namespace vantrel::mcp
