/*
 * Turns what someone typed for a Jira Cloud site, with an email and API token, into a checked
 * sign-in. The typed site is reduced to a bare host, the host is asked for its cloud id, and the
 * token is then tried against Jira's "myself" resource, first through the gateway and, after
 * certain refusals, a second time without it. The profile that results ties the person to the
 * site, and its display name carries the host in brackets so that the site can be read back from a
 * saved account later.
 */
#include "pipelines/auth/jira_sites.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "pipelines/accounts/service_errors.hpp"

namespace vantrel {
namespace {
namespace jira_sites_detail {

constexpr std::size_t kMaxCloudIdChars = 100;

// Accepts 1 to 100 ASCII letters, digits and hyphens. The value comes from a server's answer and
// becomes part of the profile id, so slashes, spaces, "@" and the like are refused.
bool is_cloud_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxCloudIdChars && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// `base` must end in a slash, because the path is appended without one. The credential is the
// whole "email:token" text, encoded as HTTP Basic expects.
std::expected<JiraReply, std::string> ask_myself(const HttpClient& http, std::string_view base,
                                                 std::string_view email_and_token) {
  return jira_request(http, std::string(base) + "rest/api/3/myself", std::nullopt,
                      "Basic " + base64_encode(email_and_token));
}

}  // namespace jira_sites_detail
}  // namespace

// Capitals count as foreign here, so text has to be lower-cased first, as parse_jira_site does.
// Empty text gives false, so emptiness needs its own check.
bool has_non_site_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'); });
}

std::expected<std::string, std::string> parse_jira_site(std::string_view text) {
  const std::string_view typed = trim_unicode_space(text);
  if (typed.empty()) return std::unexpected(kPasteJiraSite);
  std::string address(typed);
  if (typed.find("://") == std::string_view::npos) {
    address = typed.find_first_of("./") != std::string_view::npos
                  ? fmt::format("https://{}", typed)
                  : fmt::format("https://{}.{}", typed, kAtlassianCloudDomain);
  }
  const auto url = Url::parse(address);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() ||
      !url->password().empty() || url->port() || !url->has_host()) {
    return std::unexpected(kNotAJiraSite);
  }
  const std::string host = ascii_lower(url->hostname());
  const std::string suffix = fmt::format(".{}", kAtlassianCloudDomain);
  const bool cloud = [&] {
    // The bounds fit a 14-character suffix: a one-letter label gives 15 and the longest DNS label,
    // 63, gives 77. A dot inside the label fails the character check, so deeper subdomains are
    // refused.
    if (host.size() < 15 || host.size() > 77 || !host.ends_with(suffix)) return false;
    const std::string_view label = std::string_view(host).substr(0, host.size() - suffix.size());
    return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
           !has_non_site_char(label);
  }();
  if (!cloud) return std::unexpected(fmt::format(kJiraCloudOnly, host));
  return host;
}

// Reverses the "who (host)" form that jira_profile writes. The last "(" is used, so brackets in
// the person's own name do no harm.
std::optional<std::string> jira_site_from_account(const std::optional<Account>& account) {
  if (!account || !account->display_name.ends_with(')')) return std::nullopt;
  const std::string& name = account->display_name;
  const auto open = name.rfind('(');
  if (open == std::string::npos) return std::nullopt;
  // The 2 leaves out both brackets: "Ann (site)" has 10 characters with "(" at 4, so 4 are taken.
  // The name ends in ")", so "(" is at least one place earlier and the length can't go below zero.
  const std::string inside = name.substr(open + 1, name.size() - open - 2);
  if (!parse_jira_site(inside)) return std::nullopt;
  return inside;
}

Profile jira_profile(const Profile& myself, const JiraSite& site, std::string_view typed_email) {
  Profile profile;
  // The cloud id is part of the identity, so one person on two sites gets two different ids.
  profile.id = fmt::format("{}@{}", myself.id, site.cloud_id);
  if (myself.email) {
    profile.email = myself.email;
  } else if (!typed_email.empty()) {
    profile.email = std::string(typed_email);
  }
  const std::string who = myself.name ? *myself.name : profile.email.value_or("");
  profile.name = fmt::format("{} ({})", who, site.host);
  profile.picture = myself.picture;
  return profile;
}

std::expected<JiraSignIn, std::string> check_jira_token(const HttpClient& http, std::string_view site_text,
                                                        std::string_view email_and_token) {
  using namespace jira_sites_detail;
  auto host = parse_jira_site(site_text);
  if (!host) return std::unexpected(host.error());
  auto tenant = jira_request(http, fmt::format("https://{}/_edge/tenant_info", *host), std::nullopt,
                             "Basic " + base64_encode(email_and_token));
  if (!tenant) return std::unexpected(tenant.error());
  const Json* cloud_id = tenant->body.is_object() && tenant->body.contains("cloudId") ? &tenant->body["cloudId"] : nullptr;
  // A 200 without a usable cloud id fails as well, and its message then carries status 200; only a
  // 404 is reported as there being no site.
  if (tenant->status != 200 || !cloud_id || !is_cloud_id(*cloud_id)) {
    if (tenant->status == 404) return std::unexpected(fmt::format(kNoJiraSiteAt, *host));
    return std::unexpected(fmt::format(kJiraSiteUnsaid, *host, tenant->status));
  }
  JiraSite site{*host, cloud_id->get<std::string>(), true};

  auto reply = ask_myself(http, jira_site_base(site), email_and_token);
  if (!reply) return std::unexpected(reply.error());
  auto myself = read_jira_myself(*reply);
  if (!myself) {
    const CheckFailure& failed = myself.error();
    // A missing scope is final, so it is reported at once. The other 403s, like 401 and 404, may
    // only mean that the gateway doesn't take this token, so they lead to the second try; any
    // remaining status, such as a 500, ends the check.
    if (failed.status == 403 && failed.message == kJiraScopeSentence) return std::unexpected(failed.message);
    if (failed.status != 401 && failed.status != 403 && failed.status != 404) return std::unexpected(failed.message);
    // Also kept in the returned site, so the sign-in records which way worked.
    site.gateway = false;
    reply = ask_myself(http, jira_site_base(site), email_and_token);
    if (!reply) return std::unexpected(reply.error());
    myself = read_jira_myself(*reply);
    if (!myself) {
      if (myself.error().status != 401) return std::unexpected(myself.error().message);
      if (reply->login_reason && reply->login_reason->find("AUTHENTICATION_DENIED") != std::string::npos) {
        return std::unexpected(jira_auth_error_text(reply->login_reason));
      }
      return std::unexpected(kJiraRefusedToken);
    }
  }
  // Expects "email:token". Cutting at the first colon leaves later ones in the token.
  const std::string_view typed_email = email_and_token.substr(0, email_and_token.find(':'));
  // Braced initializers run left to right, so the profile has read `site` before it is moved from.
  return JiraSignIn{jira_profile(*myself, site, typed_email), std::move(site)};
}

}  // namespace vantrel
