/*
 * Decides how requests to a provider are paid by looking in the keyring, for a browser sign-in
 * first and an API key second. cloud_auth_label asks stored_sign_in, which passes
 * browser_sign_in_available and sign_in_item before it looks anything up. A keyring that can't
 * answer ends the search with an error, so it is not mistaken for an empty one.
 */
#include "ai/cloud/cloud_credentials.hpp"

#include <cstdlib>

#include "ai/cloud/cloud_models.hpp"
#include "platform/keychain.hpp"

namespace vantrel::ai {

bool browser_sign_in_available(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::gemini:
    case CloudProvider::openrouter:
      return true;
    case CloudProvider::anthropic:
      return false;
    case CloudProvider::openai: {
      const char* value = std::getenv(kChatGptSignInVariable);
      return value && std::string_view(value) == "1";
    }
  }
  return false;
}

std::optional<std::string_view> sign_in_item(CloudProvider provider) {
  if (provider == CloudProvider::openai) return kChatGptSignInItem;
  if (provider == CloudProvider::gemini) return kGoogleSignInItem;
  return std::nullopt;
}

std::expected<std::optional<OAuthCredential>, std::string> stored_sign_in(CloudProvider provider) {
  // While the ChatGPT variable is unset, a sign-in still in the keyring is passed over without a
  // lookup, and the API key decides.
  if (!browser_sign_in_available(provider)) return std::nullopt;
  const auto item = sign_in_item(provider);
  if (!item) return std::nullopt;
  const SecretLookup found = keychain_lookup(*item);
  if (found.state == SecretState::unavailable) return std::unexpected(std::string(kKeychainUnavailable));
  if (found.state == SecretState::not_found) return std::nullopt;
  auto credential = parse_oauth_credential(found.value);
  // A stored value that can't be parsed counts as no sign-in, so cloud_auth_label goes on to the
  // key.
  if (!credential) return std::nullopt;
  return std::move(*credential);
}

std::expected<std::optional<AuthLabel>, std::string> cloud_auth_label(CloudProvider provider) {
  auto sign_in = stored_sign_in(provider);
  if (!sign_in) return std::unexpected(std::move(sign_in.error()));
  if (*sign_in) {
    const std::string suffix = (*sign_in)->account ? " (" + *(*sign_in)->account + ")" : "";
    if (provider == CloudProvider::openai) return AuthLabel{"Signed in with ChatGPT" + suffix, AuthLabelKind::chatgpt_plan};
    // OpenAI has returned above and Gemini is the one other provider with a sign-in item, so this
    // one is Google's.
    return AuthLabel{"Signed in with Google" + suffix, AuthLabelKind::google_project};
  }
  const SecretLookup key = keychain_lookup(api_key_item(provider));
  if (key.state == SecretState::unavailable) return std::unexpected(std::string(kKeychainUnavailable));
  if (key.state == SecretState::not_found) return std::nullopt;
  return AuthLabel{provider == CloudProvider::openrouter ? "OpenRouter key from the keyring" : "API key from the keyring",
                   AuthLabelKind::key};
}

}  // namespace vantrel::ai
