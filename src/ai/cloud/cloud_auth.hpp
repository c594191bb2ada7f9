// The credential header of a cloud request, made just before it is sent from
// the key or sign-in in the keyring; a sign-in about to expire is renewed
// first and stored back. Also the providers' sign-in addresses.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "ai/cloud/cloud_request.hpp"
#include "base/clock.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/catalogue.hpp"

namespace vantrel::ai {

struct Ai;

inline constexpr char kOpenAiAccountsBase[] = "https://auth.openai.com";
inline constexpr char kOpenAiAuthorizeUrl[] = "https://auth.openai.com/api/accounts/authorize";
inline constexpr char kOpenAiTokenUrl[] = "https://auth.openai.com/api/accounts/oauth/token";
inline constexpr char kOpenAiApiBase[] = "https://api.openai.com/v1";
inline constexpr char kGoogleAuthorizeUrl[] = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr char kGoogleTokenUrl[] = "https://oauth2.googleapis.com/token";
inline constexpr char kOpenRouterAuthUrl[] = "https://openrouter.ai/auth";
inline constexpr char kOpenRouterKeysUrl[] = "https://openrouter.ai/api/v1/auth/keys";

// Token and key answers are small; a peer sending more is cut off.
inline constexpr std::size_t kCloudTokenAnswerMaxBytes = 64 * 1024;
// A sign-in expiring within this is renewed before use.
inline constexpr std::uint64_t kRenewAheadMs = 60'000;

inline constexpr char kNotSignedIn[] = "not signed in";
inline constexpr char kNoSignInForProvider[] = "no sign-in for this provider";
inline constexpr char kSignInExpired[] = "the sign-in expired; sign in again";
inline constexpr char kGoogleSignInNotSetUp[] = "Google sign-in isn't set up in this build";
inline constexpr char kSignInRevoked[] = "the sign-in was revoked or expired; sign in again";

struct CloudAuthContext {
  const HttpClient& http;
  Clock& clock;
  std::optional<BuiltinClient> google_client;
};

// Exactly one header pair, or the sentence the user reads; nothing is sent then.
std::expected<HttpHeaders, std::string> cloud_auth_headers(const CloudRequest& request,
                                                           const CloudAuthContext& context);

// Puts cloud_auth_headers, over the state's HTTP client, clock and Google
// client, into the state's credential slot.
void fill_cloud_credential_slot(Ai& ai);

}  // namespace vantrel::ai
