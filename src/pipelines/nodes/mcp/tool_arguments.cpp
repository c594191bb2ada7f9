/*
 * Turns settings written as text into JSON values of the types a tool's input schema names, and
 * lists where finished arguments break that schema. convert_tool_setting walks lists and objects
 * down to their texts, fills the placeholders and reads the result as the wanted type, leaving the
 * text as it is when that fails. check_tool_arguments and check_tool_value then call each other
 * down the same structure and report such leftovers as type problems. Conversion therefore comes
 * first, and its failures show up only in the check. No state is kept between calls.
 */
#include "pipelines/nodes/mcp/tool_arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/template.hpp"

namespace vantrel::nodes {
namespace {

// The pointer leads into `schema` and lasts only as long as that object does, unchanged. Null
// stands for a missing key as well as for a schema that isn't an object.
const Json* schema_member(const Json& schema, const char* key) {
  if (!schema.is_object()) return nullptr;
  auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

// The path of a setting that is one whole placeholder, "{{ a.b }}".
std::optional<std::string_view> sole_placeholder(std::string_view text) {
  text = trim_unicode_space(text);
  // The size test keeps size() - 4 below from wrapping round. "{{}}" passes and gives an empty
  // path.
  if (text.size() < 4 || !text.starts_with("{{") || !text.ends_with("}}")) return std::nullopt;
  std::string_view inner = text.substr(2, text.size() - 4);
  // "{{a}} and {{b}}" also starts and ends with braces, but its inner part "a}} and {{b" shows it
  // to be two placeholders with text between them.
  if (inner.find("{{") != std::string_view::npos || inner.find("}}") != std::string_view::npos) return std::nullopt;
  return trim_unicode_space(inner);
}

std::optional<double> read_number(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12 kg" is no number. from_chars also accepts "inf" and
  // "nan", which JSON can't hold, hence isfinite.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Reads digits into an unsigned magnitude and applies the sign at the end, so the lowest 64-bit
// value can be read too. "3.0" and "1e3" are refused.
std::optional<std::int64_t> read_whole(std::string_view text) {
  text = trim_unicode_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With digit 6 the
    // bound is (18446744073709551615 - 6) / 10 = 1844674407370955160, so a magnitude of
    // 1844674407370955161 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // refused without one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // Negated while still unsigned, where wrapping is defined; negating 2^63 as a signed value would
  // overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<bool> read_yes_no(std::string_view text) {
  const std::string word = ascii_lower(trim_unicode_space(text));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

// Falls through to the text itself when it can't be read as `type`, so "abc" for an integer stays
// "abc" and is reported by the check.
Json convert_rendered(const std::string& type, std::string rendered) {
  if (type == "array" || type == "object") {
    auto parsed = parse_json(trim_unicode_space(rendered));
    // Whatever parses is returned, even if it is another kind than asked for: "5" for a list
    // becomes the number 5, which check_tool_value then refuses.
    if (parsed) return std::move(*parsed);
  } else if (type == "number") {
    if (auto number = read_number(rendered)) return *number;
  } else if (type == "integer") {
    if (auto whole = read_whole(rendered)) return *whole;
  } else if (type == "boolean") {
    if (auto flag = read_yes_no(rendered)) return *flag;
  }
  return rendered;
}

std::string_view type_word(std::string_view type) {
  if (type == "array") return "a list";
  if (type == "boolean") return "true or false";
  if (type == "integer") return "a whole number";
  if (type == "number") return "a number";
  if (type == "object") return "an object";
  return "text";
}

// An empty or unknown type name lets every value pass, so a schema without a type sets no limit
// here.
bool passes_type(std::string_view type, const Json& value) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "integer") return value.is_number_integer();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return true;
}

// nlohmann::json stores a parsed 10 as unsigned, but one built from a C++ int as signed, so both
// forms are accepted. A negative or fractional bound gives nothing and is not applied.
std::optional<std::uint64_t> whole_keyword(const Json& schema, const char* key) {
  const Json* value = schema_member(schema, key);
  if (!value || !value->is_number_unsigned()) {
    if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::int64_t>();
    return std::nullopt;
  }
  return value->get<std::uint64_t>();
}

std::optional<double> number_keyword(const Json& schema, const char* key) {
  const Json* value = schema_member(schema, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Shortest decimal form; a whole bound has no decimal point.
std::string bound_text(double bound) { return fmt::format("{}", bound); }

}  // namespace

std::string schema_type_of(const Json& schema) {
  if (!schema.is_object()) return {};
  if (const Json* type = schema_member(schema, "type")) {
    if (type->is_string()) return type->get<std::string>();
    if (type->is_array()) {
      for (const auto& entry : *type) {
        // Takes the first name that isn't "null": ["null", "integer"] gives "integer".
        if (entry.is_string() && entry != "null") return entry.get<std::string>();
      }
      return {};
    }
  }
  // Without a type, a schema that lists choices is treated as text.
  return schema.contains("enum") ? "string" : "";
}

// The shape comes from the value and the schema only guides it: parts the schema doesn't describe
// are converted with a null schema, and numbers, booleans and nulls pass unchanged.
Json convert_tool_setting(const Json& schema, const Json& value, const Json& input) {
  if (value.is_array()) {
    const Json* items = schema_member(schema, "items");
    Json list = Json::array();
    for (const auto& element : value) list.push_back(convert_tool_setting(items ? *items : Json(), element, input));
    return list;
  }
  if (value.is_object()) {
    const Json* properties = schema_member(schema, "properties");
    Json object = Json::object();
    for (const auto& [key, member] : value.items()) {
      const Json* property = properties ? schema_member(*properties, key.c_str()) : nullptr;
      object[key] = convert_tool_setting(property ? *property : Json(), member, input);
    }
    return object;
  }
  if (!value.is_string()) return value;

  const std::string type = schema_type_of(schema);
  const std::string& text = value.get_ref<const std::string&>();
  // For a text setting the placeholder is rendered instead, so a count of 3 arrives as "3". An
  // unknown path goes to render_template too.
  if (auto path = sole_placeholder(text); path && type != "string") {
    // The field's own value, whatever its kind: a count stays a number.
    if (const Json* found = lookup_path(input, *path)) return *found;
  }
  return convert_rendered(type, render_template(text, input));
}

std::vector<std::string> check_tool_arguments(const Json& schema, const Json& arguments) {
  std::vector<std::string> problems;
  if (!arguments.is_object()) {
    problems.emplace_back("arguments must be an object");
    return problems;
  }
  if (const Json* required = schema_member(schema, "required"); required && required->is_array()) {
    for (const auto& name : *required) {
      if (name.is_string() && !arguments.contains(name.get<std::string>())) {
        problems.push_back(fmt::format("{} is required", name.get<std::string>()));
      }
    }
  }
  const Json* properties = schema_member(schema, "properties");
  // Nothing is left to compare by name without described properties or without arguments; the
  // missing required ones are already listed by now.
  if (!properties || !properties->is_object() || arguments.empty()) return problems;
  const Json* additional = schema_member(schema, "additionalProperties");
  // Only a literal false closes the object. additionalProperties given as a schema is not applied.
  const bool closed = additional && additional->is_boolean() && !additional->get<bool>();
  // Json objects keep their members in name order.
  for (const auto& [name, value] : arguments.items()) {
    if (const Json* property = schema_member(*properties, name.c_str())) {
      check_tool_value(name, *property, value, problems);
    } else if (closed) {
      problems.push_back(fmt::format("{} isn't a setting of this tool", name));
    }
  }
  return problems;
}

void check_tool_value(std::string_view name, const Json& schema, const Json& value,
                      std::vector<std::string>& problems) {
  const std::string type = schema_type_of(schema);
  if (!passes_type(type, value)) {
    problems.push_back(fmt::format("{} must be {}", name, type_word(type)));
    // Stops at a wrong type, since the length and range tests would only add noise about the same
    // value.
    return;
  }
  if (const Json* choices = schema_member(schema, "enum"); choices && choices->is_array()) {
    if (std::find(choices->begin(), choices->end(), value) == choices->end()) {
      problems.push_back(fmt::format("{} isn't one of the choices", name));
    }
  }
  if (!schema.is_object()) return;
  if (value.is_array()) {
    // The bound itself is allowed: with maxItems 3, three entries pass and four are reported.
    if (auto most = whole_keyword(schema, "maxItems"); most && *most < value.size()) {
      problems.push_back(fmt::format("{} can have at most {}", name, *most));
    }
    if (const Json* items = schema_member(schema, "items")) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Entries are numbered from 1 for the reader, so value[1] of tags is reported as
        // "tags[2]".
        check_tool_value(fmt::format("{}[{}]", name, i + 1), *items, value[i], problems);
      }
    }
  } else if (value.is_string()) {
    // Counted with scalar_count, not size(), so that letters of several bytes don't use up the
    // limit faster.
    const std::size_t length = scalar_count(value.get_ref<const std::string&>());
    if (auto most = whole_keyword(schema, "maxLength"); most && *most < length) {
      problems.push_back(fmt::format("{} is longer than {} characters", name, *most));
    }
    if (auto least = whole_keyword(schema, "minLength"); least && *least > length) {
      problems.push_back(fmt::format("{} is shorter than {} characters", name, *least));
    }
  } else if (value.is_number()) {
    const double number = value.get<double>();
    if (auto least = number_keyword(schema, "minimum"); least && *least > number) {
      problems.push_back(fmt::format("{} must be at least {}", name, bound_text(*least)));
    }
    if (auto most = number_keyword(schema, "maximum"); most && *most < number) {
      problems.push_back(fmt::format("{} must be at most {}", name, bound_text(*most)));
    }
  } else if (value.is_object() && type == "object") {
    // Nested problems get the outer name in front: "limit is required" inside filter becomes
    // "filter.limit is required".
    for (const auto& problem : check_tool_arguments(schema, value)) {
      problems.push_back(fmt::format("{}.{}", name, problem));
    }
  }
}

}  // namespace vantrel::nodes
