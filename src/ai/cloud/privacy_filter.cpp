#include "ai/cloud/privacy_filter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::ai {
namespace {

std::optional<std::string> filter_identifier(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.size() < 3) return std::nullopt;
  return std::string(trimmed);
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> identifier_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

void note_redaction(std::vector<std::string>& redactions, std::string_view kind) {
  if (std::find(redactions.begin(), redactions.end(), kind) == redactions.end()) redactions.emplace_back(kind);
}

// The scalar at byte `i` and where the next one starts; ill-formed bytes read as U+FFFD.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s, at, static_cast<std::int32_t>(text.size()), c);
  return {c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), static_cast<std::size_t>(at)};
}

// The scalar ending just before byte `end`.
char32_t scalar_before(std::string_view text, std::size_t end) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto at = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(s, 0, at, c);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  const auto category = u_charType(static_cast<UChar32>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
         category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

constexpr std::string_view kLeadingPunctuation = "\"'`([{<";
constexpr std::string_view kTrailingPunctuation = "\"'`)]}>,.;:!?";

std::string filter_paths(const LocalIdentifiers& ids, std::string_view text, std::vector<std::string>& redactions) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  std::size_t i = 0;
  auto take_piece = [&](std::size_t word_end, std::size_t piece_end) {
    std::string_view word = text.substr(start, word_end - start);
    const std::string_view space = text.substr(word_end, piece_end - word_end);
    std::size_t lead = 0;
    while (lead < word.size() && kLeadingPunctuation.find(word[lead]) != std::string_view::npos) ++lead;
    std::size_t trail_start = word.size();
    while (trail_start > lead && kTrailingPunctuation.find(word[trail_start - 1]) != std::string_view::npos) {
      --trail_start;
    }
    const std::string_view core = word.substr(lead, trail_start - lead);
    if (!word.empty() && is_path_word(ids, core)) {
      out.append(word.substr(0, lead)).append("[path]").append(word.substr(trail_start)).append(space);
      note_redaction(redactions, kRedactedPaths);
    } else {
      out.append(text.substr(start, piece_end - start));
    }
    start = piece_end;
  };
  while (i < text.size()) {
    const auto [c, next] = scalar_at(text, i);
    if (is_unicode_space(c)) take_piece(i, next);
    i = next;
  }
  if (start < text.size()) take_piece(text.size(), text.size());
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

LocalIdentifiers local_identifiers_from(std::optional<std::string_view> user, std::optional<std::string_view> home,
                                        std::optional<std::string_view> host) {
  if (host) {
    constexpr std::string_view kLocal = ".local";
    while (host->ends_with(kLocal)) host->remove_suffix(kLocal.size());
  }
  return {filter_identifier(user), filter_identifier(home), filter_identifier(host)};
}

LocalIdentifiers local_identifiers() {
  auto user = identifier_variable("USER");
  if (!user) user = identifier_variable("USERNAME");
  auto home = identifier_variable("HOME");
  if (!home) home = identifier_variable("USERPROFILE");
  char name[256] = {};
  std::optional<std::string_view> host;
  if (::gethostname(name, sizeof name - 1) == 0 && is_valid_utf8(name)) host = std::string_view(name);
  return local_identifiers_from(user, home, host);
}

bool is_path_word(const LocalIdentifiers& ids, std::string_view core) {
  if (core.size() < 3) return false;
  if (ids.home_folder && core.starts_with(*ids.home_folder)) return true;
  if (core.starts_with("/") || core.starts_with("~/")) return core.find('/', 1) != std::string_view::npos;
  if (core.size() >= 4 && is_ascii_letter(core[0]) && core[1] == ':' && (core[2] == '\\' || core[2] == '/')) {
    return true;
  }
  return core.starts_with("\\\\");
}

std::optional<std::string> replace_whole_word(std::string_view text, std::string_view name,
                                              std::string_view placeholder) {
  const std::string lower_text = unicode_lower(text);
  const std::string lower_name = unicode_lower(name);
  // Positions found in the lower-cased copy must fit the text itself.
  if (lower_text.size() != text.size() || lower_name.empty()) return std::nullopt;
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (from <= lower_text.size()) {
    const std::size_t at = lower_text.find(lower_name, from);
    if (at == std::string::npos) break;
    const std::size_t end = at + lower_name.size();
    const bool free_before = at == 0 || !is_word_char(scalar_before(text, at));
    const bool free_after = end >= text.size() || !is_word_char(scalar_at(text, end).first);
    if (free_before && free_after) {
      out.append(text.substr(copied, at - copied)).append(placeholder);
      copied = end;
      replaced = true;
    }
    from = end;
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::string privacy_filter_text(const LocalIdentifiers& ids, std::string_view text,
                                std::vector<std::string>& redactions) {
  std::string out = filter_paths(ids, text, redactions);
  if (ids.host_name) {
    if (auto replaced = replace_whole_word(out, *ids.host_name, "[computer]")) {
      out = std::move(*replaced);
      note_redaction(redactions, kRedactedComputer);
    }
  }
  if (ids.user_name) {
    if (auto replaced = replace_whole_word(out, *ids.user_name, "[user]")) {
      out = std::move(*replaced);
      note_redaction(redactions, kRedactedUser);
    }
  }
  return out;
}

void redact_value(const LocalIdentifiers& ids, Json& value, std::vector<std::string>& redactions) {
  if (value.is_string()) {
    value = privacy_filter_text(ids, value.get_ref<const std::string&>(), redactions);
  } else if (value.is_array()) {
    for (Json& element : value) redact_value(ids, element, redactions);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) redact_value(ids, member, redactions);
  }
}

}  // namespace vantrel::ai
