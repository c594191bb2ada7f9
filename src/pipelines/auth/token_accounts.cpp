/*
 * Signs an account in with a personal access token the user pasted. The text is cleaned and
 * checked locally first, joined with a second key where the provider wants one, and then shown to
 * the service to learn whose it is. Saving comes last, so a failure in any earlier step leaves
 * nothing stored. Jira takes its own branch in the check and gets a credential of its own, because
 * its site has to be kept with the token.
 */
#include "pipelines/auth/token_accounts.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_checks.hpp"
#include "pipelines/auth/jira_sites.hpp"
#include "pipelines/auth/token_checks.hpp"

namespace vantrel {
namespace {
namespace token_accounts_detail {

// Covers U+0000 to U+001F and U+007F to U+009F, so tabs, line breaks and DEL are included; U+00A0
// lies just outside.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

struct CheckedToken {
  Profile profile;
  // Filled only for Jira; its presence is what makes add_token_account build a Jira credential.
  std::optional<JiraSite> jira;
};

std::expected<CheckedToken, std::string> whose_token(const AccountService& service, const ProviderSpec& spec,
                                                     std::string_view token_text, const std::optional<std::string>& site,
                                                     const std::optional<Account>& replaced) {
  if (spec.id == "jira") {
    std::optional<std::string> site_text;
    // A blank site counts as none given. The site of the account being reconnected is then used,
    // and failing that an empty string goes to check_jira_token.
    if (site && !trim_unicode_space(*site).empty()) {
      site_text = std::string(trim_unicode_space(*site));
    } else {
      site_text = jira_site_from_account(replaced);
    }
    auto signed_in = check_jira_token(service.http(), site_text.value_or(""), token_text);
    if (!signed_in) return std::unexpected(signed_in.error());
    return CheckedToken{std::move(signed_in->profile), std::move(signed_in->site)};
  }
  auto profile = check_pasted_token(service.http(), spec, token_text);
  if (!profile) {
    // Status 401 means the service refused the token itself, so the user is told to copy it again;
    // other failures keep their own message.
    if (profile.error().status == 401) return std::unexpected(fmt::format("{} didn't accept that token. Copy it again.", spec.name));
    return std::unexpected(std::move(profile.error().message));
  }
  return CheckedToken{std::move(*profile), std::nullopt};
}

}  // namespace token_accounts_detail
}  // namespace

bool is_single_line_secret(std::string_view text) {
  // The limit counts bytes, not characters, and is tested before decoding, so overlong text is
  // never decoded.
  if (text.empty() || text.size() > kMaxPastedSecretBytes) return false;
  const auto scalars = utf8_scalars(text);
  return std::none_of(scalars.begin(), scalars.end(),
                      [](char32_t c) { return is_unicode_space(c) || token_accounts_detail::is_control(c); });
}

std::expected<Account, std::string> add_token_account(const AccountService& service, std::string_view provider,
                                                      std::string_view token, const std::optional<std::string>& key,
                                                      const std::optional<std::string>& site,
                                                      const std::optional<std::string>& reconnect,
                                                      std::uint64_t now_ms) {
  using namespace token_accounts_detail;
  auto spec = require_provider(service.providers(), provider);
  if (!spec) return std::unexpected(spec.error());
  if (!spec->token_sign_in) return std::unexpected(fmt::format("{} doesn't take personal access tokens.", spec->name));
  const TokenSignIn& sign_in = *spec->token_sign_in;
  // Trimmed before the check, so a line break picked up at the end while copying is forgiven,
  // while one inside the token is refused.
  std::string token_text(trim_unicode_space(token));
  if (!is_single_line_secret(token_text)) {
    return std::unexpected(fmt::format("That doesn't look like a {}.", unicode_lower(sign_in.token_label)));
  }
  if (sign_in.key_label) {
    // A missing key becomes an empty view, which is_single_line_secret refuses, so a missing and a
    // blank key get the same sentence.
    const std::string_view typed_key = key ? trim_unicode_space(*key) : std::string_view();
    // The colon separates the two parts: key "k1" and token "t9" become "k1:t9". A colon inside
    // the key would move the place where they split.
    if (!is_single_line_secret(typed_key) || typed_key.find(':') != std::string_view::npos) {
      return std::unexpected(fmt::format("Paste the {} too.", *sign_in.key_label));
    }
    token_text = fmt::format("{}:{}", typed_key, token_text);
  }
  std::optional<Account> replaced;
  if (reconnect) {
    auto account = account_by_id(service, *reconnect);
    if (!account) return std::unexpected(account.error());
    replaced = std::move(*account);
  }

  auto checked = whose_token(service, *spec, token_text, site, replaced);
  if (!checked) return std::unexpected(checked.error());
  const Profile& profile = checked->profile;
  // The id is compared with the stored subject below, so an empty one can't identify an account.
  if (profile.id.empty()) return std::unexpected(fmt::format("{} didn't say whose token that is.", spec->name));
  // Reconnecting may renew an account but not turn it into another person's; the stored subject
  // must equal the id the service reported.
  if (replaced && replaced->subject != profile.id) {
    return std::unexpected(fmt::format(kTokenBelongsElsewhere, profile.email.value_or("another account"),
                                       replaced->email, replaced->email));
  }
  std::optional<std::string> avatar;
  // The picture is optional: without one, the avatar stays empty and the sign-in goes on.
  if (profile.picture) avatar = fetch_picture_data_url(*profile.picture, service.http());

  SignInResult result;
  result.credential = OAuthCredential{kPersonalAccessToken, token_text, std::nullopt,
                                      std::numeric_limits<std::uint64_t>::max(), "default", profile.email,
                                      std::nullopt};
  result.profile = profile;
  // Jira's credential carries its site from the first write: no item is ever left without it.
  std::optional<std::string> secret;
  if (checked->jira) {
    // Serialised before the save, so an exception here ends the call with nothing written.
    try {
      secret = jira_credential_json(
          JiraCredential{result.credential, checked->jira->host, checked->jira->cloud_id, checked->jira->gateway});
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  // The view passed for Jira points into `secret`, which lives until after the call.
  auto saved = save_signed_in_account(service, spec->id, result, avatar, reconnect, now_ms,
                                      secret ? std::optional<std::string_view>(*secret) : std::nullopt);
  if (!saved) return std::unexpected(saved.error());
  publish_accounts(service);
  return saved;
}

}  // namespace vantrel
