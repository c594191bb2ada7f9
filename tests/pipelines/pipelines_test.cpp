#include "pipelines/pipelines.hpp"

#include <gtest/gtest.h>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "pipelines/auth/accounts.hpp"
#include "pipelines/auth/keychain.hpp"
#include "pipelines/database.hpp"
#include "pipelines/run_history.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

class PipelinesStart : public ::testing::Test {
 protected:
  testing::TempDir home;
  std::shared_ptr<testing::FakeSecretBackend> backend = std::make_shared<testing::FakeSecretBackend>();
  testing::FakeClock clock{5000};
  std::vector<std::string> lines;

  void SetUp() override {
    set_diag_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { set_diag_sink({}); }

  Pipelines start(std::expected<std::filesystem::path, std::string> dir) {
    SecretStore secrets(std::make_shared<Keychain>(backend));
    return start_pipelines({std::move(dir), secrets, clock});
  }
  std::filesystem::path data() const { return home.path() / "share" / "app.vantrel"; }
};

TEST_F(PipelinesStart, MakesThePrivateFolderTheDatabaseAndTheKey) {
  Pipelines p = start(data());
  ASSERT_TRUE(p.store->access()) << p.store->access().error();
  EXPECT_EQ(testing::file_mode(data()), 0700u);
  EXPECT_EQ(testing::file_mode(data() / kPipelinesDatabaseFile), 0600u);
  EXPECT_TRUE(backend->get(kKeychainService, "pipelines-history-key"));
  EXPECT_TRUE(lines.empty()) << lines[0];
  EXPECT_EQ(p.approvals_window->file, data() / "approvals-window.json");
  EXPECT_EQ(p.approvals_window->prefs.keep, 50);
  ASSERT_TRUE(p.accounts);
  EXPECT_EQ(&p.accounts->store(), p.store.get());
}

TEST_F(PipelinesStart, ProblemsDisableThePipelinesWithOneLine) {
  {
    Pipelines p = start(std::unexpected(std::string("HOME is not set")));
    EXPECT_EQ(p.store->access().error(), "Pipelines are unavailable: no app data directory: HOME is not set");
    // Account work still has its service, over the closed store.
    ASSERT_TRUE(p.accounts);
    EXPECT_EQ(list_accounts(*p.accounts).error(), "Pipelines are unavailable.");
    EXPECT_FALSE(p.approvals_window->file);
  }
  std::filesystem::create_directories(home.path() / "share");
  ASSERT_TRUE(write_file_atomic(data(), "a file where the folder should be"));
  {
    Pipelines p = start(data());
    EXPECT_EQ(p.store->access().error(),
              "Pipelines are unavailable: can't create " + data().string() + ": it is not a folder");
  }
  std::filesystem::remove(data());
  std::filesystem::create_directories(data());
  ASSERT_TRUE(testing::run_command(fmt::format("sqlite3 '{}' 'PRAGMA user_version = 16;'",
                                               (data() / kPipelinesDatabaseFile).string())));
  {
    Pipelines p = start(data());
    EXPECT_EQ(p.store->access().error(),
              "Pipelines are unavailable: can't open database: pipelines database is from a newer Vantrel (schema 16)");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "pipelines disabled: no app data directory: HOME is not set",
                       "pipelines disabled: can't create " + data().string() + ": it is not a folder",
                       "pipelines disabled: can't open database: pipelines database is from a newer Vantrel (schema 16)",
                   }));
}

TEST_F(PipelinesStart, RunsCutOffByTheLastLaunchAreInterrupted) {
  {
    Pipelines first = start(data());
    auto a = first.store->access();
    ASSERT_TRUE(a->db().exec(
        "INSERT INTO runs VALUES ('cut', 'p', 't', 1, NULL, 'running');"
        "INSERT INTO steps VALUES ('cut', 0, 't', 'x', 'T', 'waiting', 1, NULL, 1, 'enc1:', 'enc1:', NULL, NULL);"
        "INSERT INTO runs VALUES ('parked', 'p', 't', 1, NULL, 'waiting');"
        "INSERT INTO steps VALUES ('parked', 0, 't', 'x', 'T', 'waiting', 1, NULL, 1, 'enc1:', 'enc1:', NULL, NULL);"
        "INSERT INTO parked_runs VALUES ('parked', 'enc1:', NULL, 1);"
        "INSERT INTO runs VALUES ('done', 'p', 't', 1, 2, 'succeeded');"));
  }
  Pipelines second = start(data());
  auto a = second.store->access();
  ASSERT_TRUE(a);
  auto status = [&](const char* id) {
    auto run = get_run(a->db(), a->key(), id);
    return std::string(run_status_name((*run)->status)) + "@" + std::to_string((*run)->finished_at.value_or(0));
  };
  EXPECT_EQ(status("cut"), "interrupted@5000");
  EXPECT_EQ(status("parked"), "waiting@0");
  EXPECT_EQ(status("done"), "succeeded@2");
  EXPECT_EQ((*get_run(a->db(), a->key(), "cut"))->steps[0].status, StepStatus::interrupted);
}

TEST_F(PipelinesStart, UnavailableSecretsLoseNothing) {
  { start(data()); }
  const auto key = backend->get(kKeychainService, "pipelines-history-key");
  ASSERT_TRUE(key);
  backend->set_unavailable(true);
  lines.clear();
  Pipelines keyless = start(data());
  ASSERT_TRUE(keyless.store->access());
  EXPECT_FALSE(keyless.store->access()->key());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("pipelines: run history key unavailable ("));
  backend->set_unavailable(false);
  EXPECT_EQ(backend->get(kKeychainService, "pipelines-history-key"), key);
}

}  // namespace
}  // namespace vantrel
