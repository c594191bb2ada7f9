/*
 * Keeps the pipelines database behind one lock, including the time at start-up when it is not open
 * yet, and reads and writes workflows in it. fill() or disable() replaces the contents and ends in
 * settle(), which wakes blocked callers and runs queued callbacks. access() takes the lock, may
 * wait for the opening, and hands the lock on inside the Access it returns. The workflow functions
 * work on a connection the caller already has, except load_workflow(), which gets access itself.
 */
#include "pipelines/store/store.hpp"

namespace vantrel {
namespace {

// workflow_from_row() reads these columns by position, so their order must match it, as must the
// separate list in list_workflows().
constexpr char kWorkflowColumns[] = "SELECT id, name, enabled, graph, created_ms, updated_ms ";

std::expected<Workflow, std::string> workflow_from_row(const sql::Statement& row) {
  Workflow w;
  w.id = row.text(0);
  w.name = row.text(1);
  auto enabled = row.integer(2);
  if (!enabled) return std::unexpected(enabled.error());
  w.enabled = *enabled != 0;
  Graph graph = parse_graph(row.text(3));
  w.nodes = std::move(graph.nodes);
  w.edges = std::move(graph.edges);
  auto created = row.integer(4);
  if (!created) return std::unexpected(created.error());
  auto updated = row.integer(5);
  if (!updated) return std::unexpected(updated.error());
  w.created_at = sql::from_sql_time(*created);
  w.updated_at = sql::from_sql_time(*updated);
  return w;
}

}  // namespace

std::shared_ptr<PipelinesStore> PipelinesStore::open(sql::Database db, std::optional<HistoryKey> key) {
  return std::shared_ptr<PipelinesStore>(new PipelinesStore(StoreContents{std::move(db), std::move(key), {}}));
}

std::shared_ptr<PipelinesStore> PipelinesStore::unavailable(std::string reason) {
  return std::shared_ptr<PipelinesStore>(new PipelinesStore(StoreContents{{}, {}, std::move(reason)}));
}

std::shared_ptr<PipelinesStore> PipelinesStore::pending() {
  return std::shared_ptr<PipelinesStore>(new PipelinesStore(StoreContents{}));
}

// The deadline is on the steady clock, so changes to the wall clock neither shorten nor lengthen
// the wait.
std::shared_ptr<PipelinesStore> PipelinesStore::opening(std::chrono::milliseconds wait,
                                                        std::function<bool()> may_wait) {
  auto store = pending();
  store->opening_until_ = std::chrono::steady_clock::now() + wait;
  store->may_wait_ = std::move(may_wait);
  return store;
}

// Takes over the caller's lock. calling_ is locked before the store lock is released, so
// forget_waiting() cannot slip in between: it either clears the queue first or waits until the
// callbacks are done. The callbacks run without the store lock and so can call access().
void PipelinesStore::settle(Guarded<StoreContents>::Lock lock) {
  ++lock->generation;
  auto waiting = std::exchange(lock->waiting, {});
  std::lock_guard calling(calling_);
  lock.native().unlock();
  settled_.notify_all();
  if (forgotten_) return;
  for (auto& then : waiting) then();
}

// Once this returns, no queued callback is running or will start. The store lock is released at
// the end of the first statement; holding it while waiting for calling_ could deadlock with
// settle(), which takes the two in that order.
void PipelinesStore::forget_waiting() {
  state_.lock()->waiting.clear();
  std::lock_guard calling(calling_);
  forgotten_ = true;
}

void PipelinesStore::asking_keyring() { state_.lock()->asking_keyring = true; }

void PipelinesStore::fill(sql::Database db, std::optional<HistoryKey> key) {
  auto lock = state_.lock();
  lock->db = std::move(db);
  lock->key = std::move(key);
  lock->failure.reset();
  lock->asking_keyring = false;
  settle(std::move(lock));
}

void PipelinesStore::disable(std::string reason) {
  auto lock = state_.lock();
  lock->db.reset();
  lock->key.reset();
  lock->failure = std::move(reason);
  lock->asking_keyring = false;
  settle(std::move(lock));
}

KeyringWait PipelinesStore::keyring_wait() {
  auto lock = state_.lock();
  if (lock->asking_keyring) return KeyringWait::asking;
  // An open database without a key gives no_key; a store with no database gives none.
  return lock->db && !lock->key ? KeyringWait::no_key : KeyringWait::none;
}

// An empty result means `then` was dropped and will not be called: the store has settled, was not
// made by opening(), or is past its deadline. Otherwise the result is the time left, rounded up so
// that 1.2 ms gives 2 and a positive rest never becomes 0.
std::optional<std::chrono::milliseconds> PipelinesStore::when_opened(std::function<void()> then) {
  auto lock = state_.lock();
  if (!opening_until_ || lock->generation != 0) return std::nullopt;
  const auto left = *opening_until_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  lock->waiting.push_back(std::move(then));
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::expected<PipelinesStore::Access, std::string> PipelinesStore::access_with(bool brief) {
  auto lock = state_.lock();
  // A command that comes in while start-up still opens the database (the
  // keyring can take a moment) waits for it rather than failing.
  if (opening_until_ && (!may_wait_ || may_wait_())) {
    // The wait releases the store lock, without which fill() could not get in. A settled store
    // passes at once, and after the deadline the checks below report what is missing.
    settled_.wait_until(lock.native(), *opening_until_, [&] { return lock->generation != 0; });
  }
  if (lock.poisoned() || state_.poisoned()) return std::unexpected(std::string(kStorePoisoned));
  if (!lock->db) {
    if (brief) return std::unexpected(std::string(kPipelinesUnavailableShort));
    // The reason given to disable() comes first, then the wait for the keyring, then the plain
    // lack of a database.
    return std::unexpected(kPipelinesUnavailable +
                           lock->failure.value_or(lock->asking_keyring ? kWaitingForKeyring : kNoDatabase));
  }
  return Access(std::move(lock));
}

std::expected<PipelinesStore::Access, std::string> PipelinesStore::access() { return access_with(false); }

std::expected<PipelinesStore::Access, std::string> PipelinesStore::access_brief() { return access_with(true); }

// An unknown id is an empty optional, not an error.
std::expected<std::optional<Workflow>, std::string> get_workflow(sql::Database& db, std::string_view id) {
  auto stmt = db.cached(std::string(kWorkflowColumns) + "FROM workflows WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Workflow>();
  auto w = workflow_from_row(**stmt);
  if (!w) return std::unexpected(w.error());
  return std::optional<Workflow>(std::move(*w));
}

std::expected<std::vector<Workflow>, std::string> list_workflows(sql::Database& db) {
  // `position IS NULL` is 0 for placed workflows and 1 for the rest, so the placed come first;
  // SQLite would otherwise sort NULL first. With A at 2, B unplaced and C at 0 the order is C, A,
  // B. Creation time and then id settle ties.
  auto stmt = db.cached(
      "SELECT w.id, w.name, w.enabled, w.graph, w.created_ms, w.updated_ms "
      "FROM workflows w LEFT JOIN workflow_order o ON o.workflow_id = w.id "
      "ORDER BY o.position IS NULL, o.position, w.created_ms, w.id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Workflow> out;
  // One unreadable row fails the whole list.
  auto read = (*stmt)->each_row([&](const sql::Statement& row) -> sql::Status {
    auto w = workflow_from_row(row);
    if (!w) return std::unexpected(w.error());
    out.push_back(std::move(*w));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

sql::Status save_workflow(sql::Database& db, const Workflow& workflow) {
  // VALUES names no columns, so the table must have these six in this order. An existing row is
  // replaced whole, so the workflow must carry its original created_at.
  auto stmt = db.cached("INSERT OR REPLACE INTO workflows VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)
      ->bind(1, workflow.id)
      .bind(2, workflow.name)
      .bind(3, std::int64_t{workflow.enabled ? 1 : 0})
      .bind(4, graph_text(workflow.nodes, workflow.edges))
      .bind(5, sql::to_sql_time(workflow.created_at))
      .bind(6, sql::to_sql_time(workflow.updated_at));
  return (*stmt)->run();
}

// Missing workflow, unavailable store and failed read all give an empty result; use get_workflow()
// where the difference matters.
std::optional<Workflow> load_workflow(PipelinesStore& store, std::string_view id) {
  auto access = store.access();
  if (!access) return std::nullopt;
  auto w = get_workflow(access->db(), id);
  if (!w) return std::nullopt;
  return std::move(*w);
}

}  // namespace vantrel
