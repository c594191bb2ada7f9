/*
 * Checks the text codecs, digests, ids and AES-GCM sealing that the program builds on. Known pairs
 * and published vectors fix the exact output, round trips cover the lengths and byte values
 * between them, and malformed input must come back as an empty result. The sealing tests share a
 * fixture with a random key and nonce, and node's crypto module opens some of the output, so that
 * an error made alike in sealing and opening would still show.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/ids.hpp"
#include "support/node_crypto.hpp"

namespace vantrel {
namespace {

// The alphabets differ only in the digits 62 and 63, and the url form drops the padding. The bytes
// fb ff bf split into 62, 63, 62, 63, which gives +/+/ in one and -_-_ in the other.
TEST(Base64, EncodesBothAlphabets) {
  // Rows with raw bytes pass their length, because a zero byte would otherwise end the literal
  // early.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
      {std::string("\xfb\xef\xbe\x00\x10\x83\xff\xff\xff\x01", 10), "++++ABCD////AQ==", "----ABCD____AQ"},
  };
  for (const auto& [bytes, standard, url] : cases) {
    EXPECT_EQ(base64_encode(bytes), standard);
    EXPECT_EQ(base64url_encode(bytes), url);
    EXPECT_EQ(base64_decode(standard), bytes) << standard;
    EXPECT_EQ(base64url_decode(url), bytes) << url;
  }
  EXPECT_EQ(base64url_decode("Zg=="), "f");  // padded url-safe text is fine when right
}

// Long input is encoded six bytes at a time: every length and split of
// the tail, and bytes of every value, read back whole.
TEST(Base64, LongInputReadsBackAtEveryLength) {
  std::string bytes;
  // 167 is odd, so its multiples run through all 256 byte values before repeating; 300 bytes
  // therefore hold every value.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 167 + 13));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view in = std::string_view(bytes).substr(0, n);
    const std::string text = base64_encode(in);
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8,
    // and 0 bytes give 0.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), in) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(in)), in) << n;
    std::string appended = "enc1:";
    base64_append(appended, in);
    EXPECT_EQ(appended, "enc1:" + text);
  }
}

// One value has one text. Zh== would also decode to "f", but its last digit, 33, sets bits that no
// byte uses, so only Zg== is taken.
TEST(Base64, DecodingAcceptsOnlyCanonicalText) {
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm=v", "Zm9v====", "-_-_",
                               "Zm9vY", "@@@@"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  // Padding may be left out here, but if present it must be complete: Zg and Zg== are read, Zg=
  // and Zg=== are not. A lone Z carries six bits, too few for a byte.
  for (std::string_view bad : {"Zh", "Zg=", "+/+/", "Z", "Zm9vY", "Zg==="}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

// Writing gives lower case, while reading takes either case.
TEST(Hex, RoundTripsAndRefusesOddOrForeignText) {
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

TEST(Digests, MatchPublishedVectors) {
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, cases 1 and 2.
  EXPECT_EQ(hex_encode(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Ids, AreDistinctLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    EXPECT_TRUE(is_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The right length but with capitals; the next one is lower case but only 16 characters long.
  EXPECT_FALSE(is_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_id("0123456789abcdef"));
  EXPECT_EQ(random_bytes(48).size(), 48u);
}

class AesGcm : public ::testing::Test {
 protected:
  std::string key = random_bytes(kAesKeyBytes);
  std::string nonce = random_bytes(kGcmNonceBytes);
};

TEST_F(AesGcm, OpensWhatItSealsAndRefusesAnyChange) {
  auto sealed = aes256gcm_seal(key, nonce, "run output", "aad");
  ASSERT_TRUE(sealed);
  // The tag is added to a ciphertext as long as the plaintext, here 10 bytes. The nonce isn't
  // included, so the caller has to keep it.
  EXPECT_EQ(sealed->size(), 10 + kGcmTagBytes);
  EXPECT_EQ(aes256gcm_open(key, nonce, *sealed, "aad"), "run output");

  std::string flipped = *sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(aes256gcm_open(key, nonce, flipped, "aad"));
  EXPECT_FALSE(aes256gcm_open(key, nonce, *sealed, "other"));
  EXPECT_FALSE(aes256gcm_open(random_bytes(32), nonce, *sealed, "aad"));
  // Eight bytes can't even hold the ten of the plaintext; truncated input is refused like altered
  // input.
  EXPECT_FALSE(aes256gcm_open(key, nonce, sealed->substr(0, 8), "aad"));
  EXPECT_FALSE(aes256gcm_seal("short", nonce, "x"));
  EXPECT_FALSE(aes256gcm_seal(key, "short", "x"));
  // An empty plaintext is valid: it opens to an empty string, which is distinct from the empty
  // optional of a refusal.
  EXPECT_EQ(aes256gcm_open(key, nonce, *aes256gcm_seal(key, nonce, ""), ""), "");
}

// Each thread keeps a keyed context: values sealed on several threads at
// once, under two keys in turn and with or without associated data, open
// with a fresh context each.
TEST_F(AesGcm, SealsFromSeveralThreadsUnderTwoKeysOpen) {
  const std::string other = random_bytes(kAesKeyBytes);
  // One slot per thread, sized before any starts, so the threads write without a lock and the
  // vector never moves under them.
  std::vector<std::vector<std::string>> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every third value uses the other key, shifted by the thread's number: thread 0 at i = 0,
        // 3, 6, thread 1 at i = 2, 5, 8. Each thread thus keeps switching keys.
        const std::string& k = (i + t) % 3 == 0 ? other : key;
        // GCM needs a new nonce for each value sealed under the same key.
        const std::string n = random_bytes(kGcmNonceBytes);
        const std::string plaintext = fmt::format("value {} of thread {}", i, t);
        const std::string aad = i % 2 ? "aad" : "";
        auto sealed = aes256gcm_seal(k, n, plaintext, aad);
        if (!sealed || aes256gcm_open(k, n, *sealed, aad) != plaintext) failures[t].push_back(plaintext);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failed : failures) EXPECT_EQ(failed, std::vector<std::string>{});
  // A value sealed after another key was used must still be its own key's.
  auto under_other = aes256gcm_seal(other, nonce, "after a switch");
  // Same nonce and plaintext as the line above, so only the key can make the two results differ.
  auto under_key = aes256gcm_seal(key, nonce, "after a switch");
  ASSERT_TRUE(under_other && under_key);
  EXPECT_NE(*under_other, *under_key);
  // The helper takes the nonce and the sealed bytes as one string, nonce first.
  EXPECT_EQ(testing::node_open_aes_gcm(key, nonce + *under_key), "after a switch");
}

// Another implementation must open our output: node's crypto module.
TEST_F(AesGcm, NodeOpensOurOutput) {
  const std::string plaintext = "ünïcode and bytes \x01\x02";
  auto sealed = aes256gcm_seal(key, nonce, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(testing::node_open_aes_gcm(key, nonce + *sealed), plaintext);
}

}  // namespace
}  // namespace vantrel
