/*
 * Pins down what the provider catalogue says and which OAuth client a sign-in or a renewal ends up
 * using. The Catalogue tests call lookups and rules directly and compare them with golden files or
 * case tables, so they need no store. The OwnClients fixture then builds an AccountService over a
 * test store and a fake keychain, where the database row and the secret behind it are set
 * separately and may disagree. Its renewal helper runs each question through that service and
 * gives back either a client or the sentence shown to the user.
 */
#include "pipelines/accounts/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

// Built from the path the compiler recorded for this source file, so the fixtures directory must
// still sit beside it when the test runs.
std::filesystem::path fixtures() { return std::filesystem::path(__FILE__).parent_path() / "fixtures"; }

// A file that can't be opened gives empty text here, and the JSON parse in the caller then throws.
std::string fixture_text(std::string_view name) {
  std::ifstream in(fixtures() / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Catalogue, EqualsTheGoldenRecords) {
  OrderedJson golden = OrderedJson::parse(fixture_text("provider_catalogue.json"));
  // The golden describes a build without a web site; a build with one names it in the Trello help.
  if (auto site = website_address()) {
    for (auto& p : golden) {
      if (p["id"] != "trello") continue;
      std::string help = p["tokenSignIn"]["help"];
      // The sentence goes in just before step 2, so "1. A. 2. Open" becomes "1. A. Enter Iframe
      // connector URL: <site>. 2. Open". If the golden help no longer holds " 2. Open", find
      // returns npos and insert throws.
      help.insert(help.find(" 2. Open"), " Enter Iframe connector URL: " + *site + ".");
      p["tokenSignIn"]["help"] = help;
    }
  }
  OrderedJson built = OrderedJson::array();
  for (const auto& spec : provider_catalogue()) built.push_back(provider_spec_json(spec));
  // Stops the test before the loop if a provider was added or dropped; the golden file and this
  // number have to change together.
  ASSERT_EQ(built.size(), 20u);
  for (std::size_t i = 0; i < built.size(); ++i) {
    // Compared as written text, so the way values are printed counts too, and a failure shows both
    // records in readable form.
    EXPECT_EQ(write_json_pretty(built[i]), write_json_pretty(golden[i])) << "record " << i;
  }
}

TEST(Catalogue, FindsExactIdsOnly) {
  // Ids match byte for byte: neither a capital letter nor a trailing space is forgiven.
  EXPECT_EQ(find_provider("Google"), std::nullopt);
  EXPECT_EQ(find_provider("jira "), std::nullopt);
  auto mail = find_provider("mail");
  ASSERT_TRUE(mail);
  // mail is the entry without OAuth, and the addresses an OAuth sign-in would need are all empty
  // for it.
  EXPECT_FALSE(mail->oauth);
  EXPECT_TRUE(mail->authorize_url.empty() && mail->token_url.empty() && mail->api_bases.empty());
  EXPECT_TRUE(mail->console_url.empty() && mail->permissions_url.empty());
  EXPECT_EQ(find_provider("x")->loopback_port, 47823);
}

TEST(Catalogue, SlackLinkCarriesTheManifestToAFormDecoder) {
  const std::string link = find_provider("slack")->app_tokens->manifest_url;
  EXPECT_EQ(link, find_provider("slack")->app_tokens->manifest_url);  // the same on every call
  testing::TempDir dir;
  // The link goes through a file, so the shell never sees its "&" or "%". The unnamed stream is
  // destroyed at the end of this statement, which flushes and closes the file before the script
  // reads it.
  std::ofstream(dir.path() / "link") << link;
  auto decoded = testing::run_command("python3 '" + (fixtures() / "read_slack_link.py").string() + "' < '" +
                                      (dir.path() / "link").string() + "'");
  ASSERT_TRUE(decoded);
  const Json read = Json::parse(*decoded);
  // The exact length catches a change of encoding that decoding hides: a form decoder reads both
  // "+" and "%20" as a space, yet the second is two characters longer.
  EXPECT_EQ(read["length"], 2065);
  EXPECT_EQ(read["base"], "https://api.slack.com/apps");
  // The full list of names is compared, so an extra query parameter fails as well as a missing
  // one.
  EXPECT_EQ(read["pairs"], Json::array({"manifest_json", "new_app"}));
  EXPECT_EQ(read["new_app"], Json::array({"1"}));
  EXPECT_EQ(read["manifest"], Json::parse(fixture_text("slack_manifest.json")));
}

// Only the bare 8-4-4-4-12 form counts, with hex digits in either case. Braces, a leading space, a
// seven-digit first group and a "g" are each refused, so a caller with untidy text must trim it
// first, as the built-in client settings do.
TEST(Catalogue, GuidText) {
  const struct {
    const char* text;
    bool guid;
  } cases[] = {
      {"7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a64", true},
      {"7C3E9A21-4D6B-4F80-9E2A-1B5C8D7F3A64", true},
      {"{7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a64}", false},
      {"7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a64-1", false},
      {"7c3e9a2-4d6b-4f80-9e2a-1b5c8d7f3a64", false},
      {" 7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a64", false},
      {"7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a6g", false},
      {"7c3e9a21-4d6b-4f80-9e2a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_guid_text(c.text), c.guid) << c.text;
}

TEST(Catalogue, BuiltinClientsFollowTheBuildSettings) {
  // The values stand in the order Google ID, Google secret, Microsoft ID, Fastmail ID. The last
  // two carry stray white space on purpose, to show that it is trimmed before the shape is
  // checked.
  const BuildClientSettings set{"918273645501-abc.apps.googleusercontent.com", "GOCSPX-secret",
                                " 7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a64\n", "3f9c07db "};
  const BuildClientSettings absent{};
  // A setting that breaks its rule gives no client at all. Google needs both ID and secret,
  // Microsoft needs a GUID, and Fastmail allows up to 200 characters but no "/". Microsoft and
  // Fastmail clients come out with an empty secret.
  const struct {
    const char* name;
    BuildClientSettings settings;
    const char* provider;
    std::optional<BuiltinClient> client;
  } cases[] = {
      {"google", set, "google", BuiltinClient{"918273645501-abc.apps.googleusercontent.com", "GOCSPX-secret"}},
      {"microsoft trimmed", set, "microsoft", BuiltinClient{"7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a64", ""}},
      {"fastmail trimmed", set, "fastmail", BuiltinClient{"3f9c07db", ""}},
      {"asana never", set, "asana", std::nullopt},
      {"x never", set, "x", std::nullopt},
      {"google absent", absent, "google", std::nullopt},
      {"microsoft absent", absent, "microsoft", std::nullopt},
      {"fastmail absent", absent, "fastmail", std::nullopt},
      {"google without secret", BuildClientSettings{"id", "", "", ""}, "google", std::nullopt},
      {"microsoft not a guid", BuildClientSettings{"", "", "not-a-guid", ""}, "microsoft", std::nullopt},
      {"fastmail odd character", BuildClientSettings{"", "", "", "3f9c/07db"}, "fastmail", std::nullopt},
      {"fastmail too long", BuildClientSettings{"", "", "", std::string(201, 'a')}, "fastmail", std::nullopt},
      {"fastmail at the limit", BuildClientSettings{"", "", "", std::string(200, 'a')}, "fastmail",
       BuiltinClient{std::string(200, 'a'), ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_client_from(c.settings, c.provider), c.client) << c.name;
  // This build takes nothing from the repository.
  EXPECT_EQ(builtin_oauth_client("google").has_value(), !build_client_settings().google_client_id.empty());
}

// No problem means the ID may be saved. Google is checked by its ending, Asana by being digits,
// Microsoft by GUID shape, while x takes the text as it is.
TEST(Catalogue, OwnClientIdRules) {
  const struct {
    const char* provider;
    const char* id;
    std::optional<std::string> problem;
  } cases[] = {
      {"google", "1-x.apps.googleusercontent.com", std::nullopt},
      {"google", "1-x", "A Google client ID ends with .apps.googleusercontent.com."},
      {"asana", "1200", std::nullopt},
      {"asana", "12a", "A Asana client ID is a number."},
      {"microsoft", "7c3e9a21-4d6b-4f80-9e2a-1b5c8d7f3a64", std::nullopt},
      {"microsoft", "abc",
       "A Microsoft Application (client) ID looks like 00000000-0000-0000-0000-000000000000."},
      {"x", "anything", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(own_client_id_problem(*find_provider(c.provider), c.id), c.problem) << c.id;
  EXPECT_EQ(secret_still_needed(*find_provider("google")), "Saved the client ID. Google also needs the client secret.");
}

TEST(Catalogue, WhichClientNewSignInsUse) {
  const OAuthClientRow with_secret{"own", true};
  const OAuthClientRow without_secret{"own", false};
  const BuiltinClient builtin{"builtin", "s"};
  // The preference differs by provider: with both clients at hand, google takes the built-in one
  // and microsoft the user's own. A google or asana row without its secret doesn't count as a
  // client, so with no built-in one there is no source.
  const struct {
    const char* provider;
    std::optional<OAuthClientRow> own;
    std::optional<BuiltinClient> builtin;
    std::optional<ClientSource> source;
  } cases[] = {
      {"google", with_secret, builtin, ClientSource::builtin},
      {"google", with_secret, std::nullopt, ClientSource::own},
      {"google", without_secret, std::nullopt, std::nullopt},
      {"microsoft", without_secret, builtin, ClientSource::own},
      {"microsoft", std::nullopt, builtin, ClientSource::builtin},
      {"asana", without_secret, std::nullopt, std::nullopt},
      {"x", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_source(*find_provider(c.provider), c.own, c.builtin), c.source) << c.provider;
  }
}

// The client an account's renewal must use, read from a real store and keychain.
class OwnClients : public ::testing::Test {
 protected:
  // The service gets its built-in clients from the lambda, so results don't depend on the settings
  // of this build. backend_ is kept so that a test can add secrets or lock the keychain after the
  // service exists.
  OwnClients() {
    backend_ = std::make_shared<testing::FakeSecretBackend>();
    service_ = std::make_shared<AccountService>(
        fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)), find_provider,
        [this](std::string_view provider) -> std::optional<BuiltinClient> {
          if (provider == "google") return BuiltinClient{"builtin-google", "builtin-secret"};
          if (provider == "microsoft") return BuiltinClient{"builtin-ms", ""};
          return std::nullopt;
        },
        http_client(true));
  }
  // Writes only the database row. has_secret is merely what the row claims; the secret itself must
  // be put into backend_ separately. The values go straight into the SQL text, so they must not
  // contain a single quote.
  void own(std::string_view provider, std::string_view id, bool has_secret) {
    ASSERT_TRUE(fixture_.access().db().exec(
        fmt::format("INSERT INTO oauth_clients VALUES ('{}', '{}', {})", provider, id, has_secret ? 1 : 0)));
  }
  // account_client is the client ID the account signed in with, which the renewal has to find
  // again among the user's own client and the built-in one.
  std::expected<OwnClient, std::string> renewal(std::string_view provider, std::string_view account_client) {
    return needs_own_client_message(*service_, *find_provider(provider), account_client);
  }
  // Declared first, so it is destroyed last, after the service that was given its store.
  testing::StoreFixture fixture_;
  std::shared_ptr<testing::FakeSecretBackend> backend_;
  std::shared_ptr<AccountService> service_;
};

TEST_F(OwnClients, RenewalClientOrSentence) {
  own("google", "own-google", true);
  backend_->put(kKeychainService, "pipelines-client-google", "own-secret");
  own("microsoft", "own-ms", false);
  own("asana", "own-asana", true);  // its secret is gone from the keychain
  own("x", "own-x", true);          // likewise, but X needs none

  // The account's own client ID decides, not the preference for new sign-ins: google has both
  // clients here and each ID gets its matching secret. An ID that matches neither means a new
  // sign-in.
  EXPECT_EQ(renewal("google", "own-google"), (OwnClient{"own-google", "own-secret"}));
  EXPECT_EQ(renewal("google", "builtin-google"), (OwnClient{"builtin-google", "builtin-secret"}));
  EXPECT_EQ(renewal("google", "someone-else").error(),
            "The Google OAuth client changed since this account signed in. Sign in again.");
  EXPECT_EQ(renewal("microsoft", "own-ms"), (OwnClient{"own-ms", std::nullopt}));
  EXPECT_EQ(renewal("microsoft", "builtin-ms"), (OwnClient{"builtin-ms", std::nullopt}));
  EXPECT_EQ(renewal("asana", "own-asana").error(),
            "Your Asana client secret is missing from the keyring. Enter it again in Settings → Accounts.");
  EXPECT_EQ(renewal("x", "own-x"), (OwnClient{"own-x", std::nullopt}));
  // With neither an own nor a built-in client there is nothing that could have changed, so the
  // sentence asks for a client instead.
  EXPECT_EQ(renewal("fastmail", "fm").error(),
            "To add a Fastmail account, enter your own OAuth client in Settings → Accounts first.");
  EXPECT_EQ(renewal("x", "other").error(), "The X OAuth client changed since this account signed in. Sign in again.");
}

TEST_F(OwnClients, AGoogleRowWithoutSecretIsNoOwnClient) {
  own("google", "own-google", false);
  // Success holding no client differs from an error: the row was read but doesn't count. The
  // renewal below is then left with builtin-google, which doesn't match own-google.
  auto own = own_client_with_secret(*service_, *find_provider("google"));
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, std::nullopt);
  EXPECT_EQ(renewal("google", "own-google").error(),
            "The Google OAuth client changed since this account signed in. Sign in again.");
}

TEST_F(OwnClients, ALockedKeyringIsNotAMissingSecret) {
  own("asana", "own-asana", true);
  own("x", "own-x", true);
  // The asana secret is present before the keychain is locked, so the failure can only come from
  // the lock. x has no item at all and must still give the same answer.
  backend_->put(kKeychainService, "pipelines-client-asana", "s");
  backend_->set_unavailable(true);
  EXPECT_EQ(renewal("asana", "own-asana").error(), kSignInKeyringUnavailable);
  // Not used without its secret either: the secret may well be there.
  EXPECT_EQ(renewal("x", "own-x").error(), kSignInKeyringUnavailable);
}

TEST(OwnClientsClosed, StoreSentences) {
  auto service = std::make_shared<AccountService>(
      PipelinesStore::unavailable("gone"),
      SecretStore(std::make_shared<Keychain>(std::make_shared<testing::FakeSecretBackend>())), find_provider,
      BuiltinClientLookup{}, http_client(true));
  // The caller gets the general sentence, not the reason "gone" that the store was opened with.
  EXPECT_EQ(oauth_client_for_provider(*service, "google").error(), "Pipelines are unavailable.");
}

}  // namespace
}  // namespace vantrel
