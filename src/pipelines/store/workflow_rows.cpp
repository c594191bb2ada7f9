/*
 * Keeps the rows that belong to a pipeline apart from its graph: sidebar position, accepted
 * permission keys, and the deletion of everything stored under its id. Functions taking a database
 * expect the caller to hold the store lock, while those taking the store get it themselves through
 * access. Changes that touch several rows run in a transaction, and each step's error is returned
 * at once, before the commit is reached.
 */
#include "pipelines/store/workflow_rows.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {
namespace {

// For statements whose only parameter is the id, as ?1. Matching no row is still success.
sql::Status run_for_workflow_id(sql::Database& db, const char* statement, std::string_view id) {
  auto stmt = db.cached(statement);
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->bind(1, id).run();
}

}  // namespace

// Clears the table before filling it, so without a surrounding transaction a failed insert would
// leave the order empty or cut short.
sql::Status replace_workflow_order(sql::Database& db, const std::vector<std::string>& ids) {
  if (auto cleared = db.exec("DELETE FROM workflow_order"); !cleared) return cleared;
  auto insert = db.cached(
      "INSERT OR IGNORE INTO workflow_order\n"
      "         SELECT id, ?2 FROM workflows WHERE id = ?1");
  if (!insert) return std::unexpected(insert.error());
  std::int64_t position = 0;
  // The position advances even when the insert adds nothing: for a, gone, b the stored positions
  // are a 0 and b 2.
  for (const auto& id : ids) {
    (*insert)->reset().bind(1, id).bind(2, position++);
    if (auto ok = (*insert)->run(); !ok) return ok;
  }
  return {};
}

sql::Status rewrite_workflow_order(sql::Database& db, const std::vector<std::string>& ids) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = replace_workflow_order(db, ids); !ok) return ok;
  return tx->commit();
}

std::expected<std::vector<std::string>, std::string> read_accepted_keys(sql::Database& db,
                                                                        std::string_view workflow_id) {
  auto stmt = db.cached("SELECT keys FROM accepted_permissions WHERE workflow_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, workflow_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  std::vector<std::string> keys;
  if (!*row) return keys;
  // Copied before the reset below, because SQLite's column text is no longer valid once the
  // statement is reset.
  const std::string text = (*stmt)->text(0);
  (*stmt)->reset();
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return keys;
  for (const auto& key : *parsed) {
    // One entry that isn't text voids the whole list, the keys already collected included, so a
    // damaged row never reads as a partial acceptance.
    if (!key.is_string()) return std::vector<std::string>();
    keys.push_back(key.get<std::string>());
  }
  return keys;
}

std::expected<std::vector<std::string>, std::string> accepted_keys_for(PipelinesStore& store,
                                                                       std::string_view workflow_id) {
  // Held until the function returns, so the read below runs under the lock.
  auto access = store.access();
  if (!access) return std::unexpected(access.error());
  return read_accepted_keys(access->db(), workflow_id);
}

std::expected<void, std::string> store_accepted_keys(PipelinesStore& store, std::string_view workflow_id,
                                                     const std::vector<std::string>& keys, std::uint64_t now_ms) {
  // Built before the lock is taken, to keep the time under it short. An empty list is written as
  // [] and reads back as none accepted.
  const std::string text = write_json(Json(keys));
  auto access = store.access();
  if (!access) return std::unexpected(access.error());
  auto stmt = access->db().cached("INSERT OR REPLACE INTO accepted_permissions VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->bind(1, workflow_id).bind(2, text).bind(3, sql::to_sql_time(now_ms)).run();
}

// The pipeline's own row goes last, after the rows that carry its id. An early return skips the
// commit, which is what keeps the deletion all or none.
sql::Status delete_workflow(sql::Database& db, std::string_view workflow_id) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = run_for_workflow_id(db, "DELETE FROM runs WHERE workflow_id = ?1", workflow_id); !ok) return ok;
  if (auto ok = delete_pipeline_cursors(db, workflow_id); !ok) return ok;
  if (auto ok = run_for_workflow_id(db, "DELETE FROM accepted_permissions WHERE workflow_id = ?1", workflow_id); !ok) return ok;
  if (auto ok = run_for_workflow_id(db, "DELETE FROM workflow_order WHERE workflow_id = ?1", workflow_id); !ok) return ok;
  if (auto ok = run_for_workflow_id(db, "DELETE FROM workflows WHERE id = ?1", workflow_id); !ok) return ok;
  return tx->commit();
}

}  // namespace vantrel
