// An independent AES-256-GCM: node's crypto module opens what we seal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::testing {

// `sealed` is nonce (12 bytes), ciphertext and tag (16 bytes); the answer is
// the plaintext, or none when node refuses it.
std::optional<std::string> node_open_aes_gcm(std::string_view key, std::string_view sealed);

}  // namespace vantrel::testing
