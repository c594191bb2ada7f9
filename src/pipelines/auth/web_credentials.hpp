// Keys and passwords that HTTP request steps may send to one web origin. The
// rows say what each is for; the secret itself lives only in the keychain.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel {

class Clock;
class PipelinesStore;
class SecretStore;

inline constexpr char kWebCredentialRemoved[] = "That web credential was removed. Choose another.";
inline constexpr char kWebCredentialKeyMissing[] =
    "The key for {} is missing from the keyring. Paste it again (Pipelines → Accounts → Web credentials).";
inline constexpr char kWebCredentialItemPrefix[] = "web-credential-";
inline constexpr char kCredentialNeedsHttp[] = "Only http and https addresses can have credentials.";
inline constexpr char kCredentialNeedsHttps[] =
    "Keys are only sent over https (or to this computer), so nobody on the way can read them.";
inline constexpr char kEnterHeaderName[] = "Enter the header's name, such as X-API-Key.";
inline constexpr char kNotAHeaderName[] = "\"{}\" can't be a header name.";
inline constexpr char kReservedHeader[] = "A credential can't set the {} header.";
inline constexpr char kEnterQueryName[] = "Enter the query parameter's name, such as api_key.";
inline constexpr char kEnterUsername[] = "Enter the username (without a colon).";
inline constexpr char kKeyLineBreaks[] = "The key can't contain line breaks.";
inline constexpr char kKeyTooLong[] = "That key is too long.";
inline constexpr char kPasteKey[] = "Paste the key or token.";
inline constexpr char kStoredKeyMissing[] = "The stored key is missing from the keyring. Paste it again.";

enum class CredentialKind { bearer, header, query, basic };
// Any text but the four names reads as bearer (how stored rows are read).
CredentialKind parse_web_credential_kind(std::string_view text);
std::string_view credential_kind_word(CredentialKind kind);
// The page's forms: one of the four words, or an object whose one member is
// one of them with a null value. Errors are the JSON reader's.
std::expected<CredentialKind, std::string> credential_kind_from_name(std::string_view name);
std::expected<CredentialKind, std::string> credential_kind_from_value(const Json& value);

struct WebCredential {
  std::string id;
  std::string label;
  std::string origin;  // the only origin it is ever sent to
  CredentialKind kind = CredentialKind::bearer;
  std::string name;      // header or query parameter name
  std::string username;  // basic only
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
};

struct WebCredentialWithSecret {
  WebCredential credential;
  std::string secret;
};

// What the Accounts page sends to save a credential.
struct NewCredential {
  std::string label;
  std::string url;
  CredentialKind kind = CredentialKind::bearer;
  std::string name;
  std::string username;
  std::string secret;
};
std::expected<NewCredential, std::string> read_new_credential(const Json& value);

// The rows and the keychain, as the credential commands and the fetcher's lookup use them.
struct WebCredentialService {
  std::shared_ptr<PipelinesStore> store;
  std::shared_ptr<const SecretStore> secrets;
  Clock& clock;
};

// Checks a new credential (no id) or a changed one, keeps its secret in the
// keychain and its row in the store. Nothing is written when a check fails.
std::expected<WebCredential, std::string> check_and_save_web_credential(const WebCredentialService& service,
                                                                        const std::optional<std::string>& id,
                                                                        const NewCredential& credential);
std::expected<void, std::string> store_web_credential(PipelinesStore& store, const WebCredential& credential);
// Keychain item first, then the row; an unknown id is fine.
std::expected<void, std::string> remove_web_credential(const WebCredentialService& service, std::string_view id);
// The summary the page sees: never the secret.
OrderedJson serialize_web_credential(const WebCredential& credential);

// By label (letter case aside), older first. Takes the store lock for the query.
std::expected<std::vector<WebCredential>, std::string> list_web_credentials(PipelinesStore& store);
std::expected<WebCredential, std::string> web_credential_by_id(PipelinesStore& store, std::string_view id);
// The keychain is read after the store lock is let go.
std::expected<WebCredentialWithSecret, std::string> web_credential_with_secret(PipelinesStore& store,
                                                                               const SecretStore& secrets,
                                                                               std::string_view id);
// Nothing for any failure.
std::optional<std::string> web_credential_origin(PipelinesStore& store, std::string_view id);

}  // namespace vantrel
