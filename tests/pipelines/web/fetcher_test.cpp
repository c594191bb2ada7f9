#include "pipelines/web/fetcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "support/fake_clock.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"

namespace vantrel {
namespace {

using ::testing::Contains;
using ::testing::Pair;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerReply;

constexpr char kSecret[] = "s3cr3t-key";

// A site on 127.0.0.1 that answers from a table of paths and notes when (on
// the fake clock) each request arrived.
class Site {
 public:
  using Route = std::function<ServerReply(const ReceivedRequest&)>;

  Site(testing::FakeClock& clock, std::map<std::string, Route> routes)
      : clock_(clock), routes_(std::move(routes)), server_([this](const ReceivedRequest& r) { return answer(r); }) {}

  std::string url(std::string_view path = "/") const { return server_.url(path); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  std::uint16_t port() const { return server_.port(); }
  LoopbackServer& server() { return server_; }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  // Fake-clock milliseconds at which each request arrived.
  std::vector<std::int64_t> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  ServerReply answer(const ReceivedRequest& request) {
    {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic().time_since_epoch()).count());
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    auto it = routes_.find(path);
    if (it == routes_.end()) it = routes_.find("*");
    if (it == routes_.end()) return ServerReply{404, {}, "not here"};
    return it->second(request);
  }

  testing::FakeClock& clock_;
  std::map<std::string, Route> routes_;
  std::mutex mutex_;
  std::vector<std::int64_t> arrivals_;
  LoopbackServer server_;
};

ServerReply page(const ReceivedRequest&) { return {200, {{"Content-Type", "text/html"}}, "<p>hello</p>"}; }

Site::Route redirect_to(std::string location, int status = 302) {
  return [=](const ReceivedRequest&) { return ServerReply{status, {{"Location", location}}, ""}; };
}

class Fetcher : public ::testing::Test {
 protected:
  void TearDown() override { testing::clear_routes(); }

  WebRequest get(std::string url) {
    WebRequest request;
    request.url = std::move(url);
    request.max_bytes = 1 << 20;
    request.timeout_ms = 5000;
    return request;
  }

  // Runs one fetch to its end, moving the fake clock on whenever the fetcher waits on it.
  WebFetchResult fetch(WebRequest request) { return fetch_all({std::move(request)})[0]; }

  std::vector<WebFetchResult> fetch_all(std::vector<WebRequest> requests) {
    std::vector<std::future<WebFetchResult>> futures;
    for (auto& request : requests) {
      auto promise = std::make_shared<std::promise<WebFetchResult>>();
      futures.push_back(promise->get_future());
      web_fetch(std::move(request), fetcher_, [promise](WebFetchResult r) { promise->set_value(std::move(r)); });
    }
    std::vector<WebFetchResult> out;
    for (auto& future : futures) {
      while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        if (clock_.waiters() > 0) clock_.advance(std::chrono::milliseconds(50));
      }
      out.push_back(future.get());
    }
    return out;
  }

  void give_credential(std::string id, std::string origin, CredentialKind kind, std::string name = "",
                       std::string username = "") {
    credentials_[id] = WebCredentialWithSecret{
        WebCredential{id, "Key " + id, std::move(origin), kind, std::move(name), std::move(username), 1, 1}, kSecret};
  }

  testing::FakeClock clock_;
  std::map<std::string, WebCredentialWithSecret> credentials_;
  std::shared_ptr<WebFetcher> fetcher_ = [this] {
    auto fetcher = std::make_shared<WebFetcher>(clock_, http_client(false), http_client(true, {.ca_bundle = std::nullopt, .no_proxy = true}));
    fetcher->set_credential_lookup([this](std::string_view id) -> std::expected<WebCredentialWithSecret, std::string> {
      auto it = credentials_.find(std::string(id));
      if (it == credentials_.end()) return std::unexpected(std::string(kWebCredentialRemoved));
      return it->second;
    });
    return fetcher;
  }();
};

void expect_error(const WebFetchResult& result, WebErrorKind kind, const std::string& message,
                  const std::string& label = "") {
  ASSERT_FALSE(result) << label << ": answered " << result->status;
  EXPECT_EQ(result.error().kind, kind) << label;
  EXPECT_EQ(result.error().message, message) << label;
}

TEST_F(Fetcher, AddressesAndMethods) {
  Site site(clock_, {{"*", [](const ReceivedRequest& r) { return ServerReply{200, {}, r.method + " " + r.body}; }}});
  auto spaced = fetch(get("  " + site.url("/a") + " \n"));
  ASSERT_TRUE(spaced) << spaced.error().message;
  EXPECT_EQ(spaced->final_url, site.url("/a"));

  struct Case {
    std::string method;
    std::string sent;
  };
  for (const auto& c : std::vector<Case>{{"post", "POST"}, {"FETCH", "FETCH"}, {"delete", "DELETE"}}) {
    auto request = get(site.url("/m"));
    request.method = c.method;
    request.body = WebBody{"text/plain", "hi"};
    auto answered = fetch(std::move(request));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->body, c.sent + " hi");
    EXPECT_EQ(site.requests().back().header("content-type"), "text/plain");
  }
  const auto before = site.requests().size();

  auto bad_method = get(site.url());
  bad_method.method = "ge t";
  expect_error(fetch(bad_method), WebErrorKind::Blocked, "GE T isn't an HTTP method.");
  bad_method.method = "";
  expect_error(fetch(bad_method), WebErrorKind::Blocked, " isn't an HTTP method.");
  expect_error(fetch(get(" not an address ?token=abc")), WebErrorKind::Blocked,
               "\" not an address \" isn't a web address.");
  expect_error(fetch(get("ftp://files.example/x?sig=1")), WebErrorKind::Blocked,
               "Only http and https addresses can be fetched, not ftp://files.example/x.");
  EXPECT_EQ(site.requests().size(), before);
}

TEST_F(Fetcher, PublicOnlyRefusesThisComputerAndTheLocalNetwork) {
  Site site(clock_, {{"*", page}});
  testing::answer_lookup("printer.test", {"192.168.1.20", "192.168.1.21"});
  struct Case {
    std::string host;
    std::string message;
  };
  const std::string local = " is on this computer or the local network, which discovery doesn't reach.";
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1" + local},
      {"[::1]", "[::1]" + local},
      {"10.1.2.3", "10.1.2.3" + local},
      {"[::ffff:192.168.0.1]", "[::ffff:192.168.0.1]" + local},
      {"0x7f.1", "127.0.0.1" + local},
      {"2130706433", "127.0.0.1" + local},
      {"127.1", "127.0.0.1" + local},
      {"LOCALHOST", "localhost is this computer, which discovery doesn't reach."},
      {"printer.localhost", "localhost is this computer, which discovery doesn't reach."},
      {"printer.test", "printer.test" + local},
  };
  for (const auto& c : cases) {
    auto request = get(fmt::format("http://{}:{}/", c.host, site.port()));
    request.public_only = true;
    expect_error(fetch(request), WebErrorKind::Blocked, c.message, c.host);
  }
  EXPECT_EQ(site.server().connections(), 0u);

  // Without public_only the same addresses are fetched.
  for (const char* host : {"127.0.0.1", "0x7f.1", "2130706433", "localhost"}) {
    auto answered = fetch(get(fmt::format("http://{}:{}/", host, site.port())));
    EXPECT_TRUE(answered) << host << ": " << answered.error().message;
  }
}

// A proxy would look the name up again after our check: public-only fetches
// never go through one, while ordinary fetches keep the user's proxy.
TEST_F(Fetcher, PublicOnlyFetchesNeverGoThroughTheEnvironmentProxy) {
  LoopbackServer proxy([](const ReceivedRequest&) { return ServerReply{200, {}, "from the proxy"}; });
  struct ProxyVariable {
    explicit ProxyVariable(const std::string& url) {
      if (const char* value = std::getenv("http_proxy")) before = value;
      ::setenv("http_proxy", url.c_str(), 1);
    }
    ~ProxyVariable() {
      if (before) {
        ::setenv("http_proxy", before->c_str(), 1);
      } else {
        ::unsetenv("http_proxy");
      }
    }
    std::optional<std::string> before;
  } variable(proxy.url(""));
  auto fetcher = make_web_fetcher(clock_);
  testing::answer_lookup("printer.test", {"192.168.1.20"});

  auto ordinary = get("http://printer.test/status");
  auto answered = web_fetch_and_wait(ordinary, fetcher);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->body, "from the proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);

  auto guarded = ordinary;
  guarded.public_only = true;
  expect_error(web_fetch_and_wait(guarded, fetcher), WebErrorKind::Blocked,
               "printer.test is on this computer or the local network, which discovery doesn't reach.");
  // A public address is tried directly: whatever answers (or nothing), never the proxy.
  guarded.url = "http://203.0.114.9/feed.xml";
  guarded.timeout_ms = 1000;
  auto direct = web_fetch_and_wait(guarded, fetcher);
  if (direct) { EXPECT_NE(direct->body, "from the proxy"); }
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 1u);
}

TEST_F(Fetcher, RedirectsKeepOrDropMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    std::string then;  // what the second request was
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET "},      {302, "POST", "GET "},      {303, "POST", "GET "},  {303, "HEAD", "HEAD "},
      {307, "POST", "POST body"}, {308, "POST", "POST body"}, {301, "PUT", "PUT body"}, {303, "PUT", "GET "},
  };
  for (const auto& c : cases) {
    Site site(clock_, {{"/from", redirect_to("/to", c.status)},
                       {"/to", [](const ReceivedRequest& r) { return ServerReply{200, {}, r.method + " " + r.body}; }}});
    auto request = get(site.url("/from"));
    request.method = c.method;
    request.body = WebBody{"text/plain", "body"};
    request.follow_redirects = true;
    auto answered = fetch(std::move(request));
    const auto label = fmt::format("{} after {}", c.status, c.method);
    ASSERT_TRUE(answered) << label << ": " << answered.error().message;
    EXPECT_EQ(answered->status, 200) << label;
    EXPECT_EQ(answered->final_url, site.url("/to")) << label;
    const auto seen = site.requests();
    ASSERT_EQ(seen.size(), 2u) << label;
    EXPECT_EQ(seen[1].method + " " + seen[1].body, c.then) << label;
  }
}

TEST_F(Fetcher, RedirectChainsEndAtTheSixthAnswer) {
  Site site(clock_, {{"/r0", redirect_to("/r1")}, {"/r1", redirect_to("/r2")}, {"/r2", redirect_to("/r3")},
                     {"/r3", redirect_to("/r4")}, {"/r4", redirect_to("/r5")}, {"/r5", redirect_to("/r6")},
                     {"/r6", page}, {"/no-location", [](const ReceivedRequest&) { return ServerReply{301, {}, ""}; }},
                     {"/broken", redirect_to("http://[::1")}, {"/ftp", redirect_to("ftp://files.example/")}});
  auto follow = [&](std::string path) {
    auto request = get(site.url(path));
    request.follow_redirects = true;
    return fetch(std::move(request));
  };
  auto five = follow("/r1");
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->final_url, site.url("/r6"));
  expect_error(follow("/r0?sig=secret"), WebErrorKind::TooManyRedirects, site.url("/r5") + " redirected more than 5 times.");
  EXPECT_EQ(site.targets().back(), "/r5");

  auto no_location = follow("/no-location");
  ASSERT_TRUE(no_location);
  EXPECT_EQ(no_location->status, 301);
  auto not_followed = fetch(get(site.url("/r1")));
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_THAT(not_followed->headers, Contains(Pair("location", "/r2")));

  expect_error(follow("/broken"), WebErrorKind::Failed, "The site redirected to a broken address.");
  expect_error(follow("/ftp"), WebErrorKind::Blocked,
               "Only http and https addresses can be fetched, not ftp://files.example/.");
}

// Refused before anything leaves, so the sentence names the request's own
// fault instead of blaming the site.
TEST_F(Fetcher, AHeaderValueWithAControlCharacterIsNeverSent) {
  Site site(clock_, {{"*", page}});
  struct Case {
    std::string value;
    bool sent;
  };
  const std::vector<Case> cases = {
      {std::string("a\0b", 3), false}, {"ring\a", false}, {"two\r\nX-Evil: 1", false}, {"line\n", false},
      {"del\x7f", false},            {"tab\there", true}, {"caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    const std::size_t before = site.requests().size();
    auto request = get(site.url("/h"));
    request.headers = {{"Accept", "text/html"}, {"X-Note", c.value}};
    auto answered = fetch(std::move(request));
    if (c.sent) {
      ASSERT_TRUE(answered) << answered.error().message;
      EXPECT_EQ(site.requests().back().header("x-note"), c.value);
    } else {
      expect_error(answered, WebErrorKind::Blocked, "The header X-Note holds a character that can't be sent.");
      EXPECT_EQ(site.requests().size(), before);
    }
  }
  EXPECT_EQ(site.server().connections(), 2u);
}

// A listener on 127.0.0.2 that only counts who connects.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("can't listen on 127.0.0.2");
    }
    port_ = ntohs(address.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return accepted_;
      ::close(client);
      ++accepted_;
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t accepted_ = 0;
};

// The typed host may be this computer; a host a redirect names was typed by
// no one, so it may not be, whoever asked for the fetch.
TEST_F(Fetcher, ARedirectToAnotherHostIsHeldToThePublicOnlyRule) {
  CountingListener elsewhere;
  Site other(clock_, {{"*", page}});
  testing::answer_lookup("intranet.test", {"10.0.0.5"});
  const std::string local = " is on this computer or the local network, which discovery doesn't reach.";
  struct Case {
    std::string location;
    std::optional<std::string> refusal;  // none: followed
  };
  const std::vector<Case> cases = {
      {fmt::format("http://127.0.0.2:{}/", elsewhere.port()), "127.0.0.2" + local},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254" + local},
      {fmt::format("http://localhost:{}/landed", other.port()), "localhost is this computer, which discovery doesn't reach."},
      {"http://intranet.test/", "intranet.test" + local},
      {other.url("/landed"), std::nullopt},  // the typed host, another port
      {"/landed", std::nullopt},
  };
  for (const auto& c : cases) {
    Site site(clock_, {{"/from", redirect_to(c.location)}, {"*", page}});
    // A polite fetch reads a name's robots.txt first, under the same rule:
    // unreachable, it allows nothing.
    const bool named = c.location.starts_with("http://intranet.");
    for (const bool polite : {false, true}) {
      if (polite && named) {
        auto request = get(site.url("/from"));
        request.follow_redirects = request.polite = true;
        expect_error(fetch(std::move(request)), WebErrorKind::Robots,
                     "intranet.test's robots.txt couldn't be read, so Vantrel didn't fetch /, as the robots.txt "
                     "standard asks.");
        continue;
      }
      auto request = get(site.url("/from"));
      request.follow_redirects = true;
      request.polite = polite;
      auto answered = fetch(std::move(request));
      const std::string label = c.location + (polite ? " (polite)" : "");
      if (c.refusal) {
        expect_error(answered, WebErrorKind::Blocked, *c.refusal, label);
      } else {
        ASSERT_TRUE(answered) << label << ": " << answered.error().message;
        EXPECT_EQ(answered->status, 200) << label;
      }
    }
  }
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(Fetcher, CredentialsArePlacedOnlyOnTheirOwnOrigin) {
  Site other(clock_, {{"*", page}});
  Site site(clock_, {{"/elsewhere", redirect_to(other.url("/landed"))}, {"*", page}});
  give_credential("hdr", site.origin(), CredentialKind::header, "X-API-Key");
  give_credential("bear", site.origin(), CredentialKind::bearer);
  give_credential("basic", site.origin(), CredentialKind::basic, "", "ann");
  give_credential("q", site.origin(), CredentialKind::query, "api_key");

  auto with = [&](std::string id, std::string path, WebHeaders headers = {}) {
    auto request = get(site.url(path));
    request.credential = std::move(id);
    request.headers = std::move(headers);
    request.follow_redirects = true;
    return fetch(std::move(request));
  };
  ASSERT_TRUE(with("hdr", "/h", {{"x-api-key", "mine"}, {"X-Other", "1"}}));
  EXPECT_EQ(site.requests().back().header("x-api-key"), kSecret);
  EXPECT_EQ(site.requests().back().header("x-other"), "1");
  ASSERT_TRUE(with("bear", "/b", {{"AUTHORIZATION", "Bearer old"}}));
  EXPECT_EQ(site.requests().back().header("authorization"), std::string("Bearer ") + kSecret);
  ASSERT_TRUE(with("basic", "/basic"));
  EXPECT_EQ(site.requests().back().header("authorization"), "Basic YW5uOnMzY3IzdC1rZXk=");  // ann:s3cr3t-key

  auto query = with("q", "/q?api_key=old&x=1");
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_EQ(site.requests().back().target, std::string("/q?x=1&api_key=") + kSecret);
  EXPECT_EQ(query->final_url, site.url("/q?x=1"));
  auto query_only = with("q", "/q");
  ASSERT_TRUE(query_only);
  EXPECT_EQ(query_only->final_url, site.url("/q"));

  // A hop to another origin carries nothing of the credential, nor the
  // request's own Authorization, Cookie or key headers.
  auto hopped = with("bear", "/elsewhere",
                     {{"Cookie", "session=1"}, {"X-Api-Key", "k1"}, {"Private-Token", "t1"}, {"Accept", "text/html"}});
  ASSERT_TRUE(hopped) << hopped.error().message;
  EXPECT_EQ(hopped->final_url, other.url("/landed"));
  const auto landed = other.requests().back();
  EXPECT_EQ(landed.header("authorization"), std::nullopt);
  EXPECT_EQ(landed.header("cookie"), std::nullopt);
  EXPECT_EQ(landed.header("x-api-key"), std::nullopt);
  EXPECT_EQ(landed.header("private-token"), std::nullopt);
  EXPECT_EQ(landed.header("accept"), "text/html");

  // Another origin is refused before anything is sent.
  const auto sent = other.requests().size();
  auto request = get(other.url("/x"));
  request.credential = "bear";
  expect_error(fetch(request), WebErrorKind::Credential,
               fmt::format("The credential \"Key bear\" is only for {}; this request goes to {}.", site.origin(),
                           other.origin()));
  request.credential = "gone";
  expect_error(fetch(request), WebErrorKind::Credential, "That web credential was removed. Choose another.");
  EXPECT_EQ(other.requests().size(), sent);

  WebFetcher unready(clock_, http_client(false), http_client(true, {.ca_bundle = std::nullopt, .no_proxy = true}));
  auto shared = std::shared_ptr<WebFetcher>(&unready, [](WebFetcher*) {});
  request.credential = "bear";
  expect_error(web_fetch_and_wait(request, shared), WebErrorKind::Credential, "Web credentials aren't ready yet.");
}

TEST_F(Fetcher, BodiesAreCutAtTheLimitAndSilentSitesTimeOut) {
  const std::string body(1000, 'b');
  Site site(clock_, {{"*", [&](const ReceivedRequest&) { return ServerReply{200, {}, body}; }}});
  struct Case {
    std::uint64_t max;
    bool truncated;
  };
  for (const auto& c : std::vector<Case>{{1000, false}, {999, true}, {0, true}}) {
    auto request = get(site.url());
    request.max_bytes = c.max;
    auto answered = fetch(std::move(request));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->truncated, c.truncated) << c.max;
    EXPECT_EQ(answered->body, body.substr(0, c.max)) << c.max;
  }

  site.server().set_hang(true);
  auto request = get(site.url());
  request.timeout_ms = 10;  // counts as one second
  const auto started = std::chrono::steady_clock::now();
  expect_error(fetch(std::move(request)), WebErrorKind::Failed, "127.0.0.1 took too long to answer.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  site.server().set_hang(false);

  std::uint16_t closed_port = 0;
  {
    LoopbackServer gone(page);
    closed_port = gone.port();
  }
  expect_error(fetch(get(fmt::format("http://127.0.0.1:{}/", closed_port))), WebErrorKind::Failed,
               "127.0.0.1 couldn't be reached.");
}

TEST_F(Fetcher, HeaderValuesOutsideVisibleAsciiAreLeftOut) {
  Site site(clock_, {{"*", [](const ReceivedRequest&) {
                        return ServerReply{200, {{"X-Plain", "ok\tthere"}, {"X-Latin", "caf\xc3\xa9"}, {"X-Del", "a\x7f"}}, ""};
                      }}});
  auto answered = fetch(get(site.url()));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_THAT(answered->headers, Contains(Pair("x-plain", "ok\tthere")));
  for (const auto& [name, value] : answered->headers) {
    EXPECT_NE(name, "x-latin");
    EXPECT_NE(name, "x-del");
  }
}

TEST_F(Fetcher, PoliteFetchesOfOneHostWaitTheirTurnInOrder) {
  Site site(clock_, {{"/robots.txt", [](const ReceivedRequest&) { return ServerReply{200, {}, "User-agent: *\n"}; }},
                     {"*", page}});
  // Another host name (the same server would do): its slot is its own.
  Site other(clock_, {{"/robots.txt", [](const ReceivedRequest&) { return ServerReply{404, {}, ""}; }}, {"*", page}});
  const std::string other_url = fmt::format("http://localhost:{}/x", other.port());
  std::vector<WebRequest> requests;
  for (const std::string& url : {site.url("/first"), site.url("/second"), other_url}) {
    auto request = get(url);
    request.polite = true;
    requests.push_back(std::move(request));
  }
  auto results = fetch_all(std::move(requests));
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(site.targets(), (std::vector<std::string>{"/robots.txt", "/first", "/second"}));
  const auto at = site.arrivals();
  EXPECT_GE(at[1] - at[0], 1000);
  EXPECT_GE(at[2] - at[1], 1000);
  EXPECT_EQ(other.targets(), (std::vector<std::string>{"/robots.txt", "/x"}));
  EXPECT_LT(other.arrivals()[1], at[2]);
}

TEST_F(Fetcher, RobotsTxtIsReadOnceAndObeyed) {
  const std::string big = "User-agent: *\n" + std::string(600'000, '#') + "\nDisallow: /late\n";
  int robots_status = 200;
  std::string robots_body = "User-agent: *\nDisallow: /private\n";
  Site site(clock_, {{"/robots.txt",
                      [&](const ReceivedRequest&) { return ServerReply{robots_status, {}, robots_body}; }},
                     {"*", page}});
  auto polite = [&](std::string path, bool public_only = false) {
    auto request = get(site.url(path));
    request.polite = true;
    request.public_only = public_only;
    return request;
  };
  auto both = fetch_all({polite("/a"), polite("/b")});
  ASSERT_TRUE(both[0] && both[1]);
  expect_error(fetch(polite("/private/x?q=1")), WebErrorKind::Robots,
               "127.0.0.1's robots.txt asks automated tools like Vantrel not to fetch /private/x.");
  EXPECT_EQ(site.targets(), (std::vector<std::string>{"/robots.txt", "/a", "/b"}));
  auto cached = fetcher_->cached_robots(site.origin(), false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->kind, RobotsRules::Kind::Rules);

  // A day later it is read again: now a 503, which refuses everything but
  // robots.txt itself for an hour.
  robots_status = 503;
  clock_.advance(std::chrono::hours(24));
  expect_error(fetch(polite("/a")), WebErrorKind::Robots,
               "127.0.0.1's robots.txt couldn't be read, so Vantrel didn't fetch /a, as the robots.txt standard asks.");
  auto itself = fetch(polite("/robots.txt"));
  ASSERT_TRUE(itself) << itself.error().message;
  EXPECT_EQ(itself->status, 503);
  clock_.advance(std::chrono::minutes(59));
  EXPECT_FALSE(fetch(polite("/a")));
  auto targets = site.targets();
  const auto reads = std::count(targets.begin(), targets.end(), "/robots.txt");

  // After the hour it is read again: a 404 allows everything.
  robots_status = 404;
  clock_.advance(std::chrono::minutes(2));
  EXPECT_TRUE(fetch(polite("/a")));
  targets = site.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/robots.txt"), reads + 1);

  // A 700 KB file is read up to 512,000 bytes; a rule past that has no effect.
  robots_status = 200;
  robots_body = big;
  clock_.advance(std::chrono::hours(25));
  EXPECT_TRUE(fetch(polite("/late")));
}

TEST_F(Fetcher, RobotsRedirectsAreFollowedAndTheSeventhRequestGivesMissing) {
  Site target(clock_, {{"/robots.txt", [](const ReceivedRequest&) { return ServerReply{200, {}, "User-agent: *\nDisallow: /\n"}; }}});
  Site site(clock_, {{"/robots.txt", redirect_to(target.url("/robots.txt"), 301)}, {"*", page}});
  auto request = get(site.url("/a"));
  request.polite = true;
  expect_error(fetch(request), WebErrorKind::Robots,
               "127.0.0.1's robots.txt asks automated tools like Vantrel not to fetch /a.");
  EXPECT_EQ(target.targets(), (std::vector<std::string>{"/robots.txt"}));

  Site looping(clock_, {{"/robots.txt", redirect_to("/r1")}, {"/r1", redirect_to("/r2")}, {"/r2", redirect_to("/r3")},
                        {"/r3", redirect_to("/r4")}, {"/r4", redirect_to("/r5")}, {"/r5", redirect_to("/r6")},
                        {"*", page}});
  auto loop = get(looping.url("/page"));
  loop.polite = true;
  auto answered = fetch(loop);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(looping.targets(),
            (std::vector<std::string>{"/robots.txt", "/r1", "/r2", "/r3", "/r4", "/r5", "/page"}));
  EXPECT_EQ(fetcher_->cached_robots(looping.origin(), false)->kind, RobotsRules::Kind::Missing);
}

// A public-only refusal must not be what a later ordinary fetch of the same
// site finds cached.
TEST_F(Fetcher, RobotsAnswersAreKeptApartForPublicOnlyFetches) {
  Site site(clock_, {{"/robots.txt", [](const ReceivedRequest&) { return ServerReply{200, {}, "User-agent: *\n"}; }},
                     {"*", page}});
  nodes::ParsedUrl url = *nodes::parse_url(site.url("/x"));
  std::promise<RobotsRules> refused;
  robots_rules(fetcher_, url, true, [&](RobotsRules rules) { refused.set_value(std::move(rules)); });
  EXPECT_EQ(refused.get_future().get().kind, RobotsRules::Kind::Unreachable);
  EXPECT_EQ(fetcher_->cached_robots(site.origin(), true)->kind, RobotsRules::Kind::Unreachable);
  EXPECT_EQ(fetcher_->cached_robots(site.origin(), false), std::nullopt);

  auto request = get(site.url("/x"));
  request.polite = true;
  EXPECT_TRUE(fetch(request));
  EXPECT_EQ(site.targets(), (std::vector<std::string>{"/robots.txt", "/x"}));
}

TEST_F(Fetcher, AddressesInSentencesLeaveOutUsersQueriesAndFragments) {
  struct Case {
    std::string typed;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://ann:pw@example.com/a?sig=1#f", "https://example.com/a"},
      {"  odd text?key=1", "  odd text"},
      {"http://h/p#frag", "http://h/p"},
      {"http://h/p@q", "http://h/p@q"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_address(c.typed), c.shown) << c.typed;
}

}  // namespace
}  // namespace vantrel
