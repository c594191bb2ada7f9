// A tool's settings as the user wrote them, with {{field}} placeholders,
// turned into the typed values its input schema asks for, and the finished
// arguments checked against that schema in plain sentences. Only a few
// schema keywords are read; the tool is the final judge of its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel::nodes {

// "string", "integer", … or empty.
std::string schema_type_of(const Json& schema);
// Never fails: what can't be converted stays text.
Json convert_tool_setting(const Json& schema, const Json& value, const Json& input);
std::vector<std::string> check_tool_arguments(const Json& schema, const Json& arguments);
void check_tool_value(std::string_view name, const Json& schema, const Json& value,
                      std::vector<std::string>& problems);

}  // namespace vantrel::nodes
