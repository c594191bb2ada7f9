// The ten Todoist kinds as the catalogue holds them: their settings pass a
// general JSON Schema validator, and the members that set them apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "support/ajv.hpp"

namespace vantrel::nodes {
namespace {

std::vector<const NodeSpec*> todoist_kinds() {
  std::vector<const NodeSpec*> kinds;
  for (const NodeSpec& kind : node_catalogue()->types) {
    if (kind.type_id.starts_with("todoist.")) kinds.push_back(&kind);
  }
  return kinds;
}

// An unknown id is recorded as a failure without stopping the test, because a non-void function
// can't use a fatal assertion. The caller then gets an empty spec, kept static so that the
// reference stays valid after the return.
const NodeSpec& todoist_kind(std::string_view type_id) {
  for (const NodeSpec* kind : todoist_kinds()) {
    if (kind->type_id == type_id) return *kind;
  }
  ADD_FAILURE() << type_id;
  static const NodeSpec none;
  return none;
}

// The comparison is on the whole list, so adding, removing or reordering a kind fails here and the
// list has to be updated with it.
TEST(TodoistKinds, TenInOrderAndAjvAcceptsEachDefault) {
  std::vector<std::string> ids;
  for (const NodeSpec* kind : todoist_kinds()) ids.push_back(kind->type_id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "todoist.provider", "todoist.account", "todoist.trigger.task", "todoist.action.create_task",
                     "todoist.action.complete_task", "todoist.action.comment", "todoist.trigger.quiet",
                     "todoist.trigger.past_due", "todoist.trigger.done", "todoist.action.set_status"}));
  // Both lists are filled in the same loop, so verdict i belongs to checked[i] and a failure can
  // name its kind.
  Json cases = Json::array();
  std::vector<std::string> checked;
  for (const NodeSpec* kind : todoist_kinds()) {
    cases.push_back({{"schema", kind->config_schema}, {"settings", kind->default_config}});
    checked.push_back(kind->type_id);
  }
  const std::vector<bool> verdicts = testing::ajv_verdicts(cases);
  // Fatal on purpose: the loop below indexes verdicts by the size of checked and would read past
  // the end if fewer came back.
  ASSERT_EQ(verdicts.size(), checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) EXPECT_TRUE(verdicts[i]) << checked[i];
}

TEST(TodoistKinds, TheTriggerChecksEveryFiveMinutesByDefault) {
  const NodeSpec& trigger = todoist_kind("todoist.trigger.task");
  EXPECT_EQ(trigger.config_schema["order"], (Json{"project", "when", "titleContains", "onlyMine", "every"}));
  // Three of the five settings may be left out: project, titleContains and onlyMine. Their
  // defaults are empty or false, which the schema accepts as well.
  EXPECT_EQ(trigger.config_schema["required"], (Json{"when", "every"}));
  EXPECT_EQ(trigger.default_config,
            (Json{{"project", ""}, {"when", "new"}, {"titleContains", ""}, {"onlyMine", false}, {"every", "5"}}));
  // The setting is text in minutes and the result is in milliseconds: "5" gives 5 x 60 x 1000 =
  // 300,000.
  EXPECT_EQ(trigger.poll_interval(trigger.default_config), 300'000u);
  EXPECT_TRUE(trigger.make_trigger && trigger.run);
  // This kind has no validator of its own, unlike the follow-up triggers, so its settings are held
  // to the schema alone.
  EXPECT_EQ(trigger.validate, nullptr);
  EXPECT_TRUE(trigger.checks_service);
  EXPECT_EQ(trigger.listens, false);
  EXPECT_EQ(trigger.poll_cost->free_per_day, 96000u);
  EXPECT_EQ(trigger.output_fields.size(), 17u);
  // Fields are checked by position, so inserting one ahead of when shifts it and breaks these
  // lines. Its value is derived from due and not read separately.
  EXPECT_EQ(trigger.output_fields[8].name, "when");
  EXPECT_EQ(trigger.output_fields[8].derived_from->from, "due");
  EXPECT_EQ(todoist_kind("todoist.account").suggest_next, std::vector<std::string>{"todoist.trigger.task"});
}

TEST(TodoistKinds, TheActionsOrdersDefaultsAndSendsAs) {
  const NodeSpec& create = todoist_kind("todoist.action.create_task");
  EXPECT_EQ(create.config_schema["order"], (Json{"project", "title", "notes", "due", "priority", "retries"}));
  EXPECT_EQ(create.default_config["priority"], "p4");
  EXPECT_EQ(create.default_config["retries"], 1);
  const NodeSpec& complete = todoist_kind("todoist.action.complete_task");
  // In nlohmann::json, braces around a single value make a one-element array, so this compares
  // with a list holding retries and not with a plain string.
  EXPECT_EQ(complete.config_schema["order"], Json{"retries"});
  EXPECT_TRUE(complete.passes_on);
  EXPECT_EQ(complete.output_fields.size(), 2u);
  const NodeSpec& comment = todoist_kind("todoist.action.comment");
  EXPECT_EQ(comment.config_schema["order"], (Json{"task", "text", "mention", "confirm", "practice", "retries"}));
  EXPECT_EQ(comment.default_config["confirm"], false);
  EXPECT_EQ(comment.default_config["practice"], false);
  // With no required list, the schema accepts a comment step whose settings are partly or wholly
  // missing.
  EXPECT_FALSE(comment.config_schema.contains("required"));
  EXPECT_EQ(comment.outputs[0].data_type, PortType::json);
  EXPECT_EQ(create.outputs[0].data_type, PortType::task);
  // The four actions share one way of reaching an account: a second input called via, fed from the
  // account node.
  for (const char* id : {"todoist.action.create_task", "todoist.action.complete_task", "todoist.action.comment",
                         "todoist.action.set_status"}) {
    const NodeSpec& kind = todoist_kind(id);
    EXPECT_EQ(kind.links_from, "todoist.account") << id;
    // Stops the test before inputs[1] is read from a list that may be too short.
    ASSERT_EQ(kind.inputs.size(), 2u) << id;
    EXPECT_EQ(kind.inputs[1].id, "via") << id;
    EXPECT_EQ(kind.inputs[1].label, "Sends as") << id;
    EXPECT_EQ(kind.scopes, std::vector<std::string>{"todoist:api"}) << id;
  }
}

TEST(TodoistKinds, TheFollowUpsAndTheStatusMove) {
  for (const char* id : {"todoist.trigger.quiet", "todoist.trigger.past_due", "todoist.trigger.done"}) {
    const NodeSpec& kind = todoist_kind(id);
    EXPECT_EQ(kind.default_config["every"], "60") << id;
    EXPECT_EQ(kind.config_schema["properties"]["every"]["enum"], (Json{"60", "120", "240", "720", "1440"})) << id;
    // A star passes as a value but not as a project, so the validator has to catch what the schema
    // lets through.
    EXPECT_EQ(kind.validate({{"target", "scope"}, {"project", "*"}}), std::vector<std::string>{"Choose a project"})
        << id;
    EXPECT_EQ(kind.summary, "{projectName}") << id;
  }
  const NodeSpec& move = todoist_kind("todoist.action.set_status");
  // The status choices are listed after a project is picked, since the statuses are that project's
  // sections.
  EXPECT_EQ(move.config_schema["properties"]["status"]["x-choices"],
            (Json{{"source", "todoist"}, {"what", "statuses"}, {"after", {"project"}}}));
  EXPECT_EQ(move.validate({{"project", "P1"}, {"status", ""}}), std::vector<std::string>{"Choose the status"});
}

}  // namespace
}  // namespace vantrel::nodes
