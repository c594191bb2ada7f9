/*
 * Lets someone choose Google Drive files through a one-off browser authorization and reports what
 * was chosen. The run checks that the saved account may pick, sends the browser to the consent
 * page, catches the redirect on a loopback port and trades its code for a token. That token only
 * proves who did the choosing; the files themselves are then read through the saved account. The
 * order matters: identity is confirmed before the account's picking count goes up, and the count
 * is stored before a file is read. The command binding at the end returns the outcome as JSON.
 */
#include "pipelines/auth/drive_picker.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/http_status.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "commands/dispatcher.hpp"
#include "net/oauth_redirect.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/auth/oauth_sign_in.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/kinds/step_accounts.hpp"
#include "pipelines/nodes/drive/picked_files.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "platform/app.hpp"

namespace vantrel {
namespace {
namespace drive_picker_detail {

// Searched for inside the caller's MIME type list, so it must match the spelling Drive uses for
// folders.
constexpr char kFolderType[] = "application/vnd.google-apps.folder";
constexpr std::chrono::seconds kDriveAnswerLimit{30};

// What one trip through the browser yields. The token serves the identity check alone, and the ids
// are still unread, in the order the redirect's split gave them.
struct Picked {
  std::string access_token;
  std::vector<std::string> ids;
};

// Gathers the refusals that need no browser, so nobody goes through a consent page for a picking
// that can't succeed. `spec` is an out parameter, filled before the later checks, so its contents
// mean something to the caller only when an account is returned. Success also guarantees that
// `file_picker_api` is set, which the later requests rely on when they dereference it.
std::expected<Account, std::string> pickable_account(const AccountService& service, std::string_view account_id,
                                                     ProviderSpec& spec) {
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(account.error());
  auto found = require_provider(service.providers(), account->provider);
  if (!found) return std::unexpected(found.error());
  spec = std::move(*found);
  if (!spec.file_picker_api) return std::unexpected(fmt::format("{} has no file picker.", spec.name));
  if (account->needs_relogin) return std::unexpected(fmt::format("{} needs you to sign in again first.", account->email));
  if (!scope_covered(account->scopes, nodes::drive_file_scope())) {
    return std::unexpected(
        fmt::format("{} hasn't allowed Drive yet. Click \u201cAllow in Google\u201d first.", account->email));
  }
  // The count goes up by one per completed picking, so the last one let through starts at 94 and
  // stores 95; the next is refused here until the count drops.
  if (account->picks >= kPicksRefusedFrom) {
    return std::unexpected(fmt::format(
        "{} has chosen files {} times since it last signed in. Google keeps only 100 of these, so sign it in again "
        "first (Pipelines → Accounts → Sign in again).",
        account->email, account->picks));
  }
  return std::move(*account);
}

// The picker's own authorization request: Google's extra pairs ride after the state.
ProviderSpec picker_request(ProviderSpec spec, const Account& account, std::string_view mime_types) {
  // Replaces the provider's usual pairs instead of adding to them. `spec` is a by-value copy, so
  // the caller's own stays as it was for the requests that follow. The login hint only suggests an
  // account on Google's page; another can still be chosen there, which is why same_person checks
  // afterwards.
  spec.authorize_params = {{"access_type", "offline"},
                           {"prompt", "consent"},
                           {"trigger_onepick", "true"},
                           {"allow_multiple", "true"},
                           {"login_hint", account.email}};
  const std::string_view trimmed = trim_unicode_space(mime_types);
  if (!trimmed.empty()) spec.authorize_params.emplace_back("mimetypes", std::string(trimmed));
  // Folders can be picked only when the list names them. For
  // "application/pdf,application/vnd.google-apps.folder" both `mimetypes` and
  // `allow_folder_selection` are sent; for "application/pdf" alone, just the first; for a blank
  // list, neither.
  if (mime_types.find(kFolderType) != std::string_view::npos) {
    spec.authorize_params.emplace_back("allow_folder_selection", "true");
  }
  return spec;
}

// Runs the authorization code flow with PKCE: the challenge goes out in the page's address, while
// the verifier stays here until the code is exchanged. The state sent with the page is the one the
// redirect is checked against, so an answer to some other request isn't taken for this one.
std::expected<Picked, std::string> pick_in_browser(const AccountService& service, platform::Opener& opener,
                                                   Clock& clock, const ProviderSpec& spec, const OwnClient& client,
                                                   const SignInTicket& ticket) {
  // Bound before the address is built, because the redirect has to carry the port the listener
  // got, and before the browser opens, so the port is already held when the redirect arrives.
  auto bound = oauth::bind_loopback_listener(0, false);
  if (!bound) return std::unexpected("can't listen for the picker: " + bound.error());
  auto listener = std::make_shared<oauth::LoopbackListener>(std::move(*bound));
  const std::string redirect = fmt::format("http://127.0.0.1:{}{}", listener->port, spec.redirect_path);
  auto verifier = oauth::random_token_text(32);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = oauth::random_token_text(16);
  if (!state) return std::unexpected(state.error());
  auto page = build_authorize_url(spec, client.client_id, redirect, oauth::pkce_challenge(*verifier), *state,
                                  {nodes::drive_file_scope()}, std::nullopt);
  if (!page) return std::unexpected(page.error());
  if (auto opened = opener.open_url(*page); !opened) return std::unexpected(kBrowserNotOpened + opened.error());
  auto query = spawn_redirect_catcher(service.tasks(), listener, spec.redirect_path, *state, ticket, clock);
  if (!query) return std::unexpected(query.error());
  auto code = oauth::read_oauth_callback(*query, *state);
  if (!code) return std::unexpected(code.error());
  const auto picked = query->find("picked_file_ids");
  std::vector<std::string> ids = picked == query->end() ? std::vector<std::string>{} : oauth::split_picked_ids(picked->second);
  // The redirect address has to be the same text here as in the authorization request, since OAuth
  // compares the two; both uses share one string for that reason.
  const FormPairs form = authorization_code_form(*code, *verifier, redirect, client);
  auto token = request_token(service.http(), spec.token_url, form, kSignInAnswerMaxBytes);
  if (!token) return std::unexpected(token_error_text(token.error()));
  if (ids.empty()) return std::unexpected(std::string(kNoFilesChosen));
  return Picked{std::move(token->access_token), std::move(ids)};
}

// Who chose the files, by the picking's own token, which is dropped after.
std::expected<void, std::string> same_person(const AccountService& service, const ProviderSpec& spec,
                                             const Account& account, const std::string& access_token) {
  // Asked with the picking's token, not the saved one: the saved token would name the saved
  // account whoever sat at the browser. `file_picker_api` must be set, as pickable_account
  // ensures.
  HttpRequest about;
  about.url = *spec.file_picker_api + "/about?fields=user(emailAddress)";
  about.headers = {{"Authorization", "Bearer " + access_token}};
  about.timeout = kDriveAnswerLimit;
  about.max_body_bytes = kSignInAnswerMaxBytes;
  auto answer = service.http().send(about);
  if (!answer) return std::unexpected("couldn't reach Google Drive: " + answer.error().message);
  const Json body = parse_json(answer->body).value_or(Json());
  // Points into `body`, so it is valid only while `body` lives. It stays null when the answer
  // isn't JSON, has no `user` object or holds an address that isn't a string, and the check below
  // then refuses even a 200.
  const Json* email = nullptr;
  if (body.is_object() && body.contains("user") && body["user"].is_object()) {
    const auto found = body["user"].find("emailAddress");
    if (found != body["user"].end() && found->is_string()) email = &*found;
  }
  if (answer->status < 200 || answer->status > 299 || email == nullptr) {
    return std::unexpected(fmt::format("Google Drive didn't say who chose the files (HTTP {} {}).", answer->status,
                                       ai::http_reason_phrase(answer->status)));
  }
  const std::string chosen_as = email->get<std::string>();
  if (ascii_lower(chosen_as) != ascii_lower(account.email)) {
    return std::unexpected(fmt::format("Those files were chosen as {}, not {}. Choose them again as {}.", chosen_as,
                                       account.email, account.email));
  }
  return {};
}

std::expected<std::uint32_t, std::string> count_picking(const AccountService& service, std::string_view account_id,
                                                        std::uint64_t now_ms) {
  // Loaded afresh instead of reusing the copy from before the browser step, which may be minutes
  // old; saving that copy would undo changes made to the account in the meantime.
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(account.error());
  account->picks += 1;
  account->updated_ms = now_ms;
  if (auto saved = store_account(service, *account); !saved) return std::unexpected(saved.error());
  publish_accounts(service);
  return account->picks;
}

// Reads one file's details with the saved account's access, not the picking's token. A failed
// request is logged and leaves `readable` false with an empty PickedFile, so one bad file doesn't
// end the whole run; the caller must look at `readable` before using the result.
PickedFile read_picked_file(const AccountService& service, const ProviderSpec& spec, std::string_view account_id,
                            const std::string& id, std::uint64_t now_ms, bool& readable) {
  nodes::HttpRequest request;
  request.url = *spec.file_picker_api + "/files/" + id;
  request.query = {{"fields", "id,name,mimeType,webViewLink"}};
  request.max_answer_bytes = kSignInAnswerMaxBytes;
  auto answer = send_account_request(request, service, account_id, now_ms);
  PickedFile file;
  readable = static_cast<bool>(answer);
  if (!answer) {
    std::fprintf(stderr, "pipelines: a picked file can't be read: %s\n", answer.error().message.c_str());
    return file;
  }
  // A capped answer comes back as its text: read here under the strict reader's limits.
  const Json body = answer->text ? parse_json(*answer->text).value_or(Json()) : answer->json;
  // Gives null for a missing member or a body that isn't an object, so an incomplete answer still
  // makes a PickedFile.
  const auto member = [&](const char* name) {
    if (!body.is_object()) return Json();
    const auto found = body.find(name);
    return found == body.end() ? Json() : *found;
  };
  const Json answered_id = member("id");
  // Falls back to the id that was asked for, so a readable file has a string id even when the
  // answer leaves it out.
  file.id = answered_id.is_string() ? answered_id : Json(id);
  file.mime_type = member("mimeType");
  file.name = member("name");
  file.web_view_link = member("webViewLink");
  return file;
}

}  // namespace drive_picker_detail
}  // namespace

// `now_ms` is taken once by the caller, so the account's update time is that of the command's
// start, not the moment the browser step finished.
std::expected<DrivePick, std::string> run_drive_picker(const AccountService& service, platform::Opener& opener,
                                                       Clock& clock, std::string_view account_id,
                                                       std::string_view mime_types, std::uint64_t now_ms) {
  using namespace drive_picker_detail;
  ProviderSpec spec;
  auto account = pickable_account(service, account_id, spec);
  if (!account) return std::unexpected(account.error());
  auto client = needs_own_client_message(service, spec, account->client_id);
  if (!client) return std::unexpected(client.error());

  // The picking takes the sign-in slot: cancelling, or a newer sign-in, ends it.
  const SignInTicket ticket = service.start_sign_in_ticket();
  auto picked = pick_in_browser(service, opener, clock, picker_request(spec, *account, mime_types), *client, ticket);
  // Ends the ticket before the result is looked at, so a failed or cancelled picking gives up the
  // sign-in slot too.
  service.end_sign_in_ticket(ticket);
  if (!picked) return std::unexpected(picked.error());

  if (auto same = same_person(service, spec, *account, picked->access_token); !same) {
    return std::unexpected(same.error());
  }
  // Counted before the reads, so a picking whose files all turn out unreadable still adds one. If
  // the new count can't be saved, the run stops here and no file is read.
  auto picks = count_picking(service, account_id, now_ms);
  if (!picks) return std::unexpected(picks.error());

  DrivePick out;
  out.picks = *picks;
  out.sign_in_soon = *picks >= kPicksWarnedFrom;
  // Caps the requests one picking can cause. With 30 ids, 25 are read; if 2 of those fail, `files`
  // holds 23, `unreadable` is 2, and the last 5 appear in neither.
  const std::size_t read = std::min(picked->ids.size(), kPickedFilesRead);
  for (std::size_t i = 0; i < read; ++i) {
    bool readable = false;
    PickedFile file = read_picked_file(service, spec, account_id, picked->ids[i], now_ms, readable);
    if (readable) {
      out.files.push_back(std::move(file));
    } else {
      ++out.unreadable;
    }
  }
  return out;
}

OrderedJson drive_pick_json(const DrivePick& pick) {
  // Started as an array so that a picking with no readable file gives [] and not null.
  OrderedJson files = OrderedJson::array();
  for (const auto& file : pick.files) {
    OrderedJson one = OrderedJson::object();
    one["id"] = to_ordered_json(file.id);
    one["mimeType"] = to_ordered_json(file.mime_type);
    one["name"] = to_ordered_json(file.name);
    one["webViewLink"] = to_ordered_json(file.web_view_link);
    files.push_back(std::move(one));
  }
  OrderedJson out = OrderedJson::object();
  out["files"] = std::move(files);
  out["unreadable"] = pick.unreadable;
  out["picksSinceSignIn"] = pick.picks;
  out["signInSoon"] = pick.sign_in_soon;
  return out;
}

// Text argument 0 is the account id and argument 1 the optional MIME type list; leaving the list
// out means no type filter. Without an account service or an app handle to open the browser with,
// the command answers that pipelines are unavailable.
void bind_drive_picker_command(commands::CommandRegistry& registry) {
  registry.bind("pipelines_pick_drive_files",
                {{commands::state_param<Pipelines>("state")}, [](commands::CommandInput& input) -> commands::Answer {
                   const std::uint64_t now = wall_ms();
                   const auto service = input.state<Pipelines>(0).accounts;
                   platform::AppHandle* app = input.app();
                   if (!service || app == nullptr) return std::unexpected(std::string(kPipelinesUnavailableShort));
                   auto pick = run_drive_picker(*service, app->opener(), system_clock(), input.text(0),
                                                input.optional_text(1).value_or(""), now);
                   if (!pick) return std::unexpected(pick.error());
                   return raw_json(drive_pick_json(*pick));
                 }});
}

}  // namespace vantrel
