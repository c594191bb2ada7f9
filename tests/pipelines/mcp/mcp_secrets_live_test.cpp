// Runs under scripts/with-keyring: the secrets of outside MCP servers live in
// a real GNOME Keyring and never in the pipelines database's bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "pipelines/mcp/commands.hpp"
#include "pipelines/store/database.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_client {
namespace {

std::string sh(const std::string& command) { return testing::run_command(command).value_or(""); }

// What another program finds in the keyring.
std::string lookup(const std::string& item) {
  // An item that doesn't exist gives an empty string, since the tool's error output is thrown
  // away.
  return sh(fmt::format("secret-tool lookup service '{}' account '{}' 2>/dev/null", kKeychainService, item));
}
// Error output is kept along with the rest, so whatever secret-tool reports shows up in the text
// that a failed check prints.
std::string all_items() { return sh(fmt::format("secret-tool search --all service '{}' 2>&1", kKeychainService)); }

// Runs the same commands as the fake-keychain tests, but on the session's keyring and the system
// clock. The database belongs to one test, while the keyring outlives it, so a test has to remove
// the servers it adds.
class McpSecretsLive : public ::testing::Test {
 protected:
  McpSecretsLive()
      : manager_(make_mcp_manager(store_.shared(),
                                  SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
                                  shared_system_clock(), [] {})) {}

  // Every byte SQLite keeps for the database: the file, its WAL and shared memory.
  std::string database_bytes() const {
    std::string bytes;
    // A committed row may still be in the WAL and not yet in the main file, so searching the main
    // file alone could miss a leaked secret.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto path = store_.dir() / (std::string(kPipelinesDatabaseFile) + suffix);
      // A file that can't be read is skipped, since the side files needn't exist. The limit of 64
      // << 20 bytes is 64 MiB.
      if (auto read = read_file(path, 64 << 20)) bytes += *read;
    }
    return bytes;
  }

  testing::StoreFixture store_;
  std::shared_ptr<McpManager> manager_;
};

TEST_F(McpSecretsLive, SecretsAreInTheKeyringAndNotInTheDatabase) {
  const std::string env_secret = "env-secret-7d1c0b";
  const std::string token = "token-secret-93a2f4";
  // The two secrets take different ways in: the env value inside the transport, the token below as
  // a separate argument. Both have to end up in the keyring.
  auto local = add_mcp_server(*manager_, "Local",
                              LocalTransport{"npx", {"-y", "files"}, "", {{"API_KEY", env_secret, true}}},
                              std::nullopt);
  auto remote = add_mcp_server(*manager_, "Remote",
                               RemoteTransport{"https://mcp.example.com", {RemoteAuth::Kind::token, "X-Key", ""}},
                               token);
  ASSERT_TRUE(local) << local.error();
  ASSERT_TRUE(remote) << remote.error();
  const std::string l = local->server.config.id, r = remote->server.config.id;
  EXPECT_EQ(lookup(mcp_secret_item(l, "env-API_KEY")), env_secret);
  EXPECT_EQ(lookup(mcp_token_item(r)), token);
  EXPECT_EQ(local->secrets_saved, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(remote->secrets_saved, std::vector<std::string>{"token"});

  // Replaces the first value, so the byte search below covers both ways of writing a secret: when
  // a server is added and when a secret is changed later.
  ASSERT_TRUE(set_mcp_secret(*manager_, l, "API_KEY", "env-secret-second-55e0"));
  const std::string bytes = database_bytes();
  ASSERT_NE(bytes.find("\"npx\""), std::string::npos);  // the rows are in these bytes
  EXPECT_EQ(bytes.find(env_secret), std::string::npos);
  EXPECT_EQ(bytes.find("env-secret-second-55e0"), std::string::npos);
  EXPECT_EQ(bytes.find(token), std::string::npos);

  ASSERT_NE(all_items().find(std::string(kMcpItemPrefix) + l), std::string::npos);  // the search sees them
  ASSERT_TRUE(remove_mcp_server(*manager_, l));
  ASSERT_TRUE(remove_mcp_server(*manager_, r));
  // Counted by a separate sqlite3 process, so the removal has to be committed, not just visible on
  // the manager's own connection.
  EXPECT_EQ(sh(fmt::format("sqlite3 '{}' 'SELECT count(*) FROM mcp_servers'",
                           (store_.dir() / kPipelinesDatabaseFile).string())),
            "0\n");
  const std::string left = all_items();
  // The search is by the server's id, so it would find any kind of item left for it, not just the
  // one this test looked up.
  EXPECT_EQ(left.find(std::string(kMcpItemPrefix) + l), std::string::npos) << left;
  EXPECT_EQ(left.find(std::string(kMcpItemPrefix) + r), std::string::npos) << left;
}

TEST_F(McpSecretsLive, AnAddThatCanNotSaveLeavesNoItem) {
  {
    // The access is given back at the end of the block, before the add needs the store for itself.
    auto access = store_.access();
    ASSERT_TRUE(access.db().exec("DROP TABLE mcp_servers"));
  }
  // An env secret and a token are both offered, so the failed add has two items it could leave
  // behind.
  auto added = add_mcp_server(*manager_, "Broken", LocalTransport{"x", {}, "", {{"API_KEY", "v1", true}}},
                              std::string("tok"));
  ASSERT_FALSE(added);
  const std::string left = all_items();
  // A failed add returns no id to look for, so the check is for the bare prefix. It therefore
  // needs a keyring without items of other servers.
  EXPECT_EQ(left.find(kMcpItemPrefix), std::string::npos) << left;
}

}  // namespace
}  // namespace vantrel::mcp_client
