// The history as the rest of the program holds it: the writer's sending end,
// the file's path, why history is off when it is, the shared retention, and
// the connection the readers share.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "history/writer.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {
class Clock;
}

namespace vantrel::history {

inline constexpr char kPoisonedLock[] = "poisoned lock: another task failed inside";
// When history is off and nothing said why.
inline constexpr char kHistoryUnavailable[] = "history unavailable";

inline constexpr std::uint32_t kDefaultRetentionDays = 7;
inline constexpr std::uint32_t kMaxRetentionDays = 90;

struct History {
  // Absent when history is off.
  std::optional<HistorySender> sender;
  std::optional<std::filesystem::path> path;
  // Why history is off; absent when it is on.
  std::optional<std::string> reason;
  SharedRetention retention = std::make_shared<std::atomic<std::uint32_t>>(kDefaultRetentionDays);
  Guarded<std::optional<sql::Database>> reader;
};

// Opens history.sqlite3 in `data_dir` twice (writer and readers), reads the
// retention and starts the "history-writer" thread. Never fails: a history
// that can't start says why, and the reason is printed after
// "history disabled: ".
std::shared_ptr<History> open_history(const std::expected<std::filesystem::path, std::string>& data_dir,
                                      Clock& clock);

// The stored retention text as days: 7 when it doesn't read, held to 1 to 90.
std::uint32_t retention_from_text(const std::optional<std::string>& text);

}  // namespace vantrel::history
