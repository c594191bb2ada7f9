/*
 * Checks the functions that turn a planned step into a node: they take over suggested settings,
 * repair placeholders, complete a chain from a push to a comment, and place the account boxes a
 * step needs. The settings functions change a Json config in place, and several report what they
 * dropped through a count, a warning or a list of notes. PlanBuild carries what lasts from one
 * step to the next, such as the fields handed on, the open chain, the new nodes and their edges,
 * so calls on one build follow the order of the steps. Tests on the real catalogue also depend on
 * its ids and fields.
 */
#include "pipelines/planner/plan_steps.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "pipelines/kinds/catalogue.hpp"

namespace vantrel::planner {
namespace {

using nodes::FieldDoc;
using nodes::Port;
using nodes::PortType;

// The title is fixed because the warnings checked below begin with it.
nodes::NodeSpec steps_kind(std::string id, NodeKind kind, Json properties = Json::object(), Json defaults = Json::object()) {
  auto spec = nodes::build_node_spec(std::move(id), "Kind title", kind);
  spec.config_schema = {{"type", "object"}, {"properties", std::move(properties)}};
  spec.default_config = std::move(defaults);
  return spec;
}

// A text setting with no enum, format or description, so none of the rules tied to those apply to
// it.
const Json kPlanText{{"type", "string"}};

TEST(PlanSuggestedSettings, WhatIsTakenAndWhatIsCounted) {
  // The "to" setting has a default so that the cases can show a refused suggestion leaving the old
  // value in place.
  const auto kind = steps_kind(
      "mail.action.send", NodeKind::action,
      {{"to", kPlanText},
       {"subject", {{"type", "string"}, {"description", "Such as Weekly report for the team"}}},
       {"mode", {{"type", "string"}, {"enum", {"daily", "weekly"}}, {"description", "daily or weekly"}}},
       {"tags", {{"type", "array"}, {"items", kPlanText}}},
       {"count", {{"type", "integer"}, {"maximum", 5}}},
       {"channel", {{"type", "string"}, {"format", "slackChannel"}}}},
      {{"to", "default"}});
  struct Case {
    const char* name;
    Json answer;
    // Counts the suggestions that were refused. Null, the empty text and a setting only the user
    // may choose are passed over without being counted.
    std::size_t count;
    Json config;  // the members that changed, or null for none
  };
  const std::string long_text = std::string(501, 'x');
  // An address passes only if the request passed below contains it. " " + 498 characters + " "
  // makes 500, which is accepted and stored trimmed to 498, while 501 is refused. "Weekly report"
  // is refused because it is copied from the description of its setting; "weekly" also stands in a
  // description, but is one of the enum's values and passes.
  const std::vector<Case> cases = {
      {"an invented address", {{"to", "bob@example.com"}}, 1, Json()},
      {"an address the request names", {{"to", "ann@example.org"}}, 0, {{"to", "ann@example.org"}}},
      {"placeholder words", {{"to", "None"}, {"subject", " N/A "}, {"mode", "EXAMPLE"}}, 3, Json()},
      {"three dots", {{"to", "..."}}, 1, Json()},
      {"the empty text isn't counted, blanks are", {{"to", ""}, {"subject", "   "}}, 1, Json()},
      {"null is ignored", {{"to", nullptr}}, 0, Json()},
      {"501 characters", {{"subject", long_text}}, 1, Json()},
      {"500 characters with blanks go on", {{"subject", " " + std::string(498, 'y') + " "}}, 0,
       {{"subject", std::string(498, 'y')}}},
      {"a copied example", {{"subject", "Weekly report"}}, 1, Json()},
      {"an enum value in its description", {{"mode", "weekly"}}, 0, {{"mode", "weekly"}}},
      {"arrays keep their filled texts", {{"tags", {"", "  ", "x"}}}, 0, {{"tags", {"x"}}}},
      {"an array of numbers", {{"tags", {1, 2}}}, 1, Json()},
      {"out of bounds", {{"count", 9}}, 1, Json()},
      {"a user-chosen setting is ignored", {{"channel", "C123"}}, 0, Json()},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, since the function writes into it and an accepted value would
    // otherwise show up in the next case.
    Json config = kind.default_config;
    const std::size_t count =
        accept_suggested_settings(kind, c.answer, config, "mail ann@example.org the report");
    EXPECT_EQ(count, c.count) << c.name;
    // Starting from the defaults and merging only the changed members also proves that nothing
    // else was touched.
    Json expected = kind.default_config;
    if (!c.config.is_null()) expected.update(c.config);
    EXPECT_EQ(config, expected) << c.name;
  }
  EXPECT_EQ(did_not_fit_warning("Send mail", 1), "Send mail: 1 suggested setting didn't fit and is left for you.");
  EXPECT_EQ(did_not_fit_warning("Send mail", 2), "Send mail: 2 suggested settings didn't fit and are left for you.");
}

TEST(PlanSuggestedSettings, EmailListsAndStatusMoves) {
  const auto kind = steps_kind("mail.action.send", NodeKind::action,
                               {{"to", kPlanText}, {"list", {{"type", "string"}, {"format", "emailList"}}}});
  ASSERT_TRUE(has_email_list_setting(kind));
  const std::vector<PlannerEmailList> lists{{"l1", "Team"}, {"l2", "Clients"}};
  Json config{{"to", "Team"}};
  // The list is chosen because the answer and the request both name it; case doesn't matter,
  // "team" finds "Team". The address setting is emptied, as the mail now goes to the list, and the
  // id is stored along with the name as the user wrote it.
  choose_email_list(kind, {{"sendToList", "team"}}, config, "send the notes to my team list", lists);
  EXPECT_EQ(config, (Json{{"to", ""}, {"sendTo", "list"}, {"list", "l1"}, {"listName", "Team"}}));
  Json untouched{{"to", "Team"}};
  // The same answer, but this request names no list, so the suggestion alone isn't enough and the
  // config stays as it was.
  choose_email_list(kind, {{"sendToList", "team"}}, untouched, "send the notes", lists);
  EXPECT_EQ(untouched, (Json{{"to", "Team"}}));

  // Starts with confirm off to show that the function overrides a value already set, and doesn't
  // only fill gaps.
  Json status = {{"confirm", false}};
  status_move_defaults(steps_kind("jira.action.set_status", NodeKind::action), status);
  EXPECT_EQ(status, (Json{{"confirm", true}, {"onlyForward", true}}));
}

TEST(PlanPlaceholderRepairs, TimesFieldListsAndUnknownFields) {
  // Two raw times and two readable forms: "when" covers the span from start to end, and
  // "startText" is the easy form of start alone.
  FieldDoc start = nodes::plain_field("start", "when it starts", "0", nodes::FieldKind::time);
  FieldDoc end = nodes::plain_field("end", "when it ends", "0", nodes::FieldKind::time);
  FieldDoc when = nodes::plain_field("when", "the span", "x");
  when.derived_from = nodes::DerivedTime{nodes::DerivedTimeKind::span, "start", "end"};
  FieldDoc start_easy = nodes::easy_time_field("startText", "readable start", "start");
  const std::optional<HandedOn> fields = HandedOn{std::vector<FieldDoc>{start, end, when, start_easy}, std::nullopt};
  auto kind = steps_kind("x.action.post", NodeKind::action,
                         {{"text", kPlanText}, {"due", {{"type", "string"}, {"x-fields", {"time"}}}}});
  Json config{{"text", "Meeting {{trigger.start}} – {{trigger.end}} at {{start}}"}, {"due", "{{start}}"}};
  // Both places offer the same fields, so {{start}} and {{trigger.start}} can each be resolved.
  // The pair of start and end, with the dash between them, becomes the one span field and keeps
  // its trigger prefix; the single {{start}} becomes {{startText}}. The "due" setting asks for a
  // time through x-fields, so it must keep the raw value.
  readable_time_fields(kind, config, fields, fields);
  EXPECT_EQ(config["text"], "Meeting {{trigger.when}} at {{startText}}");
  EXPECT_EQ(config["due"], "{{start}}");

  // Eight placeholders count as a listing of all fields and are cut to the first three; seven are
  // still left alone.
  Json eight{{"text", "{{a}} {{b}} {{c}} {{d}} {{e}} {{f}} {{g}} {{h}}"}};
  EXPECT_EQ(cut_long_field_lists(kind, eight), "Kind title: a text listed every field; it keeps the first 3.");
  EXPECT_EQ(eight["text"], "{{a}} {{b}} {{c}}");
  Json seven{{"text", "{{a}} {{b}} {{c}} {{d}} {{e}} {{f}} {{g}}"}};
  EXPECT_EQ(cut_long_field_lists(kind, seven), std::nullopt);

  // Starts as null rather than as an object, and the defaults must still go in. The next case
  // shows that a title already set is kept while the missing due date is filled.
  Json task;
  task_and_reply_defaults(steps_kind("todoist.action.create_task", NodeKind::action),
                          &*nodes::node_catalogue()->find("ai.extract_task"), task);
  EXPECT_EQ(task, (Json{{"title", "{{title}}"}, {"due", "{{dueDate}}"}}));
  Json own_title{{"title", "Mine"}};
  task_and_reply_defaults(steps_kind("todoist.action.create_task", NodeKind::action),
                          &*nodes::node_catalogue()->find("ai.extract_task"), own_title);
  EXPECT_EQ(own_title, (Json{{"title", "Mine"}, {"due", "{{dueDate}}"}}));
}

TEST(PlanPlaceholderRepairs, UnknownFieldsAreCleared) {
  const auto& catalogue = *nodes::node_catalogue();
  // The checks below count on the real catalogue having "summary" in this set, so a catalogue
  // without it stops the test here.
  ASSERT_TRUE(step_only_fields(catalogue).contains("summary"));
  // Needs a name: PlanBuild keeps a reference to these boxes, and a temporary would be gone after
  // the statement that builds it.
  const std::vector<Node> none;
  PlanBuild build(catalogue, none, "tell me");
  // Puts the build in the state it has right after its trigger: the step before is the trigger, so
  // both hand on the same fields.
  build.previous_kind = catalogue.find("local.schedule.daily");
  build.before = HandedOn{std::vector<FieldDoc>{nodes::plain_field("zzfield", "now", "x")}, std::nullopt};
  build.trigger = build.before;
  auto kind = steps_kind("x.action.post", NodeKind::action, {{"text", kPlanText}, {"title", kPlanText}});
  Json config{{"text", "Summary: {{summary}}"}, {"title", "At {{zzfield}}"}};
  // One unknown placeholder empties the whole setting, with the words around it, since "Summary: "
  // alone would say nothing. The title uses a field that is handed on and stays.
  EXPECT_EQ(clear_unknown_fields(kind, config, build),
            "Kind title used {{summary}}, which no step before it provides; that setting is left for you.");
  EXPECT_EQ(config, (Json{{"text", ""}, {"title", "At {{zzfield}}"}}));

  // A list step's recipients are always there.
  auto list_kind = steps_kind("x.action.mail", NodeKind::action, {{"text", kPlanText}, {"sendTo", kPlanText}});
  Json mail{{"text", "Hi {{recipient.name}}"}};
  EXPECT_EQ(clear_unknown_fields(list_kind, mail, build), std::nullopt);

  // No trigger has been set in this build, so even a field with the trigger prefix has no source
  // and is cleared.
  PlanBuild before_trigger(catalogue, none, "tell me");
  Json early{{"text", "{{trigger.subject}}"}};
  EXPECT_TRUE(clear_unknown_fields(kind, early, before_trigger));
  EXPECT_EQ(early["text"], "");
}

TEST(PlanPushChains, ChecksAndCompletesAChain) {
  const auto& catalogue = *nodes::node_catalogue();
  const std::vector<Node> none;
  PlanBuild build(catalogue, none, "when i push to github, comment on the asana task");
  std::size_t count = 0;
  std::vector<std::string> notes;
  Json trigger{{"repo", "octo/hello"}, {"taskLinks", "asana"}};
  // Opens the chain that the later calls on this build continue. The request doesn't name the
  // repository, and it speaks of one task rather than of tasks the commits mention, so both
  // suggestions are emptied and each is counted.
  push_chain_step(*catalogue.find("github.trigger.new_push"), trigger, build, count, notes);
  EXPECT_EQ(trigger["repo"], "");
  EXPECT_EQ(trigger["taskLinks"], "");
  EXPECT_EQ(count, 2u);

  const nodes::NodeSpec& summarize = *catalogue.find("ai.summarize");
  Json summary = summarize.default_config;
  // Reset so that the count checked further down leaves out the two settings of the trigger.
  count = 0;
  push_chain_step(summarize, summary, build, count, notes);
  EXPECT_EQ(summary["length"], "progress");

  Json comment{{"task", "{{trigger.link}}"}, {"text", ""}};
  // The placeholder for the task is cleared and counted, and a note asks the user for the link
  // instead. Filling the empty text and switching confirm on aren't counted, as no suggestion was
  // refused there.
  push_chain_step(*catalogue.find("asana.action.add_comment"), comment, build, count, notes);
  EXPECT_EQ(comment["task"], "");
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(comment["text"], "{{summary}}\n\nSummarized locally by Vantrel from {{commitWords}} · {{compareUrl}}");
  EXPECT_EQ(comment["confirm"], true);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("Paste the link of the task to update in Task"));
  EXPECT_FALSE(build.chain.active);

  // The chain ended with the first action: a second comment is left alone.
  Json second{{"task", "{{gid}}"}};
  push_chain_step(*catalogue.find("jira.action.comment"), second, build, count, notes);
  EXPECT_EQ(second["task"], "{{gid}}");
}

TEST(PlanPushChains, RoutedPushesAndTexts) {
  const auto& catalogue = *nodes::node_catalogue();
  const std::vector<Node> none;
  // This request leaves the choice of issue to the commit messages, so taskLinks keeps "jira",
  // unlike in the test before.
  PlanBuild build(catalogue, none, "comment on the jira issues the commit messages mention");
  std::size_t count = 0;
  std::vector<std::string> notes;
  Json trigger{{"taskLinks", "jira"}};
  push_chain_step(*catalogue.find("github.trigger.new_push"), trigger, build, count, notes);
  EXPECT_EQ(trigger["taskLinks"], "jira");
  Json comment{{"issue", "{{gid}}"}, {"text", "New issue {{number}}"}};
  // Both settings are emptied, yet the count rises by only one. There is no note this time,
  // because the issues come from the pushes and the user has nothing to paste. No summarizing step
  // ran in this build, and the text stays empty.
  push_chain_step(*catalogue.find("jira.action.comment"), comment, build, count, notes);
  EXPECT_EQ(comment["issue"], "");
  EXPECT_EQ(comment["text"], "");
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(notes.empty());
}

// The common provider is what ties these kinds together, so that an action can find the boxes it
// needs.
nodes::NodeSpec box_kind(std::string id, NodeKind kind, std::vector<Port> inputs, std::vector<Port> outputs) {
  auto spec = nodes::build_node_spec(std::move(id), "Box " + std::to_string(static_cast<int>(kind)), kind);
  spec.provider = "chat";
  spec.inputs = std::move(inputs);
  spec.outputs = std::move(outputs);
  return spec;
}

nodes::NodeCatalogue box_catalogue() {
  nodes::NodeCatalogue catalogue;
  catalogue.types.push_back(box_kind("chat.provider", NodeKind::provider, {}, {{"accounts", "", PortType::account}}));
  catalogue.types.push_back(box_kind("chat.account", NodeKind::account, {{"provider", "", PortType::account}},
                                     {{"out", "", PortType::account}}));
  auto service = box_kind("chat.service", NodeKind::service, {{"account", "", PortType::account}},
                          {{"svc", "", PortType::account}});
  // Both actions have the same ports. This entry alone makes chat.action.via_service go through
  // the service box, while chat.action.post is linked straight to the account.
  service.suggest_next = {"chat.action.via_service"};
  catalogue.types.push_back(service);
  catalogue.types.push_back(box_kind("chat.action.post", NodeKind::action,
                                     {{"in", "", PortType::any}, {"account", "", PortType::account}}, {}));
  catalogue.types.push_back(box_kind("chat.action.via_service", NodeKind::action,
                                     {{"in", "", PortType::any}, {"account", "", PortType::account}}, {}));
  catalogue.types.push_back(box_kind("chat.action.no_port", NodeKind::action, {{"in", "", PortType::any}}, {}));
  return catalogue;
}

TEST(PlanAccountBoxes, SharedReusedAndServiceBoxes) {
  const auto catalogue = box_catalogue();
  const std::vector<Node> none;
  PlanBuild build(catalogue, none, "post");
  // The first call places the provider and the account box, links them, and links the account to
  // s1. The second finds them in the build and adds only the link to s2, which gives two nodes,
  // three edges and a single request to choose an account.
  place_account_boxes(*catalogue.find("chat.action.post"), "s1", 0, build);
  place_account_boxes(*catalogue.find("chat.action.post"), "s2", 1, build);
  ASSERT_EQ(build.nodes.size(), 2u);
  EXPECT_EQ(build.nodes[0].position.y, 0);
  EXPECT_EQ(build.nodes[1].position.y, 140);
  ASSERT_EQ(build.needed.size(), 1u);
  EXPECT_EQ(build.needed[0].items, std::vector<std::string>{"Choose which account"});
  ASSERT_EQ(build.edges.size(), 3u);
  EXPECT_EQ(build.edges[1].to_node, "s1");
  EXPECT_EQ(build.edges[2].to_node, "s2");
  EXPECT_EQ(build.edges[2].from_node, build.nodes[1].id);

  // Only the service box is new, as provider and account are already in the build. It is placed
  // for s3, at twice the row distance of 140, and s4 shares it, so the last edge starts from the
  // same box.
  place_account_boxes(*catalogue.find("chat.action.via_service"), "s3", 2, build);
  place_account_boxes(*catalogue.find("chat.action.via_service"), "s4", 3, build);
  ASSERT_EQ(build.nodes.size(), 3u);
  EXPECT_EQ(build.nodes[2].type_id, "chat.service");
  EXPECT_EQ(build.nodes[2].position.x, 600);
  EXPECT_EQ(build.nodes[2].position.y, 280);
  EXPECT_EQ(build.edges.back().from_node, build.nodes[2].id);
  EXPECT_EQ(build.edges.back().to_node, "s4");

  // Boxes but no link for a kind without an account port.
  PlanBuild no_port(catalogue, none, "post");
  place_account_boxes(*catalogue.find("chat.action.no_port"), "s1", 0, no_port);
  EXPECT_EQ(no_port.nodes.size(), 2u);
  // The one edge joins the two boxes to each other.
  EXPECT_EQ(no_port.edges.size(), 1u);

  // An account box already on the canvas is used, and nothing is placed.
  Node existing;
  existing.id = "acct";
  existing.type_id = "chat.account";
  existing.kind = NodeKind::account;
  const std::vector<Node> canvas{existing};
  PlanBuild reuse(catalogue, canvas, "post");
  place_account_boxes(*catalogue.find("chat.action.post"), "s1", 0, reuse);
  // No provider box is added above the existing account box, and the user isn't asked to choose an
  // account again.
  EXPECT_TRUE(reuse.nodes.empty());
  EXPECT_TRUE(reuse.needed.empty());
  ASSERT_EQ(reuse.edges.size(), 1u);
  EXPECT_EQ(reuse.edges[0].from_node, "acct");
}

TEST(PlanAccountBoxes, AStepSentThroughAChainOnTheCanvasIsLinkedToIt) {
  const auto& catalogue = *nodes::node_catalogue();
  // Makes boxes without any links. The build gets nothing but this list, so it has to recognise
  // the chain by the types of its boxes.
  const auto box = [](std::string id, std::string type_id, NodeKind kind) {
    Node node;
    node.id = std::move(id);
    node.type_id = std::move(type_id);
    node.kind = kind;
    return node;
  };
  const std::vector<Node> chain{box("g", "google.provider", NodeKind::provider),
                                box("acct", "google.account", NodeKind::account),
                                box("mail", "google.gmail", NodeKind::service)};
  PlanBuild onto_chain(catalogue, chain, "send it to me");
  place_account_boxes(*catalogue.find("gmail.action.send"), "s1", 2, onto_chain);
  // The step is linked to the last box of the chain, the Gmail one, and not to the account box,
  // which is on the canvas too.
  EXPECT_TRUE(onto_chain.nodes.empty());
  ASSERT_EQ(onto_chain.edges.size(), 1u);
  EXPECT_EQ(onto_chain.edges[0].from_node, "mail");
  EXPECT_EQ(onto_chain.edges[0].to_node, "s1");
  EXPECT_EQ(onto_chain.edges[0].to_port, "via");

  // Only the account box is there: the plan adds the Gmail box below it.
  // The build keeps a reference to the boxes: they outlive it.
  const std::vector<Node> account_only{chain[0], chain[1]};
  PlanBuild onto_account(catalogue, account_only, "send it to me");
  place_account_boxes(*catalogue.find("gmail.action.send"), "s1", 2, onto_account);
  ASSERT_EQ(onto_account.nodes.size(), 1u);
  EXPECT_EQ(onto_account.nodes[0].type_id, "google.gmail");
  // The order of the edges follows the chain: first from the account to the new box, then from
  // that box to the step.
  ASSERT_EQ(onto_account.edges.size(), 2u);
  EXPECT_EQ(onto_account.edges[0].from_node, "acct");
  EXPECT_EQ(onto_account.edges[0].to_node, onto_account.nodes[0].id);
  EXPECT_EQ(onto_account.edges[1].from_node, onto_account.nodes[0].id);
  EXPECT_EQ(onto_account.edges[1].to_port, "via");
}

TEST(PlanAccountBoxes, PortsFit) {
  const std::vector<Port> any_out{{"o", "", PortType::any}};
  const std::vector<Port> email_in{{"acc", "", PortType::account}, {"i", "", PortType::email}};
  // An output of type any fits the email input. The account input comes first in the list but is
  // passed over, because a data link was asked for.
  auto edge = connect_ports("a", any_out, "b", email_in, LinkSort::data);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->to_port, "i");
  EXPECT_FALSE(connect_ports("a", {{"o", "", PortType::text}}, "b", {{"i", "", PortType::email}}, LinkSort::data));
  // The same ports give no account link: an output of type any doesn't count as an account.
  EXPECT_FALSE(connect_ports("a", any_out, "b", email_in, LinkSort::account));
}

}  // namespace
}  // namespace vantrel::planner
