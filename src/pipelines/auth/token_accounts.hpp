// Accounts added from a pasted personal token (with a second value where a
// service needs one, and Jira with its site): the paste's form is checked
// before anything is sent, the service says whose token it is, and the
// account is saved with the token in its keyring item.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/accounts/accounts.hpp"

namespace vantrel {

class AccountService;

inline constexpr std::size_t kMaxPastedSecretBytes = 1000;
inline constexpr char kTokenBelongsElsewhere[] = "That token belongs to {}, not {}. Make one while signed in as {}.";

// 1 to 1,000 bytes with no white space and no control character.
bool is_single_line_secret(std::string_view text);

std::expected<Account, std::string> add_token_account(const AccountService& service, std::string_view provider,
                                                      std::string_view token, const std::optional<std::string>& key,
                                                      const std::optional<std::string>& site,
                                                      const std::optional<std::string>& reconnect,
                                                      std::uint64_t now_ms);

}  // namespace vantrel
