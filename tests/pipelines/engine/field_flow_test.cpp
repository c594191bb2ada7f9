/*
 * Checks which fields a step can use from the steps before it, and which {{...}} references in its
 * settings name none of them. The graph tests draw a workflow with GraphBuilder and hand it to
 * Flow, which builds a FlowView over the check kinds; the view is then queried by node id. The
 * tests of found fields and of list senders need no view and call their functions on one kind or
 * on plain workflows.
 */
#include "pipelines/engine/field_flow.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/check_kinds.hpp"
#include "support/fake_kinds.hpp"

namespace vantrel {
namespace {

using testing::GraphBuilder;

std::vector<std::string> names(const std::vector<nodes::FieldDoc>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

using Names = std::vector<std::string>;

struct Flow {
  // The view is built from the stored member, because w has been moved from by the time the body
  // runs.
  explicit Flow(Workflow w) : workflow(std::move(w)) {
    view = build_flow_view(*testing::check_kinds(), workflow.nodes, workflow.edges);
  }
  Workflow workflow;
  FlowView view;
};

TEST(FieldFlow, AStepAfterATriggerGetsItsFieldsTwice) {
  Flow f(GraphBuilder()
             .node("t", "c.mail_trigger", Json::object(), NodeKind::trigger)
             .node("acct", "slack.account", Json::object(), NodeKind::account)
             .node("a", "c.pass")
             .edge("t", "a")
             .edge("acct", "a")
             .build());
  // The step follows the trigger directly, so the same fields come in two groups: {{subject}}
  // reads the one without a prefix, {{trigger.subject}} the other.
  auto groups = fields_in(f.view, "a");
  ASSERT_TRUE(groups.before && groups.trigger);
  EXPECT_EQ(groups.before->from, Names{"t"});  // the account box feeds nothing
  EXPECT_EQ(groups.before->prefix, "");
  EXPECT_EQ(groups.trigger->prefix, "trigger.");
  EXPECT_EQ(names(groups.trigger->fields), (Names{"subject", "from.name", "from.address", "when"}));
  EXPECT_FALSE(groups.own);
  // The serialized group lists the source by its shown name, while from above holds its node id
  // "t".
  EXPECT_EQ(serialize_step_fields_in(groups)["before"]["names"], OrderedJson::array({"New mail"}));
}

TEST(FieldFlow, MergeModesAndTheirOnlyFields) {
  // Two branches, f and l, meet in m; only the merge mode differs between the two graphs built
  // from this.
  auto build = [](const char* mode) {
    return GraphBuilder()
        .node("t", "c.mail_trigger", Json::object(), NodeKind::trigger)
        .node("f", "c.fields")
        .node("l", "c.local_ai", Json::object(), NodeKind::ai)
        .node("m", "logic.merge", {{"mode", mode}}, NodeKind::logic)
        .node("after", "c.pass")
        .edge("t", "f")
        .edge("t", "l")
        .edge("f", "m")
        .edge("l", "m")
        .edge("m", "after")
        .build();
  };
  // In list mode the step after the merge sees the single field "items", whatever fields the
  // branches bring.
  Flow listed(build("list"));
  EXPECT_EQ(names(fields_in(listed.view, "after").before->fields), Names{"items"});
  EXPECT_FALSE(fields_in(listed.view, "m").before);  // a merging step has no before group

  Flow joined(build("wait"));
  auto before = fields_in(joined.view, "after").before;
  ASSERT_TRUE(before);
  // The AI step passes the trigger's fields on after its own; the action hands on only its own.
  EXPECT_EQ(names(*handed_on(joined.view, "l")->fields), (Names{"reply", "subject", "from.name", "from.address", "when"}));
  // Branch f hands on "id" and branch l hands on "reply" and the mail fields. They share no name,
  // so the common list is empty and the fields show up per branch in only.
  EXPECT_TRUE(before->fields.empty());
  auto only = fields_from(joined.view, {"f", "l"}, "").only;
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[0].from, "f");
  EXPECT_EQ(names(only[0].fields), Names{"id"});
  EXPECT_EQ(names(only[1].fields).front(), "reply");
}

TEST(FieldFlow, OpenGroupsAndLoops) {
  Flow f(GraphBuilder()
             .node("t", "c.mail_trigger", Json::object(), NodeKind::trigger)
             .node("p", "c.pass")
             .node("q", "c.pass")
             .node("a", "c.think", Json::object(), NodeKind::logic)
             .node("b", "c.think", Json::object(), NodeKind::logic)
             .edge("t", "p")
             .edge("p", "q")
             .edge("a", "b")
             .edge("b", "a")
             .build());
  // The mail fields are not listed although t starts the chain: p passes on what it gets, so the
  // group is left open and more says so.
  auto before_q = fields_in(f.view, "q").before;
  EXPECT_TRUE(before_q->fields.empty());
  EXPECT_EQ(before_q->more, kWhateverBefore);
  // Here a and b are each other's only source, so a walk back along the edges has to notice a node
  // it has already met.
  auto before_a = fields_in(f.view, "a").before;  // the loop ends where it started
  EXPECT_EQ(before_a->more, kWhateverBefore);
}

TEST(FieldFlow, FoundFieldsAreCheckedAndCapped) {
  Json found = Json::array();
  for (int i = 0; i < 150; ++i) found.push_back({{"name", "f" + std::to_string(i)}, {"kind", "number"}});
  // The first four entries are replaced: a pair instead of an object, a name with an empty part, a
  // name with a hyphen, and "id", which the kind already hands on itself.
  found[0] = Json::array({"a.b_c", "text"});
  found[1] = {{"name", "a..b"}, {"kind", "text"}};
  found[2] = {{"name", "a-b"}, {"kind", "text"}};
  found[3] = {{"name", "id"}, {"kind", "text"}};
  nodes::NodeSpec kind = *testing::check_kinds()->find("c.fields");
  auto handed = fields_handed_on(kind, {{"foundFields", found}}, {});
  const auto got = names(*handed.fields);
  // The cap counts entries read, not fields accepted. Of entries 0 to 99, three are dropped, which
  // leaves "a.b_c" and 96 plain ones; were accepted fields counted, the last would lie beyond f99.
  ASSERT_EQ(got.size(), 1u + 1u + 96u);  // "id", "a.b_c", then f4 to f99
  EXPECT_EQ(got[1], "a.b_c");
  EXPECT_EQ(got.back(), "f99");
  EXPECT_EQ(handed.fields->back().about, "A number in the answer");
}

TEST(FieldFlow, BadReferences) {
  // c.fields has a sendTo setting, so recipient fields are always there.
  Flow f(GraphBuilder()
             .node("t", "c.mail_trigger", Json::object(), NodeKind::trigger)
             .node("x", "c.fields",
                   {{"a", "{{ trigger.subject }} {{trigger.nope}} {{missing}}"},
                    {"b", Json::array({"{{missing}}", {{"deep", "{{from.name}} {{ subject }}"}}})},
                    {"script", "{{ignored}}"},
                    {"field", "subject"},
                    {"c", "{{recipient.email}}"}},
                   NodeKind::action)
             .edge("t", "x")
             .build());
  // {{missing}} stands in two settings but is reported once, and the result does not follow the
  // order of the text. References nested in arrays and objects are found, blanks inside the braces
  // don't matter, and script is not searched. The flag marks the reference that used the trigger
  // prefix.
  EXPECT_EQ(check_field_refs(f.view, "x"), (std::vector<BadRef>{{"missing", false}, {"trigger.nope", true}}));

  Flow no_list(GraphBuilder()
                   .node("t", "c.mail_trigger", Json::object(), NodeKind::trigger)
                   .node("x", "c.pass", {{"c", "{{recipient.email}} {{from.name}}"}}, NodeKind::action)
                   .edge("t", "x")
                   .build());
  EXPECT_EQ(check_field_refs(no_list.view, "x"), (std::vector<BadRef>{{"recipient.email", false}}));
  nodes::FieldDoc items;
  items.name = "items";
  // An index and a deeper path are covered by the field they start from, but a name that is merely
  // the beginning of a field's name is not.
  EXPECT_TRUE(has_field_named({items}, std::nullopt, "items[0].title"));
  EXPECT_FALSE(has_field_named({items}, std::nullopt, "item"));

  // After a step whose group is open, any plain name may be there.
  Flow open(GraphBuilder()
                .node("t", "c.mail_trigger", Json::object(), NodeKind::trigger)
                .node("p", "c.pass")
                .node("x", "c.pass", {{"c", "{{whatever}}"}}, NodeKind::action)
                .edge("t", "p")
                .edge("p", "x")
                .build());
  EXPECT_TRUE(check_field_refs(open.view, "x").empty());
}

TEST(FieldFlow, PipelinesSendingToAList) {
  std::vector<Workflow> all{
      GraphBuilder("1", "Newsletter").node("a", "c.pass", {{"sendTo", "list"}, {"list", "L1"}}).build(),
      GraphBuilder("2", "Other list").node("a", "c.pass", {{"sendTo", "list"}, {"list", "L2"}}).build(),
      GraphBuilder("3", "Twice")
          .node("a", "c.pass", {{"sendTo", "list"}, {"list", "L1"}})
          .node("b", "c.pass", {{"sendTo", "list"}, {"list", "L1"}})
          .build()};
  // A pipeline is named once even if two of its steps send to the list.
  EXPECT_EQ(pipelines_sending_to_list(all, "L1"), (Names{"Newsletter", "Twice"}));
}

}  // namespace
}  // namespace vantrel
