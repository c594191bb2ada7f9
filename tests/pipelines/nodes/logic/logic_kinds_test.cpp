/*
 * Checks what the logic kinds and the custom script declare to the rest of the program, without
 * running a step. One test looks at the catalogue's order and the traits of each kind; the other
 * puts the default settings and a table of edge values through two validators, which must agree.
 * Both take their kinds from the same helper, so a kind added to either group is checked against
 * its own defaults as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/settings_validation.hpp"
#include "support/ajv.hpp"

namespace vantrel::nodes {
namespace {

// Joins the two groups the catalogue shows under the logic category, as a new list for the caller
// to keep.
NodeSpecs logic_and_custom_kinds() {
  NodeSpecs kinds = logic_node_specs();
  for (auto& spec : custom_node_specs()) kinds.push_back(std::move(spec));
  return kinds;
}

// The reference points into the list passed in, so that list must outlive it. An unknown id
// throws, which fails the test and avoids a reference to nothing.
const NodeSpec& kind_named(const NodeSpecs& kinds, std::string_view type_id) {
  for (const auto& kind : kinds) {
    if (kind.type_id == type_id) return kind;
  }
  throw std::runtime_error("no kind " + std::string(type_id));
}

TEST(LogicKinds, TheCatalogueListsThemInOrderUnderLogic) {
  std::vector<std::string> logic;
  for (const auto& kind : node_catalogue()->types) {
    if (kind.category == "logic") logic.push_back(kind.type_id);
  }
  // Comparing whole vectors checks the order as well as the members, so adding or moving a logic
  // kind means changing this line.
  EXPECT_EQ(logic, (std::vector<std::string>{"logic.if", "logic.approval", "logic.delay", "logic.merge", "custom.script"}));
  const NodeSpecs kinds = logic_and_custom_kinds();
  for (const auto& kind : kinds) {
    // Merge is the exception twice: it alone takes its inputs together, and it alone has no
    // "order" in its schema.
    EXPECT_EQ(kind.merges_inputs, kind.type_id == "logic.merge") << kind.type_id;
    EXPECT_EQ(kind.config_schema.contains("order"), kind.type_id != "logic.merge") << kind.type_id;
    EXPECT_TRUE(kind.run) << kind.type_id;
    EXPECT_TRUE(kind.test_note) << kind.type_id;
  }
  EXPECT_EQ(kind_named(kinds, "logic.approval").testable.mode, Testable::Mode::describes);
  EXPECT_EQ(kind_named(kinds, "logic.if").outputs.size(), 2u);
  EXPECT_EQ(kind_named(kinds, "logic.if").config_schema["properties"]["op"]["enum"].size(), 11u);
  // The labels have to match the operators in number, so a new operator needs a label too.
  EXPECT_EQ(kind_named(kinds, "logic.if").config_schema["properties"]["op"]["enumLabels"].size(), 11u);
}

// The settings form (a general JSON Schema validator stands in for it) and
// the settings check before a run read the same schemas.
TEST(LogicKinds, SchemasAcceptTheirDefaultsAndHoldTheirBounds) {
  const NodeSpecs kinds = logic_and_custom_kinds();
  struct Case {
    std::string type_id;
    Json settings;
    bool valid;
  };
  std::vector<Case> cases;
  // Each kind's own defaults must be valid, so a freshly added step doesn't start with refused
  // settings.
  for (const auto& kind : kinds) cases.push_back({kind.type_id, kind.default_config, true});
  // A schema bounds the delay's amount without looking at the unit: 30 hours passes because 30 is
  // below 1440, though it is longer than a day. Approval hours run from 1 to 168, which is seven
  // days. Merge must name its mode here, although the step itself would manage without one.
  const std::vector<Case> bounds = {
      {"logic.delay", {{"amount", 1441}, {"unit", "minutes"}}, false},
      {"logic.delay", {{"amount", 1440}, {"unit", "minutes"}}, true},
      {"logic.delay", {{"amount", 30}, {"unit", "hours"}}, true},
      {"logic.delay", {{"amount", 0}, {"unit", "hours"}}, false},
      {"logic.delay", {{"amount", 5}, {"unit", "days"}}, false},
      {"logic.approval", {{"title", "Go ahead?"}, {"hours", 0}}, false},
      {"logic.approval", {{"title", "Go ahead?"}, {"hours", 169}}, false},
      {"logic.approval", {{"title", "Go ahead?"}, {"hours", 168}}, true},
      {"logic.approval", {{"hours", 24}}, false},
      {"logic.if", {{"field", "name"}, {"op", "empty"}}, true},
      {"logic.if", {{"field", "name"}, {"op", "bigger"}}, false},
      {"logic.merge", {{"mode", "list"}}, true},
      {"logic.merge", Json::object(), false},
      {"custom.script", {{"source", "export function run() {}"}, {"timeLimit", 11}}, false},
      {"custom.script", {{"source", "export function run() {}"}, {"memoryMb", 4}}, false},
      {"custom.script", {{"timeLimit", 2}}, false},
  };
  cases.insert(cases.end(), bounds.begin(), bounds.end());

  // The cases go to the outside validator in one batch; its verdicts are matched to them by
  // position, so both lists must keep the same order.
  Json ajv_cases = Json::array();
  for (const auto& c : cases) {
    ajv_cases.push_back({{"schema", kind_named(kinds, c.type_id).config_schema}, {"settings", c.settings}});
  }
  const std::vector<bool> verdicts = testing::ajv_verdicts(ajv_cases);
  // Guards the indexing below if fewer verdicts come back than were asked for.
  ASSERT_EQ(verdicts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(verdicts[i], cases[i].valid) << cases[i].type_id << " " << cases[i].settings;
    // validate_settings returns the problems it found, so an empty result means valid.
    EXPECT_EQ(validate_settings(kind_named(kinds, cases[i].type_id).config_schema, cases[i].settings).empty(),
              cases[i].valid)
        << cases[i].type_id << " " << cases[i].settings;
  }
  // The kind's own check looks at amount and unit together and catches the 30 hours that the
  // schema let through.
  EXPECT_EQ(kind_named(kinds, "logic.delay").validate({{"amount", 30}, {"unit", "hours"}}),
            std::vector<std::string>{"wait at most 24 hours"});
}

}  // namespace
}  // namespace vantrel::nodes
