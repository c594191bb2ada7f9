// AWS accounts' keys: pasted access keys as they are, or an IAM Identity
// Center sign-in from which short-lived role keys are fetched and kept until
// shortly before they run out. Accounts made from one sign-in share its token:
// a renewal reaches all of them, and a refused sign-in ends it for all.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/aws_signing.hpp"
#include "pipelines/accounts/credentials.hpp"

namespace vantrel {

inline constexpr char kAwsKeysKind[] = "aws-keys";
inline constexpr char kAwsSsoKind[] = "aws-sso";
inline constexpr char kAwsKeyRefused[] =
    "AWS no longer accepts its access key (deactivated or deleted). Paste a new one.";
inline constexpr char kSsoSignInEnded[] = "Your AWS sign-in (IAM Identity Center) has ended. Sign in again.";
// Role keys count only while they have more than this left.
inline constexpr std::uint64_t kRoleKeyMarginMs = 300'000;

struct AwsCredential {
  OAuthCredential core;  // accessToken and refreshToken hold the IAM Identity Center sign-in
  std::string account_id;
  std::string access_key_id;
  std::string secret_access_key;
  std::string start_url;
  std::string sso_region;
  std::string oidc_client_id;
  std::string oidc_client_secret;
  std::uint64_t oidc_client_expires_at_ms = 0;
  std::string role_name;
  std::string session;  // the same in every account of one sign-in; empty when none

  friend bool operator==(const AwsCredential&, const AwsCredential&) = default;
};

std::string aws_credential_json(const AwsCredential& credential);
std::expected<AwsCredential, std::string> parse_aws_credential_text(std::string_view text);
// None when the item is missing, unreadable or of another kind.
StoredCredential<AwsCredential> parse_aws_credential(const SecretStore& secrets, std::string_view account_id);

// Stores the credential and copies its sign-in token to the other accounts of its session.
std::expected<void, std::string> load_aws_credential(const AccountService& service, const AwsCredential& credential,
                                                     std::string_view account_id);
// The IAM Identity Center accounts of one sign-in, in list order.
std::vector<std::pair<Account, AwsCredential>> aws_accounts(const AccountService& service, std::string_view session);
// Forgets one account's sign-in token and role keys.
void end_sso_sign_in(const AccountService& service, std::string_view account_id);
// Ends the sign-in for every account of the session and marks them; answers
// the sentence this account is marked with.
std::string mark_sso_ended(const AccountService& service, const Account& account, std::string_view session,
                           std::uint64_t now_ms);

std::string sso_portal_url(std::string_view region, std::string_view path);
std::string sso_oidc_url(std::string_view region, std::string_view path);

// The IAM Identity Center requests: a JSON POST to the OIDC endpoint, and a
// GET of the access portal with the sign-in's token.
HttpRequest sso_oidc_post(std::string_view region, std::string_view path, const OrderedJson& body);
HttpRequest sso_portal_get(std::string_view region, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& query, std::string_view access_token,
                           const std::atomic<bool>* cancel = nullptr);

// Sends one IAM Identity Center request (unsigned) and reads its JSON answer.
std::expected<Json, AwsError> aws_error_kind(const HttpClient& http, HttpRequest request);

struct SsoToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at_ms = 0;
};
SsoToken parse_sso_token(const Json& answer, std::uint64_t now_ms);
std::expected<SsoToken, AwsError> refresh_sso_token(const HttpClient& http, const AwsCredential& credential,
                                                    std::uint64_t now_ms);
bool is_sso_sign_in_ended(const AwsError& error);
std::expected<std::pair<AwsKeys, std::uint64_t>, AwsError> sso_role_credentials(const HttpClient& http,
                                                                               const AwsCredential& credential,
                                                                               std::string_view access_token);

// Keys to sign the account's next AWS request with. A keyring that can't
// answer fails with kSignInKeyringUnavailable and marks nothing.
std::expected<AwsKeys, AwsError> aws_keys_for_account(const AccountService& service, const Account& account,
                                                      bool skip_cache, bool force_refresh, std::uint64_t now_ms);

}  // namespace vantrel
