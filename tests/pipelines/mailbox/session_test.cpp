// Opening an IMAP session against scripted servers: what each odd greeting,
// capability answer or login refusal tells the user, and what was written.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "pipelines/mailbox/session.hpp"
#include "support/script_server.hpp"
#include "support/service_routes.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::read_line;
using testing::ScriptServer;
using testing::ScriptStep;
using testing::send;
using testing::silence;
using testing::start_tls;

// Made on first use and then shared by the tests here. The name in it has to match the host in
// settings_for(), because the client opens TLS to that name.
const testing::TestCertificate& session_certificate() {
  static const testing::TestCertificate made = testing::make_test_certificate({"imap.session.test"});
  return made;
}

// The scripts that fall silent are waited out in full, so these limits decide how long those cases
// take.
ImapLimits short_limits() {
  ImapLimits limits;
  limits.step = 700ms;
  limits.fetch = 700ms;
  limits.logout = 300ms;
  limits.connect = MailConnectLimits{2000ms, 1000ms, 500ms};
  return limits;
}

// The host and port must stay the ones that open() routes, or the connection would not reach the
// script server. The smtp half only completes the settings; nothing here sends mail.
MailSettings settings_for(std::string preset = "custom") {
  MailSettings settings;
  settings.preset = std::move(preset);
  settings.address = "ann@session.test";
  settings.imap = Server{"imap.session.test", 993, MailSecurity::tls};
  settings.smtp = Server{"imap.session.test", 465, MailSecurity::tls};
  settings.imap_login = "ann";
  settings.smtp_login = "ann";
  return settings;
}

// Routes outlive the test that sets them. TearDown runs even when an ASSERT has left the test body
// early, so the next test starts without them.
class ImapSessionOpen : public ::testing::Test {
 protected:
  void TearDown() override { testing::clear_routes(); }

  // The route has to be in place before the session is opened. It leads the settings' host and
  // port 993 to the script server's own port and names the authority that signed its certificate.
  std::expected<ImapSession, MailError> open(ScriptServer& server, std::string_view password = "pw",
                                             std::string preset = "custom") {
    testing::route_host("imap.session.test", 993, server.port(), session_certificate().ca_pem);
    return open_imap_session(settings_for(std::move(preset)), std::nullopt, password, short_limits());
  }
};

// The settings ask for TLS from the first byte, so the handshake comes before the greeting in each
// script.
std::vector<ScriptStep> greeted(std::vector<ScriptStep> rest) {
  std::vector<ScriptStep> script = {start_tls()};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

// An ordinary greeting: the client still has to log in after it, unlike after PREAUTH.
const std::string kLoggedIn = "* OK hi\r\n";

TEST_F(ImapSessionOpen, EarlyFailuresAreWordedAndSendNoPassword) {
  // A BYE without words leaves the sentence ending in its colon and space. In "f1 silent" the
  // capabilities have arrived, but the tagged F1 line has not, so the command still counts as
  // unanswered. LOGINDISABLED ends the attempt here because no AUTH=PLAIN is offered beside it.
  const struct {
    std::string_view name;
    std::vector<ScriptStep> script;
    MailError error;
  } cases[] = {
      {"bye", {send("* BYE Too many connections\r\n")},
       {"The mail server turned the connection away: Too many connections", MailErrorKind::try_later}},
      {"bare bye", {send("* BYE\r\n")}, {"The mail server turned the connection away: ", MailErrorKind::try_later}},
      {"preauth", {send("* PREAUTH welcome\r\n")},
       {"The mail server greeted in a way Vantrel doesn't expect.", MailErrorKind::other}},
      {"silent greeting", {silence()}, {"The mail server stopped answering.", MailErrorKind::connection_lost}},
      {"hang up", {testing::hang_up()}, {"The mail server hung up.", MailErrorKind::connection_lost}},
      {"f1 bad", {send(kLoggedIn), read_line(), send("F1 BAD what\r\n")},
       {"The mail server didn't say what it supports.", MailErrorKind::other}},
      {"f1 silent", {send(kLoggedIn), read_line(), send("* CAPABILITY IMAP4rev1\r\n"), silence()},
       {"The mail server stopped answering.", MailErrorKind::connection_lost}},
      {"login disabled", {send(kLoggedIn), read_line(), send("* CAPABILITY IMAP4rev1 LOGINDISABLED\r\nF1 OK\r\n")},
       {"The mail server doesn't allow a password login here.", MailErrorKind::other}},
  };
  // A script is used up by one connection, so each case gets its own server.
  for (const auto& c : cases) {
    ScriptServer server(greeted(c.script), session_certificate());
    auto session = open(server);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error(), c.error) << c.name;
    // The default password of open() is "pw", so no line the server got may contain it.
    for (const auto& line : server.received(0, 200ms)) {
      EXPECT_EQ(line.find("pw"), std::string::npos) << c.name << ": " << line;
    }
  }
}

// The capabilities are asked for under the tag F1 before the login, and again afterwards, when the
// numbered tags have begun with A0001.
TEST_F(ImapSessionOpen, PlainLoginWhenOfferedInAnyCaseThenCapabilitiesAgain) {
  // The answer is in small letters and says logindisabled too, yet auth=plain is still taken: that
  // word rules out the LOGIN command, not AUTHENTICATE. The credentials are written only after the
  // server's "+" line, so the script has to send it before reading them.
  ScriptServer server(greeted({send(kLoggedIn), read_line(),
                               send("* capability imap4rev1 auth=plain logindisabled\r\nF1 OK\r\n"), read_line(),
                               send("+ \r\n"), read_line(), send("A0001 OK logged in\r\n"), read_line(),
                               send("* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\nA0002 OK\r\n")}),
                      session_certificate());
  auto session = open(server, "pw", "custom");
  ASSERT_TRUE(session) << session.error().message;
  // The second answer replaces the first instead of adding to it, so AUTH=PLAIN is gone. Names are
  // kept in capitals: IMAP4rev1 becomes IMAP4REV1.
  EXPECT_EQ(session->capabilities, (std::set<std::string>{"IMAP4REV1", "MOVE", "UIDPLUS"}));
  const auto lines = server.received(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "F1 CAPABILITY");
  EXPECT_EQ(lines[1], "A0001 AUTHENTICATE PLAIN");
  // Three bytes of login and two of password make seven bytes, twelve characters.
  EXPECT_EQ(lines[2], base64_encode(std::string("\0ann\0pw", 7)));
  // Seven bytes are two groups of three and one byte over. Each group gives four characters, and
  // the last byte is filled up to four with two equals signs.
  EXPECT_EQ(lines[2].size(), 12u);
  EXPECT_TRUE(lines[2].ends_with("=="));
  EXPECT_EQ(lines[3], "A0002 CAPABILITY");
}

// Without AUTH=PLAIN the client falls back to the LOGIN command with quoted strings. A refused
// second CAPABILITY doesn't undo the login; the earlier set stays, which is empty here.
TEST_F(ImapSessionOpen, QuotedLoginAndTheEarlierCapabilitiesWhenTheLaterAreRefused) {
  ScriptServer server(greeted({send(kLoggedIn), read_line(), send("* CAPABILITY\r\nF1 OK\r\n"), read_line(),
                               send("A0001 OK\r\n"), read_line(), send("A0002 NO not now\r\n")}),
                      session_certificate());
  // The password is the five characters p, quote, w, backslash, x. Inside an IMAP quoted string
  // the quote and the backslash each need a backslash before them, which makes seven on the wire.
  auto session = open(server, "p\"w\\x");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(session->capabilities.empty());
  const auto lines = server.received(2);
  // At least two, not exactly two: the A0002 CAPABILITY line follows the login and may have been
  // recorded as well.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"(A0001 LOGIN "ann" "p\"w\\x")");
}

TEST_F(ImapSessionOpen, LoginRefusalsByPresetAndBusyWords) {
  // The preset is compared exactly, so "Gmail" gets the general sentence. For "gmail" the server's
  // words come before the advice, and a bare NO leaves the advice alone with no space in front. A
  // NO without a code still counts as a wrong password, while UNAVAILABLE means busy whatever the
  // preset, and BAD is never blamed on the password.
  const struct {
    std::string preset;
    std::string answer;
    MailError error;
  } cases[] = {
      {"custom", "A0001 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n",
       {"The mail server didn't accept the address and password.", MailErrorKind::sign_in_refused}},
      {"gmail", "A0001 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n",
       {"[AUTHENTICATIONFAILED] Invalid credentials (Failure) Check that 2-Step Verification is on and that you "
        "pasted an app password, not your Google password.",
        MailErrorKind::sign_in_refused}},
      {"gmail", "A0001 NO\r\n",
       {"Check that 2-Step Verification is on and that you pasted an app password, not your Google password.",
        MailErrorKind::sign_in_refused}},
      {"Gmail", "A0001 NO nope\r\n",
       {"The mail server didn't accept the address and password.", MailErrorKind::sign_in_refused}},
      {"gmail", "A0001 NO [UNAVAILABLE] Temporary failure\r\n",
       {"The mail server is busy: [UNAVAILABLE] Temporary failure", MailErrorKind::try_later}},
      {"custom", "A0001 BAD syntax\r\n", {"Logging in failed: syntax", MailErrorKind::other}},
      // Answers that don't say the password is wrong keep it.
      {"custom", "A0001 NO [SERVERBUG] Internal error\r\n",
       {"Logging in failed: [SERVERBUG] Internal error", MailErrorKind::other}},
      {"gmail", "A0001 NO [CONTACTADMIN] Account locked\r\n",
       {"Logging in failed: [CONTACTADMIN] Account locked", MailErrorKind::other}},
  };
  for (const auto& c : cases) {
    ScriptServer server(
        greeted({send(kLoggedIn), read_line(), send("* CAPABILITY IMAP4rev1\r\nF1 OK\r\n"), read_line(), send(c.answer)}),
        session_certificate());
    auto session = open(server, "pw", c.preset);
    ASSERT_FALSE(session) << c.answer;
    EXPECT_EQ(session.error(), c.error) << c.answer;
  }
}

// Written as it stands, this password would end the login line early, and the server would read
// "A9 DELETE INBOX" as a command of its own.
TEST_F(ImapSessionOpen, APasswordWithALineBreakIsNeverSent) {
  ScriptServer server(greeted({send(kLoggedIn), read_line(), send("* CAPABILITY IMAP4rev1\r\nF1 OK\r\n"), silence()}),
                      session_certificate());
  auto session = open(server, "pw\r\nA9 DELETE INBOX");
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message.starts_with("Logging in failed: ")) << session.error().message;
  // Only the capability question was written, so the refusal happens before any part of the login
  // command leaves the client.
  EXPECT_EQ(server.received(0, 200ms), std::vector<std::string>{"F1 CAPABILITY"});
}

// Opening uses the tags F1, A0001 and A0002. Selecting \Sent first needs a LIST (A0003) to find
// the folder with that attribute, then opens it as A0004. INBOX is selected next as A0005, with no
// second LIST between.
TEST_F(ImapSessionOpen, SelectReadsTheStatusAndKeepsTheFormerFolderOnRefusal) {
  ScriptServer server(
      greeted({send(kLoggedIn), read_line(), send("* CAPABILITY IMAP4rev1\r\nF1 OK\r\n"), read_line(),
               send("A0001 OK\r\n"), read_line(), send("A0002 OK\r\n"), read_line(),
               send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Sent) \"/\" \"Sent Mail\"\r\nA0003 OK\r\n"),
               read_line(),
               send("* FLAGS (\\Seen \\Flagged)\r\n* 4 EXISTS\r\n* 1 RECENT\r\n* OK [UIDVALIDITY 77] v\r\n"
                    "* OK [UIDNEXT 9] n\r\n* OK [HIGHESTMODSEQ 1234567890123] m\r\n"
                    "* OK [PERMANENTFLAGS (\\Seen \\*)] p\r\nA0004 OK [READ-ONLY] done\r\n"),
               read_line(), send("A0005 NO [NONEXISTENT] Unknown Mailbox\r\n")}),
      session_certificate());
  auto session = open(server);
  ASSERT_TRUE(session) << session.error().message;
  // The flag asks for write access: false sends EXAMINE, which opens the folder read-only, and
  // true sends SELECT.
  auto status = select_mail_folder(*session, "\\Sent", false, short_limits());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->exists, 4u);
  EXPECT_EQ(status->recent, 1u);
  EXPECT_EQ(status->uid_validity, 77u);
  EXPECT_EQ(status->uid_next, 9u);
  // This value is far above 4294967295, so it would be cut short in a 32-bit field.
  EXPECT_EQ(status->highest_modseq, 1234567890123u);
  // The two lists come from different places: flags from the untagged FLAGS line, permanent_flags
  // from the PERMANENTFLAGS code inside an OK line.
  EXPECT_EQ(status->flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(status->permanent_flags, (std::vector<std::string>{"\\Seen", "\\*"}));
  auto refused = select_mail_folder(*session, "INBOX", true, short_limits());
  ASSERT_FALSE(refused);
  // The NONEXISTENT code is what makes this not_found, and the server's text is passed on with the
  // code still in it.
  EXPECT_EQ(refused.error(), (MailError{"The mail server didn't open the folder: [NONEXISTENT] Unknown Mailbox",
                                        MailErrorKind::not_found}));
  // The refused SELECT must not overwrite what the session remembers, neither the name nor the
  // read-only state.
  ASSERT_TRUE(session->selected);
  EXPECT_EQ(session->selected->name, "Sent Mail");
  EXPECT_FALSE(session->selected->writable);
  // F1 and A0001 to A0005 make six lines, so index 4 holds A0004.
  const auto lines = server.received(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], R"(A0004 EXAMINE "Sent Mail")");
  EXPECT_EQ(lines[5], R"(A0005 SELECT "INBOX")");
}

}  // namespace
}  // namespace vantrel
