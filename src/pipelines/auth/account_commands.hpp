// The Accounts page's commands: the accounts and the service cards, the
// user's own OAuth clients, a pasted sign-in code or a cancelled sign-in, the
// services' own pages, and checking or removing an account.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "platform/opener.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kNotAClientId[] = "That doesn't look like a client ID.";
inline constexpr char kNotAClientSecret[] = "That doesn't look like a client secret.";
inline constexpr char kPasteTheCode[] = "Paste the code the sign-in page showed.";
inline constexpr char kNoSignInWaits[] = "No sign-in is waiting for a code. Start it again.";
inline constexpr char kSignInEnded[] = "That sign-in has already ended. Start it again.";
inline constexpr std::size_t kMaxClientIdBytes = 200;
inline constexpr std::size_t kMaxClientSecretBytes = 500;
inline constexpr std::size_t kMaxSignInCodeBytes = 2000;

inline constexpr char kUnknownProviderShort[] = "Unknown provider.";
inline constexpr char kNotProjectNumber[] = "Not a Google Cloud project number.";
inline constexpr char kPageTakesNoProject[] = "This page doesn't take a project.";
inline constexpr char kUnknownPage[] = "Unknown page.";
inline constexpr char kGoogleCloudConsole[] = "https://console.cloud.google.com";
inline constexpr char kGoogleDevelopersConsole[] = "https://console.developers.google.com";
inline constexpr char kTrelloWebsite[] = "https://trello.com";

// The provider's card after the change (clientSecret none when absent or null).
std::expected<OrderedJson, std::string> set_oauth_client(const AccountService& service, std::string_view provider,
                                                         std::string_view client_id,
                                                         const std::optional<std::string>& client_secret);
// Null, or the sentence the page shows.
std::expected<void, std::string> paste_sign_in_code(const AccountService& service, std::string_view code);

// The address a provider page names, or why there is none.
std::expected<std::string, std::string> provider_page_address(std::string_view provider, std::string_view page,
                                                              const std::optional<std::string>& project);
// Trello's authorization address for a pasted API key, or why the key won't do.
std::expected<std::string, std::string> trello_authorize_address(std::string_view key);

void bind_account_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
