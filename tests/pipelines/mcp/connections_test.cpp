// Connections to outside MCP servers on the whole production road: the
// stored record, the keyring, the registry, the official SDKs' servers as
// peers (stdio and Streamable HTTP) and the tool listing in a real database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/mcp/commands.hpp"
#include "pipelines/mcp/connect.hpp"
#include "pipelines/mcp/launch.hpp"
#include "pipelines/mcp/tools.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/store_fixture.hpp"
#include "support/test_budget.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_client {
namespace {

namespace fs = std::filesystem;

// The last field, the environment, stays empty; a test that needs variables sets them on the
// result, as StartFailuresAreNotLogged does.
LocalTransport node_server(std::string_view script) {
  return LocalTransport{testing::pinned_node().string(),
                        {(testing::mcp_peers_dir() / "peers" / script).string()},
                        testing::mcp_peers_dir().string(),
                        {}};
}

// Children of this process whose command line holds `text`.
std::vector<pid_t> children_running(std::string_view text) {
  std::vector<pid_t> found;
  std::error_code error;
  // Linux lists children under the thread that started them, so every thread of this process is
  // walked, whichever one launched the server. If the folder can't be opened, the range is empty
  // and so is the result.
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    pid_t pid = 0;
    while (list >> pid) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      // The kernel separates arguments with NUL bytes, so `text` has to lie within one argument:
      // "307" finds `sleep 307`, but "sleep 307" would not.
      std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (line.find(text) != std::string::npos && testing::process_running(pid)) found.push_back(pid);
    }
  }
  return found;
}

// The manager under test works on a real store and the system clock, with only the keyring faked.
// Its change callback captures this fixture and counts in `events_`, and its constructor argument
// reads `store_` and `backend_`, so `manager_` has to stay the last member: built after them,
// released before them.
class McpConnections : public ::testing::Test {
 protected:
  McpConnections()
      : backend_(std::make_shared<testing::FakeSecretBackend>()),
        manager_(make_mcp_manager(store_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                  shared_system_clock(), [this] { ++events_; })) {}

  // Adds through the same functions the app uses and approves with the hash that adding returned,
  // so the approval always fits the settings. On failure it records a test failure and returns an
  // empty id.
  std::string add(std::string_view name, Transport transport, bool approve = true,
                  std::optional<std::string> token = std::nullopt) {
    auto added = add_mcp_server(*manager_, name, std::move(transport), token);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    if (!added) return {};
    if (approve) { EXPECT_TRUE(approve_mcp_server(*manager_, added->server.config.id, added->run_hash)); }
    return added->server.config.id;
  }
  std::vector<std::string> log(const std::string& id) { return manager_->log.lines(id); }
  // Lines are counted by their beginning; "Started " lines thus tell how many times a server
  // process was launched.
  std::size_t lines_starting(const std::string& id, std::string_view start) {
    auto lines = log(id);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
  }
  // Returns a copy made under the lock, so callers can read it while the manager goes on changing
  // the map. A server without an entry gives nullopt.
  std::optional<McpStatus> status(const std::string& id) {
    auto map = manager_->status.lock();
    auto it = map->find(id);
    if (it == map->end()) return std::nullopt;
    return it->second;
  }
  // Asks the backend directly, past any cache in the secret store, so it shows what was really
  // written.
  std::optional<std::string> item(const std::string& name) const { return backend_->get(kKeychainService, name); }

  testing::StoreFixture store_;
  std::shared_ptr<testing::FakeSecretBackend> backend_;
  std::atomic<int> events_{0};
  std::shared_ptr<McpManager> manager_;
};

Json echo(std::string_view text) { return Json{{"text", text}}; }

TEST_F(McpConnections, AnUnapprovedServerNeverStarts) {
  const std::string id = add("fixture", node_server("v1_stdio_server.mjs"), false);
  auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "fixture hasn't been approved yet (or its settings changed). Open Accounts → MCP servers and choose Run it.");
  EXPECT_FALSE(got.error().retryable);
  EXPECT_FALSE(got.error().sent);
  // An empty log and no child process show that the refusal came before any launch, not after a
  // start that was undone.
  EXPECT_TRUE(log(id).empty());
  EXPECT_TRUE(children_running("v1_stdio_server.mjs").empty());

  auto gone = call_mcp_tool(*manager_, "nobody", "echo", echo("hi"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That MCP server was removed.");
}

TEST_F(McpConnections, CallsShareOneConnectionAndAnErrorReplyKeepsIt) {
  const std::string id = add("fixture", node_server("v1_stdio_server.mjs"));
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<McpCallAnswer> answers(2);
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] { answers[i] = call_mcp_tool(*manager_, id, "echo", echo(fmt::format("n{}", i))); });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error().message;
    EXPECT_EQ((*answers[i])["structuredContent"], (Json{{"echoed", fmt::format("n{}", i)}}));
  }
  // Both callers may find no connection yet; one process, one "Started " line and one "Connected"
  // line show that they ended up sharing a single launch.
  EXPECT_EQ(children_running("v1_stdio_server.mjs").size(), 1u);
  EXPECT_EQ(lines_starting(id, "Started "), 1u);
  EXPECT_EQ(lines_starting(id, "Connected: v1-fixture (MCP "), 1u);

  // The arguments are an array, and the server answers with a protocol error. That fails the call
  // as sent and retryable, but says nothing against the connection.
  auto refused = call_mcp_tool(*manager_, id, "reject", Json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "reject failed: MCP error -32602: bad arguments for reject");
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_TRUE(refused.error().sent);
  // A tool that reports its own failure is a successful call here: the result arrives with
  // `isError` set, for the caller to judge. The counts below show that neither kind of failure
  // caused a restart.
  auto again = call_mcp_tool(*manager_, id, "fail", Json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["isError"], true);
  EXPECT_EQ(lines_starting(id, "Started "), 1u);
  EXPECT_EQ(lines_starting(id, "The connection ended"), 0u);
}

TEST_F(McpConnections, AToolThatAsksForMoreInputIsRefused) {
  const std::string id = add("v2", node_server("v2_stdio_server.mjs"));
  auto got = call_mcp_tool(*manager_, id, "confirm", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "confirm asked for more input during the call, which Vantrel can't give yet.");
  EXPECT_FALSE(got.error().retryable);
  // The request had reached the server when it asked for input, so the call counts as sent, and
  // repeating it would only bring the same question.
  EXPECT_TRUE(got.error().sent);
}

TEST_F(McpConnections, AToolThatGoesOnInTheBackgroundIsRefused) {
  // A bare server of the initialize era whose tool answers as a task.
  const std::string script =
      "const rl=require('readline').createInterface({input:process.stdin});"
      "const say=(m)=>process.stdout.write(JSON.stringify(Object.assign({jsonrpc:'2.0'},m))+'\\n');"
      "rl.on('line',l=>{const m=JSON.parse(l);if(m.id===undefined)return;"
      "if(m.method==='initialize')say({id:m.id,result:{protocolVersion:'2025-06-18',capabilities:{tools:{}},"
      "serverInfo:{name:'tasks',version:'1'}}});"
      "else if(m.method==='tools/call')say({id:m.id,result:{resultType:'task',task:{taskId:'t1'}}});"
      "else say({id:m.id,error:{code:-32601,message:'no such method'}});});";
  // The script is given inline to Node with `-e`. It ignores messages without an id, answers
  // initialize and tools/call, and turns down every other request with -32601.
  const std::string id = add("tasks", LocalTransport{testing::pinned_node().string(), {"-e", script}, "", {}});
  auto got = call_mcp_tool(*manager_, id, "research", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "research runs as a background task, which Vantrel doesn't support yet.");
  EXPECT_FALSE(got.error().retryable);
  // The version in the log is the one the script's initialize answer named, which shows that the
  // handshake succeeded and the refusal came from the tool's result alone.
  EXPECT_EQ(lines_starting(id, "Connected: tasks (MCP 2025-06-18)"), 1u);
}

TEST_F(McpConnections, AKilledServerIsStartedAgain) {
  const std::string id = add("fixture", node_server("v1_stdio_server.mjs"));
  ASSERT_TRUE(call_mcp_tool(*manager_, id, "echo", echo("one")));
  auto running = children_running("v1_stdio_server.mjs");
  // The size is asserted before `running[0]` is used below, since a wrong pid there would be
  // killed.
  ASSERT_EQ(running.size(), 1u);
  ::kill(running[0], SIGKILL);
  // The manager learns of the death a little later, so the test waits until the client is marked
  // dead. Without this the next call could go out on the dying connection and fail instead of
  // causing a restart. The registry lock is taken anew for each poll, so the manager can use it in
  // between.
  ASSERT_TRUE(testing::wait_until([&] {
    auto registry = manager_->registry.lock();
    auto it = registry->find(id);
    return it != registry->end() && !it->second.client->alive();
  }));
  auto got = call_mcp_tool(*manager_, id, "echo", echo("two"));
  ASSERT_TRUE(got) << got.error().message;
  // One "ended" line and a second "Started " line: the call itself brought the server back, with
  // no failure shown to the caller.
  EXPECT_EQ(lines_starting(id, "The connection ended; starting again."), 1u);
  EXPECT_EQ(lines_starting(id, "Started "), 2u);
}

TEST_F(McpConnections, ASlowToolIsCancelledAtTheServerAndNotMadeAgain) {
  // The limit is read from the manager at run time and also appears in the message, hence "within
  // 1 seconds".
  manager_->limits.call = std::chrono::seconds(1);
  const std::string id = add("fixture", node_server("v1_stdio_server.mjs"));
  auto got = call_mcp_tool(*manager_, id, "slow", Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "slow didn't finish within 1 seconds.");
  // The server may already have acted on the request, so a call that ran out of time is reported
  // as sent and must not be repeated automatically.
  EXPECT_FALSE(got.error().retryable);
  EXPECT_TRUE(got.error().sent);
  // The SDK server tells its standard error when its handler was aborted.
  EXPECT_TRUE(testing::wait_until([&] { return lines_starting(id, "aborted ") == 1; })) << fmt::format("{}", log(id));
  // Only the slow call is meant to run out of time; a loaded machine may take
  // over a second for the next.
  manager_->limits.call = testing::time_left();
  // Cancelling one call must leave the server usable for the next.
  auto next = call_mcp_tool(*manager_, id, "echo", echo("still here"));
  EXPECT_TRUE(next) << next.error().message;
}

TEST_F(McpConnections, ASilentServerRunsOutOfTimeAndIsEnded) {
  manager_->limits.handshake = std::chrono::seconds(1);
  // `sleep` never answers the handshake, and its argument is what children_running looks for
  // below.
  const std::string id = add("silent", LocalTransport{"/bin/sleep", {"307"}, "", {}});
  auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "silent didn't answer within 1 seconds.");
  // Unlike a slow tool, a silent handshake never got as far as the tool call, so nothing was sent
  // and trying again is harmless.
  EXPECT_TRUE(got.error().retryable);
  EXPECT_FALSE(got.error().sent);
  // The process may outlive the failed call for a moment, so its end is waited for rather than
  // checked once.
  EXPECT_TRUE(testing::wait_until([] { return children_running("307").empty(); }));
  EXPECT_EQ(status(id)->error, "silent didn't answer within 1 seconds.");
}

TEST_F(McpConnections, AServerEndingMidHandshakeIsLoggedWhole) {
  const std::string script =
      "const rl=require('readline').createInterface({input:process.stdin});"
      "rl.on('line',l=>{const m=JSON.parse(l);if(m.id===undefined)return;"
      "process.stdout.write(JSON.stringify({jsonrpc:'2.0',id:m.id,error:{code:-32000,message:'E'+'e'.repeat(399)}})+'\\n');"
      "if(m.method==='initialize')setTimeout(()=>process.exit(3),50);});";
  // The script answers each request with an error whose message is 400 characters long, and exits
  // with code 3 about 50 ms after initialize, so the connection breaks while it is being set up.
  const std::string id = add("ending", LocalTransport{testing::pinned_node().string(), {"-e", script}, "", {}});
  auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  ASSERT_FALSE(got);
  auto lines = log(id);
  // The log keeps the server's text in full, while the caller gets it through clip_server_text.
  // With 400 characters in the log, the message may add at most 300 bytes after its fixed opening.
  auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Couldn't connect: "); });
  ASSERT_NE(logged, lines.end());
  const std::string text = logged->substr(std::string_view("Couldn't connect: ").size());
  EXPECT_NE(text.find('E' + std::string(399, 'e')), std::string::npos);
  EXPECT_EQ(got.error().message, "Couldn't connect to ending: " + clip_server_text(text));
  EXPECT_LE(got.error().message.size(), std::string_view("Couldn't connect to ending: ").size() + 300);
  EXPECT_TRUE(got.error().retryable);
}

TEST_F(McpConnections, StartFailuresAreNotLogged) {
  testing::TempDir dir;
  const fs::path notes = dir.path() / "notes";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode is set. Mode 0644 has no execute bit: the file is found but can't be run, which gives the
  // system's "Permission denied".
  std::ofstream(notes) << "not a program\n";
  ::chmod(notes.c_str(), 0644);
  const std::string plain = add("plain", LocalTransport{notes.string(), {}, "", {}});
  auto refused = call_mcp_tool(*manager_, plain, "echo", echo("hi"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Couldn't start plain: Permission denied");
  EXPECT_FALSE(refused.error().retryable);

  // A folder is no program even though the path exists, so it is reported as not found rather than
  // as a start that failed.
  const std::string folder = add("folder", LocalTransport{dir.path().string(), {}, "", {}});
  auto missing = call_mcp_tool(*manager_, folder, "echo", echo("hi"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, fmt::format("Vantrel can't find “{}”. Install it, or give its full path.", dir.path().string()));

  LocalTransport secret = node_server("v1_stdio_server.mjs");
  // The variable is marked as secret but its value was never put in the keyring. The launch is
  // refused with the variable's name instead of starting the server without it.
  secret.env = {{"API_TOKEN", "", true}};
  const std::string needs = add("needs", secret);
  auto no_secret = call_mcp_tool(*manager_, needs, "echo", echo("hi"));
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error().message, "needs's secret API_TOKEN isn't in the keyring. Enter it again in Accounts.");
  // These failures happen before a process runs, so they reach only the caller; "Couldn't connect:
  // " lines are for servers that did start.
  for (const auto& id : {plain, folder, needs}) EXPECT_TRUE(log(id).empty()) << id;
}

TEST_F(McpConnections, AChattyServerIsDrainedToItsEnd) {
  const std::string chatter =
      "printf 'bad \\377\\376 bytes\\n' >&2; i=0; while [ $i -lt 20000 ]; do echo \"line $i of the chatter\" >&2; "
      "i=$((i+1)); done; echo 'all said' >&2";
  // The shell writes two bytes that are not valid UTF-8, then 20,000 numbered lines, then "all
  // said", and exits without answering. A reader that stopped at the bad bytes, or at the exit
  // with output still in the pipe, would miss the end.
  const std::string id = add("chatty", LocalTransport{"/bin/sh", {"-c", chatter}, "", {}});
  auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  ASSERT_FALSE(got);
  // Its last words are in the log before the failure, which stays the last
  // line however far the reader of its errors lagged behind.
  const auto lines = log(id);
  // Guards the two look-backs from the end below. The numbering starts at 0, so the last chatter
  // line is 19999.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.back().starts_with("Couldn't connect: ")) << lines.back();
  EXPECT_EQ(lines[lines.size() - 2], "all said");
  EXPECT_EQ(lines[lines.size() - 3], "line 19999 of the chatter");
  EXPECT_EQ(lines_starting(id, "Couldn't connect: "), 1u);
}

TEST_F(McpConnections, ToolsAreListedAcrossPagesAndStored) {
  const std::string id = add("many", node_server("tool_list_server.mjs"));
  // The last argument is the time stored with the list; it comes back below as `tools_at`.
  auto tools = list_server_tools(*manager_, id, 1234);
  ASSERT_TRUE(tools) << tools.error();
  // The names run from tool_0 to tool_199, so the limit is 200 tools, kept in the server's order,
  // and the log reports that number.
  ASSERT_EQ(tools->size(), kMaxKeptTools);
  EXPECT_EQ(tools->front().name, "tool_0");
  EXPECT_EQ(tools->back().name, "tool_199");
  EXPECT_EQ(log(id).back(), "200 tools.");
  // Read back from the database, so this checks what was saved and not just what the call
  // returned. Servers come back in the order they were added: `many` at 0, `fixture` at 1.
  auto stored = load_mcp_servers(*manager_->store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(0).tools, *tools);
  EXPECT_EQ(stored->at(0).tools_at, 1234);

  // A listing that fails keeps what was stored.
  const std::string fixture = add("fixture", node_server("v1_stdio_server.mjs"));
  ASSERT_TRUE(list_server_tools(*manager_, fixture, 1));
  // This call has to come between the two listings: the one before it succeeds and is stored at
  // time 1, the one after it fails.
  ASSERT_TRUE(call_mcp_tool(*manager_, fixture, "fresh_cursors", Json::object()));
  auto failed = list_server_tools(*manager_, fixture, 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("The server couldn't list its tools: ")) << failed.error();
  // One and the same sentence goes to the caller, the status and the log.
  EXPECT_EQ(status(fixture)->error, failed.error());
  EXPECT_EQ(log(fixture).back(), failed.error());
  stored = load_mcp_servers(*manager_->store);
  ASSERT_TRUE(stored);
  // Still the 11 tools of the first listing, with time 1 and not 2: a failed listing updates
  // neither.
  EXPECT_EQ(stored->at(1).tools.size(), 11u);
  EXPECT_EQ(stored->at(1).tools_at, 1);
}

// Remote servers: the SDK's Streamable HTTP servers of tests/mcp.
class McpRemote : public McpConnections {
 protected:
  // The peers are started once for a suite and shared by its tests, so their record of requests
  // grows from test to test; compare it with a count taken at the start. McpOAuth inherits these
  // functions and gets peers of its own.
  static void SetUpTestSuite() { peers_ = new testing::HttpPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  // A fatal failure here makes the framework skip the test body, so a peer that didn't start is
  // reported once with its reason.
  void SetUp() override { ASSERT_TRUE(peers_->ready()) << peers_->failure(); }

  std::string remote(std::string_view name, std::string_view path, RemoteAuth auth,
                     std::optional<std::string> token = std::nullopt) {
    return add(name, RemoteTransport{peers_->url(path), std::move(auth)}, true, std::move(token));
  }
  static Json requests_to(std::string_view path) {
    Json found = Json::array();
    for (const auto& seen : peers_->seen()) {
      if (seen["path"] == path) found.push_back(seen);
    }
    return found;
  }

  static testing::HttpPeers* peers_;
};
testing::HttpPeers* McpRemote::peers_ = nullptr;

TEST_F(McpRemote, ATokenGoesInTheHeaderTheUserNamed) {
  const std::string keyed = remote("keyed", "/key", RemoteAuth{RemoteAuth::Kind::token, "X-API-Key", ""}, "key-value-1234");
  auto got = call_mcp_tool(*manager_, keyed, "echo", echo("hi"));
  ASSERT_TRUE(got) << got.error().message;
  // The record spans the suite, so this covers each request to /key so far; a test placed above
  // that sent another key there would break it. The peers report header names in lower case.
  for (const auto& seen : requests_to("/key")) {
    EXPECT_EQ(seen["headers"]["x-api-key"], "key-value-1234");
    EXPECT_FALSE(seen["headers"].contains("authorization"));
  }
  EXPECT_EQ(log(keyed).front(), "Connecting to " + peers_->url("/key"));

  // HTTP header names ignore case, so the capitals must work as "Authorization" would.
  const std::string bearer =
      remote("bearer", "/bearer", RemoteAuth{RemoteAuth::Kind::token, "AUTHORIZATION", ""}, "token-value-5678");
  EXPECT_TRUE(call_mcp_tool(*manager_, bearer, "echo", echo("hi")));
}

TEST_F(McpRemote, TokensThatCantGoOutAreRefusedBeforeAnythingIsSent) {
  const auto before = peers_->seen().size();
  struct Case {
    std::string header;
    std::string token;
    std::string want;
  };
  // A space or an empty string makes no valid header name, and a line break in the token would end
  // the header line and let the rest pass as another header. Both have to be stopped on this side.
  const std::vector<Case> cases = {
      {"X API Key", "abc", "“X API Key” isn't a header name."},
      {"", "abc", "“” isn't a header name."},
      {"X-Key", "ab\ncd", "The token can't go in a header."},
      {"Authorization", "ab\rcd", "The token can't go in a header."},
  };
  for (const auto& c : cases) {
    const std::string id = remote("s", "/key", RemoteAuth{RemoteAuth::Kind::token, c.header, ""});
    // Stored directly after adding the server without a token, so the odd value reaches the
    // connection exactly as written here.
    ASSERT_TRUE(manager_->secrets.set(mcp_token_item(id), c.token));
    auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_FALSE(got.error().retryable);
  }
  // A tab is allowed inside a header value, so this token does go out. The peer refuses it as a
  // wrong key, which gives the sign-in message instead of "can't go in a header".
  const std::string tabbed = remote("t", "/key", RemoteAuth{RemoteAuth::Kind::token, "X-API-Key", ""});
  ASSERT_TRUE(manager_->secrets.set(mcp_token_item(tabbed), "a\tb"));
  auto tab = call_mcp_tool(*manager_, tabbed, "echo", echo("hi"));
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().message, "t wants you to sign in. Open Accounts → MCP servers and choose Sign in.");
  EXPECT_EQ(peers_->seen().size(), before + 1);  // only the tabbed token went out

  const std::string none = remote("none", "/key", RemoteAuth{RemoteAuth::Kind::token, "X-API-Key", ""});
  auto missing = call_mcp_tool(*manager_, none, "echo", echo("hi"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "none's token isn't in the keyring. Paste it again.");
  // A keyring that can't answer is not a missing token (a fresh cache, as after a restart).
  backend_->set_unavailable(true);
  // It shares the store, so it already knows `none` as an approved server and gets as far as
  // reading the token.
  auto restarted = make_mcp_manager(store_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                    shared_system_clock(), [] {});
  auto locked = call_mcp_tool(*restarted, none, "echo", echo("hi"));
  backend_->set_unavailable(false);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, kKeychainUnavailable);
}

TEST_F(McpRemote, ARefusalAsksForASignIn) {
  const std::string id = remote("wrong", "/bearer", RemoteAuth{RemoteAuth::Kind::token, "Authorization", ""}, "nope");
  auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "wrong wants you to sign in. Open Accounts → MCP servers and choose Sign in.");
  EXPECT_FALSE(got.error().retryable);
  // The status holds only the fact, while the caller's message adds where to go; `needs_sign_in`
  // carries the same news as a flag.
  EXPECT_EQ(status(id)->error, "wrong wants you to sign in.");
  EXPECT_TRUE(status(id)->needs_sign_in);
  EXPECT_EQ(lines_starting(id, "Couldn't connect: "), 1u);

  struct Case {
    int status;
    const char* text;
    bool want;
  };
  // Status 401 is enough by itself, and without a status the word "unauthorized" in any case is.
  // The digits alone are not: port 4010 contains "401" but is an ordinary connection failure, and
  // 403 doesn't ask for a sign-in either.
  for (const auto& c : std::vector<Case>{{401, "The server refused the request (HTTP 401).", true},
                                         {0, "Unauthorized: who are you", true},
                                         {0, "UNAUTHORIZED", true},
                                         {0, "connect to 127.0.0.1 port 4010 failed", false},
                                         {403, "The server refused the request (HTTP 403).", false}}) {
    EXPECT_EQ(handshake_wants_sign_in(mcp::McpFailure{mcp::FailureKind::refused, c.text, 0, c.status}), c.want) << c.text;
  }
}

// Sign-ins are written straight into the secret store, and a loopback server plays the token
// endpoint. Its renewed access token equals the stored one, which /bearer accepts, so a call
// succeeds with or without a refresh; look at the endpoint's requests and the stored refresh token
// to tell which happened.
class McpOAuth : public McpRemote {
 protected:
  // Passing the current time as `expires_at` gives a sign-in that is due at once, and nullopt for
  // `refresh` one that can't be renewed.
  std::string signed_in(std::uint64_t expires_at, std::string endpoint, std::optional<std::string> refresh = "old") {
    const std::string id = remote("oauth", "/bearer", RemoteAuth{RemoteAuth::Kind::oauth, "", "ignored"});
    OAuthCredential credential;
    credential.client_id = "cid";
    credential.access_token = "token-value-5678";
    credential.refresh_token = std::move(refresh);
    credential.expires_at_ms = expires_at;
    Stored stored{"https://issuer.example", std::move(endpoint), "cid", "res", credential};
    EXPECT_TRUE(manager_->secrets.set(mcp_secret_item(id, "oauth"), *stored_sign_in_json(stored)));
    return id;
  }
  // Reads the backend, not the cache; nullopt means either that nothing is stored or that it can't
  // be read.
  std::optional<Stored> stored_of(const std::string& id) {
    auto text = item(mcp_secret_item(id, "oauth"));
    if (!text) return std::nullopt;
    auto read = read_stored_sign_in(*text);
    return read ? std::optional(*read) : std::nullopt;
  }

  std::string token_answer_ = R"({"access_token":"token-value-5678","refresh_token":"rotated","expires_in":3600})";
  int token_status_ = 200;
  // The handler reads the status and body afresh for each request, so a test can change them
  // between calls. It captures the fixture, so the server is declared after those fields and goes
  // first.
  testing::LoopbackServer tokens_{[this](const testing::ReceivedRequest&) {
    return testing::ServerReply{token_status_, {{"Content-Type", "application/json"}}, token_answer_};
  }};
};

TEST_F(McpOAuth, ATokenIsRenewedWithinAMinuteOfItsEnd) {
  const std::uint64_t now = wall_ms();
  // 61 seconds left is outside the one-minute margin, with a second to spare for the test itself,
  // so the token endpoint must not be asked.
  const std::string fresh = signed_in(now + 61'000, tokens_.url("/token"));
  ASSERT_TRUE(call_mcp_tool(*manager_, fresh, "echo", echo("hi")));
  EXPECT_TRUE(tokens_.requests().empty());

  // With exactly 60 seconds left at `now`, no more than that can remain at the check, so this one
  // is due.
  const std::string due = signed_in(now + 60'000, tokens_.url("/token"));
  auto got = call_mcp_tool(*manager_, due, "echo", echo("hi"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(tokens_.requests().size(), 1u);
  EXPECT_EQ(tokens_.requests()[0].body, "grant_type=refresh_token&refresh_token=old&client_id=cid&resource=res");
  auto renewed = stored_of(due);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->credential.refresh_token, "rotated");
  EXPECT_EQ(renewed->issuer, "https://issuer.example");
  // The answer's `expires_in` of 3600 seconds becomes 3,600,000 ms, counted from a moment no
  // earlier than `now`.
  EXPECT_GE(renewed->credential.expires_at_ms, now + 3'600'000);
}

TEST_F(McpOAuth, ARotatedTokenTheKeyringRefusedIsWrittenAtTheNextConnection) {
  const std::string id = signed_in(wall_ms(), tokens_.url("/token"));
  // The refresh succeeds but its result can't be saved. The call must still work, with the new
  // token held in memory while the keyring keeps "old".
  backend_->fail_writes("the keyring is full");
  ASSERT_TRUE(call_mcp_tool(*manager_, id, "echo", echo("hi")));
  EXPECT_EQ(stored_of(id)->credential.refresh_token, "old");
  backend_->fail_writes(std::nullopt);
  // Drops the connection so that the next call has to make a new one, which is when the unsaved
  // sign-in gets written.
  disconnect_mcp_server(*manager_, id);
  ASSERT_TRUE(call_mcp_tool(*manager_, id, "echo", echo("hi")));
  // Still one request: the second connection used the token in memory. Going back to "old" could
  // fail, since a server that rotates refresh tokens may no longer accept the earlier one.
  EXPECT_EQ(tokens_.requests().size(), 1u);
  EXPECT_EQ(stored_of(id)->credential.refresh_token, "rotated");
}

TEST_F(McpOAuth, AnEndedSignInAsksForANewOne) {
  token_status_ = 400;
  token_answer_ = R"({"error":"invalid_grant"})";
  const std::string id = signed_in(wall_ms(), tokens_.url("/token"));
  auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "oauth's sign-in ended. Sign in again in Accounts.");
  EXPECT_FALSE(got.error().retryable);
  // Once the endpoint says the grant is invalid, the stored sign-in is useless and is deleted. The
  // next call therefore finds none and asks for a sign-in with a different message.
  EXPECT_FALSE(item(mcp_secret_item(id, "oauth")));
  EXPECT_EQ(status(id)->error, "oauth's sign-in ended.");
  EXPECT_TRUE(status(id)->needs_sign_in);
  auto next = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  EXPECT_EQ(next.error().message, "oauth wants you to sign in. Open Accounts → MCP servers.");

  // A server error is no word on the token, whatever its body says.
  for (const char* body : {"{}", R"({"error":"invalid_grant"})"}) {
    SCOPED_TRACE(body);
    // Status 500 decides, even with the `invalid_grant` body that ended the sign-in above: the
    // failure is retryable and the stored refresh token stays.
    token_status_ = 500;
    token_answer_ = body;
    const std::string passing = signed_in(wall_ms(), tokens_.url("/token"));
    auto failed = call_mcp_tool(*manager_, passing, "echo", echo("hi"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Couldn't refresh oauth's sign-in: ")) << failed.error().message;
    EXPECT_TRUE(failed.error().retryable);
    EXPECT_EQ(stored_of(passing)->credential.refresh_token, "old");
  }

  // There is no refresh token to send. The endpoint still answers 500 here, which would read
  // "Couldn't refresh", so "ended" shows that its answer plays no part.
  const std::string ended = signed_in(wall_ms(), tokens_.url("/token"), std::nullopt);
  EXPECT_EQ(call_mcp_tool(*manager_, ended, "echo", echo("hi")).error().message,
            "oauth's sign-in ended. Sign in again in Accounts.");
}

TEST_F(McpOAuth, ARefreshGoesOnlyOverHttpsOrToThisComputer) {
  const auto before = peers_->seen().size();
  // The endpoint is plain http on another host. A refresh token must not travel there in the
  // clear, while the other tests' loopback endpoint is accepted over http.
  const std::string id = signed_in(wall_ms(), "http://192.0.2.7/token");
  auto got = call_mcp_tool(*manager_, id, "echo", echo("hi"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Couldn't refresh oauth's sign-in: A remote MCP server needs https (http only on this computer).");
  // The same endpoint would be refused again, so a retry is pointless. The counts below show that
  // neither the MCP server nor the token endpoint was contacted.
  EXPECT_FALSE(got.error().retryable);
  EXPECT_EQ(peers_->seen().size(), before);
  EXPECT_TRUE(tokens_.requests().empty());
}

}  // namespace
}  // namespace vantrel::mcp_client
