// A template doc's {{placeholders}} as Google Docs holds them, what fills
// them (the step's "fill" lines, else the input's field of that name), and
// the replaceAllText requests that put the values into a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vantrel::nodes {

inline constexpr char kNewDocNeedsName[] = "The new doc needs a name";
inline constexpr char kNewDocNameEmpty[] = "The new doc's name came out empty.";
inline constexpr char kDriveReturnedNoCopy[] = "Google Drive didn't return the copy.";

inline constexpr std::size_t kMostPlaceholders = 200;
inline constexpr std::size_t kMostPlaceholderBytes = 100;

struct FillLine {
  std::string name;
  std::string value;
};
struct Placeholder {
  std::string raw;   // between the braces, exactly as written
  std::string name;  // raw trimmed
};
struct FilledPlaceholder {
  std::string raw;
  std::string value;
};

// "name: value" lines, the values rendered against the input.
std::vector<FillLine> parse_fill_lines(std::string_view fill, const Json& input);
// Distinct raw texts in order of first appearance, at most 200.
std::vector<Placeholder> scan_placeholders(std::string_view text);

struct PlaceholderMatch {
  std::vector<FilledPlaceholder> filled;
  std::vector<std::string> unfilled;  // names
};
PlaceholderMatch match_placeholders(const std::vector<Placeholder>& placeholders, const std::vector<FillLine>& lines,
                                    const Json& input);
Json replace_all_text_requests(const std::vector<FilledPlaceholder>& filled);

}  // namespace vantrel::nodes
