/*
 * Checks the shared pieces that node kinds use to build their settings. Some add properties to a
 * schema and their defaults in place, such as retries or the confirm and practice switches; others
 * read a schema or settings back, to find the polling interval, spot fields filled from a service,
 * or list properties in display order. The rest tell Gmail permissions apart and build a Microsoft
 * service kind.
 */
#include "pipelines/kinds/settings_pieces.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::nodes {
namespace {

TEST(WithRetries, ReplacesThePropertyAndAppendsToAnExistingOrder) {
  // The schema already has a "retries" of another type and lists it in its order, so the test
  // shows both effects at once: the property is replaced as a whole, and the name is appended
  // without looking for it first.
  Json schema = Json::parse(R"({"type":"object","order":["a","retries"],"properties":{"retries":{"type":"string"}}})");
  Json defaults = Json::object();
  with_retries(schema, defaults, 1);
  EXPECT_EQ(schema["properties"]["retries"],
            Json::parse(R"({"type":"integer","title":"Retries on failure","minimum":0,"maximum":5})"));
  // The name now stands twice in the order. property_display_order lists a repeated key once, at
  // its first place.
  EXPECT_EQ(schema["order"], Json::parse(R"(["a","retries","retries"])"));
  EXPECT_EQ(defaults, Json::parse(R"({"retries":1})"));

  // Without an order none is created. The defaults are the same object as before, so the 1 from
  // the first call is overwritten by 0.
  Json unordered = Json::parse(R"({"type":"object","properties":{}})");
  with_retries(unordered, defaults, 0);
  EXPECT_FALSE(unordered.contains("order"));
  EXPECT_EQ(defaults["retries"], 0);
}

TEST(WithConfirmAndPractice, AsksFirstAndDoesForRealByDefault) {
  Json schema = Json::parse(R"({"type":"object","order":["text"],"properties":{"text":{"type":"string"}}})");
  Json defaults = Json::parse(R"({"text":""})");
  // The two texts become the titles of the switches, while the defaults are fixed: confirm true,
  // practice false. Existing keys, such as text, are left alone.
  with_confirm_and_practice(schema, defaults, "Ask me first", "Practice mode (only show what it would send)");
  EXPECT_EQ(schema["properties"]["confirm"], Json::parse(R"({"type":"boolean","title":"Ask me first"})"));
  EXPECT_EQ(schema["properties"]["practice"],
            Json::parse(R"json({"type":"boolean","title":"Practice mode (only show what it would send)"})json"));
  EXPECT_EQ(schema["order"], Json::parse(R"(["text","confirm","practice"])"));
  EXPECT_EQ(defaults, Json::parse(R"({"confirm":true,"practice":false,"text":""})"));
}

TEST(CheckEvery, LabelsAndIntervals) {
  EXPECT_EQ(check_every_labels(), (std::vector<std::string>{"1 minute", "2 minutes", "5 minutes", "10 minutes",
                                                            "15 minutes", "30 minutes", "1 hour"}));
  // The setting is a number of minutes as text and the result is in ms, so "5" gives 5 * 60'000 =
  // 300'000. The text has to match an offered choice exactly: the number 5, "05" and " 5" give no
  // interval, and neither does "3", which isn't offered.
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
      {R"({"every":"1"})", 60'000},       {R"({"every":"5"})", 300'000},  {R"({"every":"60"})", 3'600'000},
      {R"({"every":5})", std::nullopt},   {R"({"every":"3"})", std::nullopt}, {R"({"every":" 5"})", std::nullopt},
      {R"({"every":"05"})", std::nullopt}, {R"({})", std::nullopt},       {R"("5")", std::nullopt},
      {R"({"every":"1440"})", std::nullopt},
  };
  for (const auto& [settings, expected] : cases) {
    EXPECT_EQ(poll_interval_from_every(Json::parse(settings)), expected) << settings;
  }
}

TEST(IsServiceChoiceField, ChoicesFromServicesOnly) {
  // Having the key x-choices is enough, even with an empty object. Otherwise the format decides,
  // by exact name: mcpTool counts but mcpArguments doesn't, and SlackChannel fails on its capital
  // letter. A bare string that reads "x-choices" is no property and gives false.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"type":"string","x-choices":{"source":"trello","what":"boards"}})", true},
      {R"({"type":"string","format":"textarea","x-choices":{}})", true},
      {R"({"type":"array","format":"driveFiles"})", true},
      {R"({"type":"string","format":"mcpServer"})", true},
      {R"({"type":"string","format":"mcpTool"})", true},
      {R"({"type":"string","format":"asanaSection"})", true},
      {R"({"type":"string","format":"discordChannel"})", true},
      {R"({"type":"string","format":"mcpArguments"})", false},
      {R"({"type":"string","format":"emailList"})", false},
      {R"({"type":"string","format":"SlackChannel"})", false},
      {R"({"type":"string"})", false},
      {R"("x-choices")", false},
  };
  for (const auto& [property, expected] : cases) {
    EXPECT_EQ(is_service_choice_field(Json::parse(property)), expected) << property;
  }
}

TEST(IsGmailScope, GmailPermissionsButNotSendOnly) {
  // The full mail address counts, and so do several names that begin with gmail. after the auth
  // path, including a longer one like gmail.settings.sharing.
  for (const char* scope : {"https://mail.google.com/", "https://www.googleapis.com/auth/gmail.readonly",
                            "https://www.googleapis.com/auth/gmail.modify",
                            "https://www.googleapis.com/auth/gmail.settings.sharing",
                            "https://www.googleapis.com/auth/gmail.compose"}) {
    EXPECT_TRUE(is_gmail_scope(scope)) << scope;
  }
  // Sending alone gives no access to read mail, so it is left out. The rest are near misses: no
  // address in front, another service, a missing final slash and a trailing space, which shows
  // that a matching beginning isn't enough.
  for (const char* scope : {"https://www.googleapis.com/auth/gmail.send", "gmail.readonly",
                            "https://www.googleapis.com/auth/drive", "https://mail.google.com",
                            "https://www.googleapis.com/auth/gmail.readonly "}) {
    EXPECT_FALSE(is_gmail_scope(scope)) << scope;
  }
}

TEST(MicrosoftServiceSpec, BuildsAServiceKindBetweenAccountPorts) {
  // The arguments are id, name, icon, description, label of the output port, suggested next kinds
  // and keywords. Name and port label are separate values that happen to be equal here.
  const NodeSpec spec = microsoft_service_spec("microsoft.onedrive", "OneDrive", "drive", "Your OneDrive files.",
                                               "OneDrive", {"microsoft.onedrive.trigger"}, {"files"});
  // Both ports have the type account, so the output can feed a port that expects an account. The
  // category is microsoft, yet provider stays null and scopes empty: the helper fills neither.
  EXPECT_EQ(write_json(node_spec_json(spec)),
            R"({"typeId":"microsoft.onedrive","name":"OneDrive","description":"Your OneDrive files.",)"
            R"("kind":"service","category":"microsoft","icon":"drive",)"
            R"("inputs":[{"id":"account","label":"Account","dataType":"account"}],)"
            R"("outputs":[{"id":"service","label":"OneDrive","dataType":"account"}],)"
            R"("configSchema":{"properties":{},"type":"object"},"defaultConfig":{},)"
            R"("suggestNext":["microsoft.onedrive.trigger"],"summary":"","keywords":["files"],"provider":null,)"
            R"("hidden":false,"mergesInputs":false,"scopes":[],"maybeScopes":[],"portLabelKeys":[],"pollCost":null,)"
            R"("restricted":[],"sendsOut":false,"linksFrom":null,"cost":null,"testable":"live",)"
            R"("privateByDefault":false,"runsAgain":false,"standsAlone":false,"outputFields":[],"ownFields":[],)"
            R"("passesOn":false,"needsOwnClient":false,"emailVersion":null,"moreFields":null})");
}

TEST(PropertyDisplayOrder, OrderedKeysFirstThenTheRestSorted) {
  // The order names a key that doesn't exist, one key twice and a number. Those are skipped,
  // leaving every and title; the properties it doesn't mention follow sorted by name, alpha and
  // then zeta.
  const Json schema = Json::parse(R"({"order":["every","gone","title","every",3],
      "properties":{"zeta":{},"title":{},"every":{},"alpha":{}}})");
  EXPECT_EQ(property_display_order(schema), (std::vector<std::string>{"every", "title", "alpha", "zeta"}));
  EXPECT_EQ(property_display_order(Json::parse(R"({"properties":{"b":{},"a":{}}})")),
            (std::vector<std::string>{"a", "b"}));
  // The order alone yields nothing, because a key is listed only if the schema has a property of
  // that name.
  EXPECT_TRUE(property_display_order(Json::parse(R"({"order":["a"]})")).empty());
}

}  // namespace
}  // namespace vantrel::nodes
