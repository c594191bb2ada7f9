// pipelines.sqlite3: opening, settings, schema and migrations.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "pipelines/store/sqlite.hpp"

namespace vantrel {

inline constexpr int kPipelinesSchemaVersion = 15;
inline constexpr char kPipelinesDatabaseFile[] = "pipelines.sqlite3";

struct OpenedDatabase {
  sql::Database db;
  int old_version = 0;  // user_version before migrating
};

// Opens, configures, migrates and versions the database in `data_dir`. The
// error text follows "can't open database: " in what the user reads.
std::expected<OpenedDatabase, std::string> open_pipelines_database(const std::filesystem::path& data_dir);

sql::Status migrate_accounts_columns(sql::Database& db);
sql::Status migrate_accounts_unique(sql::Database& db);
sql::Status checkpoint_wal(sql::Database& db);

// The schema batch, also the source of the accounts table's definition.
std::string_view pipelines_schema();

}  // namespace vantrel
