/*
 * Checks how account secrets become text and come back, how they are read from the keychain, and
 * what is sent to a service because of them. Parsers and writers are first tested as pairs on
 * hand-written text, then the parsers alone on sparse, reordered and broken input. The keychain
 * readers sit on top of those parsers and have three outcomes that callers must tell apart: a
 * credential, none, or an error because the keychain couldn't answer. The last tests cover the
 * Authorization value, Jira addresses and the mail presets.
 */
#include "pipelines/accounts/credentials.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/keychain.hpp"
#include "support/fake_secret_backend.hpp"

namespace vantrel {
namespace {

// Each kind written by hand in its stored form; reading and writing again must
// give back the same bytes.
struct Golden {
  // Used only to name the case in a failure message.
  const char* kind;
  // Hides the credential type, so that kinds with different structs can share one table.
  std::function<std::expected<std::string, std::string>(std::string_view)> round_trip;
  const char* text;
};

// Joins the parser and the writer of one kind into a single text-to-text step. T is deduced from
// both arguments, so pairing the parser of one kind with the writer of another doesn't compile. A
// parse error is handed on unchanged.
template <class T>
std::function<std::expected<std::string, std::string>(std::string_view)> via(
    std::expected<T, std::string> (*parse)(std::string_view), std::string (*write)(const T&)) {
  return [parse, write](std::string_view text) -> std::expected<std::string, std::string> {
    auto read = parse(text);
    if (!read) return std::unexpected(read.error());
    return write(*read);
  };
}

// Every kind starts with the same seven members in the same order and then adds its own: mail
// nests them under "mail", while bot, slack and jira put them at the top level. Absent optional
// values are written as null, except pinnedCert, which is left out altogether. The first mail
// entry also carries quotes and line breaks, so escaping has to survive both directions.
const Golden kGoldens[] = {
    {"oauth", via(parse_oauth_credential, oauth_credential_json),
     R"({"clientId":"123.apps.googleusercontent.com","accessToken":"ya29.a","refreshToken":"1//r","expiresAtMs":1700000000000,"scope":"openid email","account":"ann@example.com","refreshExpiresAtMs":1700600000000})"},
    {"oauth without refresh", via(parse_oauth_credential, oauth_credential_json),
     R"({"clientId":"personal-access-token","accessToken":"key:tok:en","refreshToken":null,"expiresAtMs":0,"scope":"","account":null,"refreshExpiresAtMs":null})"},
    {"mail", via(parse_mail_credential_text, mail_credential_json),
     R"({"clientId":"mail-password","accessToken":"pw \"quoted\"","refreshToken":null,"expiresAtMs":0,"scope":"","account":null,"refreshExpiresAtMs":null,"mail":{"preset":"proton","address":"ann@proton.me","imap":{"host":"127.0.0.1","port":1143,"security":"startTls"},"smtp":{"host":"127.0.0.1","port":1025,"security":"startTls"},"imapLogin":"ann@proton.me","smtpLogin":"ann@proton.me","pinnedCert":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}})"},
    {"mail without a pinned certificate", via(parse_mail_credential_text, mail_credential_json),
     R"({"clientId":"mail-password","accessToken":"pw","refreshToken":null,"expiresAtMs":0,"scope":"","account":null,"refreshExpiresAtMs":null,"mail":{"preset":"custom","address":"a@b.c","imap":{"host":"imap.b.c","port":993,"security":"tls"},"smtp":{"host":"smtp.b.c","port":0,"security":"tls"},"imapLogin":"a","smtpLogin":"a@b.c"}})"},
    {"bot", via(parse_bot_credential_text, bot_credential_json),
     R"({"clientId":"telegram-bot","accessToken":"123456:ABC","refreshToken":null,"expiresAtMs":0,"scope":"","account":null,"refreshExpiresAtMs":null,"botId":"123456","username":"vantrel_bot","appId":"","ownerId":"","meChat":"99","meName":"Ann","webhookUrl":""})"},
    {"slack", via(parse_slack_credential, slack_credential_json),
     R"({"clientId":"slack-app-tokens","accessToken":"xoxb-1","refreshToken":null,"expiresAtMs":0,"scope":"chat:write","account":null,"refreshExpiresAtMs":null,"appToken":"xapp-1","userToken":"xoxp-1","teamId":"T1","team":"Acme","userId":"U1","botUserId":"U2","botId":"B1"})"},
    {"jira", via(parse_jira_credential, jira_credential_json),
     R"({"clientId":"personal-access-token","accessToken":"ann@example.com:ATATT","refreshToken":null,"expiresAtMs":0,"scope":"","account":null,"refreshExpiresAtMs":null,"host":"acme.atlassian.net","cloudId":"c0ffee","gateway":true})"},
};

TEST(Credentials, EachKindRoundTripsByteExact) {
  for (const auto& golden : kGoldens) {
    // A member that either the parser or the writer forgets shows up as a difference in the text,
    // so a new stored member needs a place in these goldens.
    auto written = golden.round_trip(golden.text);
    ASSERT_TRUE(written) << golden.kind << ": " << written.error();
    EXPECT_EQ(*written, golden.text) << golden.kind;
  }
}

TEST(Credentials, MembersReadInAnyOrderWithTheirAbsentValues) {
  // White space around the object is accepted. What is absent becomes an empty string, zero or
  // nullopt according to its type.
  auto only_token = parse_oauth_credential(R"(  {"accessToken":"t"}  )");
  ASSERT_TRUE(only_token);
  EXPECT_EQ(*only_token, (OAuthCredential{"", "t", std::nullopt, 0, "", std::nullopt, std::nullopt}));

  // An unknown member is skipped and doesn't come back: writing restores the fixed order and holds
  // known members only.
  auto reordered = parse_oauth_credential(
      R"({"account":null,"scope":"s","unknown":{"x":[1]},"refreshToken":null,"clientId":"c","accessToken":"a"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(oauth_credential_json(*reordered),
            R"({"clientId":"c","accessToken":"a","refreshToken":null,"expiresAtMs":0,"scope":"s","account":null,"refreshExpiresAtMs":null})");

  auto bot = parse_bot_credential_text(R"({"clientId":"discord-bot","accessToken":"b"})");
  ASSERT_TRUE(bot);
  // The inner braces are the seven shared members; the seven empty strings after them are the
  // bot's own, from botId to webhookUrl.
  EXPECT_EQ(*bot, (BotCredential{{"discord-bot", "b", {}, 0, "", {}, {}}, "", "", "", "", "", "", ""}));

  // The security value may also be an object with the variant as its single key and null inside,
  // so {"startTls":null} reads like "startTls". A null pinnedCert means the same as leaving it
  // out.
  auto tagged = parse_mail_credential_text(
      R"({"mail":{"preset":"x","address":"a","imap":{"host":"h","port":1,"security":{"startTls":null}},"smtp":{"host":"h","port":2,"security":{"tls":null}},"imapLogin":"a","smtpLogin":"a","pinnedCert":null}})");
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->mail.imap.security, MailSecurity::start_tls);
  EXPECT_EQ(tagged->mail.smtp.security, MailSecurity::tls);
  EXPECT_EQ(tagged->mail.pinned_cert, std::nullopt);
}

TEST(Credentials, TextsThatDoNotRead) {
  // A printf pattern whose two gaps take raw JSON, so the caller supplies the quotes: "\"tls\""
  // for a string, a plain 993 for a number.
  constexpr const char* kMail =
      R"({"clientId":"mail-password","mail":{"preset":"x","address":"a","imap":{"host":"h","port":%s,"security":%s},"smtp":{"host":"h","port":2,"security":"tls"},"imapLogin":"a","smtpLogin":"a"}})";
  auto mail = [&](const char* port, const char* security) {
    // The filled pattern must fit in here, since snprintf cuts off anything longer and the case
    // would then be refused for the wrong reason.
    char text[512];
    std::snprintf(text, sizeof text, kMail, port, security);
    return std::string(text);
  };
  // Proves that the pattern reads with good values, so the refusals below come from the one value
  // each case changes.
  ASSERT_TRUE(parse_mail_credential_text(mail("993", "\"tls\"")));
  // Each function returns true when the text was refused. Port 65536 is one above the largest
  // port, 65535. Two security variants at once are refused although each alone would do. A token
  // answer must have access_token, whereas a stored credential may lack accessToken, as a webhook
  // does.
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"duplicate member", [] { return !parse_oauth_credential(R"({"accessToken":"a","accessToken":"b"})"); }},
      {"trailing text", [] { return !parse_oauth_credential(R"({"accessToken":"a"} x)"); }},
      {"not an object", [] { return !parse_oauth_credential(R"(["a"])"); }},
      {"wrong type", [] { return !parse_oauth_credential(R"({"expiresAtMs":"secret-ish"})"); }},
      {"negative time", [] { return !parse_oauth_credential(R"({"expiresAtMs":-1})"); }},
      {"mail missing", [] { return !parse_mail_credential_text(R"({"clientId":"mail-password"})"); }},
      {"security in capitals", [&] { return !parse_mail_credential_text(mail("993", "\"STARTTLS\"")); }},
      {"port too large", [&] { return !parse_mail_credential_text(mail("65536", "\"tls\"")); }},
      {"negative port", [&] { return !parse_mail_credential_text(mail("-1", "\"tls\"")); }},
      {"fractional port", [&] { return !parse_mail_credential_text(mail("993.5", "\"tls\"")); }},
      {"two variants", [&] { return !parse_mail_credential_text(mail("1", R"({"tls":null,"startTls":null})")); }},
      {"jira without host", [] { return !parse_jira_credential(R"({"cloudId":"c","gateway":false})"); }},
      {"jira gateway as text", [] { return !parse_jira_credential(R"({"host":"h","cloudId":"c","gateway":"no"})"); }},
      {"token answer without access_token", [] { return !parse_token_response(R"({"expires_in":5})"); }},
  };
  for (const auto& [name, refused] : cases) EXPECT_TRUE(refused()) << name;

  // What the reader says never holds what the text held.
  auto error = parse_oauth_credential(R"({"accessToken":["hunter2-secret"]})");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().find("hunter2"), std::string::npos) << error.error();
  EXPECT_NE(error.error().find("accessToken"), std::string::npos) << error.error();
}

TEST(Credentials, TokenResponse) {
  // A null refresh_token and a missing refresh_token_expires_in both read as nullopt. The lifetime
  // stays the plain number of seconds from the answer, and id_token is kept as text without being
  // decoded; "x.y.z" would not survive that.
  auto t = parse_token_response(
      R"({"access_token":"a","refresh_token":null,"expires_in":3599,"scope":"s","id_token":"x.y.z","token_type":"Bearer"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->access_token, "a");
  EXPECT_EQ(t->refresh_token, std::nullopt);
  EXPECT_EQ(t->expires_in, 3599u);
  EXPECT_EQ(t->refresh_token_expires_in, std::nullopt);
  EXPECT_EQ(t->id_token, "x.y.z");
}

// The keychain answered, and there is no credential of that kind.
template <class T>
bool reads_none(const StoredCredential<T>& read) {
  // The order matters: the outer value must be known to exist before it is dereferenced to look at
  // the inner one.
  return read && !*read;
}

// A keychain of its own holding the item of account "acc1", or none.
SecretStore keychain_holding(std::optional<std::string_view> text, bool unavailable = false) {
  // A new backend for each call keeps the cases from seeing each other's items. The account ID is
  // part of the item name, so the readers have to be asked for "acc1".
  auto backend = std::make_shared<testing::FakeSecretBackend>();
  if (text) backend->put(kKeychainService, "pipelines-account-acc1", *text);
  backend->set_unavailable(unavailable);
  return SecretStore(std::make_shared<Keychain>(backend));
}

TEST(StoredCredentials, ReadersAnswerNoneForMissingUnreadableAndOtherKinds) {
  EXPECT_TRUE(reads_none(read_account_item(keychain_holding(std::nullopt), "acc1")));

  // One stored item is put to three readers. The general one returns the token, while the mail and
  // bot readers answer none rather than an error, so a caller can try one kind after another.
  const SecretStore pasted = keychain_holding(R"({"clientId":"personal-access-token","accessToken":"tok"})");
  auto token = read_account_item(pasted, "acc1");
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->access_token, "tok");
  // A pasted token is neither a mailbox nor a bot.
  EXPECT_TRUE(reads_none(parse_mail_credential(pasted, "acc1")));
  EXPECT_TRUE(reads_none(read_bot_credential(pasted, "acc1")));

  // Text that doesn't parse counts as no credential, not as an error. The second text repeats a
  // member with the same value, which is refused all the same.
  for (const char* unreadable : {R"({"accessToken":"a"} trailing)", R"({"accessToken":"a","accessToken":"a"})"}) {
    EXPECT_TRUE(reads_none(read_account_item(keychain_holding(unreadable), "acc1")))
        << unreadable;
  }

  // A webhook has no accessToken, yet it is read as a bot credential with its address in
  // webhook_url.
  auto webhook = read_bot_credential(
      keychain_holding(R"({"clientId":"discord-webhook","webhookUrl":"https://discord.com/api/webhooks/1/x"})"),
      "acc1");
  ASSERT_TRUE(webhook && *webhook);
  EXPECT_EQ((*webhook)->webhook_url, "https://discord.com/api/webhooks/1/x");
}

TEST(StoredCredentials, AKeyringThatCannotAnswerIsNotAMissingSecret) {
  // The stored text is well formed, so only the unavailable flag can make the readers fail.
  const SecretStore locked = keychain_holding(R"({"clientId":"mail-password","accessToken":"pw"})", true);
  auto item = read_account_item(locked, "acc1");
  ASSERT_FALSE(item);
  EXPECT_FALSE(item.error().error.empty());
  // This tests the outer result, so it passes only for an error; an answer of none would count as
  // true here.
  EXPECT_FALSE(parse_mail_credential(locked, "acc1"));
  EXPECT_FALSE(read_bot_credential(locked, "acc1"));
}

TEST(Credentials, AuthorizationValues) {
  // Whether a colon has a meaning depends on the provider. trello splits "key1:tok1" into key and
  // token, and falls back to Bearer without a colon. whatsapp drops what stands before the first
  // colon, so "12345:EAA:more" leaves "EAA:more". dockerhub keeps its colon. jira encodes the
  // whole pair in Base64, where "ann" becomes "YW5u", and linear sends the bare token.
  const struct {
    const char* provider;
    const char* token;
    const char* value;
  } cases[] = {
      {"github", "ghp_x", "Bearer ghp_x"},
      {"trello", "key1:tok1", R"(OAuth oauth_consumer_key="key1", oauth_token="tok1")"},
      {"trello", "tokenonly", "Bearer tokenonly"},
      {"whatsapp", "12345:EAA:more", "Bearer EAA:more"},
      {"whatsapp", "EAA", "Bearer EAA"},
      {"jira", "ann@example.com:ATATT", "Basic YW5uQGV4YW1wbGUuY29tOkFUQVRU"},
      {"linear", "lin_api_x", "lin_api_x"},
      {"dockerhub", "user:dckr", "Bearer user:dckr"},
  };
  for (const auto& c : cases) EXPECT_EQ(authorization_value(c.provider, c.token), c.value) << c.provider;
}

TEST(Credentials, JiraAddresses) {
  const struct {
    std::optional<std::string> base;
    const char* address;
    const char* sent;
  } cases[] = {
      {"https://acme.atlassian.net//", "https://jira-site.invalid/rest/api/3/myself",
       "https://acme.atlassian.net/jira-site.invalid/rest/api/3/myself"},
      {"https://api.atlassian.com/ex/jira/c0ffee", "https://x/y", "https://api.atlassian.com/ex/jira/c0ffee/x/y"},
      {std::nullopt, "https://jira-site.invalid/a", "https://jira-site.invalid/a"},
      {"https://acme.atlassian.net", "http://x/y", "http://x/y"},
      {"https://acme.atlassian.net", "https:/", "https:/"},
      {"https://acme.atlassian.net", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jira_address(c.base, c.address), c.sent) << c.address;
}

TEST(Credentials, MailPresets) {
  ASSERT_EQ(mail_presets().size(), 11u);
  // A hidden preset is still found by its id, so hidden has to be checked by whoever lists the
  // presets.
  const MailPreset* yahoo = app_password_page("yahoo");
  ASSERT_NE(yahoo, nullptr);
  EXPECT_TRUE(yahoo->hidden);
  // The names are compared in order, so moving one within the preset fails too.
  EXPECT_EQ(yahoo->folder_names(FolderRole::junk), (std::vector<std::string_view>{"Bulk", "Bulk Mail", "Spam"}));
  // A null pointer is the answer both for "custom" and for an id in the wrong case, so callers
  // need a check before using the result.
  EXPECT_EQ(app_password_page("custom"), nullptr);
  EXPECT_EQ(app_password_page("Gmail"), nullptr);
  const MailPreset* icloud = app_password_page("icloud");
  ASSERT_NE(icloud, nullptr);
  EXPECT_TRUE(icloud->imap_user_is_local_part);
  EXPECT_EQ(icloud->smtp_port, 587);
  EXPECT_EQ(icloud->smtp_security, MailSecurity::start_tls);
  // proton has a preset but no page for app passwords: the pointer is valid and the field is
  // nullopt, which is not the same as an unknown id.
  EXPECT_EQ(app_password_page("proton")->app_password_page, std::nullopt);
  EXPECT_EQ(app_password_page("gmail")->folder_names(FolderRole::archive).size(), 0u);
}

}  // namespace
}  // namespace vantrel
