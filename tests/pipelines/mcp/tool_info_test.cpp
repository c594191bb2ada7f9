// One listed tool as the stored list keeps it, and its hash.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/mcp/tools.hpp"

namespace vantrel::mcp_client {
namespace {

// On failure it returns an empty ToolInfo, so the caller's checks go on instead of reading a
// missing value.
ToolInfo info_of(const Json& tool) {
  auto info = tool_info_from_tool(tool);
  EXPECT_TRUE(info) << tool.dump();
  return info ? *info : ToolInfo{};
}

TEST(McpToolInfo, ToolsWithoutAUsableNameAreSkipped) {
  // The name must be text of 1 to 128 characters. 129 is one too many, and a value that isn't an
  // object is skipped as well.
  for (const Json& tool : {Json{{"name", ""}}, Json{{"name", std::string(129, 'n')}}, Json{{"name", 3}},
                           Json::array(), Json{{"title", "no name"}}}) {
    EXPECT_FALSE(tool_info_from_tool(tool)) << tool.dump();
  }
  EXPECT_TRUE(tool_info_from_tool(Json{{"name", std::string(128, 'n')}}));
}

TEST(McpToolInfo, DefaultsAndCleaning) {
  // An unusable input schema becomes the plain object schema, while an unusable output schema
  // becomes null.
  const ToolInfo bare = info_of(Json{{"name", "t"}, {"inputSchema", "not a schema"}, {"outputSchema", 3}});
  EXPECT_EQ(bare.input_schema, (Json{{"type", "object"}}));
  EXPECT_TRUE(bare.output_schema.is_null());
  EXPECT_EQ(bare.description, "");
  // The default schema hashes like the same schema given.
  EXPECT_EQ(bare.hash, info_of(Json{{"name", "t"}, {"inputSchema", {{"type", "object"}}}}).hash);
  EXPECT_EQ(bare.hash.size(), 16u);
  // Both descriptions read as "", yet the hashes differ: giving an empty one isn't the same as
  // giving none.
  EXPECT_NE(bare.hash, info_of(Json{{"name", "t"}, {"description", ""}}).hash);
  EXPECT_NE(bare.hash, info_of(Json{{"name", "t"}, {"outputSchema", {{"type", "object"}}}}).hash);

  // Control characters are dropped from the description but the line break stays. The hash still
  // differs, so a change the cleaned text hides is noticed.
  const ToolInfo bell = info_of(Json{{"name", "t"}, {"description", "a\x07 b\nc\u0085"}});
  const ToolInfo plain = info_of(Json{{"name", "t"}, {"description", "a b\nc"}});
  EXPECT_EQ(bell.description, "a b\nc");
  EXPECT_EQ(bell.description, plain.description);
  EXPECT_NE(bell.hash, plain.hash);
  // Cut to 1,000 characters.
  EXPECT_EQ(info_of(Json{{"name", "t"}, {"description", std::string(1500, 'd')}}).description,
            std::string(1000, 'd'));
}

TEST(McpToolInfo, TitleAndHints) {
  // A hint counts only as a real boolean: "yes" leaves read_only unset rather than false.
  const Json annotations = {{"title", "From annotations"}, {"readOnlyHint", "yes"}, {"destructiveHint", true}};
  const ToolInfo hinted = info_of(Json{{"name", "t"}, {"annotations", annotations}});
  EXPECT_EQ(hinted.title, "From annotations");
  EXPECT_EQ(hinted.read_only, std::nullopt);
  EXPECT_EQ(hinted.destructive, true);
  // The tool's own title wins over the one in its annotations.
  EXPECT_EQ(info_of(Json{{"name", "t"}, {"title", "Own"}, {"annotations", annotations}}).title, "Own");
  EXPECT_EQ(info_of(Json{{"name", "t"}, {"title", std::string(130, 'x')}}).title, std::string(120, 'x'));
  EXPECT_EQ(info_of(Json{{"name", "t"}}).title, std::nullopt);
}

TEST(McpToolInfo, TheListIsWrittenInTheStoredForm) {
  // Unset values are written as null, not left out, and the members keep this order.
  const ToolInfo tool = info_of(Json{{"name", "t"}});
  EXPECT_EQ(write_tool_list_json({tool}),
            R"([{"name":"t","title":null,"description":"","inputSchema":{"type":"object"},"outputSchema":null,)"
            R"("readOnly":null,"destructive":null,"hash":")" + tool.hash + R"("}])");
}

}  // namespace
}  // namespace vantrel::mcp_client
