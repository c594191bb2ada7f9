// The gate every link shown to the user from a run passes: an https address,
// or a Telegram link to a public name, and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::size_t kSafeLinkMaxChars = 2000;

// The same text when it is a safe link, else none.
std::optional<std::string> parse_safe_link(std::string_view text);

}  // namespace vantrel
