/*
 * remove_account drives the whole removal and the helpers above it each handle one kind of
 * sign-in. It picks a successor while the account list still holds the removed account, then reads
 * the stored credential and lets end_sign_in choose what to do by that credential's kind. Each
 * ending gives either a RemovalAnswer, which lets the removal go on, or an error, which stops it
 * while the keyring item and the row are still there. After that come the local deletions under
 * the service's refresh lock, and last the pipeline steps, once that lock is released. With force
 * set, a failed revocation becomes a note in the answer instead of an error.
 */
#include "pipelines/auth/account_removal.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/url.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/service_errors.hpp"
#include "pipelines/auth/account_checks.hpp"
#include "pipelines/auth/aws_sso.hpp"
#include "pipelines/auth/service_clients.hpp"
#include "pipelines/store/store.hpp"
#include "platform/keychain.hpp"

namespace vantrel {
namespace {

// A removal that goes on, or the answer that ends it.
using Ending = std::expected<RemovalAnswer, std::string>;

// Puts the marker in front of a sentence so that a caller can tell a failed revocation, which
// force can override, from keyring and store errors, which are returned without it. An unreachable
// service gives, for example, "REVOKE_FAILED: couldn't reach ...".
std::string revoke_failed(std::string_view sentence) { return std::string(kRevokeFailedMarker) + std::string(sentence); }

// Finds another account with the same address_key to take over the steps. A candidate without its
// own client wins wherever it stands in the list; failing that, the first one with its own client
// is taken. With B (own client) listed before C (none), removing A returns C. No list, no such
// account or an empty address key means no successor, so accounts without an address are never
// matched to each other.
std::optional<std::string> successor_of(const AccountService& service, std::string_view id) {
  auto all = list_accounts(service);
  if (!all) return std::nullopt;
  const auto removed = std::find_if(all->begin(), all->end(), [&](const Account& a) { return a.id == id; });
  if (removed == all->end() || removed->address_key.empty()) return std::nullopt;
  std::optional<std::string> first;
  for (const auto& candidate : *all) {
    if (candidate.id == id || candidate.address_key != removed->address_key || candidate.earlier_client) continue;
    if (!candidate.own_client) return candidate.id;
    if (!first) first = candidate.id;
  }
  return first;
}

// Revokes the bot token and, when there is one, the user token. Both calls are made even if the
// first fails, so one failure doesn't keep the other token alive.
Ending end_slack_sign_in(const AccountService& service, const ProviderSpec& spec, const OAuthCredential& stored,
                         std::string_view id, bool force) {
  const std::string base = spec.api_bases.empty() ? std::string(kSlackPublicApi) : spec.api_bases.front();
  // Stays empty when the Slack credential can't be read or holds no user token; the user result
  // then keeps its initial true and the bot token alone decides.
  std::string user_token;
  if (auto credential = slack_credential_for(service, id)) user_token = credential->second.user_token;
  auto bot = revoke_slack_token(service.http(), base, stored.access_token);
  std::expected<bool, std::string> user = true;
  if (!user_token.empty()) user = revoke_slack_token(service.http(), base, user_token);
  // This asks whether each call avoided an error, not whether it returned true: a token Slack no
  // longer accepts comes back as false and must not block the removal.
  if (bot && user) {
    return RemovalAnswer{true, fmt::format("Its tokens are revoked. To delete the Vantrel app from Slack too, open {}.",
                                           spec.permissions_url)};
  }
  // When both calls failed, only the bot token's error is shown.
  const std::string sentence = !bot ? bot.error() : user.error();
  if (!force) return std::unexpected(revoke_failed(sentence));
  return RemovalAnswer{false, fmt::format("{}. Removed from Vantrel anyway; to end its access, delete the app at {}.",
                                          sentence, spec.permissions_url)};
}

// Ends an AWS sign-in, which several accounts may share through one session. The service is
// contacted only when no other account still uses the session; access keys get a note, since
// nothing here can end them.
Ending end_aws_sign_in(const AccountService& service, std::string_view id, bool force) {
  auto spec = service.providers() ? service.providers()("aws") : std::nullopt;
  if (!spec) return std::unexpected("Unknown provider aws.");
  // Comes before the credential is read, so the role keys are forgotten even when the removal
  // stops further down.
  service.forget_role_keys(id);
  auto stored = parse_aws_credential(service.secrets(), id);
  if (!stored) return std::unexpected(std::string(kSignInKeyringUnavailable));
  // The outer value says whether the keyring answered, the inner one whether it held a credential.
  // Only the first being absent is an error.
  if (!*stored) return RemovalAnswer{false, "There was no sign-in left to end."};
  const AwsCredential& credential = **stored;
  if (credential.core.client_id != kAwsSsoKind) {
    return RemovalAnswer{
        false, fmt::format("Removed from Vantrel. The access key itself still works until you deactivate or delete it "
                           "in IAM ({}).",
                           spec->permissions_url)};
  }
  // Counts the accounts on this session apart from the one being removed. Three roles on one
  // session give 2 and the plural note; the last role gives 0 and goes on to the logout. An empty
  // session isn't looked up and also gives 0.
  std::size_t others = 0;
  if (!credential.session.empty()) {
    for (const auto& [account, _] : aws_accounts(service, credential.session)) others += account.id != id ? 1 : 0;
  }
  if (others == 1) return RemovalAnswer{false, "Removed from Vantrel. The AWS sign-in stays for the other role that uses it."};
  if (others > 1) return RemovalAnswer{false, "Removed from Vantrel. The AWS sign-in stays for the other roles that use it."};

  HttpRequest request;
  request.method = "POST";
  request.url = sso_portal_url(credential.sso_region, "/logout");
  request.headers = {{"x-amz-sso_bearer_token", credential.core.access_token}};
  request.timeout = kSsoLogoutLimit;
  request.max_body_bytes = kMaxProfileBytes;
  auto answer = service.http().send(request);
  std::string sentence;
  if (!answer) {
    sentence = service_failure_sentence("AWS", answer.error());
  } else if ((answer->status >= 200 && answer->status <= 299) || answer->status == 401) {
    // A 401 counts as success along with the 2xx answers: the portal no longer takes the token, so
    // there is no session left to end.
    return RemovalAnswer{true, std::nullopt};
  } else {
    std::optional<std::string> error_type;
    if (auto header = header_value(answer->headers, "x-amzn-errortype"); header && is_visible_header_text(*header)) {
      error_type = *header;
    }
    // A body that isn't JSON is passed on as a null value, so the sentence can still be built from
    // the status and the header.
    sentence = aws_error_fields(static_cast<std::uint16_t>(answer->status), error_type,
                                parse_json(answer->body).value_or(Json()))
                   .message;
  }
  if (!force) return std::unexpected(revoke_failed(sentence));
  return RemovalAnswer{false, fmt::format("{}. Removed from Vantrel anyway; its sign-in ends on its own when your "
                                          "organisation's session time is up.",
                                          sentence)};
}

// Revokes an OAuth sign-in and turns the outcome into the user's answer. The limit bounds the one
// request it makes.
Ending end_oauth_sign_in(const AccountService& service, const ProviderSpec& spec, const Account& account,
                         const OAuthCredential& stored, bool force, std::chrono::milliseconds limit) {
  // The refresh token is preferred because it is the one that can obtain new access tokens; the
  // access token is sent only when no refresh token was stored.
  const std::string& token = stored.refresh_token ? *stored.refresh_token : stored.access_token;
  std::optional<OwnClient> client;
  // A failed client lookup isn't reported: the revocation is still tried, just without client
  // details.
  if (auto issuer = needs_own_client_message(service, spec, account.client_id)) client = std::move(*issuer);
  auto outcome = revoke_oauth_token(token, client, service.http(), spec, limit);
  if (!outcome) {
    if (!force) return std::unexpected(revoke_failed(outcome.error()));
    return RemovalAnswer{false, fmt::format("{}. Removed from Vantrel anyway; to end its access, visit {}.",
                                            outcome.error(), spec.permissions_url)};
  }
  switch (*outcome) {
    case RevokeOutcome::revoked:
      return RemovalAnswer{true, std::nullopt};
    case RevokeOutcome::already_signed_out:
      return RemovalAnswer{true, "It had already been signed out."};
    // Leaves the switch for the answer below, which sends the user to the provider's own page.
    case RevokeOutcome::not_revocable:
      break;
  }
  return RemovalAnswer{false, fmt::format("{} can't revoke sign-ins from apps; remove Vantrel's access at {}.",
                                          spec.name, spec.permissions_url)};
}

// Chooses the ending by the credential's client_id, which for sign-ins other than OAuth holds a
// fixed kind name. The kinds up to personal access tokens contact no service and return a note
// with revoked false, so they never fail and ignore force. Any value not matched here is treated
// as an OAuth client, so a new kind needs its branch before the last line.
Ending end_sign_in(const AccountService& service, const ProviderSpec& spec, const Account& account,
                   const OAuthCredential& stored, bool force, const RemovalHooks& hooks) {
  const std::string& kind = stored.client_id;
  if (kind == kMailPassword) return RemovalAnswer{false, mail_removal_note(service.secrets(), account.id)};
  if (kind == kTelegramBot) {
    return RemovalAnswer{false,
                         "Removed from Vantrel. The bot's token still works until you change it: send /token (or "
                         "/revoke) to @BotFather."};
  }
  if (kind == kDiscordWebhook) {
    return RemovalAnswer{false,
                         "Removed from Vantrel. The webhook URL still works until you delete the webhook in the "
                         "channel's settings → Integrations."};
  }
  if (kind == kDiscordBot) {
    return RemovalAnswer{
        false, fmt::format("Removed from Vantrel. The bot's token still works until you reset it (Developer Portal → "
                           "your app → Bot), and the bot stays in its servers: {}.",
                           spec.permissions_url)};
  }
  if (kind == kPersonalAccessToken) {
    if (spec.id == "fastmail") {
      return RemovalAnswer{false,
                           "Removed from Vantrel. The API token itself still works until you remove it in Fastmail "
                           "(Settings → Privacy & Security → Manage API tokens)."};
    }
    return RemovalAnswer{false, fmt::format("Removed from Vantrel. The token itself still works until you delete it in "
                                            "{}'s developer console ({}).",
                                            spec.name, spec.permissions_url)};
  }
  if (kind == kSlackAppTokens) return end_slack_sign_in(service, spec, stored, account.id, force);
  if (kind == kAwsKeysKind || kind == kAwsSsoKind) return end_aws_sign_in(service, account.id, force);
  return end_oauth_sign_in(service, spec, account, stored, force, hooks.revoke_limit);
}

// Steps that used the removed sign-in now use the successor. Update times stay.
std::expected<bool, std::string> move_steps(const AccountService& service, std::string_view from,
                                            std::string_view to) {
  // This access is held for the whole pass over the pipelines and released on return, before the
  // caller runs its hook.
  auto access = service.store().access();
  if (!access) return std::unexpected(access.error());
  auto pipelines = list_workflows(access->db());
  if (!pipelines) return std::unexpected(pipelines.error());
  bool moved = false;
  for (auto& pipeline : *pipelines) {
    bool changed = false;
    for (auto& node : pipeline.nodes) {
      if (node.account_ref && *node.account_ref == from) {
        node.account_ref = std::string(to);
        changed = true;
      }
    }
    // Pipelines that don't use the account are not written back.
    if (!changed) continue;
    // The first failed save ends the pass; the remaining pipelines keep the old account reference.
    if (auto saved = save_workflow(access->db(), pipeline); !saved) return std::unexpected(saved.error());
    moved = true;
  }
  return moved;
}

}  // namespace

// Sends the token as a form post to the provider's revocation address. A provider without one
// gives not_revocable and no request is made.
std::expected<RevokeOutcome, std::string> revoke_oauth_token(std::string_view token,
                                                             const std::optional<OwnClient>& client,
                                                             const HttpClient& http, const ProviderSpec& spec,
                                                             std::chrono::milliseconds limit) {
  if (!spec.revoke_url) return RevokeOutcome::not_revocable;
  UrlPairs form = {{"token", std::string(token)}};
  // Client details go along only if the caller has them and the provider's spec asks for them; the
  // secret is added only when the client has one.
  if (client && spec.revoke_sends_client) {
    form.emplace_back("client_id", client->client_id);
    if (client->client_secret) form.emplace_back("client_secret", *client->client_secret);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = *spec.revoke_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = write_form_urlencoded(form);
  request.timeout = limit;
  request.max_body_bytes = kMaxProfileBytes;
  auto answer = http.send(request);
  if (!answer) return std::unexpected(fmt::format("couldn't reach {}: {}", spec.name, answer.error().message));
  if (answer->status >= 200 && answer->status <= 299) return RevokeOutcome::revoked;
  // A body that isn't JSON, or isn't an object, leaves the error empty, and the message then names
  // the status alone.
  const Json body = parse_json(answer->body).value_or(Json());
  std::optional<std::string> error;
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_string()) error = it->get<std::string>();
  }
  // Status and error must both match. A 400 with "invalid_token" means there was nothing left to
  // revoke, while a 400 with "invalid_client" is a failure that reads "(HTTP 400,
  // invalid_client)".
  if (answer->status == 400 && error == "invalid_token") return RevokeOutcome::already_signed_out;
  if (error) return std::unexpected(fmt::format("{} didn't revoke the sign-in (HTTP {}, {})", spec.name, answer->status, *error));
  return std::unexpected(fmt::format("{} didn't revoke the sign-in (HTTP {})", spec.name, answer->status));
}

std::expected<bool, std::string> revoke_slack_token(const HttpClient& http, std::string_view api_base,
                                                    std::string_view token) {
  auto answer = slack_api_request(http, api_base, "auth.revoke", token, {});
  if (answer) {
    const Json& body = answer->body;
    auto it = body.find("revoked");
    // A missing or non-boolean field reads as false rather than as an error.
    return it != body.end() && it->is_boolean() && it->get<bool>();
  }
  const ServiceFailure& failure = answer.error();
  // Tested before the status, so that a token Slack rejects returns false and isn't reported as a
  // failed revocation.
  if (is_slack_auth_error(failure.message)) return false;
  if (failure.status == 0) return std::unexpected(failure.message);
  return std::unexpected("Slack wouldn't revoke it: " + failure.message);
}

std::string mail_removal_note(const SecretStore& secrets, std::string_view account_id) {
  constexpr char kGeneral[] = "Removed from Vantrel. The password still works until you change or delete it at your provider.";
  auto stored = parse_mail_credential(secrets, account_id);
  // An unreadable keyring and a missing credential both get the general note, since this text must
  // never stop a removal.
  if (!stored || !*stored) return kGeneral;
  const MailPreset* preset = app_password_page((*stored)->mail.preset);
  if (preset == nullptr) return kGeneral;
  if (preset->app_password_page) {
    return fmt::format("Removed from Vantrel. The password still works until you delete it at {} ({}).", preset->name,
                       *preset->app_password_page);
  }
  if (preset->id == "proton") return "Removed from Vantrel. To end its access, change the Bridge password in Bridge.";
  return kGeneral;
}

// The note is written as null when absent, so both keys are present in every answer.
OrderedJson removal_answer_json(const RemovalAnswer& answer) {
  OrderedJson out = OrderedJson::object();
  out["revoked"] = answer.revoked;
  out["note"] = or_null(answer.note);
  return out;
}

SetOnce<std::function<void(std::string_view account_id)>>& account_choices_forgetter() {
  // A function-local static is built on first use, so the cell can be filled from other code's
  // start-up whatever the initialisation order, and all callers share the one cell.
  static SetOnce<std::function<void(std::string_view)>> cell;
  return cell;
}

std::expected<RemovalAnswer, std::string> remove_account(const AccountService& service, std::string_view id,
                                                         bool force, const RemovalHooks& hooks) {
  // Must run before the removal: once the row is deleted, the account's address key can no longer
  // be looked up.
  const auto successor = successor_of(service, id);
  // The lambda gathers the early returns into one result, so the code after it runs on each path.
  // Its end also releases the refresh lock before any step is moved.
  auto removal = [&]() -> std::expected<RemovalAnswer, std::string> {
    auto account = account_by_id(service, id);
    if (!account) return std::unexpected(account.error());
    auto spec = service.providers() ? service.providers()(account->provider) : std::nullopt;
    if (!spec) return std::unexpected(fmt::format("Unknown provider {}.", account->provider));

    // A keyring that can't answer says nothing about the sign-in: stop before anything changes.
    auto stored = read_account_item(service.secrets(), id);
    if (!stored) return std::unexpected(std::string(kSignInKeyringUnavailable));
    // Stands when the keyring holds no item, which is not an error. A removal that deleted the
    // item but failed on the row can therefore be repeated, and the second run goes straight to
    // the row.
    RemovalAnswer answer{false, std::string(kNoSignInLeft)};
    if (*stored) {
      // Done before the refresh lock is taken, so a slow service doesn't keep that lock held while
      // it is waited for.
      auto ended = end_sign_in(service, *spec, *account, **stored, force, hooks);
      if (!ended) return ended;
      answer = std::move(*ended);
    }

    // A renewal still under way would write its token and row back after
    // these: they go only once it is done.
    std::lock_guard renewing(service.refresh_lock());
    // The item goes before the row: a row left without its item is found
    // again and removed; an item left without its row would never be.
    if (auto removed = service.secrets().set(account_item_name(id), std::nullopt); !removed) {
      return std::unexpected(removed.error());
    }
    forget_account_tokens(service, id);
    {
      auto access = service.store().access_brief();
      if (!access) return std::unexpected(access.error());
      auto statement = access->db().cached("DELETE FROM accounts WHERE id = ?1");
      if (!statement) return std::unexpected(statement.error());
      (*statement)->bind(1, id);
      if (auto ok = (*statement)->run(); !ok) return std::unexpected(ok.error());
    }
    // By now the inner block has given up its store access, and the row is gone before the
    // accounts are published.
    service.forget_account(id);
    publish_accounts(service);
    return answer;
  }();

  // Runs whether or not the removal succeeded, and is skipped while no forgetter has been set.
  if (const auto* forget_choices = account_choices_forgetter().get()) (*forget_choices)(id);
  if (!removal || !successor) return removal;

  auto moved = move_steps(service, id, *successor);
  if (!moved) {
    // The account is already gone at this point, so a failed move is only logged and the caller
    // still gets the removal's answer.
    diag("pipelines", "boxes not moved off a signed-out account: " + moved.error());
  } else if (*moved && hooks.steps_moved) {
    hooks.steps_moved();
  }
  return removal;
}

}  // namespace vantrel
