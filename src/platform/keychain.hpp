// The one layer through which every secret of the program is read, written and
// removed: a process-wide cache, the move from the former service name, and
// values an earlier writer split into parts.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "platform/secret_service.hpp"

namespace vantrel {

inline constexpr char kKeychainService[] = "app.vantrel";
inline constexpr char kOlderKeychainService[] = "com.tessik.app";
inline constexpr char kPartsHeader[] = "vantrel-parts:";
// What the user reads when a secret is needed and the keychain can't answer.
inline constexpr char kKeychainUnavailable[] =
    "The system keyring isn't available (it may be locked), so the key couldn't be read. Unlock it and try again.";

// The three answers a read can give. Only `found` and `not_found` are facts
// about the item; `unavailable` says nothing about it, so a caller must never
// create or replace an item because of it.
enum class SecretState { found, not_found, unavailable };

struct SecretLookup {
  SecretState state = SecretState::not_found;
  std::string value;  // when found
  std::string error;  // when unavailable: the store's description
};

// The count of a parts header ("vantrel-parts:" and a decimal count with an
// optional "+"), or none when the value is not one or the count is not valid.
std::optional<std::uint64_t> parts_count(std::string_view value);

class Keychain {
 public:
  explicit Keychain(std::shared_ptr<platform::SecretBackend> backend);

  SecretLookup lookup(std::string_view name);
  // The value, or none when the item is missing or the store can't answer.
  std::optional<std::string> read(std::string_view name);
  // A value creates or replaces the item; none removes it.
  std::expected<void, std::string> write(std::string_view name, std::optional<std::string_view> value);

 private:
  SecretLookup read_item(std::string_view service, std::string_view name);
  SecretLookup read_with_parts(std::string_view service, std::string_view name);
  std::expected<void, std::string> write_with_parts(std::string_view name, std::optional<std::string_view> value);
  void forget_older_copy(std::string_view name);

  std::shared_ptr<platform::SecretBackend> backend_;
  Guarded<std::map<std::string, std::optional<std::string>, std::less<>>> cache_;
  // Names whose older-service item is gone in this run. Its lock is held across
  // the removal so each older item is removed at most once.
  Guarded<std::set<std::string, std::less<>>> ledger_;
};

// The process's keychain: on the Secret Service unless start-up or a test
// installed another before first use.
void install_keychain(std::shared_ptr<Keychain> keychain);
std::shared_ptr<Keychain> process_keychain();

std::optional<std::string> keychain_read(std::string_view name);
SecretLookup keychain_lookup(std::string_view name);
std::expected<void, std::string> keychain_write(std::string_view name, std::optional<std::string_view> value);

// The two-operation handle that services which keep secrets carry.
class SecretStore {
 public:
  SecretStore();  // the process keychain
  explicit SecretStore(std::shared_ptr<Keychain> keychain);

  std::optional<std::string> get(std::string_view name) const { return keychain_->read(name); }
  SecretLookup lookup(std::string_view name) const { return keychain_->lookup(name); }
  std::expected<void, std::string> set(std::string_view name, std::optional<std::string_view> value) const {
    return keychain_->write(name, value);
  }

 private:
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace vantrel
