// The pipelines store: the one database connection and the run-history key,
// behind one lock that every statement of the program runs under.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "pipelines/store/history_crypt.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {

inline constexpr char kStorePoisoned[] = "pipelines store poisoned";
inline constexpr char kPipelinesUnavailable[] = "Pipelines are unavailable: ";
inline constexpr char kPipelinesUnavailableShort[] = "Pipelines are unavailable.";
inline constexpr char kNoDatabase[] = "no database";
inline constexpr char kWaitingForKeyring[] = "waiting for the keyring";
inline constexpr char kPipelineGone[] = "That pipeline no longer exists.";
// How long after start the first commands wait for the database to open.
inline constexpr std::chrono::milliseconds kStoreOpeningWait{5000};

struct StoreContents {
  std::optional<sql::Database> db;      // absent until opened, or when opening failed
  std::optional<HistoryKey> key;        // absent when the secret store gave none
  std::optional<std::string> failure;  // why it is closed, once that is known
  std::uint64_t generation = 0;         // counts the connections the store was given
  // Kept by when_opened until the store is first filled or disabled.
  std::vector<std::function<void()>> waiting = {};
  // While start-up waits for the keyring to give the run-history key.
  bool asking_keyring = false;
};

// What the page says of the keyring: it is being asked for the run-history
// key (its prompt may wait for the user), or it gave none and the store runs
// without, or neither.
enum class KeyringWait { none, asking, no_key };

// Moves on with every row written through the store and with every connection
// it is given: whatever was read under one stamp still holds under the same.
// The file is the program's own (one running copy), so nothing else writes it.
struct StoreStamp {
  std::uint64_t generation = 0;
  std::int64_t changes = 0;

  friend bool operator==(const StoreStamp&, const StoreStamp&) = default;
};

class PipelinesStore {
 public:
  // Holding the store lock with an open database.
  class Access {
   public:
    sql::Database& db() const { return *lock_->db; }
    const HistoryKey* key() const { return lock_->key ? &*lock_->key : nullptr; }
    StoreStamp stamp() const { return {lock_->generation, lock_->db->total_changes()}; }

   private:
    friend class PipelinesStore;
    explicit Access(Guarded<StoreContents>::Lock lock) : lock_(std::move(lock)) {}
    Guarded<StoreContents>::Lock lock_;
  };

  // An open store, or one that only knows why it is closed.
  static std::shared_ptr<PipelinesStore> open(sql::Database db, std::optional<HistoryKey> key);
  static std::shared_ptr<PipelinesStore> unavailable(std::string reason);
  // Closed, with no reason yet, until start-up opens or disables it.
  static std::shared_ptr<PipelinesStore> pending();
  // The same while start-up opens it, until `wait` has passed since this
  // call: access waits for the opening on every thread `may_wait` allows (all
  // when it is empty); the window's thread must never stall on it.
  static std::shared_ptr<PipelinesStore> opening(std::chrono::milliseconds wait, std::function<bool()> may_wait = {});
  // Until it is filled or disabled, it says it waits for the keyring.
  void asking_keyring();
  void fill(sql::Database db, std::optional<HistoryKey> key);
  void disable(std::string reason);
  // Without waiting for the opening.
  KeyringWait keyring_wait();
  // While the store is still opening and its wait has time left: keeps
  // `then` and answers the time left. `then` is called once, however late, on
  // the thread that fills or disables the store (in the order kept); the
  // caller ends its own wait when the time left has passed. None, with `then`
  // dropped, once the store settled or the wait passed.
  std::optional<std::chrono::milliseconds> when_opened(std::function<void()> then);
  // At quit, before the application goes: what when_opened keeps is dropped,
  // and once this returns no `then` runs or is still running (the opening
  // thread isn't waited for and may settle later).
  void forget_waiting();

  // The access every command goes through: "pipelines store poisoned" once a
  // holder failed, "Pipelines are unavailable: <why>" while closed ("waiting
  // for the keyring" while it is asked).
  std::expected<Access, std::string> access();
  // The same with the shorter closed sentence some callers answer.
  std::expected<Access, std::string> access_brief();

 private:
  explicit PipelinesStore(StoreContents contents) : state_(std::move(contents)) {}
  std::expected<Access, std::string> access_with(bool brief);
  void settle(Guarded<StoreContents>::Lock lock);

  Guarded<StoreContents> state_;
  std::condition_variable settled_;  // told when the store is filled or disabled
  std::optional<std::chrono::steady_clock::time_point> opening_until_;
  std::function<bool()> may_wait_;
  std::mutex calling_;     // held while the kept `then`s run
  bool forgotten_ = false;  // under calling_
};

// Workflows. The caller holds the store lock.
std::expected<std::optional<Workflow>, std::string> get_workflow(sql::Database& db, std::string_view id);
std::expected<std::vector<Workflow>, std::string> list_workflows(sql::Database& db);
sql::Status save_workflow(sql::Database& db, const Workflow& workflow);
// Takes the lock itself; every failure reads as no pipeline.
std::optional<Workflow> load_workflow(PipelinesStore& store, std::string_view id);

}  // namespace vantrel
