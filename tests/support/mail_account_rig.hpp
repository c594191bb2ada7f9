// A mail account on the rig's Dovecot and Postfix, reached as the program
// reaches it: the accounts service over a real store, the password in the
// real keyring (the rig runs under scripts/with-keyring), the mailbox pool
// and a host. Tests of the mailbox service and of the mail steps start here.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pipelines/accounts/accounts.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/mailbox/pool.hpp"
#include "support/fake_clock.hpp"
#include "support/mail_rig.hpp"
#include "support/script_server.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::testing {

// A whole file's bytes; empty when it can't be read.
std::string slurp(const std::filesystem::path& path);
// How often `word` stands in `text`, overlaps counted.
std::size_t occurrences(std::string_view text, std::string_view word);

// Short limits, so a server that stops answering ends a test quickly.
MailboxOptions quick_mailbox_options();

// The rawlog files of the sessions on the rig's 127.0.0.2 and 127.0.0.3.
std::set<std::filesystem::path> rawlog_inputs(const MailRig& rig);

class MailAccountRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // imap.vantrel.test:993 and smtp.vantrel.test:465, both over TLS.
  MailSettings rig_settings() const;
  void write_credential(const std::string& id, const MailSettings& settings, std::string_view password);
  void add_account(const std::string& id, const MailSettings& settings, std::string_view password);
  MailAnswer ask(const MailboxRequest& request);

  std::string doveadm(std::string_view arguments) const;
  // A folder of this test's own with `count` small messages, UIDs 1 to count.
  std::string folder_with(int count);
  void save(const std::string& folder, const std::string& message);
  // doveadm COMMAND -u USER ARGUMENTS with its flow output ("name=value").
  std::string flow(std::string_view command, std::string_view arguments) const;
  std::string log() const;
  std::size_t logins() const;
  // Dovecot's log process writes a login's line a moment after the session
  // began: the count once it reaches `expected` (or the test's budget ends).
  std::size_t logins_once(std::size_t expected) const;
  // The account's IMAP goes to a scripted server in place of Dovecot, for
  // answers Dovecot doesn't give; `logged_in` scripts the log-in before `rest`.
  void use(ScriptServer& server);
  static const TestCertificate& certificate();
  static std::vector<ScriptStep> logged_in(std::vector<ScriptStep> rest);
  // Lets the pool's idle check log the session out (so its rawlog is whole
  // and the next request reads the folders afresh), and waits for it.
  void end_session();
  // The commands of the rawlog sessions that are not in `before`, without their times.
  std::string rawlog_commands(const std::set<std::filesystem::path>& before) const;

  const MailRig* rig_ = nullptr;
  StoreFixture fixture_;
  FakeClock clock_;
  std::shared_ptr<AccountService> service_;
  std::string account_;
  std::shared_ptr<MailboxPool> pool_;
  std::shared_ptr<PipelineHost> host_;
};

}  // namespace vantrel::testing
