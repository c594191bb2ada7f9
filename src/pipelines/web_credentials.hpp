// Keys and passwords that HTTP request steps may send to one web origin. The
// rows say what each is for; the secret itself lives only in the keychain.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class PipelinesStore;
class SecretStore;

inline constexpr char kWebCredentialRemoved[] = "That web credential was removed. Choose another.";
inline constexpr char kWebCredentialKeyMissing[] =
    "The key for {} is missing from the keychain. Paste it again (Pipelines → Accounts → Web credentials).";
inline constexpr char kWebCredentialItemPrefix[] = "web-credential-";

enum class WebCredentialKind { bearer, header, query, basic };
// Any text but the four names reads as bearer.
WebCredentialKind parse_web_credential_kind(std::string_view text);

struct WebCredential {
  std::string id;
  std::string label;
  std::string origin;  // the only origin it is ever sent to
  WebCredentialKind kind = WebCredentialKind::bearer;
  std::string name;      // header or query parameter name
  std::string username;  // basic only
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
};

struct WebCredentialWithSecret {
  WebCredential credential;
  std::string secret;
};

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
