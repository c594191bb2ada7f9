/*
 * Checks how the update preferences are read from disk, written as text and shown in the status.
 * Reading goes through load_updates on a real file, writing compares the complete text, and the
 * status test changes the loaded preferences in memory and builds the status again for each
 * version.
 */
#include "updates/update_prefs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "updates/updates.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A nullopt leaves the file out, while an empty string creates an empty one; the two are separate
// cases. The preferences are returned by value, so they outlive the updates object they were read
// from.
UpdatePrefs loaded_from(const TempDir& dir, const std::optional<std::string>& file_text) {
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  if (file_text) std::ofstream(data / kUpdatesFile) << *file_text;
  auto updates = load_updates({data, {}, {}, nullptr});
  return *updates->prefs.lock();
}

TEST(UpdatePrefs, MissingConsentOnlyAndBrokenFilesReadAsDefaultsOrTheirValues) {
  struct Case {
    const char* label;
    std::optional<std::string> text;
    UpdatePrefs expected;
  };
  const UpdatePrefs defaults;
  // A file with one bad member is expected to read as the defaults as a whole: with lastCheck at
  // -5, nothing else in the file counts either. Absent members and a null "notes" simply stay
  // unset.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, defaults},
      {"consent only", R"({"consent": false})", UpdatePrefs{false, {}, {}, {}}},
      {"all members",
       R"({"consent":true,"lastCheck":1700000000,"lastError":"x","found":{"version":"0.2","notes":null,"date":"2025-01-02"}})",
       UpdatePrefs{true, 1700000000, "x", FoundVersion{"0.2", {}, "2025-01-02"}}},
      {"found without version", R"({"consent":true,"found":{"notes":"n"}})", defaults},
      {"consent of the wrong type", R"({"consent":"yes"})", defaults},
      {"negative lastCheck", R"({"consent":true,"lastCheck":-5})", defaults},
      {"trailing text", R"({"consent":true} x)", defaults},
      {"not an object", R"([true])", defaults},
      {"member twice", R"({"consent":true,"consent":false})", defaults},
      {"empty", "", defaults},
  };
  for (const auto& c : cases) {
    // A new folder per case, so the file of one case can't be read by the next.
    TempDir dir;
    EXPECT_EQ(loaded_from(dir, c.text), c.expected) << c.label;
    // Reading never rewrites the file.
    if (c.text) {
      auto text = std::ifstream(dir.path() / "data" / kUpdatesFile);
      std::string kept((std::istreambuf_iterator<char>(text)), {});
      EXPECT_EQ(kept, *c.text) << c.label;
    }
  }
}

TEST(UpdatePrefs, WrittenFileIsTwoSpaceIndentedWithEveryMemberInOrder) {
  // Unset values are written as null instead of being left out, and no newline follows the closing
  // brace.
  EXPECT_EQ(write_update_prefs(UpdatePrefs{true, {}, {}, {}}),
            "{\n"
            "  \"consent\": true,\n"
            "  \"lastCheck\": null,\n"
            "  \"lastError\": null,\n"
            "  \"found\": null\n"
            "}");
  EXPECT_EQ(write_update_prefs(UpdatePrefs{false, 1700000000, "The update check failed: x",
                                           FoundVersion{"0.1.2", {}, "2025-01-02"}}),
            "{\n"
            "  \"consent\": false,\n"
            "  \"lastCheck\": 1700000000,\n"
            "  \"lastError\": \"The update check failed: x\",\n"
            "  \"found\": {\n"
            "    \"version\": \"0.1.2\",\n"
            "    \"notes\": null,\n"
            "    \"date\": \"2025-01-02\"\n"
            "  }\n"
            "}");
}

TEST(UpdatePrefs, StatusShowsOnlyAReadableNewerFoundVersion) {
  struct Case {
    const char* found;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"0.1.2", true},       {"0.2", true},    {"v0.1.10", true},    {"0.1.1.1", true},  {"1", true},
      {"+0.+1.+2", true},    {"0.1.1", false}, {"0.1.1-beta", false}, {"0.1.0", false}, {"v0.1", false},
      {"0..2", false},       {"", false},      {"0.1.", false},      {"0.1.2 ", false},  {"++0.2", false},
      {"99999999999999999999.0", false},
  };
  TempDir dir;
  auto updates = load_updates({dir.path(), {}, {}, nullptr});
  for (const auto& c : cases) {
    // The lock is a temporary that ends with this statement, so it is no longer held when
    // build_update_status reads the same preferences.
    updates->prefs.lock()->found = FoundVersion{c.found, "notes", "2025-01-02"};
    const Json found = build_update_status(*updates)["found"];
    if (c.shown) {
      // The version is shown as it was stored: "v0.1.10" keeps its "v".
      EXPECT_EQ(found, (Json{{"version", c.found}, {"notes", "notes"}, {"date", "2025-01-02"}})) << c.found;
    } else {
      EXPECT_TRUE(found.is_null()) << c.found;
    }
  }
}

}  // namespace
}  // namespace vantrel
