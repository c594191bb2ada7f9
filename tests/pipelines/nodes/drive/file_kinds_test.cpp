// The seven Drive and three OneDrive records as the registry writes them, in
// catalogue order, and their settings under a general JSON Schema validator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "support/ajv.hpp"
#include "support/golden.hpp"

namespace vantrel::nodes {
namespace {

const std::vector<std::string> kCloudFileKinds = {
    "drive.trigger.comment_docs", "drive.trigger.comment_sheets", "drive.trigger.comment",
    "drive.trigger.file_changed", "drive.action.reply_comment",   "drive.action.resolve_comment",
    "drive.action.upload",        "onedrive.trigger.file",        "onedrive.action.upload",
    "onedrive.action.download"};

std::filesystem::path golden_of(const std::string& id) {
  const std::string folder = id.starts_with("onedrive.") ? "onedrive" : "drive";
  return std::filesystem::path(VANTREL_TESTS_DIR) / "pipelines/nodes" / folder / "golden" / (id + ".json");
}

TEST(CloudFileKinds, GoldenRecordsInCatalogueOrder) {
  const auto& catalogue = *node_catalogue();
  std::vector<std::string> found;
  for (const auto& kind : catalogue.types) {
    if (kind.type_id.starts_with("drive.") || kind.type_id.starts_with("onedrive.")) found.push_back(kind.type_id);
  }
  EXPECT_EQ(found, kCloudFileKinds);
  for (const auto& id : kCloudFileKinds) {
    SCOPED_TRACE(id);
    const NodeSpec* kind = catalogue.find(id);
    ASSERT_NE(kind, nullptr);
    testing::rewrite_or_expect_golden(golden_of(id), node_spec_json(*kind).dump(2) + "\n");
  }
}

TEST(CloudFileKinds, AjvAcceptsEachDefault) {
  Json cases = Json::array();
  for (const auto& id : kCloudFileKinds) {
    const NodeSpec* kind = node_catalogue()->find(id);
    ASSERT_NE(kind, nullptr) << id;
    cases.push_back({{"schema", kind->config_schema}, {"settings", kind->default_config}});
  }
  const auto verdicts = testing::ajv_verdicts(cases);
  ASSERT_EQ(verdicts.size(), kCloudFileKinds.size());
  for (std::size_t i = 0; i < verdicts.size(); ++i) EXPECT_TRUE(verdicts[i]) << kCloudFileKinds[i];
}

// A repeated comment reply or "Keep both" upload would add a second one;
// the Drive upload asks its session first and a session stores nothing.
TEST(CloudFileKinds, OnlyTheDriveUploadMayBeRepeated) {
  for (const auto& id : kCloudFileKinds) {
    EXPECT_EQ(node_catalogue()->find(id)->repeat_safe, id == "drive.action.upload") << id;
  }
}

}  // namespace
}  // namespace vantrel::nodes
