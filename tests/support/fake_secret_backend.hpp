// An in-memory secret store that counts calls and can play an absent service.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_service.hpp"

namespace vantrel::testing {

class FakeSecretBackend final : public platform::SecretBackend {
 public:
  std::expected<std::string, platform::SecretFailure> read(std::string_view service, std::string_view account) override;
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view value) override;
  std::expected<void, platform::SecretFailure> remove(std::string_view service, std::string_view account) override;

  void put(std::string_view service, std::string_view account, std::string_view value);
  std::optional<std::string> get(std::string_view service, std::string_view account) const;
  std::size_t item_count() const;

  // While set, every call fails as an unreachable service does.
  void set_unavailable(bool on);
  // While set, writes fail with this text (reads and removals still work).
  void fail_writes(std::optional<std::string> text);
  // While set, removals fail with this text as a store that can't answer does.
  void fail_removals(std::optional<std::string> text);

  std::size_t calls() const;  // reads, writes and removals so far
  void reset_calls();

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  bool unavailable_ = false;
  std::optional<std::string> write_failure_;
  std::optional<std::string> remove_failure_;
  std::size_t calls_ = 0;
};

}  // namespace vantrel::testing
