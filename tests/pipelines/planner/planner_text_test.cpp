/*
 * Tests the text helpers a planner uses on requests and proposed names: finding whole words and
 * times, listing placeholder fields, folding start and end fields into one, tidying pipeline names
 * and picking out a site. Each helper is a plain function of its input, so the tests share no
 * state and can run in any order. Most are small tables of inputs with the exact result expected,
 * including text outside ASCII.
 */
#include "pipelines/planner/planner_text.hpp"

#include <gtest/gtest.h>


namespace vantrel::planner {
namespace {

TEST(PlannerText, WholeWords) {
  struct Case {
    const char* text;
    bool found;
  };
  // A digit or an accented letter touching the word makes it part of a longer one, so "morning2"
  // and "évening" don't match, while a full stop or brackets do end a word.
  const std::vector<Case> cases = {
      {"every morning at seven", true}, {"mornings", true},   {"goodmorning", false}, {"morning2", false},
      {"morning.", true},              {"évening", false},     {"ümorning", false},    {"(midnight)", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_whole_word(c.text, kTimeWords), c.found) << c.text;
  // A letter from U+00AA on counts as part of the word, punctuation doesn't.
  EXPECT_FALSE(contains_whole_word("phoneª", {"phone"}));
  EXPECT_TRUE(contains_whole_word("phone\u2014", {"phone"}));
}

TEST(PlannerText, TimeOfDay) {
  for (const char* text : {"7:30", "at 7.30", "9am", "9 p.m.", "18h", "at 7", "by 9 pm"}) {
    EXPECT_TRUE(pattern_finds(PlannerPattern::time_of_day, text)) << text;
  }
  // A bare number such as 2024 is not a time, although "at 7" is: the word before it makes the
  // difference.
  for (const char* text : {"2024", "every day", "morning"}) {
    EXPECT_FALSE(pattern_finds(PlannerPattern::time_of_day, text)) << text;
  }
}

TEST(PlannerText, PlaceholderFieldsUseTheFieldPattern) {
  // Spaces inside the braces are dropped. A field starts with a letter or underscore, which rules
  // out "9x", and can't hold a hyphen, which rules out "a-b".
  EXPECT_EQ(placeholder_fields("Hi {{ name }}, {{trigger.start}} {{a-b}} {{9x}} {{_ok.x}}"),
            (std::vector<std::string>{"name", "trigger.start", "_ok.x"}));
  EXPECT_TRUE(placeholder_fields("no fields {{ }}").empty());
}

TEST(PlannerText, SpansBecomeTheirReadableField) {
  EXPECT_EQ(replace_time_span("Meeting {{trigger.start}} – {{trigger.end}}", "trigger.", "start", "end",
                              "{{trigger.when}}"),
            "Meeting {{trigger.when}}");
  // Both spans fold separately, with or without spaces in the braces, and the text between them
  // stays.
  EXPECT_EQ(replace_time_span("{{start}} until {{ end }} and {{start}}-{{end}}", "", "start", "end", "{{when}}"),
            "{{when}} and {{when}}");
  // A prefix's dot is a dot, not any character.
  EXPECT_EQ(replace_time_span("{{triggerXstart}} - {{triggerXend}}", "trigger.", "start", "end", "W"),
            "{{triggerXstart}} - {{triggerXend}}");
}

TEST(PlannerText, CapitalizeFirst) {
  EXPECT_EQ(capitalize_first("paste the link …"), "Paste the link …");
  // Only an ASCII first letter is raised; "é" takes two bytes and is left whole.
  EXPECT_EQ(capitalize_first("élan"), "élan");
  EXPECT_EQ(capitalize_first(""), "");
}

TEST(PlannerText, PipelineNames) {
  struct Case {
    std::string proposed;
    std::optional<std::string> name;
  };
  // Names are held to 40 characters and cut between words where possible. "Send the weekly sales
  // summary to the" has 36, and " team" would make 41, so the cut falls before it. A single word
  // of 41 letters has no such place and is cut to 40.
  const std::vector<Case> cases = {
      {"  **\u201cDaily calendar summary.\u201d**  ", "Daily calendar summary"},
      {"Pipeline 3", std::nullopt},
      {"Untitled", std::nullopt},
      {"N/A", std::nullopt},
      {"\U0001F600\U0001F680", std::nullopt},
      {"Website\tdown\n alert", "Website down alert"},
      {"Send the weekly sales summary to the team and more words", "Send the weekly sales summary to the"},
      {std::string(41, 'a') + " b", std::string(40, 'a')},
      {std::string(40, 'a') + " " + std::string(19, 'b'), std::string(40, 'a')},
      {"pipeline 3a", "pipeline 3a"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_pipeline_name(c.proposed), c.name) << c.proposed;
}

TEST(PlannerText, Site) {
  // The domain of a mail address doesn't count as a site, so the search has to go on past it.
  EXPECT_EQ(request_site("mail me at ann@example.org when shop.example.com changes"), "shop.example.com");
  EXPECT_EQ(request_site("mail ann@example.org please"), std::nullopt);
  // A full address keeps its scheme and path but loses the bracket and full stop that belong to
  // the sentence.
  EXPECT_EQ(request_site("watch (https://news.site.io/a)."), "https://news.site.io/a");
  EXPECT_EQ(request_site("watch example.com."), "example.com");
  EXPECT_EQ(request_site("no domain here"), std::nullopt);
}

// A text built to make the domain pattern backtrack counts as naming no site.
TEST(PlannerText, BacktrackingTextsFindNothing) {
  std::string text;
  for (int i = 0; i < 50'000; ++i) text += "a-";
  EXPECT_EQ(request_site(text), std::nullopt);
  EXPECT_FALSE(pattern_finds(PlannerPattern::email_address, text));
  EXPECT_TRUE(placeholder_fields(std::string(100'000, '{')).empty());
}

}  // namespace
}  // namespace vantrel::planner
