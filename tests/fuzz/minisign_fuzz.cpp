// minisign public-key and signature files as the updater carries them
// (base64 of the whole file). The input is the file itself, handed over in
// base64 as the updater gets it, and also taken as the base64 text directly.
// A signature that reads is checked against the key the input holds, or a
// fixed one.
#include "base/codec.hpp"
#include "fuzz_support.hpp"
#include "updates/minisign.hpp"

using namespace vantrel;

namespace {

void read_both(std::string_view base64_file) {
  static const MinisignKey fixed = [] {
    MinisignKey key;
    key.id.fill(0x11);
    key.key.fill(0x22);
    return key;
  }();
  auto key = read_minisign_key(base64_file);
  auto signature = read_minisign_signature(base64_file);
  if (!signature) return;
  (void)signed_version(signature->trusted_comment);
  const MinisignKey& against = key ? *key : fixed;
  Blake2b hash;
  hash.update("the update's bytes");
  const Blake2bDigest digest = hash.finish();
  const std::string_view prehashed(reinterpret_cast<const char*>(digest.data()), digest.size());
  (void)check_minisign(against, *signature, signature->prehashed ? prehashed : "the update's bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  read_both(base64_encode(text));
  read_both(text);
  return 0;
}
