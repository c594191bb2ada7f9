// The history writer: one thread that stores each ten-second sample in one
// transaction, records the stretches when recording was paused, and deletes
// what is older than the retention.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "collectors/snapshot.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel::history {

struct HistoryMessage {
  struct Sample {
    collectors::MonitorSnapshot snapshot;
  };
  struct Span {
    std::uint64_t from_ms = 0;
    std::uint64_t to_ms = 0;
  };
  struct Prune {};
  // One row of the action log; answered once its transaction committed or failed.
  struct ActionRow {
    std::string id;
    std::uint64_t ts_ms = 0;
    std::string entry;
    std::shared_ptr<std::promise<sql::Status>> done;
  };
  std::variant<Sample, Span, Prune, ActionRow> kind;
};

// Retention in days, shared by the commands and the writer.
using SharedRetention = std::shared_ptr<std::atomic<std::uint32_t>>;

using HistorySender = ChannelSender<HistoryMessage>;
using HistoryReceiver = ChannelReceiver<HistoryMessage>;

// One sample in one transaction; nothing of it stays when any row fails.
sql::Status write_sample(sql::Database& db, const collectors::MonitorSnapshot& snapshot);
// Rows older than the retention (descriptions after 30 days) in one
// transaction, then an incremental vacuum when samples went. Answers the
// number of samples rows deleted.
std::expected<std::int64_t, std::string> prune_history(sql::Database& db, std::uint64_t now_ms,
                                                        std::uint32_t retention_days);

// The action log keeps this many rows, the newest by time.
inline constexpr std::int64_t kActionRowsKept = 500;
// Inserts or replaces the row and prunes the table to its newest 500, in one
// transaction; the time is capped at the largest signed 64-bit value.
sql::Status write_action_row(sql::Database& db, const std::string& id, std::uint64_t ts_ms, const std::string& entry);

// The body of the "history-writer" thread; returns once every sender is gone.
void history_writer_loop(sql::Database db, HistoryReceiver receiver, SharedRetention retention, Clock& clock);

// A percent as stored: hundredths, halves away from zero.
std::int64_t hundredths(float percent);

}  // namespace vantrel::history
