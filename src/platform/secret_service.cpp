#include "platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/desktop_environment.hpp"

namespace vantrel::platform {
namespace {

// Items use the generic schema with "service" and "account" attributes, the
// pair other programs (secret-tool, password managers) search by.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

// Without a session bus the bus address names a transport nobody speaks, and
// GLib's words for that ("Unknown or unsupported transport …") mean nothing
// to the user.
std::string error_text(const GError* error, const char* fallback) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && std::string_view(address) == kNoSessionBus) return kNoSessionBusText;
  return error && error->message && *error->message ? error->message : fallback;
}

constexpr char kLockedText[] = "The keyring is locked.";

// The attribute table of one item; it borrows its strings, so it keeps them.
class ItemAttributes {
 public:
  ItemAttributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
  }
  ~ItemAttributes() { g_hash_table_unref(table_); }
  ItemAttributes(const ItemAttributes&) = delete;
  ItemAttributes& operator=(const ItemAttributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_;
  std::string account_;
  GHashTable* table_;
};

// The shared connection keeps the session it opened with the daemon; after the
// daemon restarts that session is gone, so drop the connection on any error
// and let the next call open a new one.
void forget_connection() { secret_service_disconnect(); }

class SecretServiceBackend final : public SecretBackend {
 public:
  std::expected<std::string, SecretFailure> read(std::string_view service, std::string_view account) override {
    GError* raw = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> secrets(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!secrets) {
      forget_connection();
      return std::unexpected(SecretFailure{SecretMiss::unavailable, error_text(raw, "no secret service")});
    }

    ItemAttributes attributes(service, account);
    raw = nullptr;
    GList* items = secret_service_search_sync(
        secrets.get(), generic_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw);
    error.reset(raw);
    if (raw) {
      auto text = error_text(raw, "secret service error");
      secrets.reset();
      forget_connection();
      return std::unexpected(SecretFailure{SecretMiss::unavailable, text});
    }

    std::expected<std::string, SecretFailure> result =
        std::unexpected(SecretFailure{SecretMiss::not_found, "no matching item"});
    for (GList* it = items; it; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      SecretValue* value = secret_item_get_secret(item);
      if (!value) {
        // Found but still locked: the user declined or no prompt could be shown.
        if (!result) result = std::unexpected(SecretFailure{SecretMiss::unavailable, kLockedText});
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      result = std::string(bytes, length);
      secret_value_unref(value);
      break;
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view value) override {
    const std::string label = std::string(account) + " (Vantrel)";
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    ItemAttributes attributes(service, account);
    GError* raw = nullptr;
    gboolean ok = secret_service_store_sync(nullptr, generic_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), secret, nullptr, &raw);
    secret_value_unref(secret);
    ErrorPtr error(raw);
    if (!ok) {
      forget_connection();
      return std::unexpected(error_text(raw, "the secret service refused the item"));
    }
    return {};
  }

  std::expected<void, SecretFailure> remove(std::string_view service, std::string_view account) override {
    ItemAttributes attributes(service, account);
    GError* raw = nullptr;
    gboolean removed = secret_service_clear_sync(nullptr, generic_schema(), attributes.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (raw) {
      forget_connection();
      return std::unexpected(SecretFailure{SecretMiss::unavailable, error_text(raw, "secret service error")});
    }
    if (!removed) return std::unexpected(SecretFailure{SecretMiss::not_found, "no matching item"});
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretBackend> make_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace vantrel::platform
