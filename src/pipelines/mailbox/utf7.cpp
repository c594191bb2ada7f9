/*
 * Turns mail folder names from modified UTF-7 into UTF-8, and message flags and UID ranges into
 * plain values. decode_folder_name copies the text outside the runs as it stands and hands each
 * run between "&" and "-" to decode_run, which refuses malformed input. One refusal makes the
 * whole name come back undecoded.
 */
#include "pipelines/mailbox/utf7.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace vantrel {
namespace {
namespace utf7_detail {

int modified_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// One run between "&" and "-": UTF-16, high byte first, in modified base64.
std::optional<std::u32string> decode_run(std::string_view run) {
  // A last group of one character would carry only six bits, too few for a byte.
  if (run.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : run) {
    const int v = modified_base64_value(c);
    if (v < 0) return std::nullopt;
    // Older bits fall off the top harmlessly, as at most 12 are still wanted. "AOk" gives 0, 14
    // and 36, so the bytes 00 E9 (U+00E9) and two zero bits left over.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;  // unused low bits must be zero
  if (bytes.size() % 2 != 0) return std::nullopt;

  std::u32string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;  // a low surrogate alone
    if (unit < 0xD800 || unit > 0xDBFF) {
      out.push_back(unit);
      continue;
    }
    if (i + 3 >= bytes.size()) return std::nullopt;  // a high surrogate at the end
    const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    // With the loop's own step this passes all four bytes of the pair.
    i += 2;
  }
  return out;
}

}  // namespace utf7_detail
}  // namespace

std::string decode_folder_name(std::string_view raw) {
  std::string out;
  std::string_view rest = raw;
  for (;;) {
    const auto amp = rest.find('&');
    if (amp == rest.npos) return out.append(rest);
    out.append(rest.substr(0, amp));
    const auto dash = rest.find('-', amp + 1);
    // An unclosed run gives back the whole name, dropping what was decoded so far.
    if (dash == rest.npos) return std::string(raw);
    const std::string_view run = rest.substr(amp + 1, dash - amp - 1);
    // "&-" stands for a plain ampersand.
    if (run.empty()) {
      out.push_back('&');
    } else {
      auto chars = utf7_detail::decode_run(run);
      if (!chars) return std::string(raw);
      out += scalars_utf8(*chars);
    }
    rest.remove_prefix(dash + 1);
  }
}

std::vector<std::string> flag_words(std::span<const ImapFetchItem> answer) {
  std::vector<std::string> words;
  for (const auto& item : answer) {
    if (item.name != "FLAGS") continue;
    for (const auto& word : item.value.items) words.push_back(word.text);
  }
  return words;
}

std::string uid_run_text(std::uint32_t first, std::uint32_t last) {
  if (first == last) return std::to_string(first);
  return fmt::format("{}:{}", first, last);
}

}  // namespace vantrel
