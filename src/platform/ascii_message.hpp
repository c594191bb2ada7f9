// The text handed to the page's JavaScript engine, in ASCII.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform {

// JSON text with every character past ASCII written as a \u escape (two for
// one beyond the first plane); invalid UTF-8 reads as U+FFFD. The page reads
// the same values.
std::string ascii_message(std::string_view json);

}  // namespace vantrel::platform
