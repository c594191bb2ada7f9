/*
 * Tests what removing an account does to its database row, its keyring item and its sign-in at the
 * service, and the exact answer the caller gets. A test seeds a row and usually an item, registers
 * the service's answers, removes the account through the page command or remove_account, then
 * inspects the store, the keyring and the requests received. One TLS server plays Google, Slack
 * and AWS through routes that the fixture sets up and its destructor clears. A derived fixture
 * sends Asana's addresses to an OIDC peer instead, so tokens can be tested for being active, and
 * account checks run there too.
 */
#include "pipelines/auth/account_removal.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/account_checks.hpp"
#include "pipelines/auth/aws_sso.hpp"
#include "pipelines/auth/token_refresh.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/ipc.hpp"
#include "pipelines/store/database.hpp"
#include "platform/keychain.hpp"
#include "support/child_process.hpp"
#include "support/fake_app.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/oidc_peer.hpp"
#include "support/page_commands.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerReply;

// Serves both as the names the server presents over TLS and as the hosts routed to it, so a new
// service needs its host added here as well as a reply.
const std::vector<std::string> kFakeHosts = {"oauth2.googleapis.com", "slack.com",
                                             "portal.sso.eu-west-1.amazonaws.com"};

// A real store, a fake keyring, and one TLS server answering for the services'
// revocation addresses as each test tells it.
class AccountRemoval : public ::testing::Test {
 protected:
  // The handler passed to server_ captures this and uses mutex_ and replies_, which are declared
  // before server_ and so already exist when it starts. The service and the test share backend_,
  // so a test sees exactly the items the service reads and deletes.
  AccountRemoval()
      : server_([this](const ReceivedRequest& request) { return answer(request); },
                {.tls = true, .dns_names = kFakeHosts}) {
    for (const auto& host : kFakeHosts) testing::route_host(host, server_);
    service_ = std::make_shared<AccountService>(fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                                find_provider, builtin_, http_client(true));
    pipelines_->store = fixture_.shared();
    pipelines_->accounts = service_;
    app_.manage(pipelines_);
    app_.add_window("main");
  }
  // Runs before any member is destroyed, so no route still points at server_ when it goes away.
  ~AccountRemoval() override { testing::clear_routes(); }

  // Looks the reply up by Host header plus target, for example "slack.com" + "/api/auth.revoke";
  // the method plays no part. An address with no registered reply gets a 404, so a test must call
  // reply() before the removal that needs it.
  ServerReply answer(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(request.header("host").value_or("") + request.target);
    if (it == replies_.end()) return ServerReply{404, {}, "{}"};
    return it->second;
  }
  // Replaces any earlier reply for the same address, and it then stays in force for each later
  // request. The lock is needed because answer() reads the map while serving requests.
  void reply(const std::string& host_and_path, int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mutex_);
    replies_[host_and_path] = ServerReply{status, {{"Content-Type", type}}, std::move(body)};
  }

  // Writes only the row; the keyring item comes from secret(). With no subject given it becomes
  // "s-" plus the id, so accounts count as different people unless a test passes them the same
  // subject. A created value of 0 takes the next number, which keeps rows in the order they were
  // added.
  void add(std::string_view id, std::string_view provider, std::string_view client, std::string_view subject = "",
           int created = 0) {
    ASSERT_TRUE(fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, avatar, scopes, sign_in_expires_ms, status, "
        "status_message, client_id, created_ms, updated_ms) VALUES ('{}', '{}', '{}', 'Ann', 'ann@example.com', NULL, "
        "'', NULL, 'connected', NULL, '{}', {}, 1)",
        id, provider, subject.empty() ? std::string("s-") + std::string(id) : std::string(subject), client,
        created ? created : ++created_)));
  }
  // Stores the text as it is, so a test can also plant an item that doesn't parse.
  void secret(std::string_view id, const std::string& text) {
    backend_->put(kKeychainService, account_item_name(id), text);
  }
  // Adds the row and a matching item together. Passing nullopt for refresh leaves the credential
  // with just its access token, which changes the token that is sent for revocation.
  void oauth(std::string_view id, std::string_view provider, std::string_view client,
             std::optional<std::string> refresh = "refresh-1", std::string_view subject = "") {
    add(id, provider, client, subject);
    secret(id, oauth_credential_json(OAuthCredential{std::string(client), "access-1", std::move(refresh),
                                                     4'000'000'000'000, "", std::nullopt, std::nullopt}));
  }
  // Reads the database file with the sqlite3 tool rather than through the service's own
  // connection, so only committed changes show. Columns come back joined by "|" and rows end in a
  // newline, which the expected strings must include. The query is placed between double quotes,
  // so it must use single quotes itself.
  std::string sql(std::string_view query) {
    auto out = testing::run_command(
        fmt::format("sqlite3 '{}' \"{}\"", (fixture_.dir() / kPipelinesDatabaseFile).string(), query));
    return out.value_or("(sqlite3 failed)");
  }
  bool listed(std::string_view id) { return sql(fmt::format("SELECT count(*) FROM accounts WHERE id = '{}'", id)) == "1\n"; }
  std::optional<std::string> item(std::string_view id) { return backend_->get(kKeychainService, account_item_name(id)); }
  // Goes through the page command, so success is JSON text and failure is "error " followed by the
  // message. Tests that call remove_account directly see the same message without that prefix.
  std::string remove(std::string id, bool force = false) {
    return testing::page_command_text(app_, "pipelines_remove_account", {{"id", id}, {"force", force}});
  }
  // Keeps the order of the server's request log, which lets tests check which token went first.
  std::vector<ReceivedRequest> sent(std::string_view host) {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.header("host") == host) out.push_back(std::move(r));
    }
    return out;
  }

  testing::StoreFixture fixture_;
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  // Only Google has a built-in client here, so "builtin-google" is the one client id that matches
  // a built-in one.
  BuiltinClientLookup builtin_ = [](std::string_view provider) -> std::optional<BuiltinClient> {
    if (provider == "google") return BuiltinClient{"builtin-google", "builtin-secret"};
    return std::nullopt;
  };
  // mutex_ and replies_ must stay declared above server_: members are destroyed in reverse order,
  // so the server is gone before the data its handler uses.
  std::mutex mutex_;
  std::map<std::string, ServerReply> replies_;
  LoopbackServer server_;
  std::shared_ptr<AccountService> service_;
  std::shared_ptr<Pipelines> pipelines_ = std::make_shared<Pipelines>();
  testing::FakeApp app_;
  int created_ = 0;
};

// Builds the expected answer for a removal that revoked nothing. The note goes through the JSON
// library for its quoting, while characters such as the arrow stay as UTF-8.
std::string removed_with(std::string_view note) {
  return R"({"revoked":false,"note":)" + Json(std::string(note)).dump() + "}";
}

// Varies only the preset, since that decides the note. The core is filled in before preset is
// moved into mail.mail; the other way round, "mail:" + preset would read a moved-from string.
MailCredential mail_of(std::string preset) {
  MailCredential mail;
  mail.core = OAuthCredential{kMailPassword, "pw", std::nullopt, UINT64_MAX, "mail:" + preset, "ann@example.com",
                              std::nullopt};
  mail.mail.preset = std::move(preset);
  mail.mail.address = "ann@example.com";
  mail.mail.imap = Server{"imap.example.com", 993, MailSecurity::tls};
  mail.mail.smtp = Server{"smtp.example.com", 465, MailSecurity::tls};
  return mail;
}

// Accounts given the same session string count as roles of one AWS sign-in. The access key case
// passes an empty session.
AwsCredential aws_of(std::string kind, std::string session) {
  AwsCredential aws;
  aws.core = OAuthCredential{std::move(kind), "sso-token", std::nullopt, UINT64_MAX, "default", std::nullopt,
                             std::nullopt};
  aws.account_id = "123456789012";
  aws.sso_region = "eu-west-1";
  aws.session = std::move(session);
  return aws;
}

// Covers the kinds whose removal asks no service anything, so each answer has revoked false and a
// note on how to end the access. The note follows the provider and client kind, and for mail also
// the preset in the stored item: "gmail" names Gmail's password page, while "webde" and "custom"
// share a general sentence.
TEST_F(AccountRemoval, EveryKindsNoteWordForWord) {
  // The addresses come from the provider table, so changing one there doesn't break this test; the
  // wording around them is fixed on purpose.
  const std::string discord_permissions = find_provider("discord")->permissions_url;
  const std::string github_permissions = find_provider("github")->permissions_url;
  const std::string aws_permissions = find_provider("aws")->permissions_url;
  const std::string ms_permissions = find_provider("microsoft")->permissions_url;
  struct Case {
    std::string provider;
    std::string client;
    std::optional<std::string> stored;  // the keyring item; none: no item
    std::string note;
  };
  // The last two cases show that a missing item and an unreadable one are treated alike: the
  // account is still removed, without force, and the note says no sign-in was left.
  const Case cases[] = {
      {"mail", kMailPassword, mail_credential_json(mail_of("gmail")),
       "Removed from Vantrel. The password still works until you delete it at Gmail "
       "(https://myaccount.google.com/apppasswords)."},
      {"mail", kMailPassword, mail_credential_json(mail_of("proton")),
       "Removed from Vantrel. To end its access, change the Bridge password in Bridge."},
      {"mail", kMailPassword, mail_credential_json(mail_of("webde")),
       "Removed from Vantrel. The password still works until you change or delete it at your provider."},
      {"mail", kMailPassword, mail_credential_json(mail_of("custom")),
       "Removed from Vantrel. The password still works until you change or delete it at your provider."},
      {"telegram", kTelegramBot, oauth_credential_json({kTelegramBot, "123:abc", std::nullopt, UINT64_MAX, "", {}, {}}),
       "Removed from Vantrel. The bot's token still works until you change it: send /token (or /revoke) to "
       "@BotFather."},
      {"discord", kDiscordWebhook, oauth_credential_json({kDiscordWebhook, "x", std::nullopt, UINT64_MAX, "", {}, {}}),
       "Removed from Vantrel. The webhook URL still works until you delete the webhook in the channel's settings → "
       "Integrations."},
      {"discord", kDiscordBot, oauth_credential_json({kDiscordBot, "x", std::nullopt, UINT64_MAX, "", {}, {}}),
       "Removed from Vantrel. The bot's token still works until you reset it (Developer Portal → your app → Bot), and "
       "the bot stays in its servers: " +
           discord_permissions + "."},
      {"fastmail", kPersonalAccessToken,
       oauth_credential_json({kPersonalAccessToken, "fm", std::nullopt, UINT64_MAX, "", {}, {}}),
       "Removed from Vantrel. The API token itself still works until you remove it in Fastmail (Settings → Privacy & "
       "Security → Manage API tokens)."},
      {"github", kPersonalAccessToken,
       oauth_credential_json({kPersonalAccessToken, "gh", std::nullopt, UINT64_MAX, "", {}, {}}),
       "Removed from Vantrel. The token itself still works until you delete it in GitHub's developer console (" +
           github_permissions + ")."},
      {"aws", kAwsKeysKind, aws_credential_json(aws_of(kAwsKeysKind, "")),
       "Removed from Vantrel. The access key itself still works until you deactivate or delete it in IAM (" +
           aws_permissions + ")."},
      {"microsoft", "own-ms", oauth_credential_json({"own-ms", "a", "r", UINT64_MAX, "", {}, {}}),
       "Microsoft can't revoke sign-ins from apps; remove Vantrel's access at " + ms_permissions + "."},
      {"github", kPersonalAccessToken, std::nullopt, "There was no sign-in left to revoke."},
      {"github", kPersonalAccessToken, std::string("not json"), "There was no sign-in left to revoke."},
  };
  // Each case gets its own id, "acc1" to "acc13", because a removed account can't be used again.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "acc" + std::to_string(++n);
    add(id, c.provider, c.client);
    if (c.stored) secret(id, *c.stored);
    EXPECT_EQ(remove(id), removed_with(c.note)) << c.provider << " " << c.client;
    EXPECT_FALSE(listed(id)) << id;
    EXPECT_EQ(item(id), std::nullopt) << id;
  }
  EXPECT_TRUE(server_.requests().empty());  // none of these asks a service anything
  // The row of "acc1" went in the first round, so a second removal is an error and not a quiet
  // success.
  EXPECT_EQ(remove("acc1"), "error That account was removed.");
}

// Each removal counts the accounts still using the session: r1 leaves two others ("roles"), r2
// leaves one ("role"), and r3 leaves none, so only then is the session logged out.
TEST_F(AccountRemoval, SsoRolesSharingASessionLeaveItAloneAndTheLastOneLogsOut) {
  for (const char* id : {"r1", "r2", "r3"}) {
    add(id, "aws", kAwsSsoKind);
    secret(id, aws_credential_json(aws_of(kAwsSsoKind, "session-1")));
  }
  EXPECT_EQ(remove("r1"), removed_with("Removed from Vantrel. The AWS sign-in stays for the other roles that use it."));
  EXPECT_EQ(remove("r2"), removed_with("Removed from Vantrel. The AWS sign-in stays for the other role that uses it."));
  // A 401 from the logout address still counts as revoked, with no note.
  reply("portal.sso.eu-west-1.amazonaws.com/logout", 401, "{}");
  EXPECT_EQ(remove("r3"), R"({"revoked":true,"note":null})");
  const auto logouts = sent("portal.sso.eu-west-1.amazonaws.com");
  // Exactly one request proves that removing r1 and r2 didn't end the session under the roles that
  // remained.
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].method, "POST");
  EXPECT_EQ(logouts[0].header("x-amz-sso_bearer_token"), "sso-token");
}

// Success needs status 200, or status 400 together with invalid_token. The same error code with
// 401 is a failure, so both status and code matter. A body that isn't JSON leaves just the status
// in the message, as in "(HTTP 503)".
TEST_F(AccountRemoval, GoogleRevocationAnswers) {
  const std::string perms = find_provider("google")->permissions_url;
  const struct {
    int status;
    std::string body;
    std::string answer;
  } cases[] = {
      {200, "", R"({"revoked":true,"note":null})"},
      {400, R"({"error":"invalid_token"})", R"({"revoked":true,"note":"It had already been signed out."})"},
      {400, R"({"error":"invalid_request"})",
       "error REVOKE_FAILED: Google didn't revoke the sign-in (HTTP 400, invalid_request)"},
      {401, R"({"error":"invalid_token"})", "error REVOKE_FAILED: Google didn't revoke the sign-in (HTTP 401, invalid_token)"},
      {503, "<html>down</html>", "error REVOKE_FAILED: Google didn't revoke the sign-in (HTTP 503)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "g" + std::to_string(++n);
    oauth(id, "google", "builtin-google");
    reply("oauth2.googleapis.com/revoke", c.status, c.body);
    EXPECT_EQ(remove(id), c.answer) << c.status << c.body;
    // A failed revocation without force must keep both the row and the item, so that the user can
    // try again; a successful one must drop both.
    const bool kept = c.answer.starts_with("error ");
    EXPECT_EQ(listed(id), kept) << id;
    EXPECT_EQ(item(id).has_value(), kept) << id;
  }
  const auto revocations = sent("oauth2.googleapis.com");
  ASSERT_EQ(revocations.size(), 5u);
  EXPECT_EQ(revocations[0].body, "token=refresh-1");  // Google's form names no client

  // With force a failed revocation still removes, and says so.
  reply("oauth2.googleapis.com/revoke", 400, R"({"error":"invalid_request"})");
  // "g3" is the invalid_request case from the loop, still listed because its first removal failed.
  EXPECT_EQ(remove("g3", true),
            removed_with("Google didn't revoke the sign-in (HTTP 400, invalid_request). Removed from Vantrel anyway; to "
                         "end its access, visit " +
                         perms + "."));
  EXPECT_FALSE(listed("g3"));
}

// Calls remove_account directly because the time limit is set through RemovalHooks; half a second
// keeps the test short. The server receives the request but doesn't answer, so the removal has to
// give up by itself.
TEST_F(AccountRemoval, ASilentEndpointIsGivenUpAfterTheLimitAndForceThenRemoves) {
  oauth("g", "google", "builtin-google", std::nullopt);
  server_.set_hang(true);
  RemovalHooks hooks;
  hooks.revoke_limit = std::chrono::milliseconds(500);
  auto failed = remove_account(*service_, "g", false, hooks);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("REVOKE_FAILED: couldn't reach Google: ")) << failed.error();
  EXPECT_TRUE(listed("g"));
  EXPECT_TRUE(item("g"));
  EXPECT_EQ(sent("oauth2.googleapis.com").at(0).body, "token=access-1");  // no refresh token: the access token

  auto forced = remove_account(*service_, "g", true, hooks);
  // Lets the server answer again before the assertions, so a failing one can't leave it hanging.
  server_.set_hang(false);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(forced->revoked);
  // Only the end of the note is compared, since its start carries the connection error's own text.
  EXPECT_TRUE(forced->note->ends_with(". Removed from Vantrel anyway; to end its access, visit " +
                                      find_provider("google")->permissions_url + "."))
      << *forced->note;
  EXPECT_FALSE(listed("g"));
}

// If the removal deleted the item while a renewal was still running, the renewal would then write
// its new credential back to the keyring. The test holds the renewal open, starts the removal, and
// checks that nothing is left once both have finished.
TEST_F(AccountRemoval, ARenewalUnderWayDoesNotBringTheRemovedSignInBack) {
  oauth("g", "google", "builtin-google");
  reply("oauth2.googleapis.com/revoke", 200, "");
  // The renewed token's answer stops after its first byte until the test lets it go on.
  std::promise<void> release;
  // answer() returns copies of the reply, so the writer stored in it must be copyable; a
  // shared_future is, a plain future isn't.
  std::shared_future<void> released = release.get_future().share();
  const std::string renewed = R"({"access_token":"access-2","expires_in":3600,"token_type":"Bearer"})";
  {
    // Fills the map directly because reply() can't set a Content-Length or a writer. The length
    // covers the whole body, so after the first byte the client keeps waiting for the rest.
    std::lock_guard lock(mutex_);
    replies_["oauth2.googleapis.com/token"] =
        ServerReply{200,
                    {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(renewed.size())}},
                    renewed.substr(0, 1),
                    false,
                    [released, rest = renewed.substr(1)](const std::function<bool(std::string_view)>& write) {
                      // The limit lets the answer finish even if an assertion ends the test before
                      // release is set; the futures from std::async wait for their threads when
                      // destroyed.
                      released.wait_for(std::chrono::seconds(20));
                      write(rest);
                    }};
  }
  // Polls the request log every 10 ms for about ten seconds, then gives up with false so that the
  // test fails instead of hanging.
  auto seen = [&](std::string_view target) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& r : sent("oauth2.googleapis.com")) {
        if (r.target == target) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  auto renewal = std::async(std::launch::async, [&] { return refresh_account(*service_, "g", wall_ms(), true); });
  ASSERT_TRUE(seen("/token"));
  // Started only after /token has been seen, so the renewal is certain to be under way. Seeing
  // /revoke next shows that the removal asks Google without waiting for the renewal; what has to
  // wait is the deletion.
  auto removal = std::async(std::launch::async, [&] { return remove_account(*service_, "g", false); });
  ASSERT_TRUE(seen("/revoke"));
  // A removal that didn't wait for the renewal would be over by now.
  (void)removal.wait_for(std::chrono::milliseconds(500));
  release.set_value();

  auto token = renewal.get();
  ASSERT_TRUE(token) << token.error().message;
  // The renewal still succeeds for its own caller, although the account is about to disappear.
  EXPECT_EQ(*token, "access-2");
  auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->revoked);
  EXPECT_FALSE(listed("g"));
  EXPECT_FALSE(item("g"));
}

// Slack reports failure in the body of a 200 answer, so the error field decides: token_revoked
// counts as done, fatal_error doesn't. The bot and user tokens are each sent, in that order, and
// the app token isn't, which is why the note points to deleting the app.
TEST_F(AccountRemoval, SlackTokensAreRevokedBothOrReportedByTheirFailure) {
  const std::string perms = find_provider("slack")->permissions_url;
  auto add_slack = [&](std::string id) {
    add(id, "slack", kSlackAppTokens);
    SlackCredential slack;
    slack.core = OAuthCredential{kSlackAppTokens, "xoxb-bot", std::nullopt, 0, "", std::nullopt, std::nullopt};
    slack.app_token = "xapp-app";
    slack.user_token = "xoxp-user";
    slack.team_id = "T1";
    slack.user_id = "U1";
    secret(id, slack_credential_json(slack));
  };
  add_slack("s1");
  reply("slack.com/api/auth.revoke", 200, R"({"ok":false,"error":"token_revoked"})");
  EXPECT_EQ(remove("s1"),
            R"({"revoked":true,"note":"Its tokens are revoked. To delete the Vantrel app from Slack too, open )" + perms +
                R"(."})");
  // Collected before "s2" is added, because sent() returns all requests so far and its removals
  // would add more tokens.
  std::vector<std::string> tokens;
  for (const auto& r : sent("slack.com")) tokens.push_back(r.header("authorization").value_or(""));
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer xoxb-bot", "Bearer xoxp-user"}));

  add_slack("s2");
  reply("slack.com/api/auth.revoke", 200, R"({"ok":false,"error":"fatal_error"})");
  EXPECT_EQ(remove("s2"), "error REVOKE_FAILED: Slack wouldn't revoke it: fatal_error");
  EXPECT_TRUE(listed("s2"));
  EXPECT_EQ(remove("s2", true),
            removed_with("Slack wouldn't revoke it: fatal_error. Removed from Vantrel anyway; to end its access, delete "
                         "the app at " +
                         perms + "."));
}

// Making only deletions fail shows the order: the row is still listed, so the item's deletion
// comes first and its failure stops the rest. With the row deleted first, a failure here would
// leave a secret that no account refers to.
TEST_F(AccountRemoval, TheItemGoesBeforeTheRowAndAKeyringThatCantAnswerChangesNothing) {
  add("m", "mail", kMailPassword);
  secret("m", mail_credential_json(mail_of("webde")));
  backend_->fail_removals("the keyring is locked");
  EXPECT_EQ(remove("m"), "error the keyring is locked");
  backend_->fail_removals(std::nullopt);
  EXPECT_TRUE(listed("m"));
  EXPECT_TRUE(item("m"));

  oauth("g", "google", "builtin-google");
  // Force overrides a service that won't revoke, not a keyring that can't be read. The keyring is
  // made available again before the checks, because item() reads from the same backend.
  backend_->set_unavailable(true);
  const std::string answer = remove("g", true);
  backend_->set_unavailable(false);
  EXPECT_EQ(answer, std::string("error ") + kSignInKeyringUnavailable);
  EXPECT_TRUE(listed("g"));
  EXPECT_TRUE(item("g"));
  EXPECT_TRUE(sent("oauth2.googleapis.com").empty());
}

// The successor must be the same person: "builtin" shares the subject sub-ann with "old" and takes
// over its step, while "elsewhere" is sub-bob's and keeps its own. "own" is also sub-ann's and was
// added earlier, yet isn't chosen. Neither candidate has a keyring item, so the choice here rests
// on the rows.
TEST_F(AccountRemoval, AGoogleSignInsStepsMoveToItsSuccessor) {
  ASSERT_TRUE(fixture_.access().db().exec("INSERT INTO oauth_clients VALUES ('google', 'own-google', 1)"));
  oauth("old", "google", "retired-google", "r", "sub-ann");
  add("own", "google", "own-google", "sub-ann");
  add("builtin", "google", "builtin-google", "sub-ann");
  add("elsewhere", "google", "builtin-google", "sub-bob");
  Workflow mail;
  mail.id = "p1";
  mail.name = "Mail";
  mail.updated_at = 7;
  // The order fixes the positions read back later: nodes[0] refers to "old" and nodes[1] to
  // "elsewhere".
  for (const char* ref : {"old", "elsewhere"}) {
    Node node;
    node.id = std::string("n-") + ref;
    node.kind = NodeKind::action;
    node.type_id = "x";
    node.account_ref = ref;
    mail.nodes.push_back(std::move(node));
  }
  ASSERT_TRUE(save_workflow(fixture_.access().db(), mail));
  reply("oauth2.googleapis.com/revoke", 200, "");
  // Drops whatever was sent during setup, so the event found below comes from the removal.
  app_.clear_events();
  EXPECT_EQ(remove("old"), R"({"revoked":true,"note":null})");
  // updated_ms must still be 7: moving a step to another account doesn't count as an edit of the
  // workflow.
  EXPECT_EQ(sql("SELECT json_extract(graph, '$.nodes[0].accountRef'), json_extract(graph, '$.nodes[1].accountRef'), "
                "updated_ms FROM workflows"),
            "builtin|elsewhere|7\n");
  std::vector<std::string> events;
  for (const auto& e : app_.events_now()) events.push_back(e.event + " " + e.payload);
  EXPECT_NE(std::find(events.begin(), events.end(), "pipelines_changed \"accounts\""), events.end());
  EXPECT_EQ(sent("oauth2.googleapis.com").at(0).body, "token=r");
}

// oidc-provider as Asana's user-info, revocation and introspection addresses.
class AccountsAtOidcPeer : public AccountRemoval {
 protected:
  // The peer is started once and shared by the tests of this suite, so they must not rely on it
  // being free of tokens from earlier tests.
  static void SetUpTestSuite() {
    peer_ = new testing::OidcPeer({"app.asana.com", "/api/1.0/openid_connect/userinfo", "/-/oauth_revoke",
                                   "/-/introspect"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // Routes are set again for each test because the base fixture's destructor clears them. The
  // client's id goes into the database and its secret into the keyring.
  void SetUp() override {
    ASSERT_TRUE(peer_->ready()) << peer_->failure();
    peer_->route();
    ASSERT_TRUE(fixture_.access().db().exec(
        fmt::format("INSERT INTO oauth_clients VALUES ('asana', '{}', 1)", testing::OidcPeer::kClientId)));
    backend_->put(kKeychainService, "pipelines-client-asana", testing::OidcPeer::kClientSecret);
  }
  // subject is the person the row claims, token_subject the one the tokens were issued for; giving
  // two different values creates an account whose sign-in belongs to someone else. The tokens are
  // really issued by the peer, so it can later say whether they are active.
  testing::MintedTokens signed_in(std::string id, std::string subject, std::string token_subject) {
    auto tokens = peer_->mint(token_subject);
    add(id, "asana", testing::OidcPeer::kClientId, subject);
    secret(id, oauth_credential_json(OAuthCredential{testing::OidcPeer::kClientId, tokens.access_token,
                                                     tokens.refresh_token, 4'000'000'000'000, "", std::nullopt,
                                                     std::nullopt}));
    return tokens;
  }

  static inline testing::OidcPeer* peer_ = nullptr;
};

TEST_F(AccountsAtOidcPeer, RemovalRevokesTheSignInAtTheProvider) {
  const auto tokens = signed_in("a", "sub-ann", "sub-ann");
  // Without this check, a token that had never been active would also pass the one after the
  // removal.
  ASSERT_TRUE(peer_->active(tokens.refresh_token));
  EXPECT_EQ(remove("a"), R"({"revoked":true,"note":null})");
  EXPECT_FALSE(peer_->active(tokens.refresh_token));
  EXPECT_FALSE(listed("a"));
}

// A check asks the provider who the tokens belong to. If that matches the row's subject, the email
// and name are overwritten and the time passed in becomes updated_ms.
TEST_F(AccountsAtOidcPeer, ACheckComparesThePersonAndRefreshesWhatTheProviderSays) {
  signed_in("a", "sub-ann", "sub-ann");
  auto checked = check_account(*service_, "a", 1'800'000'000'000);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->email, "sub-ann@example.com");
  EXPECT_EQ(checked->display_name, "Ann Lee");
  EXPECT_EQ(sql("SELECT email, display_name, updated_ms FROM accounts WHERE id = 'a'"),
            "sub-ann@example.com|Ann Lee|1800000000000\n");

  // The row says sub-carol but the tokens are sub-bob's, so the check fails and the row keeps its
  // seeded email, name and updated_ms of 1; one person's details must not end up on another's
  // account.
  signed_in("b", "sub-carol", "sub-bob");
  EXPECT_EQ(check_account(*service_, "b", 1'800'000'000'000).error(), kDifferentAccount);
  EXPECT_EQ(sql("SELECT email, display_name, updated_ms FROM accounts WHERE id = 'b'"), "ann@example.com|Ann|1\n");
}

}  // namespace
}  // namespace vantrel
