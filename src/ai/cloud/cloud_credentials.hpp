// Where each provider's key and browser sign-in live in the keyring, for which
// providers a browser sign-in is offered, and the label saying how a request
// to a provider is paid.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_settings.hpp"
#include "pipelines/accounts/credentials.hpp"

namespace vantrel::ai {

inline constexpr char kChatGptSignInItem[] = "openai-chatgpt-oauth";
inline constexpr char kGoogleSignInItem[] = "google-gemini-oauth";
inline constexpr char kChatGptSignInVariable[] = "VANTREL_CHATGPT_SIGNIN";

enum class AuthLabelKind { key, chatgpt_plan, google_project };

struct AuthLabel {
  std::string text;
  AuthLabelKind kind = AuthLabelKind::key;
  bool operator==(const AuthLabel&) const = default;
};

// OpenAI only while VANTREL_CHATGPT_SIGNIN is exactly "1", read at every call.
bool browser_sign_in_available(CloudProvider provider);
// The browser sign-in item of a provider, if it has one.
std::optional<std::string_view> sign_in_item(CloudProvider provider);
// None when there is no readable sign-in; the keyring's sentence when it
// can't answer, so a sign-in that is there is never reported missing.
std::expected<std::optional<OAuthCredential>, std::string> stored_sign_in(CloudProvider provider);
// None when the provider has neither sign-in nor key.
std::expected<std::optional<AuthLabel>, std::string> cloud_auth_label(CloudProvider provider);

}  // namespace vantrel::ai
