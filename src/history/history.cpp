/*
 * Starts the history: makes the data folder, opens the database twice, loads the retention and
 * hands one connection to a background writer thread. The other connection stays in the History,
 * behind a lock, for the readers. Messages reach the writer through a channel whose sending end
 * the History keeps, and both sides share one atomic retention value. A step that fails yields a
 * History with a reason and neither sender nor reader.
 */
#include "history/history.hpp"

#include <algorithm>
#include <limits>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "history/database.hpp"

namespace vantrel::history {
namespace {

// A missing row and a failed query both give nullopt, which retention_from_text turns into the
// default.
std::optional<std::string> stored_retention(sql::Database& db) {
  auto stmt = db.prepare("SELECT value FROM meta WHERE key = 'retention_days'");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->optional_text(0);
}

std::shared_ptr<History> disabled(std::optional<std::filesystem::path> path, std::string reason, bool said = false) {
  if (!said) diag_line("history disabled: " + reason);
  auto history = std::make_shared<History>();
  history->path = std::move(path);
  history->reason = std::move(reason);
  return history;
}

}  // namespace

// "0" gives 1 and "400" gives 90, but a number too large for 32 bits counts as unreadable and
// gives 7.
std::uint32_t retention_from_text(const std::optional<std::string>& text) {
  if (!text) return kDefaultRetentionDays;
  auto days = parse_decimal_u64(*text);
  if (!days || *days > std::numeric_limits<std::uint32_t>::max()) return kDefaultRetentionDays;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*days, 1, kMaxRetentionDays));
}

std::shared_ptr<History> open_history(const std::expected<std::filesystem::path, std::string>& data_dir,
                                      Clock& clock) {
  // The program said once why it has no data folder.
  if (!data_dir) return disabled(std::nullopt, "no app data directory: " + data_dir.error(), true);
  if (auto made = ensure_private_dir(*data_dir); !made) {
    return disabled(*data_dir, "can't create " + data_dir->string() + ": " + made.error());
  }
  const auto path = *data_dir / kHistoryFile;
  auto writer = open_history_db(path);
  if (!writer) return disabled(path, "can't open database: " + writer.error());
  auto reader = open_history_db(path);
  if (!reader) return disabled(path, "can't open database: " + reader.error());

  auto history = std::make_shared<History>();
  history->path = path;
  history->retention->store(retention_from_text(stored_retention(*reader)));
  auto [sender, receiver] = make_channel<HistoryMessage>();
  // std::function wants a copyable body; the connection and the receiver move in once.
  struct Job {
    sql::Database db;
    HistoryReceiver receiver;
  };
  auto job = std::make_shared<Job>(Job{std::move(*writer), std::move(receiver)});
  // The thread is detached and holds the clock by reference, so the clock must outlive it.
  auto started = spawn_named("history-writer", [job, retention = history->retention, &clock] {
    history_writer_loop(std::move(job->db), std::move(job->receiver), retention, clock);
  });
  if (!started) return disabled(path, "can't start writer: " + started.error());
  started->detach();
  // Set only after the thread has started, so messages aren't accepted without a writer to take
  // them.
  history->sender.emplace(std::move(sender));
  *history->reader.lock() = std::move(*reader);
  return history;
}

}  // namespace vantrel::history
