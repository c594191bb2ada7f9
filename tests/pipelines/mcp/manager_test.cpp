// Server records in a real pipelines database, the commands over them, the
// log and the idle sweep on a fake clock with a real SDK server.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/client.hpp"
#include "mcp/stream_transport.hpp"
#include "pipelines/mcp/commands.hpp"
#include "pipelines/mcp/launch.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/mcp_peers.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_client {
namespace {

using testing::FakeClock;

// A command that fails is folded into an empty string, so a test notices the failure only by
// comparing with output that can't be empty, such as "0\n".
std::string sh(const std::string& command) { return testing::run_command(command).value_or(""); }

// Commands go through manager_, while checks look past it: rows are read with the sqlite3 program
// and secrets straight from backend_. events_ counts the calls of the callback given to the
// manager, so a test can tell a change that was announced from one that wasn't.
class McpServers : public ::testing::Test {
 protected:
  McpServers()
      : backend_(std::make_shared<testing::FakeSecretBackend>()),
        keychain_(std::make_shared<Keychain>(backend_)),
        clock_(std::make_shared<FakeClock>()),
        manager_(make_mcp_manager(store_.shared(), SecretStore(keychain_), clock_, [this] { ++events_; })) {}

  std::string database() const { return (store_.dir() / kPipelinesDatabaseFile).string(); }
  // The sqlite3 program on the same file, as another reader would see it.
  std::string sqlite(const std::string& sql) const {
    // The SQL travels in an environment variable because the shell doesn't parse the result of
    // "$VANTREL_SQL" again: quotes inside the statement reach sqlite3 untouched, as one argument.
    // `env` has to stay in scope until sh returns.
    testing::ScopedEnv env("VANTREL_SQL", sql.c_str());
    return sh("sqlite3 '" + database() + "' \"$VANTREL_SQL\"");
  }
  // Inserts behind the manager's back, so a test can store rows that the commands themselves would
  // not write. updated_ms is fixed at 1.
  void put_row(std::string_view id, std::string_view config, std::string_view tools = "[]", int tools_ms = 0) {
    auto quote = [](std::string_view s) {
      std::string out = "'";
      // A single quote inside an SQL string is written twice, so it's becomes 'it''s'.
      for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    sqlite(fmt::format("INSERT INTO mcp_servers (id, config, tools, tools_ms, updated_ms) VALUES ({}, {}, {}, {}, 1)",
                       quote(id), quote(config), quote(tools), tools_ms));
  }
  // Asks the backend rather than the keychain_ wrapper; nullopt means that no such item is stored.
  std::optional<std::string> item(const std::string& name) const { return backend_->get(kKeychainService, name); }

  testing::StoreFixture store_;
  std::shared_ptr<testing::FakeSecretBackend> backend_;
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<FakeClock> clock_;
  // Atomic because the callback can also run on the manager's sweep thread while the test reads
  // the count.
  std::atomic<int> events_{0};
  // Declared last, so it is built after the store, keychain, clock and counter it is given.
  // Members are destroyed in reverse, so the fixture lets go of the manager while events_, which
  // the callback increments through `this`, still exists.
  std::shared_ptr<McpManager> manager_;
};

// `transport` is raw JSON, and `extra` is pasted in right after updatedAt, so it has to bring its
// own leading comma, as in ,"x":1. The doubled braces are fmt's escape for a literal brace.
std::string config_text(std::string_view id, std::string_view transport, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"{}","transport":{},"createdAt":1,"updatedAt":2{}}})", id, id, transport,
                     extra);
}

// Ten rows go in and six come out. A row whose config can't be read is left out without failing
// the load, and the rest keep the order in which they were inserted.
TEST_F(McpServers, StoredRowsReadLeniently) {
  put_row("npx", config_text("npx", R"({"command":"npx","kind":"local"})"));
  // An empty token object isn't enough and drops the row, whereas the empty oAuth object in the
  // next row is accepted and reads as empty strings.
  put_row("token", config_text("token", R"({"kind":"remote","url":"https://t.example/","auth":{"token":{}}})"));
  put_row("oauth", config_text("oauth", R"({"kind":"remote","url":"https://o.example/","auth":{"oAuth":{}}})"));
  put_row("plain", config_text("plain", R"({"kind":"remote","url":"https://p.example/"})", R"(,"approved":null,"x":1)"));
  put_row("env", config_text("env", R"({"kind":"local","command":"x","env":[{"name":"A"}]})"));
  // The object itself is valid, but the text after it makes the whole config unreadable, so the
  // row is dropped.
  put_row("trailing", config_text("trailing", R"({"kind":"local","command":"x"})") + " x");
  // A time has to be a whole number: 1.5 drops the row instead of being rounded.
  put_row("fraction", R"({"id":"fraction","name":"f","transport":{"kind":"local","command":"x"},"createdAt":1.5,"updatedAt":2})");
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so the row is
  // dropped rather than wrapped to a negative time.
  put_row("big", R"({"id":"big","name":"b","transport":{"kind":"local","command":"x"},"createdAt":9223372036854775808,"updatedAt":2})");
  // The second tool has no description. That costs the server its whole tool list, the complete
  // first tool included, but not its row; the negative time reads back as 0.
  put_row("badtools", config_text("badtools", R"({"kind":"local","command":"x"})"),
          R"([{"name":"a","description":"d","inputSchema":{},"hash":"h"},{"name":"b","inputSchema":{},"hash":"h"}])",
          -5);
  // The unknown member "extra" is ignored, and the absent outputSchema reads back as a null JSON
  // value.
  put_row("tools", config_text("tools", R"({"kind":"local","command":"y"})"),
          R"([{"name":"a","description":"d","inputSchema":{"type":"object"},"hash":"h","extra":1}])", 77);

  auto loaded = load_mcp_servers(store_.store());
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<std::string> ids;
  for (const auto& s : *loaded) ids.push_back(s.config.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"npx", "oauth", "plain", "env", "badtools", "tools"}));

  EXPECT_EQ((*loaded)[0].config.transport, Transport(LocalTransport{"npx", {}, "", {}}));
  EXPECT_EQ((*loaded)[0].config.approved, std::nullopt);
  EXPECT_EQ((*loaded)[1].config.transport,
            Transport(RemoteTransport{"https://o.example/", {RemoteAuth::Kind::oauth, "", ""}}));
  EXPECT_EQ((*loaded)[2].config.transport, Transport(RemoteTransport{"https://p.example/", {}}));
  // An env entry with just a name gets an empty value and counts as not secret.
  EXPECT_EQ(std::get<LocalTransport>((*loaded)[3].config.transport).env, (std::vector<EnvVar>{{"A", "", false}}));
  EXPECT_TRUE((*loaded)[4].tools.empty());
  EXPECT_EQ((*loaded)[4].tools_at, 0);
  ASSERT_EQ((*loaded)[5].tools.size(), 1u);
  EXPECT_EQ((*loaded)[5].tools[0].input_schema, Json({{"type", "object"}}));
  EXPECT_EQ((*loaded)[5].tools[0].output_schema, nullptr);
  EXPECT_EQ((*loaded)[5].tools_at, 77);
}

// Saving under an existing id has to update the row in place. Deleting and inserting it again
// could move the server behind "Second" and lose the tool columns, which save_mcp_server isn't
// given.
TEST_F(McpServers, ASettingsChangeKeepsItsPlaceAndItsTools) {
  auto first = add_mcp_server(*manager_, "First", LocalTransport{"x", {}, "", {}}, std::nullopt);
  auto second = add_mcp_server(*manager_, "Second", LocalTransport{"y", {}, "", {}}, std::nullopt);
  ASSERT_TRUE(first && second);
  const std::string id = first->server.config.id;
  // Sets a tools time that the config doesn't carry, so the check for 5 below fails if the save
  // resets that column.
  sqlite(fmt::format("UPDATE mcp_servers SET tools = '[]', tools_ms = 5 WHERE id = '{}'", id));
  auto changed = first->server.config;
  changed.name = "Renamed";
  // The 9 is the save's own time. It lands in the updated_ms column, which the last check reads
  // with sqlite3.
  ASSERT_TRUE(save_mcp_server(store_.store(), changed, 9));
  auto loaded = load_mcp_servers(store_.store());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].config.name, "Renamed");
  EXPECT_EQ((*loaded)[0].tools_at, 5);
  EXPECT_EQ(sqlite(fmt::format("SELECT updated_ms FROM mcp_servers WHERE id = '{}'", id)), "9\n");
}

TEST_F(McpServers, SummaryMatchesItsGoldenFile) {
  // Two secrets are declared, but just API_KEY gets a keychain item below, so the summary covers a
  // saved and an unsaved secret at once.
  put_row("srv", R"({"id":"srv","name":"Files","transport":{"kind":"local","command":"npx","args":["-y","files"],)"
                 R"("cwd":"","env":[{"name":"API_KEY","value":"","secret":true},{"name":"OTHER","secret":true}]},)"
                 R"("approved":"1f48178fb67a45ed","createdAt":1,"updatedAt":2})",
          R"([{"name":"read","title":"Read","description":"Reads","inputSchema":{"type":"object"},)"
          R"("outputSchema":null,"readOnly":true,"destructive":false,"hash":"abc"}])",
          1234);
  ASSERT_TRUE(keychain_->write(mcp_secret_item("srv", "env-API_KEY"), "k"));
  set_mcp_status(*manager_, "srv", McpStatus{"Files didn't answer.", true});
  auto list = list_mcp_servers(*manager_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  std::string out;
  write_server_summary(list->front(), out);
  std::ifstream golden(std::filesystem::path(VANTREL_TESTS_DIR) / "pipelines" / "mcp" / "summary.golden.json");
  // Newlines at the end of the golden file are cut off before the comparison, because the writer's
  // output ends without one.
  std::string expected((std::istreambuf_iterator<char>(golden)), {});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(out, expected);
  // Counts top-level members only. A member added to the summary has to be added to the golden
  // file and to this number.
  EXPECT_EQ(parse_json(out)->size(), 17u);
}

TEST_F(McpServers, AddCleansTheNameAndMovesSecretsToTheKeychain) {
  // Spaces, a tab and a control character clean down to nothing, so the add is refused and, as the
  // count at the end shows, fires no event.
  EXPECT_EQ(add_mcp_server(*manager_, " \t\x01 ", LocalTransport{"x", {}, "", {}}, std::nullopt).error(), kNeedsName);
  // The leading space is trimmed and the tab is removed, not turned into a space. That leaves "ab"
  // and 100 c's, which are cut to 60 characters: "ab" and 58 c's.
  auto added = add_mcp_server(*manager_, " a\tb" + std::string(100, 'c'),
                              LocalTransport{"x", {}, "", {{"API_KEY", "s3cret", true}, {"MODE", "m", false}}},
                              std::nullopt);
  ASSERT_TRUE(added) << added.error();
  const auto& config = added->server.config;
  EXPECT_EQ(config.name, "ab" + std::string(58, 'c'));
  // The secret's value is blanked in the config while its name and flag stay, so the server still
  // knows what to look up. The plain variable keeps its value.
  EXPECT_EQ(std::get<LocalTransport>(config.transport).env,
            (std::vector<EnvVar>{{"API_KEY", "", true}, {"MODE", "m", false}}));
  EXPECT_EQ(added->secrets_saved, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(item(mcp_secret_item(config.id, "env-API_KEY")), "s3cret");
  EXPECT_EQ(sqlite("SELECT count(*) FROM mcp_servers WHERE config LIKE '%s3cret%'"), "0\n");
  EXPECT_EQ(config.approved, std::nullopt);
  EXPECT_FALSE(added->trusted);
  EXPECT_EQ(events_, 1);
}

TEST_F(McpServers, TokenLimits) {
  // The spaces around the URL are trimmed, and a URL without a path gains a final slash, as the
  // check on the stored URL shows.
  const RemoteTransport remote{" https://mcp.example.com ", {RemoteAuth::Kind::token, "X-Key", ""}};
  auto with = [&](std::string token) { return add_mcp_server(*manager_, "T", remote, token); };
  // The token is trimmed before it is measured: 4002 characters go in, 4000 are stored. One more
  // real character, below, is refused.
  auto fits = with(" " + std::string(4000, 't') + " ");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(item(mcp_token_item(fits->server.config.id)), std::string(4000, 't'));
  EXPECT_EQ(fits->secrets_saved, std::vector<std::string>{"token"});
  EXPECT_EQ(std::get<RemoteTransport>(fits->server.config.transport).url, "https://mcp.example.com/");
  EXPECT_EQ(with(std::string(4001, 't')).error(), kBadToken);
  EXPECT_EQ(with("a\nb").error(), kBadToken);
  EXPECT_EQ(with("a\rb").error(), kBadToken);
  // A token of nothing but spaces counts as no token: the server is added and no item is written.
  auto blank = with("   ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->secrets_saved.empty());
  // The one item belongs to `fits`; the refused tokens and the blank one left nothing behind.
  EXPECT_EQ(backend_->item_count(), 1u);
  EXPECT_EQ(add_mcp_server(*manager_, "T", RemoteTransport{"http://mcp.example.com", {}}, std::nullopt).error(),
            kNeedsHttps);
}

TEST_F(McpServers, AddThatCanNotSaveLeavesNoItem) {
  // Without its table the row can't be saved, while the keychain still works. An add that fails
  // there must not leave a secret that belongs to no server.
  sqlite("DROP TABLE mcp_servers");
  auto added = add_mcp_server(*manager_, "S", LocalTransport{"x", {}, "", {{"API_KEY", "v", true}}},
                              std::string("tok"));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("mcp_servers"), std::string::npos) << added.error();
  EXPECT_EQ(backend_->item_count(), 0u);
  EXPECT_EQ(events_, 0);
}

TEST_F(McpServers, ApproveBindsToTheHashTheUserSaw) {
  auto added = add_mcp_server(*manager_, "S", LocalTransport{"npx", {}, "", {}}, std::nullopt);
  ASSERT_TRUE(added);
  const std::string id = added->server.config.id;
  // Forgets the event of the add, so the counts below belong to the approvals alone.
  events_ = 0;
  // A hash that doesn't match the server's present settings is refused and leaves the approval
  // unset, so a user can't approve a command other than the one shown.
  EXPECT_EQ(approve_mcp_server(*manager_, id, "0000000000000000").error(), kStaleRunHash);
  EXPECT_EQ(find_mcp_server(*manager_, id)->approved, std::nullopt);
  EXPECT_EQ(approve_mcp_server(*manager_, "nope", "x").error(), kServerRemoved);
  EXPECT_EQ(events_, 0);
  // This is the run hash of a plain npx command without arguments, written out here so that a
  // change in how the hash is made fails the test.
  ASSERT_TRUE(approve_mcp_server(*manager_, id, "1f48178fb67a45ed"));
  EXPECT_EQ(events_, 1);
  auto list = list_mcp_servers(*manager_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->front().trusted);
  EXPECT_EQ(list->front().server.config.approved, "1f48178fb67a45ed");
}

TEST_F(McpServers, RemoveLeavesNoRowAndNoItems) {
  // B is declared secret but has no value, so removal also has to cope with a secret that may have
  // no item.
  auto added = add_mcp_server(*manager_, "S", LocalTransport{"x", {}, "", {{"A", "1", true}, {"B", "", true}}},
                              std::string("tok"));
  ASSERT_TRUE(added);
  const std::string id = added->server.config.id;
  // An OAuth item isn't named in the server's config, so removal has to look beyond the declared
  // env secrets to clear it.
  ASSERT_TRUE(keychain_->write(mcp_secret_item(id, "oauth"), "{}"));
  push_mcp_log(manager_->log, id, "line");
  set_mcp_status(*manager_, id, McpStatus{"bad", false});
  events_ = 0;
  ASSERT_TRUE(remove_mcp_server(*manager_, id));
  EXPECT_EQ(sqlite("SELECT count(*) FROM mcp_servers"), "0\n");
  EXPECT_EQ(backend_->item_count(), 0u);
  EXPECT_TRUE(manager_->log.lines(id).empty());
  EXPECT_TRUE(manager_->status.lock()->empty());
  EXPECT_EQ(events_, 1);
  // Removing the same id again is reported as an error, not treated as a success.
  EXPECT_EQ(remove_mcp_server(*manager_, id).error(), kServerRemoved);
}

TEST_F(McpServers, SetSecretWritesTheRightItem) {
  auto local = add_mcp_server(*manager_, "L", LocalTransport{"x", {}, "", {{"KEY", "", true}, {"MODE", "", false}}},
                              std::nullopt);
  auto remote = add_mcp_server(*manager_, "R", RemoteTransport{"https://r.example", {}}, std::nullopt);
  ASSERT_TRUE(local && remote);
  const std::string l = local->server.config.id, r = remote->server.config.id;
  events_ = 0;
  // MODE is declared, but not as a secret, so it is refused just as an undeclared name is. The
  // next check shows that names are case-sensitive.
  EXPECT_EQ(set_mcp_secret(*manager_, l, "MODE", "x").error(), "MODE isn't a secret of this server.");
  EXPECT_EQ(set_mcp_secret(*manager_, l, "key", "x").error(), "key isn't a secret of this server.");
  // A line break inside the value is refused, while those at its ends are trimmed away, as "\n
  // value \r\n" shows further down.
  EXPECT_EQ(set_mcp_secret(*manager_, l, "KEY", "a\nb").error(), kBadSecretValue);
  EXPECT_EQ(set_mcp_secret(*manager_, l, "KEY", std::string(8001, 'v')).error(), kBadSecretValue);
  EXPECT_EQ(set_mcp_secret(*manager_, "gone", "KEY", "v").error(), kServerRemoved);
  EXPECT_EQ(events_, 0);
  ASSERT_TRUE(set_mcp_secret(*manager_, l, "KEY", "\n value \r\n"));
  EXPECT_EQ(item(mcp_secret_item(l, "env-KEY")), "value");
  // A remote server's name argument isn't matched against anything: whatever the name, the value
  // becomes the server's token.
  ASSERT_TRUE(set_mcp_secret(*manager_, r, "anything", "tok"));
  EXPECT_EQ(item(mcp_token_item(r)), "tok");
  // A value that is blank after trimming deletes the item instead of storing an empty one. It
  // still counts as a change and makes up the third event.
  ASSERT_TRUE(set_mcp_secret(*manager_, l, "KEY", "  "));
  EXPECT_EQ(item(mcp_secret_item(l, "env-KEY")), std::nullopt);
  EXPECT_EQ(events_, 3);
}

TEST_F(McpServers, LogKeepsTwoHundredLinesOfFiveHundredCharacters) {
  for (int i = 1; i <= 201; ++i) push_mcp_log(manager_->log, "a", fmt::format("line {}", i));
  push_mcp_log(manager_->log, "b", std::string(550, 'x') + "é");
  // The limit counts characters, not bytes. In UTF-8 é takes two bytes, so the line kept is 500
  // characters but 501 bytes long.
  push_mcp_log(manager_->log, "c", "é" + std::string(600, 'y'));
  auto a = manager_->log.lines("a");
  ASSERT_EQ(a.size(), 200u);
  EXPECT_EQ(a.front(), "line 2");
  EXPECT_EQ(a.back(), "line 201");
  EXPECT_EQ(manager_->log.lines("b"), std::vector<std::string>{std::string(500, 'x')});
  EXPECT_EQ(manager_->log.lines("c"), std::vector<std::string>{"é" + std::string(499, 'y')});
  EXPECT_TRUE(manager_->log.lines("never").empty());
}

TEST_F(McpServers, DisconnectWithoutAConnectionDoesNothing) {
  // With no connection to end, there is neither a log line nor an event, so a needless disconnect
  // goes unnoticed.
  disconnect_mcp_server(*manager_, "unknown");
  EXPECT_TRUE(manager_->log.lines("unknown").empty());
  EXPECT_EQ(events_, 0);
}

TEST(McpServerText, ClipsToThreeHundredCharactersThenTrims) {
  EXPECT_EQ(clip_server_text("  hi \n"), "hi");
  // The order matters here: the first 300 characters are 299 a's and a space, and trimming then
  // drops the space. Trimming first would leave that space at the end.
  EXPECT_EQ(clip_server_text(std::string(299, 'a') + "  b"), std::string(299, 'a'));
  EXPECT_EQ(clip_server_text(std::string(400, 'a')), std::string(300, 'a'));
}

// A real connection: our client to the SDK's stdio server.
std::shared_ptr<mcp::McpClient> connect_sdk_server(Clock& clock, pid_t& pid) {
  auto child = mcp::ChildProcess::start(testing::node_peer("v1_stdio_server.mjs"));
  // ASSERT_TRUE can't be used in a function that returns a value, so a failure is recorded here
  // and the caller has to check for a null client.
  EXPECT_TRUE(child) << child.error();
  if (!child) return nullptr;
  // Read now, because the child is moved into the transport below and the test needs its pid to
  // see the process end.
  pid = child->pid();
  mcp::ConnectOptions options;
  options.client = {"vantrel-tests", "0.1.1"};
  options.deadline = std::chrono::seconds(30);
  auto client = mcp::McpClient::connect(std::make_unique<mcp::StreamTransport>(std::move(*child), clock), options,
                                        clock);
  EXPECT_TRUE(client) << client.error().message;
  return client ? *client : nullptr;
}

// Moves the fake clock on until `done`, so that waits on it (the sweep's,
// the child's grace) pass.
template <class Done>
bool advance_until(FakeClock& clock, Done done, std::chrono::milliseconds step = std::chrono::milliseconds(500)) {
  // At the default step this gives up after 400 rounds, which is 200 s of fake time and at least 4
  // s of real time.
  for (int i = 0; i < 400 && !done(); ++i) {
    clock.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more, so that an effect of the last step still counts.
  return done();
}

TEST_F(McpServers, IdleSweepEndsAConnectionAfterTenMinutes) {
  pid_t pid = -1;
  // The connection keeps real time, so the sweep is the only waiter on the fake clock.
  auto client = connect_sdk_server(system_clock(), pid);
  ASSERT_TRUE(client);
  // The sweep thread waits for its first minute.
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  // The connection is kept one second after the sweep's start, so its idle time at each sweep is
  // one second short of a full minute: 599 s at 600 s.
  clock_->advance(std::chrono::seconds(1));
  keep_mcp_connection(*manager_, "srv", client, "v1-fixture (MCP 2025-11-25)");
  // The test gives up its own reference; otherwise it would keep the client, and with it the
  // server process, alive after the sweep drops the connection.
  client.reset();

  // Sweeps at 60 s, 120 s … 600 s after start: the last finds it unused for 599 s.
  for (int minute = 1; minute <= 10; ++minute) {
    // One second has already passed, so the first step is 59 s and the later ones land on full
    // minutes.
    clock_->advance(std::chrono::seconds(minute == 1 ? 59 : 60));
    // A newly begun wait shows that the sweep for this minute is over. Advancing earlier could let
    // one sweep cover two minutes.
    ASSERT_TRUE(clock_->wait_for_waits_begun(static_cast<std::size_t>(minute) + 1));
  }
  EXPECT_TRUE(manager_->log.lines("srv").empty());
  EXPECT_EQ(events_, 0);
  auto listed = list_mcp_servers(*manager_);
  ASSERT_TRUE(listed);

  // The next, at 660 s, finds 659 s and ends it, with the SDK server's process.
  clock_->advance(std::chrono::seconds(60));
  ASSERT_TRUE(advance_until(*clock_, [&] { return !manager_->log.lines("srv").empty(); }));
  EXPECT_EQ(manager_->log.lines("srv"), std::vector<std::string>{kDisconnectedLine});
  EXPECT_EQ(events_, 1);
  EXPECT_TRUE(manager_->registry.lock()->empty());
  // The transport was given the system clock, so it is the short real sleeps inside advance_until
  // that give the process time to exit.
  EXPECT_TRUE(advance_until(*clock_, [&] { return !testing::process_running(pid); }));
}

TEST_F(McpServers, ExactlyTenIdleMinutesIsTheLimit) {
  // A null client will do, since this test is about the registry's times and never calls a server.
  auto client = std::shared_ptr<mcp::McpClient>();
  // The timeline is: a kept at 0 s, b at 1 s, then a used again and c kept at 301 s. The first
  // sweep comes at 600 s and the second at 601 s.
  keep_mcp_connection(*manager_, "a", client, std::nullopt);
  clock_->advance(std::chrono::seconds(1));
  keep_mcp_connection(*manager_, "b", client, std::nullopt);
  clock_->advance(std::chrono::seconds(300));
  use_mcp_connection(*manager_, "a");  // used again: its idle time starts over
  keep_mcp_connection(*manager_, "c", client, std::nullopt);
  clock_->advance(std::chrono::seconds(299));
  // b: 599 s, a and c: 299 s.
  sweep_idle_mcp_connections(*manager_);
  EXPECT_EQ(manager_->registry.lock()->size(), 3u);
  clock_->advance(std::chrono::seconds(1));
  sweep_idle_mcp_connections(*manager_);
  // At 601 s b has been idle for exactly 600 s and is ended, so the limit is inclusive. The single
  // event below also shows that keeping and using connections fire none.
  EXPECT_EQ(manager_->registry.lock()->count("b"), 0u);
  EXPECT_EQ(manager_->log.lines("b"), std::vector<std::string>{kDisconnectedLine});
  EXPECT_EQ(events_, 1);
}

// A keychain that answers reads only when the test lets it.
class HeldBackend final : public platform::SecretBackend {
 public:
  // Tells the test that a read has begun, then blocks the calling thread until the test opens
  // `release`. The answer is then that there is no such item.
  std::expected<std::string, platform::SecretFailure> read(std::string_view, std::string_view) override {
    reading.count_down();
    release.wait();
    return std::unexpected(platform::SecretFailure{platform::SecretMiss::not_found, ""});
  }
  std::expected<void, std::string> write(std::string_view, std::string_view, std::string_view) override { return {}; }
  std::expected<void, platform::SecretFailure> remove(std::string_view, std::string_view) override { return {}; }
  std::latch reading{1};
  std::latch release{1};
};

TEST(McpServerListing, AHeldKeychainReadDoesNotStallADisconnect) {
  testing::StoreFixture store;
  auto backend = std::make_shared<HeldBackend>();
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> events{0};
  auto manager = make_mcp_manager(store.shared(), SecretStore(std::make_shared<Keychain>(backend)), clock,
                                  [&] { ++events; });
  {
    // The block ends this access to the store before the manager's commands need the database.
    auto access = store.access();
    ASSERT_TRUE(access.db().exec(R"(INSERT INTO mcp_servers (id, config, updated_ms) VALUES ('r', )"
                                 R"('{"id":"r","name":"R","transport":{"kind":"remote","url":"https://r.example/"},)"
                                 R"("createdAt":1,"updatedAt":1}', 1))"));
  }
  // Gives the disconnect something to end; without a kept connection it would return without a log
  // line.
  keep_mcp_connection(*manager, "r", nullptr, std::nullopt);
  auto listing = std::async(std::launch::async, [&] { return list_mcp_servers(*manager); });
  // Goes on only once the listing is inside the keychain read, so the disconnect really does run
  // while that read is held.
  backend->reading.wait();
  auto disconnect = std::async(std::launch::async, [&] { disconnect_mcp_server(*manager, "r"); });
  // Waits with a limit instead of calling get(), which would hang the test if the disconnect were
  // stuck behind the listing.
  const bool finished = disconnect.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Opened before any check, whatever the outcome: a future from std::async waits for its thread
  // when destroyed, so a listing still held would hang the test instead of failing it.
  backend->release.count_down();
  EXPECT_TRUE(finished);
  EXPECT_EQ(manager->log.lines("r"), std::vector<std::string>{kDisconnectedLine});
  auto list = listing.get();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->front().secrets_saved.empty());
}

}  // namespace
}  // namespace vantrel::mcp_client
