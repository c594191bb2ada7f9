// How often a text appears in a log or an answer a test reads back.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::testing {

// Overlapping appearances count too.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace vantrel::testing
