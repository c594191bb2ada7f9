// The WhatsApp, Instagram and X kinds as the catalogue holds them: their
// settings pass a general JSON Schema validator, and the members that set
// them apart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "support/ajv.hpp"

namespace vantrel::nodes {
namespace {

// Returns pointers into the catalogue's list, in its order, so no spec is copied and they hold
// only as long as that list does. Callers end the prefix with a dot, so "x." can't match a longer
// first word that starts with x. An unknown prefix gives an empty vector, over which a loop of
// checks passes without checking anything.
std::vector<const NodeSpec*> social_kinds(std::string_view prefix) {
  std::vector<const NodeSpec*> kinds;
  for (const NodeSpec& kind : node_catalogue()->types) {
    if (kind.type_id.starts_with(prefix)) kinds.push_back(&kind);
  }
  return kinds;
}

// ADD_FAILURE records the miss but doesn't end the test, so a reference still has to be returned.
// The empty spec is static because it must outlive the call.
const NodeSpec& social_kind(std::string_view type_id) {
  for (const NodeSpec& kind : node_catalogue()->types) {
    if (kind.type_id == type_id) return kind;
  }
  ADD_FAILURE() << type_id;
  static const NodeSpec none;
  return none;
}

std::vector<std::string> ids_of(const std::vector<const NodeSpec*>& kinds) {
  std::vector<std::string> ids;
  for (const NodeSpec* kind : kinds) ids.push_back(kind->type_id);
  return ids;
}

// The three lists hold 4, 7 and 6 kinds, which makes the seventeen. They are compared whole, so
// adding, removing or moving a kind means changing the list here.
TEST(SocialKinds, SeventeenInOrderAndAjvAcceptsEachDefault) {
  EXPECT_EQ(ids_of(social_kinds("whatsapp.")),
            (std::vector<std::string>{"whatsapp.provider", "whatsapp.account", "whatsapp.action.template",
                                      "whatsapp.action.text"}));
  EXPECT_EQ(ids_of(social_kinds("instagram.")),
            (std::vector<std::string>{"instagram.provider", "instagram.account", "instagram.trigger.message",
                                      "instagram.trigger.comment", "instagram.action.reply",
                                      "instagram.action.reply_comment", "instagram.action.private_reply"}));
  EXPECT_EQ(ids_of(social_kinds("x.")),
            (std::vector<std::string>{"x.provider", "x.account", "x.trigger.mention", "x.trigger.posts",
                                      "x.action.post", "x.action.reply"}));
  // The schemas and defaults are gathered first and judged in a single call. The ids in checked
  // keep the same order, so that a verdict can be traced to its kind.
  Json cases = Json::array();
  std::vector<std::string> checked;
  for (std::string_view prefix : {"whatsapp.", "instagram.", "x."}) {
    for (const NodeSpec* kind : social_kinds(prefix)) {
      cases.push_back({{"schema", kind->config_schema}, {"settings", kind->default_config}});
      checked.push_back(kind->type_id);
    }
  }
  const std::vector<bool> verdicts = testing::ajv_verdicts(cases);
  // Has to stop the test on a mismatch, since the loop below uses one index for both vectors.
  ASSERT_EQ(verdicts.size(), checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) EXPECT_TRUE(verdicts[i]) << checked[i];
}

TEST(SocialKinds, WhatsappSendsOnlyAndTheTemplateCosts) {
  for (const NodeSpec* kind : social_kinds("whatsapp.")) EXPECT_NE(kind->kind, NodeKind::trigger);
  const NodeSpec& templ = social_kind("whatsapp.action.template");
  EXPECT_EQ(templ.default_config, (Json{{"to", ""}, {"template", ""}, {"language", "en_US"}, {"values", ""},
                                        {"confirm", true}, {"practice", false}, {"retries", 1}}));
  // The braces make this a one-element array, which is the form a schema's required list takes.
  EXPECT_EQ(templ.config_schema["required"], Json{"language"});
  // Ends the test when there is no cost, because the next line dereferences it.
  ASSERT_TRUE(templ.cost);
  EXPECT_EQ(templ.cost->prices.size(), 3u);
  // The defaults pass the JSON Schema in the test above although To and Template are empty.
  // Reporting those is left to the kind's own validate, in this order.
  EXPECT_EQ(templ.validate(templ.default_config), (std::vector<std::string>{"To is empty", "Template is empty"}));
  const NodeSpec& text = social_kind("whatsapp.action.text");
  EXPECT_FALSE(text.cost);
  EXPECT_EQ(text.default_config["preview"], false);
  for (const NodeSpec* kind : {&templ, &text}) {
    EXPECT_EQ(kind->links_from, "whatsapp.account");
    EXPECT_EQ(kind->inputs.back().id, "via");
  }
}

TEST(SocialKinds, InstagramTriggersAndReplies) {
  const NodeSpec& message = social_kind("instagram.trigger.message");
  EXPECT_EQ(message.default_config,
            (Json{{"fromUser", ""}, {"contains", ""}, {"every", "1"}, {"privateText", true}}));
  // Comments differ from messages in two defaults: they are checked every 5 minutes, not every
  // minute, and privateText is off.
  EXPECT_EQ(social_kind("instagram.trigger.comment").default_config,
            (Json{{"contains", ""}, {"every", "5"}, {"privateText", false}}));
  EXPECT_EQ(message.config_schema["required"], Json{"every"});
  EXPECT_EQ(message.config_schema["properties"]["every"]["enum"], (Json{"1", "2", "5", "10", "15", "30", "60"}));
  // "every" is a string of minutes and the interval is in milliseconds, so "1" gives 60,000.
  EXPECT_EQ(message.poll_interval(message.default_config), 60'000u);
  for (const auto& field : message.output_fields) EXPECT_EQ(field.mark, PrivateKind::othersMessages) << field.name;
  // The two replies show the same fields in the same order except for the second, which is "to"
  // here and "comment" below.
  EXPECT_EQ(social_kind("instagram.action.reply").config_schema["order"],
            (Json{"text", "to", "confirm", "practice", "retries"}));
  EXPECT_EQ(social_kind("instagram.action.reply_comment").config_schema["order"],
            (Json{"text", "comment", "confirm", "practice", "retries"}));
  for (const NodeSpec* kind : social_kinds("instagram.action.")) EXPECT_EQ(kind->links_from, "instagram.account");
}

TEST(SocialKinds, XTriggersAndActions) {
  const NodeSpec& mention = social_kind("x.trigger.mention");
  const NodeSpec& posts = social_kind("x.trigger.posts");
  EXPECT_EQ(mention.default_config["every"], "5");
  EXPECT_EQ(posts.default_config["every"], "15");
  EXPECT_EQ(posts.default_config["noReplies"], true);
  EXPECT_EQ(posts.default_config["noReposts"], true);
  // The mention trigger has no validate function set at all, so a caller must test for one before
  // calling it. The posts trigger has one, because it needs to know whose posts to read.
  EXPECT_FALSE(mention.validate);
  EXPECT_EQ(posts.validate(posts.default_config), std::vector<std::string>{"Whose posts is empty"});
  EXPECT_EQ(mention.suggest_next,
            (std::vector<std::string>{"ai.classify", "x.action.reply", "local.notify.desktop",
                                      "telegram.action.notify_phone", "local.notify.feed", "logic.if"}));
  EXPECT_EQ(posts.config_schema["properties"]["username"]["x-required"], true);
  const NodeSpec& reply = social_kind("x.action.reply");
  // The setting must be absent from both the schema and the defaults. The reply therefore differs
  // from x.action.post, whose confirm is on by default.
  EXPECT_FALSE(reply.config_schema["properties"].contains("confirm"));
  EXPECT_FALSE(reply.default_config.contains("confirm"));
  EXPECT_EQ(reply.config_schema["properties"]["text"]["x-example"], "Thanks, that works for me.");
  EXPECT_EQ(social_kind("x.action.post").config_schema["properties"]["text"]["x-example"],
            "Hello from a Vantrel test.");
  EXPECT_EQ(social_kind("x.action.post").default_config["confirm"], true);
  // Each output field carries the mark for other people's messages, so a field added without it
  // fails here under its name.
  for (const auto& field : posts.output_fields) EXPECT_EQ(field.mark, PrivateKind::othersMessages) << field.name;
}

}  // namespace
}  // namespace vantrel::nodes
