/*
 * Runs all cases in one go: they are written to a temporary file, a node script reads that on its
 * standard input, and what it prints is parsed as a JSON array of booleans.
 */
#include "support/ajv.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vantrel::testing {

std::vector<bool> ajv_verdicts(const Json& cases) {
  const auto dir = std::filesystem::path(VANTREL_TESTS_DIR) / "js";
  if (!std::filesystem::exists(dir / "node_modules" / "ajv")) {
    ADD_FAILURE() << "ajv is missing from " << dir << "; run scripts/bootstrap";
    return {};
  }
  TempDir temp;
  const auto cases_file = temp.path() / "cases.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(cases_file) << cases.dump();
  const auto out =
      run_command("node '" + (dir / "validate_with_ajv.js").string() + "' < '" + cases_file.string() + "'");
  if (!out) {
    ADD_FAILURE() << "node failed";
    return {};
  }
  return Json::parse(*out).get<std::vector<bool>>();
}

}  // namespace vantrel::testing
