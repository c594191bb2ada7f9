/*
 * Connects to mail servers and checks the result, from the first plain bytes to a working
 * encrypted stream. Most tests give a ScriptServer a fixed list of steps, call connect_mail_server
 * against its loopback port, and compare the error or the lines the server got. With start_tls the
 * client first goes through the plain greeting and STARTTLS; with tls the handshake comes first.
 * Trust comes either from a pinned certificate passed in, or from an authority set by route_host,
 * which stays in force until clear_routes. The last test repeats the upgrade against a Node server
 * in a child process.
 */
#include "pipelines/mailbox/tls.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "mcp/child_process.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mailbox/imap_codec.hpp"
#include "support/fake_mail_transport.hpp"
#include "support/mail_printing.hpp"
#include "support/peer_waits.hpp"
#include "support/script_server.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Keeps the tests that wait for a silent server short.
const MailConnectLimits kShort{2000ms, 300ms, 300ms};

// The host can be spelled differently and still lead to this machine, which the test of unusable
// names relies on.
Server local(std::uint16_t port, MailSecurity security, std::string host = "127.0.0.1") {
  return Server{std::move(host), port, security};
}

// Shared by the tests, because several pin its DER bytes while the server presents the same
// certificate. A new one for each call would never match.
const TestCertificate& certificate() {
  static const TestCertificate made = make_test_certificate({"mail.vantrel.test"});
  return made;
}

TEST(MailConnect, PlainExchangeFailuresAreWordedForTheUser) {
  const std::string hundred_lines = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "220-still greeting\r\n";
    return s + "220 done\r\n";
  }();
  // All of these end before any handshake, so no certificate is given to the server. Keywords are
  // read in any case: "PrEaUtH" is refused like "PREAUTH", and "* ok ready" is a good greeting.
  const struct {
    std::string_view name;
    MailProtocol protocol;
    // In the two tampering scripts the extra line goes out in one send with the reply that allows
    // TLS. Bytes that are already there before the handshake were never encrypted, so taking them
    // for part of the protected session would let anyone on the network speak for the server. The
    // 5000 characters have no line end, so the reader needs a length limit to stop.
    std::vector<ScriptStep> script;
    // Sentence and kind are both compared. When a server refuses STARTTLS the kind is not_secure,
    // even for a temporary code like 454, while 421 as a greeting is try_later.
    MailError error;
  } cases[] = {
      {"preauth", MailProtocol::imap, {send("* PREAUTH welcome\r\n")},
       {"The server logged in without encryption. Vantrel won't use that connection.", MailErrorKind::not_secure}},
      {"preauth any case", MailProtocol::imap, {send("* PrEaUtH x\r\n")},
       {"The server logged in without encryption. Vantrel won't use that connection.", MailErrorKind::not_secure}},
      {"bye greeting", MailProtocol::imap, {send("* BYE Too busy\r\n")},
       {"The server didn't greet: * BYE Too busy", MailErrorKind::other}},
      {"tagged no", MailProtocol::imap,
       {send("* ok ready\r\n"), read_line(), send("* CAPABILITY IMAP4rev1\r\nF0 NO Not now\r\n")},
       {"The server refused to encrypt the connection (STARTTLS): F0 NO Not now. Vantrel never sends your password "
        "without encryption.",
        MailErrorKind::not_secure}},
      {"imap tampering", MailProtocol::imap,
       {send("* OK ready\r\n"), read_line(), send("F0 OK Begin TLS\r\n* OK injected\r\n"), silence()},
       {"The server sent data before encryption started, which could be someone tampering with the connection. "
        "Vantrel stopped.",
        MailErrorKind::not_secure}},
      {"long greeting", MailProtocol::imap, {send(std::string(5000, 'x')), silence()},
       {"The server sent an over-long line before encryption.", MailErrorKind::not_secure}},
      {"hang up", MailProtocol::imap, {hang_up()},
       {"The server closed the connection.", MailErrorKind::connection_lost}},
      {"silence", MailProtocol::imap, {silence()},
       {"The server stopped answering.", MailErrorKind::connection_lost}},
      {"reset", MailProtocol::smtp, {send("220 hi\r\n"), read_line(), reset()},
       {"Connection lost (Connection reset by peer).", MailErrorKind::connection_lost}},
      {"silence after greeting", MailProtocol::smtp, {send("220 hi\r\n"), read_line(), silence()},
       {"The server stopped answering.", MailErrorKind::connection_lost}},
      {"smtp busy", MailProtocol::smtp, {send("421 Too busy now\r\n")},
       {"The mail server is busy: 421 Too busy now", MailErrorKind::try_later}},
      {"smtp refused", MailProtocol::smtp, {send("554 No service\r\n")},
       {"The mail server didn't greet: 554 No service", MailErrorKind::other}},
      {"two characters", MailProtocol::smtp, {send("22\r\n")},
       {"The mail server answered oddly: 22", MailErrorKind::other}},
      {"endless", MailProtocol::smtp, {send(hundred_lines)},
       {"The mail server's answer never ended.", MailErrorKind::other}},
      {"ehlo refused", MailProtocol::smtp, {send("220 hi\r\n"), read_line(), send("502 Say HELO\r\n")},
       {"The mail server refused EHLO: 502 Say HELO", MailErrorKind::other}},
      {"starttls refused", MailProtocol::smtp,
       {send("220-hi\r\n220 there\r\n"), read_line(), send("250-mail.example\r\n250 SIZE 1000\r\n"), read_line(),
        send("454 TLS not available\r\n")},
       {"The mail server refused to encrypt the connection (STARTTLS): 454 TLS not available. Vantrel never sends "
        "your password without encryption.",
        MailErrorKind::not_secure}},
      {"smtp tampering", MailProtocol::smtp,
       {send("220 hi\r\n"), read_line(), send("250 ok\r\n"), read_line(), send("220 go ahead\r\n250 injected\r\n"),
        silence()},
       {"The server sent data before encryption started, which could be someone tampering with the connection. "
        "Vantrel stopped.",
        MailErrorKind::not_secure}},
  };
  // Only the silent servers wait out the short read limit; the others get room
  // for a busy machine, whose slow server thread must not read as silence.
  const MailConnectLimits patient{10'000ms, 10'000ms, 10'000ms};
  for (const auto& c : cases) {
    ScriptServer server(c.script);
    // Read from the expected sentence, so a new silent case gets the short limits only if it
    // expects these exact words. With other words it would wait ten seconds.
    const bool silent = c.error.message == "The server stopped answering.";
    auto stream = connect_mail_server(local(server.port(), MailSecurity::start_tls), c.protocol, std::nullopt,
                                      silent ? kShort : patient);
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error(), c.error) << c.name;
  }
}

TEST(MailConnect, StartTlsSaysExactlyWhatItMust) {
  // The client asks for STARTTLS straight after the greeting, without a CAPABILITY question before
  // it.
  ScriptServer imap({send("* OK ready\r\n"), read_line(), send("F0 NO Not now\r\n")});
  ASSERT_FALSE(connect_mail_server(local(imap.port(), MailSecurity::start_tls), MailProtocol::imap, std::nullopt, kShort));
  EXPECT_EQ(imap.received(1), std::vector<std::string>{"F0 STARTTLS"});

  // STARTTLS is asked for although the EHLO answer doesn't offer it.
  ScriptServer smtp({send("220 hi\r\n"), read_line(), send("250-mail.example\r\n250 8BITMIME\r\n"), read_line(),
                     send("502 Not here\r\n")});
  ASSERT_FALSE(connect_mail_server(local(smtp.port(), MailSecurity::start_tls), MailProtocol::smtp, std::nullopt, kShort));
  // The client names itself by an address literal in EHLO, and gives up after the refused STARTTLS
  // without writing more.
  EXPECT_EQ(smtp.received(2), (std::vector<std::string>{"EHLO [127.0.0.1]", "STARTTLS"}));
}

TEST(MailConnect, StartTlsThenEncryptionWithThePinnedCertificate) {
  // The steps before start_tls() are plain text and those after it are encrypted. The untagged
  // CAPABILITY line ahead of the tagged F0 answer must be passed over, not taken for data sent too
  // early.
  ScriptServer server(
      {send("* OK ready\r\n"), read_line(), send("* CAPABILITY IMAP4rev1 STARTTLS\r\nF0 OK Begin TLS now\r\n"),
       start_tls(), read_line(), send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nF1 OK done\r\n")},
      certificate());
  auto stream = connect_mail_server(local(server.port(), MailSecurity::start_tls), MailProtocol::imap,
                                    certificate().der, kShort);
  ASSERT_TRUE(stream) << stream.error().message;
  // Tells the caller that the greeting was already used up in plain text, so no new one will come
  // from the server after the handshake.
  EXPECT_TRUE(stream->upgraded());
  // The codec takes over the stream, so the local variable is empty after this and must not be
  // used again.
  ImapCodec codec(std::make_unique<MailStream>(std::move(*stream)));
  ASSERT_TRUE(codec.write_raw_line("F1 CAPABILITY", mail_deadline_after(2s)));
  auto answer = codec.read_response(mail_deadline_after(2s));
  ASSERT_TRUE(answer) << answer.error().text;
  // The words keep the server's spelling and leave out the CAPABILITY keyword itself.
  EXPECT_EQ(answer->words, (std::vector<std::string>{"IMAP4rev1", "AUTH=PLAIN"}));
  // The server keeps one list for the lines it read before and after the upgrade.
  EXPECT_EQ(server.received(2), (std::vector<std::string>{"F0 STARTTLS", "F1 CAPABILITY"}));
}

TEST(MailConnect, TlsFromTheFirstByteChecksTheNameAgainstTrustedAuthorities) {
  ScriptServer by_name({start_tls(), send("* OK hello\r\n")}, certificate());
  // The route is set in small letters and the server is asked for as "MAIL.vantrel.test", so
  // neither finding the route nor checking the certificate may depend on case.
  route_host("mail.vantrel.test", 993, by_name.port(), certificate().ca_pem);
  auto stream = connect_mail_server(Server{"MAIL.vantrel.test", 993, MailSecurity::tls}, MailProtocol::imap,
                                    std::nullopt, kShort);
  // Cleared before the ASSERT, which would leave the test on failure and let the route reach into
  // later tests.
  clear_routes();
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_FALSE(stream->upgraded());
  char buffer[64];
  // With TLS from the first byte the connection is handed over with the greeting unread, so the
  // first read returns it.
  auto n = stream->read_some(buffer, mail_deadline_after(2s));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer, *n), "* OK hello\r\n");

  // An address literal is checked as an address.
  ScriptServer by_address({start_tls(), send("* OK hello\r\n")}, certificate());
  // The route leads the address and port back to themselves. What it adds is the authority to
  // trust, as no certificate is pinned in this connection.
  route_host("127.0.0.1", by_address.port(), by_address.port(), certificate().ca_pem);
  stream = connect_mail_server(local(by_address.port(), MailSecurity::tls), MailProtocol::imap, std::nullopt, kShort);
  clear_routes();
  EXPECT_TRUE(stream) << stream.error().message;
}

TEST(MailConnect, HandshakeFailures) {
  // The server accepts the connection but never takes part in the handshake, which has its own
  // sentence, apart from silence in the plain exchange.
  ScriptServer silent({silence()}, certificate());
  auto stream = connect_mail_server(local(silent.port(), MailSecurity::tls), MailProtocol::imap, certificate().der, kShort);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (MailError{"Encryption didn't start in time.", MailErrorKind::connection_lost}));

  // A plain greeting arrives where the client expects a TLS record. Only the start of the sentence
  // is compared, since the reason in brackets depends on the TLS library.
  ScriptServer plain({send("* OK I speak no TLS\r\n"), silence()});
  stream = connect_mail_server(local(plain.port(), MailSecurity::tls), MailProtocol::imap, certificate().der, kShort);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().message.starts_with("Encryption couldn't start (")) << stream.error().message;
  EXPECT_EQ(stream.error().kind, MailErrorKind::connection_lost);

  // This server completes its side with a newly made certificate, so the failure comes from
  // comparing it with the pinned one.
  ScriptServer other({start_tls()}, make_test_certificate());
  stream = connect_mail_server(local(other.port(), MailSecurity::tls), MailProtocol::imap, certificate().der, kShort);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (MailError{"The server's certificate isn't trusted (it isn't the certificate you chose). "
                                       "Vantrel doesn't connect to a server it can't verify.",
                                       MailErrorKind::certificate_problem}));
}

TEST(MailConnect, ServerNamesThatCantBeUsedAfterTheConnectionWorked) {
  // "127.1" reaches 127.0.0.1, but is neither a name nor an address literal.
  ScriptServer direct({silence()});
  // The connection itself succeeds, and the name is refused only when TLS needs it for checking
  // the certificate.
  auto stream = connect_mail_server(local(direct.port(), MailSecurity::tls, "127.1"), MailProtocol::imap,
                                    std::nullopt, kShort);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (MailError{"That server name can't be used.", MailErrorKind::other}));

  // The same name with STARTTLS gets through the whole plain exchange first. The line the server
  // received proves that the refusal comes after it.
  ScriptServer upgraded({send("* OK ready\r\n"), read_line(), send("F0 OK go\r\n"), silence()});
  stream = connect_mail_server(local(upgraded.port(), MailSecurity::start_tls, "127.1"), MailProtocol::imap,
                               std::nullopt, kShort);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "That server name can't be used.");
  EXPECT_EQ(upgraded.received(1), std::vector<std::string>{"F0 STARTTLS"});
}

TEST(MailConnect, UnreachableAndSilentServers) {
  // A port nothing listens on.
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at zero, so bind() lets the system choose a free one. The socket stays bound
  // but doesn't listen yet: connections are refused, and no other program can take the port
  // meanwhile.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Reads back the port that the system chose, in network byte order, and ntohs() turns it round
  // for the messages.
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t closed_port = ntohs(address.sin_port);
  auto stream = connect_mail_server(local(closed_port, MailSecurity::tls), MailProtocol::imap, std::nullopt, kShort);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (MailError{fmt::format("Can't reach 127.0.0.1:{} (Connection refused).", closed_port),
                                       MailErrorKind::connection_lost}));

  // A listener whose queue is full drops new connections without a word.
  ASSERT_EQ(::listen(probe.get(), 0), 0);
  // Holds the sockets open until the test ends; closing them could free room in the queue and let
  // the real attempt through.
  std::vector<UniqueFd> fillers;
  // With a backlog of 0, Linux keeps room for a single waiting connection, so three attempts are
  // enough to fill it. They are non-blocking, since the ones that find no room would otherwise
  // hang here.
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // The limits are shorter than kShort because this attempt has to run out of time to give its
  // error.
  stream = connect_mail_server(local(closed_port, MailSecurity::tls), MailProtocol::imap, std::nullopt,
                               MailConnectLimits{300ms, 300ms, 300ms});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(),
            (MailError{fmt::format("127.0.0.1:{} didn't answer.", closed_port), MailErrorKind::connection_lost}));
}

// After STARTTLS an SMTP server sends no second greeting, so Greeted supplies one for a reader
// that expects it.
TEST(MailConnect, GreetedHandsOutItsPrefixBeforeTheNetwork) {
  auto inner = std::make_unique<FakeMailTransport>("250 from the network\r\n");
  // Ownership moves into greeted on the next line, so this plain pointer is kept to look at the
  // transport. It is valid only while greeted lives.
  FakeMailTransport* network = inner.get();
  Greeted greeted(kUpgradedSmtpGreeting, std::move(inner));
  char buffer[10];
  std::vector<std::size_t> sizes;
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    auto n = greeted.read_some(buffer, mail_deadline_after(1s));
    ASSERT_TRUE(n);
    sizes.push_back(*n);
    seen.append(buffer, *n);
  }
  // The greeting has 23 bytes: two full buffers of 10 and a rest of 3. The third read returns just
  // the rest and doesn't fill up from the network, which could have meant waiting.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 3}));
  EXPECT_EQ(seen, "220 Vantrel encrypted\r\n");
  EXPECT_EQ(network->reads(), 0u);
  // With the prefix used up, the fourth read goes to the transport and gets the first ten bytes of
  // its text.
  auto n = greeted.read_some(buffer, mail_deadline_after(1s));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buffer, *n), "250 from t");
  EXPECT_EQ(network->reads(), 1u);
  // Writing bypasses the prefix and goes straight to the transport.
  ASSERT_TRUE(greeted.write_all("QUIT\r\n", mail_deadline_after(1s)));
  EXPECT_EQ(network->written(), "QUIT\r\n");
}

// npm smtp-server, which hides STARTTLS from its EHLO answer.
TEST(MailConnect, SmtpStartTlsAgainstARealServer) {
  // Declared before the peer, so the directory is removed only after the process that uses its
  // files is gone.
  TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  // The unnamed stream closes at the end of the statement, so the file is complete before Node is
  // started to read it.
  std::ofstream(key) << certificate().key_pem;
  std::ofstream(cert) << certificate().cert_pem;
  const auto node = mcp::find_in_path("node");
  ASSERT_TRUE(node);
  auto peer = mcp::ChildProcess::start(
      mcp::ChildCommand{*node, {"starttls_peer.js", key.string(), cert.string()}, std::nullopt,
                        std::filesystem::path(VANTREL_TESTS_DIR) / "smtp"});
  ASSERT_TRUE(peer) << peer.error();
  mcp::LineReader events(peer->stdout_fd());
  // Takes the next line whatever it says. ADD_FAILURE is used because a fatal ASSERT can't return
  // from a function with a result; a null Json goes back instead, and the checks on it then fail
  // too.
  auto next_event = [&]() -> Json {
    auto line = next_peer_line(*peer, events, "npm smtp-server", [](const std::string&) { return true; });
    if (!line) ADD_FAILURE() << line.error();
    return line ? parse_json(*line).value_or(Json()) : Json();
  };
  // The port is known only once the peer reports it, so this event has to be read before
  // connecting.
  const Json listening = next_event();
  ASSERT_TRUE(listening.contains("port")) << write_json(listening);

  auto stream = connect_mail_server(local(listening["port"].get<std::uint16_t>(), MailSecurity::start_tls),
                                    MailProtocol::smtp, certificate().der, MailConnectLimits{});
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_TRUE(stream->upgraded());
  // What the client learned before encryption no longer counts after STARTTLS, so EHLO has to be
  // said again on the protected stream.
  ASSERT_TRUE(stream->write_all("EHLO [127.0.0.1]\r\n", mail_deadline_after(10s)));
  std::string reply;
  char buffer[512];
  // The answer may arrive in pieces. It is complete once a line starts with "250 " and not "250-",
  // either after an earlier line or as the very first one.
  while (reply.find("\r\n250 ") == std::string::npos && !reply.starts_with("250 ")) {
    auto n = stream->read_some(buffer, mail_deadline_after(10s));
    // A read of zero bytes means the stream has ended; without this check the loop would never
    // finish.
    ASSERT_TRUE(n && *n > 0);
    reply.append(buffer, *n);
  }
  stream->shutdown(mail_deadline_after(1s));

  std::vector<std::string> seen;
  // The first EHLO and STARTTLS come from connect_mail_server, the second EHLO from this test. The
  // secure event between them shows that the upgrade happened in that order.
  for (int i = 0; i < 4; ++i) seen.push_back(write_json(next_event()));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"command":"EHLO [127.0.0.1]"})", R"({"command":"STARTTLS"})",
                                            R"({"secure":true})", R"({"command":"EHLO [127.0.0.1]"})"}));
  peer->end(system_clock());
}

}  // namespace
}  // namespace vantrel
