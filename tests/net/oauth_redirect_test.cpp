// The sign-in redirect catcher over real loopback sockets: what curl, a python
// client and raw sockets are answered, which requests end the wait, and the
// limits on slow, long and unwanted peers.
#include "net/oauth_redirect.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "support/fake_clock.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::oauth {
namespace {

using namespace std::chrono_literals;

// Letters, digits, hyphens and underscores need no percent-encoding, so the tests splice this text
// into URLs and request lines as it stands.
constexpr char kState[] = "st4te-Of_this-sign-in";

// The kernel completes the handshake from the listen backlog, so this can return before the
// catcher has accepted the connection. A failed connect marks the test failed but still returns
// the socket, and the caller carries on with it.
UniqueFd connect_to(std::uint16_t port, int family = AF_INET) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int done = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    done = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    done = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_EQ(done, 0) << std::strerror(errno);
  return fd;
}

// Everything the catcher answers until it closes (empty: closed unanswered).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait for more bytes, not to the whole answer. A reset or a
    // silence that long ends the loop just as a close does, and the caller gets whatever had
    // arrived by then.
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// The sending side stays open while the answer is read, so the catcher has to answer from the
// request's own bytes and can't wait for end of input. MSG_NOSIGNAL keeps a peer that has already
// closed from killing the test run with SIGPIPE.
std::string talk(std::uint16_t port, std::string_view request, int family = AF_INET) {
  UniqueFd fd = connect_to(port, family);
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  return read_all(fd.get());
}

// Tests compare whole answers with this text, so header order, spelling and line ends all count.
// With a length of 0 the head is the entire answer, and equality also shows that no body followed.
std::string answer_head(std::string_view status, std::size_t length) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, length);
}

// The catcher runs on a worker thread that uses listener_ and cancel_ by reference. A future from
// std::async blocks in its destructor until the task returns, so a test that leaves early still
// outlasts its worker, and every wait needs a redirect, a timeout or cancel_ to end it.
class RedirectCatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests don't collide on a fixed one;
    // listener_.port then holds the real number.
    auto bound = bind_loopback_listener(0, false);
    ASSERT_TRUE(bound) << bound.error();
    listener_ = std::move(*bound);
  }
  // The clock is held by reference, so a FakeClock must be declared before the future and thereby
  // outlive it. Forcing std::launch::async matters: a deferred task would not start until get(),
  // and still_waiting would never see a timeout.
  std::future<std::expected<RedirectQuery, std::string>> wait(Clock& clock) {
    return std::async(std::launch::async, [this, &clock] {
      return answer_oauth_redirect(listener_, "/oauth/callback", kState, cancel_, clock);
    });
  }
  std::string get(std::string_view target) {
    return talk(listener_.port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
  }
  // These are 100 real milliseconds even when the catcher runs on a FakeClock. The pause also
  // gives the worker time to start and read the clock before a test advances it.
  bool still_waiting(std::future<std::expected<RedirectQuery, std::string>>& waiting) {
    return waiting.wait_for(100ms) == std::future_status::timeout;
  }

  LoopbackListener listener_;
  std::atomic<bool> cancel_{false};
};

TEST_F(RedirectCatcher, AnswersStrayRequestsAndEndsOnTheSignInsOwnRedirect) {
  auto waiting = wait(system_clock());
  const auto base = fmt::format("http://127.0.0.1:{}", listener_.port);
  EXPECT_EQ(testing::run_command(fmt::format("curl -s -i {}/favicon.ico", base)), answer_head("404 Not Found", 0));
  // Path and state are both right here and only the method is wrong: a POST gets the same 404 as
  // an unknown path and leaves the wait running.
  EXPECT_EQ(testing::run_command(fmt::format(
                "python3 -c 'import http.client as h; c=h.HTTPConnection(\"127.0.0.1\", {}); "
                "c.request(\"POST\", \"/oauth/callback?code=x&state={}\"); print(c.getresponse().status, end=\"\")'",
                listener_.port, kState)),
            "404");
  // Any program here could knock on the path: only the sign-in's own state ends the wait.
  EXPECT_EQ(get("/oauth/callback?code=abc"), answer_head("400 Bad Request", 0));
  EXPECT_EQ(get("/oauth/callback?code=abc&state=other"), answer_head("400 Bad Request", 0));
  // The value sent ends with the real state but has one extra character in front, so the whole
  // value has to match. A provider error without the right state doesn't end the wait either.
  EXPECT_EQ(get(fmt::format("/oauth/callback?error=access_denied&state=x{}", kState)), answer_head("400 Bad Request", 0));
  // The bytes ff fe are not valid UTF-8, and such a request is closed without even a 400.
  EXPECT_EQ(talk(listener_.port, "GET /oauth/callback?state=\xff\xfe HTTP/1.1\r\n\r\n"), "");
  EXPECT_TRUE(still_waiting(waiting));

  // The code parameter comes twice, on both sides of the state, and the later one wins: the query
  // reads as "last", not as the decoded first value.
  const auto page = testing::run_command(
      fmt::format("curl -s -i '{}/oauth/callback?code=a%2Bb+c&state={}&code=last'", base, kState));
  ASSERT_TRUE(page);
  // Pins the page size that the 200 answers spell out as 307; an edit to the page means changing
  // that number in each of them.
  EXPECT_EQ(redirect_page().size(), 307u);
  EXPECT_EQ(*page, answer_head("200 OK", 307) + std::string(redirect_page()));
  auto query = waiting.get();
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(read_oauth_callback(*query, kState), (std::expected<std::string, std::string>("last")));
}

TEST_F(RedirectCatcher, ProviderErrorsWithTheStateEndTheWaitAndReadAsSentences) {
  auto waiting = wait(system_clock());
  const auto answered =
      get(fmt::format("/oauth/callback?error=invalid_scope&error_description=Scope+not+allowed&state={}", kState));
  // The browser gets the same page as after a success. The provider's error shows only when
  // read_oauth_callback turns the query into a sentence, with each plus sign decoded to a space.
  EXPECT_EQ(answered, answer_head("200 OK", 307) + std::string(redirect_page()));
  auto query = waiting.get();
  ASSERT_TRUE(query);
  EXPECT_EQ(read_oauth_callback(*query, kState).error(), "sign-in failed (invalid_scope: Scope not allowed)");
}

TEST(RedirectQueryReading, GivesTheCodeOrTheSentence) {
  struct Case {
    RedirectQuery query;
    std::expected<std::string, std::string> read;
  };
  // The rows fix the order of the checks. An error is read first, even with no state or with a
  // code beside it; then the state must match; only then is the code looked at, where empty counts
  // as missing. access_denied has its own sentence and drops the description.
  const std::vector<Case> cases{
      {{{"error", "access_denied"}, {"state", "s"}}, std::unexpected("sign-in was cancelled in the browser")},
      {{{"error", "access_denied"}, {"error_description", "no"}}, std::unexpected("sign-in was cancelled in the browser")},
      {{{"error", "invalid_scope"}, {"error_description", "Scope not allowed"}},
       std::unexpected("sign-in failed (invalid_scope: Scope not allowed)")},
      {{{"error", "server_error"}, {"code", "c"}, {"state", "s"}}, std::unexpected("sign-in failed (server_error)")},
      {{{"code", "c"}, {"state", "t"}}, std::unexpected("sign-in response didn't match this request; try again")},
      {{{"code", "c"}}, std::unexpected("sign-in response didn't match this request; try again")},
      {{{"code", ""}, {"state", "s"}}, std::unexpected("the sign-in page didn't return a code")},
      {{{"state", "s"}}, std::unexpected("the sign-in page didn't return a code")},
      {{{"code", "4/0Ab c"}, {"state", "s"}}, "4/0Ab c"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_oauth_callback(c.query, "s"), c.read);
}

TEST_F(RedirectCatcher, ALongLineIsClosedUnansweredAndOneThatFitsIsServed) {
  auto waiting = wait(system_clock());
  const std::string head = "GET /favicon.ico?pad=";
  // The head is 21 bytes, so 8171 letters and the newline make 8193, one byte over the longest
  // line that is served; the fitting line below has 8170 letters and totals 8192.
  const std::string too_long = head + std::string(8193 - head.size() - 1, 'a') + "\n";
  ASSERT_EQ(too_long.size(), 8193u);
  EXPECT_EQ(talk(listener_.port, too_long), "");
  const std::string fits = head + std::string(8192 - head.size() - 1, 'a') + "\n";
  // This request has no HTTP version, carriage return or blank line, yet it is answered: the first
  // newline is enough for the catcher to act.
  EXPECT_EQ(talk(listener_.port, fits), answer_head("404 Not Found", 0));
  EXPECT_TRUE(still_waiting(waiting));
  cancel_ = true;
  EXPECT_EQ(waiting.get().error(), "sign-in cancelled");
}

TEST_F(RedirectCatcher, ASlowPeerIsCutAfterFiveSecondsInAllAndTheNextIsServed) {
  testing::FakeClock clock;
  auto waiting = wait(clock);
  ASSERT_TRUE(still_waiting(waiting));
  UniqueFd slow = connect_to(listener_.port);
  // A byte now and then never finishes the line; the limit counts from the connection, not the last byte.
  for (int i = 0; i < 4; ++i) {
    ::send(slow.get(), "G", 1, MSG_NOSIGNAL);
    // Real time for the worker to take the byte at the current fake second, before the clock moves
    // on.
    std::this_thread::sleep_for(60ms);
    clock.advance(1s);
  }
  EXPECT_TRUE(still_waiting(waiting));
  // The fifth fake second since the connection, four having passed in the loop. The whole wait has
  // used only 5 of its 300 seconds, so the next request can still be served.
  clock.advance(1s);
  EXPECT_EQ(read_all(slow.get()), "");
  EXPECT_EQ(get(fmt::format("/oauth/callback?code=c&state={}", kState)).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(waiting.get());
}

TEST_F(RedirectCatcher, IdleConnectionsNeverHoldTheRedirectBack) {
  // The clock stands still: no idle connection reaches its limit, so only
  // reading them side by side lets the redirect through.
  testing::FakeClock clock;
  auto waiting = wait(clock);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(connect_to(listener_.port));
  ASSERT_TRUE(still_waiting(waiting));
  UniqueFd redirect = connect_to(listener_.port);
  // Sent by hand rather than through get(), which would block on reading the answer; this way the
  // test sets its own one-second bound.
  const std::string request = fmt::format("GET /oauth/callback?code=c&state={} HTTP/1.1\r\n\r\n", kState);
  ::send(redirect.get(), request.data(), request.size(), MSG_NOSIGNAL);
  const bool done = waiting.wait_for(1s) == std::future_status::ready;
  // Set before the assertion on purpose. With the clock standing still, a catcher stuck behind the
  // idle connections would otherwise never return, and the future's destructor would hang the
  // test.
  cancel_ = true;
  ASSERT_TRUE(done) << "the redirect waited behind idle connections";
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(read_all(redirect.get()).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(RedirectCatcher, OpenConnectionsAreCappedByClosingTheOldest) {
  testing::FakeClock clock;
  auto waiting = wait(clock);
  // Accepted in the order they came.
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < kMaxOpenRequests + 3; ++i) idle.push_back(connect_to(listener_.port));
  // Closed unanswered while the clock stood still: the three oldest only.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    pollfd p{idle[i].get(), POLLIN, 0};
    // The three oldest get up to two seconds to be closed; the rest are only glanced at. read_all
    // runs only once poll reports something, so open connections cost no ten-second wait, and its
    // empty result tells a close from an answer.
    const bool closed = ::poll(&p, 1, i < 3 ? 2000 : 0) > 0 && read_all(idle[i].get()).empty();
    EXPECT_EQ(closed, i < 3) << "connection " << i;
  }
  EXPECT_TRUE(still_waiting(waiting));
  cancel_ = true;
  EXPECT_EQ(waiting.get().error(), "sign-in cancelled");
}

TEST_F(RedirectCatcher, CancelEndsTheWaitWithinAPollStep) {
  auto waiting = wait(system_clock());
  EXPECT_TRUE(still_waiting(waiting));
  const auto asked = std::chrono::steady_clock::now();
  // The flag stays true after the first wait ends, which is why the second call below can run on
  // the test's own thread, where nothing else could stop it.
  cancel_ = true;
  EXPECT_EQ(waiting.get().error(), "sign-in cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // A flag set before the wait begins ends it at once.
  EXPECT_EQ(answer_oauth_redirect(listener_, "/oauth/callback", kState, cancel_, system_clock()).error(),
            "sign-in cancelled");
}

TEST_F(RedirectCatcher, TimesOutAfterFiveMinutesOfTheClock) {
  testing::FakeClock clock;
  auto waiting = wait(clock);
  // The worker must have taken its starting time before the clock moves; if it began after the
  // advance, the 299 seconds wouldn't count and the final get() would not return. 299 seconds
  // still waits, and exactly 300 ends it.
  ASSERT_TRUE(still_waiting(waiting));
  clock.advance(299s);
  EXPECT_TRUE(still_waiting(waiting));
  clock.advance(1s);
  EXPECT_EQ(waiting.get().error(), "sign-in timed out; try again");
}

TEST(LoopbackListenerBinding, BothFamiliesHoldTheSamePortAndATakenTwinIsGivenUp) {
  auto plain = bind_loopback_listener(0, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->sockets.size(), 1u);
  EXPECT_NE(plain->port, 0);

  auto both = bind_loopback_listener(0, true);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->sockets.size(), 2u) << "this computer has no IPv6 loopback";
  std::atomic<bool> cancel{false};
  // Both requests below go to ::1, so they show that one wait serves the second socket as well as
  // the first.
  auto waiting = std::async(std::launch::async, [&] {
    return answer_oauth_redirect(*both, "/callback", kState, cancel, system_clock());
  });
  EXPECT_EQ(talk(both->port, "GET /other HTTP/1.1\r\n\r\n", AF_INET6), answer_head("404 Not Found", 0));
  EXPECT_EQ(talk(both->port, fmt::format("GET /callback?state={}&code=z HTTP/1.1\r\n\r\n", kState), AF_INET6)
                .substr(0, 15),
            "HTTP/1.1 200 OK");
  ASSERT_TRUE(waiting.get());

  // Another program holds ::1 at the first port tried: that port is dropped.
  const std::uint16_t taken = testing::closed_port();  // free on 127.0.0.1 and ::1
  UniqueFd squatter(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(taken);
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(squatter.get(), 1), 0);
  // Attempt 0 gets the taken port and later attempts get 0, which leaves the choice to the system.
  auto moved = bind_loopback_listener_trying([taken](int attempt) { return attempt == 0 ? taken : std::uint16_t{0}; },
                                             true);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(moved->port, taken);
  EXPECT_EQ(moved->sockets.size(), 2u);
  // Every attempt landing on the taken twin fails with the system's words.
  auto stuck = bind_loopback_listener_trying([taken](int) { return taken; }, true);
  // Getting here at all shows that the number of attempts is bounded, since the picker above
  // offers the same port each time.
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), std::strerror(EADDRINUSE));
}

TEST(SignInCodes, RandomTextAndChallengeHaveTheirShapes) {
  auto verifier = random_token_text(32);
  ASSERT_TRUE(verifier);
  // Unpadded base64url carries 6 bits a character: 32 bytes are 256 bits and need 43 characters,
  // and 16 bytes are 128 bits and need 22.
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_EQ(verifier->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(random_token_text(16)->size(), 22u);
  EXPECT_NE(*random_token_text(16), *random_token_text(16));
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PickedIds, KeepsOnlyCleanPiecesInOrder) {
  // Spaces around a piece are trimmed and empty pieces skipped, but a piece with a space inside,
  // like "c d", is dropped whole rather than repaired. The slash in "x/y" below has the same
  // effect.
  EXPECT_EQ(split_picked_ids(" a1 ,,b-2,c d,e_3"), (std::vector<std::string>{"a1", "b-2", "e_3"}));
  EXPECT_TRUE(split_picked_ids("").empty());
  EXPECT_EQ(split_picked_ids("x/y,z"), (std::vector<std::string>{"z"}));
}

}  // namespace
}  // namespace vantrel::oauth
