#include "platform/keychain.hpp"

#include <charconv>
#include <mutex>

#include "base/text.hpp"

namespace vantrel {
namespace {

SecretLookup found(std::string value) { return {SecretState::found, std::move(value), {}}; }
SecretLookup not_found() { return {SecretState::not_found, {}, {}}; }
SecretLookup unavailable(std::string error) { return {SecretState::unavailable, {}, std::move(error)}; }

std::string part_name(std::string_view name, std::uint64_t k) {
  return std::string(name) + "#part" + std::to_string(k);
}

}  // namespace

std::optional<std::uint64_t> parts_count(std::string_view value) {
  constexpr std::string_view header = kPartsHeader;
  if (!value.starts_with(header)) return std::nullopt;
  std::string_view rest = value.substr(header.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || n == 0) return std::nullopt;
  return n;
}

Keychain::Keychain(std::shared_ptr<platform::SecretBackend> backend) : backend_(std::move(backend)) {}

SecretLookup Keychain::read_item(std::string_view service, std::string_view name) {
  auto value = backend_->read(service, name);
  if (value) {
    // Text only: a value that is not UTF-8 was not written by us.
    if (!is_valid_utf8(*value)) return not_found();
    return found(std::move(*value));
  }
  if (value.error().kind == platform::SecretMiss::unavailable) return unavailable(value.error().text);
  return not_found();
}

SecretLookup Keychain::read_with_parts(std::string_view service, std::string_view name) {
  SecretLookup main = read_item(service, name);
  if (main.state != SecretState::found) return main;
  auto count = parts_count(main.value);
  if (!count) return main;  // a plain value, or a malformed header read as the value
  std::string joined;
  for (std::uint64_t k = 1; k <= *count; ++k) {
    SecretLookup part = read_item(service, part_name(name, k));
    if (part.state != SecretState::found) return part;  // one missing part loses the whole value
    joined += part.value;
  }
  return found(std::move(joined));
}

std::expected<void, std::string> Keychain::write_with_parts(std::string_view name,
                                                            std::optional<std::string_view> value) {
  SecretLookup old = read_item(kKeychainService, name);
  // Leftover parts can only be found while the store answers; writing blind
  // would orphan them.
  if (old.state == SecretState::unavailable) return std::unexpected(old.error);
  const std::uint64_t parts = old.state == SecretState::found ? parts_count(old.value).value_or(0) : 0;

  if (value) {
    if (auto ok = backend_->write(kKeychainService, name, *value); !ok) return ok;
  } else if (auto ok = backend_->remove(kKeychainService, name);
             !ok && ok.error().kind != platform::SecretMiss::not_found) {
    return std::unexpected(ok.error().text);
  }
  // Parts were written one after another, so the first one that can't be
  // removed ends them; a damaged count can't keep this loop going.
  for (std::uint64_t k = 1; k <= parts; ++k) {
    if (!backend_->remove(kKeychainService, part_name(name, k))) break;
  }
  return {};
}

void Keychain::forget_older_copy(std::string_view name) {
  auto ledger = ledger_.lock();
  if (ledger->contains(name)) return;
  auto removed = backend_->remove(kOlderKeychainService, name);
  if (removed || removed.error().kind == platform::SecretMiss::not_found) ledger->emplace(name);
}

SecretLookup Keychain::lookup(std::string_view name) {
  {
    auto cache = cache_.lock();
    if (auto it = cache->find(name); it != cache->end()) return it->second ? found(*it->second) : not_found();
  }
  SecretLookup result = read_with_parts(kKeychainService, name);
  if (result.state == SecretState::not_found) {
    SecretLookup older = read_with_parts(kOlderKeychainService, name);
    // An older store that can't answer may still hold the value: not a fact.
    if (older.state != SecretState::not_found) result = older;
    if (older.state == SecretState::found && write_with_parts(name, older.value)) forget_older_copy(name);
  }
  if (result.state == SecretState::unavailable) return result;  // never cached
  auto cache = cache_.lock();
  (*cache)[std::string(name)] =
      result.state == SecretState::found ? std::optional<std::string>(result.value) : std::nullopt;
  return result;
}

std::optional<std::string> Keychain::read(std::string_view name) {
  SecretLookup result = lookup(name);
  if (result.state != SecretState::found) return std::nullopt;
  return std::move(result.value);
}

std::expected<void, std::string> Keychain::write(std::string_view name, std::optional<std::string_view> value) {
  auto result = write_with_parts(name, value);
  if (result) forget_older_copy(name);
  auto cache = cache_.lock();
  if (result) {
    (*cache)[std::string(name)] = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  } else if (auto it = cache->find(name); it != cache->end()) {
    cache->erase(it);
  }
  return result;
}

namespace {

std::mutex process_keychain_mutex;
std::shared_ptr<Keychain>& process_keychain_slot() {
  static std::shared_ptr<Keychain> slot;
  return slot;
}

}  // namespace

void install_keychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(process_keychain_mutex);
  process_keychain_slot() = std::move(keychain);
}

std::shared_ptr<Keychain> process_keychain() {
  std::lock_guard lock(process_keychain_mutex);
  auto& slot = process_keychain_slot();
  if (!slot) slot = std::make_shared<Keychain>(platform::make_secret_service_backend());
  return slot;
}

std::optional<std::string> keychain_read(std::string_view name) { return process_keychain()->read(name); }
SecretLookup keychain_lookup(std::string_view name) { return process_keychain()->lookup(name); }
std::expected<void, std::string> keychain_write(std::string_view name, std::optional<std::string_view> value) {
  return process_keychain()->write(name, value);
}

SecretStore::SecretStore() : keychain_(process_keychain()) {}
SecretStore::SecretStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

}  // namespace vantrel
