// Generic passwords keyed by (service, account) in the desktop's secret store.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::platform {

enum class SecretMiss {
  not_found,    // the store answered: there is no such item
  unavailable,  // the store did not answer (no service, locked, bus error)
};

struct SecretFailure {
  SecretMiss kind;
  std::string text;  // the store's own description
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The item's bytes as stored.
  virtual std::expected<std::string, SecretFailure> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the item; the error is the store's description.
  virtual std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                                 std::string_view value) = 0;
  // not_found when there was no item to remove.
  virtual std::expected<void, SecretFailure> remove(std::string_view service, std::string_view account) = 0;
};

// Every failure's description while the program runs without a session bus.
inline constexpr char kNoSessionBusText[] = "the session bus isn't available";

// The freedesktop Secret Service (GNOME Keyring, KWallet) on the session bus.
std::shared_ptr<SecretBackend> make_secret_service_backend();

}  // namespace vantrel::platform
