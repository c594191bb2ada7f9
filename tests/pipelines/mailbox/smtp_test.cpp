// Sending through npm smtp-server over TLS: which login the client picks,
// how refusals read, the envelope checks, dot-stuffing, and the send whose
// outcome is unknown.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "base/json.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "pipelines/mailbox/smtp.hpp"
#include "support/service_routes.hpp"
#include "support/smtp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The test with the silent server must end in under five seconds, so waiting there for the
// five-second step limit would fail it. The transaction limit has to stay well below that.
SmtpLimits quick_smtp() {
  SmtpLimits limits;
  limits.step = 5s;
  limits.transaction = 1500ms;
  limits.quit = 1s;
  return limits;
}

// The login "ann" is what the peer reports back in its auth events, so the two must change
// together.
MailSettings peer_settings() {
  MailSettings settings;
  settings.preset = "custom";
  settings.address = "ann@peer.test";
  settings.imap = Server{"smtp.peer.test", 993, MailSecurity::tls};
  settings.smtp = Server{"smtp.peer.test", 465, MailSecurity::tls};
  settings.imap_login = settings.smtp_login = "ann";
  return settings;
}

using testing::SmtpPeer;

// The peer's events come in several shapes, told apart by their keys. Those without a command are
// passed over, and the order is kept.
std::vector<std::string> commands_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.contains("command")) out.push_back(e["command"].get<std::string>());
  }
  return out;
}

// The password is an unusual word on purpose of the checks: one test looks for it in the error
// text and another expects the peer to report exactly it.
std::expected<void, MailError> send_one(std::vector<std::string> to, std::string message = "Subject: hi\r\n\r\nhello\r\n",
                                        std::string from = "ann@peer.test") {
  return send_mail_message(peer_settings(), "secret-pw", std::nullopt, from, to, message, quick_smtp());
}

TEST(SmtpSend, PlainIsPreferredThenLoginAndNothingElse) {
  // PLAIN wins when both are offered, and LOGIN is taken even beside XOAUTH2. With XOAUTH2 alone
  // there is no method left, so the send has to fail.
  const struct {
    Json auth;
    std::optional<std::string> method;
  } cases[] = {
      {Json::parse(R"(["PLAIN", "LOGIN"])"), "PLAIN"},
      {Json::parse(R"(["LOGIN", "XOAUTH2"])"), "LOGIN"},
      {Json::parse(R"(["XOAUTH2"])"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The peer lives for one turn of the loop, so its events belong to this case alone.
    SmtpPeer peer(Json{{"auth", c.auth}});
    ASSERT_TRUE(peer.ready()) << peer.failure();
    auto sent = send_one({"bo@peer.test"});
    const auto events = peer.events();
    if (c.method) {
      ASSERT_TRUE(sent) << sent.error().message;
      // Without this flag the case would pass when the peer reported no login at all, since the
      // checks inside the loop would simply not run.
      bool logged_in = false;
      for (const auto& e : events) {
        if (e.contains("auth")) {
          EXPECT_EQ(e["auth"], *c.method);
          EXPECT_EQ(e["user"], "ann");
          EXPECT_EQ(e["password"], "secret-pw");
          logged_in = true;
        }
      }
      EXPECT_TRUE(logged_in);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), (MailError{"The mail server doesn't offer a password login Vantrel can use.",
                                         MailErrorKind::other}));
      // The refusal has to come from the server's offer alone, before any login is attempted.
      for (const auto& command : commands_of(events)) EXPECT_FALSE(command.starts_with("AUTH")) << command;
    }
  }
}

TEST(SmtpSend, LoginRefusalsByReplyCode) {
  // Only 535 is read as a wrong password. 454 is a temporary reply and becomes try_later, while
  // the permanent 504 and 534 become other. Just the start of each sentence is compared, because
  // the peer's own words may follow.
  const struct {
    int code;
    std::string starts;
    MailErrorKind kind;
  } cases[] = {
      {535, "The mail server didn't accept the address and password for sending.", MailErrorKind::sign_in_refused},
      {454, "Logging in to send failed: transient error (454)", MailErrorKind::try_later},
      {504, "Logging in to send failed: permanent error (504)", MailErrorKind::other},
      // A wish for another way of logging in isn't a wrong password.
      {534, "Logging in to send failed: permanent error (534)", MailErrorKind::other},
  };
  for (const auto& c : cases) {
    SmtpPeer peer(Json{{"authCode", c.code}});
    ASSERT_TRUE(peer.ready()) << peer.failure();
    auto sent = send_one({"bo@peer.test"});
    ASSERT_FALSE(sent) << c.code;
    EXPECT_TRUE(sent.error().message.starts_with(c.starts)) << sent.error().message;
    // An error is shown to the user, so it must not repeat the password.
    EXPECT_EQ(sent.error().message.find("secret-pw"), std::string::npos);
    EXPECT_EQ(sent.error().kind, c.kind) << c.code;
  }
}

TEST(SmtpSend, RecipientsAreCheckedBeforeConnectingAndSentInOrder) {
  // The numbers 0 to 100 make 101 recipients, one more than the limit.
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back(fmt::format("r{}@peer.test", i));
  // Nothing listens for this host: a connection attempt would say so.
  auto refused = send_mail_message(peer_settings(), "pw", std::nullopt, "ann@peer.test", many, "x", quick_smtp());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (MailError{"At most 100 recipients per message.", MailErrorKind::other}));
  // An address without an @ is refused by name, again with no server there to connect to.
  const std::vector<std::string> anna = {"anna"};
  auto odd = send_mail_message(peer_settings(), "pw", std::nullopt, "ann@peer.test", anna, "x", quick_smtp());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), (MailError{"“anna” isn't an email address.", MailErrorKind::other}));

  // The peer starts only now, so the two refusals above can't have depended on it.
  SmtpPeer peer(Json::object());
  ASSERT_TRUE(peer.ready()) << peer.failure();
  // Dropping the last entry leaves r0 to r99, exactly the 100 that are allowed.
  many.pop_back();
  many.front() = "  " + many.front() + " ";
  auto sent = send_one(many);
  ASSERT_TRUE(sent) << sent.error().message;
  std::vector<std::string> to;
  for (const auto& e : peer.events()) {
    if (e.contains("to")) to.push_back(e["to"].get<std::string>());
  }
  ASSERT_EQ(to.size(), 100u);
  EXPECT_EQ(to.front(), "r0@peer.test");
  // Position i must hold recipient i, so a reordered or doubled recipient shows up here.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(to[i], fmt::format("r{}@peer.test", i));
}

TEST(SmtpSend, ANonAsciiAddressNeedsSmtpUtf8BeforeMailFrom) {
  {
    // The block ends this peer before the next one starts for the same host.
    SmtpPeer peer(Json{{"smtputf8", false}});
    ASSERT_TRUE(peer.ready()) << peer.failure();
    auto sent = send_one({"jörg@peer.test"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), (MailError{"The mail server didn't accept the message: Envelope contains non-ascii chars "
                                       "but server does not support SMTPUTF8",
                                       MailErrorKind::unsupported}));
    // The client knows from the EHLO answer that SMTPUTF8 is missing, so it must give up before
    // MAIL FROM opens a transaction.
    for (const auto& command : commands_of(peer.events())) EXPECT_FALSE(command.starts_with("MAIL")) << command;
  }
  SmtpPeer peer(Json::object());
  ASSERT_TRUE(peer.ready()) << peer.failure();
  auto sent = send_one({"jörg@peer.test"}, "Subject: grüße\r\n\r\nü\r\n");
  ASSERT_TRUE(sent) << sent.error().message;
  // The sender is plain ASCII, yet MAIL FROM must carry SMTPUTF8, because the parameter covers the
  // whole envelope and the recipient has an ö. BODY=8BITMIME announces the 8-bit bytes in the
  // text.
  for (const auto& command : commands_of(peer.events())) {
    if (command.starts_with("MAIL FROM")) { EXPECT_EQ(command, "MAIL FROM:<ann@peer.test> SMTPUTF8 BODY=8BITMIME"); }
  }
}

TEST(SmtpSend, ALineOfADotArrivesAsWritten) {
  SmtpPeer peer(Json::object());
  ASSERT_TRUE(peer.ready()) << peer.failure();
  // A line with a single dot ends an SMTP message, so the client puts one more dot before each
  // line that starts with one, and the server takes it off again. Here "." travels as ".." and
  // "..two" as "...two". Without this the message would stop after "before".
  const std::string message = "Subject: dots\r\n\r\nbefore\r\n.\r\n..two\r\nafter\r\n";
  ASSERT_TRUE(send_one({"bo@peer.test"}, message));
  std::optional<std::string> data;
  for (const auto& e : peer.events()) {
    // The peer reports the message in base64, so the comparison below is made on the bytes it
    // received.
    if (e.contains("data")) data = base64_decode(e["data"].get<std::string>());
  }
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, message);
}

// Once the whole message is out, silence can't tell whether the server took it. The kind is
// therefore other and not connection_lost, which mail_failure marks as worth retrying and which
// could send the mail twice.
TEST(SmtpSend, SilenceAfterTheMessageMayHaveSentItAndGetsNoQuit) {
  SmtpPeer peer(Json{{"silentAfterData", true}});
  ASSERT_TRUE(peer.ready()) << peer.failure();
  const auto started = std::chrono::steady_clock::now();
  auto sent = send_one({"bo@peer.test"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), (MailError{"The mail server stopped answering while sending, so the message may or may not "
                                     "have gone out. Check your Sent folder before sending it again.",
                                     MailErrorKind::other}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The server has already stopped answering, so a QUIT would only add another wait.
  for (const auto& command : commands_of(peer.events())) EXPECT_NE(command, "QUIT");
}

}  // namespace
}  // namespace vantrel
