#include "pipelines/web/discovery/discover_site.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/web/discovery/discovery_json.hpp"
#include "pipelines/web/fetcher.hpp"
#include "pipelines/web/polite.hpp"
#include "support/loopback_server.hpp"
#include "support/ollama_double.hpp"
#include "support/service_routes.hpp"

namespace vantrel::discover_site_test {
namespace {

using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ServerReply;

using Route = std::function<ServerReply(const ReceivedRequest&)>;

Route with(std::string type, std::string body) {
  return [=](const ReceivedRequest&) { return ServerReply{200, {{"Content-Type", type}}, body}; };
}
Route html(std::string body) { return with("text/html; charset=utf-8", std::move(body)); }
Route redirect(std::string location) {
  return [=](const ReceivedRequest&) { return ServerReply{302, {{"Location", location}}, ""}; };
}
Route status(int code) {
  return [=](const ReceivedRequest&) { return ServerReply{code, {}, ""}; };
}

const char kRss[] = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>News</title>)"
                    R"(<item><title>First</title></item></channel></rss>)";
const char kPets[] = R"({"openapi": "3.0.0", "info": {"title": "Pets", "version": "1"},
                         "paths": {"/pets": {"get": {"summary": "List pets"}}}})";

// A web site on 127.0.0.1 behind a made-up name, over TLS: paths answer from
// a table (everything else 404) and every request is noted with its Accept.
class Site {
 public:
  Site(std::string host, std::map<std::string, Route> routes)
      : routes_(std::move(routes)),
        server_([this](const ReceivedRequest& r) { return answer(r); }, {.tls = true, .dns_names = {host}}) {
    testing::route_host(host, server_);
  }

  // "GET path accept" per request, robots.txt left out.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.target != "/robots.txt") out.push_back(r.target + " " + r.header("accept").value_or(""));
    }
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  ServerReply answer(const ReceivedRequest& request) {
    auto it = routes_.find(request.target);
    if (it == routes_.end()) return ServerReply{404, {}, "not here"};
    return it->second(request);
  }

  std::map<std::string, Route> routes_;
  LoopbackServer server_;
};

class DiscoverSite : public ::testing::Test {
 protected:
  void TearDown() override { testing::clear_routes(); }

  std::expected<DiscoveryAnswer, std::string> discover(std::string_view url) { return discover_site(fetcher_, url, last_); }

  std::optional<DiscoveryAnswer> kept() { return *last_.answer.lock(); }

  // The program's fetcher, without its pause between requests to one host.
  std::shared_ptr<WebFetcher> fetcher_ = [] {
    HttpClientOptions guarded;
    guarded.no_proxy = true;
    WebFetcherSettings settings;
    settings.host_delay = std::chrono::milliseconds(0);
    return std::make_shared<WebFetcher>(system_clock(), http_client(false), http_client(true, guarded), settings);
  }();
  LastDiscovery last_;
};

std::vector<std::string> outcomes(const DiscoveryAnswer& answer) {
  std::vector<std::string> out;
  for (const auto& check : answer.checks) out.push_back(check.outcome + " " + check.url);
  return out;
}

TEST_F(DiscoverSite, AnAddressThatIsNoneIsItsSentence) {
  struct Case {
    const char* typed;
    const char* sentence;
  } cases[] = {
      {"   ", "Enter a website address."},
      {"ftp://files.example", "\"ftp://files.example\" isn't an http or https address."},
      {"https://me:secret@site.test", "Leave names and passwords out of the address; add a web credential instead."},
  };
  for (const auto& c : cases) EXPECT_EQ(discover(c.typed), std::unexpected(std::string(c.sentence))) << c.typed;
  EXPECT_FALSE(kept()) << "nothing is kept";
}

TEST_F(DiscoverSite, UnreadableRobotsTxtStopsEverything) {
  Site site("site.test", {{"/robots.txt", status(500)}, {"/", html("<title>Home</title>")}});
  auto answer = discover("site.test");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(site.paths(), std::vector<std::string>{"/robots.txt"});
  EXPECT_EQ(write_json(discovery_json(*answer)),
            R"({"site":"https://site.test","title":"","robots":"robots.txt couldn't be read, so nothing is fetched",)"
            R"("checks":[{"url":"https://site.test/robots.txt","outcome":"failed","note":"robots.txt couldn't be read )"
            R"((the site didn't answer, or answered with an error), so Vantrel reads nothing else, as the robots.txt )"
            R"(standard asks."}],"feeds":[],"specs":[],"docs":[],"apiCatalog":false,"mcp":[],"llmsTxt":null,)"
            R"("proposals":[{"id":"watch","typeId":"web.page.changed","label":"Watch this page for changes",)"
            R"("detail":"https://site.test/","config":{"url":"https://site.test/"},"read":true,"credential":null,)"
            R"("unsupportedAuth":false,"deprecated":false,"spec":null}],"stoppedEarly":false,"requests":0,)"
            R"("summary":null,"recommended":[]})");
  EXPECT_EQ(kept(), *answer) << "kept as the last discovery";
}

TEST_F(DiscoverSite, FetchesThePlanInOrderWithItsAcceptValues) {
  Site site("site.test", {{"/robots.txt", with("text/plain", "User-agent: *\nDisallow: /private\n")}});
  auto answer = discover("https://site.test/blog/post?x=1");
  ASSERT_TRUE(answer) << answer.error();
  const std::string page = "text/html, application/xhtml+xml;q=0.9, */*;q=0.5";
  const std::string description = "application/openapi+json, application/json, application/yaml";
  EXPECT_EQ(site.log(), (std::vector<std::string>{
                            "/blog/post?x=1 */*",
                            "/ " + page,
                            "/.well-known/api-catalog application/linkset+json, application/json",
                            "/.well-known/ai-catalog.json application/ai-catalog+json, application/json",
                            "/llms.txt text/markdown, text/plain",
                            "/openapi.json " + description,
                            "/openapi.yaml " + description,
                            "/swagger.json " + description,
                            "/v3/api-docs " + description,
                            "/api " + page,
                            "/docs " + page,
                            "/developers " + page,
                            "/api-docs " + page,
                        }));
  EXPECT_EQ(answer->robots, "rules found");
  EXPECT_EQ(answer->requests, 13u);
  EXPECT_EQ(answer->checks.size(), 13u);
  EXPECT_EQ(answer->checks[0], (DiscoveryCheck{"https://site.test/blog/post?x=1", "missing", "The site answered 404."}));
  EXPECT_EQ(answer->site, "https://site.test");

  Site bare("bare.test", {{"/robots.txt", status(404)}, {"/", html("<title>Bare</title>")}});
  auto root = discover("  bare.test ");
  ASSERT_TRUE(root);
  EXPECT_EQ(bare.log()[0], "/ " + page) << "the root once, with the root's Accept";
  EXPECT_EQ(bare.log()[1], "/.well-known/api-catalog application/linkset+json, application/json");
  EXPECT_EQ(root->robots, "no robots.txt");
  EXPECT_EQ(root->title, "Bare");

  Site query("query.test", {{"/robots.txt", with("text/plain", "User-agent: other\nDisallow: /\n")}});
  auto with_query = discover("https://query.test/?page=2");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(query.log()[0], "/?page=2 */*");
  EXPECT_EQ(query.log()[1], "/ " + page);
  EXPECT_EQ(with_query->robots, "no rules for Vantrel");
}

TEST_F(DiscoverSite, StopsLookingOnceADescriptionIsFoundAndFetchesNothingTwice) {
  Site site("site.test",
            {{"/robots.txt", status(404)},
             {"/", html(R"(<title>Shop</title><link rel="service-desc" href="/spec.json">)"
                        R"(<link rel="alternate" type="application/rss+xml" title="News" href="/feed.xml">)")},
             {"/feed.xml", with("application/rss+xml", kRss)},
             {"/.well-known/api-catalog",
              with("application/linkset+json",
                   R"({"linkset": [{"anchor": "https://site.test/api", "service-desc": [{"href": "/spec.json"}],)"
                   R"( "service-doc": [{"href": "/guide"}, {"href": "/guide"}, {"nohref": 1}]}, "odd"]})")},
             {"/spec.json", with("application/json", kPets)}});
  auto answer = discover("https://site.test/feed.xml");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(site.paths(), (std::vector<std::string>{"/robots.txt", "/feed.xml", "/", "/.well-known/api-catalog",
                                                    "/.well-known/ai-catalog.json", "/llms.txt", "/spec.json"}));
  EXPECT_EQ(outcomes(*answer), (std::vector<std::string>{
                                   "found https://site.test/feed.xml",
                                   "found https://site.test/.well-known/api-catalog",
                                   "missing https://site.test/.well-known/ai-catalog.json",
                                   "missing https://site.test/llms.txt",
                                   "found https://site.test/spec.json",
                               }));
  EXPECT_TRUE(answer->api_catalog);
  EXPECT_EQ(answer->checks[1].note, "An API catalog (RFC 9727).");
  EXPECT_EQ(answer->docs, (std::vector<FoundDoc>{{"https://site.test/guide", "API documentation (from the catalog)"}}));
  ASSERT_EQ(answer->feeds.size(), 1u);
  ASSERT_EQ(answer->specs.size(), 1u);
  EXPECT_EQ(answer->title, "Shop");
  EXPECT_EQ(answer->requests, 6u);
  std::vector<std::string> ids;
  for (const auto& p : answer->proposals) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"feed-0", "op-0-0"}));
}

TEST_F(DiscoverSite, DeveloperPagesOnlyWhereTheyStayedOnTheSite) {
  Site other("other.test", {{"/robots.txt", status(404)}, {"/developers", html("<title>Elsewhere</title>")}});
  Site site("site.test",
            {{"/robots.txt", status(404)},
             {"/api", redirect("/api/v2/")},
             {"/api/v2/", html("<title>API v2</title>")},
             {"/docs", redirect("/login?next=/docs")},
             {"/login?next=/docs", html("<title>Sign in</title>")},
             {"/developers", redirect("https://other.test/developers")},
             {"/api-docs", html(R"(<title>Docs</title><link rel="service-desc" href="/late.yaml">)")},
             {"/late.yaml", with("application/yaml", "swagger: '2.0'\ninfo: {title: Late}\npaths: {/x: {get: {}}}\n")}});
  auto answer = discover("site.test");
  ASSERT_TRUE(answer) << answer.error();
  auto check_for = [&](const std::string& url) {
    for (const auto& check : answer->checks) {
      if (check.url == url) return check;
    }
    return DiscoveryCheck{};
  };
  EXPECT_EQ(check_for("https://site.test/docs"),
            (DiscoveryCheck{"https://site.test/docs", "missing", "It redirected to https://site.test/login?next=/docs."}));
  EXPECT_EQ(check_for("https://site.test/developers"),
            (DiscoveryCheck{"https://site.test/developers", "missing", "It redirected to https://other.test/developers."}));
  EXPECT_EQ(answer->docs, (std::vector<FoundDoc>{{"https://site.test/api/v2/", "API v2"}, {"https://site.test/api-docs", "Docs"}}));
  ASSERT_EQ(answer->specs.size(), 1u) << "the second pass reads what the developer pages announced";
  EXPECT_EQ(answer->specs[0].url, "https://site.test/late.yaml");
  EXPECT_EQ(answer->specs[0].spec.servers, std::vector<std::string>{"https://site.test"});
}

TEST_F(DiscoverSite, TwentyRequestsAndWhatCountsAsOne) {
  std::string links;
  for (int i = 0; i < 4; ++i) links += fmt::format(R"(<link rel="service-desc" href="/d{}.json">)", i);
  for (int i = 0; i < 5; ++i) {
    links += fmt::format(R"(<link rel="alternate" type="application/atom+xml" title="{}" href="/f{}.xml">)",
                         i == 0 ? "Updates" : "", i);
  }
  Site site("site.test", {{"/robots.txt", with("text/plain", "User-agent: *\nDisallow: /llms.txt\n")},
                          {"/start", html("<title>Start</title>" + links)},
                          {"/api-docs", html(R"(<title>Docs</title><link rel="service-desc" href="/late.json">)")}});
  auto answer = discover("https://site.test/start");
  ASSERT_TRUE(answer) << answer.error();
  // The page, the root, two catalogs, four links, four known paths, four
  // feeds and four developer pages are 20; llms.txt, which robots.txt
  // forbids, isn't one of them, and the link the last page announced is the 21st.
  EXPECT_EQ(answer->requests, 20u);
  EXPECT_TRUE(answer->stopped_early);
  EXPECT_EQ(answer->checks.back(), (DiscoveryCheck{"https://site.test/late.json", "notChecked", "Stopped after 20 requests."}));
  const auto paths = site.paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api-docs"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/late.json"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/llms.txt"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/f4.xml"), 0) << "four feed links at most";
  auto check_for = [&](const std::string& url) {
    return *std::find_if(answer->checks.begin(), answer->checks.end(), [&](const DiscoveryCheck& c) { return c.url == url; });
  };
  EXPECT_EQ(check_for("https://site.test/llms.txt"),
            (DiscoveryCheck{"https://site.test/llms.txt", "robots",
                            "site.test's robots.txt asks automated tools like Vantrel not to fetch /llms.txt."}));
  EXPECT_EQ(check_for("https://site.test/f0.xml").note, "The site answered 404. (feed \"Updates\")");
  EXPECT_EQ(check_for("https://site.test/f1.xml").note, "The site answered 404.");
}

TEST_F(DiscoverSite, BlockedAndFailedFetchesCount) {
  testing::route_host("down.test", 443, testing::refusing_port(), "");
  Site site("site.test", {{"/robots.txt", status(404)},
                          {"/broken.json", [](const ReceivedRequest&) { return testing::reset_reply(); }},
                          {"/", html(R"(<link rel="service-desc" href="https://127.0.0.1/openapi.json">)"
                                     R"(<link rel="service-desc" href="/broken.json">)"
                                     R"(<link rel="service-desc" href="https://down.test/openapi.json">)")}});
  auto answer = discover("site.test");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_GE(answer->checks.size(), 6u);
  EXPECT_EQ(answer->checks[3], (DiscoveryCheck{"https://127.0.0.1/openapi.json", "blocked",
                                               "127.0.0.1 is on this computer or the local network, which discovery "
                                               "doesn't reach."}));
  EXPECT_EQ(answer->checks[4].outcome, "failed");
  EXPECT_EQ(answer->checks[4].url, "https://site.test/broken.json");
  // A site whose robots.txt can't be read is asked for nothing.
  EXPECT_EQ(answer->checks[5], (DiscoveryCheck{"https://down.test/openapi.json", "robots",
                                               "down.test's robots.txt couldn't be read, so Vantrel didn't fetch "
                                               "/openapi.json, as the robots.txt standard asks."}));
  EXPECT_EQ(answer->requests, 1u + 3u + 2u + 4u + 4u);
}

// What reached the site counts and nothing else: the answer's requests are
// the requests the site itself logged (robots.txt aside), whether robots.txt
// refused an address before it went out, refused where the site redirected
// it, or let it through to another site.
TEST_F(DiscoverSite, CountsTheRequestsTheSiteWasAsked) {
  struct Case {
    const char* what;
    const char* robots;        // the site's robots.txt
    const char* llms_to;       // where the site's /llms.txt redirects; empty: it answers 404
    const char* other_robots;  // the other site's robots.txt; empty: it has none
    const char* outcome;       // of the check for /llms.txt
    const char* note;          // {} stands for the case's number
    std::size_t other_asked;   // pages the other site was asked for
  };
  const Case cases[] = {
      {"refused before it went out", "User-agent: *\nDisallow: /llms.txt\n", "", "", "robots",
       "site{}.test's robots.txt asks automated tools like Vantrel not to fetch /llms.txt.", 0},
      {"refused where the site redirected it", "User-agent: *\nDisallow: /private\n", "/private/llms.txt", "",
       "robots", "site{}.test's robots.txt asks automated tools like Vantrel not to fetch /private/llms.txt.", 0},
      {"refused by the site it redirected to", "", "https://other{}.test/llms.txt", "User-agent: *\nDisallow: /\n",
       "robots", "other{}.test's robots.txt asks automated tools like Vantrel not to fetch /llms.txt.", 0},
      {"redirected to a site whose robots.txt can't be read", "", "https://down{}.test/llms.txt", "", "robots",
       "down{}.test's robots.txt couldn't be read, so Vantrel didn't fetch /llms.txt, as the robots.txt standard "
       "asks.",
       0},
      {"let through to another site", "", "https://other{}.test/llms.txt", "", "missing", "The site answered 404.", 1},
  };
  int place = 0;
  for (const auto& c : cases) {
    ++place;
    const std::string name = fmt::format("site{}.test", place);
    std::map<std::string, Route> routes{{"/robots.txt", with("text/plain", c.robots)}};
    if (*c.llms_to) routes["/llms.txt"] = redirect(fmt::format(fmt::runtime(c.llms_to), place));
    Site site(name, std::move(routes));
    Site other(fmt::format("other{}.test", place),
               {{"/robots.txt", *c.other_robots ? with("text/plain", c.other_robots) : status(404)}});
    testing::route_host(fmt::format("down{}.test", place), 443, testing::refusing_port(), "");

    auto answer = discover(name);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ(answer->requests, site.log().size()) << c.what;
    EXPECT_EQ(other.log().size(), c.other_asked) << c.what;
    const std::string llms = "https://" + name + "/llms.txt";
    auto check = std::find_if(answer->checks.begin(), answer->checks.end(),
                              [&](const DiscoveryCheck& one) { return one.url == llms; });
    ASSERT_NE(check, answer->checks.end()) << c.what;
    EXPECT_EQ(*check, (DiscoveryCheck{llms, c.outcome, fmt::format(fmt::runtime(c.note), place)})) << c.what;
  }
}

TEST_F(DiscoverSite, ReadsTheAiCatalog) {
  Json entries = Json::array();
  entries.push_back({{"type", "application/mcp-server-card+json"}, {"data", {{"title", 5}, {"name", "Named"}}}});
  entries.push_back({{"type", "application/mcp-server-card+json"}, {"data", {{"name", "By name"}}}, {"url", "/mcp"}});
  entries.push_back({{"type", "application/mcp-server-card+json"}, {"identifier", "urn:x"}, {"url", 7}});
  entries.push_back({{"type", "application/a2a-agent-card+json"}, {"data", {{"title", "An agent"}}}});
  for (int i = 0; i < 21; ++i) entries.push_back({{"type", "application/mcp-server-card+json"}});
  Site site("site.test", {{"/robots.txt", status(404)},
                          {"/.well-known/ai-catalog.json", with("application/json", Json{{"entries", entries}}.dump())}});
  auto answer = discover("site.test");
  ASSERT_TRUE(answer) << answer.error();
  const std::string catalog = "https://site.test/.well-known/ai-catalog.json";
  ASSERT_EQ(answer->mcp.size(), 19u) << "of the first 20 entries, the MCP ones";
  EXPECT_EQ(answer->mcp[0], (FoundDoc{catalog, "MCP server"}));
  EXPECT_EQ(answer->mcp[1], (FoundDoc{"https://site.test/mcp", "By name"}));
  EXPECT_EQ(answer->mcp[2], (FoundDoc{catalog, "urn:x"}));
  EXPECT_EQ(answer->mcp[3], (FoundDoc{catalog, "MCP server"}));
  EXPECT_EQ(answer->checks[2], (DiscoveryCheck{catalog, "found", "An AI catalog listing 19 MCP server(s)."}));
}

TEST_F(DiscoverSite, KeepsTheLatestDiscoveryUnlessItsSlotIsPoisoned) {
  Site one("one.test", {{"/robots.txt", status(404)}, {"/", html("<title>One</title>")}});
  Site two("two.test", {{"/robots.txt", status(404)}, {"/", html("<title>Two</title>")}});
  ASSERT_TRUE(discover("one.test"));
  EXPECT_EQ(kept()->title, "One");
  ASSERT_TRUE(discover("two.test"));
  EXPECT_EQ(kept()->title, "Two");
  try {
    auto held = last_.answer.lock();
    throw std::runtime_error("a holder unwinds");
  } catch (const std::runtime_error&) {
  }
  auto answer = discover("one.test");
  ASSERT_TRUE(answer) << "answered all the same";
  EXPECT_EQ(answer->title, "One");
  EXPECT_EQ(kept()->title, "Two");
}

}  // namespace
}  // namespace vantrel::discover_site_test
