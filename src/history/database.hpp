// history.sqlite3: the monitor's ten-second buckets, the names of the apps
// they mention, the paused stretches, signature verdicts, local-AI
// descriptions and the approved-action log. Every user opens its own
// connection through `open_history_db`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "pipelines/store/sqlite.hpp"

namespace vantrel::history {

inline constexpr char kHistoryFile[] = "history.sqlite3";
inline constexpr std::int64_t kHistorySchemaVersion = 1;

// Opens (creating when missing) with incremental auto-vacuum, WAL and
// synchronous NORMAL, and brings the tables to the current version. A file
// from a newer release is refused untouched with
// "history database is from a newer Vantrel (schema N)".
std::expected<sql::Database, std::string> open_history_db(const std::filesystem::path& path);

}  // namespace vantrel::history
