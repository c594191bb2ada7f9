/*
 * Stores what arrives on the history channel, one message at a time, on a thread that owns the
 * write connection. The loop prunes at the start, then waits for a message or a time-out, and
 * prunes again on request or once an hour has passed. Samples, actions and prunes each run in a
 * transaction, so readers see whole changes. A failed write doesn't stop the loop, which ends when
 * the channel is closed.
 */
#include "history/writer.hpp"

#include <cmath>
#include <limits>

#include "base/clock.hpp"
#include "base/diag.hpp"

namespace vantrel::history {
namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
// A fixed age: the retention setting doesn't affect descriptions.
constexpr std::uint64_t kDescriptionsKeepMs = 30 * kDayMs;
constexpr std::chrono::seconds kPruneEvery{3600};

// DO UPDATE rather than DO NOTHING, because RETURNING gives no row for a skipped insert, and
// write_app needs the id of a known app too. It also keeps the stored name current.
constexpr char kUpsertAppName[] =
    "INSERT INTO app_names (key, name) VALUES (?1, ?2)\n"
    "  ON CONFLICT(key) DO UPDATE SET name = excluded.name\n"
    "  RETURNING id";
constexpr char kInsertAppSample[] = "INSERT OR REPLACE INTO app_samples VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr char kInsertSample[] =
    "INSERT OR REPLACE INTO samples VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)";
constexpr char kInsertAction[] = "INSERT OR REPLACE INTO actions VALUES (?1, ?2, ?3)";
constexpr char kPruneActions[] =
    "DELETE FROM actions WHERE id NOT IN (SELECT id FROM actions ORDER BY ts_ms DESC LIMIT ?1)";
constexpr char kInsertSpan[] = "INSERT OR REPLACE INTO background_spans (from_ms, to_ms) VALUES (?1, ?2)";

std::int64_t capped(std::uint64_t value) { return sql::to_sql_time(value); }
std::int64_t count(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Held at 0 when the clock reads less than the age. The unsigned subtraction would otherwise wrap
// to a huge cutoff, and the prune would delete nearly everything.
std::uint64_t older_than(std::uint64_t now_ms, std::uint64_t age_ms) { return now_ms > age_ms ? now_ms - age_ms : 0; }

// Runs inside write_sample's transaction. The name goes in first because the app's row refers to
// its id.
sql::Status write_app(sql::Database& db, std::int64_t ts, const collectors::AppEntry& app) {
  std::int64_t id = 0;
  {
    auto upsert = db.cached(kUpsertAppName);
    if (!upsert) return std::unexpected(upsert.error());
    (*upsert)->bind(1, app.id).bind(2, app.name);
    auto row = (*upsert)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("app name upsert gave no id"));
    auto read = (*upsert)->integer(0);
    if (!read) return std::unexpected(read.error());
    id = *read;
  }
  auto insert = db.cached(kInsertAppSample);
  if (!insert) return std::unexpected(insert.error());
  (*insert)
      ->bind(1, ts)
      .bind(2, id)
      .bind(3, hundredths(app.cpu_percent))
      .bind(4, capped(app.memory_bytes))
      .bind(5, capped(app.disk_read_bps))
      .bind(6, capped(app.disk_write_bps))
      .bind(7, capped(app.net_rx_bps))
      .bind(8, capped(app.net_tx_bps))
      .bind(9, count(app.process_count))
      .bind(10, std::int64_t{app.is_self ? 1 : 0});
  return (*insert)->run();
}

sql::Status delete_before(sql::Database& db, const char* sql, std::uint64_t cutoff) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, capped(cutoff)).run();
}

// A failure is only logged; the next prune that falls due tries again.
void prune_and_report(sql::Database& db, std::uint64_t now_ms, std::uint32_t days) {
  if (auto pruned = prune_history(db, now_ms, days); !pruned) diag_line("history prune failed: " + pruned.error());
}

}  // namespace

// Rounds to the nearest hundredth: 12.5 gives 1250 and 0.126 gives 13. llround has no dependable
// result for NaN or values outside 64 bits, so those are settled first; 9.2e18 lies just below the
// largest 64-bit integer.
std::int64_t hundredths(float percent) {
  const double scaled = static_cast<double>(percent) * 100.0;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return std::llround(scaled);
}

// The commit comes only after the sample and its app rows are all in, so an early return leaves no
// sample with half its apps.
sql::Status write_sample(sql::Database& db, const collectors::MonitorSnapshot& s) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t ts = capped(s.timestamp_ms);
  {
    // The numbers follow the column order of the samples table. Two swapped integers would be
    // stored under each other's names without an error.
    auto insert = db.prepare(kInsertSample);
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, ts)
        .bind(2, hundredths(s.cpu.usage_percent))
        .bind(3, hundredths(s.cpu.unattributed_percent))
        .bind(4, count(s.cpu.logical_cores))
        .bind(5, capped(s.memory.used_bytes))
        .bind(6, capped(s.memory.total_bytes))
        .bind(7, capped(s.memory.swap_used_bytes))
        .bind(8, capped(s.memory.swap_total_bytes))
        .bind(9, capped(s.disk.read_bps))
        .bind(10, capped(s.disk.write_bps))
        .bind(11, capped(s.network.rx_bps))
        .bind(12, capped(s.network.tx_bps))
        .bind(13, count(s.process_count))
        .bind(14, write_json(collectors::per_app_net_status_json(s.network.per_app)))
        .bind(15, count(s.rest.app_count))
        .bind(16, count(s.rest.process_count))
        .bind(17, hundredths(s.rest.cpu_percent))
        .bind(18, capped(s.rest.memory_bytes))
        .bind(19, capped(s.rest.disk_read_bps))
        .bind(20, capped(s.rest.disk_write_bps))
        .bind(21, capped(s.rest.net_rx_bps))
        .bind(22, capped(s.rest.net_tx_bps));
    if (auto ok = insert->run(); !ok) return ok;
  }
  for (const auto& app : s.apps) {
    if (auto ok = write_app(db, ts, app); !ok) return ok;
  }
  return tx->commit();
}

// Returns the number of samples rows deleted. Seven days put the cutoff 604'800'000 ms before now,
// and a row exactly at the cutoff stays, since the deletes use `<`.
std::expected<std::int64_t, std::string> prune_history(sql::Database& db, std::uint64_t now_ms,
                                                        std::uint32_t retention_days) {
  const std::uint64_t cutoff = older_than(now_ms, std::uint64_t{retention_days} * kDayMs);
  const std::uint64_t descriptions_cutoff = older_than(now_ms, kDescriptionsKeepMs);
  std::int64_t deleted = 0;
  {
    auto tx = sql::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto ok = delete_before(db, "DELETE FROM app_samples WHERE ts < ?1", cutoff); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = delete_before(db, "DELETE FROM descriptions WHERE created_ms < ?1", descriptions_cutoff); !ok) {
      return std::unexpected(ok.error());
    }
    // Judged by its end, so a stretch that reaches into the kept time stays whole.
    if (auto ok = delete_before(db, "DELETE FROM background_spans WHERE to_ms < ?1", cutoff); !ok) {
      return std::unexpected(ok.error());
    }
    // Must stay the last delete: changes() reports on the latest statement, and the count below
    // has to be that of samples.
    if (auto ok = delete_before(db, "DELETE FROM samples WHERE ts < ?1", cutoff); !ok) {
      return std::unexpected(ok.error());
    }
    deleted = db.changes();
    if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  }
  // Only freed sample pages are worth handing back to the file system.
  if (deleted > 0) {
    if (auto ok = db.exec("PRAGMA incremental_vacuum;"); !ok) return std::unexpected(ok.error());
  }
  return deleted;
}

// Insert and trim commit together. An id seen before replaces its entry, and the trim ranks by
// ts_ms, not by order of arrival.
sql::Status write_action_row(sql::Database& db, const std::string& id, std::uint64_t ts_ms, const std::string& entry) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  {
    auto insert = db.cached(kInsertAction);
    if (!insert) return std::unexpected(insert.error());
    if (auto ok = (*insert)->bind(1, id).bind(2, capped(ts_ms)).bind(3, entry).run(); !ok) return ok;
  }
  {
    auto prune = db.cached(kPruneActions);
    if (!prune) return std::unexpected(prune.error());
    if (auto ok = (*prune)->bind(1, kActionRowsKept).run(); !ok) return ok;
  }
  return tx->commit();
}

// Takes the connection by value, so it lives exactly as long as the loop. The retention is loaded
// afresh for each prune, so a changed setting applies without a restart.
void history_writer_loop(sql::Database db, HistoryReceiver receiver, SharedRetention retention, Clock& clock) {
  prune_and_report(db, clock.now_ms(), retention->load());
  // The only place names go: a name whose rows were pruned later stays until
  // the next start.
  (void)db.exec("DELETE FROM app_names WHERE id NOT IN (SELECT DISTINCT app FROM app_samples)");
  // Monotonic time spaces the prunes, so setting the system clock can't hold them up. The cutoff
  // itself uses clock.now_ms().
  auto last_prune = clock.monotonic();
  for (;;) {
    // The wait is bounded so that pruning goes on when no messages come. A time-out brings no
    // message and falls through to the check below.
    auto got = receiver.receive_for(clock, kPruneEvery);
    if (got.status == HistoryReceiver::Status::closed) return;
    if (auto* message = got.message ? &*got.message : nullptr) {
      if (auto* sample = std::get_if<HistoryMessage::Sample>(&message->kind)) {
        if (auto ok = write_sample(db, sample->snapshot); !ok) diag_line("history write failed: " + ok.error());
      } else if (auto* span = std::get_if<HistoryMessage::Span>(&message->kind)) {
        auto insert = db.cached(kInsertSpan);
        // A span that ends before it starts is stored with no length: 500 to 300 becomes 500 to
        // 500.
        sql::Status ok = insert ? (*insert)
                                      ->bind(1, capped(span->from_ms))
                                      .bind(2, capped(std::max(span->from_ms, span->to_ms)))
                                      .run()
                                : sql::Status(std::unexpected(insert.error()));
        if (!ok) diag_line("history write failed: " + ok.error());
      } else if (auto* row = std::get_if<HistoryMessage::ActionRow>(&message->kind)) {
        sql::Status ok = write_action_row(db, row->id, row->ts_ms, row->entry);
        // The result, good or bad, goes to whoever holds the other end of `done`; it is null when
        // no one waits.
        if (row->done) row->done->set_value(std::move(ok));
      } else {
        // The remaining kind asks for a prune at once, which also restarts the hour.
        prune_and_report(db, clock.now_ms(), retention->load());
        last_prune = clock.monotonic();
      }
    }
    // Checked after messages as well: with a sample every ten seconds, the hour-long wait would
    // not time out.
    const auto now = clock.monotonic();
    if (now >= last_prune && now - last_prune >= kPruneEvery) {
      prune_and_report(db, clock.now_ms(), retention->load());
      last_prune = now;
    }
  }
}

}  // namespace vantrel::history
