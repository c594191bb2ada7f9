#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_validation.hpp"

namespace vantrel::nodes {
namespace {

const NodeSpec& kind(const NodeSpecs& specs, std::string_view type_id) {
  for (const auto& spec : specs) {
    if (spec.type_id == type_id) return spec;
  }
  throw std::runtime_error("no kind " + std::string(type_id));
}

// The page's settings form and the back end's settings check read the same
// schema; these are the bounds a user meets.
TEST(LocalKinds, SettingsBoundsAsTheFormChecksThem) {
  const NodeSpecs specs = local_node_specs();
  struct Case {
    std::string_view type_id;
    Json settings;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"local.schedule.every", {{"every", 1}, {"unit", "minutes"}}, true},
      {"local.schedule.every", {{"every", 1440}, {"unit", "hours"}}, true},
      {"local.schedule.every", {{"every", 0}, {"unit", "minutes"}}, false},
      {"local.schedule.every", {{"every", 1441}, {"unit", "minutes"}}, false},
      {"local.schedule.daily", {{"at", "25:00"}, {"days", "every"}}, true},  // the kind's own check refuses it
      {"local.schedule.daily", {{"at", "09:00:30"}, {"days", "every"}}, false},
      {"local.clipboard.changed", {{"every", 60}}, true},
      {"local.clipboard.changed", {{"every", 61}}, false},
      {"local.clipboard.changed", {{"every", 0}}, false},
      {"local.folder.watch", {{"folder", "~/Downloads"}, {"events", "new"}, {"every", 2}}, true},
      {"local.folder.watch", {{"folder", "~/Downloads"}, {"events", "new"}, {"every", 3600}}, true},
      {"local.folder.watch", {{"folder", "~/Downloads"}, {"events", "new"}, {"every", 1}}, false},
      {"local.folder.watch", {{"folder", "~/Downloads"}, {"events", "new"}, {"every", 3601}}, false},
      {"local.file.read", Json::object(), true},
      {"local.file.write", {{"folder", ""}, {"text", "x"}}, false},
      {"local.file.write", {{"folder", "/"}, {"text", std::string(20'000, 'x')}}, true},
      {"local.clipboard.set", Json::object(), false},
  };
  for (const auto& c : cases) {
    const auto problems = validate_settings(kind(specs, c.type_id).config_schema, c.settings);
    EXPECT_EQ(problems.empty(), c.valid) << c.type_id << " " << c.settings;
  }
  EXPECT_EQ(kind(specs, "local.schedule.daily").validate({{"at", "25:00"}, {"days", "every"}}),
            std::vector<std::string>{"At must be a time such as 09:00"});
  EXPECT_FALSE(kind(specs, "local.clipboard.set").config_schema.contains("order"));
  EXPECT_EQ(kind(specs, "local.file.move").config_schema["order"].back(), "retries");
  EXPECT_EQ(kind(specs, "local.file.move").default_config["retries"], 1);
}

TEST(LocalKinds, FileKindsShareTheFileRecord) {
  const NodeSpecs specs = local_node_specs();
  std::vector<std::string> first;
  for (const auto& field : kind(specs, "local.folder.watch").output_fields) first.push_back(field.name);
  EXPECT_EQ(first, (std::vector<std::string>{"path", "name", "stem", "ext", "folder", "size", "change", "detectedAt",
                                             "when"}));
  for (std::string_view id : {"local.file.move", "local.file.read", "local.file.write"}) {
    const auto& fields = kind(specs, id).output_fields;
    ASSERT_GT(fields.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(fields[i].name, first[i]) << id;
  }
}

}  // namespace
}  // namespace vantrel::nodes
