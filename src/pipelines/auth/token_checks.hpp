// Asking a service who a pasted token belongs to. The answer names the new
// account (a Profile) or says why the token can't be used (a CheckFailure
// whose sentence the account commands show unchanged). Nothing is stored here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"

namespace vantrel {

inline constexpr std::chrono::seconds kTokenCheckLimit{30};

struct CheckFailure {
  std::uint16_t status = 0;  // 0 when no answer came or nothing was sent
  std::string message;

  friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};

// `pasted` is the text as the user gave it; two-part services join their
// parts with a colon (Docker user name, WhatsApp phone number ID, Trello key).
std::expected<Profile, CheckFailure> check_pasted_token(const HttpClient& http, const ProviderSpec& spec,
                                                        std::string_view pasted);
// The Docker Hub access token for "<user name>:<token>".
std::expected<std::string, CheckFailure> docker_hub_login(const HttpClient& http, const ProviderSpec& spec,
                                                          std::string_view user_and_token);
// Why a classic GitHub token with these scopes won't do for reading
// packages, or none when it will.
std::optional<std::string> packages_scope_problem(const std::optional<std::string>& scopes_header);

Profile profile_for_provider(std::string_view provider, const Json& answer);
// User-info answers: X, JMAP session, Asana and OpenID Connect shapes.
Profile fetch_profile(const Json& answer);
// A string as it is, an unsigned whole number in decimal, else empty.
std::string json_id_text(const Json& value);
bool is_all_digits(std::string_view text);
std::string trello_avatar_url(std::string_view avatar);

}  // namespace vantrel
