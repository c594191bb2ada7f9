#include "pipelines/web/feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/web/feed_watch.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel {
namespace {

using testing::FakePipelineHost;

std::string feed_fixture(const std::string& name) {
  std::ifstream in(std::string(VANTREL_TESTS_DIR) + "/pipelines/web/fixtures/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ParsedFeed read(const std::string& name, const std::string& address) {
  auto feed = parse_feed(feed_fixture(name), address);
  EXPECT_TRUE(feed.has_value()) << name << ": " << (feed ? "" : feed.error());
  return feed ? *feed : ParsedFeed{};
}

Json item_json(const ParsedFeed& feed, std::size_t i) { return feed_item_json(feed.items.at(i), feed); }

TEST(FeedReading, Rss2) {
  const ParsedFeed feed = read("rss2.xml", "https://blog.example/feed.xml");
  EXPECT_EQ(feed.title, "Example & Co. Blog");
  EXPECT_EQ(feed.link, "https://blog.example/");
  EXPECT_EQ(feed.ttl_minutes, 120u);
  EXPECT_EQ(feed.skip_hours, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(feed.skip_days, (std::vector<std::string>{"Saturday", "Sunday"}));
  ASSERT_EQ(feed.items.size(), 3u);
  EXPECT_EQ(item_json(feed, 0), (Json{{"id", "tag:blog.example,2026:v2"},
                                      {"title", "Release notes for v2"},
                                      {"link", "https://blog.example/posts/v2"},
                                      {"summary", "What's new in v2:\nFaster\nSmaller"},
                                      {"author", "Jo Writer"},
                                      {"published", 1793107800000},
                                      {"categories", {"release", "news"}},
                                      {"feedTitle", "Example & Co. Blog"},
                                      {"feedLink", "https://blog.example/"}}));
  EXPECT_EQ(feed.items[1].id, "h:364b4a3263c9e4849e060b12");
  EXPECT_EQ(feed.items[1].published, 1793091600000u) << "two-digit year, no seconds, named zone";
  EXPECT_EQ(feed.items[1].summary, "") << "an empty description is still the summary";
  EXPECT_EQ(feed.items[1].author, "Sam Editor");
  EXPECT_EQ(feed.items[2].link, "https://blog.example/posts/permalink");
  EXPECT_EQ(feed.items[2].summary, "Body & soul");
  EXPECT_EQ(feed.items[2].published, std::nullopt) << "before 1970";
  EXPECT_EQ(feed.items[2].author, "ed@blog.example");
}

TEST(FeedReading, OlderRssAndRdf) {
  const ParsedFeed old = read("rss091.xml", "http://old.example/rss");
  EXPECT_EQ(old.title, "Caf\u00e9 news");
  ASSERT_EQ(old.items.size(), 1u);
  EXPECT_EQ(old.items[0].title, "Cr\u00e8me br\u00fbl\u00e9e");
  EXPECT_TRUE(old.items[0].id.starts_with("h:"));

  const ParsedFeed latin = read("rss092-latin1.xml", "http://old.example/rss");
  EXPECT_EQ(latin.title, "Caf\u00e9");
  EXPECT_EQ(latin.items.at(0).title, "\u00e9t\u00e9");

  const ParsedFeed rdf = read("rss1.xml", "https://journal.example/rss");
  EXPECT_EQ(rdf.title, "Journal");
  EXPECT_EQ(rdf.link, "https://journal.example/");
  ASSERT_EQ(rdf.items.size(), 1u);
  EXPECT_EQ(rdf.items[0].id, "https://journal.example/a");
  EXPECT_EQ(rdf.items[0].published, 1772352000000u);
  EXPECT_EQ(rdf.items[0].author, "A. Author");
  EXPECT_EQ(rdf.items[0].categories, (std::vector<std::string>{"physics"}));
}

TEST(FeedReading, AtomWithXmlBase) {
  const ParsedFeed feed = read("atom.xml", "https://news.example/feeds/atom");
  EXPECT_EQ(feed.title, "Dev News");
  EXPECT_EQ(feed.link, "https://news.example/blog/");
  EXPECT_EQ(feed.ttl_minutes, std::nullopt);
  ASSERT_EQ(feed.items.size(), 2u);
  EXPECT_EQ(item_json(feed, 0), (Json{{"id", "https://news.example/2026/atom-item"},
                                      {"title", "Atom item"},
                                      {"link", "https://news.example/2026/atom-item.html"},
                                      {"summary", "Hello & welcome"},
                                      {"author", "Ada, bob@news.example"},
                                      {"published", 1793104200250},
                                      {"categories", {"tech", "news"}},
                                      {"feedTitle", "Dev News"},
                                      {"feedLink", "https://news.example/blog/"}}));
  EXPECT_EQ(feed.items[1].id, "h:bb39e7caca493fd1d018734a");
  EXPECT_EQ(feed.items[1].link, "https://news.example/other");
  EXPECT_EQ(feed.items[1].published, 1793008800000u) << "updated stands in for published";
  EXPECT_EQ(feed.items[1].summary, "Para one\nPara two");
}

TEST(FeedReading, JsonFeeds) {
  const ParsedFeed one = read("feed1.json", "https://json.example/feed.json");
  EXPECT_EQ(one.title, "JSON Blog");
  EXPECT_EQ(one.link, "https://json.example/");
  ASSERT_EQ(one.items.size(), 2u);
  EXPECT_EQ(item_json(one, 0), (Json{{"id", "1"},
                                     {"title", "First"},
                                     {"link", "https://json.example/first"},
                                     {"summary", "Hi there"},
                                     {"author", "Jay"},
                                     {"published", 1793129400000},
                                     {"categories", {"a", "b"}},
                                     {"feedTitle", "JSON Blog"},
                                     {"feedLink", "https://json.example/"}}));
  EXPECT_EQ(one.items[1].id, "2");
  EXPECT_EQ(one.items[1].summary, "No title & plain");

  const ParsedFeed eleven = read("feed11.json", "https://json.example/feed.json");
  ASSERT_EQ(eleven.items.size(), 1u);
  EXPECT_EQ(eleven.items[0].link, "https://elsewhere.example/");
  EXPECT_EQ(eleven.items[0].summary, "Short");
  EXPECT_EQ(eleven.items[0].author, "Kim, Lee");
  EXPECT_EQ(eleven.items[0].published, 1767323045000u);
  EXPECT_EQ(eleven.link, "");
}

TEST(FeedReading, DamagedAnswersGetASentence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE html><html><body><p>Blog</p></body></html>", "it's a web page, not a feed"},
      {"<html><body>x</body></html>", "it's a web page, not a feed"},
      {"", "the answer is empty"},
      {"<?xml version=\"1.0\"?><rss><channel><title>Cut", "the XML is broken at line 1: "},
      {"<?xml version=\"1.0\"?><urlset><url/></urlset>",
       "it's an XML document whose top element is <urlset>, not rss, RDF or feed"},
      {"{\"version\":\"1\",\"items\":[]}", "it's JSON, but not a JSON Feed"},
      {"{\"version\":\"https://jsonfeed.org/version/1\",", "the JSON is broken: "},
      {std::string(100, '[') + std::string(100, ']'), "the JSON is broken: "},
  };
  for (const auto& [body, reason] : cases) {
    auto feed = parse_feed(body, "https://site.example/feed");
    ASSERT_FALSE(feed.has_value()) << body;
    EXPECT_TRUE(feed.error().starts_with("That isn't a feed Vantrel can read (" + reason)) << feed.error();
    EXPECT_TRUE(feed.error().ends_with(").")) << feed.error();
  }
}

TEST(FeedReading, EntitiesNeitherReadFilesNorExpand) {
  const ParsedFeed leak = read("xxe.xml", "https://site.example/feed");
  EXPECT_EQ(leak.title, "Leak");
  ASSERT_EQ(leak.items.size(), 1u);
  EXPECT_EQ(leak.items[0].title, "Item");

  const auto started = std::chrono::steady_clock::now();
  auto laughs = parse_feed(feed_fixture("laughs.xml"), "https://site.example/feed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  if (laughs) {
    EXPECT_LT(laughs->title.size(), 20u);
    for (const FeedItem& item : laughs->items) EXPECT_LT(item.title.size(), 20u);
  } else {
    EXPECT_TRUE(laughs.error().starts_with("That isn't a feed Vantrel can read (")) << laughs.error();
  }
}

TEST(FeedReading, InvalidUtf8ReadsWithReplacements) {
  auto feed = parse_feed("<rss><channel><title>caf\xE9</title><item><title>\xFF</title></item></channel></rss>",
                         "https://site.example/feed");
  ASSERT_TRUE(feed.has_value()) << feed.error();
  EXPECT_EQ(feed->title, "caf\uFFFD");
  EXPECT_EQ(feed->items.at(0).title, "\uFFFD");
}

TEST(FeedReading, ASummaryTheHtmlParserGivesUpOnStillReads) {
  auto feed = parse_feed(
      "<rss><channel><title>Deals</title><item><title>Sale</title><description>&lt;p&gt;Price cut&lt;/p&gt;"
      "&lt;svg&gt;&lt;head&gt;&lt;title&gt;&lt;template&gt;&lt;/template&gt;&lt;/body&gt;</description></item>"
      "</channel></rss>",
      "https://site.example/feed");
  ASSERT_TRUE(feed.has_value()) << feed.error();
  ASSERT_EQ(feed->items.size(), 1u);
  EXPECT_EQ(feed->items[0].title, "Sale");
  EXPECT_TRUE(feed->items[0].summary.starts_with("Price cut\n")) << feed->items[0].summary;
}

TEST(FeedReading, DatesAreReadLeniently) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"Tue, 27 Oct 2026 14:30:00 +0100", 1793107800000},
      {"27 Oct 2026 14:30:00 +0100", 1793107800000},
      {"Tue, 27 Oct 2026 13:30 GMT", 1793107800000},
      {"Tue, 27 Oct 26 09:30:00 EDT", 1793107800000},
      {"tuesday, 27 october 2026 13:30:00 Z", 1793107800000},
      {"Tue, 27 Oct 2026 13:30:00", 1793107800000},
      {"2026-10-27T13:30:00Z", 1793107800000},
      {"2026-10-27T15:30:00+02:00", 1793107800000},
      {"2026-10-27 13:30:00.5Z", 1793107800500},
      {"2026-10-27T13:30Z", 1793107800000},
      {"2026-10-27", 1793059200000},
      {"1969-12-31T23:59:59Z", -1000},
      {"yesterday", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"31 Feb 2026 10:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_feed_date(text), ms) << text;
}

TEST(FeedReading, TagTextsAndEntryIds) {
  EXPECT_EQ(feed_tag_texts("<skipDays><day>Monday</day><day/><day> x </day></skipDays>", "skipDays", "day"),
            (std::vector<std::string>{"Monday", "x"}));
  EXPECT_EQ(feed_tag_texts("<skipDays><day>Monday</day>", "skipDays", "day"), std::vector<std::string>{});
  std::string many = "<skipHours>";
  for (int i = 0; i < 30; ++i) many += "<hour>1</hour>";
  EXPECT_EQ(feed_tag_texts(many + "</skipHours>", "skipHours", "hour").size(), 24u);
  const std::string id = feed_entry_id({{"https://a.example/1", ""}}, std::string("Title"));
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id, feed_entry_id({{"https://a.example/1", "alternate"}}, std::string("Title")));
  EXPECT_NE(id, feed_entry_id({{"https://a.example/1", ""}}, std::string("Title 2")));
  EXPECT_NE(id, feed_entry_id({{"https://a.example/2", ""}}, std::string("Title")));
}

// ---- the trigger ----

constexpr std::uint64_t kHour = 3'600'000;
// Thursday 2026-10-29 12:00 UTC.
constexpr std::uint64_t kThursdayNoon = 1793275200000;

std::string rss_with(int first, int last, const std::string& extra = "") {
  std::string out = "<rss version=\"2.0\"><channel><title>Numbers</title><link>https://n.example/</link>" + extra;
  for (int i = last; i >= first; --i) {
    out += fmt::format("<item><title>Item {0}</title><guid>urn:n:{0}</guid><description>About {0}</description></item>", i);
  }
  return out + "</channel></rss>";
}

WebFetchResult feed_answer(std::string body, WebHeaders headers = {{"etag", "\"f1\""}}) {
  WebResponse answer;
  answer.status = 200;
  answer.final_url = "https://n.example/feed";
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

class FeedWatch : public ::testing::Test {
 protected:
  std::shared_ptr<FakePipelineHost> host = std::make_shared<FakePipelineHost>();
  Json settings = Json{{"url", "https://n.example/feed"}, {"contains", ""}, {"every", "30"}};
  std::uint64_t now = kThursdayNoon;

  std::unique_ptr<nodes::NodeTrigger> trigger() { return feed_trigger_new(settings, TriggerContext{"p1/n2", {}, host}); }
  std::string key() const { return feed_memory_key("p1/n2", settings); }
  FeedCursor cursor() { return read_feed_cursor(host->memory[key()]).value(); }

  std::vector<std::string> titles(nodes::NodeTrigger& t, WebFetchResult answer, std::uint64_t step = 25 * kHour) {
    host->web_replies.push_back(std::move(answer));
    now += step;
    auto items = t.check(now);
    EXPECT_TRUE(items.has_value()) << items.error().message;
    std::vector<std::string> out;
    if (items) {
      for (const Json& item : *items) out.push_back(item["title"]);
    }
    return out;
  }
};

TEST_F(FeedWatch, FirstCheckNotesThenTheNewestTwentyComeOldestFirst) {
  auto t = trigger();
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 50))).empty());
  EXPECT_TRUE(cursor().started);
  EXPECT_EQ(cursor().seen.size(), 50u);
  EXPECT_EQ(host->web_requests[0].headers.back().second,
            "application/rss+xml, application/atom+xml, application/feed+json, application/xml;q=0.9, */*;q=0.5");
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 50))).empty());
  EXPECT_EQ(host->web_requests[1].headers.front(), (std::pair<std::string, std::string>{"If-None-Match", "\"f1\""}));

  std::vector<std::string> expected;
  for (int i = 61; i <= 80; ++i) expected.push_back(fmt::format("Item {}", i));
  EXPECT_EQ(titles(*t, feed_answer(rss_with(1, 80))), expected);
  EXPECT_EQ(cursor().seen.size(), 80u) << "the ten not reported are still seen";
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 80))).empty());
}

TEST_F(FeedWatch, ContainsFiltersAndFilteredItemsStaySeen) {
  settings["contains"] = " RELEASE ";
  auto t = trigger();
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 1))).empty());
  const std::string more =
      "<item><title>release notes</title><guid>r</guid></item><item><title>Other</title><guid>o</guid>"
      "<description>Nothing</description></item>";
  EXPECT_EQ(titles(*t, feed_answer(rss_with(1, 1, more))), (std::vector<std::string>{"release notes"}));
  settings["contains"] = "";
  auto widened = trigger();
  EXPECT_TRUE(titles(*widened, feed_answer(rss_with(1, 1, more))).empty()) << "\"Other\" was seen already";
}

TEST_F(FeedWatch, DuplicateIdsAndForgottenIds) {
  auto t = trigger();
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 0))).empty());
  const std::string twice =
      "<item><title>Upper</title><guid>urn:n:d</guid></item><item><title>Lower</title><guid>urn:n:d</guid></item>";
  EXPECT_EQ(titles(*t, feed_answer(rss_with(1, 0, twice))), (std::vector<std::string>{"Lower"}));
  EXPECT_EQ(cursor().seen, (std::vector<std::string>{"urn:n:d"}));

  FeedCursor full;
  full.started = true;
  for (int i = 0; i < 2000; ++i) full.seen.push_back(fmt::format("urn:n:{}", i));
  host->memory[key()] = write_feed_cursor(full);
  auto fresh = trigger();
  EXPECT_EQ(titles(*fresh, feed_answer(rss_with(5000, 5000))), (std::vector<std::string>{"Item 5000"}));
  EXPECT_EQ(cursor().seen.size(), 2000u);
  EXPECT_EQ(cursor().seen.front(), "urn:n:1");
  EXPECT_EQ(cursor().seen.back(), "urn:n:5000");
}

TEST_F(FeedWatch, SkipRulesAreReadInUtc) {
  auto t = trigger();
  // Thursday 13:00 UTC; the feed then skips hour 13 and Saturdays.
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 1, "<skipHours><hour>13</hour></skipHours><skipDays><day>saturday</day></skipDays>")), kHour).empty());
  const std::size_t fetches = host->web_requests.size();
  now = kThursdayNoon + kHour + 40 * 60'000;  // 13:40, past the 30 minutes
  EXPECT_TRUE(t->check(now)->empty());
  EXPECT_EQ(host->web_requests.size(), fetches) << "skipped hour";
  EXPECT_TRUE(t->check(now + 30 * 60'000)->empty()) << "next due an hour later";
  EXPECT_EQ(host->web_requests.size(), fetches);
  host->web_replies.push_back(feed_answer(rss_with(1, 1, "<skipDays><day>Saturday</day></skipDays>")));
  EXPECT_TRUE(t->check(now + kHour + 60'000)->empty());
  EXPECT_EQ(host->web_requests.size(), fetches + 1);
  const std::uint64_t saturday = kThursdayNoon + 2 * 24 * kHour;
  EXPECT_TRUE(t->check(saturday)->empty());
  EXPECT_EQ(host->web_requests.size(), fetches + 1) << "Saturday in UTC";
}

TEST_F(FeedWatch, TtlStretchesTheInterval) {
  auto t = trigger();
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 1, "<ttl>120</ttl>"))).empty());
  const std::size_t fetches = host->web_requests.size();
  EXPECT_TRUE(t->check(now + 100 * 60'000)->empty());
  EXPECT_EQ(host->web_requests.size(), fetches) << "not before about 120 minutes";
  host->web_replies.push_back(feed_answer(rss_with(1, 1)));
  EXPECT_TRUE(t->check(now + 133 * 60'000)->empty());
  EXPECT_EQ(host->web_requests.size(), fetches + 1);
}

TEST_F(FeedWatch, NotModifiedAndBadAnswersLeaveTheCursor) {
  auto t = trigger();
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 3))).empty());
  const std::string kept = host->memory[key()];
  WebResponse not_modified;
  not_modified.status = 304;
  EXPECT_TRUE(titles(*t, not_modified).empty());
  host->web_replies.push_back(feed_answer("<!DOCTYPE html><html><body>Blog</body></html>"));
  now += 25 * kHour;
  auto page = t->check(now);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message, "That isn't a feed Vantrel can read (it's a web page, not a feed).");
  EXPECT_EQ(host->memory[key()], kept);
  EXPECT_EQ(host->memory_writes.size(), 1u);
}

TEST_F(FeedWatch, UnreadableCursorIsAFirstCheck) {
  host->memory[key()] = "{\"started\":true,\"seen\":[1]}";
  auto t = trigger();
  EXPECT_TRUE(titles(*t, feed_answer(rss_with(1, 2))).empty());
  EXPECT_EQ(cursor().seen, (std::vector<std::string>{"urn:n:1", "urn:n:2"}));
  EXPECT_EQ(read_feed_cursor("[true,[\"a\"],{\"etag\":\"e\"}]")->validators.etag, "e");
  EXPECT_EQ(write_feed_cursor(*read_feed_cursor("[false,[\"a\"]]")),
            "{\"started\":true,\"seen\":[\"a\"],\"validators\":{\"etag\":\"\",\"lastModified\":\"\"}}");
}

}  // namespace
}  // namespace vantrel
