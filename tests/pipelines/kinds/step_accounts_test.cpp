/*
 * Checks how a pipeline step gets its account. The tests go from whether granted scopes cover a
 * needed one, through the scopes that a step kind needs with given settings, to which sign-in of
 * one person is used for a step. The last one finds a step's account in the workflow graph: its
 * own, one upstream, or one that the account nodes of its provider agree on.
 */
#include "pipelines/kinds/step_accounts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/engine/step_graph.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "support/fake_kinds.hpp"

namespace vantrel {
namespace {

const std::string kG = "https://www.googleapis.com/auth/";
// This scope lacks the prefix above, so comparing prefixes can't show that it is wider than
// gmail.send; the first case below needs it to cover that scope all the same.
const std::string kFullMail = "https://mail.google.com/";

TEST(ScopeCovered, Rules) {
  struct Case {
    std::vector<std::string> granted;
    std::string needed;
    bool covered;
  };
  // Coverage runs from wide to narrow: drive covers drive.file but not the reverse. Scopes such as
  // Files.Read match whatever their case. Two groups go against plain equality: aws:logs is
  // covered by aws:read but not by a grant of aws:logs itself, and "default" covers offline_access
  // but not bot:chat, which is covered when granted by name.
  const std::vector<Case> cases = {
      {{kFullMail}, kG + "gmail.send", true},
      {{kG + "gmail.modify"}, kG + "gmail.send", true},
      {{kG + "gmail.readonly"}, kG + "gmail.send", false},
      {{kG + "drive"}, kG + "drive.file", true},
      {{kG + "drive.file"}, kG + "drive", false},
      {{kG + "cloud-platform"}, kG + "logging.read", true},
      {{kG + "calendar"}, kG + "calendar.events.owned.readonly", true},
      {{kG + "spreadsheets"}, kG + "spreadsheets", true},
      {{"files.readwrite.all"}, "Files.Read", true},
      {{"Mail.Send.All"}, "Mail.Send", true},
      {{"mail.readwrite"}, "Mail.Send", false},
      {{"Files.Read.All"}, "Files.ReadWrite", false},
      {{"Files.ReadWrite.All"}, "Files.ReadWrite", true},
      {{"aws:read"}, "aws:logs", true},
      {{"aws:logs"}, "aws:logs", false},
      {{"default"}, "offline_access", true},
      {{"default"}, "bot:chat", false},
      {{"bot:chat"}, "bot:chat", true},
      {{"default"}, "urn:ietf:params:jmap:mail", true},
      {{}, "read", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_covered(c.granted, c.needed), c.covered) << c.needed;
}

// Repeats gmail.readonly, which the test also sets as a fixed scope, so that the merge has a
// duplicate to drop.
std::vector<std::string> scopes_from_settings(const Json& settings) {
  // A missing "send" reads as false, but value() throws on JSON that isn't an object, so settings
  // must be one.
  if (settings.value("send", false)) return {"gmail.send", "gmail.readonly"};
  return {};
}

// Fixed scopes come first, then what the settings add, without repeats: [gmail.readonly] plus
// [gmail.send, gmail.readonly] gives [gmail.readonly, gmail.send].
TEST(NeededScopes, FixedFirstEachOnce) {
  nodes::NodeSpec kind = nodes::build_node_spec("g.x", "X", NodeKind::action);
  kind.scopes = {"gmail.readonly"};
  kind.settings_scopes = scopes_from_settings;
  EXPECT_EQ(needed_scopes(kind, Json{{"send", true}}), (std::vector<std::string>{"gmail.readonly", "gmail.send"}));
  EXPECT_EQ(needed_scopes(kind, Json::object()), std::vector<std::string>{"gmail.readonly"});
}

// The default address_key is the same for each account, which marks them as sign-ins of one
// person; an empty key marks an account that can't be grouped.
AccountBrief brief(std::string id, std::vector<std::string> scopes, std::string address_key = "google:1",
                   bool own_client = false, bool earlier_client = false) {
  // Built before the return moves id away; after that, id would have no dependable content.
  std::string email = id + "@example.com";
  return AccountBrief{std::move(id), std::move(email), std::move(scopes), std::move(address_key),
                      own_client,    earlier_client,   "google"};
}

TEST(PickAccount, SignInsOfOnePerson) {
  nodes::NodeSpec send = nodes::build_node_spec("gmail.send", "Send", NodeKind::action);
  send.scopes = {kG + "gmail.send"};
  nodes::NodeSpec own = send;
  own.needs_own_client = true;
  const Json settings = Json::object();

  // The sign-in that grants the scope wins over the one named.
  EXPECT_EQ(pick_account_for_step(send, settings, "old",
                                  {brief("old", {kG + "gmail.readonly"}), brief("new", {kG + "gmail.send"})}),
            "new");
  // A sign-in through a client no longer in use gives way even when nothing covers the need.
  EXPECT_EQ(pick_account_for_step(send, settings, "old", {brief("old", {}, "google:1", false, true), brief("new", {})}),
            "new");
  // Own-client sign-ins by coverage only when no other covers it.
  EXPECT_EQ(pick_account_for_step(send, settings, "a",
                                  {brief("a", {kG + "gmail.send"}, "google:1", true), brief("b", {kG + "gmail.send"})}),
            "b");
  // Coverage outweighs the preference against own-client sign-ins: "a" is the one that grants the
  // scope, so it replaces the named "b".
  EXPECT_EQ(pick_account_for_step(send, settings, "b", {brief("a", {kG + "gmail.send"}, "google:1", true), brief("b", {})}),
            "a");
  // A kind that needs the user's own client.
  EXPECT_EQ(pick_account_for_step(own, settings, "a", {brief("a", {}), brief("b", {}, "google:1", true)}), "b");
  // With no own-client sign-in in the list, the named account stays.
  EXPECT_EQ(pick_account_for_step(own, settings, "a", {brief("a", {}), brief("b", {})}), "a");
  // Accounts that the service doesn't group, and unknown ids, come back as named.
  EXPECT_EQ(pick_account_for_step(send, settings, "s", {brief("s", {}, ""), brief("t", {kG + "gmail.send"}, "")}), "s");
  // The named id isn't in the list, so there is no address_key to find related sign-ins by, and
  // "a" isn't taken even though it covers the scope.
  EXPECT_EQ(pick_account_for_step(send, settings, "gone", {brief("a", {kG + "gmail.send"})}), "gone");
}

// Has two providers, each with an account type and an action, and a logic type without a provider,
// which the walk can pass through.
nodes::NodeCatalogue account_catalogue() {
  nodes::NodeCatalogue c;
  auto add = [&](std::string type, NodeKind kind, std::optional<std::string> provider) {
    auto spec = nodes::build_node_spec(std::move(type), "k", kind);
    spec.provider = std::move(provider);
    c.types.push_back(std::move(spec));
  };
  add("slack.account", NodeKind::account, "slack");
  add("slack.post", NodeKind::action, "slack");
  add("google.account", NodeKind::account, "google");
  add("gmail.send", NodeKind::action, "google");
  add("logic.if", NodeKind::logic, std::nullopt);
  return c;
}

// The search has stages: the step's own account, then the steps before it, then the account nodes
// of its provider anywhere in the graph, which count only if they name one account. An account
// node of another provider ends the walk, not the search: from "s" it stops at "g", and the last
// stage finds "acc" with slack-1.
TEST(FindAccountNode, WalksBackToTheStepsProvider) {
  const auto catalogue = account_catalogue();
  using testing::GraphBuilder;
  const Json none = Json::object();
  // There are no edges, so nothing lies upstream of "s" and the outcome rests on the account nodes
  // alone.
  const Workflow two = GraphBuilder()
                           .node("a1", "slack.account", none, NodeKind::account)
                           .node("a2", "slack.account", none, NodeKind::account)
                           .node("s", "slack.post")
                           .account("a1", "slack-1")
                           .account("a2", "slack-2")
                           .build();
  Workflow same = two;
  same.nodes[1].account_ref = "slack-1";

  struct Case {
    const char* what;
    Workflow graph;
    std::optional<std::string> account;  // of step "s"
  };
  // A lone predecessor of the same provider passes on its account even if it is an action. The
  // last case has two predecessors: the action "x" is then ignored, and slack-9 with it, while the
  // account node "acc" is followed.
  const std::vector<Case> cases = {
      {"own accountRef, even of another provider",
       GraphBuilder().node("s", "slack.post").account("s", "google-1").build(), "google-1"},
      {"behind an account node of its provider, through a logic step",
       GraphBuilder()
           .node("acc", "slack.account", none, NodeKind::account)
           .node("if", "logic.if", none, NodeKind::logic)
           .node("s", "slack.post")
           .account("acc", "slack-1")
           .edge("acc", "if")
           .edge("if", "s")
           .build(),
       "slack-1"},
      {"an account node of another provider is not walked past; found among the account nodes",
       GraphBuilder()
           .node("acc", "slack.account", none, NodeKind::account)
           .node("g", "google.account", none, NodeKind::account)
           .node("s", "slack.post")
           .account("acc", "slack-1")
           .account("g", "google-1")
           .edge("acc", "g")
           .edge("g", "s")
           .build(),
       "slack-1"},
      {"an action of the same provider upstream names it",
       GraphBuilder().node("a", "slack.post").node("s", "slack.post").account("a", "slack-2").edge("a", "s").build(),
       "slack-2"},
      {"two account nodes naming different accounts, none on the walk: ambiguous", two, std::nullopt},
      {"two account nodes naming the same account", same, "slack-1"},
      {"among several predecessors only account and service nodes are followed",
       GraphBuilder()
           .node("acc", "slack.account", none, NodeKind::account)
           .node("x", "slack.post")
           .node("s", "slack.post")
           .account("acc", "slack-1")
           .account("x", "slack-9")
           .edge("x", "s")
           .edge("acc", "s")
           .build(),
       "slack-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_account_node(catalogue, c.graph, "s"), c.account) << c.what;
    // The overload that takes a ready index must give the same answer as the one without.
    EXPECT_EQ(find_account_node(catalogue, c.graph, GraphIndex(c.graph), "s"), c.account) << c.what << " (indexed)";
  }
}

}  // namespace
}  // namespace vantrel
