/*
 * Runs the HTTP client against servers on this computer and checks what it sends, hands back and
 * refuses. Most tests start a LoopbackServer with a reply function, send a request through a
 * client made with or without the guard, and compare the answer with the requests and connections
 * the server counted. A connection count of zero shows that a refusal came before connecting.
 * Since the guard refuses loopback addresses, a guarded client gets to a local server by way of a
 * test route or a proxy variable. The last two tests check the helper server and the guard's
 * address rule directly.
 */
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "net/guarded_resolver.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"

namespace vantrel {
namespace {

using ::testing::Contains;
using ::testing::Pair;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerReply;

namespace resolver = guarded_resolver;

// Proxy variables of the machine running the tests must not steer requests.
class ProxyVariablesCleared {
 public:
  ProxyVariablesCleared() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The value is copied before the variable is removed, as getenv's pointer may not outlive
      // that. An unset variable is stored as nullopt, which keeps it apart from one set to an
      // empty value.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Also undoes what a test set itself, such as http_proxy or all_proxy, so no proxy reaches the
  // next test.
  ~ProxyVariablesCleared() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Both spellings are listed because programs differ in which one they read. A test that sets
  // another variable must add it here to have it restored.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Routes outlive the servers they point at, which are locals of the test body. One left behind
  // would send a later test's host to a port nobody serves.
  void TearDown() override { testing::clear_routes(); }

  ProxyVariablesCleared proxies_;
};

ServerReply hello(const ReceivedRequest&) { return {200, {{"X-Answer", "yes"}}, "hello"}; }

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST_F(HttpClientTest, SendsTheUserAgentAndAnswersStatusHeadersAndBody) {
  LoopbackServer server(hello);
  // The guard is off because the server listens on a loopback address, which a guarded client
  // refuses.
  auto answer = http_client(false).send(get(server.url("/page?q=1")));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
  // The server sent "X-Answer"; the client hands header names back in lower case, so lookups must
  // use that form.
  EXPECT_THAT(answer->headers, Contains(Pair("x-answer", "yes")));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), "Vantrel/0.1.1");
  EXPECT_EQ(seen[0].target, "/page?q=1");
}

TEST_F(HttpClientTest, LargeBodyGoesOutWithoutWaitingForContinue) {
  LoopbackServer server(hello);
  HttpRequest request = get(server.url("/upload"));
  request.method = "PUT";
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body = std::string(2 << 20, 'x');  // past the size where curl would ask for "100 Continue"
  auto answer = http_client(false).send(request);
  ASSERT_TRUE(answer) << answer.error().message;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body.size(), request.body.size());
  // With an Expect header, curl would hold the body back until the server replied or a wait ran
  // out.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, RedirectIsHandedBackNotFollowed) {
  LoopbackServer server([](const ReceivedRequest&) { return ServerReply{302, {{"Location", "/elsewhere"}}, ""}; });
  auto answer = http_client(false).send(get(server.url("/start")));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_THAT(answer->headers, Contains(Pair("location", "/elsewhere")));
  // One request in all: /elsewhere was never fetched, and following it is left to the caller.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, GuardRefusesThisComputerWithoutConnecting) {
  LoopbackServer server(hello);
  struct Case {
    std::string url_host;
    // The host as the error sentence spells it: IPv6 brackets are gone, but letter case stays as
    // typed.
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "localhost"},
      {"LocalHost", "LocalHost"},
      {"[::1]", "::1"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
  };
  // One guarded client serves all the cases, so a refusal must not depend on what it was asked
  // before.
  const auto guarded = http_client(true);
  for (const auto& c : cases) {
    const std::string url = fmt::format("http://{}:{}/", c.url_host, server.port());
    auto answer = guarded.send(get(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, HttpFailureKind::refused_local) << url;
    EXPECT_EQ(answer.error().message,
              c.shown + " is on this computer or the local network, which discovery doesn't reach");
  }
  EXPECT_EQ(server.connections(), 0u);

  // The same server answers a client without the guard, which shows that the zero above is the
  // guard's doing and not a dead server's.
  auto unguarded = http_client(false).send(get(server.url()));
  ASSERT_TRUE(unguarded) << unguarded.error().message;
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, EnvironmentProxyIsTheOnlyLocalPlaceTheGuardConnectsTo) {
  LoopbackServer proxy(hello);
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  const auto guarded = http_client(true);

  // A public address: the proxy answers for it, nothing leaves the machine.
  auto through = guarded.send(get("http://93.184.216.34/feed.xml"));
  ASSERT_TRUE(through) << through.error().message;
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP proxy is sent the whole address as the target, where an origin server would see
  // only /feed.xml.
  EXPECT_EQ(proxy.requests()[0].target, "http://93.184.216.34/feed.xml");

  // The target's own name is still checked.
  auto local = guarded.send(get("http://127.0.0.1:9/"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind, HttpFailureKind::refused_local);
  // Still the one request from before: the second was refused without asking the proxy, although
  // the proxy itself sits on loopback.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A proxy looks names up on its own side: one whose lookup answers
// 127.0.0.1 would serve a page from this computer. A name that doesn't
// resolve here to public addresses never goes to it.
TEST_F(HttpClientTest, BehindAProxyANameThatCantBeCheckedHereIsRefused) {
  // A request that got through would bring back a normal 200 page, so a missed refusal shows up as
  // a successful answer.
  LoopbackServer proxy([](const ReceivedRequest&) { return ServerReply{200, {}, "this computer's own page"}; });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // One public and one loopback address: a single local address among the answers is enough to
  // refuse the name.
  testing::answer_lookup("printer.test", {"93.184.216.35", "127.0.0.1"});
  const auto guarded = http_client(true);

  auto unknown = guarded.send(get("http://intranet.invalid/admin"));
  ASSERT_FALSE(unknown);
  // The .invalid ending is reserved and never resolves, so this is a lookup failure, distinct from
  // the refused_local of a name that was found to be local.
  EXPECT_EQ(unknown.error().kind, HttpFailureKind::resolve);
  EXPECT_EQ(unknown.error().message,
            "Couldn't find intranet.invalid from this computer. Behind a proxy, discovery only reaches names this "
            "computer can look up.");
  auto partly_local = guarded.send(get("http://printer.test/"));
  ASSERT_FALSE(partly_local);
  EXPECT_EQ(partly_local.error().kind, HttpFailureKind::refused_local);
  // Connections are counted rather than requests, so even a socket opened and left unused would
  // fail the test.
  EXPECT_EQ(proxy.connections(), 0u);
}

// The socket check stands on its own: a name that was public when looked up
// but whose connection goes to 127.0.0.1 is stopped before connecting.
TEST_F(HttpClientTest, AConnectionToThisComputerIsRefusedAtTheSocket) {
  LoopbackServer server(hello);
  testing::answer_lookup("rebind.test", {"93.184.216.34"});
  // The lookup above satisfies the name check, and this route then points the connection at the
  // loopback server, so only the check at the socket can stop it. A host set up with route_host,
  // as in the TLS tests, is let through by a guarded client.
  testing::route_host_guarded("rebind.test", 80, server);
  auto answer = http_client(true).send(get("http://rebind.test/"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpFailureKind::refused_local);
  EXPECT_EQ(answer.error().message, "rebind.test is on this computer or the local network, which discovery doesn't reach");
  EXPECT_EQ(server.connections(), 0u);
}

// A SOCKS proxy on 127.0.0.1 that writes down where each client asks to go
// and refuses to go there.
class SocksRecorder {
 public:
  // The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
  // getsockname reads back into port_.
  SocksRecorder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no SOCKS listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener, the port and the other members the thread uses are ready.
    thread_ = std::thread([this] { serve(); });
  }
  ~SocksRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the blocked accept4 fail, which ends serve. The descriptor is
    // closed only after the join, so its number can't be reused while the thread still accepts on
    // it.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // "address:port" or "name:port" for each request, in order.
  std::vector<std::string> destinations() {
    // Returns a copy made under the lock, since the serving thread may append at any moment.
    std::lock_guard lock(mutex_);
    return destinations_;
  }

 private:
  // Loops because one recv may deliver only part of the bytes. A closed connection or an error
  // gives false; asking for zero bytes succeeds at once.
  static bool read_exactly(int fd, unsigned char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Handles one client to its end before accepting the next, which keeps the recorded destinations
  // in order of connection. It returns once accept4 fails.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      answer(fd);
      ::close(fd);
    }
  }
  // Plays the server side of SOCKS5 as far as the destination: read the greeting, choose a method,
  // read the request, record it, refuse. A client that sends something unexpected or hangs up
  // early is dropped without a record.
  void answer(int fd) {
    unsigned char head[2];
    // The greeting counts its methods in one byte, so 255 is the most that can follow.
    unsigned char methods[255];
    // The order matters: the version must be 5 before the second byte can be taken as the number
    // of methods to read.
    if (!read_exactly(fd, head, 2) || head[0] != 5 || !read_exactly(fd, methods, head[1])) return;
    // Version 5 and method 0, which means no authentication.
    const unsigned char no_auth[] = {5, 0};
    if (::send(fd, no_auth, sizeof no_auth, MSG_NOSIGNAL) != 2) return;
    // Version, command, a reserved byte and the address type, which decides how many address bytes
    // follow.
    unsigned char request[4];
    if (!read_exactly(fd, request, 4)) return;
    std::string destination;
    unsigned char bytes[256];
    // Type 1 is an IPv4 address of 4 bytes and type 4 an IPv6 address of 16; type 3 below is a
    // name preceded by its length.
    if (request[3] == 1 || request[3] == 4) {
      const std::size_t n = request[3] == 1 ? 4 : 16;
      if (!read_exactly(fd, bytes, n)) return;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(n == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
      destination = text;
    } else if (request[3] == 3) {
      // A one-byte length is at most 255, so a name always fits the 256-byte buffer.
      unsigned char length = 0;
      if (!read_exactly(fd, &length, 1) || !read_exactly(fd, bytes, length)) return;
      // The name arrives without a closing zero byte, so its length has to be passed along.
      destination.assign(reinterpret_cast<char*>(bytes), length);
    }
    unsigned char port[2];
    if (!read_exactly(fd, port, 2)) return;
    {
      std::lock_guard lock(mutex_);
      // The port comes high byte first: bytes 0 and 80 give 0 << 8 | 80 = 80. The entry is stored
      // before the reply goes out, so it is in the list by the time the client learns of the
      // refusal.
      destinations_.push_back(fmt::format("{}:{}", destination, port[0] << 8 | port[1]));
    }
    // Reply code 5 means connection refused. The rest is an IPv4 address type with a zero address
    // and port, which completes the ten bytes a client expects.
    const unsigned char refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    (void)::send(fd, refused, sizeof refused, MSG_NOSIGNAL);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards destinations_, which the serving thread writes and the test reads.
  std::mutex mutex_;
  std::vector<std::string> destinations_;
};

// Where curl looks the name up itself, it is held to the addresses the guard
// checked: a second lookup that answers otherwise can't move the connection.
TEST_F(HttpClientTest, ASocksProxyIsHandedTheCheckedAddresses) {
  SocksRecorder socks;
  testing::answer_lookup("pinned.test", {"93.184.216.34"});
  // Made once, before all_proxy is set. Each send below still uses the proxy of its own round, so
  // the variable is read per request and not when the client is made.
  const auto guarded = http_client(true);
  for (const char* scheme : {"socks5", "socks5h"}) {
    ::setenv("all_proxy", fmt::format("{}://127.0.0.1:{}", scheme, socks.port()).c_str(), 1);
    // Each send fails because the recorder refuses every destination; what counts is where it was
    // asked to go.
    EXPECT_FALSE(guarded.send(get("http://pinned.test/feed")));
  }
  // With socks5 curl resolves, and only the checked address will do; with
  // socks5h the proxy is given the name.
  EXPECT_EQ(socks.destinations(), (std::vector<std::string>{"93.184.216.34:80", "pinned.test:80"}));
}

TEST_F(HttpClientTest, RoutedServiceHostReachesTheTlsServerUnderItsOwnName) {
  LoopbackServer server(hello, {.tls = true, .dns_names = {"service.example"}});
  // Only the destination of the connection changes. The client still works with service.example
  // for the certificate and the Host header, as the checks below show.
  testing::route_host("service.example", server);
  const auto guarded = http_client(true);

  auto answer = guarded.send(get("https://service.example/api/chat.postMessage"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "hello");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("host"), "service.example");
  EXPECT_EQ(seen[0].target, "/api/chat.postMessage");

  struct Case {
    std::string host;
    bool trust_test_ca;
  };
  // Without the test authority, or under a name the certificate lacks, the
  // certificate must not pass.
  for (const auto& c : std::vector<Case>{{"service.example", false}, {"other.example", true}}) {
    // Each case replaces the host's route and breaks one condition: the first has the right name
    // but no test authority, the second trusts the authority but asks for a name the certificate
    // doesn't list.
    testing::route_host(c.host, 443, server.port(), c.trust_test_ca ? server.ca_pem() : "");
    auto refused = guarded.send(get("https://" + c.host + "/api"));
    ASSERT_FALSE(refused) << c.host;
    EXPECT_EQ(refused.error().kind, HttpFailureKind::tls) << c.host;
    EXPECT_EQ(refused.error().message,
              "The security certificate of " + c.host + " isn't trusted, so the connection was stopped.");
  }
  // Both refusals came during the TLS handshake, so the server never read a request from them.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RequestTimeLimitEndsAWaitForAHangingServer) {
  LoopbackServer server(hello);
  // A hanging server still reads and records the request but holds back its answer.
  server.set_hang(true);
  HttpRequest request = get(server.url("/slow"));
  request.timeout = std::chrono::milliseconds(200);
  auto answer = http_client(false).send(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpFailureKind::timeout);
  EXPECT_EQ(answer.error().message, "127.0.0.1 didn't answer in time.");
  EXPECT_EQ(service_failure_sentence("Google", answer.error()),
            "Couldn't reach Google: 127.0.0.1 didn't answer in time.");
  // The request did arrive, so the limit ran out while waiting for the answer and not while
  // connecting.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, BodyLimitHoldsWithAndWithoutADeclaredLength) {
  const std::string payload(1000, 'p');
  struct Case {
    bool chunked;
    std::size_t limit;
    bool fits;
  };
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999, whether or not
  // the length is announced.
  const std::vector<Case> cases = {{false, 1000, true}, {false, 999, false}, {true, 1000, true}, {true, 999, false}};
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&) {
      if (!c.chunked) return ServerReply{200, {}, payload};
      // Frames the payload as one chunk: 1000 is 3e8 in hex, and a zero-length chunk ends the
      // body. That makes 1012 bytes on the wire, yet a limit of 1000 accepts it, so the limit
      // counts the payload without its framing.
      const std::string body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", payload.size(), payload);
      return ServerReply{200, {{"Transfer-Encoding", "chunked"}}, body};
    });
    HttpRequest request = get(server.url());
    request.max_body_bytes = c.limit;
    auto answer = http_client(false).send(request);
    const auto label = fmt::format("chunked={} limit={}", c.chunked, c.limit);
    if (c.fits) {
      ASSERT_TRUE(answer) << label << ": " << answer.error().message;
      EXPECT_EQ(answer->body, payload) << label;
    } else {
      ASSERT_FALSE(answer) << label;
      // A chunked answer announces no total, so there the excess can only be noticed while the
      // body arrives.
      EXPECT_EQ(answer.error().kind, HttpFailureKind::too_large) << label;
      EXPECT_EQ(answer.error().message, "The answer from 127.0.0.1 is larger than this request allows.") << label;
      // The service was reached: it answered too much.
      EXPECT_EQ(service_failure_sentence("Google", answer.error()),
                "Google sent an answer larger than this request allows.")
          << label;
    }
  }
}

TEST_F(HttpClientTest, StreamedBodyArrivesInPiecesWithStatusAndHeaders) {
  // Two different halves, so pieces that arrive swapped or get lost change the joined text.
  const std::string payload = std::string(300'000, 'a') + std::string(300'000, 'b');
  LoopbackServer server([&](const ReceivedRequest&) { return ServerReply{206, {{"X-Part", "1"}}, payload}; });
  HttpRequest request = get(server.url());
  std::string streamed;
  std::size_t pieces = 0;
  // The sink gets the status and headers along with each piece, and returning true asks for the
  // next one.
  request.on_chunk = [&](int status, const HttpHeaders& headers, std::string_view chunk) {
    EXPECT_EQ(status, 206);
    EXPECT_THAT(headers, Contains(Pair("x-part", "1")));
    streamed.append(chunk);
    ++pieces;
    return true;
  };
  auto answer = http_client(false).send(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 206);
  // With a sink set, the body goes only there, and the answer keeps just the status and headers.
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(streamed, payload);
  EXPECT_GT(pieces, 1u);
}

TEST_F(HttpClientTest, SinkOrCancelFlagStopsTheTransfer) {
  // The sink says no at its first piece.
  LoopbackServer server([](const ReceivedRequest&) { return ServerReply{200, {}, std::string(100'000, 'x')}; });
  HttpRequest refused = get(server.url());
  // Returning false ends the transfer, and the sender sees the same cancelled kind as with the
  // flag below.
  refused.on_chunk = [](int, const HttpHeaders&, std::string_view) { return false; };
  auto answer = http_client(false).send(refused);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpFailureKind::cancelled);
  EXPECT_EQ(answer.error().message, "The request to 127.0.0.1 was stopped.");

  // The flag turns true while the server keeps the exchange waiting.
  LoopbackServer hanging(hello);
  hanging.set_hang(true);
  // The request holds only a pointer to the flag, so the flag has to outlive the send.
  std::atomic<bool> cancel{false};
  HttpRequest waiting = get(hanging.url());
  waiting.cancel = &cancel;
  // Waits until the server has recorded the request, so the flag turns true in the middle of the
  // exchange and not before it starts.
  std::thread stopper([&] {
    while (hanging.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  answer = http_client(false).send(waiting);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpFailureKind::cancelled);
  // The server never answers, so a prompt return means that the flag is noticed during the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, ErrorSentencesAndRedactedAddressesHoldNoSecrets) {
  std::uint16_t closed_port = 0;
  {
    // Starts a server only to learn a port that was free and closes it at once, so a connection to
    // that port is refused.
    LoopbackServer gone(hello);
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    HttpHeaders headers;
    std::vector<std::string> secrets;
  };
  const std::string base = fmt::format("127.0.0.1:{}", closed_port);
  // Each case hides its secret in a different place: the user part, the path, the query, and a
  // request header.
  const std::vector<Case> cases = {
      {"http://alice:hunter2pw@" + base + "/", {}, {"alice", "hunter2pw"}},
      {"http://" + base + "/bot/tok-5f2a9c/items", {}, {"tok-5f2a9c", "items"}},
      {"http://" + base + "/feed?access_token=at-77d1", {}, {"access_token", "at-77d1", "feed"}},
      {"http://" + base + "/", {{"Authorization", "Bearer sk-live-9931"}}, {"Bearer", "sk-live-9931"}},
  };
  const auto client = http_client(false);
  for (const auto& c : cases) {
    HttpRequest request = get(c.url);
    request.headers = c.headers;
    auto answer = client.send(request);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().kind, HttpFailureKind::connect) << c.url;
    EXPECT_EQ(answer.error().message, "Couldn't connect to 127.0.0.1.") << c.url;
    // Only scheme, host and port remain. Everything from the path on becomes a single mark, even a
    // harmless word like "feed" or a bare slash.
    const std::string redacted = redacted_url(c.url);
    EXPECT_EQ(redacted, "http://" + base + "/…");
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(answer.error().message.find(secret), std::string::npos) << secret;
      EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(HttpClientTest, GuardedClientThatCouldNotBeMadeRefusesEverything) {
  // Silences the diagnostics for this test. The destructor resets the sink even when an ASSERT
  // returns early.
  struct QuietDiagnostics {
    QuietDiagnostics() { set_diag_sink([](std::string_view) {}); }
    ~QuietDiagnostics() { set_diag_sink({}); }
  } quiet;
  LoopbackServer plain(hello);
  LoopbackServer tls(hello, {.tls = true, .dns_names = {"service.example"}});
  testing::route_host("service.example", tls);
  // A certificate file that doesn't exist, so the client's settings can't be loaded.
  const HttpClientOptions unreadable{.ca_bundle = "/nonexistent/vantrel-test-ca.pem"};

  const auto guarded = http_client(true, unreadable);
  // A loopback address, a routed service and a public address all get the same build error: the
  // failed setup is reported ahead of the guard's own refusal.
  for (const std::string& url : {plain.url(), std::string("https://service.example/api"),
                                std::string("http://93.184.216.34/")}) {
    auto answer = guarded.send(get(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, HttpFailureKind::build) << url;
    EXPECT_EQ(answer.error().message, "Vantrel couldn't load its web connection settings, so nothing was sent.");
  }
  EXPECT_EQ(plain.connections(), 0u);
  EXPECT_EQ(tls.connections(), 0u);

  // Without the guard the same options fall back to the library's defaults.
  auto unguarded = http_client(false, unreadable).send(get(plain.url()));
  ASSERT_TRUE(unguarded) << unguarded.error().message;
}

TEST_F(HttpClientTest, ManyThreadsSendAtOnce) {
  LoopbackServer server(hello, {.tls = true, .dns_names = {"service.example"}});
  testing::route_host("service.example", server);
  // A single client is shared by all the threads, so sending must work from several of them at
  // once.
  const auto client = http_client(true);
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The other
    // captures are references, which hold because the threads are joined before those locals go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto answer = client.send(get(fmt::format("https://service.example/{}/{}", t, i)));
        // Threads only count successes, and the comparison with 8 * 5 = 40 happens after the
        // joins.
        if (answer && answer->body == "hello") ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

// A kept-alive client hands its request handles from one request to the next:
// nothing of an earlier request (method, body, headers, time limit) may reach
// a later one, and a handle whose request failed isn't kept.
TEST_F(HttpClientTest, AKeptAliveClientCarriesNothingFromOneRequestToTheNext) {
  LoopbackServer server(
      [](const ReceivedRequest& request) {
        // The 350 ms pause is longer than the POST's 200 ms limit, so a limit left on a reused
        // handle would turn this answer into a timeout.
        if (request.target == "/after") std::this_thread::sleep_for(std::chrono::milliseconds(350));
        return hello(request);
      },
      {.tls = true, .dns_names = {"service.example"}});
  testing::route_host("service.example", server);
  const auto client = keep_alive_client();

  HttpRequest post = get("https://service.example/post");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}, {"X-Once", "1"}};
  post.body = R"({"a":1})";
  post.timeout = std::chrono::milliseconds(200);
  HttpRequest remove = get("https://service.example/remove");
  remove.method = "DELETE";
  HttpRequest head = get("https://service.example/head");
  head.method = "HEAD";
  // The request with a body, extra headers and a time limit goes first, so anything it leaves
  // behind shows in the plain ones after it.
  for (const auto& request : {post, remove, get("https://service.example/get"), head}) {
    auto answer = client.send(request);
    ASSERT_TRUE(answer) << request.url << ": " << answer.error().message;
    // The reply function produces "hello" for HEAD too, but an answer to HEAD carries no body.
    EXPECT_EQ(answer->body, request.method == "HEAD" ? "" : "hello");
  }
  server.set_hang(true);
  // Sends the same POST while the server hangs, so its handle ends in a failure just before the
  // next request needs one.
  auto late = client.send(post);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, HttpFailureKind::timeout);
  server.set_hang(false);
  // Slower than the POST's 200 ms limit: no limit is left on the handle.
  auto after = client.send(get("https://service.example/after"));
  ASSERT_TRUE(after) << after.error().message;

  const auto seen = server.requests();
  // Four from the loop, the timed-out POST, which the server had read, and the last GET. Their
  // connections are: POST 1, DELETE 2, GET 3, HEAD on 3 again, the late POST 4, and the last GET
  // back on 3, which makes four.
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> lines;
  for (const auto& r : seen) {
    // A dash stands for a header that was absent, so a leftover header shows up as a difference in
    // the line.
    lines.push_back(fmt::format("{} {} body={} type={} once={}", r.method, r.target, r.body,
                                r.header("content-type").value_or("-"), r.header("x-once").value_or("-")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(POST /post body={"a":1} type=application/json once=1)",
                       "DELETE /remove body= type=- once=-",
                       "GET /get body= type=- once=-",
                       "HEAD /head body= type=- once=-",
                       R"(POST /post body={"a":1} type=application/json once=1)",
                       "GET /after body= type=- once=-",
                   }));
  // Each change on a connection of its own; the reads share one.
  EXPECT_EQ(server.connections(), 4u);
}

// A connection the server dropped while it sat idle looks alive until a
// request is written to it. A changing request then must not be sent again on
// another connection, since the server may have read and done it; a read may.
TEST_F(HttpClientTest, AChangingRequestIsSentOnceWhenItsConnectionDies) {
  LoopbackServer server(
      [](const ReceivedRequest& request) {
        // Each /change ends in a reset, also when it is sent again, so the client can never get an
        // answer to it.
        if (request.target == "/change") return testing::reset_reply();
        return hello(request);
      },
      {.tls = true, .dns_names = {"service.example"}});
  testing::route_host("service.example", server);
  const auto client = keep_alive_client();
  struct Case {
    const char* method;
    // Marks a request as changing nothing despite its method, which allows it to be sent again.
    bool reads_only;
    std::size_t sent;  // times the server read it
  };
  // A plain POST is read once. GET is read twice, on the kept connection and then on another, and
  // so is a POST marked as reading only.
  const Case cases[] = {
      {"POST", false, 1}, {"PUT", false, 1}, {"PATCH", false, 1}, {"DELETE", false, 1}, {"GET", false, 2},
      {"POST", true, 2},
  };
  for (const auto& c : cases) {
    // The server is shared by all the cases, so only requests recorded from this position on
    // belong to the current one.
    const std::size_t before = server.requests().size();
    ASSERT_TRUE(client.send(get("https://service.example/warm")));  // leaves a kept-alive connection
    HttpRequest change = get("https://service.example/change");
    change.method = c.method;
    change.reads_only = c.reads_only;
    // GET goes out without a body, like an ordinary read.
    if (std::string_view(c.method) != "GET") change.body = "{}";
    auto answer = client.send(change);
    ASSERT_FALSE(answer) << c.method;
    const auto seen = server.requests();
    const auto changes = std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
                                       [](const ReceivedRequest& r) { return r.target == "/change"; });
    EXPECT_EQ(static_cast<std::size_t>(changes), c.sent) << c.method << (c.reads_only ? " (reads only)" : "");
  }
}

// Other clients (service SDK stand-ins, WebSocket upgrades) keep connections
// open, so the server must serve one request after another on a connection.
TEST(LoopbackServer, ServesRequestsInTurnOnOneConnection) {
  LoopbackServer server(hello);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A receive limit of five seconds ends the read loop below if the server keeps the connection
  // open without answering.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Three requests are written in one go, before any answer is read. The Content-Length of 3 is
  // what tells the server that the second one ends after "abc" and that "GET /c" begins a new one.
  const std::string requests =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string received;
  char chunk[4096];
  // Reads until the server closes the connection, as the third request asks it to; recv then gives
  // 0 and the loop ends.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);

  const std::string kept = "HTTP/1.1 200 OK\r\nX-Answer: yes\r\nContent-Length: 5\r\n\r\nhello";
  const std::string last = "HTTP/1.1 200 OK\r\nX-Answer: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  // The exact text also proves the order, and that only the final reply announces the close.
  EXPECT_EQ(received, kept + kept + last);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/b");
  EXPECT_EQ(seen[1].body, "abc");
  EXPECT_EQ(server.connections(), 1u);
}

TEST(GuardedResolver, LetsOnlyTheProxysOwnAddressAndPortThrough) {
  // A proxy whose name resolved to two addresses, both reached on port 3128.
  const resolver::ProxyEndpoint proxy{{*net::parse_ip("127.0.0.1"), *net::parse_ip("::1")}, 3128};
  struct Case {
    std::string address;
    std::uint16_t port;
    bool with_proxy;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 3128, true, true},  {"::1", 3128, true, true},        {"127.0.0.1", 80, true, false},
      {"10.0.0.1", 3128, true, false},  {"127.0.0.1", 3128, false, false}, {"93.184.216.34", 443, true, true},
      {"93.184.216.34", 443, false, true},
  };
  for (const auto& c : cases) {
    // parse_ip gives an optional that is dereferenced unchecked, so each address in the table must
    // be a valid literal.
    const resolver::Endpoint to{*net::parse_ip(c.address), c.port};
    // A null pointer tells may_connect that no proxy is in use.
    EXPECT_EQ(resolver::may_connect(to, c.with_proxy ? &proxy : nullptr), c.allowed)
        << c.address << ":" << c.port << (c.with_proxy ? " with proxy" : "");
  }
}

}  // namespace
}  // namespace vantrel
