// minisign signatures on libsodium: the public key and signature files as
// the updater carries them (each base64 of the whole file), the prehashed
// "ED" form and the legacy "Ed" form, and the signed trusted comment.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

using MinisignKeyId = std::array<unsigned char, 8>;
using Blake2bDigest = std::array<unsigned char, 64>;

struct MinisignKey {
  MinisignKeyId id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // over the signature and the trusted comment
};

// Base64 of a two-line public-key file: the untrusted comment, then the key.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view base64_file);
// Base64 of a four-line signature file.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view base64_file);

// BLAKE2b-512 fed piece by piece.
class Blake2b {
 public:
  Blake2b();
  void update(std::string_view bytes);
  Blake2bDigest finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};

enum class SignatureCheck { valid, other_key, data_mismatch, comment_mismatch };

// `signed_data` is the file's BLAKE2b-512 digest for a prehashed signature,
// the file itself for a legacy one.
SignatureCheck check_minisign(const MinisignKey& key, const MinisignSignature& signature,
                              std::string_view signed_data);

// The value of the trusted comment's "version:" field; fields are separated
// by tabs or spaces.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace vantrel
