/*
 * Keeps small texts in one SQLite table whose keys are segments parted by slashes. Cleaning up
 * selects rows by the text of the key alone, so a key must hold the pipeline and step ids in the
 * expected places to be found again. The plain reads, writes and deletes work on a database the
 * caller has already opened, while carrying a trigger's place over and switching a pipeline off
 * take the store's access themselves.
 */
#include "pipelines/store/cursors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {

// The value column is NOT NULL, so having no value is stored as having no row. Writing an existing
// key replaces both its value and its time.
sql::Status put_cursor(sql::Database& db, std::string_view key, const std::optional<std::string>& value,
                       std::uint64_t now_ms) {
  if (!value) {
    auto stmt = db.cached("DELETE FROM cursors WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    return (*stmt)->bind(1, key).run();
  }
  auto stmt = db.cached("INSERT OR REPLACE INTO cursors VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->bind(1, key).bind(2, *value).bind(3, sql::to_sql_time(now_ms)).run();
}

// An error, a missing key and a stored text are three different results; an empty stored text
// still counts as a value.
std::expected<std::optional<std::string>, std::string> get_cursor(sql::Database& db, std::string_view key) {
  auto stmt = db.cached("SELECT value FROM cursors WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, key);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*stmt)->text(0));
}

std::string loop_note_key(std::string_view pipeline_id) { return fmt::format("looped/{}/why", pipeline_id); }

sql::Status delete_pipeline_cursors(sql::Database& db, std::string_view pipeline_id) {
  // The slashes on both sides keep one id from matching inside a longer one: "p1" finds
  // "looped/p1/why" but not "looped/p12/why".
  auto stmt = db.cached("DELETE FROM cursors WHERE instr(key, '/' || ?1 || '/') > 0");
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->bind(1, pipeline_id).run();
}

sql::Status clear_node_cursors(sql::Database& db, std::string_view pipeline_id, std::string_view node_id) {
  // With "/p1/n1" bound, a key ending in it or containing "/p1/n1/" goes, while one ending in
  // "/p1/n12" stays. The numbers 10 and 5 are the lengths of the two spared prefixes and must
  // change along with them.
  auto stmt = db.cached(
      "DELETE FROM cursors WHERE (substr(key, -length(?1)) = ?1 OR instr(key, ?1 || '/') > 0) "
      "AND substr(key, 1, 10) <> 'autoreply/' AND substr(key, 1, 5) <> 'conn/'");
  if (!stmt) return std::unexpected(stmt.error());
  return (*stmt)->bind(1, fmt::format("/{}/{}", pipeline_id, node_id)).run();
}

sql::Status clear_trigger_memory(sql::Database& db, std::string_view pipeline_id,
                                 const std::vector<std::string>& step_ids) {
  for (const auto& step : step_ids) {
    if (auto ok = clear_node_cursors(db, pipeline_id, step); !ok) return ok;
  }
  return {};
}

bool forgets_memory_on_switch_on(std::string_view type_id) {
  // Sorted by bytes.
  static constexpr std::string_view kKeepsMemory[] = {
      "asana.trigger.due_soon",
      "asana.trigger.past_due",
      "asana.trigger.quiet",
      "aws.trigger.new_error_kind",
      "azure.trigger.new_error_kind",
      "calendar.trigger.starting_soon",
      "gcloud.trigger.new_error_kind",
      "github.trigger.new_push",
      "jira.trigger.past_due",
      "jira.trigger.quiet",
      "linear.trigger.past_due",
      "linear.trigger.quiet",
      "notion.trigger.past_due",
      "notion.trigger.quiet",
      "outlook.calendar.trigger.starting_soon",
      "todoist.trigger.past_due",
      "todoist.trigger.quiet",
      "trello.trigger.past_due",
      "trello.trigger.quiet",
  };
  // The binary search relies on the order above: an entry out of place can be missed, and its
  // trigger would then count as one that forgets. An id not in the list gives true.
  return !std::binary_search(std::begin(kKeepsMemory), std::end(kKeepsMemory), type_id);
}

// Rewrites only the last segment: with scope "n1", a key "poll/n1/old" is copied to "poll/n1/new".
// The old rows are left where they are.
void carry_trigger_state(PipelinesStore& store, std::string_view scope, std::string_view old_signature,
                         std::string_view new_signature) {
  auto access = store.access();
  if (!access) return;
  sql::Database& db = access->db();
  auto fail = [](const std::string& error) {
    diag("pipelines", "a trigger's place wasn't carried to its new sign-in: " + error);
  };
  const std::string suffix = fmt::format("/{}/{}", scope, old_signature);
  struct Row {
    std::string key, value;
    std::int64_t updated_ms;
  };
  // The rows are gathered first and the select ends with its block, so the inserts don't change
  // the table while it is being read.
  std::vector<Row> rows;
  {
    auto select = db.prepare("SELECT key, value, updated_ms FROM cursors WHERE key LIKE '%' || ?1");
    if (!select) return fail(select.error());
    select->bind(1, suffix);
    auto read = select->each_row([&](const sql::Statement& row) -> sql::Status {
      auto updated = row.integer(2);
      if (!updated) return std::unexpected(updated.error());
      std::string key = row.text(0);
      // LIKE ignores ASCII case and treats % and _ as patterns: check exactly.
      if (key.ends_with(suffix)) rows.push_back({std::move(key), row.text(1), *updated});
      return {};
    });
    if (!read) return fail(read.error());
  }
  // A row already under the new key wins, so carrying the same state twice changes nothing.
  auto insert = db.prepare("INSERT OR IGNORE INTO cursors VALUES (?1, ?2, ?3)");
  if (!insert) return fail(insert.error());
  for (const auto& row : rows) {
    // The suffix includes its leading slash, so the format puts that slash back. The subtraction
    // can't go below zero, since each gathered key ends with the suffix.
    const std::string key = fmt::format("{}/{}/{}", std::string_view(row.key).substr(0, row.key.size() - suffix.size()),
                                        scope, new_signature);
    // SQLite refuses new bindings on a statement that has run until it is reset.
    insert->reset().bind(1, key).bind(2, row.value).bind(3, row.updated_ms);
    if (auto ok = insert->run(); !ok) return fail(ok.error());
  }
}

void switch_off_looping_pipeline(PipelinesStore& store, std::string_view pipeline_id, std::string_view note,
                                 std::uint64_t now_ms, const LoopSwitchOffHooks& hooks) {
  std::optional<Workflow> workflow;
  {
    auto access = store.access();
    if (!access) return;
    auto found = get_workflow(access->db(), pipeline_id);
    if (!found || !*found) return;
    workflow = std::move(**found);
  }
  // A pipeline that is already off gets no new note and no second notification.
  if (!workflow->enabled) return;
  workflow->enabled = false;
  workflow->updated_at = now_ms;
  {
    auto access = store.access();
    if (!access) return;
    if (!save_workflow(access->db(), *workflow)) return;
    if (!put_cursor(access->db(), loop_note_key(pipeline_id), std::string(note), now_ms)) return;
  }
  // Store access was released with the block above, so a hook may take it again. Each hook is
  // optional, and calling an empty std::function would throw.
  if (hooks.reschedule) hooks.reschedule();
  if (hooks.emit_changed) hooks.emit_changed("loop");
  if (hooks.notify) hooks.notify(kLoopSwitchOffTitle, fmt::format(kLoopSwitchOffText, workflow->name));
}

}  // namespace vantrel
