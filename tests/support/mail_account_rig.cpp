/*
 * Gives each test a connected mail account on live servers, with ways to send requests through the
 * program's own layers and to check the result from the server's side. SetUp routes made-up host
 * names to the rig's ports, then builds the account service, the pool on top of it and a host that
 * is given the pool's sender; TearDown lets go of host and pool before it clears the routes.
 * Requests from ask() pass through the host, while the doveadm and log helpers look at Dovecot
 * directly. use() moves the account to a scripted server by writing its credential anew.
 */
#include "support/mail_account_rig.hpp"
#include "support/test_budget.hpp"

#include <fstream>
#include <thread>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  // Steps on by one character, not by the word's length: "aa" is counted twice in "aaa", at 0 and
  // at 1.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

MailboxOptions quick_mailbox_options() {
  MailboxOptions options;
  options.imap.step = 10s;
  options.imap.fetch = 30s;
  options.imap.logout = 2s;
  options.smtp.step = 10s;
  options.smtp.transaction = 10s;
  options.smtp.quit = 2s;
  return options;
}

// Dovecot's ".in" files hold what the client sent. Taken before a session, the set serves as the
// `before` of rawlog_commands.
std::set<std::filesystem::path> rawlog_inputs(const MailRig& rig) {
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(rig.dir / "rawlog")) {
    if (entry.path().extension() == ".in") files.insert(entry.path());
  }
  return files;
}

void MailAccountRig::SetUp() {
  rig_ = mail_rig();
  // A failure here leaves SetUp and skips the test's body, but TearDown still runs, with `pool_`
  // and `host_` empty.
  ASSERT_TRUE(rig_) << "run this program inside tests/mail/rig";
  const std::string ca = rig_->pem("ca");
  route_host("imap.vantrel.test", 993, rig_->imaps_port, ca);
  route_host("imap.vantrel.test", 143, rig_->imap_port, ca);
  route_host("smtp.vantrel.test", 465, rig_->smtps_port, ca);
  route_host("smtp.vantrel.test", 587, rig_->smtp_port, ca);
  service_ = std::make_shared<AccountService>(
      fixture_.shared(), SecretStore(std::make_shared<Keychain>(platform::make_secret_service_backend())),
      find_provider, [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; },
      http_client(true));
  // The test's name is the account's id and part of its folder's name, which keeps the tests of a
  // suite apart on the shared rig.
  account_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  add_account(account_, rig_settings(), rig_->password);
  pool_ = std::make_shared<MailboxPool>(service_, clock_, quick_mailbox_options());
  host_ = std::make_shared<PipelineHost>(fixture_.shared(), clock_);
  // Connects the host to the pool; without it ask() would have no mailbox behind it.
  host_->slots().mailbox_sender.set(mailbox_sender(pool_));
}

void MailAccountRig::TearDown() {
  // The host goes first because its slot holds a sender made from the pool.
  host_.reset();
  pool_.reset();
  clear_routes();
}

MailSettings MailAccountRig::rig_settings() const {
  MailSettings settings;
  settings.preset = "custom";
  settings.address = "mailtest@vantrel.test";
  settings.imap = Server{"imap.vantrel.test", 993, MailSecurity::tls};
  settings.smtp = Server{"smtp.vantrel.test", 465, MailSecurity::tls};
  settings.imap_login = rig_->user;
  settings.smtp_login = rig_->user;
  return settings;
}

// use() calls this again for the same id to point the account elsewhere. A failed ASSERT_TRUE
// returns from this function only; the calling test goes on.
void MailAccountRig::write_credential(const std::string& id, const MailSettings& settings,
                                      std::string_view password) {
  MailCredential credential;
  credential.core = OAuthCredential{kMailPassword, std::string(password), std::nullopt, UINT64_MAX,
                                    "mail:" + settings.preset, settings.address, std::nullopt};
  credential.mail = settings;
  ASSERT_TRUE(service_->secrets().set(account_item_name(id), mail_credential_json(credential)));
}

// The row says 'connected' from the start, so no sign-in takes place. If the insert fails, the
// password isn't written either.
void MailAccountRig::add_account(const std::string& id, const MailSettings& settings, std::string_view password) {
  ASSERT_TRUE(fixture_.access().db().exec(fmt::format(
      "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
      "updated_ms) VALUES ('{}', 'mail', 'mailtest@vantrel.test|imap.vantrel.test', 'Rig', 'mailtest@vantrel.test', "
      "'mail:{}', 'connected', 'mail-password', 1, 1)",
      id, settings.preset)));
  write_credential(id, settings, password);
}

// Goes as JSON through the host instead of straight to the pool, so the encoding of requests is
// exercised too.
MailAnswer MailAccountRig::ask(const MailboxRequest& request) {
  return host_->mail_request(account_, mailbox_request_json(request));
}

std::string MailAccountRig::doveadm(std::string_view arguments) const {
  // A failure becomes readable text, so the test's comparison fails and shows why.
  return rig_->doveadm_for_user(arguments).value_or("doveadm failed");
}

std::string MailAccountRig::folder_with(int count) {
  const std::string folder = "T-" + account_;
  (void)run_command(fmt::format("{} mailbox create -u {} '{}'", rig_->doveadm, rig_->user, folder));
  for (int i = 1; i <= count; ++i) {
    save(folder, fmt::format("Message-ID: <m{}@rig.test>\r\nSubject: {}\r\n\r\nBody {}.\r\n", i, i, i));
  }
  return folder;
}

void MailAccountRig::save(const std::string& folder, const std::string& message) {
  TempDir dir;
  const auto file = dir.path() / "message.eml";
  // The unnamed stream closes at the end of this statement, so the file is complete before doveadm
  // reads it. Going through a file also keeps the message out of the shell's quoting.
  std::ofstream(file, std::ios::binary) << message;
  ASSERT_TRUE(
      run_command(fmt::format("{} save -u {} -m '{}' < '{}'", rig_->doveadm, rig_->user, folder, file.string())));
}

std::string MailAccountRig::flow(std::string_view command, std::string_view arguments) const {
  return run_command(fmt::format("{} -f flow {} -u {} {}", rig_->doveadm, command, rig_->user, arguments))
      .value_or("doveadm failed");
}

std::string MailAccountRig::log() const { return slurp(rig_->dir / "dovecot.log"); }

// Counts over the whole log, so log-ins of earlier tests on the same rig are included; compare
// with a count taken beforehand.
std::size_t MailAccountRig::logins() const { return occurrences(log(), "Login: user=<" + rig_->user + ">"); }

std::size_t MailAccountRig::logins_once(std::size_t expected) const {
  testing::wait_until([&] { return logins() >= expected; });
  // Counted again whether or not the wait succeeded, so a failed expectation shows the real
  // number.
  return logins();
}

void MailAccountRig::end_session() {
  // Moves the fake clock, so the session becomes idle without a real delay; the wait then covers
  // the log-out itself.
  clock_.advance(20s);
  testing::wait_until([&] { return !pool_->has_session(account_); });
}

// Only the IMAP host changes: port 993 stays and matches the route, and SMTP remains on the rig.
// The server must present certificate(), whose authority the route carries.
void MailAccountRig::use(ScriptServer& server) {
  route_host("imap.scripted.test", 993, server.port(), certificate().ca_pem);
  MailSettings settings = rig_settings();
  settings.imap.host = "imap.scripted.test";
  write_credential(account_, settings, "pw");
}

const TestCertificate& MailAccountRig::certificate() {
  // Made once in a process, so scripted servers and routes share one authority.
  static const TestCertificate made = make_test_certificate({"imap.scripted.test"});
  return made;
}

std::vector<ScriptStep> MailAccountRig::logged_in(std::vector<ScriptStep> rest) {
  // The tags F1, A0001 and A0002 must match those the client sends, in this order. `rest` takes
  // over after the A0002 answer.
  std::vector<ScriptStep> script = {start_tls(),  send("* OK hi\r\n"), read_line(),
                                    send("* CAPABILITY IMAP4rev1\r\nF1 OK\r\n"), read_line(),
                                    send("A0001 OK\r\n"), read_line(), send("A0002 OK\r\n")};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

std::string MailAccountRig::rawlog_commands(const std::set<std::filesystem::path>& before) const {
  std::string commands;
  for (const auto& file : rawlog_inputs(*rig_)) {
    if (before.contains(file)) continue;
    std::istringstream lines(slurp(file));
    // Cuts up to the first space: "1700.5 A1 NOOP" gives "A1 NOOP". Without a space, npos + 1
    // wraps to 0 and the line is kept whole.
    for (std::string line; std::getline(lines, line);) commands += line.substr(line.find(' ') + 1) + "\n";
  }
  return commands;
}

}  // namespace vantrel::testing
