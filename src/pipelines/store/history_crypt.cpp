/*
 * Seals run data with AES-256-GCM into prefixed base64 text and opens it again. At launch the key
 * is fetched from the secret store or created there, and step values are then sealed with it on
 * their way to the database. Where there is no key, a fixed placeholder is stored in place of the
 * data, so clear text isn't written as a fallback. Rows still in the clear are sealed in one
 * transaction by a separate pass that needs the key.
 */
#include "pipelines/store/history_crypt.hpp"

#include <pthread.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"
#include "pipelines/store/database.hpp"
#include "platform/keychain.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kSealOverhead = kGcmNonceBytes + kGcmTagBytes;
// OpenSSL takes an int length.
constexpr std::size_t kMaxPlaintext = static_cast<std::size_t>(INT32_MAX) - kGcmTagBytes;

std::string_view trim_white(std::string_view s) {
  constexpr std::string_view white = " \t\r\n\f\v";
  auto first = s.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(white) - first + 1);
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Each round steps over one lead byte and the continuation bytes (10xxxxxx) after it, so the cut
  // can't fall inside a character: one character of "éa" is two bytes.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// GCM nonces, drawn from the kernel a batch at a time: a system call for
// every value sealed cost more than sealing it. Nonces aren't secret, only
// never repeated, so a child forked with a copy of the batch draws its own.
std::atomic<unsigned> g_forks{0};

// Cuts nonces one after another from a batch of random bytes, and draws a new batch once the old
// one is used up or the process has forked.
class NonceBatch {
 public:
  std::expected<std::string, std::string> next() {
    if (used_ + kGcmNonceBytes > bytes_.size() || forks_ != g_forks.load(std::memory_order_relaxed)) {
      // Registered once per process, ahead of the first draw. The handler runs in the child only,
      // so the parent goes on with its batch.
      static const int watched = ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
      (void)watched;
      forks_ = g_forks.load(std::memory_order_relaxed);
      auto fresh = entropy_bytes(bytes_.size());
      if (!fresh) return std::unexpected(fresh.error());
      bytes_ = std::move(*fresh);
      used_ = 0;
    }
    std::string nonce = bytes_.substr(used_, kGcmNonceBytes);
    used_ += kGcmNonceBytes;
    return nonce;
  }

 private:
  std::string bytes_ = std::string(20 * kGcmNonceBytes, '\0');
  // Starts at the end of the batch, so the zero bytes above count as used and the first call has
  // to draw.
  std::size_t used_ = bytes_.size();
  unsigned forks_ = 0;
};

std::expected<std::string, std::string> gcm_nonce() {
  // One batch per thread, so handing out a nonce needs no lock.
  thread_local NonceBatch batch;
  return batch.next();
}

}  // namespace

std::expected<std::string, std::string> encrypt_stored(const HistoryKey& key, std::string_view plaintext) {
  auto nonce = gcm_nonce();
  if (!nonce) return std::unexpected("no randomness: " + nonce.error());
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(std::string(kEncryptionFailed));
  std::string sealed;
  sealed.reserve(kSealOverhead + plaintext.size());
  // The nonce goes first, where decrypt_stored cuts it off again; the seal call appends to the
  // same buffer.
  sealed += *nonce;
  if (!aes256gcm_seal_append(key.bytes, *nonce, plaintext, sealed)) return std::unexpected(std::string(kEncryptionFailed));
  std::string stored;
  // Base64 turns every 3 bytes, or a last part of them, into 4 characters: 28 bytes give (28 + 2)
  // / 3 * 4 = 40.
  stored.reserve(sizeof kSealedPrefix + (sealed.size() + 2) / 3 * 4);
  stored += kSealedPrefix;
  base64_append(stored, sealed);
  return stored;
}

std::optional<std::string> decrypt_stored(const HistoryKey& key, std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::nullopt;
  auto bytes = base64_decode(stored.substr(std::string_view(kSealedPrefix).size()));
  // Makes sure the nonce and tag are there before the text is cut up. Exactly kSealOverhead bytes
  // is allowed: that is an empty plaintext.
  if (!bytes || bytes->size() < kSealOverhead) return std::nullopt;
  if (bytes->size() - kGcmNonceBytes > kMaxPlaintext + kGcmTagBytes) return std::nullopt;
  std::string_view all(*bytes);
  auto opened = aes256gcm_open(key.bytes, all.substr(0, kGcmNonceBytes), all.substr(kGcmNonceBytes));
  if (!opened || !is_valid_utf8(*opened)) return std::nullopt;
  return std::move(*opened);
}

std::string step_value_text(const Json& value) {
  std::string text = write_json(value);
  // The limit counts bytes of JSON text: 32768 are kept whole, 32769 become a preview. The preview
  // is a string holding the start of that text, usually cut off in the middle of the value.
  if (text.size() <= kStepValueMaxBytes) return text;
  Json preview = Json::object();
  preview["bytes"] = static_cast<std::uint64_t>(text.size());
  preview["preview"] = std::string(first_chars(text, kStepPreviewChars));
  preview["truncated"] = true;
  return write_json(preview);
}

std::string seal_or_keep_out(const HistoryKey* key, std::string_view text) {
  // Tested before the key, so sealed text survives even when there is no key, and a second pass
  // doesn't seal it twice.
  if (text.starts_with(kSealedPrefix)) return std::string(text);
  if (key) {
    if (auto sealed = encrypt_stored(*key, text)) return std::move(*sealed);
  }
  return kKeptOutPlaceholder;
}

std::string seal_step_value(const HistoryKey* key, const Json& value) {
  // Needs no prefix test as in seal_or_keep_out: JSON text can't begin with "enc1:", since a JSON
  // string begins with its quote.
  const std::string text = step_value_text(value);
  if (key) {
    if (auto sealed = encrypt_stored(*key, text)) return std::move(*sealed);
  }
  return kKeptOutPlaceholder;
}

HistoryKeyState load_history_key(const SecretStore& secrets) {
  HistoryKeyState state;
  SecretLookup item = secrets.lookup(kHistoryKeyItem);
  switch (item.state) {
    case SecretState::found: {
      auto bytes = base64_decode(trim_white(item.value));
      if (bytes && bytes->size() == kAesKeyBytes) {
        state.key = HistoryKey{std::move(*bytes)};
      } else {
        state.missing_reason = kDamagedHistoryKey;  // left as it is for the user to look at
      }
      break;
    }
    case SecretState::not_found: {
      auto bytes = entropy_bytes(kAesKeyBytes);
      if (!bytes) {
        state.missing_reason = "no randomness: " + bytes.error();
      } else if (auto written = secrets.set(kHistoryKeyItem, base64_encode(*bytes)); !written) {
        state.missing_reason = written.error();
      } else {
        state.key = HistoryKey{std::move(*bytes)};
      }
      break;
    }
    case SecretState::unavailable:
      state.missing_reason = item.error.empty() ? std::string("the keyring can't be read") : item.error;
      break;
  }
  if (!state.key) {
    diag("pipelines", fmt::format("run history key unavailable ({}); step data won't be saved", state.missing_reason));
  }
  return state;
}

void seal_older_steps(sql::Database& db, const HistoryKey& key) {
  struct Row {
    std::string run_id;
    std::int64_t seq;
    std::string input, output;
  };
  auto fail = [](const std::string& error) { diag("pipelines", "can't encrypt older run steps: " + error); };

  std::vector<Row> rows;
  {
    // Picks a row when either column is still clear; the sealing below leaves the other as it is.
    // The rows are gathered first and this statement is gone before the updates start, so the
    // query doesn't walk a table that is changing under it.
    auto stmt = db.prepare(
        "SELECT run_id, seq, input, output FROM steps "
        "WHERE substr(input, 1, 5) <> 'enc1:' OR substr(output, 1, 5) <> 'enc1:'");
    if (!stmt) return fail(stmt.error());
    auto read = stmt->each_row([&](const sql::Statement& row) -> sql::Status {
      auto seq = row.integer(1);
      if (!seq) return std::unexpected(seq.error());
      rows.push_back({row.text(0), *seq, row.text(2), row.text(3)});
      return {};
    });
    if (!read) return fail(read.error());
  }
  if (rows.empty()) return;

  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto update = db.prepare("UPDATE steps SET input = ?3, output = ?4 WHERE run_id = ?1 AND seq = ?2");
  if (!update) return fail(update.error());
  for (const auto& row : rows) {
    update->reset()
        .bind(1, row.run_id)
        .bind(2, row.seq)
        .bind(3, seal_or_keep_out(&key, row.input))
        .bind(4, seal_or_keep_out(&key, row.output));
    if (auto ok = update->run(); !ok) return fail(ok.error());
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  // With a write-ahead log, the database file holds the earlier pages, clear text included, until
  // a checkpoint copies the new ones over them.
  if (auto ok = checkpoint_wal(db); !ok) return fail(ok.error());
  diag("pipelines", fmt::format("encrypted {} older run steps", rows.size()));
}

}  // namespace vantrel
