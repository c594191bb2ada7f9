// The update endpoint's latest.json as the updater reads it, and the
// signature an update it finds carries.
#include "fuzz_support.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxManifestBytes) return 0;
  const std::string_view text = fuzz::text_of(data, size);
  for (std::string_view current : {"0.1.0", "99999.0.0"}) {
    auto update = read_update_manifest(text, "linux-x86_64", current);
    if (!update) {
      FUZZ_CHECK(!update.error().empty());
      continue;
    }
    if (!*update) continue;
    FUZZ_CHECK((*update)->url.starts_with("https://"));
    (void)read_minisign_signature((*update)->signature);
  }
  return 0;
}
