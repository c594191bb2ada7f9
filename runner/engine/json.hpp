// The runner's JSON values and its reading rules: one value in UTF-8 with
// whitespace around it, nesting at most 127 deep, the last of a repeated
// key kept, object members in byte order of their keys, integers from
// -2^63 to 2^64 - 1 kept as integers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vantrel::runner {

using Json = nlohmann::json;

inline constexpr int max_json_depth = 127;

std::optional<Json> read_json(std::string_view text);
// Compact, as the runner writes values.
std::string write_json(const Json& value);

}  // namespace vantrel::runner
