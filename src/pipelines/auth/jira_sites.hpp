// A Jira Cloud site as the user types it, and the checks of a pasted email
// and API token against it: the site's cloud id, then who the token is,
// through Atlassian's gateway or, when that refuses, at the site itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/service_clients.hpp"

namespace vantrel {

inline constexpr char kAtlassianCloudDomain[] = "atlassian.net";
inline constexpr char kJiraGatewayBase[] = "https://api.atlassian.com/ex/jira/";
inline constexpr char kPasteJiraSite[] = "Paste your Jira site's address (like https://acme.atlassian.net).";
inline constexpr char kNotAJiraSite[] = "That doesn't look like a Jira site's address.";
inline constexpr char kJiraCloudOnly[] =
    "Vantrel works with Jira Cloud sites (\u2026atlassian.net). {} isn't one: Jira Server and Data Center aren't "
    "supported.";
inline constexpr char kNoJiraSiteAt[] = "There's no Jira Cloud site at {}.";
inline constexpr char kJiraSiteUnsaid[] = "{} didn't say which Jira Cloud site it is (HTTP {}).";
inline constexpr char kJiraRefusedToken[] =
    "Jira didn't accept that email and API token. Check the email is the one you sign in to Atlassian with, and copy "
    "the token again.";

// Any character but "a" to "z", "0" to "9" and "-".
bool has_non_site_char(std::string_view text);
// The site's host in lower case: a bare site name, a host or an address.
std::expected<std::string, std::string> parse_jira_site(std::string_view text);
// The site kept at the end of a Jira account's name, "… (<host>)".
std::optional<std::string> jira_site_from_account(const std::optional<Account>& account);
// Who the account is: one Atlassian user on two sites is two accounts.
// `typed_email` stands in for an email Jira keeps to itself.
Profile jira_profile(const Profile& myself, const JiraSite& site, std::string_view typed_email);

struct JiraSignIn {
  Profile profile;
  JiraSite site;
};
// `email_and_token` is "<email>:<API token>".
std::expected<JiraSignIn, std::string> check_jira_token(const HttpClient& http, std::string_view site_text,
                                                        std::string_view email_and_token);

}  // namespace vantrel
