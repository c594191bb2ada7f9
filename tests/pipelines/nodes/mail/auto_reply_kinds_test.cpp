/*
 * Checks how complete_auto_reply turns the record of the auto-reply module into a finished trigger
 * kind for Gmail or Outlook. A record is built with deliberately different values in the members
 * that should be replaced, then completed for each service and compared with a table. The
 * remaining checks hold the result against the untouched record, to show that completing leaves
 * the module's own texts, settings and outputs alone.
 */
#include "pipelines/nodes/mail/auto_reply_kinds.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

using Texts = std::vector<std::string>;

// This function and the factory below only lend their addresses: the test checks that the same
// pointers arrive in the finished kind and doesn't call them.
std::expected<StepOutput, StepError> reply_run(RunContext&, const Json&, const Json&) { return StepOutput{}; }
std::unique_ptr<NodeTrigger> reply_factory(const Json&, const TriggerContext&) { return nullptr; }
// Stands in the record as the wrong interval, so the test fails if completing forgets to put
// poll_interval_from_every in its place.
std::optional<std::uint64_t> hourly(const Json&) { return 3'600'000; }

// Packs the cost into a tuple so that two can be compared in one line. A member added to PollCost
// goes unchecked until it is listed here too.
auto cost_fields(const PollCost& c) {
  return std::tuple(c.service, c.unit, c.per_check, c.per_item, c.item, c.per_file, c.free_per_day, c.estimate,
                    c.per_minute);
}

// The record as the auto-reply module builds it, with members the catalogue
// replaces already set to something else.
NodeSpec module_record(const char* type_id) {
  NodeSpec spec = build_node_spec(type_id, "Auto reply", NodeKind::trigger);
  spec.description = "Answers mail while you're away.";
  spec.category = "google";
  spec.icon = "reply";
  spec.outputs = {{"out", "The email answered", PortType::email}};
  spec.keywords = {"away", "vacation"};
  spec.config_schema = Json::parse(R"({"type":"object","properties":{"every":{"type":"string","enum":["5"]}}})");
  spec.default_config = Json::parse(R"({"every":"5"})");
  spec.output_fields = {{.name = "subject", .about = "Its subject", .example = "Hi", .kind = FieldKind::text}};
  // This suggestion, the scope "old" and the hourly interval below are the values that must be
  // gone afterwards; none of them appears in the expected results.
  spec.suggest_next = {"logic.if"};
  spec.scopes = {"old"};
  spec.poll_interval = hourly;
  return spec;
}

// Runs the same record through both variants, so the differences in the results come from the
// variant and the type id alone.
TEST(AutoReplyKinds, CompletedForEachService) {
  const std::string prefix(kGoogleScopePrefix);
  struct Case {
    AutoReplyVariant variant;
    const char* type_id;
    Texts suggest_next;
    Texts scopes;
    PollCost cost;
  };
  // Gmail scopes carry the shared Google prefix, while the Outlook ones are bare names. The costs
  // differ in kind as well: Gmail counts 2 units per check and 120 for each email answered,
  // Outlook 1 request per check and nothing per email.
  const std::vector<Case> cases = {
      {AutoReplyVariant::gmail,
       "gmail.trigger.auto_reply",
       {"local.notify.desktop", "gmail.action.label", "gmail.action.archive"},
       {prefix + "gmail.readonly", prefix + "gmail.send"},
       {"Gmail", "quota units", 2, 120, "email answered", false, 80'000'000, false, false}},
      {AutoReplyVariant::outlook,
       "outlook.trigger.auto_reply",
       {"local.notify.desktop", "outlook.action.move"},
       {"Mail.Read", "Mail.Send"},
       {"Outlook", "requests", 1, 0, "email answered", false, 1'440'000, false, false}},
  };
  for (const auto& c : cases) {
    // Kept apart from the completed kind, so the unchanged members can be compared with it below.
    const NodeSpec record = module_record(c.type_id);
    const NodeSpec spec = complete_auto_reply(record, c.variant, {reply_factory, reply_run});
    EXPECT_EQ(spec.suggest_next, c.suggest_next) << c.type_id;
    EXPECT_EQ(spec.scopes, c.scopes) << c.type_id;
    EXPECT_EQ(spec.poll_interval, poll_interval_from_every) << c.type_id;
    EXPECT_EQ(spec.make_trigger, reply_factory) << c.type_id;
    EXPECT_EQ(spec.run, reply_run) << c.type_id;
    // module_record doesn't set this flag, so completing the kind has to see to it.
    EXPECT_TRUE(spec.checks_service) << c.type_id;
    // The cost is optional; stopping here avoids dereferencing an empty one on the next line.
    ASSERT_TRUE(spec.poll_cost) << c.type_id;
    EXPECT_EQ(cost_fields(*spec.poll_cost), cost_fields(c.cost)) << c.type_id;

    // Everything else as the module made it.
    EXPECT_EQ(spec.type_id, record.type_id);
    EXPECT_EQ(spec.name, record.name);
    EXPECT_EQ(spec.description, record.description);
    EXPECT_EQ(spec.icon, record.icon);
    EXPECT_EQ(spec.keywords, record.keywords);
    EXPECT_EQ(spec.config_schema, record.config_schema);
    EXPECT_EQ(spec.default_config, record.default_config);
    // Checks the size first, because reading element 0 of an empty list would be undefined. The
    // lists are compared by one telling member, not as a whole.
    ASSERT_EQ(spec.output_fields.size(), 1u);
    EXPECT_EQ(spec.output_fields[0].name, "subject");
    ASSERT_EQ(spec.outputs.size(), 1u);
    EXPECT_EQ(spec.outputs[0].label, "The email answered");
  }
}

}  // namespace
}  // namespace vantrel::nodes
