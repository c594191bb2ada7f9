// The strict reader's one pass, for a reader that builds something other
// than a JSON tree (the rows of a large answer, say): the same tokens,
// nesting bound and faults as parse_json, with each value handed to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel {

class JsonTokens {
 public:
  enum class Token : std::uint8_t {
    begin_array,
    end_array,
    begin_object,
    end_object,
    name_separator,
    value_separator,
    string,
    number,
    literal_true,
    literal_false,
    literal_null,
    end_of_input,
    fault,
  };
  enum class NumberKind : std::uint8_t { unsigned_integer, signed_integer, floating };

  explicit JsonTokens(std::string_view text) : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

  // The next token; a fault leaves its sentence in `fault()`.
  Token scan();

  // The last string token's text, unescaped; the sink may take it.
  std::string& string() { return string_; }
  std::string_view number() const { return {token_start_, static_cast<std::size_t>(at_ - token_start_)}; }
  NumberKind number_kind() const { return number_kind_; }

  std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }
  // Where a fault in the last token is counted: the bytes read up to and
  // including the one that showed it, the end of the text counting as one more.
  std::size_t fault_byte() const { return position_; }
  const std::string& fault() const { return fault_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

 private:
  Token structural(Token token);
  Token literal(std::string_view word, Token token);
  Token scan_number();
  Token scan_string();
  const char* escape(const char* p);
  int code_unit(const char* p) const;
  bool digit_at(const char* p) const { return p != end_ && *p >= '0' && *p <= '9'; }
  Token lexer_fault(const char* p, std::string_view kind);

  const char* begin_;
  const char* at_;
  const char* end_;
  const char* token_start_ = nullptr;
  std::size_t position_ = 0;
  NumberKind number_kind_ = NumberKind::unsigned_integer;
  std::string string_;
  std::string fault_;
};

namespace json_reading {

// "invalid JSON at byte N: kind"; never the text, which may hold a token.
std::string fault_at(std::size_t byte, std::string_view kind);
// The sentence for a token read where `wanted` was, or for the token's own fault.
std::string unexpected_token(const JsonTokens& tokens, std::string_view context, std::string_view wanted,
                             JsonTokens::Token token);
// A fault before the first token (a byte-order mark, whole or in part), if any.
std::optional<std::string> start_fault(std::string_view text);
// A number token's double; none when it is too large for one.
std::optional<double> to_double(std::string_view number);
std::optional<std::uint64_t> to_unsigned(std::string_view number);
std::optional<std::int64_t> to_signed(std::string_view number);

// An integer token handed over as one, if it fits 64 bits.
template <class Sink>
bool integer(const JsonTokens& tokens, Sink& sink) {
  const std::string_view text = tokens.number();
  if (tokens.number_kind() == JsonTokens::NumberKind::unsigned_integer) {
    auto value = to_unsigned(text);
    if (value) sink.unsigned_number(*value);
    return value.has_value();
  }
  auto value = to_signed(text);
  if (value) sink.signed_number(*value);
  return value.has_value();
}


inline constexpr std::string_view kValueStart = "'[', '{', or a literal";

}  // namespace json_reading

// Reads `text` strictly, as parse_json does, into `sink`, which answers:
//   begin(bool array), end(), key(std::string&&) -> false for a repeated member,
//   string(std::string&&), unsigned_number(u64), signed_number(i64),
//   double_number(double), boolean(bool), null().
template <class Sink>
std::expected<void, std::string> read_json_strict(std::string_view text, std::size_t max_depth, Sink& sink) {
  using Token = JsonTokens::Token;
  using namespace json_reading;
  if (auto fault = start_fault(text)) return std::unexpected(std::move(*fault));
  JsonTokens tokens(text);
  auto wrong = [&](std::string_view context, std::string_view wanted, Token token) {
    return std::unexpected(unexpected_token(tokens, context, wanted, token));
  };
  // After a member's name: the sink's verdict on it, then its ':'.
  auto member = [&](Token token) -> std::optional<std::string> {
    if (token != Token::string) return unexpected_token(tokens, "object key", "string literal", token);
    if (!sink.key(std::move(tokens.string()))) return fault_at(tokens.offset(), "duplicate member");
    if (const Token separator = tokens.scan(); separator != Token::name_separator) {
      return unexpected_token(tokens, "object separator", "':'", separator);
    }
    return std::nullopt;
  };

  std::vector<bool> open;  // true for an array
  Token token = tokens.scan();
  for (;;) {
    // One value.
    switch (token) {
      case Token::begin_array:
      case Token::begin_object: {
        const bool array = token == Token::begin_array;
        if (open.size() >= max_depth) {
          return std::unexpected(fault_at(tokens.offset(), "nests deeper than " + std::to_string(max_depth) + " levels"));
        }
        sink.begin(array);
        open.push_back(array);
        token = tokens.scan();
        if (token == (array ? Token::end_array : Token::end_object)) {
          open.pop_back();
          sink.end();
          break;
        }
        if (array) continue;
        if (auto fault = member(token)) return std::unexpected(std::move(*fault));
        token = tokens.scan();
        continue;
      }
      case Token::string: sink.string(std::move(tokens.string())); break;
      case Token::number:
        if (tokens.number_kind() == JsonTokens::NumberKind::floating || !integer(tokens, sink)) {
          // An integer too large for 64 bits is read as a double.
          auto value = to_double(tokens.number());
          if (!value) return std::unexpected(fault_at(tokens.offset(), "number overflow"));
          sink.double_number(*value);
        }
        break;
      case Token::literal_true: sink.boolean(true); break;
      case Token::literal_false: sink.boolean(false); break;
      case Token::literal_null: sink.null(); break;
      default: return wrong("value", kValueStart, token);
    }
    // After a value: the next item or member, or the ends of containers.
    for (;;) {
      if (open.empty()) {
        if (const Token after = tokens.scan(); after != Token::end_of_input) {
          return wrong("value", "end of input", after);
        }
        return {};
      }
      const bool array = open.back();
      token = tokens.scan();
      if (token == Token::value_separator) {
        token = tokens.scan();
        if (!array) {
          if (auto fault = member(token)) return std::unexpected(std::move(*fault));
          token = tokens.scan();
        }
        break;
      }
      if (token != (array ? Token::end_array : Token::end_object)) {
        return wrong(array ? "array" : "object", array ? "']'" : "'}'", token);
      }
      open.pop_back();
      sink.end();
    }
  }
}


// The tree parse_json answers, built value by value; a sink of its own or
// the builder of the parts of a document another sink keeps as JSON.
template <class J>
class JsonTreeBuilder {
 public:
  void begin(bool array) {
    J& container = *place();
    container = array ? J::array() : J::object();
    stack_.push_back(&container);
  }
  void end() { stack_.pop_back(); }

  bool key(std::string&& name) {
    auto& members = stack_.back()->template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<typename J::object_t, typename nlohmann::json::object_t>) {
      // Written files list members in order: most go at the end, found at once.
      if (members.empty() || members.key_comp()(members.rbegin()->first, name)) {
        slot_ = &members.emplace_hint(members.end(), std::move(name), J())->second;
        return true;
      }
    }
    auto [member, added] = members.emplace(std::move(name), J());
    slot_ = &member->second;
    return added;
  }

  void string(std::string&& value) { *place() = std::move(value); }
  void unsigned_number(std::uint64_t value) { *place() = value; }
  void signed_number(std::int64_t value) { *place() = value; }
  void double_number(double value) { *place() = value; }
  void boolean(bool value) { *place() = value; }
  void null() { *place() = nullptr; }
  void put(J value) { *place() = std::move(value); }

  J take() { return std::move(root_); }

 private:
  J* place() {
    if (stack_.empty()) return &root_;
    J& top = *stack_.back();
    if (top.is_array()) return &top.template get_ref<typename J::array_t&>().emplace_back();
    return slot_;
  }

  J root_;
  std::vector<J*> stack_;
  J* slot_ = nullptr;
};

}  // namespace vantrel
