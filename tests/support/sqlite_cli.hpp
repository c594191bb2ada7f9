// What the sqlite3 program reads from a database file, as a user would see it.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::testing {

// The program's output, or "failed" when it couldn't run.
std::string sqlite3_output(const std::filesystem::path& database, const std::string& sql);

}  // namespace vantrel::testing
