// If / Filter: one field of the input against a value, the input sent on
// unchanged by the port "true" or "false".
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/logic/logic_steps.hpp"

namespace vantrel::nodes {
namespace {

// The words describe_if puts between the field and the value, one for a condition that holds and
// one for a condition that fails. An op must be spelt here as evaluate_condition spells it; one
// without a row is described as "passes" or "doesn't pass".
struct Phrases {
  std::string_view op;
  std::string_view holds;
  std::string_view fails;
};
constexpr Phrases kPhrases[] = {
    {"equals", "is", "isn't"},
    {"not_equals", "isn't", "is"},
    {"contains", "contains", "doesn't contain"},
    {"not_contains", "doesn't contain", "contains"},
    {"starts_with", "starts with", "doesn't start with"},
    {"ends_with", "ends with", "doesn't end with"},
    {"matches", "matches", "doesn't match"},
    {"empty", "is empty", "isn't empty"},
    {"not_empty", "isn't empty", "is empty"},
    {"greater", "is more than", "isn't more than"},
    {"less", "is less than", "isn't less than"},
};

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }

// The view points into settings, so it must not outlive them. A missing or non-text member reads
// as empty text.
std::string_view condition_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// A string's own text, any other value's compact JSON.
std::string field_text(const Json& value) { return value.is_string() ? value.get<std::string>() : write_json(value); }

// Text made of spaces alone counts as empty, as do null, [] and {}. Numbers and booleans don't, so
// 0 and false are not empty.
bool field_is_empty(const std::optional<Json>& field) {
  if (!field || field->is_null()) return true;
  if (field->is_string()) return trim_unicode_space(field->get_ref<const std::string&>()).empty();
  if (field->is_array() || field->is_object()) return field->empty();
  return false;
}

// Where from_chars says the number is out of range: too large, or so small
// that it is zero. The decimal exponent of the first significant digit tells.
double out_of_range_value(std::string_view digits_and_point, long long exponent) {
  long long before_point = 0;
  long long first_significant = -1;
  long long position = 0;
  bool after_point = false;
  for (char c : digits_and_point) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) ++before_point;
    if (c != '0' && first_significant < 0) first_significant = position;
    ++position;
  }
  // Nothing but zeros is zero, whatever the exponent.
  if (first_significant < 0) return 0.0;
  // The power of ten of the first significant digit, whose position is counted without the point.
  // 123.4e400 gives 3 - 0 - 1 + 400 = 402, too large; 0.001e-400 gives 1 - 3 - 1 - 400 = -403,
  // which is as good as zero.
  const long long magnitude = before_point - first_significant - 1 + exponent;
  // HUGE_VAL fails the isfinite test in parse_finite_number, so a number too large is no number,
  // while one too small counts as zero.
  return magnitude > 0 ? HUGE_VAL : 0.0;
}

}  // namespace

// Scans the text by hand before from_chars converts it, since from_chars alone would also take
// "inf" and "nan". The scan leaves the mantissa and the exponent ready for out_of_range_value.
std::optional<double> parse_finite_number(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) negative = trimmed[i++] == '-';
  const std::size_t number_start = i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < trimmed.size(); ++i) {
    if (is_digit_char(trimmed[i])) {
      ++digits;
    } else if (trimmed[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A lone sign or point has no digit and is refused; "5." and ".5" each have one and go on.
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = trimmed.substr(number_start, i - number_start);
  long long exponent = 0;
  if (i < trimmed.size() && (trimmed[i] == 'e' || trimmed[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) exponent_negative = trimmed[i++] == '-';
    const std::size_t exponent_start = i;
    while (i < trimmed.size() && is_digit_char(trimmed[i])) {
      // Beyond this the answer is the same: out of range either way.
      if (exponent < 1'000'000) exponent = exponent * 10 + (trimmed[i] - '0');
      ++i;
    }
    // An "e" needs digits after it, so "1e" and "1e+" are not numbers.
    if (i == exponent_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  // Anything left over, such as the "x" in "12x", makes the whole text no number.
  if (i != trimmed.size()) return std::nullopt;

  // from_chars takes no "+" and knows no locale.
  const std::string_view unsigned_text = trimmed.substr(number_start);
  double value = 0;
  const auto [end, error] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value,
                      std::chars_format::general);
  // On this error from_chars leaves value as it was, so the result has to be worked out from the
  // digits.
  if (error == std::errc::result_out_of_range) {
    value = out_of_range_value(mantissa, exponent);
  } else if (error != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// Compares texts, so the number 12 equals the value "12", and a missing or null field acts as
// empty text. The two emptiness checks look at the field itself, because an empty list would turn
// into the text "[]". An unknown op is false.
bool evaluate_condition(std::string_view op, const std::optional<Json>& field, std::string_view value,
                        bool match_case) {
  const std::string text = field && !field->is_null() ? field_text(*field) : std::string();
  if (op == "empty") return field_is_empty(field);
  if (op == "not_empty") return !field_is_empty(field);
  // The pattern check gets both texts as they are; match_case is not passed on to it.
  if (op == "matches") return matches_name_patterns(value, text);
  if (op == "greater" || op == "less") {
    const auto left = parse_finite_number(text);
    const auto right = parse_finite_number(value);
    // When either side isn't a number, both "greater" and "less" are false, so one failing doesn't
    // mean the other holds.
    if (!left || !right) return false;
    return op == "greater" ? *left > *right : *left < *right;
  }
  const std::string a = match_case ? text : unicode_lower(text);
  const std::string b = match_case ? std::string(value) : unicode_lower(value);
  if (op == "equals") return a == b;
  if (op == "not_equals") return a != b;
  // An empty b is found in any text: with no value set, "contains", "starts_with" and "ends_with"
  // hold and "not_contains" fails.
  if (op == "contains") return a.find(b) != std::string::npos;
  if (op == "not_contains") return a.find(b) == std::string::npos;
  if (op == "starts_with") return a.starts_with(b);
  if (op == "ends_with") return a.ends_with(b);
  return false;
}

namespace {

// Both run_if and describe_if decide through this, so the note names the port the run would take.
// A missing matchCase compares without regard to case.
bool condition_holds(const Json& settings, const Json& input) {
  const std::optional<Json> field = lookup_placeholder(input, condition_text(settings, "field"));
  return evaluate_condition(condition_text(settings, "op"), field, condition_text(settings, "value"),
                            bool_member(settings, "matchCase") == true);
}

}  // namespace

std::expected<StepOutput, StepError> run_if(RunContext&, const Json& settings, const Json& input) {
  return StepOutput{StepOutput::Routed{input, condition_holds(settings, input) ? "true" : "false"}};
}

std::optional<std::string> describe_if(const Json& settings, const Json& input) {
  const bool holds = condition_holds(settings, input);
  const std::string_view field_name = condition_text(settings, "field");
  const std::optional<Json> field = lookup_placeholder(input, field_name);
  std::string shown = kNotInTheInput;
  if (field && !field->is_null()) {
    // Counted and cut by characters, not bytes, so the cut can't split a UTF-8 sequence. A field
    // of 61 characters shows its first 60 and an ellipsis.
    const std::u32string chars = utf8_scalars(field_text(*field));
    const bool longer = chars.size() > kShownFieldChars;
    shown = fmt::format("(“{}{}”)", scalars_utf8(std::u32string_view(chars).substr(0, kShownFieldChars)),
                        longer ? "…" : "");
  }
  const std::string_view op = condition_text(settings, "op");
  std::string_view phrase = holds ? "passes" : "doesn't pass";
  for (const auto& row : kPhrases) {
    if (row.op == op) phrase = holds ? row.holds : row.fails;
  }
  const std::string compared =
      op == "empty" || op == "not_empty" ? std::string() : fmt::format(" “{}”", condition_text(settings, "value"));
  // A name of a.pdf checked with "ends_with" and .pdf reads: Goes out of Yes: name (“a.pdf”) ends
  // with “.pdf”.
  return fmt::format("Goes out of {}: {} {} {}{}.", holds ? "Yes" : "No", field_name, shown, phrase, compared);
}

}  // namespace vantrel::nodes
