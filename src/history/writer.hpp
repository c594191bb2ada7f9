// The history writer: one thread that stores each ten-second sample in one
// transaction, records the stretches when recording was paused, and deletes
// what is older than the retention.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
  std::variant<Sample, Span, Prune> kind;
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

// The body of the "history-writer" thread; returns once every sender is gone.
void history_writer_loop(sql::Database db, HistoryReceiver receiver, SharedRetention retention, Clock& clock);

// A percent as stored: hundredths, halves away from zero.
std::int64_t hundredths(float percent);

}  // namespace vantrel::history
