#include "pipelines/exchange/proposal_intake.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/exchange_kinds.hpp"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

PermissionContext no_lookups() {
  PermissionContext context;
  context.cloud_provider = "anthropic";
  return context;
}

ProposalCheck intake(const Json& proposal) { return intake_proposed_pipeline(proposal, no_lookups()); }

Json node(std::string id, std::string type_id, Json config = nullptr) {
  Json out = {{"id", std::move(id)}, {"typeId", std::move(type_id)}, {"position", {{"x", 10}, {"y", 20}}}};
  if (!config.is_null()) out["config"] = std::move(config);
  return out;
}

Json edge(std::string from, std::string from_port, std::string to, std::string to_port) {
  return {{"fromNode", std::move(from)}, {"fromPort", std::move(from_port)}, {"toNode", std::move(to)},
          {"toPort", std::move(to_port)}};
}

// A schedule that shows a notification: clean.
Json clean_proposal() {
  return {{"name", "Ping me"},
          {"nodes", {node("every", "local.schedule.every"), node("show", "local.notify.desktop", {{"title", "Hi"}})}},
          {"edges", Json::array({edge("every", "out", "show", "in")})}};
}

TEST(ProposalIntake, WholeProposalCases) {
  struct Case {
    const char* name;
    Json proposal;
    Strings problems;
  };
  Json many = {{"nodes", Json::array()}};
  for (int i = 0; i < 501; ++i) many["nodes"].push_back(node("n" + std::to_string(i), "local.notify.desktop"));
  auto with = [](const char* key, Json value) {
    Json p = clean_proposal();
    p[key] = std::move(value);
    return p;
  };
  const std::vector<Case> cases = {
      {"array", Json::array(), {kProposalNotObject}},
      {"text", "pipeline", {kProposalNotObject}},
      {"number", 7, {kProposalNotObject}},
      {"old format", with("format", "tessik.pipeline"), {}},
      {"format with a space", with("format", "vantrel.pipeline "), {"\u201cformat\u201d must be \u201cvantrel.pipeline\u201d."}},
      {"format number", with("format", 2), {"\u201cformat\u201d must be \u201cvantrel.pipeline\u201d."}},
      {"version 1.0", with("version", 1.0), {"\u201cversion\u201d must be 1."}},
      {"version text", with("version", "1"), {"\u201cversion\u201d must be 1."}},
      {"version 1", with("version", 1), {}},
      {"blank name", with("name", "   "), {"\u201cname\u201d is missing: give the pipeline a short name."}},
      {"long name", with("name", std::string(121, 'a')), {"\u201cname\u201d must be at most 120 characters."}},
      {"token name", with("name", "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"),
       {"\u201cname\u201d looks like a key or token."}},
      {"nodes null", with("nodes", nullptr),
       {"\u201cnodes\u201d must be a list.", "\u201cnodes\u201d is empty: a pipeline needs at least one step.",
        "Edge 1 (every \u2192 show): no node has the id `every`."}},
      {"501 nodes, no name", many, {"A pipeline can have at most 500 nodes."}},
      {"edges null", with("edges", nullptr), {"\u201cedges\u201d must be a list."}},
  };
  for (const auto& c : cases) {
    const auto check = intake(c.proposal);
    EXPECT_EQ(check.problems, c.problems) << c.name;
    if (c.problems.empty()) {
      EXPECT_TRUE(check.draft) << c.name;
    }
  }
}

TEST(ProposalIntake, SizeLimitIsExact) {
  Json proposal = clean_proposal();
  proposal["padding"] = "";
  const std::size_t base = write_json(proposal).size();
  proposal["padding"] = std::string(kMaxProposalBytes - base, 'p');
  ASSERT_EQ(write_json(proposal).size(), kMaxProposalBytes);
  EXPECT_TRUE(intake(proposal).problems.empty());
  // Over by one, with a name of blanks: only the size is reported.
  proposal["padding"] = proposal["padding"].get<std::string>() + "p";
  proposal["name"] = "       ";
  EXPECT_EQ(intake(proposal).problems, Strings{kProposalTooBig});
}

TEST(ProposalIntake, NodeCases) {
  struct Case {
    const char* name;
    Json nodes;
    Strings problems;
  };
  const std::string long_id(65, 'x');
  const std::vector<Case> cases = {
      {"not an object", {7}, {"Node 1: must be an object."}},
      {"no id", {{{"typeId", "local.schedule.every"}}}, {"Node 1: \u201cid\u201d is missing."}},
      {"65 characters",
       Json::array({node(long_id, "local.schedule.every")}),
       {"Node `" + std::string(63, 'x') + "\u2026`: \u201cid\u201d must be at most 64 characters."}},
      {"same id after trimming",
       {node("a", "local.schedule.every"), node(" a ", "local.notify.desktop")},
       {"Node `a`: two nodes have this id."}},
      {"no type", {{{"id", "a"}}}, {"Node `a`: \u201ctypeId\u201d is missing (list_step_types shows the types)."}},
      {"unknown type",
       Json::array({node("a", "nope.kind")}),
       {"Node `a`: Vantrel has no step \u201cnope.kind\u201d that AI apps can use (list_step_types shows them)."}},
      {"accountRef text",
       {{{"id", "a"}, {"typeId", "local.schedule.every"}, {"accountRef", "acct"}}},
       {"Node `a` (Schedule): \u201caccountRef\u201d can't be set. The user picks the account in Vantrel; leave it out."}},
      {"position y text",
       {{{"id", "a"}, {"typeId", "local.schedule.every"}, {"position", {{"x", 1}, {"y", "2"}}}}},
       {"Node `a` (Schedule): \u201cposition\u201d must be {\"x\": number, \"y\": number} (or left out)."}},
      {"config list",
       {{{"id", "a"}, {"typeId", "local.schedule.every"}, {"config", Json::array()}}},
       {"Node `a` (Schedule): \u201cconfig\u201d must be an object."}},
      {"unknown setting",
       Json::array({node("a", "local.schedule.every", {{"often", 2}})}),
       {"Node `a` (Schedule): no setting \u201coften\u201d (its settings: every, unit)."}},
      {"frame parent missing",
       {{{"id", "a"}, {"typeId", "local.schedule.every"}, {"parent", "box"}}},
       {"Node `a`: \u201cparent\u201d must be the id of a frame (core.group) in this pipeline."}},
  };
  for (const auto& c : cases) {
    const auto check = intake({{"name", "P"}, {"nodes", c.nodes}});
    EXPECT_EQ(check.problems, c.problems) << c.name;
  }
  const auto null_account = intake({{"name", "P"},
                                     {"nodes", {{{"id", "a"}, {"typeId", "local.schedule.every"}, {"accountRef", nullptr}}}}});
  EXPECT_TRUE(null_account.problems.empty());
  EXPECT_FALSE(null_account.positioned);
}

TEST(ProposalIntake, EdgeCases) {
  struct Case {
    const char* name;
    Json edges;
    Strings problems;
  };
  const Json nodes = {node("every", "local.schedule.every"), node("show", "local.notify.desktop"),
                      node("read", "local.file.read"), node("bad", "nope.kind")};
  const std::vector<Case> cases = {
      {"a number", {5}, {"Edge 1 ( \u2192 ): needs fromNode, fromPort, toNode and toPort."}},
      {"missing twice",
       {edge("every", "out", "ghost", "in"), edge("show", "out", "ghost", "in")},
       {"Edge 1 (every \u2192 ghost): no node has the id `ghost`."}},
      {"refused node already named", Json::array({edge("every", "out", "bad", "in")}), {}},
      {"itself", Json::array({edge("show", "out", "show", "in")}), {"Edge 1 (show \u2192 show): a node can't feed itself."}},
      {"no output",
       Json::array({edge("every", "done", "show", "in")}),
       {"Edge 1 (every \u2192 show): Schedule has no output \u201cdone\u201d (its outputs: out)."}},
      {"no input",
       Json::array({edge("every", "out", "show", "side")}),
       {"Edge 1 (every \u2192 show): Desktop notification has no input \u201cside\u201d (its inputs: in)."}},
  };
  for (const auto& c : cases) {
    auto check = intake({{"name", "P"}, {"nodes", nodes}, {"edges", c.edges}});
    Strings found = check.problems;
    std::erase_if(found, [](const std::string& p) { return p.starts_with("Node `bad`"); });
    EXPECT_EQ(found, c.problems) << c.name;
  }
}

TEST(ProposalIntake, IdenticalEdgesConvertOnce) {
  Json proposal = {{"name", "P"},
                   {"nodes", {node("every", "local.schedule.every"), node("show", "local.notify.desktop"),
                              node("read", "local.file.read")}},
                   {"edges", {edge("every", "out", "show", "in"), edge("every", "out", "show", "in"),
                              edge("show", "out", "read", "in")}}};
  const auto check = intake(proposal);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  ASSERT_TRUE(check.draft);
  EXPECT_EQ(check.draft->workflow.edges.size(), 2u);
  EXPECT_TRUE(check.positioned);
  ASSERT_EQ(check.id_pairs.size(), 3u);
  EXPECT_EQ(check.id_pairs[0].first, "every");
  EXPECT_EQ(check.id_pairs[0].second, check.draft->workflow.nodes[0].id);
  EXPECT_NE(check.id_pairs[0].second, "every");
}

TEST(ProposalIntake, SixtyProblemsComeBackAsFortyAndACount) {
  Json nodes = Json::array();
  for (int i = 0; i < 60; ++i) nodes.push_back(node("n" + std::to_string(i), "nope.kind"));
  nodes.push_back(node("n0", "nope.kind"));  // repeats the first problem, which counts once
  Json proposal = {{"name", "P"}, {"nodes", nodes}};
  const auto check = intake(proposal);
  ASSERT_EQ(check.problems.size(), 41u);
  EXPECT_EQ(check.problems.back(), "\u2026and 20 more.");
}

TEST(ProposalIntake, AFieldTheTriggerDoesNotHandOnNamesWhatItHas) {
  Json proposal = {{"name", "P"},
                   {"nodes", {node("every", "local.schedule.every"),
                              node("show", "local.notify.desktop", {{"title", "{{trigger.nosuch}}"}})}},
                   {"edges", Json::array({edge("every", "out", "show", "in")})}};
  const auto check = intake(proposal);
  ASSERT_EQ(check.problems.size(), 1u);
  const std::string& problem = check.problems[0];
  EXPECT_TRUE(problem.starts_with("Node `show` (Desktop notification): uses {trigger.nosuch}, which the trigger (`every`, "
                                  "Schedule) doesn't hand on. It has: {trigger."))
      << problem;
}

TEST(ProposalIntake, NoTriggerIsANote) {
  const auto check = intake({{"name", "P"}, {"nodes", Json::array({node("show", "local.notify.desktop")})}});
  ASSERT_TRUE(check.problems.empty());
  EXPECT_EQ(check.notes, Strings{kProposalNoTrigger});
}

// How long this takes is intake_bench's "missing ids across a megabyte" line.
TEST(ProposalIntake, MissingIdsAcrossAMegabyteAreCountedOnce) {
  Json proposal = {{"name", "P"}, {"nodes", Json::array({node("every", "local.schedule.every")})}, {"edges", Json::array()}};
  std::size_t size = write_json(proposal).size();
  for (int i = 0;; ++i) {
    const std::string id = "missing-" + std::to_string(i);
    Json next = edge(id, "out", id + "-b", "in");
    const std::size_t grows = write_json(next).size() + 1;
    if (size + grows > kMaxProposalBytes) break;
    size += grows;
    proposal["edges"].push_back(std::move(next));
  }
  ASSERT_LE(write_json(proposal).size(), kMaxProposalBytes);
  ASSERT_GT(proposal["edges"].size(), 10000u);
  const auto check = intake(proposal);
  EXPECT_EQ(check.problems.size(), 41u);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

using nodes::Port;
using nodes::PortType;

nodes::NodeSpec fixture_step(std::string type_id, NodeKind kind, Json properties, std::optional<std::string> provider,
                             std::vector<Port> inputs) {
  auto spec = nodes::build_node_spec(type_id, type_id, kind);
  spec.config_schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  spec.default_config = Json::object();
  spec.provider = std::move(provider);
  spec.inputs = std::move(inputs);
  spec.outputs = {Port{"out", "Out", PortType::event}};
  return spec;
}

nodes::NodeSpec fixture_box(std::string type_id, NodeKind kind, std::string provider, bool input) {
  auto spec = nodes::build_node_spec(type_id, type_id, kind);
  spec.provider = std::move(provider);
  if (input) spec.inputs = {Port{"in", "In", PortType::account}};
  spec.outputs = {Port{"out", "Out", PortType::account}};
  return spec;
}

// The exchange kinds, a push trigger and a Jira comment, and 30 services of
// their own for the box count.
const nodes::NodeCatalogue& intake_kinds() {
  static const nodes::NodeCatalogue catalogue = [] {
    nodes::NodeCatalogue c = *testing::exchange_kinds();
    const Port event{"in", "In", PortType::event};
    c.types.push_back(fixture_step("github.trigger.new_push", NodeKind::trigger, Json::object(), std::nullopt, {}));
    c.types.push_back(fixture_step("jira.action.comment", NodeKind::action,
                                   {{"issue", {{"title", "Issue"}, {"type", "string"}}},
                                    {"text", {{"title", "Comment"}, {"type", "string"}}}},
                                   std::nullopt, {event}));
    for (int i = 0; i < 30; ++i) {
      const std::string p = "svc" + std::to_string(i);
      c.types.push_back(fixture_box(p + ".provider", NodeKind::provider, p, false));
      c.types.push_back(fixture_box(p + ".account", NodeKind::account, p, true));
      c.types.push_back(fixture_step(p + ".action.do", NodeKind::action, Json::object(), p,
                                     {event, Port{"account", "Account", PortType::account}}));
    }
    return c;
  }();
  return catalogue;
}

ProposalCheck intake_with_kinds(const Json& proposal) {
  return intake_proposed_pipeline(proposal, no_lookups(), intake_kinds());
}

Json fixture_node(std::string id, std::string type_id, Json config = Json::object()) {
  return {{"id", std::move(id)}, {"typeId", std::move(type_id)}, {"position", {{"x", 0}, {"y", 0}}},
          {"config", std::move(config)}};
}

TEST(ProposalIntake, PushRuleOnAJiraComment) {
  struct Case {
    const char* issue;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{{"{{trigger.commit}}", true},
                                         {" {{ ref }} ", true},
                                         {"", false},
                                         {"ABC-12 {{trigger.commit}}", false}}) {
    Json proposal = {{"name", "P"},
                     {"nodes", {fixture_node("push", "github.trigger.new_push"),
                                fixture_node("note", "jira.action.comment", {{"issue", c.issue}, {"text", "done"}})}},
                     {"edges", Json::array({edge("push", "out", "note", "in")})}};
    const auto check = intake_with_kinds(proposal);
    const bool refused = std::any_of(check.problems.begin(), check.problems.end(), [](const std::string& p) {
      return p.starts_with("Node `note` (jira.action.comment): setting `issue` can't be a field: a push run has no ");
    });
    EXPECT_EQ(refused, c.refused) << c.issue;
  }
}

TEST(ProposalIntake, AccountBoxesAreNotedAndCounted) {
  Json proposal = {{"name", "P"},
                   {"nodes", {fixture_node("go", "test.trigger", {{"count", 2}}),
                              fixture_node("post", "slack.action.post", {{"text", "Hi"}, {"confirm", false}})}},
                   {"edges", Json::array({edge("go", "out", "post", "in")})}};
  const auto check = intake_with_kinds(proposal);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  ASSERT_TRUE(check.draft);
  const std::size_t boxes = check.draft->workflow.nodes.size() - 2;
  ASSERT_EQ(boxes, 2u);
  EXPECT_EQ(check.notes.at(0), "Node `post` (slack.action.post): \u201cconfirm\u201d stays on: steps that ask first always "
                               "ask in a proposal.");
  EXPECT_EQ(check.notes.at(1),
            "Vantrel added 2 account boxes (provider, account, service) the steps need; the user picks the accounts.");
  EXPECT_EQ(check.id_pairs.size(), 2u);
  EXPECT_EQ(check.id_pairs[1].first, "post");
  EXPECT_TRUE(check.positioned);
  ASSERT_EQ(check.user_binds.size(), 1u);
  EXPECT_TRUE(check.user_binds[0].ends_with(" account, used by 1 step")) << check.user_binds[0];
  // The trigger's optional text is offered to the app; the post lacks nothing it can fill.
  ASSERT_EQ(check.still_to_fill.size(), 1u);
  EXPECT_EQ(check.still_to_fill[0].node, "go");
  EXPECT_EQ(check.still_to_fill[0].empty_settings, Strings{"label (Label)"});
  EXPECT_FALSE(check.permissions.empty());
}

TEST(ProposalIntake, BoxesThatPassTheNodeLimitRefuseTheProposal) {
  Json nodes = Json::array({fixture_node("go", "test.trigger", {{"count", 1}})});
  for (int i = 0; i < 449; ++i) {
    nodes.push_back(fixture_node("s" + std::to_string(i), "svc" + std::to_string(i % 30) + ".action.do"));
  }
  const auto check = intake_with_kinds({{"name", "P"}, {"nodes", nodes}});
  EXPECT_EQ(check.problems,
            Strings{"A pipeline can have at most 500 nodes (with the account boxes Vantrel adds)."});
}

TEST(ProposalIntake, SettingsOfAcceptedNodes) {
  struct Case {
    const char* name;
    Json config;
    Strings problems;
  };
  const std::vector<Case> cases = {
      {"personal left empty", {{"channel", ""}, {"text", "Hi"}}, {}},
      {"personal filled in",
       {{"channel", "C1"}},
       {"Node `post` (slack.action.post): setting \u201cchannel\u201d (Channel) is chosen by the user in Vantrel; leave "
        "it out."}},
      {"a token",
       {{"text", "xoxb-123456789012-123456789012-abcdefghijklmnopqrstuvwx"}},
       {"Node `post` (slack.action.post): setting \u201ctext\u201d (Message) looks like it holds a key or token. Keys "
        "never go in a pipeline; the user adds them in Vantrel."}},
      {"unknown key equal to nothing", {{"color", "red"}},
       {"Node `post` (slack.action.post): no setting \u201ccolor\u201d (its settings: channel, confirm, text)."}},
  };
  for (const auto& c : cases) {
    const auto check = intake_with_kinds({{"name", "P"}, {"nodes", Json::array({fixture_node("post", "slack.action.post", c.config)})}});
    EXPECT_EQ(check.problems, c.problems) << c.name;
  }
  const auto object_check = intake_with_kinds(
      {{"name", "P"}, {"nodes", Json::array({fixture_node("go", "test.trigger", {{"data", Json::array()}})})}});
  EXPECT_EQ(object_check.problems, Strings{"Node `go` (test.trigger): setting \u201cdata\u201d: Data must be an object."});
}

TEST(ProposalIntake, SlotCases) {
  struct Case {
    const char* name;
    Json slots;
    Strings problems;
    Strings notes;
  };
  const std::vector<Case> cases = {
      {"setting slot", {{{"kind", "setting"}, {"key", "x"}}}, {}, {"Slot 1: \u201csetting\u201d slots come only from Vantrel's templates; left out."}},
      {"numbers only", {{{"kind", "emailList"}, {"listName", "Team"}, {"nodes", {1, 2}}}}, {"Slot 1: \u201cnodes\u201d lists no node ids."}, {}},
      {"unknown kind",
       {{{"kind", "phone"}, {"nodes", {"go"}}}},
       {"Slot 1: \u201ckind\u201d must be account (with provider), webCredential (with origin), mcpServer (with "
        "serverName and tools) or emailList."},
       {}},
      {"no such accounts",
       {{{"kind", "account"}, {"provider", "nowhere"}, {"nodes", {"go"}}}},
       {"Slot 1: Vantrel has no accounts of \u201cnowhere\u201d."},
       {}},
      {"missing node",
       {{{"kind", "emailList"}, {"listName", "Team"}, {"nodes", {"go", "ghost"}}}},
       {"Slot 1: no node has the id `ghost`."},
       {}},
      {"not a list", "x", {"\u201cslots\u201d must be a list (or left out)."}, {}},
  };
  for (const auto& c : cases) {
    const auto check = intake_with_kinds(
        {{"name", "P"}, {"nodes", Json::array({fixture_node("go", "test.trigger", {{"count", 1}})})}, {"slots", c.slots}});
    EXPECT_EQ(check.problems, c.problems) << c.name;
    if (c.problems.empty()) {
      EXPECT_EQ(check.notes.at(0), c.notes.at(0)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel
