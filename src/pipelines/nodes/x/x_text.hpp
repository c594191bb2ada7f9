// How X counts a post, before anything is spent: links as 23, wide
// characters as 2, and whether it holds a link at all (which costs more).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::nodes {

inline constexpr char kXEmptyPost[] = "There's nothing to post: the text is empty.";
inline constexpr char kXTooLong[] = "X takes at most 280 characters in a post (links count as 23); this is {}.";
inline constexpr std::size_t kXMaxWeight = 280;
inline constexpr std::size_t kXLinkWeight = 23;
inline constexpr char kXPlainPrice[] = "$0.015";
inline constexpr char kXLinkPrice[] = "$0.200";

// The weight X gives one character.
std::size_t x_char_weight(char32_t c);
// The text's weight as X counts it.
std::size_t x_weighted_length(std::string_view text);
// Fails with the sentence for the user when X would refuse the length.
std::optional<std::string> check_x_length(std::string_view text);
bool looks_like_link(std::string_view word);
// "$0.200" when any word looks like a link, else "$0.015".
std::string x_post_price(std::string_view text);

}  // namespace vantrel::nodes
