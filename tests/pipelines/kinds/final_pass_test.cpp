/*
 * Checks the finishing steps that run over node kinds after they are built: they add suggestions,
 * shared settings, help texts, marks and examples, and switch one service off. The tests build
 * small kinds with stand_in, run one step on them in place and compare the changed fields. Two
 * work on a whole catalogue instead, one to see the suggestion steps together through
 * finish_catalogue, the other because switching Jira off touches categories as well as kinds. Many
 * tables mix rows that must change with rows that must stay as they were, so a step that does too
 * much fails as well as one that does too little.
 */
#include "pipelines/kinds/final_pass.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::nodes {
namespace {

using Texts = std::vector<std::string>;

constexpr char kDesktop[] = "local.notify.desktop";
constexpr char kPhone[] = "telegram.action.notify_phone";
constexpr char kFeed[] = "local.notify.feed";
// Only the part the permission names share; a test appends the rest, such as "gmail.modify".
constexpr char kGmailScope[] = "https://www.googleapis.com/auth/";

// Replaces the schema and the defaults that build_node_spec leaves, so a test sees just the
// settings it wrote. Malformed JSON throws in parse and fails the test.
NodeSpec stand_in(std::string type_id, NodeKind kind, const char* schema = R"({"type":"object","properties":{}})",
                  const char* defaults = "{}") {
  NodeSpec spec = build_node_spec(std::move(type_id), "Stand-in", kind);
  spec.config_schema = Json::parse(schema);
  spec.default_config = Json::parse(defaults);
  return spec;
}

// Uses at(), so a missing key throws instead of being added to the schema under test. The
// reference points into the kind, which has to outlive it.
const Json& property(const NodeSpec& kind, const char* key) { return kind.config_schema.at("properties").at(key); }

TEST(FinalPass, PhoneNotificationFollowsTheDesktopOne) {
  struct Case {
    const char* type_id;
    Texts before;
    Texts after;
  };
  // The phone entry goes directly after the desktop one, wherever that stands. A list that already
  // has it is left alone, even with "logic.if" between the two, and a list without a desktop entry
  // gains nothing. The last row keeps the phone kind from suggesting itself.
  const std::vector<Case> cases = {
      {"x.action.a", {kDesktop, "logic.if"}, {kDesktop, kPhone, "logic.if"}},
      {"x.action.a", {"logic.if", kDesktop}, {"logic.if", kDesktop, kPhone}},
      {"x.action.a", {kDesktop, "logic.if", kPhone}, {kDesktop, "logic.if", kPhone}},
      {"x.action.a", {"logic.if"}, {"logic.if"}},
      {"x.action.a", {}, {}},
      {kPhone, {kDesktop}, {kDesktop}},
  };
  for (const auto& c : cases) {
    NodeSpec kind = stand_in(c.type_id, NodeKind::action);
    kind.suggest_next = c.before;
    suggest_phone_notification(kind);
    EXPECT_EQ(kind.suggest_next, c.after) << c.type_id << " " << ::testing::PrintToString(c.before);
  }
}

TEST(FinalPass, TriggersSuggestAFeedWindowAfterTheNotifications) {
  struct Case {
    NodeKind kind;
    Texts before;
    Texts after;
  };
  // The feed goes after the phone entry if there is one, otherwise after the desktop entry,
  // otherwise at the end. In the second row it therefore lands behind the phone entry at the
  // front, not behind the desktop entry at the back. An existing feed entry is neither moved nor
  // doubled, and kinds other than triggers stay as they are.
  const std::vector<Case> cases = {
      {NodeKind::trigger, {kDesktop, kPhone, "logic.if"}, {kDesktop, kPhone, kFeed, "logic.if"}},
      {NodeKind::trigger, {kPhone, "logic.if", kDesktop}, {kPhone, kFeed, "logic.if", kDesktop}},
      {NodeKind::trigger, {kDesktop, "logic.if"}, {kDesktop, kFeed, "logic.if"}},
      {NodeKind::trigger, {"logic.if"}, {"logic.if", kFeed}},
      {NodeKind::trigger, {}, {kFeed}},
      {NodeKind::trigger, {"logic.if", kFeed, kDesktop}, {"logic.if", kFeed, kDesktop}},
      {NodeKind::action, {kDesktop}, {kDesktop}},
      {NodeKind::ai, {}, {}},
  };
  for (const auto& c : cases) {
    NodeSpec kind = stand_in("x.trigger.a", c.kind);
    kind.suggest_next = c.before;
    suggest_feed_window(kind);
    EXPECT_EQ(kind.suggest_next, c.after) << ::testing::PrintToString(c.before);
  }
}

// The two stages together, as the catalogue runs them.
TEST(FinalPass, TriggerWithDesktopNotificationGetsPhoneThenFeed) {
  NodeCatalogue catalogue;
  catalogue.types.push_back(stand_in("x.trigger.a", NodeKind::trigger));
  catalogue.types.back().suggest_next = {kDesktop, "logic.if"};
  catalogue.types.push_back(stand_in("x.action.a", NodeKind::action));
  catalogue.types.back().suggest_next = {kDesktop, "logic.if"};
  finish_catalogue(catalogue);
  // Starting from desktop and "logic.if", the phone entry and the feed both end up between the
  // two, phone first. The action below goes through the same pass and gets the phone entry alone.
  EXPECT_EQ(catalogue.types[0].suggest_next, (Texts{kDesktop, kPhone, kFeed, "logic.if"}));
  EXPECT_EQ(catalogue.types[1].suggest_next, (Texts{kDesktop, kPhone, "logic.if"}));
}

TEST(FinalPass, PrivateKindsGetTheKeepTextOutSetting) {
  struct Case {
    bool private_by_default;
    const char* schema;
    const char* defaults;
    const char* schema_after;
    const char* defaults_after;
  };
  // For a private kind the default ends up true in each row, even over a default of false that was
  // already there. The property and its place in "order" are added only where they are missing.
  // The last row isn't private, and its schema and defaults have to come out unchanged.
  const std::vector<Case> cases = {
      // No "order" list is made.
      {true, R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":""})",
       R"({"type":"object","properties":{"a":{"type":"string"},
           "privateText":{"type":"boolean","title":"Keep text out of run history"}}})",
       R"({"a":"","privateText":true})"},
      {true, R"({"type":"object","order":["a"],"properties":{"a":{"type":"string"}}})", R"({"privateText":false})",
       R"({"type":"object","order":["a","privateText"],"properties":{"a":{"type":"string"},
           "privateText":{"type":"boolean","title":"Keep text out of run history"}}})",
       R"({"privateText":true})"},
      // A builder's own property and place in the order stay.
      {true,
       R"({"type":"object","order":["privateText","a"],"properties":{"privateText":{"type":"boolean","title":"Mine"}}})",
       "{}",
       R"({"type":"object","order":["privateText","a"],"properties":{"privateText":{"type":"boolean","title":"Mine"}}})",
       R"({"privateText":true})"},
      {false, R"({"type":"object","order":["a"],"properties":{}})", "{}",
       R"({"type":"object","order":["a"],"properties":{}})", "{}"},
  };
  for (const auto& c : cases) {
    NodeSpec kind = stand_in("x.trigger.a", NodeKind::trigger, c.schema, c.defaults);
    kind.private_by_default = c.private_by_default;
    add_private_text_setting(kind);
    // The order of an array counts in JSON equality, so "privateText" has to be the last entry of
    // "order" and not merely be in it.
    EXPECT_EQ(kind.config_schema, Json::parse(c.schema_after)) << c.schema;
    EXPECT_EQ(kind.default_config, Json::parse(c.defaults_after)) << c.schema;
  }
}

TEST(FinalPass, ServiceActionsSendAsTheirServiceBox) {
  struct Case {
    const char* type_id;
    NodeKind kind;
    std::optional<std::string> links_from;
  };
  // The longer "outlook.calendar" has to be told apart from "outlook", or calendar events would be
  // linked to the mail account. "xx.action.post" shows that "x" must match as a whole part and not
  // as the start of a longer one. The kind decides too: an id with ".action." in it gets no link
  // when the node is a trigger or an AI step.
  const std::vector<Case> cases = {
      {"gmail.action.send", NodeKind::action, "google.gmail"},
      {"sheets.action.append", NodeKind::action, "google.drive"},
      {"outlook.calendar.action.create_event", NodeKind::action, "microsoft.calendar"},
      {"outlook.action.send", NodeKind::action, "microsoft.outlook"},
      {"fastmail.action.reply", NodeKind::action, "fastmail.account"},
      {"asana.action.create_task", NodeKind::action, "asana.tasks"},
      {"x.action.post", NodeKind::action, "x.account"},
      {"gmail.trigger.new_email", NodeKind::trigger, std::nullopt},
      {"gmail.action.odd", NodeKind::ai, std::nullopt},
      {"local.file.write", NodeKind::action, std::nullopt},
      {"jira.action.comment", NodeKind::action, std::nullopt},
      {"xx.action.post", NodeKind::action, std::nullopt},
  };
  for (const auto& c : cases) {
    NodeSpec kind = stand_in(c.type_id, c.kind);
    // One input is there from the start, so the checks below can see that the account input is
    // added behind it and doesn't replace it.
    kind.inputs = {{"in", "Input", PortType::any}};
    link_sending_account(kind);
    EXPECT_EQ(kind.links_from, c.links_from) << c.type_id;
    // Stops the test on a wrong size, since the checks below read inputs[1]. Rows without a link
    // leave the loop before that.
    ASSERT_EQ(kind.inputs.size(), c.links_from ? 2u : 1u) << c.type_id;
    if (!c.links_from) continue;
    EXPECT_EQ(kind.inputs[1].id, "via");
    EXPECT_EQ(kind.inputs[1].label, "Sends as");
    EXPECT_EQ(kind.inputs[1].data_type, PortType::account);
  }
}

// Problems about "app" and "req" while they are blank; "code" must not be "x".
std::vector<std::string> app_and_req_named(const Json& settings) {
  // value() returns the fallback for a missing key, so a setting that is absent counts as blank,
  // just like an empty one.
  std::vector<std::string> problems;
  if (settings.value("app", "").empty()) problems.emplace_back("Name the app.");
  if (settings.value("req", "").empty()) problems.emplace_back("Fill req.");
  // The rows for "swap" and "code" rest on "x" being the text that is tried in a blank setting.
  // With another trial text this problem would not appear, and they would no longer test a new
  // problem turning up.
  if (settings.value("swap", "") == "x") problems.emplace_back("Not x.");
  if (settings.value("code", "") == "x") problems.emplace_back("Not x.");
  return problems;
}
std::vector<std::string> nothing_wrong(const Json&) { return {}; }

TEST(FinalPass, TextSettingsTheKindCantDoWithoutAreRequired) {
  constexpr const char* kSchema = R"({"type":"object","required":["req"],"properties":{
      "app":{"type":"string"},
      "req":{"type":"string"},
      "other":{"type":"string"},
      "needed":{"type":"string","needed":true},
      "choice":{"type":"string","enum":["","a"]},
      "filled":{"type":"string"},
      "absent":{"type":"string"},
      "count":{"type":"integer"},
      "swap":{"type":"string"}}})";
  constexpr const char* kDefaults =
      R"({"app":"","req":"","other":"","needed":"","choice":"","filled":"zoom","count":0,"swap":""})";
  NodeSpec kind = stand_in("x.trigger.a", NodeKind::trigger, kSchema, kDefaults);
  // On the defaults this reports two problems, "Name the app." and "Fill req.". Filling "app"
  // removes the first, so "app" gets the mark. Filling "req" removes the second, but "req" is
  // already in the schema's "required" list and needs no mark.
  kind.validate = app_and_req_named;
  infer_required_settings(kind);
  const std::map<std::string, bool> expected = {
      {"app", true},
      {"req", false},
      {"other", false},
      {"needed", false},
      {"choice", false},
      {"filled", false},
      {"absent", false},
      {"count", false},
      // Filling it gives a new problem, but it does not remove one.
      {"swap", false},
  };
  for (const auto& [key, required] : expected) {
    // Looks only at whether the mark is there, since a mark set to false would still be a change
    // to the schema. Its value is checked further down.
    EXPECT_EQ(property(kind, key.c_str()).contains("x-required"), required) << key;
  }

  // Filled, "code" swaps a problem of the defaults for another: still needed.
  NodeSpec swapping = stand_in("x.action.a", NodeKind::action,
                               R"({"type":"object","properties":{"app":{"type":"string"},"code":{"type":"string"}}})",
                               R"({"app":"","code":"","req":"y"})");
  // The defaults give "Name the app." and "Write the code."; "req" is filled with "y" to keep its
  // problem out. With "x" in "code" the result is "Name the app." and "Not x.", still two
  // problems. Counting them would miss the change, so the step has to see that one of the first
  // two is gone.
  swapping.validate = [](const Json& settings) {
    std::vector<std::string> problems = app_and_req_named(settings);
    if (settings.value("code", "").empty()) problems.emplace_back("Write the code.");
    return problems;
  };
  infer_required_settings(swapping);
  EXPECT_EQ(property(swapping, "code").at("x-required"), true);
  EXPECT_EQ(property(swapping, "app").at("x-required"), true);

  // Defaults the kind finds nothing wrong with mark nothing; nor does a kind without validate.
  for (ValidateOperation validate : {static_cast<ValidateOperation>(nothing_wrong), ValidateOperation{}}) {
    NodeSpec fine = stand_in("x.trigger.a", NodeKind::trigger, kSchema, kDefaults);
    fine.validate = validate;
    infer_required_settings(fine);
    // Compares the whole schema, so a mark on any property fails the test, not only one on those
    // named in the table above.
    EXPECT_EQ(fine.config_schema, Json::parse(kSchema));
  }
}

TEST(FinalPass, SharedSettingsGetTheirHelpText) {
  constexpr const char* kSchema = R"({"type":"object","properties":{
      "retries":{"type":"integer"},
      "confirm":{"type":"boolean","description":"Own words."},
      "practice":{"type":"boolean"},
      "privateText":{"type":"boolean"},
      "every":{"type":"string","enum":["5"]}}})";
  struct Case {
    NodeKind kind;
    const char* category;
    const char* schema;
    bool every_described;
  };
  // "every" gets its text only on a trigger, outside the "local" and "logic" categories, and only
  // when it offers fixed choices. Each of the four false rows breaks one of these conditions, so a
  // failure points at the one that was lost.
  const std::vector<Case> cases = {
      {NodeKind::trigger, "slack", kSchema, true},
      {NodeKind::trigger, "local", kSchema, false},
      {NodeKind::trigger, "logic", kSchema, false},
      {NodeKind::action, "slack", kSchema, false},
      {NodeKind::trigger, "slack", R"({"type":"object","properties":{"every":{"type":"string"}}})", false},
  };
  for (const auto& c : cases) {
    NodeSpec kind = stand_in("x.trigger.a", c.kind, c.schema);
    kind.category = c.category;
    add_shared_help_texts(kind);
    EXPECT_EQ(property(kind, "every").contains("description"), c.every_described) << c.category;
    // Compares pointers, not text, which works because the rows hold kSchema itself. The last
    // row's schema has nothing but "every", and property() would throw on the other keys.
    if (c.schema != kSchema) continue;
    EXPECT_EQ(property(kind, "retries").at("description"),
              "How many more times a failed call is tried, after a pause (network errors, the service being busy). "
              "A setting the service refuses isn't tried again.");
    // The one setting here that comes with a description, which shows that words already present
    // are not overwritten.
    EXPECT_EQ(property(kind, "confirm").at("description"), "Own words.");
    EXPECT_EQ(property(kind, "practice").at("description"),
              "The run log shows what it would do; nothing is sent or changed.");
    EXPECT_EQ(property(kind, "privateText").at("description"),
              "Run history keeps what each step did, without the text (message bodies, AI answers). Senders, "
              "subjects and IDs stay.");
  }
  NodeSpec kind = stand_in("x.trigger.a", NodeKind::trigger, kSchema);
  kind.category = "slack";
  add_shared_help_texts(kind);
  EXPECT_EQ(property(kind, "every").at("description"),
            "How often Vantrel asks for something new, while it's running. Sooner finds it sooner, with more calls "
            "to the service.");
  // An "every" that already has words keeps them.
  NodeSpec own =
      stand_in("x.trigger.a", NodeKind::trigger,
               R"({"type":"object","properties":{"every":{"type":"string","enum":["5"],"description":"Mine."}}})");
  own.category = "slack";
  add_shared_help_texts(own);
  EXPECT_EQ(property(own, "every").at("description"), "Mine.");
}

TEST(FinalPass, WantedTextSettingsOfStepsGetTestExamples) {
  struct Case {
    const char* type_id;
    NodeKind kind;
    const char* key;
    const char* property;
    std::optional<std::string> example;  // with the key in "required"
  };
  const char* text = R"({"type":"string"})";
  const std::vector<Case> cases = {
      {"whatsapp.action.text", NodeKind::action, "to", text, "+1 202 555 0143"},
      {"github.action.create_issue", NodeKind::action, "to", text, "alex@example.com"},
      {"github.action.create_issue", NodeKind::action, "title", text, "Example issue from a Vantrel test"},
      {"notion.action.create_item", NodeKind::action, "title", text, "Weekly review"},
      {"outlook.calendar.action.create_event", NodeKind::action, "title", text, "Team sync"},
      {"slack.action.post", NodeKind::action, "title", text, "Call the bank back"},
      {"todoist.action.create_task", NodeKind::action, "name", text, "Call the bank back"},
      {"slack.action.reply", NodeKind::action, "text", text, "Thanks, that works for me."},
      {"drive.action.reply_comment", NodeKind::action, "body", text, "Thanks, that works for me."},
      {"instagram.action.reply_comment", NodeKind::action, "text", text, "Thanks, that works for me."},
      {"gmail.action.send", NodeKind::action, "body", text, "Hello from a Vantrel test."},
      {"local.clipboard.set", NodeKind::action, "text", text, "Copied by a Vantrel test"},
      {"slack.action.post", NodeKind::action, "text", text, "Hello from a Vantrel test."},
      {"calendar.action.create_event", NodeKind::action, "start", text, "2026-10-30 14:00"},
      {"todoist.action.create_task", NodeKind::action, "start", text, std::nullopt},
      {"github.action.add_labels", NodeKind::action, "labels", text, "bug"},
      {"github.action.comment", NodeKind::action, "repo", text, "octocat/hello-world"},
      {"sheets.action.find", NodeKind::action, "findColumn", text, "Email"},
      {"notion.action.update_item", NodeKind::action, "properties", text, "Status: Done"},
      {"trello.action.create_card", NodeKind::action, "board", text, "Roadmap"},
      {"trello.action.create_card", NodeKind::action, "list", text, "To do"},
      {"asana.action.create_task", NodeKind::action, "due", text, "2026-10-30"},
      {"slack.action.post", NodeKind::action, "due", text, std::nullopt},
      {"ai.cloud", NodeKind::ai, "prompt", text, "Summarize this in two sentences."},
      {"ai.summarize", NodeKind::ai, "prompt", text, "Is this urgent? Answer yes or no."},
      {"mcp.tool", NodeKind::action, "prompt", text, std::nullopt},
      {"whatsapp.action.template", NodeKind::action, "template", text, "hello_world"},
      {"slack.action.post", NodeKind::action, "unknown", text, std::nullopt},
      // Service choices, fixed choices and other types are never filled in.
      {"slack.action.post", NodeKind::action, "text", R"({"type":"string","x-choices":{"source":"slack"}})",
       std::nullopt},
      {"slack.action.post", NodeKind::action, "text", R"({"type":"string","format":"slackChannel"})", std::nullopt},
      {"slack.action.post", NodeKind::action, "text", R"({"type":"string","enum":["a"]})", std::nullopt},
      {"slack.action.post", NodeKind::action, "text", R"({"type":"integer"})", std::nullopt},
      // Only steps get examples.
      {"slack.trigger.message", NodeKind::trigger, "text", text, std::nullopt},
      {"slack.action.post", NodeKind::logic, "text", text, std::nullopt},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal ones in fmt, and each "{}" takes the next argument, so the key is
    // passed twice: once for "required" and once as the property's name. Being required is what
    // makes the setting wanted in these rows.
    const std::string schema =
        fmt::format(R"({{"type":"object","required":["{}"],"properties":{{"{}":{}}}}})", c.key, c.key, c.property);
    NodeSpec kind = stand_in(c.type_id, c.kind, schema.c_str());
    add_test_examples(kind);
    const Json& p = property(kind, c.key);
    // Turns a missing "x-example" into nullopt, so one comparison covers both the rows that expect
    // a text and those that expect none.
    EXPECT_EQ(p.contains("x-example") ? std::optional(p.at("x-example").get<std::string>()) : std::nullopt, c.example)
        << c.type_id << " " << c.key << " " << c.property;
  }
}

TEST(FinalPass, ExampleGroupsAndWhatCountsAsWanted) {
  // "add" and "remove" are not required, yet both get the group "labels", and only "add" gets an
  // example. "note" is neither in a group nor required, so it gets nothing. "own" is required but
  // keeps the example it came with.
  NodeSpec label = stand_in("gmail.action.label", NodeKind::action,
                            R"({"type":"object","properties":{"add":{"type":"string"},"remove":{"type":"string"},
                                "note":{"type":"string"},"marked":{"type":"string","x-required":true},
                                "own":{"type":"string","x-example":"Mine"}},"required":["own"]})");
  add_test_examples(label);
  EXPECT_EQ(property(label, "add").at("x-exampleGroup"), "labels");
  EXPECT_EQ(property(label, "remove").at("x-exampleGroup"), "labels");
  EXPECT_EQ(property(label, "add").at("x-example"), "Receipts");
  EXPECT_FALSE(property(label, "remove").contains("x-example"));
  EXPECT_FALSE(property(label, "note").contains("x-exampleGroup"));
  EXPECT_FALSE(property(label, "note").contains("x-example"));
  EXPECT_EQ(property(label, "own").at("x-example"), "Mine");

  // An x-required "text" is wanted; a group member the kind lacks is not made.
  NodeSpec update = stand_in("asana.action.update_task", NodeKind::action,
                             R"({"type":"object","properties":{"name":{"type":"string"},
                                 "title":{"type":"string","x-required":true}}})");
  // "name" gets its example through the group "change" and "title" through its x-required mark, so
  // the two ways of being wanted are seen side by side in one kind.
  add_test_examples(update);
  EXPECT_EQ(property(update, "name").at("x-exampleGroup"), "change");
  EXPECT_EQ(property(update, "name").at("x-example"), "Call the bank back");
  EXPECT_EQ(property(update, "title").at("x-example"), "Call the bank back");
  // Guards against writing through operator[], which would add an empty "due" to the schema just
  // by asking for it.
  EXPECT_FALSE(update.config_schema.at("properties").contains("due"));
}

TEST(FinalPass, RestrictedOutputMarksEveryField) {
  const FieldDoc plain{.name = "a", .about = "A", .example = "1", .kind = FieldKind::text};
  FieldDoc marked = plain;
  marked.name = "b";
  marked.mark = PrivateKind::clipboard;

  NodeSpec restricted = stand_in("x.trigger.a", NodeKind::trigger);
  // There are two entries on purpose: the mark has to come from the first, so serverLogs must not
  // show up on any field.
  restricted.restricted = {{PrivateKind::othersMessages, std::nullopt, std::string("fromMe")},
                           {PrivateKind::serverLogs, std::nullopt, std::nullopt}};
  restricted.output_fields = {plain, marked};
  restricted.own_fields = {plain};
  mark_restricted_fields(restricted);
  // Holds for "b" as well, whose own clipboard mark is replaced. Fields in own_fields are not part
  // of this and stay unmarked.
  for (const auto& field : restricted.output_fields) EXPECT_EQ(field.mark, PrivateKind::othersMessages) << field.name;
  EXPECT_FALSE(restricted.own_fields[0].mark);

  NodeSpec free = stand_in("x.trigger.a", NodeKind::trigger);
  free.output_fields = {plain, marked};
  mark_restricted_fields(free);
  EXPECT_FALSE(free.output_fields[0].mark);
  // Without a restriction the step must not clear anything, so a mark set on a single field
  // survives.
  EXPECT_EQ(free.output_fields[1].mark, PrivateKind::clipboard);

  NodeSpec no_fields = stand_in("x.trigger.a", NodeKind::trigger);
  no_fields.restricted = restricted.restricted;
  mark_restricted_fields(no_fields);
  EXPECT_TRUE(no_fields.output_fields.empty());
}

TEST(FinalPass, OwnGoogleClientForGmailPermissions) {
  const std::string modify = std::string(kGmailScope) + "gmail.modify";
  const std::string send = std::string(kGmailScope) + "gmail.send";
  struct Case {
    const char* category;
    std::optional<std::string> provider;
    Texts scopes;
    Texts maybe_scopes;
    bool needs_own_client;
  };
  // The provider, when set, counts before the category: "local" with provider "google" needs an
  // own client, while "google" with provider "mail" doesn't. A permission listed under
  // maybe_scopes counts like one under scopes. Permission to send is not enough by itself, and
  // neither is an empty list.
  const std::vector<Case> cases = {
      {"google", std::nullopt, {}, {modify}, true},
      {"google", "google", {send}, {}, false},
      {"local", "google", {"https://mail.google.com/"}, {}, true},
      {"google", "mail", {modify}, {}, false},
      {"microsoft", std::nullopt, {modify}, {}, false},
      {"google", std::nullopt, {}, {}, false},
  };
  for (const auto& c : cases) {
    NodeSpec kind = stand_in("x.action.a", NodeKind::action);
    kind.category = c.category;
    kind.provider = c.provider;
    kind.scopes = c.scopes;
    kind.maybe_scopes = c.maybe_scopes;
    // Starts from the opposite of the expected value, so a row passes only if the step writes the
    // field, for false as well as for true.
    kind.needs_own_client = !c.needs_own_client;
    set_client_and_email_version(kind);
    EXPECT_EQ(kind.needs_own_client, c.needs_own_client) << c.category << " " << c.provider.value_or("-");
  }
}

TEST(FinalPass, GmailKindsNameTheirEmailAccountVersion) {
  // The two versions don't always share the last part of the name: "starred" becomes "flagged",
  // "star" becomes "flag" and "label" becomes "move". A Gmail kind with no counterpart, like
  // "trash", gets none.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"gmail.trigger.new_email", "mail.trigger.new_email"},
      {"gmail.trigger.starred", "mail.trigger.flagged"},
      {"gmail.action.label", "mail.action.move"},
      {"gmail.action.star", "mail.action.flag"},
      {"gmail.action.attachments", "mail.action.attachments"},
      {"gmail.action.trash", std::nullopt},
      {"outlook.action.send", std::nullopt},
  };
  for (const auto& [type_id, version] : cases) {
    NodeSpec kind = stand_in(type_id, NodeKind::action);
    // Set beforehand so the rows expecting nullopt prove that an old value is cleared and not just
    // left unset. All rows are built as actions, the trigger ids too, so the result has to follow
    // from the type id.
    kind.email_version = "set.by.builder";
    set_client_and_email_version(kind);
    EXPECT_EQ(kind.email_version, version) << type_id;
  }
}

TEST(FinalPass, JiraIsSwitchedOff) {
  NodeCatalogue catalogue;
  for (const char* id : {"local", "jira", "linear"})
    catalogue.categories.push_back({id, id, std::nullopt, std::nullopt});
  catalogue.types.push_back(stand_in("jira.action.comment", NodeKind::action));
  catalogue.types.back().category = "jira";
  // The labels are one short: the last value goes with its missing label.
  catalogue.types.push_back(stand_in("x.trigger.quiet", NodeKind::trigger, R"({"type":"object","properties":{
      "taskLinks":{"type":"string","enum":["asana","jira","linear","notion"],"enumLabels":["Asana","Jira","Linear"]}}})"));
  catalogue.types.back().category = "local";
  // Has no "enumLabels" at all. Such a list is left alone, so "jira" is still among its values at
  // the end.
  catalogue.types.push_back(stand_in("x.trigger.plain", NodeKind::trigger, R"({"type":"object","properties":{
      "taskLinks":{"type":"string","enum":["asana","jira"]}}})"));

  switch_jira_off(catalogue);
  ASSERT_EQ(catalogue.categories.size(), 2u);
  EXPECT_EQ(catalogue.categories[0].id, "local");
  EXPECT_EQ(catalogue.categories[1].id, "linear");
  // The category is removed, but the kind stays in the catalogue and is only hidden, so looking it
  // up by its id still works.
  ASSERT_NE(catalogue.find("jira.action.comment"), nullptr);
  EXPECT_TRUE(catalogue.find("jira.action.comment")->hidden);
  EXPECT_FALSE(catalogue.types[1].hidden);
  EXPECT_EQ(property(catalogue.types[1], "taskLinks"),
            Json::parse(R"({"type":"string","enum":["asana","linear"],"enumLabels":["Asana","Linear"]})"));
  EXPECT_EQ(property(catalogue.types[2], "taskLinks"), Json::parse(R"({"type":"string","enum":["asana","jira"]})"));
}

}  // namespace
}  // namespace vantrel::nodes
