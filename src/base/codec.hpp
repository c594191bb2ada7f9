// Base64 and hex. Byte strings travel in std::string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// The same text appended to `out`.
void base64_append(std::string& out, std::string_view bytes);
// URL-safe alphabet ("-", "_"), without padding.
std::string base64url_encode(std::string_view bytes);

// Strict, canonical decoding: only the alphabet, no white space, padding
// exactly as the encoder writes it, and unused low bits zero, so each byte
// string has one accepted text.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet; padding is optional but must be right when present.
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);  // lower case
std::optional<std::string> hex_decode(std::string_view text);  // either case, even length

}  // namespace vantrel
