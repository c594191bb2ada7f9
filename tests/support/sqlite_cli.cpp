/*
 * Runs SQL through the sqlite3 program by way of a shell command line.
 */
#include "support/sqlite_cli.hpp"

#include "support/temp_dir.hpp"

namespace vantrel::testing {

std::string sqlite3_output(const std::filesystem::path& database, const std::string& sql) {
  return run_command("sqlite3 '" + database.string() + "' \"" + sql + "\"").value_or("failed");
}

}  // namespace vantrel::testing
