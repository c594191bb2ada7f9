/*
 * Makes identifiers by hex-encoding random bytes, and checks text for that same shape without
 * decoding it.
 */
#include "base/ids.hpp"

#include "base/codec.hpp"
#include "base/crypto.hpp"

namespace vantrel {

std::string new_id() { return hex_encode(random_bytes(16)); }

bool is_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vantrel
