// The one shared state of the accounts subsystem. Start-up builds it when it
// opens the pipelines store; everything that works with accounts holds a
// counted reference. Besides the handles the account code needs, it owns the
// cache of derived tokens and the lock that lets one renewal or credential
// check run at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/task_pool.hpp"
#include "net/http_client.hpp"
#include "pipelines/accounts/aws_signing.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/kinds/set_once.hpp"
#include "pipelines/store/store.hpp"
#include "platform/keychain.hpp"

namespace vantrel {

struct Account;
class PipelineHost;
class PipelinesStore;

// Told every account after any of them changed.
using AccountsChangedCallback = std::function<void(const std::vector<Account>& accounts)>;
// Raises a desktop notice; never makes its caller wait.
using DesktopNoticeCallback = std::function<void(std::string_view title, std::string_view body)>;

// Hands a pasted sign-in code to the sign-in that waits for it; false when
// that sign-in has already stopped waiting.
using SignInCodeSender = std::function<bool(std::string code)>;

// A cached token counts only while it has more than this left.
inline constexpr std::uint64_t kTokenMarginMs = 60'000;
// Threads that run account requests at most; more wait their turn.
inline constexpr std::size_t kAccountTaskThreads = 16;

class AccountService {
 public:
  AccountService(std::shared_ptr<PipelinesStore> store, SecretStore secrets, ProviderLookup providers,
                 BuiltinClientLookup builtin_clients, HttpClient http);
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  PipelinesStore& store() const { return *store_; }
  const SecretStore& secrets() const { return secrets_; }
  const ProviderLookup& providers() const { return providers_; }
  const BuiltinClientLookup& builtin_clients() const { return builtin_clients_; }
  const HttpClient& http() const { return http_; }

  // Set once by start-up; until then each does nothing. A second value is dropped.
  bool set_accounts_changed(AccountsChangedCallback callback) { return accounts_changed_.set(std::move(callback)); }
  bool set_desktop_notice(DesktopNoticeCallback callback) { return desktop_notice_.set(std::move(callback)); }
  void accounts_changed(const std::vector<Account>& accounts) const;
  void desktop_notice(std::string_view title, std::string_view body) const;

  // Derived tokens, keyed "<account id>|…".
  std::optional<std::string> cached_token(std::string_view key, std::uint64_t now_ms) const;
  void cache_token(std::string key, std::string token, std::uint64_t expires_at_ms) const;
  void forget_cached_tokens(std::string_view prefix) const;

  // The last read of an account with the store's stamp at the time; handed
  // out again only under the same stamp, so any row written since (by the
  // service or anyone else on the store) means a fresh read.
  std::optional<Account> remembered_account(std::string_view id, const StoreStamp& stamp) const;
  void remember_account(const Account& account, const StoreStamp& stamp) const;
  void forget_account(std::string_view id) const;

  // IAM Identity Center role keys per account, used while more than
  // `margin_ms` is left of them.
  std::optional<AwsKeys> cached_role_keys(std::string_view account_id, std::uint64_t now_ms,
                                          std::uint64_t margin_ms) const;
  void cache_role_keys(std::string account_id, AwsKeys keys, std::uint64_t expires_at_ms) const;
  void forget_role_keys(std::string_view account_id) const;

  // The OAuth sign-in (or Drive picking) that waits: its cancel flag, and the
  // way a pasted code reaches it. Starting one sets the flag of the one before.
  std::shared_ptr<std::atomic<bool>> start_sign_in_ticket() const;
  // Sets the waiting one's flag; nothing when none waits.
  void cancel_sign_in() const;
  // Empties the slot only while it still holds `ticket`: a newer one stays.
  void end_sign_in_ticket(const std::shared_ptr<std::atomic<bool>>& ticket) const;
  // The sender replaces (and so drops) the one before; the answer names this
  // sender for `drop_code_slot`.
  std::uint64_t put_code_slot(SignInCodeSender sender) const;
  // Empties the slot; none when nothing waits for a code.
  std::optional<SignInCodeSender> take_code_slot() const;
  // Empties the slot only while it still holds the sender `put_code_slot` named so.
  void drop_code_slot(std::uint64_t sender) const;

  // Held across a renewal's or a check's network exchange; taken before the
  // store lock or a cache lock, never after.
  std::mutex& refresh_lock() const { return refresh_lock_; }

  // Account requests run here, never on the shared runtime: a renewal holds
  // the refresh lock across its exchange, and requests wait for it.
  Executor& tasks() const { return *tasks_; }

 private:
  struct CachedToken {
    std::string token;
    std::uint64_t expires_at_ms = 0;
  };

  std::shared_ptr<PipelinesStore> store_;
  SecretStore secrets_;
  ProviderLookup providers_;
  BuiltinClientLookup builtin_clients_;
  HttpClient http_;
  SetOnce<AccountsChangedCallback> accounts_changed_;
  SetOnce<DesktopNoticeCallback> desktop_notice_;
  struct CachedKeys {
    AwsKeys keys;
    std::uint64_t expires_at_ms = 0;
  };

  struct RememberedAccount {
    std::shared_ptr<const Account> account;
    StoreStamp stamp;
  };

  mutable Guarded<std::map<std::string, CachedToken, std::less<>>> token_cache_;
  mutable Guarded<std::map<std::string, RememberedAccount, std::less<>>> accounts_;
  mutable Guarded<std::map<std::string, CachedKeys, std::less<>>> role_keys_;
  mutable Guarded<std::shared_ptr<std::atomic<bool>>> sign_in_ticket_;
  struct CodeSlot {
    std::optional<SignInCodeSender> sender;
    std::uint64_t id = 0;
    std::uint64_t last_id = 0;
  };
  mutable Guarded<CodeSlot> code_slot_;
  mutable std::mutex refresh_lock_;
  // Last, so it is joined first while everything its tasks use still exists.
  std::unique_ptr<BlockingPool> tasks_;
};

// The service as start-up makes it: the catalogue, this build's clients and
// the guarded HTTP client.
std::shared_ptr<AccountService> make_account_service(std::shared_ptr<PipelinesStore> store, SecretStore secrets);

// Drops everything cached for one account.
void forget_account_tokens(const AccountService& service, std::string_view account_id);

// The notice callback start-up installs: the host shows the notice on a short
// thread of its own, and a failure becomes one line on standard error. It
// holds the host weakly: the host holds the service, and a strong hold back
// would keep both, and the database, alive after the pipelines are dropped.
DesktopNoticeCallback desktop_notice_through(std::weak_ptr<PipelineHost> host);

}  // namespace vantrel
