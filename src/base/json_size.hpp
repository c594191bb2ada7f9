// How long a value's compact JSON text is, for size limits that hold the
// written text without paying for writing it.
#pragma once

#include <cstddef>

#include "base/json.hpp"

namespace vantrel {

// The length of write_json(value), byte for byte, counted without writing it.
std::size_t json_text_size(const Json& value);

}  // namespace vantrel
