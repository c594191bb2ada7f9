// A general JSON Schema validator (npm ajv, strict mode off) to compare with.
#pragma once

#include <vector>

#include "base/json.hpp"

namespace vantrel::testing {

// `cases` is an array of {"schema", "settings"}; the answer holds one verdict
// per case, true when ajv compiles the schema and finds the settings valid.
// Adds a test failure and answers nothing when node or ajv can't be run.
std::vector<bool> ajv_verdicts(const Json& cases);

}  // namespace vantrel::testing
