/*
 * Reads JSON text into values and writes values back as text. Reading goes from the parse
 * functions through parse_strict, which hands a tree builder to the strict reader; the tokenizer
 * methods move a cursor over the text and leave the decoded string, the number's kind or the fault
 * in members. Writing recurses over a value and appends to one string. The size functions mirror
 * the compact writer branch by branch, so a change to how a value is written must be made in both
 * places.
 */
#include "base/json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_size.hpp"
#include "base/text.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Subtracting one from each byte sets the high bit of a zero byte, and `~x` drops bytes that had
// it already. The borrow out of a zero byte can also mark a 0x01 just above it, so the marks above
// the lowest are not exact, though "some byte is zero" is.
constexpr std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
constexpr bool has_zero(std::uint64_t x) { return zero_bytes(x) != 0; }
// Whether eight bytes hold a control byte, quote or backslash.
constexpr bool needs_escape(std::uint64_t x) {
  // Subtracting 0x20 sets the high bit of a byte below it, and the XOR turns a quote or backslash
  // into a zero byte. Bytes of 0x80 and above are not reported, so a caller that cares about them
  // must test kHighs itself.
  return ((x - kOnes * 0x20) & ~x & kHighs) != 0 || has_zero(x ^ (kOnes * '"')) || has_zero(x ^ (kOnes * '\\'));
}
// The high bit of each byte, of eight read in memory order, that ends a plain
// run in a string: a control byte, quote, backslash or non-ASCII byte. A
// borrow can mark bytes above a marked one, never below it, so the lowest
// mark is the first such byte.
constexpr std::uint64_t run_ends(std::uint64_t x) {
  static_assert(std::endian::native == std::endian::little, "bytes are counted from the low end");
  return (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | zero_bytes(x ^ (kOnes * '"')) |
         zero_bytes(x ^ (kOnes * '\\'));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The sentences the readers of stored files have always given: the
// library's parser's, word for word, without the text it quoted.
std::string syntax_fault(std::size_t byte, std::string_view context, std::string_view what) {
  return fmt::format("invalid JSON at byte {}: syntax error while parsing {} - {}", byte, context, what);
}

std::string_view token_name(JsonTokens::Token token) {
  switch (token) {
    case JsonTokens::Token::begin_array: return "'['";
    case JsonTokens::Token::end_array: return "']'";
    case JsonTokens::Token::begin_object: return "'{'";
    case JsonTokens::Token::end_object: return "'}'";
    case JsonTokens::Token::name_separator: return "':'";
    case JsonTokens::Token::value_separator: return "','";
    case JsonTokens::Token::string: return "string literal";
    case JsonTokens::Token::number: return "number literal";
    case JsonTokens::Token::literal_true: return "true literal";
    case JsonTokens::Token::literal_false: return "false literal";
    case JsonTokens::Token::literal_null: return "null literal";
    case JsonTokens::Token::end_of_input: return "end of input";
    // unexpected_token deals with a fault before it asks for a name, so this falls through to the
    // fallback text.
    case JsonTokens::Token::fault: break;
  }
  return "<parse error>";
}

std::string control_character_fault(unsigned char c) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",  "VT", "FF", "CR", "SO", "SI",
      "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS", "GS", "RS", "US"};
  std::string_view shorter;
  switch (c) {
    case '\b': shorter = " or \\b"; break;
    case '\t': shorter = " or \\t"; break;
    case '\n': shorter = " or \\n"; break;
    case '\f': shorter = " or \\f"; break;
    case '\r': shorter = " or \\r"; break;
    default: break;
  }
  return fmt::format("invalid string: control character U+{0:04X} ({1}) must be escaped to \\u{0:04X}{2}",
                     static_cast<unsigned>(c), kNames[c], shorter);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `code` must be at most 0x10FFFF and no surrogate, which escape() sees to. U+00E9 takes the
// second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 2);
  } else if (code < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 4);
  }
}

// The bytes a UTF-8 sequence may continue with after its first byte, as
// ranges; none for a byte that can't start one.
struct Utf8Lead {
  // How many bytes follow the first. The range below holds for the second byte; scan_string lets
  // later ones run from 0x80 to 0xBF.
  int count = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char c) {
  // C0 and C1 are left out because they could encode nothing but code points under 0x80, which
  // take one byte.
  if (c >= 0xC2 && c <= 0xDF) return {1};
  // A second byte under 0xA0 would be an overlong form of a two-byte code point. This test and the
  // one for 0xED must come before the wider range that contains 0xED.
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  // Second bytes from 0xA0 up would encode the surrogates U+D800..U+DFFF, which UTF-8 does not
  // allow.
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  // Stopping at 0x8F keeps the result at or below U+10FFFF, the last code point.
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

template <class J>
std::expected<J, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  JsonTreeBuilder<J> tree;
  try {
    auto read = read_json_strict(text, max_depth, tree);
    if (!read) return std::unexpected(std::move(read.error()));
  } catch (const std::exception&) {
    // The exception's own message is dropped, since a library message may quote the text being
    // read.
    return std::unexpected(json_reading::fault_at(0, "unreadable value"));
  }
  return tree.take();
}

}  // namespace

namespace json_reading {

// Errors name the byte and the kind of fault and never quote the text: what
// is read may hold a token or a password.
std::string fault_at(std::size_t byte, std::string_view kind) {
  return fmt::format("invalid JSON at byte {}: {}", byte, kind);
}

std::string unexpected_token(const JsonTokens& tokens, std::string_view context, std::string_view wanted,
                             JsonTokens::Token token) {
  // A fault already carries its own sentence from the tokenizer, so `wanted` is used just for a
  // well-formed token in the wrong place.
  if (token == JsonTokens::Token::fault) return syntax_fault(tokens.fault_byte(), context, tokens.fault());
  return syntax_fault(tokens.fault_byte(), context,
                      fmt::format("unexpected {}; expected {}", token_name(token), wanted));
}

std::optional<std::string> start_fault(std::string_view text) {
  // No stored format writes one.
  if (text.starts_with(kByteOrderMark)) return fault_at(0, "a byte-order mark");
  // No JSON value starts with 0xEF, so text that does is taken for a broken byte-order mark. Empty
  // text is no fault here.
  if (text.empty() || static_cast<unsigned char>(text[0]) != 0xEF) return std::nullopt;
  const bool second = text.size() >= 2 && static_cast<unsigned char>(text[1]) == 0xBB;
  // Counted from one, this is the byte where the mark went wrong: EF followed by something other
  // than BB gives 2, and EF BB followed by something other than BF gives 3.
  return syntax_fault(second ? 3 : 2, "value", "invalid BOM; must be 0xEF 0xBB 0xBF if given");
}

std::optional<double> to_double(std::string_view number) {
  double value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) {
    // Out of range: strtod gives the infinity, or the tiny value or zero.
    const std::string copy(number);
    // strtod needs a terminating zero, which a view into longer text does not have, hence the
    // copy.
    value = std::strtod(copy.c_str(), nullptr);
  }
  // "1e400" became infinity and gives none, while "1e-400" became zero and is kept.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// None when the number is over the u64 range, as 18446744073709551616 is, or has a minus sign. The
// end of the match is not checked, so the caller must know the text is an integer: "1.5" would
// give 1.
std::optional<std::uint64_t> to_unsigned(std::string_view number) {
  std::uint64_t value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) return std::nullopt;
  return value;
}

// Reads down to -9223372036854775808 and gives none beyond the range. As in to_unsigned, a
// fraction or exponent after the digits would be ignored.
std::optional<std::int64_t> to_signed(std::string_view number) {
  std::int64_t value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace json_reading

JsonTokens::Token JsonTokens::lexer_fault(const char* p, std::string_view kind) {
  // Bytes are counted from one, so a fault at the end of the text names the byte after the last.
  // The cursor `at_` stays where it was.
  position_ = static_cast<std::size_t>(p - begin_) + 1;
  fault_ = std::string(kind);
  return Token::fault;
}

JsonTokens::Token JsonTokens::scan() {
  while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  if (at_ == end_) {
    position_ = size() + 1;
    return Token::end_of_input;
  }
  // Set after white space is skipped, so it marks the token's first byte; end of input leaves the
  // earlier value in place.
  token_start_ = at_;
  switch (*at_) {
    case '[': return structural(Token::begin_array);
    case ']': return structural(Token::end_array);
    case '{': return structural(Token::begin_object);
    case '}': return structural(Token::end_object);
    case ':': return structural(Token::name_separator);
    case ',': return structural(Token::value_separator);
    case 't': return literal("true", Token::literal_true);
    case 'f': return literal("false", Token::literal_false);
    case 'n': return literal("null", Token::literal_null);
    case '"': return scan_string();
    // '+' and '.' have no case, so "+1" and ".5" are faults, as the JSON grammar requires.
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return scan_number();
    // A zero byte too: taken for the end of the text, it would leave what follows unread.
    default: return lexer_fault(at_, "invalid literal");
  }
}

JsonTokens::Token JsonTokens::structural(Token token) {
  ++at_;
  position_ = offset();
  return token;
}

JsonTokens::Token JsonTokens::literal(std::string_view word, Token token) {
  // Starts at 1 because scan() has matched the first letter. What follows the word is not looked
  // at: "truex" gives a true token, and the next scan faults at the x.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (at_ + i == end_ || at_[i] != word[i]) return lexer_fault(at_ + i, "invalid literal");
  }
  at_ += word.size();
  position_ = offset();
  return token;
}

JsonTokens::Token JsonTokens::scan_number() {
  const char* p = at_;
  // The kind starts as unsigned and is changed as the text shows otherwise: "-3" becomes signed,
  // and a fraction or exponent then overrides either, so "-1.5" and "1e5" are both floating.
  number_kind_ = NumberKind::unsigned_integer;
  if (*p == '-') {
    number_kind_ = NumberKind::signed_integer;
    ++p;
    if (!digit_at(p)) return lexer_fault(p, "invalid number; expected digit after '-'");
  }
  // A leading zero ends the whole part: "01" is two numbers.
  if (*p == '0') {
    ++p;
  } else {
    while (digit_at(p)) ++p;
  }
  if (p != end_ && *p == '.') {
    number_kind_ = NumberKind::floating;
    ++p;
    if (!digit_at(p)) return lexer_fault(p, "invalid number; expected digit after '.'");
    while (digit_at(p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    number_kind_ = NumberKind::floating;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) {
      ++p;
      if (!digit_at(p)) return lexer_fault(p, "invalid number; expected digit after exponent sign");
    } else if (!digit_at(p)) {
      return lexer_fault(p, "invalid number; expected '+', '-', or digit after exponent");
    }
    while (digit_at(p)) ++p;
  }
  // The cursor moves once the whole number is accepted; on a fault it still points at the number's
  // first character.
  at_ = p;
  position_ = offset();
  return Token::number;
}

// The text between the quotes into `string_`: plain runs are found eight
// bytes at a time and copied whole.
JsonTokens::Token JsonTokens::scan_string() {
  string_.clear();
  const char* p = at_ + 1;
  for (;;) {
    const char* run = p;
    // Ends at the first byte that needs a closer look or with fewer than eight bytes left. The
    // loop after it handles that tail, and stops at once when a word had a mark.
    for (std::uint64_t word = 0; end_ - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      if (const std::uint64_t ends = run_ends(word)) {
        // The lowest mark is the high bit of its byte, so dividing by eight gives that byte's
        // index: in ab"cdefg the quote's mark is bit 23, and 23 / 8 moves two bytes.
        p += std::countr_zero(ends) / 8;
        break;
      }
    }
    while (p != end_) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++p;
    }
    // The run goes in before the byte that ended it is examined, so decoded escapes land in the
    // right order.
    string_.append(run, static_cast<std::size_t>(p - run));
    if (p == end_) return lexer_fault(p, "invalid string: missing closing quote");
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      at_ = p + 1;
      position_ = offset();
      return Token::string;
    }
    if (c < 0x20) return lexer_fault(p, control_character_fault(c));
    if (c == '\\') {
      // escape() has recorded the fault when it returns null; otherwise `p` is the first byte
      // after the whole escape.
      if (!(p = escape(p + 1))) return Token::fault;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    if (lead.count == 0) return lexer_fault(p, "invalid string: ill-formed UTF-8 byte");
    for (int i = 1; i <= lead.count; ++i) {
      const auto low = i == 1 ? lead.low : 0x80;
      const auto high = i == 1 ? lead.high : 0xBF;
      // The end is tested before the byte is read. For E2 82 cut off by the end of the text, the
      // fault is at the missing third byte.
      if (p + i == end_ || static_cast<unsigned char>(p[i]) < low || static_cast<unsigned char>(p[i]) > high) {
        return lexer_fault(p + i, "invalid string: ill-formed UTF-8 byte");
      }
    }
    string_.append(p, p + lead.count + 1);
    p += lead.count + 1;
  }
}

// The escape whose letter is at `p`; where the string goes on, or null.
const char* JsonTokens::escape(const char* p) {
  // The comma drops the token lexer_fault returns: the fault is kept in the members, and null
  // tells scan_string to stop.
  if (p == end_) return lexer_fault(p, "invalid string: forbidden character after backslash"), nullptr;
  switch (*p) {
    case '"': string_.push_back('"'); return p + 1;
    case '\\': string_.push_back('\\'); return p + 1;
    case '/': string_.push_back('/'); return p + 1;
    case 'b': string_.push_back('\b'); return p + 1;
    case 'f': string_.push_back('\f'); return p + 1;
    case 'n': string_.push_back('\n'); return p + 1;
    case 'r': string_.push_back('\r'); return p + 1;
    case 't': string_.push_back('\t'); return p + 1;
    case 'u': break;
    default: return lexer_fault(p, "invalid string: forbidden character after backslash"), nullptr;
  }
  static constexpr std::string_view kFourDigits = "invalid string: '\\u' must be followed by 4 hex digits";
  static constexpr std::string_view kHighFirst =
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  int first = code_unit(p + 1);
  if (first < 0) return lexer_fault(p + 1 - first - 1, kFourDigits), nullptr;
  // Past the u and its four digits, so from here `p - 1` is the last digit.
  p += 5;
  std::uint32_t code = static_cast<std::uint32_t>(first);
  if (code >= 0xD800 && code <= 0xDBFF) {
    if (p == end_ || *p != '\\') return lexer_fault(p, kHighFirst), nullptr;
    if (p + 1 == end_ || p[1] != 'u') return lexer_fault(p + 1, kHighFirst), nullptr;
    const int second = code_unit(p + 2);
    if (second < 0) return lexer_fault(p + 2 - second - 1, kFourDigits), nullptr;
    p += 6;
    if (second < 0xDC00 || second > 0xDFFF) return lexer_fault(p - 1, kHighFirst), nullptr;
    code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
  } else if (code >= 0xDC00 && code <= 0xDFFF) {
    return lexer_fault(p - 1, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"), nullptr;
  }
  append_utf8(string_, code);
  return p;
}

// Four hex digits from `p`, or -(1 + the place of the first that isn't one).
int JsonTokens::code_unit(const char* p) const {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    // The end of the text counts as a character that is no digit, so a cut-off escape faults there
    // and nothing past the end is read.
    const int digit = p + i == end_ ? -1 : hex_digit(p[i]);
    if (digit < 0) return -(1 + i);
    value = value * 16 + digit;
  }
  return value;
}

namespace {

// ASCII that needs no escape: most keys and values, copied whole in one
// pass instead of one to check the UTF-8 and one to look for escapes.
bool plain_ascii(std::string_view s) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    // The kHighs test is needed as well, because needs_escape passes over non-ASCII bytes.
    if ((word & kHighs) != 0 || needs_escape(word)) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// `raw` must not view into `out`, since growing `out` may move its storage while `raw` is still
// being copied.
void write_string(std::string& out, std::string_view raw) {
  if (plain_ascii(raw)) {
    const std::size_t at = out.size();
    out.resize(at + raw.size() + 2);
    out[at] = '"';
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!raw.empty()) std::memcpy(out.data() + at + 1, raw.data(), raw.size());
    out.back() = '"';
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string owned;
  std::string_view s = raw;
  if (!is_valid_utf8(raw)) {
    // `s` views the mended copy, so `owned` is declared outside this block to outlive the loop.
    owned = to_valid_utf8(raw);
    s = owned;
  }
  out.push_back('"');
  // Bytes that need no escape are copied in runs, found eight at a time: a
  // word without a control byte, quote or backslash is passed over whole.
  std::size_t plain = 0;
  // `plain` is the first byte not yet copied and `i` the byte under test; an escape copies the
  // bytes between them and sets `plain` just past itself.
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint64_t word = 0;
    while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), !needs_escape(word))) i += 8;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    // Non-ASCII bytes go out unchanged: `s` is valid UTF-8 by now and JSON does not require them
    // to be escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // Copies what follows the last escape, or the whole text when there was none.
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  // An indent of 0 makes this do nothing, which gives the compact form; with indent 2 and level 3
  // it adds a line break and six spaces.
  auto newline = [&](int level) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    // JSON has no form for binary or discarded values, so they are written as null;
    // value_text_size counts them the same way.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += format_double(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      // Empty containers return early, so the pretty layout keeps them on one line as [] and {}.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.template get_ref<const typename J::array_t&>()) {
        // The comma goes before each item but the first, which leaves none after the last.
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // The containers themselves: the generic iterators cost more than
      // writing a short member.
      for (const auto& [key, member] : v.template get_ref<const typename J::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, key);
        out += indent ? ": " : ":";
        write_value(out, member, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// One pass over text that is all valid UTF-8, as nearly all is; text that
// isn't is counted as the writer mends it.
std::size_t string_text_size(std::string_view s) {
  // Counts each byte once plus the two quotes; escapes then add just their extra characters.
  std::size_t size = s.size() + 2;
  bool multibyte = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint64_t word = 0;
    // Words with non-ASCII bytes are not skipped, so that `multibyte` gets set for the check after
    // the loop.
    while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & kHighs) == 0 && !needs_escape(word))) {
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      multibyte = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    size += short_escape ? 1 : 5;
  }
  // Ill-formed UTF-8 needs a byte of 0x80 or above, so pure ASCII avoids the check. The mended
  // text is valid, so this recurses at most once.
  if (multibyte && !is_valid_utf8(s)) return string_text_size(to_valid_utf8(s));
  return size;
}

template <class Int>
std::size_t integer_text_size(Int value) {
  // The longest results, -9223372036854775808 and the largest u64, have 20 characters, so to_chars
  // cannot run out of room.
  char text[24];
  return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
}

std::size_t value_text_size(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return 4;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case nlohmann::json::value_t::number_integer:
      return integer_text_size(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return integer_text_size(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      // The length depends on the shortest digits and the layout chosen, so the number is really
      // formatted.
      return format_double(v.get<double>()).size();
    case nlohmann::json::value_t::string:
      return string_text_size(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      if (items.empty()) return 2;
      // Two brackets and one comma fewer than the items: [1,2,3] is 1 + 3, plus 3 for the digits,
      // 7 in all.
      std::size_t size = 1 + items.size();  // brackets and commas
      for (const auto& item : items) size += value_text_size(item);
      return size;
    }
    case nlohmann::json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      if (members.empty()) return 2;
      // Two braces, a colon per member and one comma fewer than the members: {"a":1} is 1 + 2,
      // plus 3 for the key and 1 for the value, 7 in all.
      std::size_t size = 1 + members.size() * 2;  // braces, colons and commas
      for (const auto& [key, member] : members) size += string_text_size(key) + value_text_size(member);
      return size;
    }
  }
  return 0;
}

template <class J>
std::string write(const J& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, std::size_t max_depth) {
  return parse_strict<Json>(text, max_depth);
}
std::expected<OrderedJson, std::string> parse_json_ordered(std::string_view text, std::size_t max_depth) {
  return parse_strict<OrderedJson>(text, max_depth);
}

std::string write_json(const Json& value) { return write(value, 0); }
// The same number as write_json(value).size(), counted without building the whole text.
std::size_t json_text_size(const Json& value) { return value_text_size(value); }
RawJson raw_json(const OrderedJson& record) { return RawJson{write(record, 0)}; }
void append_json(std::string& out, const Json& value) { write_value(out, value, 0, 0); }
void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }
std::string write_json(const OrderedJson& value) { return write(value, 0); }
std::string write_json_pretty(const Json& value) { return write(value, 2); }
std::string write_json_pretty(const OrderedJson& value) { return write(value, 2); }

OrderedJson to_ordered_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, member] : value.items()) out.emplace(key, to_ordered_json(member));
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      // The JSON class has no reserve of its own, so this reaches the vector underneath.
      out.get_ref<OrderedJson::array_t&>().reserve(value.size());
      for (const auto& item : value) out.push_back(to_ordered_json(item));
      return out;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // Gives null where format_double would write "null", which keeps this equal to writing and
      // reading back.
      return std::isfinite(number) ? OrderedJson(number) : OrderedJson(nullptr);
    }
    default:
      return nullptr;
  }
}

Json one_decimal(double value) {
  // 2.25 becomes 22.5, which std::round takes to 23, giving 2.3; -2.25 gives -2.3.
  const double rounded = std::round(value * 10.0) / 10.0;
  return std::isfinite(rounded) ? Json(rounded) : Json(nullptr);
}

OrderedJson f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  // The float overload gives the shortest digits that identify the float. Widening 0.1f directly
  // would keep its binary error and print as 0.10000000149011612.
  auto res = std::to_chars(text, text + sizeof text, value);
  double wide = 0;
  std::from_chars(text, res.ptr, wide);
  return wide;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Negative zero compares equal to zero, so the sign bit is needed to tell them apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out: plain decimals for moderate
  // magnitudes, "d.ddde±x" beyond them.
  char sci[64];
  // 1234.5 comes out as "1.2345e+03"; below, that becomes the digits 12345 and the exponent 3, so
  // `point` is 4.
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto e_pos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over first.
  std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point

  if (point >= length && point <= 16) {
    // Whole numbers: 1500 has the digits 15 and point 4, so two zeros are added to make "1500.0".
    // 1e16 has point 17 and takes the exponent form instead.
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12345 with point 4 gives "1234.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00015 has the digits 15 and point -3, so three zeros follow "0.". The smallest power of
    // ten written this way is 0.00001; 1e-6 has point -5 and goes to the last branch.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1.5e-7 has the digits 15 and point -6, which gives "1.5e-7"; a single digit gets no decimal
    // point, as in "1e16".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A non-negative number can still be stored as signed when code built it from a signed integer.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& value) {
  // Must come first: is_number_integer is true for unsigned values too, and reading one above
  // INT64_MAX as signed would wrap to a negative number.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> json_f64(const Json& value) {
  // Integers are taken as well; beyond 2^53 the double may be a rounded value.
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace vantrel
