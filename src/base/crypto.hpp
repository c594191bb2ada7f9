// Thin wrappers over OpenSSL for the few primitives the program uses.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::size_t kAesKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Bytes from the kernel's entropy source; the error is the system's reason.
std::expected<std::string, std::string> entropy_bytes(std::size_t count);
// The same where failing is not an option: a failure ends the process.
std::string random_bytes(std::size_t count);
// `count` random bytes as URL-safe base64 without padding (12 bytes: 16 characters).
std::string random_token_text(std::size_t count);

std::string sha256(std::string_view data);  // 32 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// AES-256-GCM. seal answers the ciphertext followed by the 16-byte tag; open
// checks the tag and answers the plaintext, or an error when the key, nonce or
// tag is wrong.
std::expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext, std::string_view aad = {});
// The same ciphertext and tag appended to `out`, which `plaintext` must not
// point into; `out` is as it was on failure.
std::expected<void, std::string> aes256gcm_seal_append(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext, std::string& out,
                                                       std::string_view aad = {});
std::expected<std::string, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                       std::string_view sealed, std::string_view aad = {});

}  // namespace vantrel
