/*
 * Checks how a keychain reads, caches, moves and joins secrets in a store that files items under
 * two service names, a current one and an older one. Tests plant items straight into a shared fake
 * backend with put and put_older, act through the Keychain, then look at the backend with current
 * and older. Planting goes past the Keychain, so an answer it has already cached stays cached; a
 * test that needs an uncached view builds a second Keychain on the same backend. Resetting the
 * backend's call count before a read tells a cached answer, at zero calls, from one fetched anew.
 */
#include "platform/keychain.hpp"

#include <gtest/gtest.h>

#include "support/fake_secret_backend.hpp"

namespace vantrel {
namespace {

using testing::FakeSecretBackend;

// googletest builds a new fixture for each test, so no item, cached answer or forced failure
// carries over into the next.
class KeychainTest : public ::testing::Test {
 protected:
  // Must stay declared before keychain, whose initialiser takes it: members are initialised in the
  // order they are declared.
  std::shared_ptr<FakeSecretBackend> backend = std::make_shared<FakeSecretBackend>();
  Keychain keychain{backend};

  void put(std::string_view name, std::string_view value) { backend->put(kKeychainService, name, value); }
  void put_older(std::string_view name, std::string_view value) { backend->put(kOlderKeychainService, name, value); }
  std::optional<std::string> current(std::string_view name) const { return backend->get(kKeychainService, name); }
  std::optional<std::string> older(std::string_view name) const { return backend->get(kOlderKeychainService, name); }
};

TEST_F(KeychainTest, ItemOnlyUnderOlderServiceIsMovedOnFirstRead) {
  put_older("pipelines-history-key", "k1");
  EXPECT_EQ(keychain.read("pipelines-history-key"), "k1");
  EXPECT_EQ(current("pipelines-history-key"), "k1");
  EXPECT_EQ(older("pipelines-history-key"), std::nullopt);

  // Zero calls on the second read show that the move also left its answer in the cache.
  backend->reset_calls();
  EXPECT_EQ(keychain.read("pipelines-history-key"), "k1");
  EXPECT_EQ(backend->calls(), 0u);
}

TEST_F(KeychainTest, OlderCopyBesideCurrentStaysUntilTheNameIsWritten) {
  put("anthropic-api-key", "new");
  put_older("anthropic-api-key", "old");
  EXPECT_EQ(keychain.read("anthropic-api-key"), "new");
  EXPECT_EQ(older("anthropic-api-key"), "old");

  // The write has to clear the older copy as well: reads fall back to the older service, so a
  // leftover "old" could return once the current item is removed.
  ASSERT_TRUE(keychain.write("anthropic-api-key", "newer"));
  EXPECT_EQ(older("anthropic-api-key"), std::nullopt);
  EXPECT_EQ(current("anthropic-api-key"), "newer");
}

TEST_F(KeychainTest, FailedMoveStillAnswersTheOlderValue) {
  put_older("ollama-web-search", "key");
  // The move can't store the key under the current service now. The older copy must then stay,
  // being the only one left, and the read still answers from it.
  backend->fail_writes("write refused");
  EXPECT_EQ(keychain.read("ollama-web-search"), "key");
  EXPECT_EQ(older("ollama-web-search"), "key");
  EXPECT_EQ(current("ollama-web-search"), std::nullopt);
}

TEST_F(KeychainTest, MissingItemIsCachedUntilWritten) {
  EXPECT_EQ(keychain.read("web-credential-1"), std::nullopt);
  backend->reset_calls();
  // An absence is cached like a value, so asking again costs no backend call. The write below has
  // to replace that entry, or the read after it would still answer nullopt.
  EXPECT_EQ(keychain.lookup("web-credential-1").state, SecretState::not_found);
  EXPECT_EQ(backend->calls(), 0u);

  ASSERT_TRUE(keychain.write("web-credential-1", "s3cret"));
  backend->reset_calls();
  EXPECT_EQ(keychain.read("web-credential-1"), "s3cret");
  EXPECT_EQ(backend->calls(), 0u);
}

TEST_F(KeychainTest, PartsAreJoinedAndAMissingPartLosesTheValue) {
  // A split value keeps a marker with the number of parts under its own name, and the pieces under
  // #part1 upwards. Here 3 parts, "ab", "cd" and "e", join in that order to "abcde".
  put("pipelines-account-a", "vantrel-parts:3");
  put("pipelines-account-a#part1", "ab");
  put("pipelines-account-a#part2", "cd");
  put("pipelines-account-a#part3", "e");
  EXPECT_EQ(keychain.read("pipelines-account-a"), "abcde");

  // The first keychain has "abcde" cached and would not notice the removal. With part 2 gone the
  // answer is nothing at all, not the shortened "abe".
  Keychain fresh(backend);
  backend->remove(kKeychainService, "pipelines-account-a#part2");
  EXPECT_EQ(fresh.read("pipelines-account-a"), std::nullopt);
}

TEST_F(KeychainTest, OnlyWellFormedCountsNameParts) {
  put("x#part1", "ab");
  put("x#part2", "cd");
  // Only a positive whole number, with or without a plus sign, makes the text a parts marker;
  // anything else comes back as the plain value it may well be. The long number is 2^64, one more
  // than an unsigned 64-bit integer holds, so it too counts as plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vantrel-parts:+2", "abcd"},
      {"vantrel-parts:2", "abcd"},
      {"vantrel-parts:", "vantrel-parts:"},
      {"vantrel-parts:+", "vantrel-parts:+"},
      {"vantrel-parts:0", "vantrel-parts:0"},
      {"vantrel-parts:-2", "vantrel-parts:-2"},
      {"vantrel-parts:2a", "vantrel-parts:2a"},
      {"vantrel-parts: 2", "vantrel-parts: 2"},
      {"vantrel-parts:18446744073709551616", "vantrel-parts:18446744073709551616"},
      {"vantrel-part", "vantrel-part"},
  };
  for (const auto& [stored, expected] : cases) {
    put("x", stored);
    // Each row reuses the name "x", so a keychain kept from the row before would answer from its
    // cache.
    Keychain fresh(backend);
    EXPECT_EQ(fresh.read("x"), expected) << stored;
  }
}

TEST_F(KeychainTest, WritingOrRemovingClearsLeftoverParts) {
  // Both rounds use one keychain. The second plants its marker while "plain" is still cached from
  // the first, so the parts are found only by looking at what the store holds.
  for (bool remove : {false, true}) {
    put("pipelines-client-google", "vantrel-parts:3");
    for (int k = 1; k <= 3; ++k) put("pipelines-client-google#part" + std::to_string(k), "p");
    auto result = remove ? keychain.write("pipelines-client-google", std::nullopt)
                         : keychain.write("pipelines-client-google", "plain");
    ASSERT_TRUE(result);
    EXPECT_EQ(current("pipelines-client-google"), remove ? std::nullopt : std::optional<std::string>("plain"));
    EXPECT_EQ(backend->item_count(), remove ? 0u : 1u);
  }
}

TEST_F(KeychainTest, DamagedHugeCountDoesNotKeepAWriteBusy) {
  // This count is the largest unsigned 64-bit value, so it still fits, but only part 1 exists.
  // Clearing must stop soon after the parts run out instead of trying every number up to the
  // count; the limit of ten calls holds it to that.
  put("big", "vantrel-parts:18446744073709551615");
  put("big#part1", "a");
  ASSERT_TRUE(keychain.write("big", "v"));
  EXPECT_EQ(current("big"), "v");
  EXPECT_EQ(current("big#part1"), std::nullopt);
  EXPECT_LT(backend->calls(), 10u);
}

TEST_F(KeychainTest, FailedWriteDropsTheCacheEntry) {
  put("anthropic-api-key", "old");
  EXPECT_EQ(keychain.read("anthropic-api-key"), "old");
  backend->fail_writes("The collection is read-only");
  auto result = keychain.write("anthropic-api-key", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The collection is read-only");

  backend->fail_writes(std::nullopt);
  // After a failed write the keychain can't tell what the store holds. Had it kept "old" cached,
  // this change would stay hidden, so the next read has to reach the backend.
  put("anthropic-api-key", "changed elsewhere");
  backend->reset_calls();
  EXPECT_EQ(keychain.read("anthropic-api-key"), "changed elsewhere");
  EXPECT_GT(backend->calls(), 0u);
}

TEST_F(KeychainTest, RemovingAMissingItemSucceeds) {
  EXPECT_TRUE(keychain.write("never-written", std::nullopt));
  EXPECT_EQ(keychain.read("never-written"), std::nullopt);
}

TEST_F(KeychainTest, ValueThatIsNotUtf8ReadsAsMissing) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so the stored item can't be given out as text.
  put("binary", std::string("\xff\xfe", 2));
  EXPECT_EQ(keychain.lookup("binary").state, SecretState::not_found);
}

// A store that can't answer is never taken as an empty one.
TEST_F(KeychainTest, UnavailableStoreIsNeitherMissingNorCached) {
  put("pipelines-history-key", "key");
  backend->set_unavailable(true);
  SecretLookup during = keychain.lookup("pipelines-history-key");
  EXPECT_EQ(during.state, SecretState::unavailable);
  EXPECT_FALSE(during.error.empty());
  // read answers nullopt for a missing item and for a store that can't answer alike; a caller that
  // must tell them apart needs lookup and its state.
  EXPECT_EQ(keychain.read("pipelines-history-key"), std::nullopt);
  EXPECT_FALSE(keychain.write("pipelines-history-key", "replacement"));

  backend->set_unavailable(false);
  EXPECT_EQ(keychain.read("pipelines-history-key"), "key");
}

TEST_F(KeychainTest, OlderStoreThatCantAnswerIsNotAnAbsence) {
  // Says "no such item" for the current service and "locked" for the older one. Answering
  // not_found here would hide an item that may still wait under the older name.
  struct CurrentOnly final : platform::SecretBackend {
    std::expected<std::string, platform::SecretFailure> read(std::string_view service, std::string_view) override {
      if (service == kOlderKeychainService) {
        return std::unexpected(platform::SecretFailure{platform::SecretMiss::unavailable, "locked"});
      }
      return std::unexpected(platform::SecretFailure{platform::SecretMiss::not_found, "no matching item"});
    }
    std::expected<void, std::string> write(std::string_view, std::string_view, std::string_view) override {
      return {};
    }
    std::expected<void, platform::SecretFailure> remove(std::string_view, std::string_view) override { return {}; }
  };
  Keychain split(std::make_shared<CurrentOnly>());
  EXPECT_EQ(split.lookup("pipelines-history-key").state, SecretState::unavailable);
}

TEST_F(KeychainTest, SecretStoreHandleReachesTheSameItems) {
  // The handle and the test share one Keychain, so what is set through one is seen through the
  // other.
  auto shared = std::make_shared<Keychain>(backend);
  SecretStore store(shared);
  ASSERT_TRUE(store.set("pipelines-mcp-s1-token", "t"));
  EXPECT_EQ(shared->read("pipelines-mcp-s1-token"), "t");
  EXPECT_EQ(store.lookup("pipelines-mcp-s1-token").state, SecretState::found);
  ASSERT_TRUE(store.set("pipelines-mcp-s1-token", std::nullopt));
  EXPECT_EQ(store.get("pipelines-mcp-s1-token"), std::nullopt);
}

}  // namespace
}  // namespace vantrel
