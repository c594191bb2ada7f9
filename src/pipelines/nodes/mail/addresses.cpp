/*
 * Reads lists of mail addresses as people write them and joins addresses into one line. Parsing
 * cuts the text at separators and hands each entry to split_display_address, of which it keeps the
 * address and drops the name. The check for a plain address stands apart: parsing doesn't apply
 * it, so a parsed list can hold texts that would fail it.
 */
#include "pipelines/nodes/mail/addresses.hpp"

#include "base/unicode.hpp"

namespace vantrel::nodes {

std::vector<std::string> parse_address_list(std::string_view text) {
  std::vector<std::string> addresses;
  auto take = [&](std::string_view entry) {
    auto split = split_display_address(entry);
    // Empty entries, as after a trailing comma, add nothing.
    if (!split.address.empty()) addresses.push_back(std::move(split.address));
  };
  // A separator inside quotes or angle brackets doesn't count, so the name "Sales, North" stays in
  // one entry.
  bool in_quotes = false;
  bool in_brackets = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == '<' && !in_quotes) {
      in_brackets = true;
    } else if (c == '>' && !in_quotes) {
      in_brackets = false;
    } else if ((c == ',' || c == ';') && !in_quotes && !in_brackets) {
      take(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last entry has no separator after it.
  take(text.substr(start));
  return addresses;
}

DisplayAddress split_display_address(std::string_view entry) {
  const std::string_view trimmed = trim_unicode_space(entry);
  const auto open = trimmed.rfind('<');
  const auto close = trimmed.rfind('>');
  // Without a bracket pair in order, the whole entry is the address.
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) {
    return {.name = {}, .address = std::string(trimmed)};
  }
  std::string_view name = trim_unicode_space(trimmed.substr(0, open));
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return {.name = std::string(trim_unicode_space(name)),
          .address = std::string(trim_unicode_space(trimmed.substr(open + 1, close - open - 1)))};
}

std::string join_addresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

bool is_plain_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (text.substr(at + 1).find('.') == std::string_view::npos) return false;
  if (text.find_first_of("<>\",;") != std::string_view::npos) return false;
  // Decoded first, so that spaces outside ASCII are found too.
  for (const char32_t c : utf8_scalars(text)) {
    if (is_unicode_space(c)) return false;
  }
  return true;
}

}  // namespace vantrel::nodes
