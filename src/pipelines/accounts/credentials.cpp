/*
 * Turns account credentials into the JSON text kept in the keychain and back, one item per
 * account. Writers put the shared OAuth members first and then those of the kind; the kind parsers
 * go through one template that reads the kind's own members, then the shared ones. A reader by
 * account id looks the item up, parses it and may check its client id, which also marks the kind.
 * Errors are plain texts that name the member and the type found, not the value. Beside this stand
 * the table of mail provider presets, the parser for token endpoint answers and the builder of
 * Authorization header values.
 */
#include "pipelines/accounts/credentials.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "platform/keychain.hpp"

namespace vantrel {
namespace {
namespace credential_detail {

// The kind of a value, never the value: stored texts hold secrets.
std::string_view kind_of(const Json& value) {
  // Signed and unsigned integers share one word, since the difference means nothing to whoever
  // reads the error. The default covers the library's remaining types, binary and discarded.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// A number stored under `scope` gives "invalid type: integer, expected a string for `scope`".
std::string wrong_type(std::string_view member, const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for `{}`", kind_of(value), expected, member);
}

std::string missing(std::string_view member) { return fmt::format("missing field `{}`", member); }

// Members by name; absent members give the read-when-absent value.
class Members {
 public:
  // Keeps a reference and copies nothing, so the parsed object must outlive this reader and any
  // pointer that find hands out.
  explicit Members(const Json& object) : object_(object) {}

  // Null pointer means the member is absent. A member that is present with a JSON null gives a
  // valid pointer to a null value, which is why the optional readers test for both.
  const Json* find(std::string_view name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }

  std::expected<std::string, std::string> text(std::string_view name) const {
    const Json* v = find(name);
    // Only absence is forgiven here: a member written as null reaches string_of and fails as
    // "invalid type: null".
    if (!v) return std::string();
    return string_of(name, *v);
  }
  std::expected<std::string, std::string> required_text(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(missing(name));
    return string_of(name, *v);
  }
  // Absent and null both read as none.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view name) const {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::optional<std::string>();
    auto s = string_of(name, *v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }
  std::expected<std::uint64_t, std::string> u64(std::string_view name) const {
    const Json* v = find(name);
    // An absent number and a stored 0 can't be told apart by the caller; optional_u64 is the
    // reader that keeps them apart.
    if (!v) return 0;
    return u64_of(name, *v);
  }
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view name) const {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::optional<std::uint64_t>();
    auto n = u64_of(name, *v);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint64_t>(*n);
  }
  std::expected<bool, std::string> required_bool(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(missing(name));
    // No conversion from 0, 1 or "true": only a JSON boolean passes.
    if (!v->is_boolean()) return std::unexpected(wrong_type(name, *v, "a boolean"));
    return v->get<bool>();
  }

 private:
  static std::expected<std::string, std::string> string_of(std::string_view name, const Json& v) {
    // Checked first because get would throw on another type, and errors here travel as return
    // values.
    if (!v.is_string()) return std::unexpected(wrong_type(name, v, "a string"));
    return v.get<std::string>();
  }
  static std::expected<std::uint64_t, std::string> u64_of(std::string_view name, const Json& v) {
    // json_u64 decides which JSON values count as an unsigned 64-bit number; whatever it turns
    // down becomes a type error with the member's name.
    if (auto n = json_u64(v)) return *n;
    return std::unexpected(wrong_type(name, v, "u64"));
  }

  const Json& object_;
};

// `record` stands in the error where a member name would. The text [1] read as "credential" gives
// "invalid type: sequence, expected a map for `credential`".
std::expected<Json, std::string> parse_object(std::string_view text, std::string_view record) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(wrong_type(record, *value, "a map"));
  return value;
}

// Reads every named text member into its field, stopping at the first error.
struct TextField {
  std::string_view name;
  // Points into the record being filled and is written without a null check, so it must be set and
  // the record must outlive the call.
  std::string* field;
};
// Fields ahead of the failing one are already overwritten when an error comes back, so the caller
// has to drop the half-filled record. An absent member isn't an error: it sets its field to the
// empty string.
std::expected<void, std::string> read_texts(const Members& m, std::initializer_list<TextField> fields) {
  for (const auto& f : fields) {
    auto v = m.text(f.name);
    if (!v) return std::unexpected(v.error());
    *f.field = std::move(*v);
  }
  return {};
}

// Accepts two spellings of the same value, the string "tls" and the object {"tls": null};
// server_json writes the string. Names must match exactly, so "starttls" is refused.
std::expected<MailSecurity, std::string> read_security(const Json& v) {
  auto from_name = [](std::string_view name) -> std::optional<MailSecurity> {
    if (name == "tls") return MailSecurity::tls;
    if (name == "startTls") return MailSecurity::start_tls;
    return std::nullopt;
  };
  // A string with an unknown name stops here with its own error, so that the type error at the end
  // is left for values of the wrong shape.
  if (v.is_string()) {
    if (auto s = from_name(v.get_ref<const std::string&>())) return *s;
    return std::unexpected(std::string("unknown variant for `security`, expected `tls` or `startTls`"));
  }
  // The tagged form: an object with the one variant name and a null value.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    if (auto s = from_name(v.begin().key())) return *s;
    return std::unexpected(std::string("unknown variant for `security`, expected `tls` or `startTls`"));
  }
  // Also reached by an object with no member, with several, or with one whose value isn't null;
  // the error then says "map".
  return std::unexpected(wrong_type("security", v, "`tls` or `startTls`"));
}

// Everything but the pinned certificate is required, so settings that lack a server or a login
// fail as a whole and aren't filled with defaults.
std::expected<MailSettings, std::string> read_mail_settings(const Json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type("mail", v, "a map"));
  Members m(v);
  MailSettings s;
  // The loops are split by field type because the elements of one braced list must share a type:
  // text fields here, servers below. The order also settles which error is reported first.
  for (auto [name, field] : {std::pair{"preset", &s.preset}, std::pair{"address", &s.address}}) {
    auto t = m.required_text(name);
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  for (auto [name, field] : {std::pair{"imap", &s.imap}, std::pair{"smtp", &s.smtp}}) {
    const Json* server = m.find(name);
    if (!server) return std::unexpected(missing(name));
    // Errors from inside a server name only `host`, `port` or `security`, not whether it was the
    // imap or the smtp one.
    auto read = read_server(*server);
    if (!read) return std::unexpected(read.error());
    *field = std::move(*read);
  }
  for (auto [name, field] : {std::pair{"imapLogin", &s.imap_login}, std::pair{"smtpLogin", &s.smtp_login}}) {
    auto t = m.required_text(name);
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  // mail_settings_json leaves this member out when there is no certificate, so absence is the
  // normal case and not an error.
  auto pinned = m.optional_text("pinnedCert");
  if (!pinned) return std::unexpected(pinned.error());
  s.pinned_cert = std::move(*pinned);
  return s;
}

// Shared body of the kind parsers. T needs a default constructor and a `core` member; read_own
// fills what is specific to the kind and returns an expected<void, std::string>.
template <class T, class ReadOwn>
std::expected<T, std::string> read_kind(std::string_view text, ReadOwn read_own) {
  auto object = parse_object(text, "credential");
  if (!object) return std::unexpected(object.error());
  T record;
  // The kind's own members go first, so a text with faults in both parts reports the kind's. The
  // temporary Members is fine because the object it refers to lives until the function returns.
  if (auto own = read_own(Members(*object), record); !own) return std::unexpected(own.error());
  auto core = read_oauth_members(*object);
  if (!core) return std::unexpected(core.error());
  // Replaces the whole core, so anything read_own put there would be lost.
  record.core = std::move(*core);
  return record;
}

// Three outcomes: an error when the keychain can't be read, an empty optional when there is no
// usable credential, and otherwise the record. A null kind_accepted takes every kind.
template <class T>
StoredCredential<T> read_stored(const SecretStore& secrets, std::string_view account_id,
                                std::expected<T, std::string> (*parse)(std::string_view),
                                bool (*kind_accepted)(std::string_view)) {
  SecretLookup item = secrets.lookup(account_item_name(account_id));
  // Kept apart from "not found" so that a caller doesn't take an account for signed out just
  // because the keychain can't be reached at the moment.
  if (item.state == SecretState::unavailable) return std::unexpected(KeychainUnavailable{item.error});
  if (item.state == SecretState::not_found) return std::optional<T>();
  auto record = parse(item.value);
  // The parse error is dropped: a text that can't be read counts the same as no item.
  if (!record) return std::optional<T>();
  // OAuthCredential is itself the core and holds client_id directly, while the other kinds keep it
  // under `core`. The branch must be `if constexpr`, as the one not taken wouldn't compile for T.
  if constexpr (std::is_same_v<T, OAuthCredential>) {
    if (kind_accepted && !kind_accepted(record->client_id)) return std::optional<T>();
  } else {
    // An item of another kind also reads as none, so asking for a bot credential of a mail account
    // gives an empty optional and not an error.
    if (kind_accepted && !kind_accepted(record->core.client_id)) return std::optional<T>();
  }
  return std::optional<T>(std::move(*record));
}

bool is_mail_kind(std::string_view client_id) { return client_id == kMailPassword; }

std::string write_record(const OrderedJson& object) { return write_json(object); }

// The core members, then the kind's own text members in the order given.
std::string text_record(const OAuthCredential& core,
                        std::initializer_list<std::pair<const char*, const std::string&>> texts) {
  // The pairs refer to the credential's own strings, so the list is good only for this call. Its
  // names must differ from the core's, since assigning to an existing name would replace the core
  // value.
  OrderedJson object = OrderedJson::object();
  write_oauth_credential_fields(core, object);
  for (const auto& [name, value] : texts) object[name] = value;
  return write_record(object);
}

using S = MailSecurity;
using Folders = std::array<std::vector<std::string_view>, kFolderRoles>;

// One slot for each folder role, in the order sent, drafts, archive, trash, spam and all mail. A
// slot lists the names such a folder may have, and an empty slot means no name is known for that
// role.
const Folders kPlainFolders = {{{"Sent"}, {"Drafts"}, {"Archive"}, {"Trash"}, {"Spam", "Junk"}, {}}};
const Folders kYahooFolders = {{{"Sent"}, {"Draft", "Drafts"}, {"Archive"}, {"Trash"}, {"Bulk", "Bulk Mail", "Spam"}, {}}};
// Holds the German names along with the English ones, as a mailbox may use either.
const Folders kGermanFolders = {{{"Gesendet", "Sent"},
                                 {"Entwürfe", "Drafts"},
                                 {"Archiv", "Archive"},
                                 {"Gelöscht", "Papierkorb", "Trash"},
                                 {"Spamverdacht", "Spam"},
                                 {}}};
const Folders kRussianFolders = {{{"Sent", "Отправленные"},
                                  {"Drafts", "Черновики"},
                                  {"Archive", "Архив"},
                                  {"Trash", "Корзина"},
                                  {"Spam", "Спам"},
                                  {}}};

// Built on the first call and kept until the program ends, so pointers and spans into it stay
// valid. The rows copy the folder tables above, so the first call mustn't come from another file's
// static initialiser, which may run before those tables exist.
const std::array<MailPreset, 11>& preset_table() {
  // Rows are filled by position: page, id, name, password label, help, folders, the IMAP host,
  // port and security, the same three for SMTP, then two flags. Ports 993 and 465 go with TLS from
  // the first byte, 587 and the local Bridge ports with STARTTLS. Adding a row means raising the
  // array size too; a size larger than the number of rows would leave default rows at the end.
  static const std::array<MailPreset, 11> table = {{
      {"https://account.apple.com/account/manage", "icloud", "iCloud Mail", "App-specific password",
       "Your Apple Account needs two-factor authentication. At account.apple.com, open Sign-In and Security → "
       "App-Specific Passwords, make one named Vantrel and paste it here. Changing your Apple Account password "
       "cancels it.",
       {{{"Sent Messages"}, {"Drafts"}, {"Archive"}, {"Deleted Messages"}, {"Junk"}, {}}}, "imap.mail.me.com", 993,
       S::tls, "smtp.mail.me.com", 587, S::start_tls, true, false},
      {"https://myaccount.google.com/apppasswords", "gmail", "Gmail", "App password",
       "Your Google account needs 2-Step Verification. Then open App passwords (myaccount.google.com/apppasswords), "
       "make one named Vantrel and paste the 16 letters here. Gmail labels show up as folders. If Google says app "
       "passwords aren't available, your organisation turned them off: use your own Google client instead. Changing "
       "your Google password cancels the app password.",
       {{{"[Gmail]/Sent Mail", "[Google Mail]/Sent Mail"},
         {"[Gmail]/Drafts", "[Google Mail]/Drafts"},
         {},
         {"[Gmail]/Trash", "[Google Mail]/Trash", "[Gmail]/Bin", "[Google Mail]/Bin"},
         {"[Gmail]/Spam", "[Google Mail]/Spam"},
         {"[Gmail]/All Mail", "[Google Mail]/All Mail"}}},
       "imap.gmail.com", 993, S::tls, "smtp.gmail.com", 465, S::tls, false, false},
      {"https://login.yahoo.com/account/security", "yahoo", "Yahoo Mail", "App password",
       "In Yahoo, open Account Security → External connections → Create app password, name it Vantrel and paste it "
       "here. It keeps working after you change your Yahoo password, so delete it there when you stop using Vantrel.",
       kYahooFolders, "imap.mail.yahoo.com", 993, S::tls, "smtp.mail.yahoo.com", 465, S::tls, false, true},
      {"https://login.aol.com/account/security", "aol", "AOL Mail", "App password",
       "In AOL, open Account Security → Generate app password, name it Vantrel and paste it here.", kYahooFolders,
       "imap.aol.com", 993, S::tls, "smtp.aol.com", 465, S::tls, false, true},
      {std::nullopt, "proton", "Proton Mail (Bridge)", "Bridge password",
       "Proton Mail Bridge must be installed and running on this computer (paid Proton plans). In Bridge, open your "
       "account and copy the IMAP/SMTP password Bridge shows (not your Proton password). Then open Settings → "
       "Advanced settings → Export TLS certificates and choose the cert.pem it saved, so Vantrel only talks to your "
       "Bridge.",
       kPlainFolders, "127.0.0.1", 1143, S::start_tls, "127.0.0.1", 1025, S::start_tls, false, false},
      {"https://accounts.zoho.com/home#security/app_password", "zoho", "Zoho Mail",
       "Password or application-specific password",
       "First turn IMAP on: Zoho Mail → Settings → Mail Accounts → your address → IMAP Access. With two-factor "
       "authentication (or a Google, SAML or other sign-in), make an application-specific password in Zoho Accounts "
       "→ Security and paste it here. Pick the region your account is in (Zoho Mail shows it under Settings → Mail "
       "Accounts → Server Configuration Details).",
       kPlainFolders, "imap.zoho.com", 993, S::tls, "smtp.zoho.com", 465, S::tls, false, false},
      {"https://app.fastmail.com/settings/security/apppasswords", "fastmail", "Fastmail", "App password",
       "Easier: Accounts → Fastmail signs in through the browser with no password to make. To use an app password "
       "instead: in Fastmail, open Settings → Privacy & Security → Manage app passwords, make one named Vantrel with "
       "access to Mail (IMAP/POP/SMTP) and paste it here. Your normal Fastmail password won't work. Fastmail's Basic "
       "plan has no IMAP.",
       kPlainFolders, "imap.fastmail.com", 993, S::tls, "smtp.fastmail.com", 465, S::tls, false, false},
      {std::nullopt, "gmx", "GMX", "Password",
       "First allow it in GMX: Email → Settings → POP3 & IMAP → “Enable access to this account via POP3 and IMAP”. "
       "GMX turns this off again after a long time unused. Then paste your GMX password (or an application password "
       "if you use two-factor authentication).",
       kGermanFolders, "imap.gmx.com", 993, S::tls, "mail.gmx.com", 587, S::start_tls, false, false},
      {std::nullopt, "webde", "WEB.DE", "Password",
       "First allow it in WEB.DE: E-Mail → Einstellungen → POP3/IMAP Abruf → “POP3 und IMAP Zugriff erlauben”. Then "
       "paste your WEB.DE password (or an application password if you use two-factor authentication).",
       kGermanFolders, "imap.web.de", 993, S::tls, "smtp.web.de", 587, S::start_tls, false, false},
      {"https://id.yandex.com/security/app-passwords", "yandex", "Yandex Mail", "App password",
       "In Yandex Mail, open Settings → Email clients and allow IMAP with app passwords. Then in Yandex ID → Security "
       "→ App passwords, make a Mail password named Vantrel and paste it here (it's shown once).",
       kRussianFolders, "imap.yandex.com", 993, S::tls, "smtp.yandex.com", 465, S::tls, false, false},
      {"https://id.mail.ru/security", "mailru", "Mail.ru", "Password for external applications",
       "In Mail.ru, open Security → Passwords for external applications, make one for Vantrel with access to mail "
       "(IMAP and SMTP) and paste it here. Mail.ru may ask for a Mail Space subscription for this.",
       kRussianFolders, "imap.mail.ru", 993, S::tls, "smtp.mail.ru", 465, S::tls, false, false},
  }};
  return table;
}

}  // namespace credential_detail
}  // namespace

std::span<const MailPreset> mail_presets() { return credential_detail::preset_table(); }

// Gives the whole preset, not just its page, as a pointer into the static table that the caller
// mustn't free. The id must match exactly; an unknown one gives null.
const MailPreset* app_password_page(std::string_view preset_id) {
  for (const auto& preset : credential_detail::preset_table()) {
    if (preset.id == preset_id) return &preset;
  }
  return nullptr;
}

// The keys must stay the same as those in read_oauth_members. Most of them read as empty or none
// when absent, so a key renamed on one side would lose its value without an error.
void write_oauth_credential_fields(const OAuthCredential& c, OrderedJson& object) {
  object["clientId"] = c.client_id;
  object["accessToken"] = c.access_token;
  // The key is written even when there is no token, unlike pinnedCert, which is left out.
  object["refreshToken"] = or_null(c.refresh_token);
  object["expiresAtMs"] = c.expires_at_ms;
  object["scope"] = c.scope;
  object["account"] = or_null(c.account);
  object["refreshExpiresAtMs"] = or_null(c.refresh_expires_at_ms);
}

std::string oauth_credential_json(const OAuthCredential& credential) {
  OrderedJson object = OrderedJson::object();
  write_oauth_credential_fields(credential, object);
  return credential_detail::write_record(object);
}

OrderedJson server_json(const Server& server) {
  OrderedJson object = OrderedJson::object();
  object["host"] = server.host;
  object["port"] = server.port;
  // Anything other than tls is written as "startTls", so a further MailSecurity value would need a
  // case here and in read_security.
  object["security"] = server.security == MailSecurity::tls ? "tls" : "startTls";
  return object;
}

OrderedJson mail_settings_json(const MailSettings& s) {
  OrderedJson object = OrderedJson::object();
  object["preset"] = s.preset;
  object["address"] = s.address;
  object["imap"] = server_json(s.imap);
  object["smtp"] = server_json(s.smtp);
  object["imapLogin"] = s.imap_login;
  object["smtpLogin"] = s.smtp_login;
  // Left out and not set to null when there is none; the reader treats both alike.
  if (s.pinned_cert) object["pinnedCert"] = *s.pinned_cert;
  return object;
}

std::string mail_credential_json(const MailCredential& c) {
  OrderedJson object = OrderedJson::object();
  write_oauth_credential_fields(c.core, object);
  object["mail"] = mail_settings_json(c.mail);
  return credential_detail::write_record(object);
}

// The names must match those in parse_bot_credential_text. A mismatch wouldn't fail: the reader
// gives an empty string for an absent member.
std::string bot_credential_json(const BotCredential& c) {
  return credential_detail::text_record(c.core, {{"botId", c.bot_id},
                                                 {"username", c.username},
                                                 {"appId", c.app_id},
                                                 {"ownerId", c.owner_id},
                                                 {"meChat", c.me_chat},
                                                 {"meName", c.me_name},
                                                 {"webhookUrl", c.webhook_url}});
}

std::string slack_credential_json(const SlackCredential& c) {
  return credential_detail::text_record(c.core, {{"appToken", c.app_token},
                                                 {"userToken", c.user_token},
                                                 {"teamId", c.team_id},
                                                 {"team", c.team},
                                                 {"userId", c.user_id},
                                                 {"botUserId", c.bot_user_id},
                                                 {"botId", c.bot_id}});
}

// Built by hand because `gateway` is a boolean and text_record takes only strings.
std::string jira_credential_json(const JiraCredential& c) {
  OrderedJson object = OrderedJson::object();
  write_oauth_credential_fields(c.core, object);
  object["host"] = c.host;
  object["cloudId"] = c.cloud_id;
  object["gateway"] = c.gateway;
  return credential_detail::write_record(object);
}

// No member is required: the object {} gives empty texts, expiry 0 and no refresh token. Names it
// doesn't know are ignored, which lets it read the core out of a mail, bot, Slack or Jira record
// as well.
std::expected<OAuthCredential, std::string> read_oauth_members(const Json& object) {
  using credential_detail::Members;
  Members m(object);
  OAuthCredential c;
  if (auto ok = credential_detail::read_texts(
          m, {{"clientId", &c.client_id}, {"accessToken", &c.access_token}, {"scope", &c.scope}});
      !ok) {
    return std::unexpected(ok.error());
  }
  // The remaining members are all read before the first is moved into the record, so each check
  // stands apart from the assignments.
  auto refresh = m.optional_text("refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  auto expires = m.u64("expiresAtMs");
  if (!expires) return std::unexpected(expires.error());
  auto account = m.optional_text("account");
  if (!account) return std::unexpected(account.error());
  auto refresh_expires = m.optional_u64("refreshExpiresAtMs");
  if (!refresh_expires) return std::unexpected(refresh_expires.error());
  c.refresh_token = std::move(*refresh);
  c.expires_at_ms = *expires;
  c.account = std::move(*account);
  c.refresh_expires_at_ms = *refresh_expires;
  return c;
}

// All three members are required. Used for both the imap and the smtp object of the mail settings.
std::expected<Server, std::string> read_server(const Json& value) {
  using credential_detail::missing;
  using credential_detail::wrong_type;
  if (!value.is_object()) return std::unexpected(wrong_type("server", value, "a map"));
  credential_detail::Members m(value);
  Server s;
  auto host = m.required_text("host");
  if (!host) return std::unexpected(host.error());
  s.host = std::move(*host);
  const Json* port = m.find("port");
  if (!port) return std::unexpected(missing("port"));
  auto number = json_u64(*port);
  // The range is checked before the cast, which would otherwise wrap: 70000 would become port
  // 4464.
  if (!number || *number > 65535) return std::unexpected(wrong_type("port", *port, "u16"));
  s.port = static_cast<std::uint16_t>(*number);
  const Json* security = m.find("security");
  if (!security) return std::unexpected(missing("security"));
  auto kind = credential_detail::read_security(*security);
  if (!kind) return std::unexpected(kind.error());
  s.security = *kind;
  return s;
}

std::expected<OAuthCredential, std::string> parse_oauth_credential(std::string_view text) {
  auto object = credential_detail::parse_object(text, "credential");
  if (!object) return std::unexpected(object.error());
  return read_oauth_members(*object);
}

// Works on a text already in hand; parse_mail_credential is the one that fetches it from the
// keychain. Beyond the core, only the `mail` object is asked for, and it must be there.
std::expected<MailCredential, std::string> parse_mail_credential_text(std::string_view text) {
  return credential_detail::read_kind<MailCredential>(
      text, [](const credential_detail::Members& m, MailCredential& c) -> std::expected<void, std::string> {
        const Json* mail = m.find("mail");
        if (!mail) return std::unexpected(credential_detail::missing("mail"));
        auto settings = credential_detail::read_mail_settings(*mail);
        if (!settings) return std::unexpected(settings.error());
        c.mail = std::move(*settings);
        return {};
      });
}

// The kind isn't checked here, so a text without any bot member still parses, with empty fields.
// read_bot_credential adds the check on the client id.
std::expected<BotCredential, std::string> parse_bot_credential_text(std::string_view text) {
  return credential_detail::read_kind<BotCredential>(text, [](const credential_detail::Members& m, BotCredential& c) {
    return credential_detail::read_texts(m, {{"botId", &c.bot_id},
                                             {"username", &c.username},
                                             {"appId", &c.app_id},
                                             {"ownerId", &c.owner_id},
                                             {"meChat", &c.me_chat},
                                             {"meName", &c.me_name},
                                             {"webhookUrl", &c.webhook_url}});
  });
}

// Absent Slack members read as empty strings, while one of the wrong type, null included, fails
// the whole record.
std::expected<SlackCredential, std::string> parse_slack_credential(std::string_view text) {
  return credential_detail::read_kind<SlackCredential>(
      text, [](const credential_detail::Members& m, SlackCredential& c) {
        return credential_detail::read_texts(m, {{"appToken", &c.app_token},
                                                 {"userToken", &c.user_token},
                                                 {"teamId", &c.team_id},
                                                 {"team", &c.team},
                                                 {"userId", &c.user_id},
                                                 {"botUserId", &c.bot_user_id},
                                                 {"botId", &c.bot_id}});
      });
}

// Unlike the bot and Slack members these are required, so a plain OAuth record is refused here and
// not taken for a Jira account with an empty host.
std::expected<JiraCredential, std::string> parse_jira_credential(std::string_view text) {
  return credential_detail::read_kind<JiraCredential>(
      text, [](const credential_detail::Members& m, JiraCredential& c) -> std::expected<void, std::string> {
        auto host = m.required_text("host");
        if (!host) return std::unexpected(host.error());
        auto cloud = m.required_text("cloudId");
        if (!cloud) return std::unexpected(cloud.error());
        auto gateway = m.required_bool("gateway");
        if (!gateway) return std::unexpected(gateway.error());
        c.host = std::move(*host);
        c.cloud_id = std::move(*cloud);
        c.gateway = *gateway;
        return {};
      });
}

// Only access_token is required; the others may be absent or null. Further members of the answer,
// such as token_type, are ignored.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view text) {
  auto object = credential_detail::parse_object(text, "token answer");
  if (!object) return std::unexpected(object.error());
  credential_detail::Members m(*object);
  TokenResponse t;
  auto access = m.required_text("access_token");
  if (!access) return std::unexpected(access.error());
  t.access_token = std::move(*access);
  for (auto [name, field] : {std::pair{"refresh_token", &t.refresh_token}, std::pair{"scope", &t.scope},
                             std::pair{"id_token", &t.id_token}}) {
    auto v = m.optional_text(name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // Both are lifetimes in seconds as the server sent them. Nothing is converted here to the
  // expiresAtMs form that credentials store.
  for (auto [name, field] : {std::pair{"expires_in", &t.expires_in},
                             std::pair{"refresh_token_expires_in", &t.refresh_token_expires_in}}) {
    auto v = m.optional_u64(name);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  return t;
}

// These markers stand in client_id, where an OAuth account has the id of its client. A new bot
// kind must be added here, or read_bot_credential will report its items as none.
bool is_bot_kind(std::string_view client_id) {
  return client_id == kTelegramBot || client_id == kDiscordBot || client_id == kDiscordWebhook;
}

// Every reader by account id builds the item name here. With another prefix, items already stored
// would no longer be found.
std::string account_item_name(std::string_view account_id) {
  return std::string(kAccountItemPrefix) + std::string(account_id);
}

// Passes no kind check, so the item of a mail or bot account also succeeds, but yields only its
// core members.
StoredCredential<OAuthCredential> read_account_item(const SecretStore& secrets, std::string_view account_id) {
  return credential_detail::read_stored<OAuthCredential>(secrets, account_id, parse_oauth_credential, nullptr);
}

// Despite its name it reads the keychain; an item whose client id isn't the mail marker comes back
// as none.
StoredCredential<MailCredential> parse_mail_credential(const SecretStore& secrets, std::string_view account_id) {
  return credential_detail::read_stored<MailCredential>(secrets, account_id, parse_mail_credential_text,
                                                        credential_detail::is_mail_kind);
}

StoredCredential<BotCredential> read_bot_credential(const SecretStore& secrets, std::string_view account_id) {
  return credential_detail::read_stored<BotCredential>(secrets, account_id, parse_bot_credential_text, is_bot_kind);
}

// Takes the full item name, as account_item_name gives it, not an account id. Only the core
// members are written, so a mail, bot, Slack or Jira credential needs its own writer, or its other
// members would be missing from the item.
std::expected<void, std::string> save_json_credential(std::string_view item_name, const OAuthCredential& credential) {
  return keychain_write(item_name, oauth_credential_json(credential));
}

std::string authorization_value(std::string_view provider, std::string_view token) {
  // Splits at the first colon only: "a:b:c" gives "a" and "b:c". Without a colon the left part is
  // the whole token and the right part is empty.
  const auto colon = token.find(':');
  const bool split = colon != std::string_view::npos;
  const std::string_view left = split ? token.substr(0, colon) : token;
  const std::string_view right = split ? token.substr(colon + 1) : std::string_view();
  // Basic authentication encodes the user and the secret joined by a colon, so the token goes in
  // unsplit: "me:abc" becomes "Basic bWU6YWJj".
  if (provider == "jira") return "Basic " + base64_encode(token);
  // Only the part after the colon is sent: "12:xyz" gives "Bearer xyz". A token without a colon is
  // sent whole.
  if (provider == "whatsapp") return fmt::format("Bearer {}", split ? right : token);
  if (provider == "trello") {
    // A single token goes out as a bearer token; the OAuth form below needs both the key and the
    // token, as in "key:tok".
    if (!split) return fmt::format("Bearer {}", token);
    return fmt::format("OAuth oauth_consumer_key=\"{}\", oauth_token=\"{}\"", left, right);
  }
  // Sent bare, with no scheme word in front.
  if (provider == "linear") return std::string(token);
  // Any other provider gets its token whole, even when it holds a colon.
  return fmt::format("Bearer {}", token);
}

std::string jira_address(const std::optional<std::string>& base, std::string_view address) {
  constexpr std::string_view scheme = "https://";
  // Without a base, or when the address doesn't start with the lower-case https scheme, the
  // address is returned as it came.
  if (!base || address.size() < 8 || !address.starts_with(scheme)) return std::string(address);
  // Slashes at the end of the site are trimmed, as the format below puts in its own.
  std::string_view site = *base;
  while (site.ends_with('/')) site.remove_suffix(1);
  return fmt::format("{}/{}", site, address.substr(scheme.size()));
}

}  // namespace vantrel
