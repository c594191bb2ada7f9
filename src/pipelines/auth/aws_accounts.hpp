// Connecting AWS: a pasted IAM user's access key, checked with STS, or an IAM
// Identity Center device sign-in whose approved token lists the accounts and
// roles the user may pick. Further picks of one portal join the stored
// session without another approval. The one sign-in in progress is kept for
// the whole program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/aws_sso.hpp"

namespace vantrel {

class AccountService;

inline constexpr char kAwsRootKeysMarker[] = "AWS_ROOT_KEYS: ";
inline constexpr char kStartSsoAgain[] = "Start the AWS sign-in again.";
inline constexpr char kSsoCancelled[] = "cancelled";
inline constexpr char kPortalExample[] = "https://d-1234567890.awsapps.com/start";

// What sign-in waits sleep on and sign-ins note the time by: the system
// clock, unless a test sets another (none sets the system clock back).
void set_sso_sign_in_clock(std::shared_ptr<Clock> clock);

// "Root user", a role's name for an assumed role, else the last name of the path.
std::string arn_display_name(std::string_view arn);
// The read-only IAM policy the pasted key's user needs.
std::string aws_policy_text();

std::expected<Account, std::string> add_aws_keys(const AccountService& service, std::string_view key_id,
                                                 std::string_view secret, bool allow_root,
                                                 const std::optional<std::string>& reconnect);

struct SsoChoice {
  std::string account_id;
  std::string account_name;
  std::string email;
  std::string role_name;
};
std::string sso_choices_json(const std::vector<SsoChoice>& choices);

// Wakes a wait between polls once its sign-in is cancelled.
struct SsoWake {
  std::mutex mutex;
  std::condition_variable cv;
};

struct PendingSsoSignIn {
  std::string start_url;
  std::string region;
  std::string client_id;
  std::string client_secret;
  std::uint64_t client_expires_at_ms = 0;
  std::string device_code;  // empty for a reused session
  std::vector<SsoChoice> choices;
  std::optional<std::string> reconnect;
  std::optional<SsoToken> token;
  std::optional<std::string> session;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SsoWake> wake = std::make_shared<SsoWake>();
  std::uint64_t interval_s = 0;
  std::uint64_t deadline_ms = 0;
};

// The trimmed address without its trailing "/" and "#", or the portal sentence.
std::expected<std::string, std::string> normalize_portal_address(std::string_view text);
// Every account and role the token may use, sorted by account name, then role.
// Once `cancel` is true, no further request is sent and the one under way stops.
std::expected<std::vector<SsoChoice>, AwsError> list_sso_choices(const HttpClient& http, std::string_view region,
                                                                 std::string_view access_token,
                                                                 const std::atomic<bool>* cancel = nullptr);
std::string sso_error_message(const AwsError& error, std::string_view region);

struct SsoDeviceOffer {
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in_s = 0;
};
std::string sso_device_offer_json(const SsoDeviceOffer& offer);

// Opens an address in the user's browser; the failure's text otherwise.
using OpenAddress = std::function<std::expected<void, std::string>(std::string_view address)>;

std::expected<SsoDeviceOffer, std::string> aws_sso_start(const AccountService& service, const OpenAddress& open,
                                                         std::string_view start_url, std::string_view region,
                                                         const std::optional<std::string>& reconnect);
std::expected<std::vector<SsoChoice>, std::string> aws_sso_wait(const AccountService& service);
void aws_sso_cancel(const AccountService& service);
std::expected<Account, std::string> aws_sso_finish(const AccountService& service, std::string_view account_id,
                                                   std::string_view role_name);
// None when no usable stored session exists, or its sign-in has ended.
std::expected<std::optional<std::vector<SsoChoice>>, std::string> aws_sso_reuse(const AccountService& service,
                                                                               std::string_view start_url,
                                                                               std::string_view region);
// {startUrl, region} of every stored session, once each.
std::string aws_sso_sessions(const AccountService& service);
// Moves the portal's other accounts whose role is still offered onto the new sign-in.
void update_sibling_sso_accounts(const AccountService& service, const AwsCredential& credential,
                                 const std::vector<SsoChoice>& choices, std::uint64_t now_ms);

}  // namespace vantrel
