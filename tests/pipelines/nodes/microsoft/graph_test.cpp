/*
 * Checks how the pages of a Microsoft Graph delta query are gathered, and how resync errors, times
 * and path segments are judged. The paging tests register replies on a fake service, call
 * graph_delta_pages through a fake host, and compare the items, the link to carry on from and the
 * requests the service recorded. The rule tests need no service and pass values straight to the
 * functions.
 */
#include "pipelines/nodes/microsoft/graph.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_pipeline_host.hpp"
#include "support/fake_service.hpp"

namespace vantrel::nodes {
namespace {

testing::ServerReply graph_page(const Json& body) {
  return testing::ServerReply{200, {{"Content-Type", "application/json"}}, body.dump()};
}

class GraphPagesTest : public ::testing::Test {
 protected:
  // Default member initialisers run before this body, so host is already set here.
  GraphPagesTest() { host->forward_requests(); }

  std::string at(std::string_view path) const { return std::string(kGraphOrigin) + std::string(path); }
  // Targets keep their query and the order of the requests, so a test can compare the whole route
  // through the pages.
  std::vector<std::string> asked() const {
    std::vector<std::string> targets;
    for (const auto& r : graph.requests()) targets.push_back(r.target);
    return targets;
  }

  testing::FakeService graph{"graph.microsoft.com"};
  std::shared_ptr<testing::FakePipelineHost> host = std::make_shared<testing::FakePipelineHost>();
};

// The route is a, b, c. Page b has a value that isn't a list, which adds no items but doesn't stop
// the paging, so the result is 1, 2, 3. Page c carries both links, and the delta link wins:
// /v1.0/never is not asked.
TEST_F(GraphPagesTest, FollowsNextLinksToTheDeltaLink) {
  graph.on("GET", "/v1.0/a", graph_page({{"value", {1, 2}}, {"@odata.nextLink", at("/v1.0/b?$skiptoken=x")}}));
  graph.on("GET", "/v1.0/b", graph_page({{"value", "not a list"}, {"@odata.nextLink", at("/v1.0/c")}}));
  graph.on("GET", "/v1.0/c", graph_page({{"value", {3}}, {"@odata.deltaLink", at("/v1.0/a?$deltatoken=7")},
                                         {"@odata.nextLink", at("/v1.0/never")}}));
  auto pages = graph_delta_pages(*host, "acct", at("/v1.0/a?$select=id"), "odata.maxpagesize=50", 20);
  ASSERT_TRUE(pages) << pages.error().message;
  EXPECT_EQ(pages->items, (std::vector<Json>{1, 2, 3}));
  EXPECT_EQ(pages->link, at("/v1.0/a?$deltatoken=7"));
  EXPECT_TRUE(pages->complete);
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v1.0/a?$select=id", "/v1.0/b?$skiptoken=x", "/v1.0/c"}));
  // The preference has to go out with the follow-up requests too, not just with the first one.
  for (const auto& r : graph.requests()) EXPECT_EQ(r.header("prefer"), "odata.maxpagesize=50");
}

// Reaching the limit isn't an error. With one page allowed, the unread next link becomes the
// result's link and complete is false, so a caller can go on from there without losing a page.
TEST_F(GraphPagesTest, PageLimitStopsAtTheNextLink) {
  graph.on("GET", "/v1.0/a", graph_page({{"value", {1}}, {"@odata.nextLink", at("/v1.0/b")}}));
  auto pages = graph_delta_pages(*host, "acct", at("/v1.0/a"), "", 1);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->link, at("/v1.0/b"));
  EXPECT_FALSE(pages->complete);
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_FALSE(graph.requests()[0].header("prefer"));
}

// A next link of 5 isn't text, so the page offers neither way on. The service answered 200, yet
// the result is a 502 that keeps the page as its body and counts as retryable.
TEST_F(GraphPagesTest, NoWayOnIsABadGateway) {
  const Json page{{"value", {1}}, {"@odata.nextLink", 5}};
  graph.on("GET", "/v1.0/a", graph_page(page));
  auto pages = graph_delta_pages(*host, "acct", at("/v1.0/a"), "", 10);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message, kGraphNoLink);
  EXPECT_EQ(pages.error().status, 502);
  EXPECT_EQ(pages.error().body, page);
  EXPECT_TRUE(http_error_to_step_error(pages.error()).retryable);
}

// The links differ from Graph's origin by host, scheme, port and a longer host name. Comparing
// only the start of the text with the origin would let the last two through.
TEST_F(GraphPagesTest, LinksOffGraphAreNeverAsked) {
  testing::FakeService elsewhere{"management.azure.com"};
  for (const char* link : {"https://management.azure.com/v1.0/b", "http://graph.microsoft.com/v1.0/b",
                           "https://graph.microsoft.com:8443/v1.0/b", "https://graph.microsoft.com.evil.test/b"}) {
    // Registering the path again has to replace the earlier reply; the comparison of the body's
    // link below depends on it.
    graph.on("GET", "/v1.0/a", graph_page({{"value", {1}}, {"@odata.nextLink", link}}));
    auto pages = graph_delta_pages(*host, "acct", at("/v1.0/a"), "", 10);
    ASSERT_FALSE(pages) << link;
    EXPECT_EQ(pages.error().status, 502) << link;
    EXPECT_EQ(pages.error().body["@odata.nextLink"], link);
  }
  graph.on("GET", "/v1.0/a", graph_page({{"value", {1}}, {"@odata.deltaLink", "https://management.azure.com/d"}}));
  EXPECT_FALSE(graph_delta_pages(*host, "acct", at("/v1.0/a"), "", 10));
  // The starting address is held to the same rule and sends nothing. That is why five requests are
  // expected below: four from the loop and one for the delta link.
  EXPECT_FALSE(graph_delta_pages(*host, "acct", "https://management.azure.com/v1.0/a", "", 10));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(asked().size(), 5u);
}

// An error on a later page fails the whole call, without handing over the items of page a. Its
// status and body survive, so the caller can still recognise a resync.
TEST_F(GraphPagesTest, FailurePassesThrough) {
  graph.on("GET", "/v1.0/a", graph_page({{"value", {1}}, {"@odata.nextLink", at("/v1.0/b")}}));
  graph.on("GET", "/v1.0/b", testing::ServerReply{410, {{"Content-Type", "application/json"}},
                                                  R"({"error":{"code":"SyncStateNotFound"}})"});
  auto pages = graph_delta_pages(*host, "acct", at("/v1.0/a"), "", 10);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().status, 410);
  EXPECT_TRUE(is_graph_resync_error(pages.error()));
}

// A 410 means resync whatever its body says, even with the code ItemNotFound. A 400 needs one of
// the sync codes, compared without regard to case, and an empty code or one that isn't text
// doesn't count.
TEST(GraphRules, ResyncErrors) {
  auto error = [](std::uint16_t status, Json body) {
    HttpError e;
    e.status = status;
    e.body = std::move(body);
    return e;
  };
  const Json code = Json::parse(R"({"error":{"code":"ReSyncRequired"}})");
  struct Case {
    HttpError error;
    bool resync;
  };
  const std::vector<Case> cases = {
      {error(410, Json()), true},
      {error(410, Json::parse(R"({"error":{"code":"ItemNotFound"}})")), true},
      {error(400, code), true},
      {error(400, Json::parse(R"({"error":{"code":"syncStateNotFound"}})")), true},
      {error(400, Json::parse(R"({"error":{"code":"SYNCSTATEINVALID"}})")), true},
      {error(400, Json::parse(R"({"error":{"code":"resyncChangesApplyDifferences"}})")), true},
      {error(400, Json::parse(R"({"error":{"code":"ResyncChangesUploadDifferences"}})")), true},
      {error(400, Json::parse(R"({"error":{"code":"BadRequest"}})")), false},
      {error(400, Json::parse(R"({"error":{"code":""}})")), false},
      {error(400, Json::parse(R"({"error":{"code":5}})")), false},
      {error(500, Json()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_graph_resync_error(c.error), c.resync) << c.error.status << c.error.body;
}

// Digits past the milliseconds are cut, so .1234567 adds 123. Any zone text other than UTC,
// whether a name or an offset, gives no time at all instead of one that is hours off.
TEST(GraphRules, TimesInUtcOnly) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> ms;
  };
  const std::vector<Case> cases = {
      {R"({"dateTime":"2026-10-27T14:30:00.1234567","timeZone":"UTC"})", 1793111400123},
      {R"({"dateTime":"2026-10-27T14:30:00","timeZone":"utc"})", 1793111400000},
      {R"({"dateTime":"2026-10-27T14:30:00ZZ"})", 1793111400000},
      {R"({"dateTime":"2026-10-27T14:30:00Z","timeZone":7})", 1793111400000},
      {R"({"dateTime":"2026-10-27T14:30:00","timeZone":"W. Europe Standard Time"})", std::nullopt},
      {R"({"dateTime":"2026-10-27T14:30:00","timeZone":"+02:00"})", std::nullopt},
      {R"({"dateTime":"yesterday"})", std::nullopt},
      {R"({"timeZone":"UTC"})", std::nullopt},
      {R"("2026-10-27T14:30:00Z")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_time_ms(Json::parse(c.value)), c.ms) << c.value;
}

// Encoding works byte by byte, so é, two bytes in UTF-8, becomes %C3%A9. The slash is encoded as
// well, which keeps a value within one path segment.
TEST(GraphRules, PathSegments) {
  EXPECT_EQ(graph_path_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(graph_path_encode("a+b=c/d e\xC3\xA9"), "a%2Bb%3Dc%2Fd%20e%C3%A9");
  EXPECT_EQ(graph_path_encode(""), "");
}

}  // namespace
}  // namespace vantrel::nodes
