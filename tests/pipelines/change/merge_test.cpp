// An AI app's change merged into the stored pipeline on the road it takes:
// the pipeline shown as get_pipeline shows it, the app's edit of that text,
// the proposal check over it, and the merge, over the program's catalogue.
#include "pipelines/change/merge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/change/fingerprint.hpp"
#include "pipelines/exchange/proposal_intake.hpp"
#include "support/fake_kinds.hpp"

namespace vantrel {
namespace {

// The read, the check, the merge and the summary lines all take this one catalogue, so a type id
// or a setting title means the same at each stage of a test.
const nodes::NodeCatalogue& merge_kinds() { return *nodes::node_catalogue(); }

// The body is fixed at "Ran", so a test that expects another message must have sent it. Id, title
// and place are what callers vary.
Node change_notice(std::string id, std::string title, Position at) {
  return testing::placed_node(std::move(id), NodeKind::action, "local.notify.desktop",
                              {{"title", std::move(title)}, {"body", "Ran"}}, at);
}

// Every five minutes: a notice (s-note, shown as n2), then a feed entry
// (s-feed, n3) in the user's own feed.
Workflow five_minute_pipeline() {
  // The shown ids follow the order of `nodes`: s-when is n1, s-note n2, s-feed n3, and a step
  // appended by a test becomes n4. Tests also index the check's draft by this order, so a step
  // inserted in between would break them.
  Workflow w;
  w.id = "wf-1";
  w.name = "Every five minutes";
  // Switched on, so that the first test can see the merged pipeline come back switched off.
  w.enabled = true;
  w.created_at = 11;
  w.updated_at = 22;
  w.nodes = {
      testing::placed_node("s-when", NodeKind::trigger, "local.schedule.every", {{"every", 5}, {"unit", "minutes"}},
                           {0, 0}),
      change_notice("s-note", "Hello", {280.4, 10.5}),
      testing::placed_node(
          "s-feed", NodeKind::action, "local.notify.feed",
          {{"text", "{{shownAt}}"}, {"feed", "Desk"}, {"tags", Json::array()}, {"open", ""}, {"title", ""}}, {560, 0})};
  // The account is set on the notice so that tests can tell a kept step, which holds on to it,
  // from a new step, which must start without one.
  w.nodes[1].account_ref = "acct-kept";
  w.edges = {{"e1", "s-when", "out", "s-note", "in"}, {"e2", "s-note", "out", "s-feed", "in"}};
  return w;
}

// The account lookup answers nullopt for every name, so the shown text rests on the pipeline
// alone. A failed read is recorded and an empty one returned, because a helper that returns a
// value can't use ASSERT.
SharedPipeline merge_read_of(const Workflow& w) {
  auto read = pipeline_for_ai_app(
      w, merge_kinds(), [](std::string_view) { return std::nullopt; }, std::string("/home/ana"), "h1700000000000-1");
  EXPECT_TRUE(read) << read.error();
  return read ? *read : SharedPipeline{};
}

// What the app saw, as it sends it back.
Json merge_shown_text(const SharedPipeline& read) {
  Json sent = Json::parse(read.text);
  // These four keys belong to the read and not to the pipeline an app sends. Erasing a key that
  // isn't there does nothing, so the loop needs no check.
  for (const char* extra : {"pipeline", "switched_on", "slots", "to_change_it"}) sent.erase(extra);
  return sent;
}

// Hands back a reference into `sent`, so assigning through it edits the text itself. Fetch it
// again after a push_back on "nodes": the array may move its elements. With an unknown id the
// failure is recorded and the whole text is returned, only because a reference must refer to
// something.
Json& sent_node(Json& sent, std::string_view id) {
  for (auto& node : sent["nodes"]) {
    if (node["id"] == id) return node;
  }
  ADD_FAILURE() << "no node " << id;
  return sent;
}

ProposalCheck merge_checked(const Json& sent) {
  PermissionContext context;
  context.cloud_provider = "anthropic";
  ProposalCheck check = intake_proposed_pipeline(sent, context, merge_kinds());
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  return check;
}

// `past_check`: what a check that let more through would hand on.
MergedChange merge_change(const Workflow& stored, const SharedPipeline& read, const Json& sent,
                          const std::function<void(Json&, ProposalCheck&)>& past_check = nullptr) {
  // The check sees the text as sent. `past_check` then alters a copy of that text together with
  // the check's draft, so the merge is tested on input that this check didn't approve, while the
  // caller's `sent` stays as it was.
  ProposalCheck check = merge_checked(sent);
  Json given = sent;
  if (past_check) past_check(given, check);
  auto change = merge_proposed_change(stored, read, given, check, merge_kinds());
  EXPECT_TRUE(change) << change.error();
  return change ? std::move(*change) : MergedChange{};
}

// The reference points into `change`, so pass a named object: with a temporary it would dangle
// once the statement ends.
const Node& merge_node_of(const MergedChange& change, std::string_view id) {
  for (const auto& node : change.workflow.nodes) {
    if (node.id == id) return node;
  }
  ADD_FAILURE() << "no merged node " << id;
  return change.workflow.nodes.front();
}

// A round trip without edits must leave steps, ids and both times alone. The times 11 and 22
// differ, so swapping them would show.
TEST(ChangeMerge, SendingBackWhatWasShownChangesNothing) {
  const Workflow stored = five_minute_pipeline();
  const SharedPipeline read = merge_read_of(stored);
  const MergedChange change = merge_change(stored, read, merge_shown_text(read));
  EXPECT_TRUE(changes_nothing(change));
  // The stored pipeline is switched on and the merged one is off, yet the fingerprints agree: the
  // switch is no part of the graph that is compared.
  EXPECT_EQ(graph_fingerprint(change.workflow), graph_fingerprint(stored));
  EXPECT_EQ(change.workflow.id, "wf-1");
  EXPECT_EQ(change.workflow.created_at, 11u);
  EXPECT_EQ(change.workflow.updated_at, 22u);
  EXPECT_FALSE(change.workflow.enabled);
  // The shown text carries 280 for this x. Getting 280.4 back proves that the stored place was
  // kept and not overwritten by the rounded one.
  EXPECT_EQ(merge_node_of(change, "s-note").position.x, 280.4);
  EXPECT_TRUE(change_summary_lines(merge_kinds(), change, stored.nodes).empty());
}

TEST(ChangeMerge, SettingsTakeOnlyWhatTheAppMayChange) {
  // `edit` changes what the app sends and so passes the check; `past_check` changes what the merge
  // gets after it. The remaining fields are the settings expected in the merged pipeline and the
  // changed steps, listed by stored id with setting titles, not keys.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    // Applied to the stored pipeline after the read: what the user changed meanwhile.
    std::function<void(Workflow&)> meanwhile;
    std::function<void(Json&, ProposalCheck&)> past_check;
    std::string note_title;
    std::string note_body;
    std::string feed;
    std::vector<ChangedNode> changed;
  };
  const std::vector<Case> cases = {
      {"a changed setting is taken",
       [](Json& s) { sent_node(s, "n2")["config"]["title"] = "Hi there"; },
       nullptr,
       nullptr,
       "Hi there",
       "Ran",
       "Desk",
       {{"s-note", {"Title"}}}},
      {"a setting left out keeps its stored value",
       [](Json& s) { sent_node(s, "n2")["config"].erase("body"); },
       nullptr,
       nullptr,
       "Hello",
       "Ran",
       "Desk",
       {}},
      {"a setting sent as shown keeps the stored value, even one changed since",
       [](Json&) {},
       [](Workflow& w) { w.nodes[1].config["title"] = "Changed in Vantrel"; },
       nullptr,
       "Changed in Vantrel",
       "Ran",
       "Desk",
       {}},
      {"a personal setting stays whatever is sent",
       [](Json&) {},
       nullptr,
       [](Json& s, ProposalCheck& check) {
         // Text and draft are changed alike, so the merge can't notice the value by comparing the
         // two. It has to know by itself that "feed" is personal and keep "Desk".
         sent_node(s, "n3")["config"]["feed"] = "Theirs";
         check.draft->workflow.nodes[2].config["feed"] = "Theirs";
       },
       "Hello",
       "Ran",
       "Desk",
       {}},
      {"a key the step doesn't have is ignored",
       [](Json&) {},
       nullptr,
       [](Json& s, ProposalCheck& check) {
         // Again both sides carry the stray key. The merged step must not contain it, and the step
         // must not count as changed.
         sent_node(s, "n2")["config"]["stray"] = "x";
         check.draft->workflow.nodes[1].config["stray"] = "x";
       },
       "Hello",
       "Ran",
       "Desk",
       {}},
      {"two settings in key order",
       [](Json& s) {
         // The title is set before the body, but the expected list is "Message", "Title": it
         // follows the keys, where "body" sorts before "title", and not the order of the edits or
         // the titles.
         sent_node(s, "n2")["config"]["title"] = "T";
         sent_node(s, "n2")["config"]["body"] = "B";
       },
       nullptr,
       nullptr,
       "T",
       "B",
       "Desk",
       {{"s-note", {"Message", "Title"}}}},
  };
  for (const auto& c : cases) {
    Workflow stored = five_minute_pipeline();
    const SharedPipeline read = merge_read_of(stored);
    // This must run after the read. The read then still says "Hello" while the stored title is
    // "Changed in Vantrel", and an app that sends "Hello" back hasn't edited anything. A merge
    // that compared with the stored value would undo the user's change.
    if (c.meanwhile) c.meanwhile(stored);
    Json sent = merge_shown_text(read);
    c.edit(sent);
    const MergedChange change = merge_change(stored, read, sent, c.past_check);
    const Node& note = merge_node_of(change, "s-note");
    EXPECT_EQ(note.config["title"], c.note_title) << c.what;
    EXPECT_EQ(note.config["body"], c.note_body) << c.what;
    EXPECT_FALSE(note.config.contains("stray")) << c.what;
    // Checked in every case: no edit of settings may cost the step its account.
    EXPECT_EQ(note.account_ref, "acct-kept") << c.what;
    EXPECT_EQ(merge_node_of(change, "s-feed").config["feed"], c.feed) << c.what;
    EXPECT_EQ(change.changed_nodes, c.changed) << c.what;
    EXPECT_TRUE(change.added_nodes.empty() && change.removed_nodes.empty()) << c.what;
  }
}

TEST(ChangeMerge, PositionsMoveOnlyWhenTheAppMovedThem) {
  // `position` is what the app sends for n2, and `want` is the merged place. The notice is stored
  // at 280.4, 10.5 and shown as 280, 11, so sending the rounded pair counts as not moved, while
  // 300, -40 is taken as sent.
  struct Case {
    const char* what;
    Json position;
    Position want;
  };
  const std::vector<Case> cases = {
      {"sent as shown (rounded): the stored place stays", {{"x", 280}, {"y", 11}}, {280.4, 10.5}},
      {"moved: the new place", {{"x", 300}, {"y", -40}}, {300, -40}},
  };
  for (const auto& c : cases) {
    const Workflow stored = five_minute_pipeline();
    const SharedPipeline read = merge_read_of(stored);
    Json sent = merge_shown_text(read);
    sent_node(sent, "n2")["position"] = c.position;
    const MergedChange change = merge_change(stored, read, sent);
    EXPECT_EQ(merge_node_of(change, "s-note").position.x, c.want.x) << c.what;
    EXPECT_EQ(merge_node_of(change, "s-note").position.y, c.want.y) << c.what;
    EXPECT_TRUE(change.changed_nodes.empty()) << c.what;  // moving alone is no change
  }
}

// The merge and the rule are tested apart. The merge reads a kept id with another type as one step
// removed and one added, and change_problems is what turns the proposal down with a sentence.
TEST(ChangeMerge, AKeptIdWithAnotherTypeIsANewStepAndTheRuleRefusesIt) {
  const Workflow stored = five_minute_pipeline();
  const SharedPipeline read = merge_read_of(stored);
  Json sent = merge_shown_text(read);
  sent_node(sent, "n2")["typeId"] = "local.notify.speak";
  sent_node(sent, "n2")["config"] = {{"text", "Hello"}};
  // The feed's stored text uses {{shownAt}} from the notice, which is replaced here. Plain text
  // keeps the proposal from depending on that field, so merge_checked finds no problem.
  sent_node(sent, "n3")["config"]["text"] = "Spoken";
  const MergedChange change = merge_change(stored, read, sent);
  EXPECT_EQ(change.removed_nodes, std::vector<std::string>{"s-note"});
  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(change.added_nodes.size(), 1u);
  const Node& added = merge_node_of(change, change.added_nodes[0]);
  EXPECT_EQ(added.type_id, "local.notify.speak");
  // The notice's account must not pass to the step that took over its shown id.
  EXPECT_FALSE(added.account_ref);
  EXPECT_EQ(
      change_problems(sent, read, stored.nodes, ProposalCheck()),
      std::vector<std::string>{
          "Node `n2`: it was a local.notify.desktop step; a kept node keeps its typeId. Give a new step a new id."});
}

TEST(ChangeMerge, TheRulesOfAChangeEachHaveTheirSentence) {
  const Workflow stored = five_minute_pipeline();
  const SharedPipeline read = merge_read_of(stored);
  // `want` is the whole list of sentences, so a rule that speaks up without cause fails a case
  // just as a missing sentence does. The empty lists mark edits that are allowed.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"as shown", [](Json&) {}, {}},
      {"the name trimmed is the same name", [](Json& s) { s["name"] = "  Every five minutes "; }, {}},
      {"renamed",
       [](Json& s) { s["name"] = "Other"; },
       {"“name” must stay “Every five minutes”: a change can't rename the pipeline."}},
      {"no name",
       [](Json& s) { s.erase("name"); },
       {"“name” must stay “Every five minutes”: a change can't rename the pipeline."}},
      {"an id given twice, once with white space",
       [](Json& s) {
         // Copied by value before the push_back calls, which could invalidate a reference into the
         // same array. The text then holds n3 once and " n3 " twice. White space is trimmed before
         // ids are compared, and three uses of one id still give one sentence.
         Json again = sent_node(s, "n3");
         again["id"] = " n3 ";
         s["nodes"].push_back(again);
         s["nodes"].push_back(again);
       },
       {"Node `n3` appears twice; give each node its own id."}},
      {"a retyped kept node and a new id are told apart",
       [](Json& s) {
         // n1 was in the read, so its new type breaks the rule. n9 wasn't, so it is simply a new
         // step and gets no sentence.
         sent_node(s, "n1")["typeId"] = "local.schedule.daily";
         s["nodes"].push_back({{"id", "n9"}, {"typeId", "local.notify.sound"}});
       },
       {"Node `n1`: it was a local.schedule.every step; a kept node keeps its typeId. Give a new step a new id."}},
  };
  for (const auto& c : cases) {
    Json sent = merge_shown_text(read);
    c.edit(sent);
    EXPECT_EQ(change_problems(sent, read, stored.nodes, ProposalCheck()), c.want) << c.what;
  }
}

TEST(ChangeMerge, MovingAKeptStepIntoAFrameListsFrameLast) {
  const Workflow stored = five_minute_pipeline();
  const SharedPipeline read = merge_read_of(stored);
  Json sent = merge_shown_text(read);
  // The frame is sent without width or height, so the sizes checked at the end can't come from the
  // app.
  sent["nodes"].push_back({{"id", "box"},
                           {"typeId", "core.group"},
                           {"position", {{"x", 900}, {"y", 400}}},
                           {"config", {{"title", "Later"}}}});
  // The parent is named by the id the app chose. Below it is compared with the id of the merged
  // frame, so the test holds whatever id the merge gives the new step.
  sent_node(sent, "n2")["parent"] = "box";
  sent_node(sent, "n2")["config"]["title"] = "Inside";
  sent_node(sent, "n2")["position"] = {{"x", 300}, {"y", 200}};
  const MergedChange change = merge_change(stored, read, sent);
  ASSERT_EQ(change.changed_nodes.size(), 1u);
  // Title and parent changed, and so did the position, but a move isn't listed. "Frame" stands
  // last although it sorts before "Title", so it is added after the settings and not sorted among
  // them.
  EXPECT_EQ(change.changed_nodes[0].titles, (std::vector<std::string>{"Title", "Frame"}));
  ASSERT_EQ(change.added_nodes.size(), 1u);
  const Node& frame = merge_node_of(change, change.added_nodes[0]);
  EXPECT_EQ(merge_node_of(change, "s-note").parent, frame.id);
  // The frame grew to hold the step it received.
  EXPECT_EQ(frame.config["width"], 570.0);
  EXPECT_EQ(frame.config["height"], 320.0);
}

// Builds a connection as an app sends it, from port "out" to port "in". The ends are shown ids
// such as n1, or ids the app gave its new steps.
Json sent_link(std::string from, std::string to) {
  return {{"fromNode", std::move(from)}, {"fromPort", "out"}, {"toNode", std::move(to)}, {"toPort", "in"}};
}

TEST(ChangeMerge, OnlyAskedOrStoredConnectionsJoinTwoKeptSteps) {
  const Workflow stored = five_minute_pipeline();
  const SharedPipeline read = merge_read_of(stored);
  // `listed` puts n1 to n3 in the app's text. `twice` adds the same link two more times to the
  // check's draft. `added` is how many new connections may reach the merged pipeline.
  struct Case {
    const char* what;
    bool listed;
    bool twice;
    std::size_t added;
  };
  for (const auto& c : std::vector<Case>{{"the check's own link between kept steps stays out", false, false, 0},
                                         {"asked for, it is taken", true, false, 1},
                                         {"the same link twice is taken once", true, true, 1}}) {
    Json sent = merge_shown_text(read);
    if (c.listed) sent["edges"].push_back(sent_link("n1", "n3"));
    const MergedChange change = merge_change(stored, read, sent, [&](Json&, ProposalCheck& check) {
      auto& nodes = check.draft->workflow.nodes;
      Edge link{"e-check", nodes[0].id, "out", nodes[2].id, "in"};
      // Unlisted, the link is in the draft alone and must be dropped, as both its steps are kept
      // and the app didn't ask for it. Listed once, nothing is pushed and the check's own draft
      // must bring it. Listed twice, the two copies here must still end as one connection.
      if (!c.listed || c.twice) check.draft->workflow.edges.push_back(link);
      if (c.twice) check.draft->workflow.edges.push_back(link);
    });
    EXPECT_EQ(change.added_edges.size(), c.added) << c.what;
    // The two stored connections stay in every case, so the total is 2 or 3.
    EXPECT_EQ(change.workflow.edges.size(), 2 + c.added) << c.what;
    EXPECT_TRUE(change.removed_edges.empty()) << c.what;
  }
}

TEST(ChangeMerge, TheCardSaysWhatIsAddedRemovedChangedAndRewired) {
  Workflow stored = five_minute_pipeline();
  // Six more notices make nine steps, n1 to n9, at indices 0 to 8. None of the six has a
  // connection, so the case that erases index 8 gives a "Removes" line and no rewiring line.
  for (int i = 0; i < 6; ++i) {
    stored.nodes.push_back(change_notice("s-more-" + std::to_string(i), "More", {280.0 * (i + 3), 0}));
  }
  const SharedPipeline read = merge_read_of(stored);
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one connection more", [](Json& s) { s["edges"].push_back(sent_link("n1", "n3")); }, {"Rewires 1 connection"}},
      {"one connection moved",
       [](Json& s) {
         // Keeps n2 to n3, drops n1 to n2 and adds n1 to n4. One connection removed and one added
         // count as two.
         s["edges"] = Json::array({s["edges"][1], sent_link("n1", "n4")});
       },
       {"Rewires 2 connections"}},
      {"a step added: no rewiring line",
       [](Json& s) {
         s["nodes"].push_back({{"id", "speak"}, {"typeId", "local.notify.speak"}, {"config", {{"text", "Hi"}}}});
         // This connection is new as well, but it leads to the added step, so the card names the
         // step and says nothing of rewiring.
         s["edges"].push_back(sent_link("n2", "speak"));
       },
       {"Adds Talk"}},
      {"only a note added: nothing to list",
       [](Json& s) {
         // A note gives no line, yet the loop below still expects changes_nothing to be false. An
         // empty card therefore doesn't mean that the pipeline stays the same.
         s["nodes"].push_back({{"id", "memo"}, {"typeId", "core.note"}, {"config", {{"text", "Why"}}}});
       },
       {}},
      {"a step removed", [](Json& s) { s["nodes"].erase(s["nodes"].begin() + 8); }, {"Removes Desktop notification"}},
      {"seven changed steps: six lines and the rest counted",
       [](Json& s) {
         // All seven notices get a new title and the schedule a new interval, which makes eight
         // changed steps. The first six get a line each, in pipeline order, and 8 - 6 = 2 are left
         // for the last line.
         for (auto& node : s["nodes"]) {
           if (node["typeId"] == "local.notify.desktop") node["config"]["title"] = "New";
         }
         sent_node(s, "n1")["config"]["every"] = 6;
       },
       {"Changes Schedule: Every", "Changes Desktop notification: Title", "Changes Desktop notification: Title",
        "Changes Desktop notification: Title", "Changes Desktop notification: Title",
        "Changes Desktop notification: Title", "Changes 2 more steps"}},
  };
  for (const auto& c : cases) {
    Json sent = merge_shown_text(read);
    c.edit(sent);
    const MergedChange change = merge_change(stored, read, sent);
    EXPECT_EQ(change_summary_lines(merge_kinds(), change, stored.nodes), c.lines) << c.what;
    EXPECT_FALSE(changes_nothing(change)) << c.what;
    EXPECT_FALSE(change_has_code(change)) << c.what;
  }
}

TEST(ChangeMerge, AddingOrChangingAScriptStepHasCode) {
  Workflow stored = five_minute_pipeline();
  stored.nodes.push_back(testing::placed_node("s-code", NodeKind::action, "custom.script", Json::object(), {900, 0}));
  const SharedPipeline read = merge_read_of(stored);
  Json sent = merge_shown_text(read);
  // A script step that was there before and is sent back unchanged doesn't count: the answer is
  // about the change, not about the whole pipeline.
  EXPECT_FALSE(change_has_code(merge_change(stored, read, sent)));
  // Only the name is edited, and that is enough. Any listed change to a script step is treated as
  // code, without asking which setting it was.
  sent_node(sent, "n4")["config"]["name"] = "Tidy";
  const MergedChange changed = merge_change(stored, read, sent);
  ASSERT_EQ(changed.changed_nodes.size(), 1u);
  EXPECT_TRUE(change_has_code(changed));
  Json added = merge_shown_text(merge_read_of(five_minute_pipeline()));
  // Sent with no settings at all: adding the step is what counts, whatever it contains.
  added["nodes"].push_back({{"id", "code"}, {"typeId", "custom.script"}});
  EXPECT_TRUE(change_has_code(merge_change(five_minute_pipeline(), merge_read_of(five_minute_pipeline()), added)));
}

TEST(ChangeMerge, AccountBoxesStayOnlyWhereANewStepNeedsThem) {
  Workflow stored = five_minute_pipeline();
  stored.nodes.push_back(
      testing::placed_node("s-phone", NodeKind::action, "telegram.action.notify_phone", {{"text", "Ping"}}, {900, 0}));
  stored.edges.push_back({"e3", "s-feed", "out", "s-phone", "in"});
  const SharedPipeline read = merge_read_of(stored);
  // The kept step has its account already: what the check adds for it goes.
  Json sent = merge_shown_text(read);
  const ProposalCheck check = merge_checked(sent);
  ASSERT_TRUE(check.draft);
  // Makes sure that the check really adds steps for the phone notice. Without this the test below
  // would also pass if there were nothing to drop.
  EXPECT_GT(check.draft->workflow.nodes.size(), stored.nodes.size());
  // The phone step is a kept one, so the steps the check added for it must disappear and the
  // pipeline end with its four stored steps.
  const MergedChange kept = merge_change(stored, read, sent);
  EXPECT_TRUE(changes_nothing(kept)) << kept.added_nodes.size();
  EXPECT_EQ(kept.workflow.nodes.size(), stored.nodes.size());

  // A new step keeps the boxes that feed it, laid out beside it.
  const Workflow plain = five_minute_pipeline();
  const SharedPipeline plain_read = merge_read_of(plain);
  Json added = merge_shown_text(plain_read);
  added["nodes"].push_back(
      {{"id", "phone"}, {"typeId", "telegram.action.notify_phone"}, {"config", {{"text", "Ping"}}}});
  added["edges"].push_back(sent_link("n3", "phone"));
  const MergedChange change = merge_change(plain, plain_read, added);
  // More than one: the phone step itself and at least one box that feeds it.
  ASSERT_GT(change.added_nodes.size(), 1u);
  for (const auto& id : change.added_nodes) {
    const Node& node = merge_node_of(change, id);
    EXPECT_FALSE(node.account_ref) << id;
    // Two steps overlap when they are less than 140 apart in x and less than 70 in y. Steps
    // exactly 140 apart in x are fine, whatever their y. Pairs where either step has a parent are
    // left out.
    EXPECT_EQ(std::count_if(change.workflow.nodes.begin(), change.workflow.nodes.end(),
                            [&](const Node& other) {
                              return other.id != id && !other.parent && !node.parent &&
                                     std::fabs(other.position.x - node.position.x) < 140 &&
                                     std::fabs(other.position.y - node.position.y) < 70;
                            }),
              0)
        << id << " overlaps another step";
  }
  // Several steps were added but only one line is expected, so the boxes don't get lines of their
  // own.
  EXPECT_EQ(change_summary_lines(merge_kinds(), change, plain.nodes).size(), 1u);
}

TEST(ChangeMerge, TheWiringCheckFindsAFieldNothingHandsOnAnyMore) {
  const Workflow stored = five_minute_pipeline();
  const SharedPipeline read = merge_read_of(stored);
  // The notice goes; the feed, whose entry uses the notice's {{shownAt}}, is
  // sent without its settings, which therefore stay as stored.
  Json sent = merge_shown_text(read);
  // Built from copies, with n2 left out. The feed moves to index 1, which is why the next line
  // erases the settings there.
  sent["nodes"] = Json::array({sent_node(sent, "n1"), sent_node(sent, "n3")});
  sent["nodes"][1].erase("config");
  sent["edges"] = Json::array({sent_link("n1", "n3")});
  // The proposal check finds no problem here, because the feed's text isn't among what the app
  // sent. The gap shows only in the merged pipeline, where the stored text meets the new wiring,
  // so it has to be looked for after the merge.
  const MergedChange change = merge_change(stored, read, sent);
  EXPECT_EQ(merge_node_of(change, "s-feed").config["text"], "{{shownAt}}");
  EXPECT_EQ(edge_change_lines(merge_kinds(), change),
            std::vector<std::string>{
                "Show in a feed window can't get {{shownAt}} from Schedule: nothing before it hands that field on."});
  // With the notice still between the schedule and the feed, {{shownAt}} is handed on and no line
  // appears.
  EXPECT_TRUE(edge_change_lines(merge_kinds(), merge_change(stored, read, merge_shown_text(read))).empty());
}

}  // namespace
}  // namespace vantrel
