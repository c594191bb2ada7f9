#include "base/ids.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/codec.hpp"
#include "base/diag.hpp"

namespace vantrel {

std::string new_id() {
  char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    // Without randomness no id is safe to make; going on would be worse.
    diag("vantrel", "the system random source failed");
    std::abort();
  }
  return hex_encode(std::string_view(bytes, sizeof bytes));
}

bool is_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vantrel
