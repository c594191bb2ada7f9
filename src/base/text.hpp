// Small byte-level text helpers; Unicode-aware work lives with ICU users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// The longest prefix of at most max_bytes that does not split a character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
std::string ascii_lower(std::string_view s);
// An unsigned decimal: ASCII digits after at most one "+", at most u64 max.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);
// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, a
// space as "+", every other byte as "%XX" (upper-case hex).
std::string form_urlencode(std::string_view s);
// Lines end at a line feed, a carriage return before it dropped; a final
// empty piece after the last line feed is no line.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace vantrel
