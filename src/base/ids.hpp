#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string new_id();
// Whether `text` has exactly that shape.
bool is_id(std::string_view text);

}  // namespace vantrel
