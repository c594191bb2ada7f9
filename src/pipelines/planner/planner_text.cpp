/*
 * Judges and tidies the planner's texts with PCRE2 for patterns and ICU for character classes. The
 * fixed patterns are compiled on first use into one table that all threads share, while the match
 * limits live in a context per thread. Matches come back as byte offsets into the UTF-8 text, so
 * callers cut the original with them. Word tests and name cleaning decode to whole characters
 * first, since a single byte may be only part of a letter.
 */
#include "pipelines/planner/planner_text.hpp"

// PCRE2 needs the width defined before its header is included; 8 picks the functions that work on
// bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "base/unicode.hpp"

namespace vantrel::planner {

// Matching is exact by bytes, so entries here must be lower case to find lower-case text.
const std::vector<std::string_view> kTimeWords{
    "morning", "mornings", "noon",    "midday", "lunch",  "lunchtime", "afternoon", "afternoons",
    "evening", "evenings", "night",   "nights", "tonight", "midnight", "o'clock"};
const std::vector<std::string_view> kLinkWords{"link",       "links",     "linked",     "linking", "mention",
                                               "mentions",   "mentioned", "reference",  "references",
                                               "referenced", "key",       "keys",       "names",   "named"};

namespace {

// Far above what a real request or setting needs; a text that takes more
// counts as not matching.
constexpr std::uint32_t kMatchLimit = 200'000;
constexpr std::uint32_t kDepthLimit = 5'000;

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// UTF and UCP make \w, \s, \d and \b follow Unicode. MATCH_INVALID_UTF lets a text with broken
// UTF-8 be searched instead of failing the match. The pattern itself must be valid, or this
// throws.
Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!code) throw std::logic_error("planner pattern does not compile: " + std::string(pattern));
  return Code(code);
}

// The enum's value is the index, so the entries must stand in the order of PlannerPattern, and a
// new pattern also needs a larger array. Compiled code is only read during a match, which is why
// threads can share it.
const pcre2_code* fixed(PlannerPattern pattern) {
  static const std::array<Code, 5> codes{
      compile(R"(\{\{\s*([A-Za-z_][\w.]*)\s*\}\})"),
      // The dotted forms end in a full stop, after which no word boundary can follow.
      compile(R"(\b\d{1,2}[:.]\d{2}\b|\b\d{1,2}\s*(?:(?:am|pm|h)\b|a\.m\.|p\.m\.)|\bat \d{1,2}\b)"),
      compile(R"(https?://[^\s"'<>]+)"),
      compile(R"([\w.+-]+@[\w-]+(\.[\w-]+)+)"),
      compile(R"((?i)\b(?:https?://)?(?:[a-z0-9-]+\.)+[a-z]{2,}(?:/[^\s]*)?)"),
  };
  return codes[static_cast<std::size_t>(pattern)].get();
}

struct Matcher {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  Matcher() {
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
  }
  ~Matcher() { pcre2_match_context_free(context); }
};

std::vector<TextMatch> all_matches(const pcre2_code* code, std::string_view text) {
  thread_local Matcher matcher;
  std::vector<TextMatch> out;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  PCRE2_SIZE at = 0;
  while (at <= text.size()) {
    // The whole text is passed with a start offset rather than a shortened text, so that \b at the
    // offset still sees the character before it.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, data.get(),
                               matcher.context);
    if (rc < 0) break;  // no match, or a limit reached: counts as none
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    TextMatch match{ov[0], ov[1], {}};
    // The return code is one above the highest group that took part, so 1 means there is no group
    // 1 to read. A group that took no part is marked unset and stays an empty string.
    if (rc > 1 && ov[2] != PCRE2_UNSET) match.group.assign(text.substr(ov[2], ov[3] - ov[2]));
    out.push_back(std::move(match));
    if (ov[1] > ov[0]) {
      at = ov[1];
      continue;
    }
    // An empty match: step over one whole character.
    at = ov[1] + 1;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return out;
}

// Makes a text match literally inside a pattern. Only punctuation and the blank get a backslash:
// before a letter it would form a class or an assertion, as in \d or \b.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The character ending just before `at`, found by stepping back over UTF-8 continuation bytes
// (10xxxxxx) to the lead byte. At the start of the text it gives U+0000, which is no word
// character.
char32_t scalar_before(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  const auto scalars = utf8_scalars(text.substr(start, at - start));
  return scalars.empty() ? U'\0' : scalars.front();
}

char32_t scalar_at(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  const auto scalars = utf8_scalars(text.substr(at, end - at));
  return scalars.empty() ? U'\0' : scalars.front();
}

bool has_word_character(std::string_view text) {
  for (char32_t c : utf8_scalars(text)) {
    if (is_word_character(c)) return true;
  }
  return false;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::vector<TextMatch> pattern_matches(PlannerPattern pattern, std::string_view text) {
  return all_matches(fixed(pattern), text);
}

// Stops at the first match and builds no list. Reaching a limit gives a negative code too, and so
// reads as not found.
bool pattern_finds(PlannerPattern pattern, std::string_view text) {
  thread_local Matcher matcher;
  const pcre2_code* code = fixed(pattern);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                     matcher.context) >= 0;
}

// Repeated names stay repeated, and a dotted name comes back whole: "{{ mail.subject }}" gives
// "mail.subject".
std::vector<std::string> placeholder_fields(std::string_view text) {
  std::vector<std::string> out;
  for (auto& match : pattern_matches(PlannerPattern::field, text)) out.push_back(std::move(match.group));
  return out;
}

// The prefix joins the names with nothing between, so it must bring its own separator: "event."
// with "start" and "end" matches "{{event.start}} to {{event.end}}". The pattern depends on the
// arguments and is compiled on each call. The replacement goes in as plain text, so a "$1" in it
// has no special meaning.
std::string replace_time_span(std::string_view text, std::string_view prefix, std::string_view start,
                              std::string_view end, std::string_view replacement) {
  const std::string p = escaped(prefix);
  const Code code = compile(R"(\{\{\s*)" + p + escaped(start) + R"(\s*\}\}\s*(?:-|–|—|to|until)\s*\{\{\s*)" + p +
                            escaped(end) + R"(\s*\}\})");
  const auto matches = all_matches(code.get(), text);
  if (matches.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (const auto& match : matches) {
    out.append(text.substr(copied, match.start - copied));
    out.append(replacement);
    copied = match.end;
  }
  out.append(text.substr(copied));
  return out;
}

// Unlike \w, this leaves out the underscore. Numeric covers more than digits: "½" counts as well.
bool is_word_character(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c < 0xAA) return false;
  const auto u = static_cast<UChar32>(c);
  return u_isUAlphabetic(u) || u_getNumericValue(u) != U_NO_NUMERIC_VALUE;
}

bool contains_whole_word(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view word : words) {
    if (word.empty()) continue;
    // A rejected hit moves the search on by one byte. For "link" in "blinking link", the hit at 1
    // fails because of the "b" before it, and the one at 9 succeeds.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const std::size_t after = at + word.size();
      if (at > 0 && is_word_character(scalar_before(text, at))) continue;
      if (after < text.size() && is_word_character(scalar_at(text, after))) continue;
      return true;
    }
  }
  return false;
}

std::string capitalize_first(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::optional<std::string> clean_pipeline_name(std::string_view proposed) {
  std::u32string chars = utf8_scalars(proposed);
  for (char32_t& c : chars) {
    // A blank instead of nothing, so that words parted only by a line break don't run together.
    if (is_control(c)) c = U' ';
  }
  const std::u32string joined = collapse_unicode_space(chars);
  constexpr std::u32string_view kQuotes = U"\"'*`\u2018\u2019\u201C\u201D";
  std::size_t first = 0;
  std::size_t last = joined.size();
  while (first < last && kQuotes.find(joined[first]) != std::u32string_view::npos) ++first;
  while (last > first && kQuotes.find(joined[last - 1]) != std::u32string_view::npos) --last;
  while (last > first && std::u32string_view(U".,!?:;").find(joined[last - 1]) != std::u32string_view::npos) --last;
  std::u32string name = joined.substr(first, last - first);
  // Lengths count characters, not bytes. The head takes 41 so that a blank right after the 40th
  // character is seen and a word ending there is kept whole. Without a usable blank the name is
  // cut hard at 40.
  if (name.size() > 40) {
    const std::u32string head = name.substr(0, 41);
    const std::size_t blank = head.rfind(U' ');
    name = blank != std::u32string::npos && blank >= 1 ? head.substr(0, blank) : name.substr(0, 40);
  }
  std::string text = scalars_utf8(name);
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Compared with the whole name, so "title" is refused while "Title report" passes.
  for (std::string_view word : {"", "n/a", "name", "title", "string", "pipeline", "untitled"}) {
    if (lower == word) return std::nullopt;
  }
  // "pipeline " is nine characters long, so the digits start at index 9: "Pipeline 12" is refused,
  // "Pipeline 12b" is kept.
  if (lower.starts_with("pipeline ") && lower.size() > 9 &&
      lower.find_first_not_of("0123456789", 9) == std::string::npos) {
    return std::nullopt;
  }
  if (!has_word_character(text)) return std::nullopt;
  return text;
}

std::optional<std::string> request_site(std::string_view request) {
  for (const auto& match : pattern_matches(PlannerPattern::domain, request)) {
    std::string_view found = request.substr(match.start, match.end - match.start);
    // The path part of the pattern runs to the next white space and can take in the sentence's own
    // punctuation.
    while (!found.empty() && std::string_view(",.)").find(found.back()) != std::string_view::npos) {
      found.remove_suffix(1);
    }
    if (found.empty() || found.find('@') != std::string_view::npos) continue;
    // A match can begin right after the @ of an e-mail address without containing it, so the
    // request is searched for the pair.
    if (request.find("@" + std::string(found)) != std::string_view::npos) continue;
    return std::string(found);
  }
  return std::nullopt;
}

}  // namespace vantrel::planner
