// Adding a mail account through the dispatcher, as the page does, against
// the rig's Dovecot and Postfix and the real keyring: what the database and
// the keyring hold afterwards, and that nothing is left when a step fails.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/mail_accounts.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/database.hpp"
#include "platform/ipc.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/fake_app.hpp"
#include "support/live_keyring.hpp"
#include "support/mail_rig.hpp"
#include "support/page_commands.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

// Adds mail accounts through the page's command on a fake app whose account service pairs a
// fixture store with the real secret service. SetUp points the public mail hosts and Bridge's
// local ports at the rig's TLS ports before any sign-in runs, and TearDown clears those routes.
// Each test goes in through add(), then reads the outcome from outside the program: sqlite()
// queries the database file with the sqlite3 tool, and item_of() looks up the keyring item under
// the name derived from the account's id.
class MailSignInRig : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = testing::mail_rig();
    ASSERT_TRUE(rig_) << "run this program inside tests/mail/rig";
    // gtest still calls TearDown after a skip or a fatal failure in SetUp, so the routes are
    // cleared on those paths too.
    if (rig_->smtp_port == 0) GTEST_SKIP() << "the rig runs Postfix as root only";
    const std::string ca = rig_->pem("ca");
    testing::route_host("imap.vantrel.test", 993, rig_->imaps_port, ca);
    testing::route_host("smtp.vantrel.test", 465, rig_->smtps_port, ca);
    // Bridge's usual ports on this computer, where the rig plays Bridge.
    testing::route_mail_host("127.0.0.1", 1143, "127.0.0.5", rig_->imaps_port, ca);
    testing::route_mail_host("127.0.0.1", 1025, "127.0.0.5", rig_->smtps_port, ca);
    auto pipelines = std::make_shared<Pipelines>();
    pipelines->store = fixture_.shared();
    pipelines->accounts = std::make_shared<AccountService>(
        fixture_.shared(), SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
        find_provider, [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; },
        http_client(true));
    app_.manage(pipelines);
    app_.add_window("main");
  }
  void TearDown() override { testing::clear_routes(); }

  platform::CommandAnswer add(const Json& sign_in, std::string password,
                              std::optional<std::string> certificate = std::nullopt) {
    Json args = {{"signIn", sign_in}, {"password", password}};
    // Without a certificate the key is left out of the arguments altogether, not sent as null.
    if (certificate) args["certificatePath"] = *certificate;
    return testing::call_page_command(app_, "pipelines_add_mail_account", args);
  }
  std::string sqlite(const std::string& sql) const {
    // The SQL stands in double quotes for the shell, so a query may hold single-quoted values but
    // no double quotes. A command that fails yields text no expectation matches, so it can't pass
    // for an empty table.
    return testing::run_command("sqlite3 '" + (fixture_.dir() / kPipelinesDatabaseFile).string() + "' \"" + sql +
                                "\"")
        .value_or("sqlite3 failed");
  }
  Json typed_sign_in() const {
    // The IMAP host has capitals and a trailing dot, and the login differs from the address. The
    // test can then tell a normalised host from the typed one, and the login from the address.
    return {{"preset", "custom"},
            {"address", "mailtest@vantrel.test"},
            {"typed",
             {{"imap", {{"host", "IMAP.vantrel.test."}, {"port", 993}, {"security", "tls"}}},
              {"smtp", {{"host", "smtp.vantrel.test"}, {"port", 465}, {"security", "tls"}}},
              {"login", rig_->user}}}};
  }
  std::optional<Json> item_of(std::string_view id) const {
    auto text = testing::secret_tool_lookup(kKeychainService, account_item_name(id));
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }

  const testing::MailRig* rig_ = nullptr;
  testing::StoreFixture fixture_;
  testing::FakeApp app_;
};

TEST_F(MailSignInRig, TypedServersAreProvenThenStoredInTheDatabaseAndTheKeyring) {
  // The wrong password goes first, while the table is still empty, so a count of 0 shows that the
  // refused attempt wrote no row.
  auto refused = add(typed_sign_in(), "not-the-password");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "imap.vantrel.test didn't accept that address and password. Check the address, and paste the password "
            "again (an app password, if your provider uses them).");
  EXPECT_EQ(sqlite("SELECT count(*) FROM accounts"), "0\n");

  // The spaces around the password must be gone by the time it is stored: the keyring's
  // accessToken is compared with the bare one.
  auto added = add(typed_sign_in(), "  " + rig_->password + " ");
  ASSERT_TRUE(added) << added.error();
  const Json account = Json::parse(platform::answer_text(*added));
  const std::string id = account["id"].get<std::string>();
  EXPECT_EQ(sqlite("SELECT provider, subject, email, scopes, client_id FROM accounts WHERE id = '" + id + "'"),
            "mail|mailtest@vantrel.test|imap.vantrel.test|mailtest@vantrel.test|mail:custom|mail-password\n");
  auto item = item_of(id);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["accessToken"], rig_->password);
  EXPECT_EQ((*item)["mail"]["imap"]["host"], "imap.vantrel.test");
  EXPECT_EQ((*item)["mail"]["imapLogin"], rig_->user);
}

TEST_F(MailSignInRig, BridgeOnTypedPortsPinsTheChosenCertificate) {
  const Json sign_in = {{"preset", "proton"},
                        {"address", "mailtest@proton.me"},
                        {"typed",
                         {{"imap", {{"host", "ignored"}, {"port", 1143}, {"security", "tls"}}},
                          {"smtp", {{"host", "ignored"}, {"port", 1025}, {"security", "tls"}}},
                          {"login", "ignored"}}}};
  // The same sign-in is tried first without a certificate, which must end in the request to choose
  // one.
  auto without = add(sign_in, rig_->password);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(),
            "Choose the certificate Bridge exported (Settings → Advanced settings → Export TLS certificates → "
            "cert.pem).");
  // Bridge logs in with the whole address; the rig's Dovecot with the part before the at sign.
  auto added = add(sign_in, rig_->password, (rig_->dir / "tls" / "bridge.pem").string());
  ASSERT_TRUE(added) << added.error();
  const Json account = Json::parse(platform::answer_text(*added));
  auto item = item_of(account["id"].get<std::string>());
  ASSERT_TRUE(item);
  // The keyring holds the certificate itself as base64 of its DER bytes, not the path that was
  // passed in.
  EXPECT_EQ((*item)["mail"]["pinnedCert"], base64_encode(rig_->der("bridge")));
  EXPECT_EQ((*item)["mail"]["imap"]["host"], "127.0.0.1");
  EXPECT_EQ((*item)["mail"]["imap"]["port"], 1143);
  EXPECT_EQ(sqlite("SELECT subject FROM accounts"), "mailtest@proton.me|127.0.0.1\n");
}

TEST_F(MailSignInRig, AKeyringThatCantStoreLeavesNoAccount) {
  testing::stop_secret_service();
  auto added = add(typed_sign_in(), rig_->password);
  // Restarted before anything is asserted: a fatal assertion returns at once and would leave the
  // tests that follow without a keyring.
  testing::restart_secret_service();
  Keychain probe(platform::make_secret_service_backend());
  // The restarted service may not answer at once, so a probe write is repeated up to 100 times
  // with 50 ms between tries, about 5 seconds of waiting at most.
  for (int i = 0; i < 100 && !probe.write("pipelines-probe", "x"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)probe.write("pipelines-probe", std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_EQ(sqlite("SELECT count(*) FROM accounts"), "0\n");
}

}  // namespace
}  // namespace vantrel
