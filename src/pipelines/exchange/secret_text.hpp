// The one test for text that looks like a key, token or password: an
// exported pipeline and an AI app's proposal must not carry one.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace vantrel {

// Compiled on first use, once for the process, and shared read-only.
const re2::RE2& secret_pattern();
// True when any form of the pattern occurs anywhere in `text`; linear time.
bool looks_like_secret(std::string_view text);

}  // namespace vantrel
