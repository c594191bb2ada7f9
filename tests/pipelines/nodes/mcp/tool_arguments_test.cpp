// A tool's settings as typed arguments, and the sentences of their check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/mcp/tool_arguments.hpp"

namespace vantrel::nodes {
namespace {

Json typed(std::string_view type) { return Json{{"type", type}}; }

// Text that can't be read as the schema's type comes back unchanged instead of being dropped or
// turned into null, which leaves check_tool_value something to report. "maybe" stays "maybe" for a
// boolean, and "9223372036854775808", one past the largest signed 64-bit number, stays text.
TEST(McpToolArguments, SettingsBecomeTheTypesTheSchemaAsksFor) {
  struct Case {
    const char* what;
    Json schema;
    Json setting;
    Json input;
    Json want;
  };
  // count is a number and text_count the same digit as text, which shows that a sole placeholder
  // hands over the field as it is: for an integer, {{count}} gives 7 but {{text_count}} gives "7",
  // while the literal setting "5" becomes 5. With other text around them, placeholders are
  // rendered into one string, such as "x and 2".
  const Json counted = {{"count", 7}, {"title", "Hi"}, {"text_count", "7"}, {"a", "x"}, {"b", 2}};
  const std::vector<Case> cases = {
      {"a sole placeholder keeps the field's number", typed("integer"), "{{count}}", counted, 7},
      {"the same field as text stays text", typed("integer"), "{{text_count}}", counted, "7"},
      {"a string property gets the rendered text", typed("string"), "{{count}}", counted, "7"},
      {"two placeholders are rendered", typed("integer"), "{{a}} and {{b}}", counted, "x and 2"},
      {"blanks around yes", typed("boolean"), "  yes ", Json::object(), true},
      {"off", typed("boolean"), "OFF", Json::object(), false},
      {"maybe stays text", typed("boolean"), "maybe", Json::object(), "maybe"},
      {"an exponent", typed("number"), "1e3", Json::object(), 1000.0},
      {"inf stays text", typed("number"), "inf", Json::object(), "inf"},
      {"a plus sign", typed("integer"), "+42", Json::object(), 42},
      {"a lone minus", typed("integer"), "-", Json::object(), "-"},
      {"past the 64-bit range", typed("integer"), "9223372036854775808", Json::object(), "9223372036854775808"},
      {"the lowest whole number", typed("integer"), "-9223372036854775808", Json::object(),
       std::numeric_limits<std::int64_t>::min()},
      {"a list", typed("array"), "[1, 2]", Json::object(), Json::array({1, 2})},
      {"a broken list stays text", typed("array"), "[1, 2", Json::object(), "[1, 2"},
      {"null or integer is integer", Json{{"type", {"null", "integer"}}}, "5", Json::object(), 5},
      {"list members by items", Json{{"type", "array"}, {"items", typed("integer")}}, Json::array({"1", "{{count}}"}),
       counted, Json::array({1, 7})},
      {"object members by properties", Json{{"type", "object"}, {"properties", {{"n", typed("number")}}}},
       Json{{"n", "2.5"}, {"other", "3"}}, Json::object(), Json{{"n", 2.5}, {"other", "3"}}},
      {"numbers pass unchanged", typed("string"), 3, Json::object(), 3},
  };
  // The JSON library compares whole and floating numbers by value, so 1000 would also equal 1000.0
  // here. A number doesn't equal text, which is what separates 7 from "7".
  for (const auto& c : cases) EXPECT_EQ(convert_tool_setting(c.schema, c.setting, c.input), c.want) << c.what;
}

// The name passed in opens each sentence, and nested values extend it: a missing member is x.id,
// and list entries are counted from one, so the 5 in ["a", 5, "c"] is x[2]. That list also breaks
// maxItems, and both problems are expected, the limit first.
TEST(McpToolArguments, TheCheckSaysWhatDoesntFit) {
  struct Case {
    const char* what;
    Json property;
    Json value;
    std::vector<std::string> want;
  };
  // Lengths count characters, not UTF-8 bytes: "äöü" takes six bytes and still passes a maxLength
  // of 3. An enum without a type is tested as text before its choices are compared, so 3 gets the
  // type sentence alone.
  const std::vector<Case> cases = {
      {"a text count", typed("integer"), "7", {"x must be a whole number"}},
      {"a fraction for integer", typed("integer"), 2.5, {"x must be a whole number"}},
      {"maybe", typed("boolean"), "maybe", {"x must be true or false"}},
      {"a broken list", typed("array"), "[1, 2", {"x must be a list"}},
      {"only null has no test", Json{{"type", {"null"}}}, 3, {}},
      {"an enum alone is text", Json{{"enum", {"a", "b"}}}, 3, {"x must be text"}},
      {"not a choice", Json{{"enum", {"a", "b"}}}, "c", {"x isn't one of the choices"}},
      {"a choice", Json{{"enum", {"a", "b"}}}, "a", {}},
      {"too many, and one not text", Json{{"type", "array"}, {"maxItems", 2}, {"items", typed("string")}},
       Json::array({"a", 5, "c"}), {"x can have at most 2", "x[2] must be text"}},
      {"a nested required member", Json{{"type", "object"}, {"required", {"id"}}, {"properties", Json::object()}},
       Json{{"name", "n"}}, {"x.id is required"}},
      {"three wide characters pass 3", Json{{"type", "string"}, {"maxLength", 3}}, "äöü", {}},
      {"four are too long", Json{{"type", "string"}, {"maxLength", 3}}, "äöüß", {"x is longer than 3 characters"}},
      {"too short", Json{{"type", "string"}, {"minLength", 2}}, "a", {"x is shorter than 2 characters"}},
      {"a whole bound", Json{{"type", "number"}, {"minimum", 3}}, 1, {"x must be at least 3"}},
      {"a fractional bound", Json{{"type", "number"}, {"maximum", 2.5}}, 3, {"x must be at most 2.5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    check_tool_value("x", c.property, c.value, problems);
    EXPECT_EQ(problems, c.want) << c.what;
  }
}

// Missing required names come first, in the schema's order, so b precedes a, and the 3 in that
// list is skipped because it isn't a name. The members follow by name as m, n, z, although the
// schema and the arguments both put n first.
TEST(McpToolArguments, WholeArgumentsAreCheckedInNameOrder) {
  const Json schema = {{"type", "object"},
                       {"required", {"b", 3, "a"}},
                       {"properties", {{"n", typed("integer")}, {"m", typed("string")}}},
                       {"additionalProperties", false}};
  EXPECT_EQ(check_tool_arguments(schema, Json{{"n", "x"}, {"m", 1}, {"z", 1}}),
            (std::vector<std::string>{"b is required", "a is required", "m must be text", "n must be a whole number",
                                      "z isn't a setting of this tool"}));
  // A wrong outer type ends the check with one sentence; the missing b and a aren't listed as
  // well.
  EXPECT_EQ(check_tool_arguments(schema, Json::array()), std::vector<std::string>{"arguments must be an object"});
  // Without properties no member is checked, whatever additionalProperties says.
  EXPECT_TRUE(check_tool_arguments(Json{{"additionalProperties", false}}, Json{{"z", 1}}).empty());
}

// A list of types yields the one beside null, and an enum without a type counts as text even when
// its choices are numbers. The empty result stands for no usable type, as with a list of null
// alone, a type that isn't text, or a schema that isn't an object.
TEST(McpToolArguments, TheEffectiveType) {
  EXPECT_EQ(schema_type_of(Json{{"type", "whatever"}}), "whatever");
  EXPECT_EQ(schema_type_of(Json{{"type", {"null", "integer"}}}), "integer");
  EXPECT_EQ(schema_type_of(Json{{"type", {"null"}}}), "");
  EXPECT_EQ(schema_type_of(Json{{"enum", {1}}}), "string");
  EXPECT_EQ(schema_type_of(Json{{"type", 3}}), "");
  EXPECT_EQ(schema_type_of(Json("string")), "");
}

}  // namespace
}  // namespace vantrel::nodes
