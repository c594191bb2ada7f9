/*
 * Covers the encryption of stored run history, from single sealed values to the key behind them
 * and the sealing of older plain rows. A sealed value is "enc1:" followed by base64 of nonce,
 * ciphertext and tag. SealedValues works with a random key of its own; HistoryKeySetup loads one
 * through a fake keyring that can refuse reads or writes, and collects the diagnostic lines. The
 * last test runs on a real store and shows that rows written plain can be read back after sealing.
 * Without a key, values are replaced by a placeholder and never stored in the clear.
 */
#include "pipelines/store/history_crypt.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/diag.hpp"
#include "pipelines/store/run_history.hpp"
#include "platform/keychain.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/node_crypto.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

class SealedValues : public ::testing::Test {
 protected:
  HistoryKey key{random_bytes(32)};
};

TEST_F(SealedValues, SealedTextOpensHereAndWithNode) {
  auto a = encrypt_stored(key, "{\"mail\":\"ü\"}");
  auto b = encrypt_stored(key, "{\"mail\":\"ü\"}");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce every time
  EXPECT_TRUE(a->starts_with("enc1:"));
  // The text is 13 bytes, as "ü" takes two. With 12 of nonce and 16 of tag that makes 41, which
  // base64 turns into 14 groups of 4, so 56 characters plus the prefix of 5: 61.
  EXPECT_EQ(a->size(), 5 + 4 * ((28 + 13 + 2) / 3));
  EXPECT_EQ(decrypt_stored(key, *a), "{\"mail\":\"ü\"}");
  // A second implementation opens it, which pins the stored layout; a round trip through our own
  // code alone would not notice a change made on both sides.
  EXPECT_EQ(testing::node_open_aes_gcm(key.bytes, *base64_decode(a->substr(5))), "{\"mail\":\"ü\"}");
}

// Nonces come in batches: across many seals, and in a child forked with a
// copy of the batch, none repeats.
TEST_F(SealedValues, NoNonceRepeatsAlsoAcrossAFork) {
  auto nonce_of = [](const std::string& sealed) { return base64_decode(sealed.substr(5))->substr(0, 12); };
  std::set<std::string> seen;
  for (int i = 0; i < 75; ++i) {  // the child is forked partway through a batch
    auto sealed = encrypt_stored(key, "x");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(seen.insert(nonce_of(*sealed)).second) << i;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs none of the test framework's or the parent's
  // cleanup. If sealing fails it sends twelve zero bytes.
  if (child == 0) {
    auto sealed = encrypt_stored(key, "x");
    const std::string nonce = sealed ? nonce_of(*sealed) : std::string(12, '\0');
    ::_exit(::write(pipe_fds[1], nonce.data(), nonce.size()) == 12 ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end, so if the child dies early the read ends instead of
  // waiting forever.
  std::string in_child(12, '\0');
  const bool read = ::read(pipe_fds[0], in_child.data(), in_child.size()) == 12;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after waitpid, so that a failed read doesn't leave the child unreaped.
  ASSERT_TRUE(read);
  // The parent's next nonce is the one a child using its copied batch would have drawn too.
  auto sealed = encrypt_stored(key, "x");
  ASSERT_TRUE(sealed);
  EXPECT_NE(in_child, nonce_of(*sealed)) << "the child drew its own";
  EXPECT_TRUE(seen.insert(in_child).second);
}

TEST_F(SealedValues, AnythingButIntactSealedTextOpensToNothing) {
  auto sealed = *encrypt_stored(key, "secret");
  std::string flipped = sealed;
  // Position 10 lies past the prefix, inside the encoded nonce. Swapping for "A" or "B" keeps the
  // base64 valid, so it is the authentication that has to fail.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  auto empty = *encrypt_stored(key, "");
  // 27 bytes is one short of nonce plus tag. Cutting the last four characters of the sealed
  // "secret" takes 34 bytes to 33, still long enough, so the tag has to catch it.
  const std::vector<std::string> cases = {
      flipped,
      "enc1:",
      "enc1",
      "enc1:" + base64_encode(std::string(27, 'x')),
      "{\"plain\":true}",
      sealed.substr(0, sealed.size() - 4),
      *encrypt_stored(HistoryKey{random_bytes(32)}, "secret"),
  };
  for (const auto& text : cases) EXPECT_EQ(decrypt_stored(key, text), std::nullopt) << text;
  // Empty text is a valid value: it opens to an empty string, not to nothing, and takes just the
  // 28 bytes of nonce and tag.
  EXPECT_EQ(decrypt_stored(key, empty), "");
  EXPECT_EQ(base64_decode(empty.substr(5))->size(), 28u);
}

TEST_F(SealedValues, LargeStepValuesBecomeAPreview) {
  // {"t":"xxx..."} is 8 bytes around the text.
  const Json exact = Json{{"t", std::string(kStepValueMaxBytes - 8, 'x')}};
  ASSERT_EQ(write_json(exact).size(), kStepValueMaxBytes);
  EXPECT_EQ(step_value_text(exact), write_json(exact));

  // "é" is two bytes, so the JSON is one byte over the limit: 8 + 2 + (limit - 9). The value
  // before it, exactly at the limit, is kept whole.
  const Json over = Json{{"t", "é" + std::string(kStepValueMaxBytes - 9, 'x')}};
  ASSERT_EQ(write_json(over).size(), kStepValueMaxBytes + 1);
  auto preview = parse_json(step_value_text(over));
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["bytes"], kStepValueMaxBytes + 1);
  EXPECT_EQ((*preview)["truncated"], true);
  const std::string shown = (*preview)["preview"];
  EXPECT_TRUE(shown.starts_with("{\"t\":\"é"));
  EXPECT_EQ(shown.size(), kStepPreviewChars + 1);  // 4,000 characters, one of them two bytes
  EXPECT_TRUE(step_value_text(over).starts_with("{\"bytes\":32769,\"preview\":"));
}

TEST_F(SealedValues, WithoutAKeyValuesAreKeptOut) {
  EXPECT_EQ(seal_step_value(nullptr, Json{{"a", 1}}), kKeptOutPlaceholder);
  EXPECT_EQ(seal_or_keep_out(nullptr, "{}"), kKeptOutPlaceholder);
  EXPECT_EQ(std::string_view(kKeptOutPlaceholder).size(), 72u);
  // Text with the prefix passes through unchanged even without a key. Only the prefix is looked
  // at; "abc" would not open.
  EXPECT_EQ(seal_or_keep_out(nullptr, "enc1:abc"), "enc1:abc");
  EXPECT_EQ(decrypt_stored(key, seal_step_value(&key, Json{{"a", 1}})), R"({"a":1})");
}

class HistoryKeySetup : public ::testing::Test {
 protected:
  // Declared before secrets, whose initializer uses it. Both share the backend, so a test can
  // change or read the keyring beneath the store.
  std::shared_ptr<testing::FakeSecretBackend> backend = std::make_shared<testing::FakeSecretBackend>();
  SecretStore secrets{std::make_shared<Keychain>(backend)};
  std::vector<std::string> lines;

  void SetUp() override {
    set_diag_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink captures this fixture and must not outlive it.
  void TearDown() override { set_diag_sink({}); }
  std::optional<std::string> stored() const { return backend->get(kKeychainService, kHistoryKeyItem); }
};

TEST_F(HistoryKeySetup, FirstLaunchMakesAndKeepsAKey) {
  HistoryKeyState state = load_history_key(secrets);
  ASSERT_TRUE(state.key);
  ASSERT_TRUE(stored());
  // 32 bytes in base64 are 11 groups of 4, so 44 characters.
  EXPECT_EQ(stored()->size(), 44u);
  EXPECT_EQ(base64_decode(*stored()), state.key->bytes);
  EXPECT_TRUE(lines.empty());

  // A new Keychain over the same backend stands for a restart: it has to find the first key, not
  // make another.
  SecretStore next_launch{std::make_shared<Keychain>(backend)};
  EXPECT_EQ(load_history_key(next_launch).key->bytes, state.key->bytes);
}

TEST_F(HistoryKeySetup, StoredItemsReadStrictly) {
  const std::string good = base64_encode(std::string(32, '\x07'));
  // Keys of 31 and 33 bytes also encode to 44 characters, so the text's length can't tell them
  // from a good one; the decoded length must be exactly 32. Whitespace around the item is
  // accepted, a missing "=" isn't.
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {good + "\n", true},
      {"  " + good + "\t", true},
      {base64_encode(std::string(31, 'k')), false},
      {base64_encode(std::string(33, 'k')), false},
      {base64_encode(std::string(24, 'k')), false},
      {good.substr(0, 43), false},
      {"not base64 at all!", false},
  };
  for (const auto& [item, usable] : cases) {
    backend->put(kKeychainService, kHistoryKeyItem, item);
    lines.clear();
    HistoryKeyState state = load_history_key(SecretStore{std::make_shared<Keychain>(backend)});
    EXPECT_EQ(state.key.has_value(), usable) << item;
    EXPECT_EQ(stored(), item) << "a damaged item is never replaced";
    if (!usable) {
      EXPECT_EQ(lines, std::vector<std::string>{"pipelines: run history key unavailable (the run history key in the "
                                                "keyring is damaged); step data won't be saved"});
    }
  }
}

TEST_F(HistoryKeySetup, StoreThatCantAnswerLeavesTheKeyAlone) {
  backend->put(kKeychainService, kHistoryKeyItem, base64_encode(std::string(32, 'k')));
  // No answer is different from no key. Making a new key here would overwrite the old one, and the
  // history sealed with it could no longer be opened.
  backend->set_unavailable(true);
  HistoryKeyState state = load_history_key(secrets);
  EXPECT_FALSE(state.key);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("pipelines: run history key unavailable ("));
  backend->set_unavailable(false);
  EXPECT_EQ(stored(), base64_encode(std::string(32, 'k')));
}

TEST_F(HistoryKeySetup, RefusedWriteLeavesTheLaunchKeyless) {
  // A key that couldn't be stored isn't used for this launch either: after a restart nothing could
  // open what it had sealed.
  backend->fail_writes("The collection is locked");
  HistoryKeyState state = load_history_key(secrets);
  EXPECT_FALSE(state.key);
  EXPECT_EQ(state.missing_reason, "The collection is locked");
  EXPECT_FALSE(stored());
}

// Doubles single quotes so that the text can stand inside an SQL string literal.
std::string sql_quoted(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

TEST(OlderSteps, PlainValuesAreSealedOnceAndPlaceholdersToo) {
  testing::StoreFixture fx;
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  {
    auto a = fx.access();
    // The first step is plain in both columns. The second has a sealed input and a plain
    // placeholder as output, so it too needs work, but only in one column.
    ASSERT_TRUE(a.db().exec(
        "INSERT INTO runs VALUES ('r', 'p', 't', 1, 2, 'succeeded');"
        "INSERT INTO steps VALUES ('r', 0, 't', 'x', 'T', 'succeeded', 1, 2, 1, '{\"a\":1}', '[2]', NULL, NULL);"
        "INSERT INTO steps VALUES ('r', 1, 'u', 'x', 'U', 'succeeded', 1, 2, 1, '" +
        *encrypt_stored(fx.key(), "3") + "', '" + sql_quoted(kKeptOutPlaceholder) + "', NULL, NULL);"));
    seal_older_steps(a.db(), fx.key());
    // The second pass finds nothing left to seal and logs nothing, which is why a single line with
    // 2 steps is expected at the end.
    seal_older_steps(a.db(), fx.key());
    auto run = get_run(a.db(), &fx.key(), "r");
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->steps[0].input, Json::parse(R"({"a":1})"));
    EXPECT_EQ((*run)->steps[0].output, Json::parse("[2]"));
    // Sealed before the passes ran; had they sealed it a second time, it would not read back as 3.
    EXPECT_EQ((*run)->steps[1].input, Json(3));
    EXPECT_EQ((*run)->steps[1].output, Json::parse(kKeptOutPlaceholder));
    auto left = a.db().prepare("SELECT count(*) FROM steps WHERE substr(input, 1, 5) <> 'enc1:' OR substr(output, 1, 5) <> 'enc1:'");
    ASSERT_TRUE(left && *left->step());
    EXPECT_EQ(left->integer(0), 0);
  }
  set_diag_sink({});
  EXPECT_EQ(lines, std::vector<std::string>{"pipelines: encrypted 2 older run steps"});
}

}  // namespace
}  // namespace vantrel
