// The nine Outlook mail kinds as the catalogue holds them: their settings
// pass a general JSON Schema validator, and the members that set them apart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/catalogue.hpp"
#include "support/ajv.hpp"

namespace vantrel::nodes {
namespace {

// Walks the catalogue by reference and keeps its order, which the next test compares. The pointers
// lead into the catalogue's own list, so a loop that copied each entry would leave them dangling.
std::vector<const NodeSpec*> outlook_mail_kinds() {
  std::vector<const NodeSpec*> kinds;
  for (const NodeSpec& kind : node_catalogue()->types) {
    const bool mail = kind.type_id.starts_with("outlook.trigger.") || kind.type_id.starts_with("outlook.action.");
    // The auto-reply trigger shares the trigger prefix but isn't one of the nine, so it's dropped
    // by its full id.
    if (mail && kind.type_id != "outlook.trigger.auto_reply") kinds.push_back(&kind);
  }
  return kinds;
}

// An unknown id marks the test as failed without ending it, and the caller gets a blank spec in
// place of a null dereference.
const NodeSpec& outlook_kind(std::string_view type_id) {
  const NodeSpec* kind = node_catalogue()->find(type_id);
  if (kind == nullptr) ADD_FAILURE() << type_id;
  // Static because the function returns a reference, which must outlive the call.
  static const NodeSpec none;
  return kind != nullptr ? *kind : none;
}

// Collects the ids and the schema and settings pairs in one loop, so verdict i from the single
// validator call belongs to ids[i].
TEST(OutlookKinds, NineInOrderAndAjvAcceptsEachDefault) {
  std::vector<std::string> ids;
  Json cases = Json::array();
  for (const NodeSpec* kind : outlook_mail_kinds()) {
    ids.push_back(kind->type_id);
    cases.push_back({{"schema", kind->config_schema}, {"settings", kind->default_config}});
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"outlook.trigger.new_email", "outlook.action.send", "outlook.action.reply",
                                           "outlook.action.forward", "outlook.action.draft", "outlook.action.move",
                                           "outlook.action.mark_read", "outlook.action.flag",
                                           "outlook.action.attachments"}));
  const auto& types = node_catalogue()->types;
  const auto first = std::ranges::find(types, "outlook.trigger.new_email", &NodeSpec::type_id);
  ASSERT_NE(first, types.end());
  // With the nine standing together at offsets 0 to 8, offset 9 is the auto-reply trigger. The
  // assertion above has to stop the test first if nothing was found, since end can't be advanced.
  EXPECT_EQ((first + 9)->type_id, "outlook.trigger.auto_reply");
  const std::vector<bool> verdicts = testing::ajv_verdicts(cases);
  // Fatal, because the loop below indexes the verdicts by the position of the id.
  ASSERT_EQ(verdicts.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(verdicts[i]) << ids[i];
}

TEST(OutlookKinds, TheTriggerAndTheActions) {
  const NodeSpec& trigger = outlook_kind("outlook.trigger.new_email");
  EXPECT_EQ(trigger.output_fields.size(), 28u);
  EXPECT_EQ(trigger.output_fields.back().name, "service");
  EXPECT_EQ(trigger.default_config["folder"], "Inbox");
  EXPECT_EQ(trigger.config_schema["order"],
            (Json{"folder", "from", "ignore", "subject", "hasAttachment", "unreadOnly", "every", "privateText"}));
  EXPECT_FALSE(trigger.checks_service);
  EXPECT_EQ(trigger.listens, false);
  struct Case {
    const char* id;
    std::int64_t retries;
    const char* scope;
    Testable::Mode testable;
  };
  // The four kinds that produce a message default to no retries, where a repeat could make a
  // second one; the four that work on a message already there default to one. Attachments is the
  // only live one, and asks for read access alone.
  const std::vector<Case> cases = {
      {"outlook.action.send", 0, "Mail.Send", Testable::Mode::describes},
      {"outlook.action.reply", 0, "Mail.Send", Testable::Mode::describes},
      {"outlook.action.forward", 0, "Mail.Send", Testable::Mode::describes},
      {"outlook.action.draft", 0, "Mail.ReadWrite", Testable::Mode::describes},
      {"outlook.action.move", 1, "Mail.ReadWrite", Testable::Mode::describes},
      {"outlook.action.mark_read", 1, "Mail.ReadWrite", Testable::Mode::describes},
      {"outlook.action.flag", 1, "Mail.ReadWrite", Testable::Mode::describes},
      {"outlook.action.attachments", 1, "Mail.Read", Testable::Mode::live},
  };
  for (const auto& c : cases) {
    const NodeSpec& kind = outlook_kind(c.id);
    EXPECT_EQ(kind.default_config["retries"], c.retries) << c.id;
    EXPECT_EQ(kind.scopes, std::vector<std::string>{c.scope}) << c.id;
    EXPECT_EQ(kind.testable.mode, c.testable) << c.id;
    EXPECT_EQ(kind.category, "microsoft") << c.id;
  }
  const NodeSpec& forward = outlook_kind("outlook.action.forward");
  EXPECT_EQ(forward.config_schema["properties"]["body"]["title"], "Note above it");
  EXPECT_EQ(forward.config_schema["properties"]["body"]["maxLength"], 20000);
  EXPECT_EQ(forward.config_schema["properties"]["to"]["title"], "Forward to");
  EXPECT_FALSE(forward.config_schema["properties"]["to"].contains("x-fields"));
  for (const auto& [id, key, value] : std::vector<std::tuple<const char*, const char*, Json>>{
           {"outlook.action.move", "folder", "Archive"},
           {"outlook.action.mark_read", "read", true},
           {"outlook.action.flag", "flagged", true}}) {
    const NodeSpec& kind = outlook_kind(id);
    // Compares the whole object, so a further default setting in one of these three kinds fails
    // here too.
    EXPECT_EQ(kind.default_config, (Json{{key, value}, {"retries", 1}})) << id;
    EXPECT_EQ(kind.config_schema["order"], (Json{key, "retries"})) << id;
    EXPECT_TRUE(kind.passes_on) << id;
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(kind.output_fields.size(), 1u) << id;
    EXPECT_EQ(kind.output_fields[0].name, "folder") << id;
  }
  EXPECT_EQ(outlook_kind("outlook.action.mark_read").summary, "");
  EXPECT_EQ(outlook_kind("outlook.action.flag").summary, "");
  // Braces around a single string build a one-element array, not a string.
  EXPECT_EQ(outlook_kind("outlook.action.move").config_schema["required"], (Json{"folder"}));
}

}  // namespace
}  // namespace vantrel::nodes
