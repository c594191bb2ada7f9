/*
 * Decides which of a step's settings a planner may fill and which the user must choose, working
 * from the step's JSON schema. planner_settings_schema lists the offered settings in reduced form,
 * leaving out those that only the user can pick. planner_setting_hints covers the other side:
 * user-chosen settings that are still empty and that the step needs. Both rest on
 * is_user_chosen_setting, so a new format added to its list moves a setting from one side to the
 * other.
 */
#include "pipelines/planner/planner_schema.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/exchange/settings_problems.hpp"

namespace vantrel {
namespace {

// The size must match the number of entries. A spare slot would be an empty string, which equals a
// missing format and would make every property user chosen.
constexpr std::array<std::string_view, 14> kUserChosenFormats{
    "hidden",        "mcpTool",        "mcpArguments",  "mcpServer",    "feedName",
    "feedTags",      "emailList",      "driveFiles",    "asanaWorkspace", "asanaProject",
    "asanaSection",  "slackChannel",   "discordChannel", "webCredential"};

// Shared step settings the planner never fills.
constexpr std::array<std::string_view, 8> kNeverOffered{"sendTo",   "confirm",  "retries",  "logText",
                                                         "practice", "listMode", "dailyCap", "privateText"};

// Returns a pointer into the object, or null if the key is missing or the value isn't an object.
const Json* planner_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The view refers into the object and must not outlive it. A missing, non-string or empty value
// all look the same to the caller.
std::string_view planner_text_member(const Json& object, std::string_view key) {
  const Json* value = planner_member(object, key);
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// A display name goes with the setting it labels: "listName" is held back when "list" is user
// chosen. A key that is just "Name" has no base setting.
bool user_chosen_beside(std::string_view key, const Json& properties) {
  if (!key.ends_with("Name") || key.size() == 4) return false;
  const Json* base = planner_member(properties, key.substr(0, key.size() - 4));
  return base && is_user_chosen_setting(*base);
}

Json probe_value(const Json* property) {
  const std::string_view type = property ? planner_text_member(*property, "type") : std::string_view();
  if (type == "number" || type == "integer") return 1;
  if (type == "array") return Json::array({"x"});
  return "x";
}

bool in_required(const Json& schema, std::string_view key) {
  const Json* required = planner_member(schema, "required");
  if (!required || !required->is_array()) return false;
  return std::any_of(required->begin(), required->end(),
                     [&](const Json& item) { return item.is_string() && item.get_ref<const std::string&>() == key; });
}

}  // namespace

// Any "x-choices" member is enough, whatever its value.
bool is_user_chosen_setting(const Json& property) {
  if (!property.is_object()) return false;
  const std::string_view format = planner_text_member(property, "format");
  if (std::find(kUserChosenFormats.begin(), kUserChosenFormats.end(), format) != kUserChosenFormats.end()) return true;
  return property.contains("x-choices");
}

// Returns nullopt for a setting the planner shouldn't see, including those with a missing or
// unsupported type. The result keeps the type and the limits but drops descriptions and formats.
std::optional<Json> planner_property_schema(std::string_view key, const Json& properties) {
  if (std::find(kNeverOffered.begin(), kNeverOffered.end(), key) != kNeverOffered.end()) return std::nullopt;
  const Json* property = planner_member(properties, key);
  if (!property || is_user_chosen_setting(*property) || user_chosen_beside(key, properties)) return std::nullopt;
  const Json* type = planner_member(*property, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& name = type->get_ref<const std::string&>();
  if (name != "string" && name != "number" && name != "integer" && name != "boolean" && name != "array") {
    return std::nullopt;
  }
  Json reduced = Json::object();
  reduced["type"] = name;
  if (name == "array") {
    const Json* items = planner_member(*property, "items");
    // Only lists of strings are offered.
    if (!items || planner_text_member(*items, "type") != "string") return std::nullopt;
    reduced["items"] = Json{{"type", "string"}};
  }
  for (const char* kept : {"enum", "minimum", "maximum", "maxLength", "maxItems"}) {
    if (const Json* value = planner_member(*property, kept)) reduced[kept] = *value;
  }
  return reduced;
}

// Settings named in the schema's "order" come first, then the rest as the object yields them.
// Unknown and repeated names are skipped: order [b, b, z] with properties a and b gives b, a.
std::vector<std::pair<std::string, Json>> planner_settings_schema(const nodes::NodeSpec& kind) {
  const Json* properties = planner_member(kind.config_schema, "properties");
  if (!properties || !properties->is_object()) return {};
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  if (const Json* order = planner_member(kind.config_schema, "order"); order && order->is_array()) {
    for (const auto& item : *order) {
      if (item.is_string() && properties->contains(item.get_ref<const std::string&>()) &&
          seen.insert(item.get<std::string>()).second) {
        keys.push_back(item.get<std::string>());
      }
    }
  }
  for (const auto& [key, value] : properties->items()) {
    if (seen.insert(key).second) keys.push_back(key);
  }
  std::vector<std::pair<std::string, Json>> out;
  for (auto& key : keys) {
    if (auto reduced = planner_property_schema(key, *properties)) out.emplace_back(std::move(key), std::move(*reduced));
  }
  return out;
}

// Tells whether the step needs this setting. If the schema doesn't say so outright, a trial value
// is put into a copy of the settings: with 2 problems before, 1 afterwards means yes and 2 means
// no. The baseline must have been counted for the same kind and settings.
bool planner_setting_schema(const PlannerSettingContext& context, std::string_view key) {
  if (in_required(context.kind.config_schema, key)) return true;
  const Json* property = planner_member(context.properties, key);
  if (property) {
    const Json* needed = planner_member(*property, "needed");
    if (needed && needed->is_boolean() && needed->get<bool>()) return true;
  }
  // Filling it can only help settings that have a problem to lose.
  if (!context.settings.is_object() || context.baseline_problems == 0) return false;
  Json probe = context.settings;
  probe[std::string(key)] = probe_value(property);
  return settings_problems(context.kind, probe).size() < context.baseline_problems;
}

// Expects the full property schemas. The reduced ones lack "format" and "x-choices", so none of
// them would count as user chosen.
std::vector<std::string> planner_setting_hints(const std::vector<std::pair<std::string, Json>>& pairs,
                                               const PlannerSettingContext& context) {
  std::vector<std::string> out;
  for (const auto& [key, property] : pairs) {
    if (!is_user_chosen_setting(property) || planner_text_member(property, "format") == "hidden") continue;
    if (!setting_value_is_empty(context.settings, key)) continue;
    // Comes last because it may run a complete settings check for each key.
    if (planner_setting_schema(context, key)) out.push_back(key);
  }
  return out;
}

// False, 0 and objects count as filled; only null, blank text, an empty array or a missing key is
// empty.
bool setting_value_is_empty(const Json& settings, std::string_view key) {
  const Json* value = planner_member(settings, key);
  if (!value || value->is_null()) return true;
  if (value->is_string()) return trim_unicode_space(value->get_ref<const std::string&>()).empty();
  return value->is_array() && value->empty();
}

}  // namespace vantrel
