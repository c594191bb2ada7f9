// OneDrive names and paths from settings and input: a safe name never holds
// a slash or the characters OneDrive refuses, and an encoded path never holds
// a dot segment or an empty one.
#include <string_view>

#include "base/unicode.hpp"
#include "fuzz_support.hpp"
#include "pipelines/nodes/onedrive/onedrive.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (auto name = nodes::onedrive_safe_name(text)) {
    FUZZ_CHECK(!name->empty());
    FUZZ_CHECK(name->find('/') == std::string::npos && name->find('\\') == std::string::npos);
    FUZZ_CHECK(name->find_first_of("\"#%*:<>?|") == std::string::npos);
    FUZZ_CHECK(!name->ends_with('.') && !name->ends_with(' '));
  }
  const std::string cleaned = nodes::normalize_drive_path(text);
  FUZZ_CHECK(!cleaned.starts_with('/') && !cleaned.ends_with('/') && cleaned.find("//") == std::string::npos);
  if (auto encoded = nodes::encode_drive_path(text)) {
    std::string_view rest = *encoded;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view piece = rest.substr(0, slash);
      FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return 0;
}
