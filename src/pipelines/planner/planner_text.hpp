// The small text rules the planner judges requests, answers and settings by:
// the fixed patterns (Unicode-aware, compiled once, every match under a limit
// so that a hostile text can't stall a plan), whole-word tests, and the name
// and site a request or an answer gives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::planner {

// One match: where it stands in the text, and group 1 when the pattern has one.
struct TextMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string group;
};

enum class PlannerPattern { field, time_of_day, web_address, email_address, domain };

// Every match, left to right; a match limit reached ends the walk there.
std::vector<TextMatch> pattern_matches(PlannerPattern pattern, std::string_view text);
bool pattern_finds(PlannerPattern pattern, std::string_view text);

// The names of the {{field}} placeholders of a text, in order.
std::vector<std::string> placeholder_fields(std::string_view text);

// Replaces each "{{P S}} - {{P E}}" (hyphen, dashes, "to", "until") with `replacement`.
std::string replace_time_span(std::string_view text, std::string_view prefix, std::string_view start,
                              std::string_view end, std::string_view replacement);

// A letter or digit: ASCII ones, and from U+00AA on what Unicode calls alphabetic or numeric.
bool is_word_character(char32_t c);
bool contains_whole_word(std::string_view text, const std::vector<std::string_view>& words);

// The first character upper-cased when it is ASCII.
std::string capitalize_first(std::string_view text);

// The pipeline name the AI proposed, cleaned; none when it says nothing.
std::optional<std::string> clean_pipeline_name(std::string_view proposed);

// The first web domain the request names that isn't an e-mail address's.
std::optional<std::string> request_site(std::string_view request);

extern const std::vector<std::string_view> kTimeWords;
extern const std::vector<std::string_view> kLinkWords;

}  // namespace vantrel::planner
