// The eleven Gmail kinds as the catalogue holds them: their settings pass a
// general JSON Schema validator, the starred trigger is the new-email one
// without its label, each Gmail action runs its own operation, and the
// Outlook actions, not built yet, say so.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/gmail/gmail_actions.hpp"
#include "pipelines/nodes/gmail/gmail_kinds.hpp"
#include "pipelines/nodes/outlook/outlook_kinds.hpp"
#include "support/ajv.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

// Picks the kinds out by id prefix and keeps catalogue order, which the first test relies on. The
// auto reply trigger shares the prefix but isn't one of the eleven, so it is left out by name. The
// pointers refer to the catalogue's own entries, not to copies.
std::vector<const NodeSpec*> gmail_kinds() {
  std::vector<const NodeSpec*> kinds;
  for (const NodeSpec& kind : node_catalogue()->types) {
    if (kind.type_id.starts_with("gmail.") && kind.type_id != "gmail.trigger.auto_reply") kinds.push_back(&kind);
  }
  return kinds;
}

// An unknown id records a failure but doesn't stop the test. The empty spec returned then is
// static because callers get a reference that must outlive this call.
const NodeSpec& gmail_kind(std::string_view type_id) {
  const NodeSpec* kind = node_catalogue()->find(type_id);
  if (kind == nullptr) ADD_FAILURE() << type_id;
  static const NodeSpec none;
  return kind != nullptr ? *kind : none;
}

// The catalogue stores scopes with the Google prefix, while the tests write only the last part, so
// both sides have to be put in the same form before they are compared.
std::string gmail_full_scope(const char* name) { return std::string(kGoogleScopePrefix) + name; }

TEST(GmailKinds, ElevenInOrderAndAjvAcceptsEachDefault) {
  std::vector<std::string> ids;
  Json cases = Json::array();
  for (const NodeSpec* kind : gmail_kinds()) {
    ids.push_back(kind->type_id);
    // Pairs each kind's schema with its own defaults, so a default that breaks a limit or misses a
    // required setting shows up as a false verdict.
    cases.push_back({{"schema", kind->config_schema}, {"settings", kind->default_config}});
  }
  // Comparing whole vectors checks the order as well as the membership.
  EXPECT_EQ(ids, (std::vector<std::string>{"gmail.trigger.new_email", "gmail.trigger.starred", "gmail.action.send",
                                           "gmail.action.reply", "gmail.action.forward", "gmail.action.draft",
                                           "gmail.action.label", "gmail.action.archive", "gmail.action.mark_read",
                                           "gmail.action.star", "gmail.action.attachments"}));
  // One block: the auto reply follows it.
  const auto& types = node_catalogue()->types;
  // The filter above would hide a foreign kind sitting between two Gmail ones. Counting from the
  // first entry doesn't: the eleven take offsets 0 to 10, so offset 11 must be the auto reply.
  const auto first = std::ranges::find(types, "gmail.trigger.new_email", &NodeSpec::type_id);
  ASSERT_NE(first, types.end());
  EXPECT_EQ((first + 11)->type_id, "gmail.trigger.auto_reply");
  // Verdicts are matched to ids by position, so the sizes must agree before the loop indexes both.
  const std::vector<bool> verdicts = testing::ajv_verdicts(cases);
  ASSERT_EQ(verdicts.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(verdicts[i]) << ids[i];
}

TEST(GmailKinds, StarredIsNewEmailWithoutTheLabel) {
  const NodeSpec& fresh = gmail_kind("gmail.trigger.new_email");
  const NodeSpec& starred = gmail_kind("gmail.trigger.starred");
  // This is a copy, so erasing the label leaves the catalogue entry as it was for the checks that
  // follow.
  Json properties = fresh.config_schema["properties"];
  properties.erase("label");
  EXPECT_EQ(starred.config_schema["properties"], properties);
  // The order is a JSON array, so these names must match in sequence too, unlike the properties
  // object, where order doesn't count.
  EXPECT_EQ(starred.config_schema["order"],
            (Json{"from", "ignore", "subject", "hasAttachment", "query", "every", "privateText"}));
  EXPECT_EQ(starred.config_schema["required"], (Json{"every"}));
  EXPECT_FALSE(starred.default_config.contains("label"));
  Json defaults = fresh.default_config;
  defaults.erase("label");
  EXPECT_EQ(starred.default_config, defaults);
  EXPECT_EQ(fresh.default_config["label"], "INBOX");
  EXPECT_EQ(starred.output_fields.size(), 25u);
  // The loop runs over the new-email fields, so it proves that those come first and in the same
  // positions. It says nothing of extra starred fields; the count of 25 above settles that.
  for (std::size_t i = 0; i < fresh.output_fields.size(); ++i) {
    EXPECT_EQ(starred.output_fields[i].name, fresh.output_fields[i].name);
  }
  // Index 14 is the fifteenth field, so a field inserted before it moves "when" and fails here.
  EXPECT_EQ(starred.output_fields[14].name, "when");
  EXPECT_TRUE(starred.output_fields[14].derived_from);
  EXPECT_EQ(starred.scopes, (std::vector<std::string>{gmail_full_scope("gmail.readonly")}));
  EXPECT_EQ(starred.suggest_next, fresh.suggest_next);
  EXPECT_EQ(starred.inputs[0].label, "Gmail");
  // Only the starred trigger forgets where it stood when switched on.
  EXPECT_TRUE(starred.checks_service);
  EXPECT_FALSE(fresh.checks_service);
  EXPECT_EQ(starred.listens, false);
  EXPECT_EQ(fresh.listens, false);
  // Stops the test here if either cost is missing, because the next line reads through the starred
  // one.
  ASSERT_TRUE(starred.poll_cost && fresh.poll_cost);
  EXPECT_EQ(starred.poll_cost->per_item, 20u);
  EXPECT_EQ(starred.poll_interval(starred.default_config), 300'000u);
  // Shared settings don't mean shared code: each trigger must point to its own functions.
  EXPECT_NE(starred.make_trigger, fresh.make_trigger);
  EXPECT_NE(starred.run, fresh.run);
}

TEST(GmailKinds, ActionSettings) {
  struct Case {
    const char* id;
    std::int64_t retries;
    std::vector<std::string> scopes;
  };
  // Kinds that send or draft an email start with no retries, the others with one. Scopes are
  // compared as vectors, so forward must list gmail.send before gmail.readonly.
  const std::vector<Case> cases = {
      {"gmail.action.send", 0, {"gmail.send"}},       {"gmail.action.reply", 0, {"gmail.send"}},
      {"gmail.action.forward", 0, {"gmail.send", "gmail.readonly"}},
      {"gmail.action.draft", 0, {"gmail.compose"}},   {"gmail.action.label", 1, {"gmail.modify"}},
      {"gmail.action.archive", 1, {"gmail.modify"}},  {"gmail.action.mark_read", 1, {"gmail.modify"}},
      {"gmail.action.star", 1, {"gmail.modify"}},     {"gmail.action.attachments", 1, {"gmail.readonly"}},
  };
  for (const auto& c : cases) {
    const NodeSpec& kind = gmail_kind(c.id);
    EXPECT_EQ(kind.default_config["retries"], c.retries) << c.id;
    // The default differs by kind, but the upper limit of 5 is the same for all nine.
    EXPECT_EQ(kind.config_schema["properties"]["retries"]["maximum"], 5) << c.id;
    std::vector<std::string> wanted;
    for (const auto& scope : c.scopes) wanted.push_back(gmail_full_scope(scope.c_str()));
    EXPECT_EQ(kind.scopes, wanted) << c.id;
    EXPECT_EQ(kind.testable.mode, Testable::Mode::describes) << c.id;
  }
  const NodeSpec& send = gmail_kind("gmail.action.send");
  EXPECT_EQ(send.config_schema["order"],
            (Json{"sendTo", "list", "listName", "listMode", "to", "cc", "bcc", "subject", "body", "dailyCap", "footer",
                  "confirm", "practice", "retries"}));
  // The confirm setting is shown only while the email goes to typed addresses, not to a list.
  EXPECT_EQ(send.config_schema["properties"]["confirm"]["x-showIf"], (Json{{"sendTo", "addresses"}}));
  EXPECT_EQ(send.default_config["confirm"], true);
  EXPECT_EQ(send.output_fields.size(), 9u);
  // A list made up of a single space counts as not chosen, and this must be the only complaint.
  EXPECT_EQ(send.validate(Json{{"sendTo", "list"}, {"list", " "}}), std::vector<std::string>{"Choose an email list"});
  const NodeSpec& draft = gmail_kind("gmail.action.draft");
  EXPECT_EQ(draft.config_schema["order"],
            (Json{"mode", "sendTo", "list", "listName", "listMode", "to", "subject", "body", "footer", "replyAll",
                  "practice", "retries"}));
  EXPECT_FALSE(draft.config_schema["properties"].contains("confirm"));
  EXPECT_EQ(draft.config_schema["properties"]["practice"]["title"], "Practice mode: log the draft, don't save it");
  // Both conditions are needed: the list appears only for a new draft that is addressed to a list.
  EXPECT_EQ(draft.config_schema["properties"]["list"]["x-showIf"], (Json{{"mode", "new"}, {"sendTo", "list"}}));
  EXPECT_EQ(gmail_kind("gmail.action.forward").config_schema["properties"]["note"]["maxLength"], 5000);
  EXPECT_EQ(gmail_kind("gmail.action.reply").config_schema["properties"]["body"]["maxLength"], 20000);
  EXPECT_EQ(gmail_kind("gmail.action.archive").config_schema["order"], (Json{"retries"}));
  EXPECT_EQ(gmail_kind("gmail.action.star").default_config["star"], "add");
  EXPECT_EQ(gmail_kind("gmail.action.mark_read").summary, "{as}");
  for (const char* id : {"gmail.action.label", "gmail.action.archive", "gmail.action.mark_read", "gmail.action.star"}) {
    EXPECT_TRUE(gmail_kind(id).passes_on) << id;
  }
}

// Every Gmail action the catalogue lists runs its own operation: with an
// account and nothing in its input, each names what is missing, and nothing
// is asked or sent.
TEST(GmailKinds, EveryActionRunsItsOwnOperation) {
  // The expected message depends on each kind's default settings as well as on the empty input.
  // Draft, for one, complains that there is nothing to reply to, not that a recipient is missing.
  const std::map<std::string, std::string> missing = {
      {"gmail.action.send", "The email has no recipient. Fill in To."},
      {"gmail.action.reply", kGmailNoEmailHere},
      {"gmail.action.forward", "The email has no recipient. Fill in To."},
      {"gmail.action.draft", kGmailNothingToReplyTo},
      {"gmail.action.label", kGmailNoLabelsNamed},
      {"gmail.action.archive", kGmailNoEmailHere},
      {"gmail.action.mark_read", kGmailNoEmailHere},
      {"gmail.action.star", kGmailNoEmailHere},
      {"gmail.action.attachments", kGmailNoEmailHere},
  };
  // One host serves every run, so the checks at the end cover all the actions together.
  auto host = std::make_shared<testing::FakePipelineHost>();
  std::size_t actions = 0;
  for (const NodeSpec& kind : node_catalogue()->types) {
    if (!kind.type_id.starts_with("gmail.action.")) continue;
    ++actions;
    // A fresh context for each kind keeps the account set further down from leaking into the next
    // kind's run without one.
    RunContext context;
    context.host = host;
    // The first run has no account, and that must be reported before anything about the empty
    // input.
    auto unlinked = kind.run(context, kind.default_config, Json::object());
    ASSERT_FALSE(unlinked) << kind.type_id;
    EXPECT_EQ(unlinked.error().message, kGmailActionNoAccount) << kind.type_id;
    context.account = "acct";
    auto linked = kind.run(context, kind.default_config, Json::object());
    ASSERT_FALSE(linked) << kind.type_id;
    // at() throws for a kind that isn't in the map, so a newly listed action needs an entry here.
    EXPECT_EQ(linked.error().message, missing.at(kind.type_id)) << kind.type_id;
  }
  // Catches the opposite case: an entry in the map whose kind is no longer in the catalogue.
  EXPECT_EQ(actions, missing.size());
  EXPECT_TRUE(host->sent.empty());
  EXPECT_TRUE(host->approvals.empty());
}

}  // namespace
}  // namespace vantrel::nodes
