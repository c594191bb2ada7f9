// Our client over Streamable HTTP against the official SDKs' servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/client.hpp"
#include "mcp/http_transport.hpp"
#include "support/mcp_peers.hpp"
#include "support/test_budget.hpp"

namespace vantrel::mcp {
namespace {

// One set of servers serves the whole suite, and its record of requests carries over from test to
// test. Tests therefore look only at the path they use, and counts on a path hold only while no
// other test connects there.
class McpClientHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new testing::HttpPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against servers that
  // didn't come up.
  void SetUp() override { ASSERT_TRUE(peers_->ready()) << peers_->failure(); }

  // Opens a new client for one path of the shared servers. The failure is handed back unchecked,
  // because some tests expect a refusal and examine its kind, status and message.
  static std::expected<std::shared_ptr<McpClient>, McpFailure> connect(std::string_view path,
                                                                       std::optional<std::string> bearer = {},
                                                                       HttpHeaders extra = {}) {
    HttpTransportOptions options;
    options.url = peers_->url(path);
    options.client = http_client(false);
    options.bearer_token = std::move(bearer);
    options.extra_headers = std::move(extra);
    ConnectOptions connect_options;
    connect_options.client = {"vantrel-tests", "0.1.1"};
    connect_options.deadline = testing::time_left();
    return McpClient::connect(std::make_unique<HttpTransport>(std::move(options), system_clock()), connect_options);
  }

  // What reached `path`, oldest first.
  static std::vector<Json> seen_at(std::string_view path) {
    std::vector<Json> found;
    for (const auto& request : peers_->seen()) {
      if (request["path"] == path) found.push_back(request);
    }
    return found;
  }

  // A failed call comes back as text starting with "failed: ", so the caller's comparison prints
  // the reason. An answer whose first content item has no text gives an empty string.
  static std::string echo(McpClient& client, const std::string& text) {
    auto result = client.call_tool("echo", {{"text", text}}, {.timeout = testing::time_left()});
    if (!result) return "failed: " + result.error().message;
    return result->result["content"][0].value("text", "");
  }

  // Static because gtest builds a new fixture object for each test, while the servers have to
  // outlast them all.
  static testing::HttpPeers* peers_;
};

testing::HttpPeers* McpClientHttp::peers_ = nullptr;

TEST_F(McpClientHttp, StatefulSessionIsEchoedEndedWithDeleteAndA404MeansClosed) {
  auto client = connect("/stateful");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->protocol_version(), "2025-11-25");
  EXPECT_EQ(echo(**client, "in a session"), "in a session");
  (*client)->close();

  // Read after close(), so that the closing DELETE is in the list as well.
  const auto requests = seen_at("/stateful");
  std::string session;
  std::vector<std::string> methods;
  for (const auto& request : requests) {
    // dump() keeps the JSON quotes, so a call reads POST "tools/call", and a request without an
    // RPC method, like the DELETE, ends in null.
    methods.push_back(request["method"].get<std::string>() + " " + request["rpc"].dump());
    const auto& headers = request["headers"];
    // The server hands out the session id in its answer to initialize, so neither that request nor
    // the probe before it can carry one.
    if (request["rpc"] == "initialize" || request["rpc"] == "server/discover") {
      EXPECT_FALSE(headers.contains("mcp-session-id")) << request.dump();
      continue;
    }
    ASSERT_TRUE(headers.contains("mcp-session-id")) << request.dump();
    // The first request after the opening sets the expected id; each later one, including the
    // DELETE, must repeat it.
    if (session.empty()) session = headers["mcp-session-id"];
    EXPECT_EQ(headers["mcp-session-id"], session);
    EXPECT_EQ(headers["mcp-protocol-version"], "2025-11-25");
  }
  // The order matters: the client probes with server/discover first and falls back to initialize,
  // since this server speaks the older revision.
  EXPECT_EQ(methods, (std::vector<std::string>{"POST \"server/discover\"", "POST \"initialize\"",
                                               "POST \"notifications/initialized\"", "POST \"tools/call\"",
                                               "DELETE null"}));

  // A session the server has forgotten ends the connection.
  auto second = connect("/stateful");
  ASSERT_TRUE(second) << second.error().message;
  peers_->drop_sessions();
  auto after = (*second)->call_tool("echo", {{"text", "anyone?"}}, {.timeout = testing::time_left()});
  ASSERT_FALSE(after);
  // The failure counts as closed, not as a refusal of this one call, and the client must then
  // report itself dead.
  EXPECT_EQ(after.error().kind, FailureKind::closed);
  EXPECT_EQ(after.error().message, kHttpSessionEnded);
  EXPECT_FALSE((*second)->alive());
}

TEST_F(McpClientHttp, StatelessServersAnswerWithEventStreamsOrJson) {
  // Both paths must look the same to the caller, whichever form the server gives its answers.
  for (std::string_view path : {"/stateless", "/json"}) {
    auto client = connect(path);
    ASSERT_TRUE(client) << path << ": " << client.error().message;
    EXPECT_EQ((*client)->protocol_version(), "2025-11-25") << path;
    auto tools = (*client)->list_tools({.timeout = testing::time_left()});
    ASSERT_TRUE(tools) << path << ": " << tools.error().message;
    EXPECT_EQ(tools->size(), 2u) << path;
    EXPECT_EQ(echo(**client, "stateless"), "stateless") << path;
    // A notification before the answer makes the answer an event stream.
    auto chatty = (*client)->call_tool("chatty", Json::object(), {.timeout = testing::time_left()});
    ASSERT_TRUE(chatty) << path << ": " << chatty.error().message;
    EXPECT_EQ(chatty->result["content"][0]["text"], "done talking") << path;
  }
}

TEST_F(McpClientHttp, TheModernHandlerGetsTheRoutingHeaders) {
  auto client = connect("/modern");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_TRUE((*client)->modern());
  EXPECT_EQ((*client)->opening()["serverInfo"]["name"], "v2-http");
  EXPECT_EQ(echo(**client, "routed"), "routed");
  const auto requests = seen_at("/modern");
  // Two requests, the probe and the call, show that the modern opening needs neither an initialize
  // nor a notification after it.
  ASSERT_EQ(requests.size(), 2u);
  const auto& discover = requests[0]["headers"];
  EXPECT_EQ(discover["mcp-method"], "server/discover");
  EXPECT_EQ(discover["mcp-protocol-version"], "2026-07-28");
  // mcp-name carries the name of the called tool, so the probe, which calls none, must go without
  // it.
  EXPECT_FALSE(discover.contains("mcp-name"));
  const auto& call = requests[1]["headers"];
  EXPECT_EQ(call["mcp-method"], "tools/call");
  EXPECT_EQ(call["mcp-name"], "echo");
  EXPECT_EQ(call["mcp-protocol-version"], "2026-07-28");
  EXPECT_FALSE(call.contains("mcp-session-id"));
}

TEST_F(McpClientHttp, KeysAndTokensArriveAndARefusalSaysWhichStatus) {
  auto keyed = connect("/key", std::nullopt, {{"X-API-Key", "key-value-1234"}});
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(echo(**keyed, "with a key"), "with a key");
  // The record covers the opening as well as the call, so the key has to be on each request and
  // not only on the first. Header names are looked up in lower case although the key was set as
  // X-API-Key.
  for (const auto& request : seen_at("/key")) {
    EXPECT_EQ(request["headers"]["x-api-key"], "key-value-1234");
    // Without a bearer token there must be no authorization header at all, not an empty one.
    EXPECT_FALSE(request["headers"].contains("authorization"));
  }

  auto bearer = connect("/bearer", "token-value-5678");
  ASSERT_TRUE(bearer) << bearer.error().message;
  EXPECT_EQ(echo(**bearer, "with a token"), "with a token");
  // This has to run before the wrong token is tried below, because that request is recorded under
  // the same path and would fail the comparison.
  for (const auto& request : seen_at("/bearer")) {
    EXPECT_EQ(request["headers"]["authorization"], "Bearer token-value-5678");
  }

  // Counted after the good client's calls, so that whatever is added from here on belongs to the
  // refused connection.
  const std::size_t before = seen_at("/bearer").size();
  auto refused = connect("/bearer", "wrong-token-9999");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::refused);
  EXPECT_EQ(refused.error().http_status, 401);
  EXPECT_EQ(refused.error().message, "The server refused the request (HTTP 401).");
  // At once: no initialize after a refused probe.
  EXPECT_EQ(seen_at("/bearer").size(), before + 1);
}

TEST_F(McpClientHttp, NoErrorTextHoldsAHeaderValueOrToken) {
  // This server puts every header it got into its error body.
  auto broken = connect("/broken", "token-value-5678", {{"X-API-Key", "key-value-1234"}});
  ASSERT_FALSE(broken);
  // The whole message is compared, so nothing from the echoed body can have been added to it.
  EXPECT_EQ(broken.error().message, "The server answered HTTP 500.");
  // A value that can't be a header is refused without being repeated.
  auto malformed = connect("/json", "token\r\nInjected: yes");
  // The carriage return and line feed would end the header and start one named Injected, so the
  // connection has to fail.
  ASSERT_FALSE(malformed);
  for (const auto& failure : {broken.error(), malformed.error()}) {
    // The fragments are short so that a partly quoted value is caught too: "token" begins both
    // bearer values, "key-value" the API key, and "Injected" is what follows the line break.
    for (std::string_view secret : {"token", "key-value", "Injected"}) {
      EXPECT_EQ(failure.message.find(secret), std::string::npos) << failure.message;
    }
  }
}

}  // namespace
}  // namespace vantrel::mcp
