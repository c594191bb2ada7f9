#include "pipelines/pipelines.hpp"

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/files.hpp"
#include "pipelines/auth/account_service.hpp"
#include "pipelines/auth/keychain.hpp"
#include "pipelines/database.hpp"
#include "pipelines/web/fetcher.hpp"
#include "pipelines/web_credentials.hpp"

namespace vantrel {
namespace {

std::expected<OpenedDatabase, std::string> open_database(const PipelinesStartContext& context) {
  if (!context.data_dir) return std::unexpected("no app data directory: " + context.data_dir.error());
  auto dir = ensure_data_dir(*context.data_dir);
  if (!dir) return std::unexpected(dir.error());
  auto opened = open_pipelines_database(*dir);
  if (!opened) return std::unexpected("can't open database: " + opened.error());
  return opened;
}

std::shared_ptr<PipelinesStore> open_store(const PipelinesStartContext& context) {
  auto opened = open_database(context);
  if (!opened) {
    diag("pipelines disabled", opened.error());
    return PipelinesStore::unavailable(opened.error());
  }
  HistoryKeyState key = load_history_key(context.secrets);
  if (key.key) seal_older_steps(opened->db, *key.key);
  close_interrupted_runs(opened->db, context.clock.now_ms());
  return PipelinesStore::open(std::move(opened->db), std::move(key.key));
}

}  // namespace

void close_interrupted_runs(sql::Database& db, std::uint64_t now_ms) {
  auto fail = [](const std::string& error) { diag("pipelines", "can't close interrupted runs: " + error); };
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  for (const char* sql :
       {"UPDATE steps SET status = 'interrupted', finished_ms = ?1 WHERE status IN ('running', 'waiting') "
        "AND run_id NOT IN (SELECT run_id FROM parked_runs)",
        "UPDATE runs SET status = 'interrupted', finished_ms = ?1 WHERE status IN ('running', 'waiting') "
        "AND id NOT IN (SELECT run_id FROM parked_runs)"}) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto ok = stmt->bind(1, sql::to_sql_time(now_ms)).run(); !ok) return fail(ok.error());
  }
  if (auto ok = tx->commit(); !ok) fail(ok.error());
}

Pipelines start_pipelines(const PipelinesStartContext& context) {
  Pipelines pipelines;
  pipelines.store = open_store(context);
  pipelines.accounts = make_account_service(pipelines.store, context.secrets);
  std::optional<std::filesystem::path> dir;
  if (context.data_dir) dir = *context.data_dir;
  pipelines.approvals_window = std::make_shared<ApprovalsWindowState>(ApprovalsWindowState{
      dir ? std::optional(*dir / kApprovalsWindowFile) : std::nullopt, load_approvals_prefs(dir)});
  pipelines.feed_windows = std::make_shared<FeedWindowRegistry>(
      FeedWindowRegistry{dir ? std::optional(*dir / kFeedWindowsFile) : std::nullopt, load_feed_window_prefs(dir)});
  pipelines.web_credentials = std::make_shared<WebCredentialService>(
      WebCredentialService{pipelines.store, std::make_shared<const SecretStore>(context.secrets), context.clock});
  pipelines.web = make_web_fetcher(context.clock);
  // Read on the fetcher's own threads when a request names a credential.
  pipelines.web->set_credential_lookup([service = pipelines.web_credentials](std::string_view id) {
    return web_credential_with_secret(*service->store, *service->secrets, id);
  });
  return pipelines;
}

}  // namespace vantrel
