// Bringing an account's stored credential up to date before it is used:
// OAuth tokens renewed shortly before they expire, pasted, bot and Slack
// tokens checked when asked. A refusal only the user can cure removes the
// useless secret and marks the account; a passing failure changes nothing.
// Also the OAuth token exchange that sign-ins share, and JWT reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/service_clients.hpp"

namespace vantrel {

// A token exchange holds the program-wide renewal lock, so it gets a limit.
inline constexpr std::chrono::seconds kTokenExchangeLimit{30};

struct TokenError {
  std::string message;
  std::optional<std::string> code;  // the endpoint's "error"
  std::uint16_t status = 0;         // 0 when no answer came

  friend bool operator==(const TokenError&, const TokenError&) = default;
};

// The token endpoint's own word that a refresh token is dead: only this
// removes a stored sign-in; anything less certain (a server error that says
// invalid_grant, no answer) keeps it.
inline bool refresh_token_refused(const TokenError& error) {
  return (error.status == 400 || error.status == 401) && error.code == "invalid_grant";
}

// An account marked as needing a new sign-in, asked for a token; {} is its email.
inline constexpr char kSignInAgain[] = "{} needs you to sign in again.";

// A failure with the status the request road passes on.
struct StatusFailure {
  std::uint16_t status = 0;
  std::string message;
  bool keyring = false;
  bool sign_in_needed = false;  // as in AccountFailure

  friend bool operator==(const StatusFailure&, const StatusFailure&) = default;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// `max_answer_bytes`: none keeps the accounts' limit.
std::expected<TokenResponse, TokenError> request_token(const HttpClient& http, std::string_view token_url,
                                                       const FormPairs& form,
                                                       std::optional<std::size_t> max_answer_bytes = std::nullopt);
std::expected<TokenResponse, std::string> request_token_text(const HttpClient& http, std::string_view token_url,
                                                             const FormPairs& form);
std::string token_error_text(const TokenError& error);
OAuthCredential email_from_id_token(const TokenResponse& response, std::string_view client_id,
                                    const std::optional<OAuthCredential>& stored, std::uint64_t now_ms);
std::optional<Json> jwt_claims(std::string_view token);
std::optional<std::uint64_t> jwt_expiry_ms(std::string_view token);

// The token requests should carry (empty for mail and AWS accounts).
std::expected<std::string, AccountFailure> refresh_account(const AccountService& service,
                                                           std::string_view account_id, std::uint64_t now_ms,
                                                           bool force);

// The same for a caller that knows the account is not an AWS one (the
// request road, which sends those elsewhere): one lookup fewer.
std::expected<std::string, AccountFailure> refresh_non_aws_account(const AccountService& service,
                                                                   std::string_view account_id, std::uint64_t now_ms,
                                                                   bool force);

// A Microsoft token for another resource or directory, cached per both.
std::expected<std::string, StatusFailure> azure_access_token(const AccountService& service,
                                                             std::string_view account_id, std::string_view scope,
                                                             const std::optional<std::string>& directory,
                                                             std::uint64_t now_ms, bool force);

// Removes the account's secret and marks it (unless it already is).
void forget_refused_credential(const AccountService& service, const Account& account, std::string_view sentence,
                               std::uint64_t now_ms);
// Retires a refused bot or webhook token; a bot keeps its linked chat.
void bot_token_error_text(const AccountService& service, std::string_view account_id, std::uint64_t now_ms);

}  // namespace vantrel
