// The eighteen Asana kinds as the catalogue holds them: their settings pass a
// general JSON Schema validator, and the few ways they differ.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "support/ajv.hpp"

namespace vantrel::nodes {
namespace {

std::vector<const NodeSpec*> asana_kinds() {
  std::vector<const NodeSpec*> kinds;
  for (const NodeSpec& kind : node_catalogue()->types) {
    if (kind.type_id.starts_with("asana.")) kinds.push_back(&kind);
  }
  return kinds;
}

const NodeSpec& asana_kind(std::string_view type_id) {
  for (const NodeSpec* kind : asana_kinds()) {
    if (kind->type_id == type_id) return *kind;
  }
  ADD_FAILURE() << type_id;
  static const NodeSpec none;
  return none;
}

TEST(AsanaKinds, EighteenInOrderAndAjvAcceptsEachDefault) {
  std::vector<std::string> ids;
  for (const NodeSpec* kind : asana_kinds()) ids.push_back(kind->type_id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "asana.provider", "asana.account", "asana.tasks", "asana.trigger.new_task",
                     "asana.trigger.task_completed", "asana.trigger.comment_added", "asana.trigger.assigned_to_me",
                     "asana.trigger.due_soon", "asana.action.create_task", "asana.action.update_task",
                     "asana.action.complete_task", "asana.action.add_comment", "asana.action.add_subtask",
                     "asana.action.move_to_section", "asana.action.attach_file", "asana.trigger.quiet",
                     "asana.trigger.past_due", "asana.action.set_status"}));
  Json cases = Json::array();
  std::vector<std::string> checked;
  for (const NodeSpec* kind : asana_kinds()) {
    if (!kind->config_schema.is_object()) continue;
    cases.push_back({{"schema", kind->config_schema}, {"settings", kind->default_config}});
    checked.push_back(kind->type_id);
  }
  const std::vector<bool> verdicts = testing::ajv_verdicts(cases);
  ASSERT_EQ(verdicts.size(), checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) EXPECT_TRUE(verdicts[i]) << checked[i];
}

TEST(AsanaKinds, HowTheKindsDiffer) {
  for (const char* id : {"asana.action.create_task", "asana.action.attach_file", "asana.action.add_comment"}) {
    EXPECT_EQ(asana_kind(id).default_config["confirm"], true) << id;
  }
  EXPECT_EQ(asana_kind("asana.action.attach_file").default_config["path"], "{{path}}");
  EXPECT_EQ(asana_kind("asana.action.attach_file").default_config["task"], "{{gid}}");
  EXPECT_TRUE(asana_kind("asana.action.create_task").validate({{"name", " "}}).size() == 1);
  EXPECT_TRUE(asana_kind("asana.trigger.new_task").validate({{"project", "12"}}).empty());
  EXPECT_FALSE(asana_kind("asana.trigger.new_task").validate({{"project", "Web"}}).empty());
  EXPECT_EQ(asana_kind("asana.trigger.quiet").default_config["project"], "");
  EXPECT_EQ(asana_kind("asana.trigger.comment_added").icon, "comment");
  EXPECT_EQ(asana_kind("asana.action.set_status").config_schema["properties"]["status"]["x-choices"]["after"],
            (Json{"project", "field"}));
}

}  // namespace
}  // namespace vantrel::nodes
