// The strict reader as it was first written, on the library's own parser
// with a builder per value: the answers the faster reader must keep giving,
// value for value and sentence for sentence.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::testing::reference_json {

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
inline std::string json_fault(std::size_t byte, std::string_view kind) {
  return fmt::format("invalid JSON at byte {}: {}", byte, kind);
}

// The kind of fault in the library's message, without its tag, position and
// the "last read" quote of the input.
inline std::string syntax_fault(std::string what) {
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

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

template <class J>
std::expected<J, std::string> parse(std::string_view text, std::size_t max_depth) {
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

}  // namespace vantrel::testing::reference_json
