/*
 * Keeps each web credential in two halves joined by its id: a row in the web_credentials table
 * with everything that may be shown, and the secret in the keychain under a prefixed item name.
 * Saving checks all input first, then writes the secret, then the row; removing also deals with
 * the secret before the row. Reads of a single credential go through the full list, and only the
 * call that returns a credential with its secret hands the secret out.
 */
#include "pipelines/auth/web_credentials.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/net_address.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/store/store.hpp"
#include "pipelines/web/polite.hpp"
#include "platform/keychain.hpp"

namespace vantrel {
namespace {

// Indexed by the numeric value of CredentialKind and cast back from it, so the order here must
// stay that of the enum.
constexpr std::array<std::string_view, 4> kKindWords = {"bearer", "header", "query", "basic"};
constexpr std::size_t kMaxLabelChars = 80;
constexpr std::size_t kMaxQueryNameBytes = 100;
constexpr std::size_t kMaxSecretBytes = 8192;
// Headers the HTTP layer sets itself, or that would change what the request is.
constexpr std::array<std::string_view, 9> kReservedHeaders = {"content-length", "transfer-encoding", "connection",
                                                              "user-agent",     "content-type",      "te",
                                                              "host",           "cookie",            "upgrade"};

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = net::parse_ip(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  return host.front() == '[' && *ip == *net::parse_ip("::1");
}

// Counts Unicode characters, not bytes, so the cut can't split a UTF-8 sequence: 80 letters "é"
// take 160 bytes and still pass whole under a limit of 80.
std::string first_chars(std::string_view text, std::size_t count) {
  const std::u32string chars = utf8_scalars(text);
  if (chars.size() <= count) return std::string(text);
  return scalars_utf8(std::u32string_view(chars).substr(0, count));
}

std::string item_name(std::string_view id) { return std::string(kWebCredentialItemPrefix) + std::string(id); }

// Returns the trimmed name in the case it was typed. Kinds that use no name get an empty one
// whatever was given, so a leftover from another kind isn't stored.
std::expected<std::string, std::string> checked_name(CredentialKind kind, std::string_view given) {
  const std::string name(trim_unicode_space(given));
  switch (kind) {
    case CredentialKind::header:
      if (name.empty()) return std::unexpected(std::string(kEnterHeaderName));
      if (!nodes::is_http_token(name)) {
        return std::unexpected(fmt::format(kNotAHeaderName, name));
      }
      // Header names ignore case, so the comparison is made in lower case: "Host" is refused just
      // as "host" is.
      if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), ascii_lower(name)) != kReservedHeaders.end()) {
        return std::unexpected(fmt::format(kReservedHeader, name));
      }
      return name;
    case CredentialKind::query:
      // These characters would end or split the parameter name once it stands in a query string.
      if (name.empty() || name.size() > kMaxQueryNameBytes || name.find_first_of(" #&=") != std::string::npos) {
        return std::unexpected(std::string(kEnterQueryName));
      }
      return name;
    default:
      return std::string();
  }
}

std::expected<std::string, std::string> checked_username(CredentialKind kind, std::string_view given) {
  if (kind != CredentialKind::basic) return std::string();
  const std::string username(trim_unicode_space(given));
  // Basic authentication joins name and password with a colon and splits at the first one, so a
  // colon in the name would move part of it into the password.
  if (username.empty() || username.find(':') != std::string::npos) return std::unexpected(std::string(kEnterUsername));
  return username;
}

}  // namespace

// Lenient, for kinds read back from the table: an unknown word becomes bearer instead of an error.
// Input from a command goes through the strict credential_kind_from_name.
CredentialKind parse_web_credential_kind(std::string_view text) {
  if (text == "header") return CredentialKind::header;
  if (text == "query") return CredentialKind::query;
  if (text == "basic") return CredentialKind::basic;
  return CredentialKind::bearer;
}

std::string_view credential_kind_word(CredentialKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

std::expected<CredentialKind, std::string> credential_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == name) return static_cast<CredentialKind>(i);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `bearer`, `header`, `query`, `basic`", name));
}

// Accepts the kind as plain text or as a map with one key and a null value: "header" and
// {"header": null} mean the same, while {"header": 1} and an empty map are refused.
std::expected<CredentialKind, std::string> credential_kind_from_value(const Json& value) {
  if (value.is_string()) return credential_kind_from_name(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(invalid_type(value, "string or map"));
  if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  auto kind = credential_kind_from_name(value.begin().key());
  if (!kind) return kind;
  if (!value.begin().value().is_null()) return std::unexpected(invalid_type(value.begin().value(), "unit variant"));
  return kind;
}

std::expected<NewCredential, std::string> read_new_credential(const Json& value) {
  // The numbers passed to the reader below are positions in this field list, so reordering it
  // means changing them too.
  auto r = RecordReader::open(value, "NewCredential", {"label", "url", "kind", "name", "username", "secret"}, 3, false);
  if (!r) return std::unexpected(r.error());
  NewCredential out;
  auto label = r->text(0);
  if (!label) return std::unexpected(label.error());
  out.label = std::move(*label);
  auto url = r->text(1);
  if (!url) return std::unexpected(url.error());
  out.url = std::move(*url);
  auto kind = credential_kind_from_value(*r->find(2));
  if (!kind) return std::unexpected(kind.error());
  out.kind = *kind;
  // Name, username and secret may be left out and then become empty text; whether that is
  // acceptable depends on the kind and is settled when saving.
  for (auto [field, target] : {std::pair{3, &out.name}, std::pair{4, &out.username}, std::pair{5, &out.secret}}) {
    auto text = r->optional_text(static_cast<std::size_t>(field));
    if (!text) return std::unexpected(text.error());
    *target = text->value_or("");
  }
  return out;
}

std::expected<WebCredential, std::string> check_and_save_web_credential(const WebCredentialService& service,
                                                                        const std::optional<std::string>& id,
                                                                        const NewCredential& given) {
  // Read once, so a new credential starts with equal created and updated times.
  const std::uint64_t now = service.clock.now_ms();
  auto url = parse_web_address(given.url);
  if (!url) return std::unexpected(url.error());
  auto origin = nodes::origin_of_url(*url);
  if (!origin) return std::unexpected(std::string(kCredentialNeedsHttp));
  // Over plain http the key would cross the network readable, so that is allowed only to this
  // machine.
  if (url->scheme == "http" && !is_loopback_host(url->host)) return std::unexpected(std::string(kCredentialNeedsHttps));
  auto name = checked_name(given.kind, given.name);
  if (!name) return std::unexpected(name.error());
  auto username = checked_username(given.kind, given.username);
  if (!username) return std::unexpected(username.error());
  // Both checks look at the secret as given, before trimming: a key pasted with a trailing newline
  // is refused, and surrounding spaces count toward the 8192 bytes.
  if (given.secret.find_first_of("\r\n") != std::string::npos) return std::unexpected(std::string(kKeyLineBreaks));
  if (given.secret.size() > kMaxSecretBytes) return std::unexpected(std::string(kKeyTooLong));

  std::optional<WebCredential> existing;
  if (id) {
    // An id that matches no row ends in an error here; it never creates a credential under that
    // id.
    auto found = web_credential_by_id(*service.store, *id);
    if (!found) return std::unexpected(found.error());
    existing = std::move(*found);
  }
  const std::string_view secret = trim_unicode_space(given.secret);
  // An empty secret means "keep the stored one", which makes sense only when changing an existing
  // credential.
  if (!existing && secret.empty()) return std::unexpected(std::string(kPasteKey));

  WebCredential saved;
  saved.id = existing ? existing->id : new_id();
  const std::string_view label = trim_unicode_space(given.label);
  // An empty label falls back to the address's host, so the list has something to show.
  saved.label = label.empty() ? url->host : first_chars(label, kMaxLabelChars);
  saved.origin = std::move(*origin);
  saved.kind = given.kind;
  saved.name = std::move(*name);
  saved.username = std::move(*username);
  saved.created = existing ? existing->created : now;
  saved.updated = now;

  const std::string item = item_name(saved.id);
  // The secret goes first: if the keychain refuses it, the table is still untouched.
  if (!secret.empty()) {
    if (auto written = service.secrets->set(item, secret); !written) return std::unexpected(written.error());
  } else {
    // Reached only for an existing credential. The lookup confirms that a key is really there to
    // keep, so a row isn't updated while its key is missing or can't be read.
    const SecretLookup stored = service.secrets->lookup(item);
    if (stored.state == SecretState::unavailable) return std::unexpected(std::string(kKeychainUnavailable));
    if (stored.state == SecretState::not_found) return std::unexpected(std::string(kStoredKeyMissing));
  }
  if (auto stored = store_web_credential(*service.store, saved); !stored) {
    // A secret nothing refers to would stay in the keychain for good.
    if (!existing) (void)service.secrets->set(item, std::nullopt);
    return std::unexpected(stored.error());
  }
  return saved;
}

std::expected<void, std::string> store_web_credential(PipelinesStore& store, const WebCredential& credential) {
  auto access = store.access_brief();
  if (!access) return std::unexpected(access.error());
  // The values carry no column names, so the bind order must equal the table's column order. One
  // statement serves new and changed credentials, since a row with the same id is replaced.
  auto stmt = access->db().prepare("INSERT OR REPLACE INTO web_credentials VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, credential.id)
      .bind(2, credential.label)
      .bind(3, credential.origin)
      .bind(4, credential_kind_word(credential.kind))
      .bind(5, credential.name)
      .bind(6, credential.username)
      .bind(7, sql::to_sql_time(credential.created))
      .bind(8, sql::to_sql_time(credential.updated))
      .run();
}

// Secret first, row second: if the keychain fails, the row stays and the removal can be tried
// again, whereas a row deleted first would leave a secret with no id leading to it. An id without
// a row deletes nothing in the table and is no error there.
std::expected<void, std::string> remove_web_credential(const WebCredentialService& service, std::string_view id) {
  if (auto removed = service.secrets->set(item_name(id), std::nullopt); !removed) {
    return std::unexpected(removed.error());
  }
  auto access = service.store->access_brief();
  if (!access) return std::unexpected(access.error());
  auto stmt = access->db().prepare("DELETE FROM web_credentials WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, id).run();
}

// WebCredential has no field for the secret, so none can slip in here. Times go out in the same
// form the table stores.
OrderedJson serialize_web_credential(const WebCredential& credential) {
  OrderedJson out = OrderedJson::object();
  out["id"] = credential.id;
  out["label"] = credential.label;
  out["origin"] = credential.origin;
  out["kind"] = credential_kind_word(credential.kind);
  out["name"] = credential.name;
  out["username"] = credential.username;
  out["createdAt"] = sql::to_sql_time(credential.created);
  out["updatedAt"] = sql::to_sql_time(credential.updated);
  return out;
}

std::expected<std::vector<WebCredential>, std::string> list_web_credentials(PipelinesStore& store) {
  auto access = store.access_brief();
  if (!access) return std::unexpected(access.error());
  // Labels sort without regard to ASCII case, so "Bob" and "bob" tie and the older one comes
  // first. The row positions read below follow this column order.
  auto stmt = access->db().cached(
      "SELECT id, label, origin, kind, name, username, created_ms, updated_ms FROM web_credentials "
      "ORDER BY label COLLATE NOCASE, created_ms");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<WebCredential> out;
  auto ok = (*stmt)->each_row([&](const sql::Statement& row) -> sql::Status {
    auto created = row.integer(6);
    if (!created) return std::unexpected(created.error());
    auto updated = row.integer(7);
    if (!updated) return std::unexpected(updated.error());
    out.push_back(WebCredential{row.text(0), row.text(1), row.text(2), parse_web_credential_kind(row.text(3)),
                                row.text(4), row.text(5), sql::from_sql_time(*created),
                                sql::from_sql_time(*updated)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Searches the full list with an exact id match. A missing credential and a failed read both come
// back as error text, so callers can't tell them apart by type.
std::expected<WebCredential, std::string> web_credential_by_id(PipelinesStore& store, std::string_view id) {
  auto all = list_web_credentials(store);
  if (!all) return std::unexpected(all.error());
  for (auto& credential : *all) {
    if (credential.id == id) return std::move(credential);
  }
  return std::unexpected(std::string(kWebCredentialRemoved));
}

std::expected<WebCredentialWithSecret, std::string> web_credential_with_secret(PipelinesStore& store,
                                                                               const SecretStore& secrets,
                                                                               std::string_view id) {
  auto credential = web_credential_by_id(store, id);
  if (!credential) return std::unexpected(credential.error());
  // Must build the same item name that item_name gives when saving, or stored keys would no longer
  // be found.
  SecretLookup secret = secrets.lookup(std::string(kWebCredentialItemPrefix) + std::string(id));
  switch (secret.state) {
    case SecretState::found:
      return WebCredentialWithSecret{std::move(*credential), std::move(secret.value)};
    case SecretState::not_found:
      return std::unexpected(fmt::format(fmt::runtime(kWebCredentialKeyMissing), credential->label));
    case SecretState::unavailable:
      break;
  }
  // A locked or absent keychain says nothing about the key: never "missing".
  return std::unexpected(std::string(kKeychainUnavailable));
}

// Gives nothing both for an unknown id and for a failed read; a caller that needs the reason
// should use web_credential_by_id.
std::optional<std::string> web_credential_origin(PipelinesStore& store, std::string_view id) {
  auto credential = web_credential_by_id(store, id);
  if (!credential) return std::nullopt;
  return std::move(credential->origin);
}

}  // namespace vantrel
