/*
 * Runs mailbox requests on worker threads, one at a time for each account's queue, so that an IMAP
 * session can be kept for the next request. A request arrives as JSON, is read, queued on its
 * account's entry and run by drain and serve, which fetch the settings and pinned certificate,
 * carry it out and send the answer; a request for the address skips the queue. A watcher thread
 * has idle sessions closed through the same queue. The pool's mutex guards the table of entries
 * and what the watcher reads, and each entry's own mutex guards its queue.
 */
#include "pipelines/mailbox/pool.hpp"

#include <deque>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/mailbox/pem.hpp"

namespace vantrel {
namespace {
namespace mailbox_pool_detail {

constexpr std::uint64_t kBusyWaitMs = 60'000;

// Gives an HTTP-style status for the failure, with 0 for a lost connection; retryable_status then
// decides from that number alone whether to retry.
std::uint16_t status_of(MailErrorKind kind) {
  switch (kind) {
    case MailErrorKind::sign_in_refused:
      return 401;
    case MailErrorKind::try_later:
      return 429;
    case MailErrorKind::connection_lost:
      return 0;
    case MailErrorKind::certificate_problem:
      return 495;
    case MailErrorKind::not_secure:
      return 426;
    case MailErrorKind::not_found:
      return 404;
    case MailErrorKind::unsupported:
      return 501;
    case MailErrorKind::other:
      break;
  }
  return 400;
}

// The run engine's rule: no answer, a time-out, a busy server, a server fault.
bool retryable_status(std::uint16_t status) {
  // Of the values status_of returns, only 0 and 429 pass: 501 is excluded by name, and 495 lies
  // below the range.
  return status == 0 || status == 408 || status == 429 || (status >= 500 && status <= 599 && status != 501);
}

// For failures of mail_account_settings, which come before any connection is tried, so nothing can
// have been acted on.
MailFailure refusal(std::string message) { return MailFailure{std::move(message), false, 401, std::nullopt, false}; }

}  // namespace mailbox_pool_detail
}  // namespace

using namespace mailbox_pool_detail;

struct MailboxPool::Entry {
  std::string account_id;
  std::mutex mutex;  // the queue and serving
  std::deque<Job> queue;
  bool serving = false;
  PoolSlot slot;  // only the serving task touches it
  // Under the pool's mutex: when the slot's session became idle, for the idle watch.
  std::optional<Clock::Monotonic> idle_since;
  // Also under the pool's mutex, as are the two fields below. Those are copies of the slot's state
  // made by after_request, so that logins() and has_session() needn't read the slot while a
  // request is using it.
  bool reap_queued = false;
  std::uint64_t logins = 0;
  bool has_session = false;
};

MailFailure mail_failure(const MailError& error) {
  MailFailure failure;
  failure.message = error.message;
  failure.status = status_of(error.kind);
  failure.retryable = retryable_status(failure.status);
  if (error.kind == MailErrorKind::try_later) failure.wait_ms = kBusyWaitMs;
  // A connection can drop after the server has carried out the command, so such a failure is both
  // retryable and possibly done already. The SMTP case is recognised by its exact text, so adding
  // words to that message would break the match.
  failure.may_have_acted = error.kind == MailErrorKind::connection_lost || error.message == kSmtpMaybeSent;
  return failure;
}

std::expected<MailAccountSettings, std::string> mail_account_settings(const AccountService& accounts,
                                                                      std::string_view account_id) {
  auto account = account_by_id(accounts, account_id);
  if (!account) return std::unexpected(account.error());
  if (account->provider != "mail") return std::unexpected(kMailNotMailAccount);
  if (account->needs_relogin) {
    std::string sentence = fmt::format(kMailNeedsPassword, account->email);
    if (account->status_message && !account->status_message->empty()) sentence += " " + *account->status_message;
    return std::unexpected(std::move(sentence));
  }
  auto stored = parse_mail_credential(accounts.secrets(), account_id);
  // A keyring that can't answer says nothing about the password.
  if (!stored) return std::unexpected(kSignInKeyringUnavailable);
  // The outer result says whether the keyring could be read, the inner one whether it holds an
  // entry.
  if (!*stored) return std::unexpected(kMailPasswordMissing);
  // The mail password is kept in access_token. forget_refused_mail_password leaves the entry in
  // place with this emptied, which is caught here even if the account isn't marked.
  if ((*stored)->core.access_token.empty()) return std::unexpected(fmt::format(kMailNeedsPassword, account->email));
  return MailAccountSettings{std::move((*stored)->mail), std::move((*stored)->core.access_token)};
}

// A success holding nullopt means no certificate is pinned; one that is pinned but unusable is an
// error, so it never passes for an absent one.
std::expected<std::optional<std::string>, MailError> pinned_bridge_certificate(const MailSettings& settings) {
  if (!settings.pinned_cert) return std::nullopt;
  // Both servers must be written as exactly this address; "localhost" is refused too.
  if (settings.imap.host != "127.0.0.1" || settings.smtp.host != "127.0.0.1") {
    return std::unexpected(MailError{kMailPinnedNotLocal, MailErrorKind::not_secure});
  }
  const std::string& text = *settings.pinned_cert;
  std::optional<std::string> der;
  if (text.find("-----BEGIN") != std::string::npos) {
    if (auto pem = first_pem_certificate(text)) der = std::move(*pem);
  } else {
    der = base64_decode(text);
  }
  // Both forms meet here: PEM without a usable certificate and base64 that doesn't decode give the
  // same error, and the PEM reader's own sentence is dropped.
  if (!der || der->empty()) return std::unexpected(MailError{kMailPinnedDamaged, MailErrorKind::certificate_problem});
  return der;
}

// Empties the stored password but writes the rest of the entry back, mail settings included, then
// marks the account as needing sign-in.
void forget_refused_mail_password(const AccountService& accounts, std::string_view account_id, std::uint64_t now_ms) {
  auto account = account_by_id(accounts, account_id);
  if (!account) return;
  if (auto stored = parse_mail_credential(accounts.secrets(), account_id); stored && *stored) {
    MailCredential emptied = std::move(**stored);
    emptied.core.access_token.clear();
    (void)accounts.secrets().set(account_item_name(account_id), mail_credential_json(emptied));
  }
  if (account->needs_relogin) return;
  const MailPreset* preset = nullptr;
  if (!account->scopes.empty() && account->scopes.front().starts_with("mail:")) {
    // Drops the five characters of "mail:", so a scope of "mail:example" looks up "example".
    // Without a match the message uses the general server name.
    preset = app_password_page(std::string_view(account->scopes.front()).substr(5));
  }
  const std::string name = preset ? std::string(preset->name) : std::string(kMailServerName);
  mark_needs_sign_in(accounts, *account, fmt::format(kMailPasswordRefused, name), now_ms);
}

MailboxPool::MailboxPool(std::shared_ptr<AccountService> accounts, Clock& clock, MailboxOptions options)
    : accounts_(std::move(accounts)),
      clock_(clock),
      options_(std::move(options)),
      tasks_(std::make_unique<BlockingPool>("mailbox", std::max<std::size_t>(options_.threads, 1))) {
  idle_watch_ = std::thread([this] { watch_idle(); });
}

MailboxPool::MailboxPool(std::shared_ptr<AccountService> accounts, std::shared_ptr<Clock> clock,
                         MailboxOptions options)
    : MailboxPool(std::move(accounts), *clock, std::move(options)) {
  // The watcher is already running on this clock; until this move the parameter keeps it alive,
  // and afterwards the member does.
  clock_owner_ = std::move(clock);
}

// The flag is set under the mutex so the watcher can't miss it between its check and its wait. The
// watcher is joined before tasks_ goes, because it queues work there.
MailboxPool::~MailboxPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  idle_changed_.notify_all();
  if (idle_watch_.joinable()) idle_watch_.join();
  tasks_.reset();
}

std::uint64_t MailboxPool::logins(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(account_id);
  return it == slots_.end() ? 0 : it->second->logins;
}

bool MailboxPool::has_session(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(account_id);
  return it != slots_.end() && it->second->has_session;
}

// Finding and creating happen under one lock, so two first requests for an account get the same
// entry and therefore the same queue.
std::shared_ptr<MailboxPool::Entry> MailboxPool::account_slot(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(account_id);
  if (it != slots_.end()) return it->second;
  auto entry = std::make_shared<Entry>();
  entry->account_id = std::string(account_id);
  slots_.emplace(std::string(account_id), entry);
  return entry;
}

// Keeps at most one drain running per entry. If two jobs reach an idle entry, the first turns
// serving on and spawns the drain, and the second is just added to the queue.
void MailboxPool::enqueue(const std::shared_ptr<Entry>& entry, Job job) {
  bool start = false;
  {
    std::lock_guard lock(entry->mutex);
    entry->queue.push_back(std::move(job));
    start = !entry->serving;
    entry->serving = true;
  }
  if (start) tasks_->spawn([this, entry] { drain(entry); });
}

void MailboxPool::drain(const std::shared_ptr<Entry>& entry) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(entry->mutex);
      // Seeing the queue empty and clearing serving must share one lock. Otherwise a job added in
      // between would find serving still true, spawn nothing and be left waiting.
      if (entry->queue.empty()) {
        entry->serving = false;
        return;
      }
      job = std::move(entry->queue.front());
      entry->queue.pop_front();
    }
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    // Dropped unrun at shutdown: its caller hears that Vantrel is shutting down.
    if (!stopping) job(*entry);
    // Needed for reaping jobs, which don't go through serve; after a served request it repeats the
    // same values.
    after_request(*entry, entry->slot);
  }
}

void MailboxPool::after_request(Entry& entry, PoolSlot& slot) {
  {
    std::lock_guard lock(mutex_);
    entry.logins = slot.logins;
    entry.has_session = slot.session.has_value();
    entry.idle_since = slot.session ? slot.last_used : std::nullopt;
    // Tells the waiting watcher that its computed due time may be out of date.
    ++idle_generation_;
  }
  idle_changed_.notify_all();
}

void MailboxPool::reap_idle_session(const std::shared_ptr<Entry>& entry) {
  // Queued because only the serving task may touch the slot. The age is checked again, since a
  // request ahead in the queue may have used the session: idle from 0 s and ripe at 20 s, but used
  // until 21 s, it stays and is next due at 41 s.
  enqueue(entry, [this](Entry& held) {
    PoolSlot& slot = held.slot;
    if (slot.last_used && clock_.monotonic() - *slot.last_used >= kSessionReuse && slot.session) {
      auto session = std::move(*slot.session);
      // Moving out of an optional leaves it engaged, so without the reset the slot would still
      // claim a session.
      slot.session.reset();
      logout_imap_session(std::move(session), options_.imap);
    }
  });
}

void MailboxPool::watch_idle() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The earliest moment a session reaches 20 s of idleness.
    std::optional<Clock::Monotonic> due;
    std::vector<std::shared_ptr<Entry>> ripe;
    const auto now = clock_.monotonic();
    for (auto& [id, entry] : slots_) {
      if (!entry->idle_since || entry->reap_queued) continue;
      const auto at = *entry->idle_since + kSessionReuse;
      if (at <= now) {
        ripe.push_back(entry);
      } else if (!due || at < *due) {
        due = at;
      }
    }
    for (auto& entry : ripe) {
      entry->reap_queued = true;
      // Cleared so that one idle spell is queued once; after_request sets it again if the session
      // survives.
      entry->idle_since.reset();
    }
    if (!ripe.empty()) {
      lock.unlock();
      for (auto& entry : ripe) reap_idle_session(entry);
      lock.lock();
      for (auto& entry : ripe) entry->reap_queued = false;
      // The lock was released meanwhile, so the table, the time and stopping_ are all looked at
      // afresh.
      continue;
    }
    // Rounded up, so 1.2 ms becomes 2 ms; rounding down would wake the loop before the session is
    // due. With nothing idle it sleeps an hour or until a change.
    const auto wait = due ? std::chrono::ceil<std::chrono::milliseconds>(*due - now)
                          : std::chrono::milliseconds(3'600'000);
    const std::uint64_t seen = idle_generation_;
    clock_.wait_for(lock, idle_changed_, wait, [&] { return stopping_ || idle_generation_ != seen; });
  }
}

// Runs on the entry's serving task, so it uses the slot without a lock. Settings are read anew for
// each request, and every path sends one answer.
void MailboxPool::serve(Entry& entry, std::string_view account_id, const MailboxRequest& request,
                        AnswerSender<MailAnswer>& answer) {
  PoolSlot& slot = entry.slot;
  const std::uint64_t started_ms = clock_.now_ms();
  auto account = mail_account_settings(*accounts_, account_id);
  if (!account) {
    answer.send(std::unexpected(refusal(account.error())));
    return;
  }
  auto pinned = pinned_bridge_certificate(account->settings);
  if (!pinned) {
    answer.send(std::unexpected(mail_failure(pinned.error())));
    return;
  }
  const std::optional<std::string_view> pinned_view =
      *pinned ? std::optional<std::string_view>(**pinned) : std::nullopt;
  MailboxContext context{account->settings, account->password, pinned_view, clock_.monotonic(), options_.imap,
                         options_.smtp};
  auto result = run_mailbox_request(request, slot, context);
  if (!result) {
    const MailErrorKind kind = result.error().kind;
    if (kind == MailErrorKind::sign_in_refused) forget_refused_mail_password(*accounts_, account_id, started_ms);
    // Other failures leave the session in the slot for the next request.
    if ((kind == MailErrorKind::sign_in_refused || kind == MailErrorKind::connection_lost) && slot.session) {
      auto session = std::move(*slot.session);
      slot.session.reset();
      logout_imap_session(std::move(session), options_.imap);
    }
  }
  slot.last_used = clock_.monotonic();
  // Published before the answer goes out, so a caller that then asks logins() or has_session()
  // sees this request's effect.
  after_request(entry, slot);
  if (result) {
    answer.send(mailbox_reply_json(std::move(*result)));
  } else {
    answer.send(std::unexpected(mail_failure(result.error())));
  }
}

void serve_mailbox_request(MailboxPool& pool, std::string account_id, MailboxRequest request,
                           AnswerSender<MailAnswer> answer) {
  // The lambdas below aren't mutable, so a sender captured by value would be const; the pointer
  // still gives serve the plain reference it takes.
  auto shared_answer = std::make_shared<AnswerSender<MailAnswer>>(std::move(answer));
  if (std::holds_alternative<mailbox::Address>(request)) {
    // Answered from the settings alone; the slot is not touched.
    pool.tasks_->spawn([&pool, account_id = std::move(account_id), shared_answer] {
      auto account = mail_account_settings(*pool.accounts_, account_id);
      if (!account) {
        shared_answer->send(std::unexpected(refusal(account.error())));
      } else {
        shared_answer->send(mailbox_reply_json(mailbox::AddressReply{account->settings.address}));
      }
    });
    return;
  }
  auto entry = pool.account_slot(account_id);
  pool.enqueue(entry, [&pool, account_id = std::move(account_id), request = std::move(request),
                       shared_answer](MailboxPool::Entry& entry) {
    pool.serve(entry, account_id, request, *shared_answer);
  });
}

MailboxSender mailbox_sender(std::shared_ptr<MailboxPool> pool) {
  return [pool](std::string account, Json operation, AnswerSender<MailAnswer> answer) {
    auto request = read_mailbox_request(operation);
    if (!request) {
      // An unreadable request is answered at once with the reader's words and isn't retryable, as
      // the same JSON would fail again.
      answer.send(std::unexpected(MailFailure{request.error(), false, 400, std::nullopt, false}));
      return;
    }
    serve_mailbox_request(*pool, std::move(account), std::move(*request), std::move(answer));
  };
}

}  // namespace vantrel
