/*
 * Pins how a node kind's record is built, named and written as JSON text. The tests make records
 * with build_node_spec, change members by hand, and compare the text from node_spec_json and
 * write_json in full, so a renamed key, a moved key or an extra one fails. Separate tests fix the
 * number behind each port type, the bit behind each privacy mark, the null form of a category's
 * absent texts, and the rule that mark_private skips empty texts. The tests share no state and can
 * run in any order.
 */
#include "pipelines/kinds/node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::nodes {
namespace {

TEST(BuildNodeSpec, ActionsAndApprovalsDescribeWhenTestedOthersRunLive) {
  // Kinds are walked by number, 0 to 10, so a kind numbered 11 or higher is not checked until this
  // bound is raised. The number is printed on failure because it identifies the kind that broke.
  for (int k = 0; k <= 10; ++k) {
    const auto kind = static_cast<NodeKind>(k);
    const NodeSpec spec = build_node_spec("x.y", "X", kind);
    // build_node_spec picks the test mode from the kind alone here: the id and name are the same
    // in each round. Action and approval must come out as describes, the other nine as live.
    const bool describes = kind == NodeKind::action || kind == NodeKind::approval;
    EXPECT_EQ(spec.testable.mode, describes ? Testable::Mode::describes : Testable::Mode::live) << k;
  }
}

// The registry's written form of a record with nothing but defaults.
TEST(NodeSpecJson, DefaultRecordGolden) {
  // Only id, name and kind are given, so the rest of the expected text is the defaults. Empty
  // lists are written as [] and absent single values as null; no key is dropped at the top level.
  // The record's own keys keep a fixed order, while keys inside configSchema come out sorted,
  // "properties" before "type".
  const NodeSpec spec = build_node_spec("microsoft.todo", "Microsoft To Do", NodeKind::service);
  EXPECT_EQ(write_json(node_spec_json(spec)),
            R"({"typeId":"microsoft.todo","name":"Microsoft To Do","description":"","kind":"service",)"
            R"("category":"local","icon":"dot","inputs":[],"outputs":[],)"
            R"("configSchema":{"properties":{},"type":"object"},"defaultConfig":{},"suggestNext":[],"summary":"",)"
            R"("keywords":[],"provider":null,"hidden":false,"mergesInputs":false,"scopes":[],"maybeScopes":[],)"
            R"("portLabelKeys":[],"pollCost":null,"restricted":[],"sendsOut":false,"linksFrom":null,"cost":null,)"
            R"("testable":"live","privateByDefault":false,"runsAgain":false,"standsAlone":false,)"
            R"("outputFields":[],"ownFields":[],"passesOn":false,"needsOwnClient":false,"emailVersion":null,)"
            R"("moreFields":null})");
}

// Fits the member poll_interval, which takes the settings and may return no interval. 300'000 ms
// is 5 minutes. The value itself is never compared, since the function must leave no trace in the
// JSON.
std::optional<std::uint64_t> every_five_minutes(const Json&) { return 300'000; }

// Every member filled; what stays on this side (operations, derivations,
// JSON examples, trigger flags) must not show.
TEST(NodeSpecJson, FullRecordGolden) {
  NodeSpec spec = build_node_spec("slack.trigger.new_message", "New Slack message", NodeKind::trigger);
  spec.description = "Starts when a message arrives.";
  spec.category = "slack";
  spec.icon = "chat";
  spec.inputs = {{"account", "Account", PortType::account}};
  spec.outputs = {{"out", "Message", PortType::message}, {"other", "Other", PortType::calendarEvent}};
  // The keys are given as type, required, properties, and the expected text has them as
  // properties, required, type. The same sorting turns every, channel into channel, every in the
  // default settings below.
  spec.config_schema = Json::parse(R"({"type":"object","required":["channel"],"properties":{"channel":{"type":"string"}}})");
  spec.default_config = Json::parse(R"({"every":"5","channel":""})");
  spec.suggest_next = {"logic.if", "local.notify.desktop"};
  spec.summary = "In {channel}";
  spec.keywords = {"chat", "message"};
  spec.provider = "slack";
  spec.hidden = true;
  spec.merges_inputs = true;
  spec.scopes = {"channels:history"};
  spec.maybe_scopes = {"groups:history"};
  // Each pair is written as a two-element array, ["other","otherLabel"], not as an object keyed by
  // port id.
  spec.port_label_keys = {{"other", "otherLabel"}};
  // 1440 * 50 is 72000, which appears as freePerDay in the expected text.
  spec.poll_cost = PollCost{"Slack", "requests", 1, 2, "message", true, 1440 * 50, true, true};
  // One restriction has a setting as its condition, one an output, one neither. An absent
  // condition loses its key altogether, unlike the top-level members, which are written as null:
  // the third entry is just {"mark":"tabTitles"}.
  spec.restricted = {Restriction{PrivateKind::othersMessages, std::pair<std::string, Json>{"mine", true}, std::nullopt},
                     Restriction{PrivateKind::serverLogs, std::nullopt, std::string("fromMe")},
                     Restriction{PrivateKind::tabTitles, std::nullopt, std::nullopt}};
  spec.sends_out = true;
  spec.links_from = "slack.service";
  spec.cost = Cost{"Slack", {{"Per message", "$0.01"}}, "Only paid plans."};
  // A refusal to test carries its reason, so it is written as the object {"no":"..."}, where the
  // live mode is the plain string "live". Readers of this key have to accept both shapes.
  spec.testable = Testable::no("It needs a live message.");
  spec.private_by_default = true;
  spec.runs_again = true;
  spec.stands_alone = true;
  // This field has a privacy mark and the next has none, so the two together show that "mark" is
  // written when set and left out otherwise.
  FieldDoc at{"at", "When it was sent", "1793100600000", FieldKind::time, false, PrivateKind::connections,
              std::nullopt, std::nullopt};
  // The derivation and the JSON example "[1]" are filled here so that a leak of either one would
  // change the compared text. The field's entry must end after mayBeEmpty.
  FieldDoc when{"when", "When, easy to read", "Tue 27 Oct, 14:30", FieldKind::text, true, std::nullopt,
                DerivedTime{DerivedTimeKind::easy, "at", ""}, std::string("[1]")};
  spec.output_fields = {at, when};
  spec.own_fields = {FieldDoc{"today.date", "Today", "2026-10-27", FieldKind::date, false, {}, {}, {}}};
  spec.passes_on = true;
  spec.needs_own_client = true;
  spec.email_version = "mail.trigger.new_email";
  spec.more_fields = "Also the whole message.";
  // From here to own_thread the members have no key in the expected text. Adding one of them to
  // the written form means changing both golden strings in this file and the one for the Microsoft
  // service kind.
  spec.poll_interval = every_five_minutes;
  spec.checks_service = true;
  spec.link_field = "url";
  spec.listens = false;
  spec.own_thread = true;

  // The comparison is on text, not on parsed JSON, so key order and the lack of spaces count too.
  // Lists keep the order they were given in: "logic.if" stays before "local.notify.desktop".
  EXPECT_EQ(write_json(node_spec_json(spec)),
            R"({"typeId":"slack.trigger.new_message","name":"New Slack message",)"
            R"("description":"Starts when a message arrives.","kind":"trigger","category":"slack","icon":"chat",)"
            R"("inputs":[{"id":"account","label":"Account","dataType":"account"}],)"
            R"("outputs":[{"id":"out","label":"Message","dataType":"message"},)"
            R"({"id":"other","label":"Other","dataType":"calendarEvent"}],)"
            R"("configSchema":{"properties":{"channel":{"type":"string"}},"required":["channel"],"type":"object"},)"
            R"("defaultConfig":{"channel":"","every":"5"},"suggestNext":["logic.if","local.notify.desktop"],)"
            R"("summary":"In {channel}","keywords":["chat","message"],"provider":"slack","hidden":true,)"
            R"("mergesInputs":true,"scopes":["channels:history"],"maybeScopes":["groups:history"],)"
            R"("portLabelKeys":[["other","otherLabel"]],)"
            R"("pollCost":{"service":"Slack","unit":"requests","perCheck":1,"perItem":2,"item":"message",)"
            R"("perFile":true,"freePerDay":72000,"estimate":true,"perMinute":true},)"
            R"("restricted":[{"mark":"othersMessages","unlessSetting":["mine",true]},)"
            R"({"mark":"serverLogs","unlessOutput":"fromMe"},{"mark":"tabTitles"}],)"
            R"("sendsOut":true,"linksFrom":"slack.service",)"
            R"("cost":{"billedBy":"Slack","prices":[["Per message","$0.01"]],"note":"Only paid plans."},)"
            R"("testable":{"no":"It needs a live message."},"privateByDefault":true,"runsAgain":true,)"
            R"("standsAlone":true,"outputFields":[)"
            R"({"name":"at","about":"When it was sent","example":"1793100600000","kind":"time","mayBeEmpty":false,)"
            R"("mark":"connections"},)"
            R"({"name":"when","about":"When, easy to read","example":"Tue 27 Oct, 14:30","kind":"text",)"
            R"("mayBeEmpty":true}],)"
            R"("ownFields":[{"name":"today.date","about":"Today","example":"2026-10-27","kind":"date",)"
            R"("mayBeEmpty":false}],"passesOn":true,"needsOwnClient":true,)"
            R"("emailVersion":"mail.trigger.new_email","moreFields":"Also the whole message."})");
}

TEST(NodeSpecJson, EnumerationNamesAndPrivacyBits) {
  // The order of this list matters: each entry must stand at the index equal to its enumerator's
  // number, from any at 0 to deployment at 14.
  const std::vector<std::pair<PortType, const char*>> ports = {
      {PortType::any, "any"},         {PortType::event, "event"},     {PortType::text, "text"},
      {PortType::json, "json"},       {PortType::file, "file"},       {PortType::account, "account"},
      {PortType::email, "email"},     {PortType::comment, "comment"}, {PortType::calendarEvent, "calendarEvent"},
      {PortType::task, "task"},       {PortType::message, "message"}, {PortType::alert, "alert"},
      {PortType::logEntry, "logEntry"}, {PortType::image, "image"},   {PortType::deployment, "deployment"},
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Catches an enumerator inserted in the middle or moved, which would shift the numbers after
    // it. A new port type belongs at the end, in the enumeration and in this list.
    EXPECT_EQ(static_cast<std::size_t>(ports[i].first), i);
    EXPECT_EQ(port_type_name(ports[i].first), ports[i].second);
  }
  // For field kinds just the written names are fixed; their numbers are not compared.
  const std::vector<std::pair<FieldKind, const char*>> kinds = {
      {FieldKind::text, "text"}, {FieldKind::longText, "longText"}, {FieldKind::time, "time"},
      {FieldKind::date, "date"}, {FieldKind::number, "number"},     {FieldKind::yesNo, "yesNo"},
      {FieldKind::list, "list"}, {FieldKind::link, "link"},         {FieldKind::email, "email"},
      {FieldKind::object, "object"},
  };
  for (const auto& [kind, name] : kinds) EXPECT_EQ(field_kind_name(kind), name);
  // Parked runs keep these bits: they never change.
  const std::vector<std::tuple<PrivateKind, PrivacyMarks, const char*>> marks = {
      {PrivateKind::othersMessages, 1, "othersMessages"}, {PrivateKind::connections, 2, "connections"},
      {PrivateKind::clipboard, 4, "clipboard"},           {PrivateKind::tabTitles, 8, "tabTitles"},
      {PrivateKind::serverLogs, 16, "serverLogs"},
  };
  // Each mark is its own power of two, so several fit in one value without clashing:
  // othersMessages and clipboard together give 1 + 4 = 5. A new mark needs the next free bit, 32.
  for (const auto& [kind, bit, name] : marks) {
    EXPECT_EQ(private_bit(kind), bit);
    EXPECT_EQ(private_kind_name(kind), name);
  }
}

TEST(NodeCategoryJson, AbsentTextsAreNull) {
  // The keys "coming" and "note" stay in the text with null when there is nothing to say, so a
  // reader can rely on finding them.
  const NodeCategory plain{"local", "This computer", std::nullopt, std::nullopt};
  EXPECT_EQ(write_json(node_category_json(plain)), R"({"id":"local","label":"This computer","coming":null,"note":null})");
  const NodeCategory noted{"x", "X (Twitter)", "Soon.", "Paid API."};
  // The raw string needs the delimiter json because the label ends in a bracket followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(write_json(node_category_json(noted)),
            R"json({"id":"x","label":"X (Twitter)","coming":"Soon.","note":"Paid API."})json");
}

TEST(MarkPrivate, KeepsNonEmptyTextsInOrder) {
  std::vector<std::string> hidden;
  // An empty text adds no entry, whether the list is still empty, as here, or already filled, as
  // in the last call below.
  mark_private(hidden, "");
  EXPECT_TRUE(hidden.empty());
  mark_private(hidden, "Bearer abc");
  mark_private(hidden, "host.example");
  mark_private(hidden, "");
  EXPECT_EQ(hidden, (std::vector<std::string>{"Bearer abc", "host.example"}));
}

}  // namespace
}  // namespace vantrel::nodes
