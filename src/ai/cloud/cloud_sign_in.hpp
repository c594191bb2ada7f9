// Signing in to a cloud AI provider in the browser: Google for Gemini, a
// ChatGPT plan for OpenAI, and OpenRouter's page that hands back a key. What
// it gets goes to the keyring only after every check has passed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_settings.hpp"

namespace vantrel::platform {
class AppHandle;
}

namespace vantrel::ai {

struct Ai;

inline constexpr char kCloudSignInEvent[] = "cloud_signin";
inline constexpr char kAnthropicNoSignIn[] =
    "Anthropic doesn't allow other apps to offer Claude sign-in. Use an API key, or Claude through OpenRouter.";
inline constexpr char kSignInNotInBuild[] = "browser sign-in isn't available for this provider in this build";
inline constexpr char kBrowserFailed[] = "couldn't open the browser: ";
inline constexpr char kOtherRegistration[] = "the sign-in returned a different app registration; try again";
inline constexpr char kNotRegistered[] = "OpenAI didn't finish registering Vantrel; try again";
inline constexpr char kNonceMismatch[] = "the sign-in response didn't match this request; try again";
inline constexpr char kNoPlanUse[] =
    "signed in, but this ChatGPT account can't use its plan in other apps (needs Plus or Pro)";
inline constexpr char kOpenRouterUnreachable[] = "couldn't reach OpenRouter: ";
inline constexpr char kChatGptFirstClient[] = "dynamic_agent_client";
inline constexpr char kGeminiScope[] =
    "openid email https://www.googleapis.com/auth/generative-language.retriever";
inline constexpr char kChatGptScope[] =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";

// Opens `url` with the desktop's default browser.
std::expected<void, std::string> open_browser(platform::AppHandle& app, std::string_view url);
// "waiting", "done", "failed" or "cancelled", to every window.
void emit_cloud_signin(platform::AppHandle& app, CloudProvider provider, std::string_view state,
                       const std::optional<std::string>& message);

// Runs the provider's sign-in to its end; a sign-in still waiting is cancelled.
std::expected<void, std::string> cloud_sign_in(Ai& ai, platform::AppHandle& app, CloudProvider provider);

}  // namespace vantrel::ai
