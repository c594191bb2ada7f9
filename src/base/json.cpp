#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace vantrel {
namespace {

// The text as the reader walks it, leaving its place where the builder can
// see it, so that an error found in a callback can name its byte.
class TrackedChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChars(const char* at, const char** place) : at_(at), place_(place) {}
  reference operator*() const { return *at_; }
  TrackedChars& operator++() {
    *place_ = ++at_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackedChars& a, const TrackedChars& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  const char** place_;
};

// Errors name the byte and the kind of fault and never quote the text: what
// is read may hold a token or a password.
std::string json_fault(std::size_t byte, std::string_view kind) {
  return fmt::format("invalid JSON at byte {}: {}", byte, kind);
}

// The kind of fault in the library's message, without its tag, position and
// the "last read" quote of the input.
std::string syntax_fault(std::string what) {
  if (auto start = what.find(": syntax error"); start != std::string::npos) what.erase(0, start + 2);
  if (auto quote = what.find("; last read:"); quote != std::string::npos) what.erase(quote);
  return what;
}

template <class J>
class StrictBuilder {
 public:
  StrictBuilder(const char* start, const char* const* place, std::size_t max_depth)
      : start_(start), place_(place), max_depth_(max_depth) {}

  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // One lookup, and the name moves in.
    auto [member, added] = stack_.back()->template get_ref<typename J::object_t&>().emplace(std::move(k), J());
    if (!added) return fail(json_fault(read_so_far(), "duplicate member"));
    slot_ = &member->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = json_fault(position, syntax_fault(ex.what()));
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(J&& container) {
    if (stack_.size() >= max_depth_) {
      return fail(json_fault(read_so_far(), fmt::format("nests deeper than {} levels", max_depth_)));
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t read_so_far() const { return static_cast<std::size_t>(*place_ - start_); }

  const char* start_;
  const char* const* place_;
  std::size_t max_depth_;
  J root_;
  std::vector<J*> stack_;
  J* slot_ = nullptr;
  std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

template <class J>
std::expected<J, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  // The reader would skip one; no stored format writes it.
  if (text.starts_with(kByteOrderMark)) return std::unexpected(json_fault(0, "a byte-order mark"));
  const char* place = text.data();
  StrictBuilder<J> builder(text.data(), &place, max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(TrackedChars(text.data(), &place), TrackedChars(text.data() + text.size(), &place), &builder,
                      nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::unexpected(json_fault(static_cast<std::size_t>(place - text.data()), "unreadable value"));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

constexpr bool has_zero(std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; }
// Whether eight bytes hold a control byte, quote or backslash.
constexpr bool needs_escape(std::uint64_t x) {
  return ((x - kOnes * 0x20) & ~x & kHighs) != 0 || has_zero(x ^ (kOnes * '"')) || has_zero(x ^ (kOnes * '\\'));
}

// ASCII that needs no escape: most keys and values, copied whole in one
// pass instead of one to check the UTF-8 and one to look for escapes.
bool plain_ascii(std::string_view s) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHighs) != 0 || needs_escape(word)) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void write_string(std::string& out, std::string_view raw) {
  if (plain_ascii(raw)) {
    const std::size_t at = out.size();
    out.resize(at + raw.size() + 2);
    out[at] = '"';
    if (!raw.empty()) std::memcpy(out.data() + at + 1, raw.data(), raw.size());
    out.back() = '"';
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string owned;
  std::string_view s = raw;
  if (!is_valid_utf8(raw)) {
    owned = to_valid_utf8(raw);
    s = owned;
  }
  out.push_back('"');
  // Bytes that need no escape are copied in runs, found eight at a time: a
  // word without a control byte, quote or backslash is passed over whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint64_t word = 0;
    while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), !needs_escape(word))) i += 8;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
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
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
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
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.template get_ref<const typename J::array_t&>()) {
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
      return std::isfinite(number) ? OrderedJson(number) : OrderedJson(nullptr);
    }
    default:
      return nullptr;
  }
}

Json one_decimal(double value) {
  const double rounded = std::round(value * 10.0) / 10.0;
  return std::isfinite(rounded) ? Json(rounded) : Json(nullptr);
}

OrderedJson f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  auto res = std::to_chars(text, text + sizeof text, value);
  double wide = 0;
  std::from_chars(text, res.ptr, wide);
  return wide;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out: plain decimals for moderate
  // magnitudes, "d.ddde±x" beyond them.
  char sci[64];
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
  std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point

  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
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
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> json_f64(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace vantrel
