// Checks a step's settings against its kind's settings schema: a small,
// flat subset of JSON Schema. What it doesn't know, it lets through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel {

// Problem texts; "{}" is the setting's title, a second "{}" the limit.
inline constexpr char kSettingsMissing[] = "settings are missing";
inline constexpr char kSettingRequired[] = "{} is required";
inline constexpr char kSettingOnOff[] = "{} must be on or off";
inline constexpr char kSettingText[] = "{} must be text";
inline constexpr char kSettingTooLong[] = "{} is longer than {} characters";
inline constexpr char kSettingNotAChoice[] = "{} isn't one of the choices";
inline constexpr char kSettingList[] = "{} must be a list";
inline constexpr char kSettingTooMany[] = "{} can have at most {}";
inline constexpr char kSettingMustBe[] = "{} must be {}";
inline constexpr char kSettingAtLeast[] = "{} must be at least {}";
inline constexpr char kSettingAtMost[] = "{} must be at most {}";
inline constexpr char kANumber[] = "a number";
inline constexpr char kAWholeNumber[] = "a whole number";

// The problems in the order found; none means the settings pass.
std::vector<std::string> validate_settings(const Json& schema, const Json& settings);
// Whether one value passes its property alone, as validate_settings would judge it.
bool setting_fits(const Json& property, const Json& value);
// The property's text "title", else the key. `properties` may be null.
std::string property_title(const Json* properties, std::string_view key);
// Whether one element of `list` is a text equal to `text`.
bool list_has_text(const Json& list, std::string_view text);

}  // namespace vantrel
