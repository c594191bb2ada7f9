/*
 * Decrypts AES-256-GCM data in a separate node process, which takes the key and the sealed bytes
 * as hex arguments and prints the plaintext as hex.
 */
#include "support/node_crypto.hpp"

#include <fmt/format.h>

#include "base/codec.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {

std::optional<std::string> node_open_aes_gcm(std::string_view key, std::string_view sealed) {
  // 28 is the 12-byte nonce plus the 16-byte tag, so exactly 28 bytes is an empty ciphertext and
  // still goes to node.
  if (sealed.size() < 28) return std::nullopt;
  constexpr std::string_view script =
      "const c=require('crypto');const [k,s]=process.argv.slice(1).map(h=>Buffer.from(h,'hex'));"
      "const d=c.createDecipheriv('aes-256-gcm',k,s.subarray(0,12));d.setAuthTag(s.subarray(s.length-16));"
      "process.stdout.write(Buffer.concat([d.update(s.subarray(12,s.length-16)),d.final()]).toString('hex'))";
  auto out = run_command(fmt::format("node -e \"{}\" {} {} 2>/dev/null", script, hex_encode(key), hex_encode(sealed)));
  if (!out) return std::nullopt;
  return hex_decode(*out);
}

}  // namespace vantrel::testing
