// JSON reading and writing with the rules every stored file and message follows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

// Free values: object members sorted by key, as the stored formats expect.
using Json = nlohmann::json;
// Records: members kept in the order the caller adds them.
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 128;

// JSON text written already, sent on as it stands: a record built member by
// member keeps its declared order, and text kept written (a registry, a
// stored document) goes out without being read and written again. The text
// must be one valid JSON value in UTF-8.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};
RawJson raw_json(const OrderedJson& record);

// Strict reading: a repeated member is an error, nothing but white space may
// follow the value, containers nest at most `max_depth` deep, and a leading
// byte-order mark is refused. An error names the byte and the kind of fault,
// never the text, which may hold a token.
// Integers stay integers: unsigned when they fit u64 and are not negative,
// signed when negative, and only numbers with a fraction or exponent are doubles.
std::expected<Json, std::string> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
std::expected<OrderedJson, std::string> parse_json_ordered(std::string_view text,
                                                           std::size_t max_depth = kMaxJsonDepth);

// Compact text: no spaces, members in the value's own order.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);
// The same compact text appended to `out`, for records written member by member.
void append_json(std::string& out, const Json& value);
void append_json_string(std::string& out, std::string_view text);
// The data files' layout: two-space indent, ": " after keys, no trailing newline.
std::string write_json_pretty(const Json& value);
std::string write_json_pretty(const OrderedJson& value);

// Shortest text that reads back as the same double; whole values keep ".0";
// large and tiny magnitudes use an exponent ("1e16", "1.5e-7"); NaN and the
// infinities are "null".
std::string format_double(double value);

// A 32-bit float as JSON writes it: the double with the float's shortest
// decimal text, so 0.1f reads "0.1"; NaN and the infinities are null.
OrderedJson f32_json(float value);

// A number with one decimal, as AI apps read them: round(x × 10) ÷ 10 in
// double, halves away from zero; NaN and the infinities are null.
Json one_decimal(double value);

// The same value with members in its (sorted) order, as writing it and
// reading the text back gives, without the text: NaN and the infinities
// become null.
OrderedJson to_ordered_json(const Json& value);

// A record member that may be absent: its value, or JSON null.
template <class T, class J = OrderedJson>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

// Number reads that keep the kinds apart: no double is taken as an integer
// and no negative number as unsigned.
std::optional<std::uint64_t> json_u64(const Json& value);
std::optional<std::int64_t> json_i64(const Json& value);
std::optional<double> json_f64(const Json& value);

}  // namespace vantrel
