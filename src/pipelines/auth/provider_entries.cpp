/*
 * Joins three sources into one record per sign-in provider: its catalogue spec, the OAuth client
 * row saved for it, and the built-in client if there is one. provider_entry gathers them into a
 * ProviderInfo, write_provider_entry turns that into ordered JSON, and provider_entries repeats
 * the gathering over the catalogue. Failures travel back as ready sentences in std::expected, and
 * nothing is cached here, so a row written by save_oauth_client counts from the next gathering on.
 * The mail provider alone also carries a list of presets, built fresh from the preset table with a
 * typed-servers choice at its end.
 */
#include "pipelines/auth/provider_entries.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {
namespace {

// Value and label pairs in the order they are offered. The value isn't always the ending of the
// domain in the label: "ca" stands beside zohocloud.ca. The array size is fixed at 8, so it must
// change with the rows; a size left too large would add empty pairs to the choices.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kZohoRegionLabels = {{
    {"com", "United States (zoho.com)"},
    {"eu", "Europe (zoho.eu)"},
    {"in", "India (zoho.in)"},
    {"com.au", "Australia (zoho.com.au)"},
    {"jp", "Japan (zoho.jp)"},
    {"ca", "Canada (zohocloud.ca)"},
    {"sa", "Saudi Arabia (zoho.sa)"},
    {"com.cn", "China (zoho.com.cn)"},
}};

constexpr char kCustomMailHelp[] =
    "Your provider's help pages list its IMAP and SMTP servers (for example under \u201cset up email in another "
    "app\u201d). Use the encrypted ports (IMAP 993, SMTP 465 or 587 with STARTTLS); Vantrel never connects without "
    "encryption, and a server needs a proper certificate. If your provider offers app passwords, make one for "
    "Vantrel.";

// Each pair becomes a two-element array, such as ["eu", "Europe (zoho.eu)"], so the order of the
// pairs survives. Starting from array() makes an empty input come out as [] rather than null.
OrderedJson text_pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  OrderedJson list = OrderedJson::array();
  for (const auto& [first, second] : pairs) list.push_back(OrderedJson::array({first, second}));
  return list;
}

// Writes every key for every preset: a missing password page becomes null and a preset without
// regions gets an empty list, so a reader needn't test whether a key exists.
OrderedJson mail_preset_json(const MailPresetInfo& preset) {
  OrderedJson o = OrderedJson::object();
  o["id"] = preset.id;
  o["name"] = preset.name;
  o["passwordLabel"] = preset.password_label;
  o["passwordUrl"] = or_null(preset.password_url);
  o["help"] = preset.help;
  o["regions"] = text_pairs_json(preset.regions);
  o["typedServers"] = preset.typed_servers;
  o["certificate"] = preset.certificate;
  o["imapPort"] = preset.imap_port;
  o["smtpPort"] = preset.smtp_port;
  o["ownClientHint"] = preset.own_client_hint;
  return o;
}

}  // namespace

// Cuts the fixed ending off first, then takes what stands before the first dash: "1234-ab-c" plus
// the ending gives "1234". An id without the ending, without a dash, or with anything but digits
// before it gives nullopt.
std::optional<std::string> google_project_number(std::string_view client_id) {
  if (!client_id.ends_with(kGoogleClientIdEnding)) return std::nullopt;
  // The string_view's size leaves out the array's closing zero byte; sizeof would count it and cut
  // one character too many.
  const std::string_view before = client_id.substr(0, client_id.size() - std::string_view(kGoogleClientIdEnding).size());
  const auto dash = before.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = before.substr(0, dash);
  // Also refuses an id that starts with the dash, since the part before it is then empty.
  if (!is_google_project_number(digits)) return std::nullopt;
  return std::string(digits);
}

// Compares against '0' and '9' directly, so the locale plays no part and a negative char is simply
// refused. The number is kept as text, which preserves leading zeros.
bool is_google_project_number(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<MailPresetInfo> mail_sign_in_presets() {
  std::vector<MailPresetInfo> out;
  for (const auto& preset : mail_presets()) {
    // Hidden presets stay in the table for other lookups but aren't offered for a new sign-in.
    if (preset.hidden) continue;
    MailPresetInfo info;
    info.id = preset.id;
    info.name = preset.name;
    info.password_label = preset.password_label;
    if (preset.app_password_page) info.password_url = std::string(*preset.app_password_page);
    info.help = preset.help;
    // Zoho is the one preset given regions here; for the others the list stays empty.
    if (preset.id == "zoho") {
      for (const auto& [value, label] : kZohoRegionLabels) info.regions.emplace_back(value, label);
    }
    info.certificate = preset.id == "proton";
    info.imap_port = preset.imap_port;
    info.smtp_port = preset.smtp_port;
    info.own_client_hint = preset.id == "gmail";
    out.push_back(std::move(info));
  }
  // Added by hand because it has no row in the preset table. It is the one entry with
  // typed_servers set; the fields not assigned keep their defaults, so it has no password page, no
  // regions and no certificate flag. The ports are starting values matching the encrypted ones
  // named in its help text.
  MailPresetInfo custom;
  custom.id = "custom";
  custom.name = kCustomMailPresetName;
  custom.password_label = "Password";
  custom.help = kCustomMailHelp;
  custom.typed_servers = true;
  custom.imap_port = 993;
  custom.smtp_port = 465;
  out.push_back(std::move(custom));
  return out;
}

std::expected<ProviderInfo, std::string> provider_entry(const AccountService& service, std::string_view provider) {
  // The lookup function itself may be unset; that is treated like an unknown provider instead of
  // calling an empty function. The built-in lookup below gets the same test, where unset means no
  // built-in client.
  auto spec = service.providers() ? service.providers()(provider) : std::nullopt;
  if (!spec) return std::unexpected(fmt::format("Unknown provider {}.", provider));
  // Two layers: the outer error means the row couldn't be read and ends the call, while an empty
  // inner value just means the user has saved no client of their own.
  auto row = oauth_client_for_provider(service, provider);
  if (!row) return std::unexpected(row.error());
  const auto builtin = service.builtin_clients() ? service.builtin_clients()(provider) : std::nullopt;

  ProviderInfo info;
  info.builtin_available = builtin.has_value();
  info.client_source = client_source(*spec, *row, builtin);
  if (*row) {
    info.own_client_id = (*row)->client_id;
    info.own_client_has_secret = (*row)->has_secret;
    // Only Google client ids carry a project number in front, so for other providers the field
    // stays empty even when an own client exists.
    if (spec->id == "google") info.own_client_project = google_project_number((*row)->client_id);
  }
  if (spec->id == "mail") info.mail = mail_sign_in_presets();
  // Moved last: the lines above still read spec->id and pass *spec to client_source, and would see
  // an emptied record after the move.
  info.spec = std::move(*spec);
  return info;
}

// Optional groups are written as null when absent, so each provider has the same top-level keys in
// the same order. Of the user's own client only the id and a has-secret flag go out; ProviderInfo
// has no field for the secret itself.
OrderedJson write_provider_entry(const ProviderInfo& info) {
  const ProviderSpec& p = info.spec;
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["baseScopes"] = p.base_scopes;
  o["loopbackPort"] = or_null(p.loopback_port);
  // Every redirect kind other than paste is written as "loopback", so a new kind in the enum needs
  // its own case here.
  o["redirect"] = p.redirect == RedirectKind::paste ? "paste" : "loopback";
  o["secretRequired"] = p.secret_required;
  o["oauth"] = p.oauth;
  if (const auto& t = p.token_sign_in) {
    OrderedJson token = OrderedJson::object();
    token["createUrl"] = t->create_url;
    token["help"] = t->help;
    token["tokenLabel"] = t->token_label;
    token["keyLabel"] = or_null(t->key_label);
    token["siteLabel"] = or_null(t->site_label);
    o["tokenSignIn"] = std::move(token);
  } else {
    o["tokenSignIn"] = nullptr;
  }
  if (const auto& a = p.app_tokens) {
    OrderedJson apps = OrderedJson::object();
    apps["appsUrl"] = a->apps_url;
    apps["help"] = a->help;
    o["appTokens"] = std::move(apps);
  } else {
    o["appTokens"] = nullptr;
  }
  if (const auto& b = p.bot_token) {
    OrderedJson bot = OrderedJson::object();
    bot["createUrl"] = b->create_url;
    bot["help"] = b->help;
    bot["webhookHelp"] = or_null(b->webhook_help);
    o["botToken"] = std::move(bot);
  } else {
    o["botToken"] = nullptr;
  }
  if (const auto& a = p.aws) {
    OrderedJson aws = OrderedJson::object();
    aws["ssoHelp"] = a->sso_help;
    aws["keysHelp"] = a->keys_help;
    aws["keysUrl"] = a->keys_url;
    aws["regions"] = a->regions;
    o["aws"] = std::move(aws);
  } else {
    o["aws"] = nullptr;
  }
  o["consoleUrl"] = p.console_url;
  o["permissionsUrl"] = p.permissions_url;
  o["clientHelp"] = p.client_help;
  if (info.mail) {
    OrderedJson presets = OrderedJson::array();
    for (const auto& preset : *info.mail) presets.push_back(mail_preset_json(preset));
    o["mail"] = std::move(presets);
  } else {
    o["mail"] = nullptr;
  }
  if (info.client_source) {
    o["clientSource"] = *info.client_source == ClientSource::builtin ? "builtin" : "own";
  } else {
    o["clientSource"] = nullptr;
  }
  o["ownClientId"] = or_null(info.own_client_id);
  o["ownClientProject"] = or_null(info.own_client_project);
  o["ownClientHasSecret"] = info.own_client_has_secret;
  o["builtinAvailable"] = info.builtin_available;
  return o;
}

std::expected<std::vector<ProviderInfo>, std::string> provider_entries(const AccountService& service,
                                                                       const std::vector<Account>& accounts) {
  // Looked up once before the loop, since the answer is the same for each catalogue record.
  const bool has_jira =
      std::any_of(accounts.begin(), accounts.end(), [](const Account& a) { return a.provider == "jira"; });
  std::vector<ProviderInfo> out;
  for (const auto& spec : provider_catalogue()) {
    if (spec.id == "jira" && !has_jira) continue;
    auto entry = provider_entry(service, spec.id);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<void, std::string> save_oauth_client(PipelinesStore& store, std::string_view provider,
                                                   std::string_view client_id, bool has_secret) {
  // The access object lives until the function returns, so preparing, binding and running the
  // statement all happen while it is held.
  auto access = store.access_brief();
  if (!access) return std::unexpected(access.error());
  // No column list is given, so the three values depend on the table's column order: provider,
  // client id, secret flag. OR REPLACE drops a row with the same unique key and writes a whole new
  // one, so the flag must be passed correctly each time and can't be left as it was.
  auto statement = access->db().cached("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, ?3)");
  if (!statement) return std::unexpected(statement.error());
  (*statement)->bind(1, provider).bind(2, client_id).bind(3, std::int64_t{has_secret ? 1 : 0});
  return (*statement)->run();
}

}  // namespace vantrel
