// Sealing of stored run data under the run-history key, which lives only in
// the secret store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {

class SecretStore;

inline constexpr char kSealedPrefix[] = "enc1:";
inline constexpr char kHistoryKeyItem[] = "pipelines-history-key";
inline constexpr char kKeptOutPlaceholder[] =
    R"({"keptOut":"The system keyring wasn't available, so this wasn't saved."})";
inline constexpr char kUnreadableSealed[] =
    "Encrypted with a key Vantrel no longer has (it was removed from the system keyring).";
inline constexpr char kDamagedHistoryKey[] = "the run history key in the keyring is damaged";
inline constexpr char kEncryptionFailed[] = "encryption failed";

// Step values whose JSON text is longer than this are kept as a preview.
inline constexpr std::size_t kStepValueMaxBytes = 32768;
inline constexpr std::size_t kStepPreviewChars = 4000;

struct HistoryKey {
  std::string bytes;  // 32
};

// "enc1:" and base64 of a fresh 12-byte nonce, the ciphertext and the tag.
std::expected<std::string, std::string> encrypt_stored(const HistoryKey& key, std::string_view plaintext);
// Nothing for any failure: no prefix, bad base64, too short, wrong key, not UTF-8.
std::optional<std::string> decrypt_stored(const HistoryKey& key, std::string_view stored);

// The compact JSON text of a step value, or the preview object in its place.
std::string step_value_text(const Json& value);
// What the steps table keeps of a step value; never fails.
std::string seal_step_value(const HistoryKey* key, const Json& value);
// Text already sealed stays as it is; otherwise sealed, or the placeholder.
std::string seal_or_keep_out(const HistoryKey* key, std::string_view text);

struct HistoryKeyState {
  std::optional<HistoryKey> key;
  std::string missing_reason;  // when there is no key
};

// Finds the key in the secret store, or makes one when the store says for
// certain that there is none. A store that can't answer leaves the launch
// without a key and writes nothing, so an existing key is never replaced.
HistoryKeyState load_history_key(const SecretStore& secrets);

// Seals the step values an older version stored in the clear.
void seal_older_steps(sql::Database& db, const HistoryKey& key);

}  // namespace vantrel
