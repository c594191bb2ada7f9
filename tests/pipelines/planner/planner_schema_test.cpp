/*
 * Checks how a step kind's config schema is cut down to the settings a planner is offered, and
 * which settings still need a value. kind_with wraps a bare schema in a NodeSpec, and offered_keys
 * flattens the reduced result into keys that can be compared. The later tests join a kind, its
 * properties, the current settings and the number of problems those settings already have into a
 * PlannerSettingContext, then ask it about single settings. One test hangs a check on the kind
 * itself, to show that a setting can count as required when the schema doesn't say so.
 */
#include "pipelines/planner/planner_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/exchange/settings_problems.hpp"

namespace vantrel {
namespace {

nodes::NodeSpec kind_with(Json schema, NodeKind kind = NodeKind::action) {
  auto spec = nodes::build_node_spec("test.kind", "Test kind", kind);
  spec.config_schema = std::move(schema);
  return spec;
}

// Keeps the order of the returned pairs, so a comparison with the result checks the order as well
// as the selection.
std::vector<std::string> offered_keys(const nodes::NodeSpec& kind) {
  std::vector<std::string> keys;
  for (const auto& [key, reduced] : planner_settings_schema(kind)) keys.push_back(key);
  return keys;
}

TEST(PlannerSettingsSchema, OrderAndWhatIsLeftOut) {
  struct Case {
    const char* name;
    Json schema;
    std::vector<std::string> keys;
  };
  const Json text = {{"type", "string"}};
  // In the order case "c" and "a" come first as listed, 7 is skipped because it isn't a text and
  // "zz" because no such property exists; "b" and "d", which the order doesn't mention, follow. In
  // the slackChannel case "channelName" goes too, because its partner "channel" is left for the
  // user to pick; alone, the same key is offered.
  const std::vector<Case> cases = {
      {"no properties", Json::object(), {}},
      {"properties not an object", {{"properties", Json::array()}}, {}},
      {"order with unknown keys and numbers",
       {{"properties", {{"a", text}, {"b", text}, {"c", text}, {"d", text}}}, {"order", {"c", 7, "zz", "a"}}},
       {"c", "a", "b", "d"}},
      {"shared step settings",
       {{"properties", {{"confirm", {{"type", "boolean"}}}, {"practice", {{"type", "boolean"}}}, {"dailyCap", text},
                        {"subject", text}}}},
       {"subject"}},
      {"x-choices even null, and emailList",
       {{"properties", {{"pick", {{"type", "string"}, {"x-choices", nullptr}}},
                        {"list", {{"type", "string"}, {"format", "emailList"}}}, {"note", text}}}},
       {"note"}},
      {"arrays of texts only, no objects",
       {{"properties", {{"tags", {{"type", "array"}, {"items", text}}},
                        {"nums", {{"type", "array"}, {"items", {{"type", "number"}}}}},
                        {"obj", {{"type", "object"}}}, {"untyped", Json::object()}}}},
       {"tags"}},
      {"a name beside a user-chosen setting",
       {{"properties", {{"channel", {{"type", "string"}, {"format", "slackChannel"}}}, {"channelName", text}}}},
       {}},
      {"a name alone", {{"properties", {{"channelName", text}}}}, {"channelName"}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered_keys(kind_with(c.schema)), c.keys) << c.name;
}

TEST(PlannerSettingsSchema, ReducesToTheMembersAModelFollows) {
  // The properties are written as tags, mode, count but come out as count, mode, tags: the JSON
  // object sorts its keys, and without an "order" entry that sorting decides.
  const auto kind = kind_with({{"properties",
                                {{"tags",
                                  {{"type", "array"}, {"items", {{"type", "string"}, {"format", "x"}}}, {"maxItems", 5},
                                   {"title", "Tags"}, {"default", Json::array()}}},
                                 {"mode", {{"type", "string"}, {"enum", {"a", "b"}}, {"description", "d"}}},
                                 {"count", {{"type", "integer"}, {"minimum", 0}, {"maximum", nullptr}}}}}});
  const auto out = planner_settings_schema(kind);
  ASSERT_EQ(out.size(), 3u);
  // A null maximum is passed on as it stands rather than dropped.
  EXPECT_EQ(out[0].second, (Json{{"type", "integer"}, {"minimum", 0}, {"maximum", nullptr}}));
  EXPECT_EQ(out[1].second, (Json{{"type", "string"}, {"enum", {"a", "b"}}}));
  // The reduction also reaches into "items", where "format" disappears, while title and default go
  // from the outer level.
  EXPECT_EQ(out[2].second, (Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 5}}));
}

TEST(PlannerSettingsSchema, RequiredAndStillToChoose) {
  const Json properties = {
      {"channel", {{"type", "string"}, {"format", "slackChannel"}, {"needed", true}}},
      {"secret", {{"type", "string"}, {"format", "hidden"}, {"needed", true}}},
      {"list", {{"type", "string"}, {"format", "emailList"}}},
      {"count", {{"type", "number"}}},
      {"title", {{"type", "string"}}},
  };
  // There are two ways to be required here: "channel" says so itself with "needed", "list" is
  // named in the schema's "required" array. "secret" is needed as well, but its hidden format
  // keeps it out of the hints.
  const auto kind = kind_with({{"properties", properties}, {"required", {"list"}}});
  std::vector<std::pair<std::string, Json>> pairs;
  for (const auto& [key, property] : properties.items()) pairs.emplace_back(key, property);
  struct Case {
    const char* name;
    Json settings;
    std::vector<std::string> hints;
  };
  // Blank text and an empty array count as not given, and null settings behave like an empty
  // object.
  for (const auto& c : std::vector<Case>{
           {"all empty", Json::object(), {"channel", "list"}},
           {"blanks are empty", {{"channel", "  "}, {"list", Json::array()}}, {"channel", "list"}},
           {"given values", {{"channel", "C1"}, {"list", "l1"}}, {}},
           {"settings not an object", nullptr, {"channel", "list"}},
       }) {
    const PlannerSettingContext context{kind, properties, c.settings, settings_problems(kind, c.settings).size()};
    EXPECT_EQ(planner_setting_hints(pairs, context), c.hints) << c.name;
    // "list" stays required in the case that gives it the value "l1" too: being required doesn't
    // depend on being filled in, only the hints do.
    EXPECT_TRUE(planner_setting_schema(context, "list")) << c.name;
    EXPECT_FALSE(planner_setting_schema(context, "title")) << c.name;
  }
}

// The kind's own check complains until "count" is set: the probe finds it.
std::vector<std::string> needs_count(const Json& settings) {
  if (settings.is_object() && settings.contains("count")) return {};
  return {"Set how many."};
}

TEST(PlannerSettingsSchema, AProbeThatRemovesAProblemMakesASettingRequired) {
  auto kind = kind_with({{"properties", {{"count", {{"type", "number"}}}, {"title", {{"type", "string"}}}}}});
  kind.validate = needs_count;
  const Json settings = Json::object();
  const Json& properties = kind.config_schema["properties"];
  // The problem count is the baseline for the probe. With empty settings needs_count reports one
  // problem; a value for "count" clears it, one for "title" doesn't.
  const PlannerSettingContext context{kind, properties, settings, settings_problems(kind, settings).size()};
  EXPECT_TRUE(planner_setting_schema(context, "count"));
  EXPECT_FALSE(planner_setting_schema(context, "title"));
  // Zero is a real value, so a test for emptiness must not treat it like a missing one.
  const Json zero = {{"count", 0}};
  EXPECT_FALSE(setting_value_is_empty(zero, "count"));
}

}  // namespace
}  // namespace vantrel
