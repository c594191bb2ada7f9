/*
 * Checks validate_settings, which takes a schema and a settings value as JSON and returns a list
 * of problem texts, empty when the settings are accepted. One test compares whole lists, so
 * wording and order count; a second covers the helpers that name a property and search a choice
 * list. The last reduces each result to accepted or not and holds it against Ajv. It sends its
 * cases to Ajv in one batch and matches the verdicts back by position, so the order must be the
 * same on both sides.
 */
#include "pipelines/kinds/settings_validation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/ajv.hpp"

namespace vantrel {
namespace {

using ValidationProblems = std::vector<std::string>;

// Both inputs are JSON text that the test loop parses, so a case can hold a top-level value that
// isn't an object, such as 7 or null.
struct ValidationCase {
  const char* schema;
  const char* settings;
  ValidationProblems expected;
};

// Missing values and bad values are looked for separately. With "a" required, of type string and
// limited to ["x"], the value "   " is reported twice: as required, since it is blank, and as not
// one of the choices. A null that isn't required gives no problem at all.
TEST(ValidateSettings, ReportsEachProblemInTheUsersWords) {
  // Limits apply once the type fits: 4.5 for an integer with minimum 5 gives just the whole-number
  // problem, while 0 with minimum 0.5 and maximum -1 gives both bounds. Ten euro signs are 30
  // bytes of UTF-8 but pass a maxLength of 10, so length isn't counted in bytes. The value
  // 18446744073709551615 needs an unsigned 64-bit integer; turned into a signed one it would
  // become -1 and slip under the maximum of 10. An entry of "required" that isn't text, such as 5,
  // is skipped.
  const std::vector<ValidationCase> cases = {
      // Settings that are not an object, whatever the schema.
      {R"({"required":["a"]})", "[]", {"settings are missing"}},
      {R"({})", R"("text")", {"settings are missing"}},
      {"7", "null", {"settings are missing"}},
      // A schema that is not an object, or says nothing, takes any object.
      {"[1]", R"({"a":1})", {}},
      {"{}", R"({"a":1})", {}},
      {R"({"properties":[]})", R"({"a":1})", {}},
      // Required: absent, null or blank text is missing; false, 0, [] and {} are present.
      {R"({"required":["a","b","c",5],"properties":{"b":{"title":"Bee"}}})", R"({"c":null})",
       {"a is required", "Bee is required", "c is required"}},
      {R"({"required":["a","b","c","d"]})", R"({"a":false,"b":0,"c":[],"d":{}})", {}},
      {R"({"required":["a"],"properties":{"a":{"type":"string","title":"Name","enum":["x"]}}})",
       R"({"a":"   "})",
       {"Name is required", "Name isn't one of the choices"}},
      {R"({"required":["a"]})", R"({"a":"\u00a0\u2003\n"})", {"a is required"}},
      // Properties go in key order, not settings order.
      {R"({"properties":{"b":{"type":"boolean"},"a":{"type":"string"}}})", R"({"b":"yes","a":5})",
       {"a must be text", "b must be on or off"}},
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"boolean"}}})", R"({"a":null,"c":5})", {}},
      // Text: length in characters, then the choices.
      {R"({"properties":{"a":{"type":"string","maxLength":10}}})", R"({"a":"€€€€€€€€€€"})", {}},
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"😀😀😀😀"})",
       {"a is longer than 3 characters"}},
      {R"({"properties":{"a":{"type":"string","maxLength":3,"enum":["x"]}}})", R"({"a":"abcd"})",
       {"a is longer than 3 characters", "a isn't one of the choices"}},
      {R"({"properties":{"a":{"type":"string","maxLength":10.0}}})", R"({"a":"abcdefghijkl"})", {}},
      {R"({"properties":{"a":{"type":"string","maxLength":-1}}})", R"({"a":"abc"})", {}},
      {R"({"properties":{"a":{"type":"string","enum":[1,"1",null]}}})", R"({"a":"1"})", {}},
      {R"({"properties":{"a":{"type":"string","enum":"x"}}})", R"({"a":"y"})", {}},
      // Lists.
      {R"({"properties":{"a":{"type":"array","maxItems":2}}})", R"({"a":{}})", {"a must be a list"}},
      {R"({"properties":{"a":{"type":"array","maxItems":2}}})", R"({"a":[1,2,3]})", {"a can have at most 2"}},
      {R"({"properties":{"a":{"type":"array","maxItems":2}}})", R"({"a":[1,2]})", {}},
      // Numbers.
      {R"({"properties":{"n":{"type":"number"},"i":{"type":"integer"}}})", R"({"n":"5","i":true})",
       {"i must be a whole number", "n must be a number"}},
      {R"({"properties":{"i":{"type":"integer","minimum":5,"maximum":1}}})", R"({"i":4.5})",
       {"i must be a whole number"}},
      {R"({"properties":{"i":{"type":"integer","minimum":1,"maximum":10}}})", R"({"i":4.0})", {}},
      {R"({"properties":{"i":{"type":"integer","minimum":1,"maximum":10}}})", R"({"i":20})", {"i must be at most 10"}},
      {R"({"properties":{"i":{"type":"integer","minimum":1,"maximum":10}}})", R"({"i":0})", {"i must be at least 1"}},
      {R"({"properties":{"n":{"type":"number","minimum":0.5,"maximum":-1}}})", R"({"n":0})",
       {"n must be at least 0.5", "n must be at most -1"}},
      {R"({"properties":{"n":{"type":"number","maximum":1e21}}})", R"({"n":1e22})",
       {"n must be at most 1000000000000000000000"}},
      {R"({"properties":{"n":{"type":"number","minimum":0.1}}})", R"({"n":-18446744073709551615})",
       {"n must be at least 0.1"}},
      {R"({"properties":{"n":{"type":"number","maximum":10}}})", R"({"n":18446744073709551615})",
       {"n must be at most 10"}},
      {R"({"properties":{"n":{"type":"number","maximum":"10"}}})", R"({"n":11})", {}},
      // Placeholders are judged as the text they are.
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":"{{count}}"})", {"n must be a number"}},
      {R"({"properties":{"s":{"type":"string","maxLength":5,"enum":["a"]}}})", R"({"s":"{{abc}}"})",
       {"s is longer than 5 characters", "s isn't one of the choices"}},
      // Unknown types and members are let through; a non-text title names by key.
      {R"({"properties":{"o":{"type":"object"},"x":{"type":["string"]},"y":"string"}})",
       R"({"o":"text","x":5,"y":5})",
       {}},
      {R"({"properties":{"a":{"type":"boolean","title":5}}})", R"({"a":1})", {"a must be on or off"}},
      {R"({"properties":{"a":{"type":"boolean","title":"Ask me first"}}})", R"({"a":1})",
       {"Ask me first must be on or off"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_settings(Json::parse(c.schema), Json::parse(c.settings)), c.expected)
        << c.schema << " with " << c.settings;
  }
}

// property_title falls back on the key whenever it finds no text title, including when the
// properties pointer is null. list_has_text compares text exactly, so neither "B" nor the number 1
// is converted to make a match.
TEST(ValidateSettings, TitlesAndChoiceLists) {
  const Json properties = Json::parse(R"({"a":{"title":"Channel"},"b":{"title":null},"c":5})");
  EXPECT_EQ(property_title(&properties, "a"), "Channel");
  EXPECT_EQ(property_title(&properties, "b"), "b");
  EXPECT_EQ(property_title(&properties, "c"), "c");
  EXPECT_EQ(property_title(&properties, "zz"), "zz");
  EXPECT_EQ(property_title(nullptr, "k"), "k");
  EXPECT_TRUE(list_has_text(Json::parse(R"([1,"b"])"), "b"));
  EXPECT_FALSE(list_has_text(Json::parse(R"([1,"B"])"), "b"));
  EXPECT_FALSE(list_has_text(Json::parse(R"([1])"), "1"));
  // A value that isn't a list gives false even when it equals the text. In the test above an enum
  // that isn't a list limits nothing, so code that checks choices has to tell that case apart
  // before it takes false to mean a bad choice.
  EXPECT_FALSE(list_has_text(Json("b"), "b"));
}

// The same verdicts as a general JSON Schema validator where the dialect
// overlaps with JSON Schema.
struct AjvCase {
  // No expected outcome is stored: Ajv supplies it, and the list that a case stands in says
  // whether the two must agree.
  const char* schema;
  const char* settings;
};

// Puts the cases in a single JSON array for one call, in the order given, so that verdict i
// belongs to case i. True means that Ajv accepted the settings.
std::vector<bool> ajv_verdicts(const std::vector<AjvCase>& cases) {
  Json input = Json::array();
  // Both inner pairs begin with a text, so the braces make an object with the keys schema and
  // settings rather than a list of lists.
  for (const auto& c : cases) input.push_back({{"schema", Json::parse(c.schema)}, {"settings", Json::parse(c.settings)}});
  return testing::ajv_verdicts(input);
}

// Compares acceptance alone, not the wording. The shared cases include values on a limit and past
// it: with minimum 1 and maximum 10, both 1 and 10 are accepted and 0 is refused, so the bounds
// are inclusive.
TEST(ValidateSettings, AgreesWithAjvWhereTheDialectsOverlap) {
  // Mixes standard keywords with ones that JSON Schema doesn't define, such as order, enumLabels
  // and x-showIf, which must not change the verdict. "toolong" fails for its 7 characters against
  // a maxLength of 5, and n fails at 6 against a maximum of 5.
  constexpr const char* kMix = R"({"type":"object","required":["a"],"order":["a","b"],"properties":{
      "a":{"type":"string","title":"Channel","format":"slackChannel","x-choices":{"source":"slack"},"maxLength":5},
      "b":{"type":"string","enum":["x","y"],"enumLabels":["X","Y"],"x-showIf":{"a":"c"}},
      "n":{"type":"integer","minimum":0,"maximum":5},
      "l":{"type":"array","items":{"type":"string"},"maxItems":2}}})";
  // One emoji is two UTF-16 units and four UTF-8 bytes, yet it passes a maxLength of 1 below, so
  // both sides have to count code points.
  const std::vector<AjvCase> shared = {
      {"{}", "{}"},
      {R"({"type":"object","properties":{}})", R"({"zzz":1,"y":[null]})"},
      {R"({"required":["a"]})", "{}"},
      {R"({"required":["a"]})", R"({"a":"x"})"},
      {R"({"required":["a"]})", R"({"a":false})"},
      {R"({"required":["a"]})", R"({"a":0})"},
      {R"({"required":["a","b"]})", R"({"a":"x","b":true})"},
      {R"({"type":"object"})", "[]"},
      {R"({"properties":{"b":{"type":"boolean"}}})", R"({"b":true})"},
      {R"({"properties":{"b":{"type":"boolean"}}})", R"({"b":"yes"})"},
      {R"({"properties":{"b":{"type":"boolean"}}})", R"({"b":0})"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":5})"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":"x"})"},
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"abcd"})"},
      {R"({"properties":{"a":{"type":"string","maxLength":3}}})", R"({"a":"abc"})"},
      {R"({"properties":{"a":{"type":"string","maxLength":10}}})", R"({"a":"€€€€€€€€€€"})"},
      {R"({"properties":{"a":{"type":"string","maxLength":1}}})", R"({"a":"😀"})"},
      {R"({"properties":{"a":{"type":"string","maxLength":1}}})", R"({"a":"😀😀"})"},
      {R"({"properties":{"a":{"type":"string","enum":["a","b"]}}})", R"({"a":"c"})"},
      {R"({"properties":{"a":{"type":"string","enum":["a","b"]}}})", R"({"a":"a"})"},
      {R"({"properties":{"a":{"type":"string","enum":["a"]}}})", R"({"a":"A"})"},
      {R"({"properties":{"l":{"type":"array"}}})", R"({"l":"x"})"},
      {R"({"properties":{"l":{"type":"array"}}})", R"({"l":["x"]})"},
      {R"({"properties":{"l":{"type":"array","maxItems":2}}})", R"({"l":[1,2,3]})"},
      {R"({"properties":{"l":{"type":"array","maxItems":2}}})", R"({"l":[1,2]})"},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":"5"})"},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":5.5})"},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":4.5})"},
      {R"({"properties":{"n":{"type":"integer"}}})", R"({"n":4.0})"},
      {R"({"properties":{"n":{"type":"integer","minimum":1,"maximum":10}}})", R"({"n":20})"},
      {R"({"properties":{"n":{"type":"integer","minimum":1,"maximum":10}}})", R"({"n":0})"},
      {R"({"properties":{"n":{"type":"integer","minimum":1,"maximum":10}}})", R"({"n":10})"},
      {R"({"properties":{"n":{"type":"integer","minimum":1,"maximum":10}}})", R"({"n":1})"},
      {R"({"properties":{"n":{"type":"number","minimum":0.5}}})", R"({"n":0.4})"},
      {R"({"properties":{"n":{"type":"number","maximum":10}}})", R"({"n":18446744073709551615})"},
      {R"({"properties":{"n":{"type":"number","minimum":0}}})", R"({"n":-3})"},
      {R"({"properties":{"n":{"type":"number"}}})", R"({"n":"{{count}}"})"},
      {R"({"properties":{"s":{"type":"string","maxLength":5}}})", R"({"s":"{{abc}}"})"},
      {R"({"properties":{"s":{"type":"string","enum":["a"]}}})", R"({"s":"{{s}}"})"},
      {R"({"properties":{"a":{"type":"string"},"b":{"type":"boolean"}}})", R"({"a":5,"b":"yes"})"},
      {kMix, R"({"a":"C1","b":"x","n":5,"l":["p","q"]})"},
      {kMix, R"({"a":"C1","b":"z"})"},
      {kMix, R"({"b":"x"})"},
      {kMix, R"({"a":"toolong"})"},
      {kMix, R"({"a":"C1","n":6})"},
      {kMix, R"({"a":"C1","l":["p","q","r"]})"},
  };
  // Where the dialect means to differ from JSON Schema.
  const std::vector<AjvCase> different = {
      // A required setting that is null or blank text counts as missing.
      {R"({"required":["a"]})", R"({"a":null})"},
      {R"({"required":["a"]})", R"({"a":"   "})"},
      // A setting left null is not checked against its type.
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":null})"},
      // Settings must be an object even when the schema doesn't say so.
      {"{}", "[]"},
      // Limits count only as whole JSON numbers: 10.0 is no maxLength.
      {R"({"properties":{"a":{"type":"string","maxLength":10.0}}})", R"({"a":"abcdefghijkl"})"},
      // Only the listed types are checked, "enum" only on text, and there is no minLength.
      {R"({"properties":{"o":{"type":"object"}}})", R"({"o":"text"})"},
      {R"({"properties":{"n":{"type":"integer","enum":[1,2]}}})", R"({"n":3})"},
      {R"({"properties":{"s":{"type":"string","minLength":3}}})", R"({"s":"a"})"},
  };

  // Shared cases go first: the loop below tells the two groups apart by index alone, so anything
  // put in front of them would be judged by the wrong rule.
  std::vector<AjvCase> all = shared;
  all.insert(all.end(), different.begin(), different.end());
  const std::vector<bool> ajv = ajv_verdicts(all);
  // Stops the test if the counts differ, since the loop indexes ajv without a check of its own.
  ASSERT_EQ(ajv.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool ours = validate_settings(Json::parse(all[i].schema), Json::parse(all[i].settings)).empty();
    if (i < shared.size()) {
      EXPECT_EQ(ours, ajv[i]) << all[i].schema << " with " << all[i].settings;
    } else {
      // Here agreement is the failure. The differences go both ways: for [] under the schema {}
      // Ajv accepts and validate_settings refuses, while for 12 letters against a maxLength of
      // 10.0 it is the reverse. A case that starts to agree means that the dialect itself has
      // changed.
      EXPECT_NE(ours, ajv[i]) << "meant to differ: " << all[i].schema << " with " << all[i].settings;
    }
  }
}

}  // namespace
}  // namespace vantrel
