// The mailbox service: every mail step's request for an IMAP/SMTP account
// comes here through the host. Each account has a slot with a queue served by
// one task at a time, so its requests run in arrival order on one logged-in
// session that is reused for 20 s and logged out when idle that long;
// accounts run side by side on a small pool of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/task_pool.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/mailbox/operations.hpp"
#include "pipelines/mailbox/smtp.hpp"

namespace vantrel {

inline constexpr char kMailNotMailAccount[] = "That isn't an email account.";
inline constexpr char kMailNeedsPassword[] = "{} needs a new password (Pipelines → Accounts).";  // the address
inline constexpr char kMailPasswordMissing[] =
    "Its password is missing from the keyring. Paste it again (Pipelines → Accounts).";
inline constexpr char kMailPinnedNotLocal[] = "A pinned certificate is only used for Proton Mail Bridge on this computer.";
inline constexpr char kMailPinnedDamaged[] = "The saved Bridge certificate is damaged. Choose it again.";
inline constexpr char kMailPasswordRefused[] =
    "{} didn't accept the password any more (it was changed or deleted). Vantrel stopped trying so the account isn't "
    "locked; paste a new one.";  // the preset's name
inline constexpr char kMailServerName[] = "The mail server";
inline constexpr std::size_t kMailboxThreads = 4;

struct MailAccountSettings {
  MailSettings settings;
  std::string password;
};

// An account's settings and password, or the failure the caller sees (a
// sentence, status 401).
std::expected<MailAccountSettings, std::string> mail_account_settings(const AccountService& accounts,
                                                                      std::string_view account_id);
// The DER bytes of the account's pinned Bridge certificate, when it has one.
std::expected<std::optional<std::string>, MailError> pinned_bridge_certificate(const MailSettings& settings);
// Empties the stored password and marks the account for a new sign-in.
void forget_refused_mail_password(const AccountService& accounts, std::string_view account_id, std::uint64_t now_ms);

// The host's failure for a mail error: its status and wait by kind.
MailFailure mail_failure(const MailError& error);

struct MailboxOptions {
  ImapLimits imap;
  SmtpLimits smtp;
  std::size_t threads = kMailboxThreads;
};

class MailboxPool {
 public:
  MailboxPool(std::shared_ptr<AccountService> accounts, Clock& clock, MailboxOptions options = {});
  MailboxPool(std::shared_ptr<AccountService> accounts, std::shared_ptr<Clock> clock, MailboxOptions options = {});
  // Requests still queued are dropped, so their callers hear of the shutdown.
  ~MailboxPool();
  MailboxPool(const MailboxPool&) = delete;
  MailboxPool& operator=(const MailboxPool&) = delete;

  // Sessions opened so far on the account's slot.
  std::uint64_t logins(std::string_view account_id);
  // Whether the account's slot holds a session now.
  bool has_session(std::string_view account_id);

 private:
  friend void serve_mailbox_request(MailboxPool& pool, std::string account_id, MailboxRequest request,
                                    AnswerSender<MailAnswer> answer);
  struct Entry;
  using Job = std::function<void(Entry&)>;

  std::shared_ptr<Entry> account_slot(std::string_view account_id);
  void enqueue(const std::shared_ptr<Entry>& entry, Job job);
  void drain(const std::shared_ptr<Entry>& entry);
  void after_request(Entry& entry, PoolSlot& slot);
  void reap_idle_session(const std::shared_ptr<Entry>& entry);
  void watch_idle();
  void serve(Entry& entry, std::string_view account_id, const MailboxRequest& request,
             AnswerSender<MailAnswer>& answer);

  std::shared_ptr<AccountService> accounts_;
  std::shared_ptr<Clock> clock_owner_;
  Clock& clock_;
  MailboxOptions options_;
  std::mutex mutex_;  // the map, the idle marks and stopping
  std::condition_variable idle_changed_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> slots_;
  bool stopping_ = false;
  std::uint64_t idle_generation_ = 0;  // moves whenever a slot's idle mark changes
  std::unique_ptr<BlockingPool> tasks_;
  std::thread idle_watch_;
};

// The task the host's mail_request starts: answers exactly once.
void serve_mailbox_request(MailboxPool& pool, std::string account_id, MailboxRequest request,
                           AnswerSender<MailAnswer> answer);

// What start-up puts in the host's mailbox_sender slot.
MailboxSender mailbox_sender(std::shared_ptr<MailboxPool> pool);

}  // namespace vantrel
