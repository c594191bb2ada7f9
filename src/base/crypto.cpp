/*
 * Wraps OpenSSL's digest, HMAC and AES-256-GCM calls behind string views, with raw bytes in
 * std::string. Sealing checks the key and nonce sizes, takes the thread's reused context, then
 * appends ciphertext and tag to the caller's string; opening makes a context of its own for each
 * call and gives back plaintext only after the tag has matched. The nonce isn't part of the sealed
 * value, so callers must keep it, and must not use one twice with the same key.
 */
#include "base/crypto.hpp"

#include "base/codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/diag.hpp"

namespace vantrel {
namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::expected<void, std::string> check_sizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeyBytes) return std::unexpected(std::string("the key is not 32 bytes"));
  if (nonce.size() != kGcmNonceBytes) return std::unexpected(std::string("the nonce is not 12 bytes"));
  return {};
}

// Fetched once: passing EVP_aes_256_gcm() makes OpenSSL look the cipher up
// again at every call, which cost more than sealing a step's value.
const EVP_CIPHER* aes256gcm() {
  // The fetched cipher is kept for the life of the process; if fetching fails, the built-in lookup
  // stands in.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher ? cipher : EVP_aes_256_gcm();
}

// A thread's sealing context, keyed once: making and keying a context for
// every value cost more than sealing it. Another key re-keys it; freeing it
// at the thread's end wipes the key schedule, and the kept key is wiped too.
class SealingContext {
 public:
  SealingContext() = default;
  SealingContext(const SealingContext&) = delete;
  SealingContext& operator=(const SealingContext&) = delete;
  // OPENSSL_cleanse, since a plain memset of memory about to die may be optimised away.
  ~SealingContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // The context ready for this key and nonce, or none.
  EVP_CIPHER_CTX* start(std::string_view key, std::string_view nonce) {
    if (!ctx_) return nullptr;
    // Reads 32 bytes of `key` whatever its length, so check_sizes must have run first.
    // CRYPTO_memcmp takes the same time wherever the keys differ.
    const bool same_key = keyed_ && CRYPTO_memcmp(key_.data(), key.data(), key_.size()) == 0;
    // Null cipher and key keep the ones already set; only the nonce is replaced.
    if (same_key) return EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, u8(nonce)) == 1 ? ctx_.get() : nullptr;
    // Cleared before the attempt, so a failed init can't leave the old key_ marked as matching a
    // half-changed context.
    keyed_ = false;
    if (EVP_EncryptInit_ex(ctx_.get(), aes256gcm(), nullptr, u8(key), u8(nonce)) != 1) return nullptr;
    std::memcpy(key_.data(), key.data(), key_.size());
    keyed_ = true;
    return ctx_.get();
  }
  // After a failure the next value keys the context afresh.
  void forget() { keyed_ = false; }

 private:
  CipherCtx ctx_{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  std::array<char, kAesKeyBytes> key_{};
  bool keyed_ = false;
};

}  // namespace

std::expected<std::string, std::string> entropy_bytes(std::size_t count) {
  std::string out(count, '\0');
  // getentropy hands out at most 256 bytes a call.
  for (std::size_t done = 0; done < count; done += 256) {
    // A count of 600 asks for 256, 256 and 88; a count of 0 makes no call.
    if (::getentropy(out.data() + done, std::min<std::size_t>(256, count - done)) != 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  auto bytes = entropy_bytes(count);
  if (!bytes) {
    // Without randomness no key or id is safe to make; going on would be worse.
    diag("vantrel", "OS random number generator: " + bytes.error());
    std::abort();
  }
  return std::move(*bytes);
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), u8(out), &len, EVP_sha256(), nullptr);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), u8(out), &len);
  return out;
}

std::expected<void, std::string> aes256gcm_seal_append(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext, std::string& out,
                                                       std::string_view aad) {
  if (auto ok = check_sizes(key, nonce); !ok) return std::unexpected(ok.error());
  // One context per thread, so sealing needs no lock.
  thread_local SealingContext sealing;
  EVP_CIPHER_CTX* ctx = sealing.start(key, nonce);
  const std::size_t at = out.size();
  // Resizing may move the buffer, so the pointer into it is taken only afterwards.
  out.resize(at + plaintext.size() + kGcmTagBytes);
  unsigned char* sealed = u8(out) + at;
  int len = 0;
  // The steps must run in this order: additional data (a null output buffer marks it), plaintext,
  // final, and only then can the tag be read. GCM's final step writes no bytes, so the tag starts
  // right after the ciphertext.
  if (!ctx ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, sealed, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, sealed + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, sealed + plaintext.size()) != 1) {
    // The context may have stopped halfway, so it is keyed afresh next time, and `out` is cut back
    // to its old length.
    sealing.forget();
    out.resize(at);
    return std::unexpected(std::string("encryption failed"));
  }
  return {};
}

std::expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext, std::string_view aad) {
  std::string out;
  if (auto ok = aes256gcm_seal_append(key, nonce, plaintext, out, aad); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::string, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                       std::string_view sealed, std::string_view aad) {
  if (auto ok = check_sizes(key, nonce); !ok) return std::unexpected(ok.error());
  if (sealed.size() < kGcmTagBytes) return std::unexpected(std::string("the sealed value is too short"));
  const std::size_t body = sealed.size() - kGcmTagBytes;
  std::string tag(sealed.substr(body));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(body, '\0');
  int len = 0;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparing. Until
  // that succeeds, `out` holds unverified plaintext, so on failure it is dropped, and one message
  // covers all of these steps.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes256gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(sealed), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), u8(out) + len, &len) != 1) {
    return std::unexpected(std::string("the sealed value doesn't open with this key"));
  }
  return out;
}

std::string random_token_text(std::size_t count) { return base64url_encode(random_bytes(count)); }

}  // namespace vantrel
