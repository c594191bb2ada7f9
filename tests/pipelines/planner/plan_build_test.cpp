/*
 * Checks how the AI's plan, a list of step types with purposes, is corrected and then built into a
 * pipeline of nodes and edges. The helpers turn a list of types into a plan and a built result
 * back into lists that are easy to compare. Correction works on the plan alone and building works
 * on whatever plan it is given, so tests that need both call correct_plan first and draft_plan
 * after it. The last test hands corrected, built drafts to the proposal intake, which must find no
 * problem in them.
 */
#include "pipelines/planner/plan_build.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "pipelines/exchange/proposal_intake.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace vantrel::planner {
namespace {

// The type names in these tests are looked up in the program's own catalogue, so renaming a step
// type there breaks the tests that use it.
const nodes::NodeCatalogue& plan_catalogue() { return *nodes::node_catalogue(); }

// Gives each step the same purpose, "do it", so a purpose that a correction rewrites stands out.
PlanAnswer planned_answer(std::vector<std::string> types, std::vector<std::string> missing = {}) {
  PlanAnswer plan;
  plan.summary = "A plan.";
  for (auto& type : types) plan.steps.push_back({std::move(type), "do it"});
  plan.missing = std::move(missing);
  return plan;
}

// Leaves the purposes out; tests that care about a purpose read it from the plan.
std::vector<std::string> planned_types(const PlanAnswer& plan) {
  std::vector<std::string> out;
  for (const auto& step : plan.steps) out.push_back(step.type);
  return out;
}

// Wraps a built result with two lookups by type, since node ids are made during the build and a
// test can't know them beforehand.
struct PlanDrafted {
  PlanResult result;
  // Gives the first node of that type, or null when there is none. The pointer leads into result,
  // so it is good only as long as this object lives.
  const Node* node(std::string_view type) const {
    for (const auto& n : result.nodes) {
      if (n.type_id == type) return &n;
    }
    return nullptr;
  }
  // Goes through the step ids in their order and finds the node for each. The node list can't be
  // used alone, because it also holds provider and account nodes that aren't steps.
  std::vector<std::string> step_types() const {
    std::vector<std::string> out;
    for (const auto& id : result.steps) {
      for (const auto& n : result.nodes) {
        if (n.id == id) out.push_back(n.type_id);
      }
    }
    return out;
  }
};

// Builds without running correct_plan, so the plan goes in as written. The defaults mean no
// settings, a request that names nothing special, no tools, no nodes already there and no e-mail
// lists.
PlanDrafted draft_plan(const PlanAnswer& plan, const Json& settings = Json(), std::string_view request = "a request",
                   const std::vector<PlannerTool>& tools = {}) {
  static const std::vector<Node> kNoNodes;
  static const std::vector<PlannerEmailList> kNoLists;
  return {build_planned_pipeline({request, plan, settings, kNoNodes, "qwen3:8b", tools, kNoLists}, plan_catalogue())};
}

TEST(PlanCorrections, FixedRewrites) {
  // The name is printed with a failure, as the loop would otherwise not tell which row went wrong.
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // Most rewrites depend on the neighbours of a step, so rows that change sit beside rows that
  // must not: an extraction goes after an image trigger but stays after an e-mail, and a merge
  // after a push is replaced only when a comment follows it.
  const std::vector<Case> cases = {
      {"a push's merge before a comment becomes the summary",
       {"github.trigger.new_push", "logic.merge", "jira.action.comment"},
       {"github.trigger.new_push", "ai.summarize", "jira.action.comment"}},
      {"a push's extraction before a status move goes",
       {"github.trigger.new_push", "ai.extract_task", "linear.action.set_status"},
       {"github.trigger.new_push", "linear.action.set_status"}},
      {"two steps are left alone", {"github.trigger.new_push", "logic.merge"}, {"github.trigger.new_push", "logic.merge"}},
      {"no extraction after an image trigger", {"ecr.trigger.new_image", "ai.extract_task"}, {"ecr.trigger.new_image"}},
      {"an extraction after an e-mail stays",
       {"gmail.trigger.new_email", "ai.extract_task"},
       {"gmail.trigger.new_email", "ai.extract_task"}},
      {"a task from an e-mail gets its extraction",
       {"gmail.trigger.new_email", "todoist.action.create_task"},
       {"gmail.trigger.new_email", "ai.extract_task", "todoist.action.create_task"}},
      {"an extraction already there is not doubled",
       {"gmail.trigger.new_email", "ai.extract_task", "todoist.action.create_task"},
       {"gmail.trigger.new_email", "ai.extract_task", "todoist.action.create_task"}},
      {"an approval after a drafted reply becomes the reply",
       {"gmail.trigger.new_email", "ai.draft_reply", "logic.approval"},
       {"gmail.trigger.new_email", "ai.draft_reply", "gmail.action.reply"}},
      {"an approval before the reply goes",
       {"gmail.trigger.new_email", "ai.draft_reply", "logic.approval", "gmail.action.reply"},
       {"gmail.trigger.new_email", "ai.draft_reply", "gmail.action.reply"}},
  };
  for (const auto& c : cases) {
    PlanAnswer plan = planned_answer(c.before);
    correct_plan(plan, "a request", plan_catalogue());
    EXPECT_EQ(planned_types(plan), c.after) << c.name;
    // Swapping, adding or dropping a step here is a repair, not something Vantrel can't do, so
    // nothing may be reported as missing.
    EXPECT_TRUE(plan.missing.empty()) << c.name;
  }
  // A replaced step must get a purpose that fits its new type, which the type lists above can't
  // show.
  PlanAnswer plan = planned_answer({"gmail.trigger.new_email", "ai.draft_reply", "logic.approval"});
  correct_plan(plan, "a request", plan_catalogue());
  EXPECT_EQ(plan.steps.back().purpose, "send the reply after asking me");
  plan = planned_answer({"github.trigger.new_push", "logic.merge", "jira.action.comment"});
  correct_plan(plan, "a request", plan_catalogue());
  EXPECT_EQ(plan.steps[1].purpose, "write the progress update");
}

TEST(PlanCorrections, UnsupportedChannels) {
  // A typical bad guess for a fax: the model fills the gap with an approval and a Slack post,
  // neither of which the request asked for. The notification was asked for and has to stay.
  const std::vector<std::string> fax_plan{"local.schedule.daily", "logic.approval", "slack.action.post",
                                          "local.notify.desktop"};
  PlanAnswer plan = planned_answer(fax_plan);
  correct_plan(plan, "Fax the report and notify me", plan_catalogue());
  EXPECT_EQ(planned_types(plan), (std::vector<std::string>{"local.schedule.daily", "local.notify.desktop"}));
  EXPECT_EQ(plan.missing, (std::vector<std::string>{"send a fax"}));

  // The model has already reported the fax in its own words. That counts as covering it, so "send
  // a fax" is not added a second time.
  plan = planned_answer(fax_plan, {"Faxing the bank"});
  correct_plan(plan, "fax the report and notify me", plan_catalogue());
  EXPECT_EQ(plan.missing, (std::vector<std::string>{"Faxing the bank"}));

  // "text messag" is the stem of "text messages": a missing text holding it is enough.
  plan = planned_answer({"local.schedule.daily", "telegram.action.send"}, {"Text message my wife"});
  correct_plan(plan, "send text messages to my wife", plan_catalogue());
  EXPECT_EQ(planned_types(plan), (std::vector<std::string>{"local.schedule.daily"}));
  EXPECT_EQ(plan.missing, (std::vector<std::string>{"Text message my wife"}));

  // A channel the request names stays.
  plan = planned_answer({"local.schedule.daily", "telegram.action.send"});
  correct_plan(plan, "sms or telegram me", plan_catalogue());
  // The request offers a choice of two. As the plan serves one of them, the unsupported one isn't
  // reported either.
  EXPECT_EQ(plan.steps.size(), 2u);
  EXPECT_TRUE(plan.missing.empty());
}

TEST(PlanBuild, PlansAreCutAtEightSteps) {
  // One trigger and eight summaries make nine steps, one above the limit.
  std::vector<std::string> nine{"local.schedule.daily"};
  for (int i = 0; i < 8; ++i) nine.push_back("ai.summarize");
  PlanDrafted cut = draft_plan(planned_answer(nine));
  EXPECT_EQ(cut.result.steps.size(), 8u);
  EXPECT_EQ(cut.result.warnings.front(), "The plan was cut to 8 steps; add the rest yourself.");

  // Swaps one summary for a type that isn't in the catalogue. Nine less the unknown one is eight,
  // so unknown steps must be dropped before the limit is applied, or a good step would be lost.
  nine[1] = "made.up.kind";
  PlanDrafted unknown = draft_plan(planned_answer(nine));
  EXPECT_EQ(unknown.result.steps.size(), 8u);
  EXPECT_EQ(unknown.result.warnings.front(),
            "The AI suggested a step Vantrel doesn't have (\u201cmade.up.kind\u201d); it was left out.");
  // Checks that the cut warning is absent altogether, not merely that it isn't first.
  EXPECT_EQ(std::count_if(unknown.result.warnings.begin(), unknown.result.warnings.end(),
                          [](const std::string& w) { return w.starts_with("The plan was cut"); }),
            0);
}

TEST(PlanBuild, MissingStepsBecomeNotesAndGaps) {
  // The type "none" is the plan's way of saying that no step fits. The missing list repeats one
  // idea in four spellings to show how it is thinned out.
  PlanAnswer plan = planned_answer({"local.schedule.daily", "none"}, {"send a fax", "fax", "Fax", "Send a fax"});
  // With no purpose to quote, the note and the gap fall back on a general wording.
  plan.steps[1].purpose = "";
  PlanDrafted drafted = draft_plan(plan);
  const Node* note = drafted.node("core.note");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->config["text"].get<std::string>().starts_with("Missing step: a step Vantrel doesn't have. "));
  // The gap from the note comes first, then what is left of the missing list: two of its four
  // entries.
  EXPECT_EQ(drafted.result.gaps, (std::vector<std::string>{"a step Vantrel doesn't have", "send a fax", "Fax"}));
  // The note takes the place of the step it stands for, so it counts as one of the two steps.
  EXPECT_EQ(drafted.result.steps.size(), 2u);
}

TEST(PlanBuild, JoiningSteps) {
  // A trigger in third place can't receive anything. It stays in the draft as a step but isn't
  // joined to the one before it.
  PlanDrafted late_trigger = draft_plan(planned_answer({"local.schedule.daily", "local.notify.desktop", "gmail.trigger.new_email"}));
  ASSERT_EQ(late_trigger.result.steps.size(), 3u);
  // Counts only edges between two steps. A Gmail step also brings edges from its account nodes,
  // which would hide a wrong join.
  const auto data_edges = [](const PlanResult& r) {
    return std::count_if(r.edges.begin(), r.edges.end(), [&](const Edge& e) {
      return std::find(r.steps.begin(), r.steps.end(), e.from_node) != r.steps.end() &&
             std::find(r.steps.begin(), r.steps.end(), e.to_node) != r.steps.end();
    });
  };
  // The one join is from the schedule to the notification.
  EXPECT_EQ(data_edges(late_trigger.result), 1);
  const auto& warnings = late_trigger.result.warnings;
  EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                         [](const std::string& w) { return w.find("starts a pipeline by itself, so it can't come after") != std::string::npos; }),
            warnings.end());

  // A plan without a trigger is still built, with a warning. The step's name is read from the
  // catalogue, so rewording it there doesn't break this test.
  PlanDrafted no_trigger = draft_plan(planned_answer({"local.notify.desktop"}));
  EXPECT_EQ(no_trigger.result.warnings,
            (std::vector<std::string>{"Nothing starts this pipeline yet: add a trigger before " +
                                      plan_catalogue().find("local.notify.desktop")->name + "."}));
  // A note in first place may stand for the missing trigger, so there is no warning. Nothing can
  // flow out of a note, so there is no edge either.
  PlanDrafted after_note = draft_plan(planned_answer({"none", "local.notify.desktop"}));
  EXPECT_TRUE(after_note.result.warnings.empty());
  EXPECT_TRUE(after_note.result.edges.empty());
}

TEST(PlanBuild, StepRowFollowsAccounts) {
  PlanDrafted local = draft_plan(planned_answer({"local.schedule.daily", "local.notify.desktop"}));
  // With no account nodes to make room for, the steps sit on the top row.
  for (const auto& node : local.result.nodes) EXPECT_EQ(node.position.y, 0) << node.type_id;
  // A single step with an account moves the whole row down to 420, including the note and the
  // local notification, so the steps stay in one line.
  PlanDrafted mail = draft_plan(planned_answer({"gmail.trigger.new_email", "none", "local.notify.desktop"}));
  for (const auto& id : mail.result.steps) {
    for (const auto& node : mail.result.nodes) {
      if (node.id == id) {
        EXPECT_EQ(node.position.y, 420) << node.type_id;
      }
    }
  }
  // The Gmail step alone was planned; the build adds the provider and the account it needs.
  EXPECT_TRUE(mail.node("google.provider"));
  EXPECT_TRUE(mail.node("google.account"));
}

TEST(PlanBuild, AnOfferChosenTwiceGivesTwoToolSteps) {
  // A tool is offered to the model under its offer id, and the plan names that id where a step
  // type would stand. Server and hash are copied to the node so that it can be tied to this tool.
  PlannerTool tool;
  tool.offer_id = "mcp:1";
  tool.server_id = "srv";
  tool.server_name = "Files";
  tool.name = "read";
  tool.hash = "abcd";
  PlanDrafted drafted = draft_plan(planned_answer({"local.schedule.daily", "mcp:1", "mcp:1"}), Json(), "a request", {tool});
  std::vector<const Node*> tools;
  for (const auto& node : drafted.result.nodes) {
    if (node.type_id == "mcp.tool") tools.push_back(&node);
  }
  ASSERT_EQ(tools.size(), 2u);
  // Ids must differ although both steps come from the same offer, since edges and needed items
  // refer to nodes by id.
  EXPECT_NE(tools[0]->id, tools[1]->id);
  for (const Node* node : tools) {
    EXPECT_EQ(node->config["server"], "srv");
    EXPECT_EQ(node->config["toolHash"], "abcd");
    // The arguments start as an empty object, which is why each node asks for its settings below.
    EXPECT_EQ(node->config["arguments"], Json::object());
    const auto& needed = drafted.result.needed;
    // Matching on the node id makes sure that each of the two steps has its own entry; one shared
    // entry would fail for the other. The name joins server and tool as "Files: read".
    EXPECT_NE(std::find_if(needed.begin(), needed.end(),
                           [&](const NeededItem& n) {
                             return n.node_id == node->id && n.name == "Files: read" &&
                                    n.items == std::vector<std::string>{"Fill in the tool's settings"};
                           }),
              needed.end());
  }
}

TEST(PlanBuild, ACloudStepFedWhatYouCopyIsLeftOut) {
  PlanDrafted drafted = draft_plan(planned_answer({"local.clipboard.changed", "ai.cloud", "local.notify.desktop"}));
  EXPECT_FALSE(drafted.node("ai.cloud"));
  // The steps on either side of the removed one stay, in their order.
  EXPECT_EQ(drafted.step_types(), (std::vector<std::string>{"local.clipboard.changed", "local.notify.desktop"}));
  const auto& warnings = drafted.result.warnings;
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Left out the cloud model step: it can't get what you copy (copied text can hold passwords and "
                      "private text)."),
            warnings.end());
  // Removing a step from the middle must not leave an edge that leads to it, so the target of each
  // edge has to be among the nodes.
  for (const auto& edge : drafted.result.edges) {
    EXPECT_TRUE(drafted.result.nodes.end() != std::find_if(drafted.result.nodes.begin(), drafted.result.nodes.end(),
                                                           [&](const Node& n) { return n.id == edge.to_node; }));
  }
}

TEST(PlanBuild, SettingsNameAndQuestions) {
  // Settings are keyed by place in the plan, so "s1" is the first step. The suggested name carries
  // spaces, curly quotes and a full stop, which must be trimmed to give "Morning brief".
  const Json settings{{"s1", {{"at", "07:30"}}}, {"whole_pipeline_name", " \u201cMorning brief.\u201d "}};
  PlanDrafted drafted = draft_plan(planned_answer({"local.schedule.daily", "local.notify.desktop"}), settings,
                               "every morning at 7:30 tell me the news");
  // The time is accepted because the request itself says 7:30; the case at the end of this test
  // has the same setting without those words.
  EXPECT_EQ(drafted.node("local.schedule.daily")->config["at"], "07:30");
  EXPECT_EQ(drafted.result.name, "Morning brief");
  EXPECT_EQ(drafted.result.site, std::nullopt);
  // The ordered JSON keeps fields as they were added, so the list below fixes their order as well
  // as their names. "site" is written even though it has no value here.
  const OrderedJson written = plan_result_json(drafted.result);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "nodes", "edges", "needed", "warnings", "gaps", "site", "steps",
                                            "model", "name", "questions"}));
  EXPECT_TRUE(written["questions"].is_array());

  // No time in the words: the daily time goes back to its default.
  PlanDrafted no_time = draft_plan(planned_answer({"local.schedule.daily"}), {{"s1", {{"at", "07:30"}}}}, "every day");
  EXPECT_EQ(no_time.node("local.schedule.daily")->config["at"], "09:00");
}

}  // namespace
}  // namespace vantrel::planner

namespace vantrel::planner {
namespace {

// A draft is whole: handed to the proposal intake, it raises no problem
// about its ids, edges, ports or boxes.
TEST(PlanBuild, DraftsPassTheIntake) {
  // Chosen to cover different shapes: a row that correction changes, a note in the middle that
  // breaks the chain, steps that need accounts, and a purely linear run.
  const std::vector<std::vector<std::string>> chains = {
      {"gmail.trigger.new_email", "ai.draft_reply", "logic.approval"},
      {"github.trigger.new_push", "logic.merge", "jira.action.comment"},
      {"local.schedule.daily", "ai.ask", "none", "ai.extract_task", "todoist.action.create_task"},
      {"gmail.trigger.new_email", "ai.extract_task", "todoist.action.create_task", "local.notify.desktop"},
      {"ecr.trigger.new_image", "ai.summarize", "telegram.action.notify_phone"},
  };
  for (const auto& chain : chains) {
    PlanAnswer plan = planned_answer(chain);
    // Corrected first, as some of these chains, such as the one ending in an approval, are meant
    // to be built only in their repaired form.
    correct_plan(plan, "a request", plan_catalogue());
    const PlanResult result = draft_plan(plan).result;
    // Nodes and edges go through text and back, so the intake gets plain JSON as it would from
    // outside and nothing survives that the written form doesn't carry.
    const Json proposal{{"name", "Planned"},
                        {"nodes", Json::parse(write_json(serialize_nodes(result.nodes)))},
                        {"edges", Json::parse(write_json(serialize_edges(result.edges)))}};
    PermissionContext context;
    context.cloud_provider = "anthropic";
    const ProposalCheck check = intake_proposed_pipeline(proposal, context, plan_catalogue());
    // Comparing with an empty list, instead of asking whether it is empty, prints the problems
    // when the check fails.
    EXPECT_EQ(check.problems, std::vector<std::string>{}) << chain.front();
    EXPECT_TRUE(check.draft) << chain.front();
  }
}

}  // namespace
}  // namespace vantrel::planner
