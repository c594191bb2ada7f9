// A template doc's placeholders, the "fill" lines and what fills what.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/docs/template.hpp"

namespace vantrel::nodes {
namespace {

// Keeps the text between the braces exactly as scan_placeholders found it, spaces and case
// included, in the order found, so the table below can compare whole lists.
std::vector<std::string> raw_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& p : scan_placeholders(text)) out.push_back(p.raw);
  return out;
}

// Each raw form is listed once, but forms that differ in spacing or case count as different ones.
// A name may be 100 characters long and not 101, and letters or digits outside ASCII are accepted.
TEST(DocsTemplate, WhatCountsAsAPlaceholder) {
  const std::string name_of_101(101, 'n');
  const std::string name_of_100(100, 'n');
  // In "{{a {{b}} {{c}}" the first "{{" pairs with the first "}}", which gives the refused name "a
  // {{b". The scan goes on after that "}}", so b is lost with it and c is still found.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Dear {{ name }}, {{name}} and {{NAME}}.", {" name ", "name", "NAME"}},
      {"{{name}} twice {{name}}", {"name"}},
      {"{{}} {{   }} {{a/b}} {{a\tb}} {{hi!}} {{" + name_of_101 + "}}", {}},
      {"{{" + name_of_100 + "}}", {name_of_100}},
      {"{{Stra\u00dfe}} {{order.id}} {{due date}} {{part_2-b}} {{\u0663}}",
       {"Stra\u00dfe", "order.id", "due date", "part_2-b", "\u0663"}},
      {"{{a {{b}}", {}},
      {"{{a {{b}} {{c}}", {"c"}},
      {"{{open but never closed", {}},
      {"}} {{x}}", {"x"}},
  };
  for (const auto& [text, raws] : cases) EXPECT_EQ(raw_texts(text), raws) << text;
}

// The text holds p0 to p249. The scan stops at 200 and keeps the earliest ones, so the last found
// is p199 and p200 onwards is dropped without an error.
TEST(DocsTemplate, AtMostTwoHundredPlaceholders) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "{{p" + std::to_string(i) + "}} ";
  const auto found = scan_placeholders(text);
  ASSERT_EQ(found.size(), 200u);
  EXPECT_EQ(found.back().name, "p199");
}

// A line splits at its first colon, so "url: a:b" keeps "a:b" as its value. Braces and spaces
// around the name go, as does the "\r" of a Windows line end. Lines with no colon or no name are
// skipped, an empty value is kept, and a repeated name stays in the list for the matching step to
// settle.
TEST(DocsTemplate, FillLinesAreNamesAndRenderedValues) {
  const Json input{{"who", "Ada"}, {"n", 3}};
  const auto lines = parse_fill_lines(
      "  {{ name }}  : {{who}} Lovelace \r\nno colon here\n: starts with a colon\ncount:{{n}}\nempty:\nurl: a:b\n"
      "name: second",
      input);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& line : lines) got.emplace_back(line.name, line.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"name", "Ada Lovelace"}, {"count", "3"}, {"empty", ""}, {"url", "a:b"}, {"name", "second"}}));
}

// Names match without regard to case, and of two lines with one name the first wins: " Name " gets
// "first". A placeholder with no line takes the input's field, dotted paths included. A null or
// absent field leaves it unfilled, while an empty string fills it with nothing.
TEST(DocsTemplate, LinesFirstThenTheInputsFieldOfThatName) {
  const Json input = Json::parse(
      R"({"count": 5, "missing": null, "customer": {"name": "Ada"}, "flag": true, "list": [1, "a"], "blank": ""})");
  const auto placeholders =
      scan_placeholders("{{ Name }} {{count}} {{missing}} {{customer.name}} {{flag}} {{list}} {{blank}} {{nowhere}}");
  const auto match = match_placeholders(placeholders, {{"name", "first"}, {"NAME", "second"}}, input);
  std::vector<std::pair<std::string, std::string>> filled;
  for (const auto& f : match.filled) filled.emplace_back(f.raw, f.value);
  EXPECT_EQ(filled, (std::vector<std::pair<std::string, std::string>>{{" Name ", "first"},
                                                                      {"count", "5"},
                                                                      {"customer.name", "Ada"},
                                                                      {"flag", "true"},
                                                                      {"list", "[1,\"a\"]"},
                                                                      {"blank", ""}}));
  EXPECT_EQ(match.unfilled, (std::vector<std::string>{"missing", "nowhere"}));
}

// One line fills three spellings, and each spelling gets its own request. With matchCase set,
// "{{name}}" would leave "{{NAME}}" and "{{ name }}" standing in the document, so the raw form has
// to be sent and not the trimmed name.
TEST(DocsTemplate, EachRawFormIsReplacedAsWritten) {
  const auto placeholders = scan_placeholders("{{ name }} {{name}} {{NAME}}");
  const auto match = match_placeholders(placeholders, {{"name", "Ada"}}, Json::object());
  const Json expected = Json::parse(R"([
    {"replaceAllText": {"containsText": {"text": "{{ name }}", "matchCase": true}, "replaceText": "Ada"}},
    {"replaceAllText": {"containsText": {"text": "{{name}}", "matchCase": true}, "replaceText": "Ada"}},
    {"replaceAllText": {"containsText": {"text": "{{NAME}}", "matchCase": true}, "replaceText": "Ada"}}
  ])");
  EXPECT_EQ(replace_all_text_requests(match.filled), expected);
}

}  // namespace
}  // namespace vantrel::nodes
