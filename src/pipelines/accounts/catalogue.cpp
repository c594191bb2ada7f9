/*
 * Holds the description of each service Vantrel can add an account for, and works out which OAuth
 * client an account uses. The descriptions are built on first use from the help texts and small
 * builders in the anonymous namespace, then handed out as copies or as JSON. An OAuth client can
 * come from two places: values compiled into the build, or a client the user saved, whose ID sits
 * in the oauth_clients table and whose secret sits in the keyring. client_source ranks the two
 * sources, while needs_own_client_message finds the one that matches an account's stored client
 * ID. Failures travel as text in std::expected, and "nothing there" is an empty optional, so
 * callers can tell a broken store from a client that was not entered.
 */
#include "pipelines/accounts/catalogue.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "build_clients.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/store/store.hpp"
#include "platform/keychain.hpp"
#include "version.hpp"

namespace vantrel {
namespace {
namespace catalogue_detail {

// Texts the Accounts page shows unchanged.
constexpr char kGoogleClientHelp[] =
    "Only reading Gmail goes through your own client. In Google Cloud Console, create a project, set up "
    "the consent screen, turn on the Gmail API, then create an OAuth client of type “Desktop app” and "
    "paste its client ID and secret here.";
// The redirect in the manifest snippet repeats kOAuthCallbackPath as plain text, and leaves out
// the port because Microsoft ignores it for loopback addresses. If the path constant changes, this
// text has to change with it, or newly registered apps will refuse the redirect.
constexpr char kMicrosoftClientHelp[] =
    "Optional, for organisations that only allow their own apps. In the Microsoft Entra admin center, "
    "open App registrations → New registration. Name it Vantrel, and under Supported account types choose "
    "the one that fits (for personal accounts too: any organizational directory and personal Microsoft "
    "accounts). Under Authentication, add the platform “Mobile and desktop applications”, then open "
    "Manifest and add {\"url\": \"http://127.0.0.1/oauth/callback\", \"type\": \"InstalledClient\"} to "
    "replyUrlsWithType (the portal's box doesn't accept http addresses). No client secret is needed. For "
    "Azure monitoring, also add under API permissions → Add a permission: Azure Service Management → "
    "Delegated → user_impersonation, and (APIs my organization uses) Log Analytics API → Delegated → "
    "Data.Read. Paste its Application (client) ID here.";
// The urn:…:oob address means there is no web redirect: Asana shows the code and the user copies
// it. That is why the Asana entry uses RedirectKind::paste.
constexpr char kAsanaClientHelp[] =
    "Optional, for narrower access than a token. In Asana's developer console (My apps), create an app. "
    "Under OAuth, add the redirect URL urn:ietf:wg:oauth:2.0:oob, and under Permission scopes choose the "
    "ones your pipelines need: openid, email, profile, workspaces:read, projects:read, tasks:read, "
    "tasks:write, stories:read, stories:write and attachments:write. Paste its client ID and secret here. "
    "When you sign in, Asana shows a code; paste it back into Vantrel.";
constexpr char kAsanaHelp[] =
    "In Asana, open the developer console (My apps), choose “Create new token”, name it “Vantrel”, and "
    "paste it here. It acts as you in every workspace you can see, and works until you delete it there. "
    "Vantrel keeps it only in the system keyring.";
// The three tokens follow from the manifest in slack_manifest_url: its bot scopes give the xoxb
// token, its user scopes the xoxp token, and Socket Mode needs the app-level xapp token. Step 1's
// "filled in" settings are that manifest.
constexpr char kSlackHelp[] =
    "Vantrel connects through a Slack app of your own, so your messages go only between Slack and this "
    "computer. 1. Click “Create the Vantrel app in Slack”, pick your workspace, and create it (the "
    "settings are filled in). 2. Under Install App, install it to the workspace and allow it. Copy the "
    "Bot User OAuth Token (xoxb-…) and the User OAuth Token (xoxp-…). 3. Under Basic Information → "
    "App-Level Tokens, generate a token with the connections:write scope and copy it (xapp-…). Paste all "
    "three here. To let the app read a channel, invite it there: /invite @vantrel.";
constexpr char kTelegramHelp[] =
    "Vantrel sends and reads Telegram messages through a bot of your own. 1. Click “Open @BotFather”, "
    "send it /newbot, and pick a name and a username ending in “bot”. 2. Copy the token it gives you "
    "(like 123456:ABC…) and paste it here. 3. Then click “Link my phone”, so Vantrel knows which chat is "
    "yours. Anyone with the token can use the bot, so it stays only in the system keyring.";
constexpr char kDiscordHelp[] =
    "For triggers, direct messages and reactions, Vantrel uses a Discord bot of your own. 1. Click “Open "
    "the Developer Portal” and choose New Application (name it Vantrel). 2. Under Bot, click Reset Token "
    "and copy it; on the same page, switch on Message Content Intent. 3. Paste the token here, then use "
    "“Add the bot to a server” on its card. The token stays only in the system keyring.";
// Passed as the optional third text of Discord's bot sign-in, for users who want to post without a
// bot.
constexpr char kDiscordWebhookHelp[] =
    "Only want to post in one channel? In Discord, open the channel's settings → Integrations → Webhooks "
    "→ New Webhook, copy its URL and paste it here. No bot is needed, but a webhook can only post.";
constexpr char kGithubHelp[] =
    "In GitHub, open Settings → Developer settings → Fine-grained tokens and generate a token named "
    "Vantrel. Choose the repositories your pipelines use, and under Repository permissions give Issues "
    "and Pull requests read and write, and Contents read (for pushes and releases). Paste it here. It "
    "works until it expires or you delete it there; Vantrel keeps it only in the system keyring.";
constexpr char kNotionHelp[] =
    "In Notion's Developer portal, open Personal access tokens and choose New token. Name it Vantrel, "
    "give it the Notion API capability, pick the workspace and how long it lasts (up to a year), then "
    "copy the token and paste it here. It acts as you: your pipelines can use what you can open in that "
    "workspace. Vantrel keeps it only in the system keyring. On Notion's Free plan only workspace owners "
    "can make one.";
constexpr char kTodoistHelp[] =
    "In Todoist, open Settings → Integrations → Developer and copy your API token. Paste it here. It acts "
    "as you and works until you issue a new one there; Vantrel keeps it only in the system keyring.";
constexpr char kInstagramHelp[] =
    "Instagram lets apps in only for professional accounts: switch yours to a Business or Creator account "
    "in the Instagram app first (free). Then, at Meta for Developers, create an app named Vantrel with "
    "the use case “Manage messaging and content on Instagram”. If Meta says the link is broken, register "
    "as a developer first at developers.facebook.com/async/registration. Open Instagram → API setup with "
    "Instagram business login, add your Instagram account, and click Generate token next to it. Paste the "
    "token here. It lasts 60 days and Vantrel renews it every day while it runs; it stays only in the "
    "system keyring. Your app needs no App Review while only your own accounts use it.";
// "Copy its Phone number ID below" refers to the extra field that the WhatsApp entry names through
// key_label, so the label and this text should keep the same wording.
constexpr char kWhatsappHelp[] =
    "WhatsApp lets apps send only from a business number, not your personal WhatsApp. If Meta says the "
    "link is broken, register as a developer first at developers.facebook.com/async/registration. 1. At "
    "Meta for Developers, create an app with the use case “Connect with customers through WhatsApp”, then "
    "open WhatsApp → API setup and add a phone number (or use the free test number). Copy its Phone "
    "number ID below. 2. In Meta Business settings → System users, add one, assign it your app and "
    "WhatsApp account, and generate a token with whatsapp_business_messaging and "
    "whatsapp_business_management (choose “Never” to expire). Paste it here; Vantrel keeps it only in the "
    "system keyring.";
// The callback address is spelled out here but assembled elsewhere from loopback_port and
// kOAuthCallbackPath. X compares callbacks exactly, so the port 47823 and the path in this text
// must equal those values.
constexpr char kXClientHelp[] =
    "X charges for its API per request, from credits in your own X developer account, so Vantrel signs in "
    "through your app. 1. At console.x.com, create an app and buy a few dollars of credits (a mention "
    "costs $0.001, a post $0.015). 2. Under User authentication settings choose OAuth 2.0, app type "
    "“Native App”, permissions Read and write, and add the callback http://127.0.0.1:47823/oauth/callback "
    "exactly. 3. Copy the OAuth 2.0 Client ID from Keys and tokens and paste it here. No client secret is "
    "needed.";
constexpr char kAwsSsoHelp[] =
    "Recommended. Paste your AWS access portal URL (IAM Identity Center → Settings, or the address you "
    "open to choose an AWS account) and choose its region. Vantrel shows a code; approve it in your "
    "browser, then choose the account and role Vantrel should use. Vantrel keeps no long-lived key: it "
    "gets the role's keys for an hour at a time. Choose a read-only role (for example ReadOnlyAccess or "
    "ViewOnlyAccess). Your organisation sets how long a sign-in lasts: 8 hours by default; your "
    "administrator can raise it up to 90 days (IAM Identity Center → Settings → Authentication → Session "
    "duration), and it applies from the next sign-in. More roles from the same access portal use the same "
    "sign-in. Vantrel tells you when to sign in again.";
constexpr char kAwsKeysHelp[] =
    "If you can't use IAM Identity Center: in IAM, create a user for Vantrel, attach the read-only policy "
    "below (it lists only what Vantrel reads), and create an access key for it (Security credentials → "
    "Create access key → Application running outside AWS). Paste the key ID and secret here; they go only "
    "to the system keyring. Don't use your root user's keys.";
constexpr char kDockerhubHelp[] =
    "In Docker Home, open Account settings → Personal access tokens and choose Generate new token. Name "
    "it Vantrel and choose the access permission Read-only (or Public repo read-only if you only watch "
    "public repositories). Paste it here with your Docker username. For an organization's repositories, "
    "an organization access token with the organization's name works too. Vantrel keeps it only in the "
    "system keyring. Public repositories need no account.";
// "The link below" is kGhcrTokenPage, whose query string ticks read:packages in advance. Dropping
// that query would make this sentence wrong.
constexpr char kGhcrHelp[] =
    "GitHub's packages API only takes classic tokens, so container images need one besides your GitHub "
    "account's fine-grained token. In GitHub, open Settings → Developer settings → Personal access tokens "
    "→ Tokens (classic) → Generate new token (classic). Tick only read:packages (the link below does "
    "that), choose when it expires, and paste it here. Vantrel refuses tokens that could do more than "
    "read packages, and keeps it only in the system keyring.";
// The three things to paste match the three fields of the Jira entry: site_label for the address,
// key_label for the email, and token_label for the token.
constexpr char kJiraHelp[] =
    "In your Atlassian account, open Security → API tokens and choose “Create API token with scopes” (or "
    "“Create API token”). Name it Vantrel and choose when it expires (up to a year). For a token with "
    "scopes, choose Jira, then read:jira-user, read:jira-work and write:jira-work. Paste your Jira site's "
    "address (or any issue link), the email you sign in to Atlassian with, and the token. It acts as you "
    "on that site; Vantrel keeps it only in the system keyring and sends it only to that site. Jira "
    "Cloud only: Jira Server and Data Center aren't supported.";
constexpr char kLinearHelp[] =
    "In Linear, open Settings → Account → Security & access and create a personal API key named Vantrel. "
    "Read and Create comments are enough for Vantrel's steps (or choose Full access), and you can limit "
    "it to the teams your pipelines use. Paste it here. It acts as you and works until you revoke it "
    "there; Vantrel keeps it only in the system keyring.";
constexpr char kFastmailClientHelp[] =
    "Fastmail registers each app's OAuth client by hand. If this copy of Vantrel has no Fastmail client, "
    "paste an API token above, or add Fastmail under Email account (with an app password); all three "
    "reach the same mailbox. An organisation with its own client from Fastmail (redirect "
    "http://localhost/oauth/callback, scopes urn:ietf:params:jmap:core, urn:ietf:params:jmap:mail and "
    "urn:ietf:params:jmap:submission) can paste its client ID here.";
constexpr char kFastmailHelp[] =
    "In Fastmail, open Settings → Privacy & Security → Manage API tokens → New API token, name it Vantrel "
    "and tick Email (and Email submission if Vantrel should send mail; leave Read-only access off if it "
    "should change or send mail). Paste it here. It works until you remove it there; Vantrel keeps it "
    "only in the system keyring. Both ways need a paid Fastmail plan: a trial or Basic plan has no API "
    "tokens, and Fastmail asks a trial to choose a plan before it lets Vantrel sign in.";
// The Trello text is cut in two because trello_help may put a sentence with the build's website
// address at the end of step 1.
constexpr char kTrelloHelpStart[] =
    "Trello gives API keys to Power-Ups. 1. Open the Power-Up admin page and create a Power-Up named "
    "Vantrel in your workspace.";
// Starts with a space, since it is joined directly after a full stop, whether or not the middle
// sentence is present.
constexpr char kTrelloHelpEnd[] =
    " 2. Open the Power-Up’s API key tab (not OAuth 2.0: Vantrel doesn’t use a client ID or a callback "
    "URL) and choose Generate a new API key. Copy the API key (32 characters, 0–9 and a–f; not the "
    "Secret) and paste it into API key below. 3. Click “Get a token” under the API key field here in "
    "Vantrel, allow Vantrel in the page that opens, and paste the token Trello shows into Token. Vantrel "
    "keeps both only in the system keyring.";

constexpr char kSlackAppsUrl[] = "https://api.slack.com/apps";
// Shared by the providers set up through make_oauth. The Microsoft, X and Fastmail help texts
// repeat it literally, and users have registered it with those services, so changing it breaks
// apps that already exist.
constexpr char kOAuthCallbackPath[] = "/oauth/callback";

// The Slack app that a new Slack account installs, written with its members
// in name order so the link is the same on every run.
std::string slack_manifest_url() {
  // In nlohmann/json a brace list whose items are pairs starting with a string becomes an object,
  // and a list of plain strings becomes an array. So {"name", "Vantrel"} inside a list is a
  // member, while the scope lists stay arrays. Json::array around the slash command is explicit
  // because a list with one item can be read as just that item.
  const Json manifest = {
      {"display_information",
       {{"name", "Vantrel"},
        {"description", "Your Vantrel pipelines, running on your own computer."},
        {"long_description",
         "Vantrel is a desktop app that runs automations on your computer. This app lets your own Vantrel read the "
         "channels you invite it to, post and react for you when you approve it, and hear about new messages in real "
         "time through Socket Mode, without a public web address. Your messages stay between Slack and your "
         "computer."}}},
      {"features",
       {{"app_home",
         {{"home_tab_enabled", false}, {"messages_tab_enabled", true}, {"messages_tab_read_only_enabled", false}}},
        {"bot_user", {{"display_name", "vantrel"}, {"always_online", false}}},
        {"slash_commands", Json::array({{{"command", "/vantrel"},
                                         {"description", "Start a Vantrel pipeline"},
                                         {"usage_hint", "[what to do]"},
                                         {"should_escape", false}}})}}},
      {"oauth_config",
       {{"scopes",
         {{"bot", {"channels:read", "groups:read", "channels:history", "groups:history", "im:history", "chat:write",
                   "reactions:read", "reactions:write", "files:write", "users:read", "users:read.email", "commands"}},
          {"user", {"channels:history", "groups:history", "im:history", "mpim:history", "reactions:read",
                    "reactions:write", "chat:write", "files:write", "users.profile:write"}}}}}},
      {"settings",
       {{"event_subscriptions",
         {{"bot_events", {"message.channels", "message.groups", "message.im", "reaction_added"}},
          {"user_events", {"message.channels", "message.groups", "message.im", "message.mpim", "reaction_added"}}}},
        {"interactivity", {{"is_enabled", false}}},
        {"org_deploy_enabled", false},
        {"socket_mode_enabled", true},
        {"token_rotation_enabled", false}}},
  };
  // The manifest travels inside the query string, so its quotes, braces and ampersands have to be
  // encoded or the link would be cut short or misread.
  return fmt::format("{}?new_app=1&manifest_json={}", kSlackAppsUrl, form_urlencode(write_json(manifest)));
}

std::string trello_help() {
  std::string help = kTrelloHelpStart;
  if (auto site = website_address()) help += fmt::format(" Enter Iframe connector URL: {}.", *site);
  return help + kTrelloHelpEnd;
}

// Starts a spec with the four texts that the entries have in common and leaves the other fields at
// the defaults of ProviderSpec. The sign-in methods are added afterwards, by make_oauth or by
// filling token_sign_in, app_tokens, bot_token or aws.
ProviderSpec provider(std::string id, std::string name, std::string console_url, std::string permissions_url) {
  ProviderSpec p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.console_url = std::move(console_url);
  p.permissions_url = std::move(permissions_url);
  return p;
}

// Lets make_oauth take its addresses as one brace list. The list is matched by position and the
// addresses are plain strings, so two swapped entries still compile and send requests to the wrong
// place.
struct OAuthEndpoints {
  std::string authorize_url;
  std::string token_url;
  // Empty for a service with no revoke address to call: Microsoft passes std::nullopt, and
  // provider_spec_json writes null.
  std::optional<std::string> revoke_url;
  std::string user_info_url;
  std::vector<std::string> base_scopes;
};

// Turns a spec into an OAuth provider by setting the flag, the addresses, the scopes and the
// redirect together. It doesn't touch the provider's special rules, such as a fixed port, a
// different redirect host or a required secret; build_catalogue sets those after the call.
void make_oauth(ProviderSpec& p, OAuthEndpoints endpoints, RedirectKind redirect) {
  p.oauth = true;
  p.authorize_url = std::move(endpoints.authorize_url);
  p.token_url = std::move(endpoints.token_url);
  p.revoke_url = std::move(endpoints.revoke_url);
  p.user_info_url = std::move(endpoints.user_info_url);
  p.base_scopes = std::move(endpoints.base_scopes);
  p.redirect = redirect;
  p.redirect_path = kOAuthCallbackPath;
}

// Fills the parts that the token sign-ins share. key_label, site_label and renew_url stay unset,
// and a provider that needs a second field, a site or token renewal sets them on the result.
TokenSignIn token_sign_in(std::string check_url, NamedTexts check_query, std::string create_url, std::string help,
                          std::string token_label) {
  TokenSignIn t;
  t.check_url = std::move(check_url);
  t.check_query = std::move(check_query);
  t.create_url = std::move(create_url);
  t.help = std::move(help);
  t.token_label = std::move(token_label);
  return t;
}

// Shared by the github and ghcr entries, so both ask for the same API version. GitHub also rejects
// requests without a User-Agent.
NamedTexts github_headers() {
  return {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}, {"User-Agent", kUserAgent}};
}

// Builds the entries in the order provider_catalogue returns them. Each spec is moved into the
// list, so it must be complete before push_back; changes to the local variable after that are
// lost. An ID is more than a label: it is the key in oauth_clients, part of the keyring entry
// name, and "google", "microsoft" and "fastmail" are compared literally further down. Renaming one
// cuts users off from the client they saved.
std::vector<ProviderSpec> build_catalogue() {
  std::vector<ProviderSpec> all;

  auto google = provider("google", "Google", "https://console.cloud.google.com/auth/clients",
                         "https://myaccount.google.com/connections");
  make_oauth(google,
             {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
              "https://oauth2.googleapis.com/revoke", "https://openidconnect.googleapis.com/v1/userinfo",
              {"openid", "email", "profile"}},
             RedirectKind::loopback);
  // Google issues a refresh token only for offline access, and reliably repeats it only when
  // consent is asked for again. The prompt value is a single parameter holding two words separated
  // by a space.
  google.authorize_params = {{"access_type", "offline"}, {"prompt", "select_account consent"}};
  // With this set, a saved Google client without a secret counts as no client in client_source and
  // own_client_with_secret.
  google.secret_required = true;
  // Checked by own_client_id_problem, which catches a secret or project number pasted into the ID
  // field.
  google.client_id_suffix = ".apps.googleusercontent.com";
  google.api_bases = {"https://gmail.googleapis.com/",      "https://www.googleapis.com/",
                      "https://sheets.googleapis.com/",     "https://docs.googleapis.com/",
                      "https://cloudresourcemanager.googleapis.com/", "https://logging.googleapis.com/",
                      "https://monitoring.googleapis.com/", "https://compute.googleapis.com/",
                      "https://run.googleapis.com/",        "https://container.googleapis.com/",
                      "https://artifactregistry.googleapis.com/"};
  google.file_picker_api = "https://www.googleapis.com/drive/v3";
  google.client_help = kGoogleClientHelp;
  all.push_back(std::move(google));

  auto microsoft =
      provider("microsoft", "Microsoft",
               "https://entra.microsoft.com/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade",
               "https://account.live.com/consent/Manage");
  // The "common" tenant lets both work and personal accounts sign in, and offline_access is what
  // makes Microsoft return a refresh token.
  make_oauth(microsoft,
             {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
              "https://login.microsoftonline.com/common/oauth2/v2.0/token", std::nullopt,
              "https://graph.microsoft.com/oidc/userinfo",
              {"openid", "profile", "email", "offline_access", "User.Read"}},
             RedirectKind::loopback);
  microsoft.authorize_params = {{"prompt", "select_account"}};
  // Makes own_client_id_problem require the 8-4-4-4-12 form that is_guid_text checks.
  microsoft.guid_client_id = true;
  microsoft.api_bases = {"https://graph.microsoft.com/v1.0/", "https://management.azure.com/",
                         "https://api.loganalytics.azure.com/v1/"};
  // Microsoft issues an access token for one resource at a time, so the two Azure APIs need scopes
  // of their own besides the Graph ones. The first text of each pair repeats an entry of api_bases
  // exactly. For Log Analytics the host in the base and the host in the scope differ, so one can't
  // be derived from the other.
  microsoft.resource_scopes = {{"https://management.azure.com/", "https://management.azure.com/.default"},
                               {"https://api.loganalytics.azure.com/v1/", "https://api.loganalytics.io/.default"}};
  microsoft.client_help = kMicrosoftClientHelp;
  all.push_back(std::move(microsoft));

  auto asana = provider("asana", "Asana", "https://app.asana.com/0/my-apps", "https://app.asana.com/0/my-apps");
  // Unlike the loopback providers, no browser redirect comes back to this computer: the user
  // pastes the code Asana shows, as kAsanaClientHelp explains.
  make_oauth(asana,
             {"https://app.asana.com/-/oauth_authorize", "https://app.asana.com/-/oauth_token",
              "https://app.asana.com/-/oauth_revoke", "https://app.asana.com/api/1.0/openid_connect/userinfo",
              {"openid", "email", "profile", "workspaces:read", "projects:read"}},
             RedirectKind::paste);
  asana.secret_required = true;
  asana.revoke_sends_client = true;
  // Makes own_client_id_problem accept digits only, as Asana's client IDs are numbers.
  asana.numeric_client_id = true;
  asana.api_bases = {"https://app.asana.com/api/1.0/"};
  asana.client_help = kAsanaClientHelp;
  // Asana offers two ways in: the OAuth client above, or a personal token checked against
  // users/me. The query names the profile fields that the check wants back.
  asana.token_sign_in =
      token_sign_in("https://app.asana.com/api/1.0/users/me", {{"opt_fields", "name,email,photo.image_128x128"}},
                    "https://app.asana.com/0/my-apps", kAsanaHelp, "Personal access token");
  all.push_back(std::move(asana));

  auto slack = provider("slack", "Slack", kSlackAppsUrl, kSlackAppsUrl);
  slack.api_bases = {"https://slack.com/api/", "https://files.slack.com/"};
  // The manifest link is built here, once, together with the rest of the catalogue. The two
  // addresses and the help text are matched by position.
  slack.app_tokens = AppTokensSignIn{slack_manifest_url(), kSlackAppsUrl, kSlackHelp};
  all.push_back(std::move(slack));

  auto telegram = provider("telegram", "Telegram", "https://t.me/BotFather", "https://t.me/BotFather");
  telegram.api_bases = {"https://api.telegram.org/"};
  // The last value is the webhook help, which Telegram doesn't have; it becomes null in the JSON.
  telegram.bot_token = BotTokenSignIn{"https://t.me/BotFather", kTelegramHelp, std::nullopt};
  all.push_back(std::move(telegram));

  auto discord = provider("discord", "Discord", "https://discord.com/developers/applications",
                          "https://discord.com/developers/applications");
  discord.api_bases = {"https://discord.com/api/v10/"};
  discord.bot_token =
      BotTokenSignIn{"https://discord.com/developers/applications", kDiscordHelp, std::string(kDiscordWebhookHelp)};
  all.push_back(std::move(discord));

  auto github = provider("github", "GitHub", "https://github.com/settings/personal-access-tokens/new",
                         "https://github.com/settings/personal-access-tokens");
  github.api_bases = {"https://api.github.com/"};
  github.headers = github_headers();
  github.token_sign_in = token_sign_in("https://api.github.com/user", {},
                                       "https://github.com/settings/personal-access-tokens/new", kGithubHelp,
                                       "Fine-grained personal access token");
  all.push_back(std::move(github));

  auto notion = provider("notion", "Notion", "https://www.notion.so/developers/tokens",
                         "https://www.notion.so/developers/tokens");
  notion.api_bases = {"https://api.notion.com/v1/"};
  // Notion refuses requests that don't name an API version, and the version also decides the shape
  // of its answers. Raising it can therefore change what the code reading those answers receives.
  notion.headers = {{"Notion-Version", "2025-09-03"}};
  notion.token_sign_in = token_sign_in("https://api.notion.com/v1/users/me", {},
                                       "https://www.notion.so/developers/tokens", kNotionHelp, "Personal access token");
  all.push_back(std::move(notion));

  auto todoist = provider("todoist", "Todoist", "https://app.todoist.com/app/settings/integrations/developer",
                          "https://app.todoist.com/app/settings/integrations/developer");
  todoist.api_bases = {"https://api.todoist.com/api/v1/"};
  todoist.token_sign_in =
      token_sign_in("https://api.todoist.com/api/v1/user", {},
                    "https://app.todoist.com/app/settings/integrations/developer", kTodoistHelp, "API token");
  all.push_back(std::move(todoist));

  auto trello = provider("trello", "Trello", "https://trello.com/power-ups/admin", "https://trello.com/my/account");
  trello.api_bases = {"https://api.trello.com/1/"};
  // trello_help is called at this point because its text depends on the build's website address,
  // unlike the constant help texts of the other entries.
  trello.token_sign_in =
      token_sign_in("https://api.trello.com/1/members/me", {{"fields", "id,fullName,username,email,avatarUrl"}},
                    "https://trello.com/power-ups/admin", trello_help(), "Token");
  // Trello identifies the app by an API key and the user by a token, so the form needs a second
  // field.
  trello.token_sign_in->key_label = "API key";
  all.push_back(std::move(trello));

  auto instagram = provider("instagram", "Instagram", "https://developers.facebook.com/apps/",
                            "https://www.instagram.com/accounts/manage_access/");
  instagram.api_bases = {"https://graph.instagram.com/"};
  instagram.token_sign_in = token_sign_in(
      "https://graph.instagram.com/v25.0/me", {{"fields", "user_id,username,name,account_type,profile_picture_url"}},
      "https://developers.facebook.com/apps/", kInstagramHelp, "Instagram access token");
  // Instagram is the one entry with a renewal address: its tokens last 60 days, and the help text
  // promises that Vantrel renews them while it runs.
  instagram.token_sign_in->renew_url = "https://graph.instagram.com/refresh_access_token";
  all.push_back(std::move(instagram));

  auto whatsapp = provider("whatsapp", "WhatsApp", "https://developers.facebook.com/apps/",
                           "https://business.facebook.com/latest/settings/system_users");
  whatsapp.api_bases = {"https://graph.facebook.com/"};
  // {key} is kept as literal text, because token_sign_in stores the address without formatting it.
  // It marks where the phone number ID belongs, the value that key_label asks for below.
  whatsapp.token_sign_in = token_sign_in("https://graph.facebook.com/v25.0/{key}",
                                         {{"fields", "id,display_phone_number,verified_name"}},
                                         "https://developers.facebook.com/apps/", kWhatsappHelp,
                                         "System user access token");
  whatsapp.token_sign_in->key_label = "Phone number ID";
  all.push_back(std::move(whatsapp));

  auto x = provider("x", "X", "https://console.x.com/", "https://x.com/settings/connected_apps");
  // The user info address already carries a query, so a further parameter has to be joined with an
  // ampersand and not a question mark. offline.access is the scope that makes X return a refresh
  // token.
  make_oauth(x,
             {"https://x.com/i/oauth2/authorize", "https://api.x.com/2/oauth2/token",
              "https://api.x.com/2/oauth2/revoke", "https://api.x.com/2/users/me?user.fields=profile_image_url",
              {"tweet.read", "users.read", "offline.access"}},
             RedirectKind::loopback);
  // A fixed port, because X accepts a callback only if it equals the registered one, port
  // included. Users registered 47823 by following kXClientHelp, so another value would break their
  // apps.
  x.loopback_port = 47823;
  x.revoke_sends_client = true;
  x.api_bases = {"https://api.x.com/2/"};
  x.headers = {{"User-Agent", kUserAgent}};
  x.client_help = kXClientHelp;
  all.push_back(std::move(x));

  auto aws = provider("aws", "AWS", "https://console.aws.amazon.com/singlesignon/home",
                      "https://console.aws.amazon.com/iam/home#/security_credentials");
  // AWS doesn't go through make_oauth, since its addresses depend on the user's own portal and
  // region. The redirect kind is set by hand, and the oauth flag keeps its default.
  aws.redirect = RedirectKind::loopback;
  // Matched by position: the regions on offer, the help for the access portal, the help for access
  // keys, and the page where a key is made. The two help texts are neighbours of the same type, so
  // swapping them would go unnoticed by the compiler. A region missing from the list isn't offered
  // through this entry.
  aws.aws = AwsSignIn{{"us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "af-south-1",
                       "ap-east-1",      "ap-east-2",      "ap-south-1",     "ap-south-2",     "ap-southeast-1",
                       "ap-southeast-2", "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-7",
                       "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ca-central-1",   "ca-west-1",
                       "eu-central-1",   "eu-central-2",   "eu-west-1",      "eu-west-2",      "eu-west-3",
                       "eu-south-1",     "eu-south-2",     "eu-north-1",     "il-central-1",   "me-south-1",
                       "me-central-1",   "mx-central-1",   "sa-east-1"},
                      kAwsSsoHelp,
                      kAwsKeysHelp,
                      "https://console.aws.amazon.com/iam/home#/users"};
  all.push_back(std::move(aws));

  auto dockerhub = provider("dockerhub", "Docker Hub", "https://app.docker.com/settings/personal-access-tokens",
                            "https://app.docker.com/settings/personal-access-tokens");
  dockerhub.api_bases = {"https://hub.docker.com/v2/"};
  dockerhub.headers = {{"User-Agent", kUserAgent}};
  // Docker Hub has no token-only check here: the address exchanges a username and a token together
  // for a session token. That is why key_label adds the username field.
  dockerhub.token_sign_in =
      token_sign_in("https://hub.docker.com/v2/auth/token", {}, "https://app.docker.com/settings/personal-access-tokens",
                    kDockerhubHelp, "Personal access token");
  dockerhub.token_sign_in->key_label = "Docker username";
  all.push_back(std::move(dockerhub));

  // The query string opens GitHub's form with read:packages already ticked and the note filled in.
  // The same page serves as the console link and as the link for creating a token.
  constexpr char kGhcrTokenPage[] =
      "https://github.com/settings/tokens/new?scopes=read:packages&description=Vantrel%20packages";
  auto ghcr = provider("ghcr", "GitHub Container Registry", kGhcrTokenPage, "https://github.com/settings/tokens");
  // Narrower than the github entry, which lists the whole host: this one names just the user,
  // organisation and users paths that its package lookups fall under.
  ghcr.api_bases = {"https://api.github.com/user", "https://api.github.com/orgs/", "https://api.github.com/users/"};
  ghcr.headers = github_headers();
  ghcr.token_sign_in = token_sign_in("https://api.github.com/user", {}, kGhcrTokenPage, kGhcrHelp,
                                     "Classic token with only read:packages");
  all.push_back(std::move(ghcr));

  constexpr char kAtlassianTokens[] = "https://id.atlassian.com/manage-profile/security/api-tokens";
  auto jira = provider("jira", "Jira", kAtlassianTokens, kAtlassianTokens);
  jira.api_bases = {kJiraPlaceholderBase};
  jira.headers = {{"Accept", "application/json"}, {"User-Agent", kUserAgent}};
  // The check address is empty because Jira has no common host: it depends on the site the user
  // enters, which site_label asks for. key_label asks for the email because Atlassian pairs an API
  // token with the account's address.
  jira.token_sign_in = token_sign_in("", {}, kAtlassianTokens, kJiraHelp, "API token");
  jira.token_sign_in->key_label = "Email";
  jira.token_sign_in->site_label = "Jira site";
  all.push_back(std::move(jira));

  auto linear = provider("linear", "Linear", "https://linear.app/settings/account/security",
                         "https://linear.app/settings/account/security");
  linear.api_bases = {"https://api.linear.app/graphql"};
  linear.headers = {{"User-Agent", kUserAgent}};
  // Linear's GraphQL API has a single address, so the token check goes to the same place as the
  // API base.
  linear.token_sign_in = token_sign_in("https://api.linear.app/graphql", {},
                                       "https://linear.app/settings/account/security", kLinearHelp, "Personal API key");
  all.push_back(std::move(linear));

  // Mail has no OAuth client, token page or bot to describe, so the entry carries just its ID and
  // name, with empty links.
  all.push_back(provider("mail", "Email (IMAP/SMTP)", "", ""));

  auto fastmail =
      provider("fastmail", "Fastmail", "https://www.fastmail.com/dev/", "https://app.fastmail.com/settings/security/apps");
  // The JMAP session address stands where other providers have a user info address, because a JMAP
  // session names the account. The token sign-in below checks against the same address.
  make_oauth(fastmail,
             {"https://api.fastmail.com/oauth/authorize", "https://api.fastmail.com/oauth/refresh",
              "https://api.fastmail.com/oauth/revoke", "https://api.fastmail.com/jmap/session",
              {"urn:ietf:params:jmap:core"}},
             RedirectKind::loopback);
  // Fastmail registers clients with a redirect to "localhost", on any port.
  fastmail.redirect_host = "localhost";
  fastmail.revoke_sends_client = true;
  fastmail.api_bases = {"https://api.fastmail.com/jmap/", "https://www.fastmailusercontent.com/jmap/"};
  fastmail.client_help = kFastmailClientHelp;
  fastmail.token_sign_in = token_sign_in("https://api.fastmail.com/jmap/session", {},
                                         "https://app.fastmail.com/settings/security", kFastmailHelp, "API token");
  all.push_back(std::move(fastmail));

  return all;
}

// Built once: every lookup hands out its own copy.
const std::vector<ProviderSpec>& catalogue() {
  // A function-local static is initialised on the first call, and C++ makes other threads wait
  // until that is done. The list is const and lives until the program ends, so the returned
  // reference stays valid.
  static const std::vector<ProviderSpec> all = build_catalogue();
  return all;
}

// Returns a view into the caller's text, so the result must not outlive it. The spaces are listed
// by hand to keep the result independent of the locale: " ab\n" gives "ab", and text made of
// spaces alone gives an empty view.
std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts 1 to 200 letters, digits, dashes, underscores and dots. The empty test is needed because
// std::all_of is true for an empty range, and without it a build with no Fastmail ID would seem to
// have a client. The cast matters because std::isalnum is undefined for negative char values.
bool is_fastmail_client_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// Writes the pairs as an array of [name, value] arrays, which keeps their order and repeated
// names; a JSON object would merge repeats. No pairs gives an empty array, not null.
OrderedJson pairs_json(const NamedTexts& pairs) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [name, value] : pairs) out.push_back(OrderedJson::array({name, value}));
  return out;
}

// For the case where there is no client at all. Other code reaches the same wording through
// no_client_message.
std::string unknown_client_message(const ProviderSpec& spec) {
  return fmt::format("To add a {} account, enter your own OAuth client in Settings → Accounts first.", spec.name);
}
// For an account whose stored client ID matches neither the saved client nor the built-in one.
// Signing in again ties it to the current client.
std::string changed_client_message(const ProviderSpec& spec) {
  return fmt::format("The {} OAuth client changed since this account signed in. Sign in again.", spec.name);
}

}  // namespace catalogue_detail
}  // namespace

// Copies the whole list, so callers may change their specs without affecting later lookups.
// find_provider is the cheaper choice for a single entry.
std::vector<ProviderSpec> provider_catalogue() { return catalogue_detail::catalogue(); }

std::string no_client_message(const ProviderSpec& spec) { return catalogue_detail::unknown_client_message(spec); }

// Turns a missing provider into an error text for callers that can't go on without one. The lookup
// is passed in, so they can supply specs other than those of the built-in catalogue.
std::expected<ProviderSpec, std::string> require_provider(const ProviderLookup& lookup, std::string_view provider) {
  // A lookup that was not set is treated like one that found nothing, instead of being called.
  auto spec = lookup ? lookup(provider) : std::nullopt;
  if (!spec) return std::unexpected("Unknown provider " + std::string(provider) + ".");
  return std::move(*spec);
}

// Compares the ID exactly, so "Google" doesn't find "google". The result is a copy of the entry.
std::optional<ProviderSpec> find_provider(std::string_view provider) {
  for (const auto& spec : catalogue_detail::catalogue()) {
    if (spec.id == provider) return spec;
  }
  return std::nullopt;
}

// Writes the spec in a fixed key order with the same keys for each provider: an absent optional
// becomes null, not a missing key, so a reader can rely on the shape. A new field in ProviderSpec
// reaches the JSON only when it is added here as well.
OrderedJson provider_spec_json(const ProviderSpec& p) {
  using catalogue_detail::pairs_json;
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["oauth"] = p.oauth;
  o["authorizeUrl"] = p.authorize_url;
  o["tokenUrl"] = p.token_url;
  o["userInfoUrl"] = p.user_info_url;
  o["revokeUrl"] = or_null(p.revoke_url);
  o["baseScopes"] = p.base_scopes;
  o["authorizeParams"] = pairs_json(p.authorize_params);
  // Tests for loopback alone, so a new RedirectKind would be written as "paste" until it gets a
  // case of its own.
  o["redirect"] = p.redirect == RedirectKind::loopback ? "loopback" : "paste";
  o["redirectHost"] = p.redirect_host;
  o["redirectPath"] = p.redirect_path;
  o["loopbackPort"] = or_null(p.loopback_port);
  o["secretRequired"] = p.secret_required;
  o["revokeSendsClient"] = p.revoke_sends_client;
  o["clientIdSuffix"] = or_null(p.client_id_suffix);
  o["numericClientId"] = p.numeric_client_id;
  o["guidClientId"] = p.guid_client_id;
  o["apiBases"] = p.api_bases;
  o["headers"] = pairs_json(p.headers);
  o["resourceScopes"] = pairs_json(p.resource_scopes);
  o["filePickerApi"] = or_null(p.file_picker_api);
  o["baseOverride"] = or_null(p.base_override);
  o["consoleUrl"] = p.console_url;
  o["permissionsUrl"] = p.permissions_url;
  o["clientHelp"] = p.client_help;
  // The sign-in sections below follow one pattern: an object if the provider offers that way in,
  // otherwise null. Several can be present at once with OAuth; Asana and Fastmail have both oauth
  // and tokenSignIn.
  if (const auto& t = p.token_sign_in) {
    o["tokenSignIn"] = {{"checkUrl", t->check_url},       {"checkQuery", pairs_json(t->check_query)},
                        {"renewUrl", or_null(t->renew_url)}, {"createUrl", t->create_url},
                        {"help", t->help},                 {"tokenLabel", t->token_label},
                        {"keyLabel", or_null(t->key_label)}, {"siteLabel", or_null(t->site_label)}};
  } else {
    o["tokenSignIn"] = nullptr;
  }
  if (const auto& a = p.app_tokens) {
    o["appTokens"] = {{"manifestUrl", a->manifest_url}, {"appsUrl", a->apps_url}, {"help", a->help}};
  } else {
    o["appTokens"] = nullptr;
  }
  if (const auto& b = p.bot_token) {
    o["botToken"] = {{"createUrl", b->create_url}, {"help", b->help}, {"webhookHelp", or_null(b->webhook_help)}};
  } else {
    o["botToken"] = nullptr;
  }
  if (const auto& a = p.aws) {
    o["aws"] = {{"regions", a->regions}, {"ssoHelp", a->sso_help}, {"keysHelp", a->keys_help}, {"keysUrl", a->keys_url}};
  } else {
    o["aws"] = nullptr;
  }
  return o;
}

// Trims the build value first, so a setting made of spaces or a stray line break counts as not
// set. trello_help leaves its sentence out in that case.
std::optional<std::string> website_address() {
  std::string_view site = catalogue_detail::trim_ascii_space(kBuildWebsiteAddress);
  if (site.empty()) return std::nullopt;
  return std::string(site);
}

// Matched by position: Google ID, Google secret, Microsoft ID, Fastmail ID. The order must follow
// the members of BuildClientSettings.
BuildClientSettings build_client_settings() {
  return {kBuildGoogleClientId, kBuildGoogleClientSecret, kBuildMicrosoftClientId, kBuildFastmailClientId};
}

// Takes the settings as a parameter, so the rules can be applied to values other than the
// compiled-in ones. A missing or malformed value gives nullopt, the same as a provider with no
// built-in client, so a build without client IDs falls back to the client the user enters.
std::optional<BuiltinClient> builtin_client_from(const BuildClientSettings& settings, std::string_view provider) {
  using catalogue_detail::trim_ascii_space;
  if (provider == "google") {
    // Google needs both halves because its spec sets secret_required; an ID alone couldn't finish
    // a sign-in. Both values are used exactly as given, without trimming.
    if (settings.google_client_id.empty() || settings.google_client_secret.empty()) return std::nullopt;
    return BuiltinClient{settings.google_client_id, settings.google_client_secret};
  }
  if (provider == "microsoft") {
    const std::string_view id = trim_ascii_space(settings.microsoft_client_id);
    // The check runs on the trimmed ID, and the same trimmed text is returned, so a line break
    // around the build value doesn't end up in requests.
    if (!is_guid_text(id)) return std::nullopt;
    // The empty secret marks a client that has none. needs_own_client_message later turns it into
    // std::nullopt.
    return BuiltinClient{std::string(id), {}};
  }
  if (provider == "fastmail") {
    const std::string_view id = trim_ascii_space(settings.fastmail_client_id);
    if (!catalogue_detail::is_fastmail_client_id(id)) return std::nullopt;
    return BuiltinClient{std::string(id), {}};
  }
  return std::nullopt;
}

std::optional<BuiltinClient> builtin_oauth_client(std::string_view provider) {
  return builtin_client_from(build_client_settings(), provider);
}

std::optional<BuiltinClient> google_desktop_client() { return builtin_oauth_client("google"); }

// Walks through the pieces between dashes and compares each with its expected length, 8-4-4-4-12,
// and with hex digits. Upper and lower case both pass; braces around the text fail, because the
// first piece is then 9 characters long.
bool is_guid_text(std::string_view text) {
  constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    // Without a further dash the piece is the rest of the text. After a trailing dash, start
    // equals the text's size, which substr allows, and the piece is empty.
    const std::string_view piece = text.substr(start, dash == std::string_view::npos ? text.npos : dash - start);
    // The count has to be tested before the length, because a sixth piece would otherwise read
    // past the end of kLengths. A valid ID followed by "-" ends here with part at 5, and an empty
    // text ends here because 0 isn't 8.
    if (part >= 5 || piece.size() != kLengths[part]) return false;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    ++part;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Rejects text that stops too early: "12345678" passes the first piece, finds no dash and leaves
  // the loop with part at 1.
  return part == 5;
}

// Returns the message to show, or nullopt if the ID fits. The rules come from the spec: Google
// sets a suffix, Asana digits, Microsoft a GUID. A provider with none of them, such as X, accepts
// what is given. The ID isn't trimmed here, so a trailing space makes these checks fail.
std::optional<std::string> own_client_id_problem(const ProviderSpec& spec, std::string_view client_id) {
  if (spec.client_id_suffix && !client_id.ends_with(*spec.client_id_suffix)) {
    return fmt::format("A {} client ID ends with {}.", spec.name, *spec.client_id_suffix);
  }
  if (spec.numeric_client_id &&
      !std::all_of(client_id.begin(), client_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fmt::format("A {} client ID is a number.", spec.name);
  }
  if (spec.guid_client_id && !is_guid_text(client_id)) {
    return fmt::format("A {} Application (client) ID looks like 00000000-0000-0000-0000-000000000000.", spec.name);
  }
  return std::nullopt;
}

// Used when the ID is stored but the secret is not. Such a row has has_secret at 0, and
// client_source passes over it while the provider requires a secret.
std::string secret_still_needed(const ProviderSpec& spec) {
  return fmt::format("Saved the client ID. {} also needs the client secret.", spec.name);
}

// Picks the client by provider. Google prefers the built-in one; the others prefer the user's own,
// so an organisation's client wins over Vantrel's. For example, Microsoft with both gives own,
// Google with both gives builtin, and Asana with a saved ID but no secret and no built-in client
// gives nullopt.
std::optional<ClientSource> client_source(const ProviderSpec& spec, const std::optional<OAuthClientRow>& own,
                                          const std::optional<BuiltinClient>& builtin) {
  // A row without a secret is still usable if the provider doesn't need one, as with Microsoft,
  // whose help text asks for the ID alone.
  const bool own_usable = own && (own->has_secret || !spec.secret_required);
  // Google is the exception because, as kGoogleClientHelp says, the user's own client is meant
  // just for reading Gmail. The own client still serves here if the build has none.
  if (spec.id == "google") {
    if (builtin) return ClientSource::builtin;
    if (own_usable) return ClientSource::own;
    return std::nullopt;
  }
  if (own_usable) return ClientSource::own;
  if (builtin) return ClientSource::builtin;
  return std::nullopt;
}

// Has three outcomes: an error if the database fails, an empty optional if no client is saved for
// the provider, and otherwise the row. Callers must test the outer result before the inner one,
// because an absent row is not an error.
std::expected<std::optional<OAuthClientRow>, std::string> read_oauth_client(sql::Database& db,
                                                                            std::string_view provider) {
  auto stmt = db.cached("SELECT client_id, has_secret FROM oauth_clients WHERE provider = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, provider);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OAuthClientRow>();
  OAuthClientRow client{(*stmt)->text(0), false};
  // The error is looked at only after the reset, so an unreadable column doesn't leave the cached
  // statement standing on its row for the next user. Both columns must be read before that reset,
  // which ends the row.
  auto secret = (*stmt)->integer(1);
  (*stmt)->reset();
  if (!secret) return std::unexpected(secret.error());
  client.has_secret = *secret != 0;
  return std::optional<OAuthClientRow>(std::move(client));
}

// The database belongs to the access object, which therefore has to live until the read is done.
// The row is returned by value and can be used after the access is gone.
std::expected<std::optional<OAuthClientRow>, std::string> oauth_client_for_provider(const AccountService& service,
                                                                                   std::string_view provider) {
  auto access = service.store().access_brief();
  if (!access) return std::unexpected(access.error());
  return read_oauth_client(access->db(), provider);
}

// Combines the saved row with its secret from the keyring. An empty result means there is no
// usable client; an error means there should be one, but it can't be read now. A client that needs
// no secret comes back with std::nullopt in its place.
std::expected<std::optional<OwnClient>, std::string> own_client_with_secret(const AccountService& service,
                                                                           const ProviderSpec& spec) {
  auto row = oauth_client_for_provider(service, spec.id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OwnClient>();
  // The row says no secret was stored, so the keyring isn't asked at all. If the provider requires
  // one, the half-entered client counts as not there, in line with client_source.
  if (!(*row)->has_secret) {
    if (spec.secret_required) return std::optional<OwnClient>();
    return std::optional<OwnClient>(OwnClient{(*row)->client_id, std::nullopt});
  }
  // The entry name is built from the provider ID, for example "pipelines-client-asana". It must
  // stay the same as the name the secret was stored under.
  SecretLookup secret = service.secrets().lookup("pipelines-client-" + spec.id);
  switch (secret.state) {
    case SecretState::found:
      return std::optional<OwnClient>(OwnClient{(*row)->client_id, std::move(secret.value)});
    // A keyring that can't be reached says nothing about whether the secret exists. So this is an
    // error even for providers that could do without one, and the sign-in doesn't carry on with
    // half a client.
    case SecretState::unavailable:
      return std::unexpected(std::string(kSignInKeyringUnavailable));
    // The row promises a secret that the keyring doesn't have, for instance after the entry was
    // deleted there. If the secret is required, the user has to enter it again; otherwise the
    // client ID alone is enough.
    case SecretState::not_found:
      if (spec.secret_required) {
        return std::unexpected(fmt::format(
            "Your {} client secret is missing from the keyring. Enter it again in Settings → Accounts.", spec.name));
      }
      return std::optional<OwnClient>(OwnClient{(*row)->client_id, std::nullopt});
  }
  // Reached only if the state holds a value outside the three cases; without it the function could
  // end with no return value.
  return std::optional<OwnClient>();
}

// Finds the client an existing account signed in with, and returns a message only on failure.
// OAuth ties refresh tokens to the client that received them, so the choice goes by the stored
// client ID and not by the ranking in client_source. Say the account has ID A and the saved row
// has B: a built-in client A is returned, while a built-in C gives the "client changed" message.
std::expected<OwnClient, std::string> needs_own_client_message(const AccountService& service,
                                                               const ProviderSpec& spec,
                                                               std::string_view account_client_id) {
  auto row = oauth_client_for_provider(service, spec.id);
  if (!row) return std::unexpected(row.error());
  if (*row && (*row)->client_id == account_client_id) {
    auto own = own_client_with_secret(service, spec);
    // A keyring failure ends the search here instead of trying the built-in client, so the user
    // sees the real cause and isn't told to sign in again.
    if (!own) return std::unexpected(own.error());
    // An empty result means the saved ID matches but its required secret was not stored. The
    // search then goes on, as the built-in client may have the same ID.
    if (*own) return std::move(**own);
  }
  // The service may have no source of built-in clients, which counts the same as having no client
  // for this provider.
  const auto builtin = service.builtin_clients() ? service.builtin_clients()(spec.id) : std::nullopt;
  if (!builtin) {
    // A saved row at this point didn't yield the account's client, so the message asks for a new
    // sign-in. With no row there is nothing to sign in with, and the user is asked to enter a
    // client first.
    return std::unexpected(*row ? catalogue_detail::changed_client_message(spec)
                                : catalogue_detail::unknown_client_message(spec));
  }
  // Another client's ID and secret can't renew this account's tokens, so a mismatch is reported
  // here and not left to fail at the provider.
  if (builtin->client_id != account_client_id) return std::unexpected(catalogue_detail::changed_client_message(spec));
  // Built-in clients mark "no secret" with an empty string, while OwnClient uses std::nullopt.
  // Converting here means callers have one form to test and don't send an empty secret.
  return OwnClient{builtin->client_id,
                   builtin->client_secret.empty() ? std::nullopt : std::optional<std::string>(builtin->client_secret)};
}

}  // namespace vantrel
