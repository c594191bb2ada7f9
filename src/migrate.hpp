// Bringing over the data of the program's former identifier: when only the
// former folder exists, it is copied to the current name before anything
// opens a database or a web view. The former folder is only ever read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class Clock;

inline constexpr char kFormerIdentifier[] = "com.tessik.app";
inline constexpr char kMigrationFailed[] = "couldn't bring over Tessik's data: ";

struct MigrationPair {
  std::filesystem::path from;
  std::filesystem::path to;
  bool operator==(const MigrationPair&) const = default;
};

// Appends (base/former, base/current) unless that pair is listed already.
void add_migration_pair(std::vector<MigrationPair>& pairs, const std::filesystem::path& base,
                        std::string_view former, std::string_view current);

// The data folder under the former identifier and under the current one.
// Web storage lives inside the data folder, so one pair covers it.
std::vector<MigrationPair> former_data_pairs();

// Copies the folder `from` to `to` (created private): subfolders first (a
// top-level "run" folder left out), then SQLite databases, each copied
// whole with VACUUM INTO from a private snapshot of its files, then plain
// files without the databases' -wal, -shm and -journal companions. Symbolic
// links, sockets and devices are left out. `scratch` is a private working
// folder for the snapshots, removed afterwards.
std::expected<void, std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                           bool top_level, const std::filesystem::path& scratch);

// Moves the pairs as the former identifier's data is moved; decides from
// the first pair whether to do anything. Prints at most one line.
void migrate_pairs(const std::vector<MigrationPair>& pairs, const Clock& clock);

void migrate_former_data(const Clock& clock);

}  // namespace vantrel
