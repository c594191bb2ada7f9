/*
 * Drives the page watch trigger through a fake host, and calls page_text directly for extreme
 * input. Each fixture check queues one web reply, moves the clock on and runs the trigger, which
 * keeps its last value in the host's memory under a key made from the node and its settings. The
 * tests then look at the returned events, the requests sent and the memory writes. Since settings
 * feed both the trigger and key(), a test changes them before building the trigger it wants to
 * check.
 */
#include "pipelines/web/page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/web/html.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel {
namespace {

using testing::FakePipelineHost;

// Times are in milliseconds, so an hour is 60 * 60 * 1000 = 3'600'000.
constexpr std::uint64_t kPageStart = 1'790'000'000'000;
constexpr std::uint64_t kPageHour = 3'600'000;

// The default etag matters beyond this reply: the next check is expected to send it back as
// If-None-Match.
WebFetchResult html_answer(std::string body, WebHeaders headers = {{"etag", "\"v1\""}}) {
  WebResponse answer;
  answer.status = 200;
  answer.final_url = "https://shop.example/pricing";
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

WebFetchResult status_answer(std::uint16_t status) {
  WebResponse answer;
  answer.status = status;
  return answer;
}

// The title "t" appears in none of the expected texts, which shows that an empty selector reads
// the body only.
std::string page_with(const std::string& body) { return "<html><head><title>t</title></head><body>" + body + "</body></html>"; }

class PageWatch : public ::testing::Test {
 protected:
  std::shared_ptr<FakePipelineHost> host = std::make_shared<FakePipelineHost>();
  Json settings = Json{{"url", " shop.example/pricing "}, {"selector", ""}, {"every", "60"}};
  std::uint64_t now = kPageStart;

  std::unique_ptr<nodes::NodeTrigger> trigger() { return page_trigger_new(settings, TriggerContext{"p1/n1", {}, host}); }
  // Reads the settings at the time of the call, so after a selector change it names the new memory
  // entry, not the old one.
  std::string key() const { return page_memory_key("p1/n1", settings); }

  // One check one day after the last, so pacing never holds it back.
  std::expected<std::vector<Json>, nodes::StepError> check(nodes::NodeTrigger& t, WebFetchResult answer) {
    host->web_replies.push_back(std::move(answer));
    // The step is 25 hours. The clock moves before the check, so an event's checkedAt equals now
    // once this returns.
    now += 24 * kPageHour + kPageHour;
    return t.check(now);
  }
};

TEST_F(PageWatch, FirstCheckNotesThenChangesAreReported) {
  auto t = trigger();
  auto first = check(*t, html_answer(page_with("<p>Pro plan: $10 a month</p><p>Team: $30</p>")));
  ASSERT_TRUE(first.has_value());
  // The first check succeeds with no events, as there is nothing yet to compare with; it only
  // fills the memory.
  EXPECT_TRUE(first->empty());
  ASSERT_EQ(host->web_requests.size(), 1u);
  const WebRequest& sent = host->web_requests[0];
  EXPECT_EQ(sent.url, "https://shop.example/pricing");
  EXPECT_TRUE(sent.polite);
  EXPECT_EQ(sent.headers, (WebHeaders{{"Accept", "text/html, application/xhtml+xml;q=0.9, */*;q=0.5"}}));
  ASSERT_TRUE(host->memory.contains(key()));
  EXPECT_TRUE(key().starts_with("page/p1/n1/"));

  auto same = check(*t, html_answer(page_with("<p>Pro plan:   $10 a month</p>\n\n<p> Team: $30 </p>")));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty()) << "white space alone is no change";
  EXPECT_EQ(host->web_requests[1].headers.front(), (std::pair<std::string, std::string>{"If-None-Match", "\"v1\""}));
  // An unchanged page answered with 200 is still written back, so there are two writes after two
  // checks.
  EXPECT_EQ(host->memory_writes.size(), 2u);

  auto changed = check(*t, html_answer(page_with("<p>Pro plan: $12 a month</p><p>Team: $30</p><p>New!</p>")));
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->size(), 1u);
  // The comparison goes line by line. "Team: $30" is in both texts and so in neither list, while
  // the changed price shows up as one line removed and one added.
  EXPECT_EQ((*changed)[0], (Json{{"url", "shop.example/pricing"},
                                 {"selector", ""},
                                 {"text", "Pro plan: $12 a month\nTeam: $30\nNew!"},
                                 {"previous", "Pro plan: $10 a month\nTeam: $30"},
                                 {"added", {"Pro plan: $12 a month", "New!"}},
                                 {"removed", {"Pro plan: $10 a month"}},
                                 {"checkedAt", now}}));
}

TEST_F(PageWatch, IgnoringNumbersStillKeepsTheNewText) {
  settings["ignoreNumbers"] = true;
  auto t = trigger();
  ASSERT_TRUE(check(*t, html_answer(page_with("<p>Price $10</p>")))->empty());
  ASSERT_TRUE(check(*t, html_answer(page_with("<p>Price $12</p>")))->empty());
  auto words = check(*t, html_answer(page_with("<p>Price now $12</p>")));
  ASSERT_EQ(words->size(), 1u);
  // The step from $10 to $12 raised no event but did replace the kept text. If it had not,
  // previous would still say $10 here.
  EXPECT_EQ((*words)[0]["previous"], "Price $12");
}

TEST_F(PageWatch, HiddenTextNeverCounts) {
  auto t = trigger();
  ASSERT_TRUE(check(*t, html_answer(page_with("<p>One</p><p>Two</p>")))->empty());
  // The hidden elements sit between the two paragraphs, so text leaking from one of them would
  // count as a change.
  auto hidden = check(*t, html_answer(page_with("<p>One</p><script>x=1</script><style>p{}</style><noscript>n</noscript>"
                                                 "<template>t</template><svg><text>s</text></svg><p>Two</p>")));
  EXPECT_TRUE(hidden->empty());
  const auto cursor = read_page_cursor(host->memory[key()]);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->text, "One\nTwo");
}

TEST_F(PageWatch, SelectorsPickTheirPart) {
  settings["selector"] = ".price";
  auto t = trigger();
  ASSERT_TRUE(check(*t, html_answer(page_with("<span class=price>1</span><span class=price>2</span><span class=price>3</span>"))));
  EXPECT_EQ(read_page_cursor(host->memory[key()])->text, "1\n2\n3") << "three elements on one line give three lines";

  // No match is an error and not an empty text, so a price that disappears is not reported as
  // removed lines. It is also marked as not worth retrying.
  auto none = check(*t, html_answer(page_with("<p>sold out</p>")));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "Nothing on the page matches .price. Pages that build their content with JavaScript can't be watched this "
            "way.");
  EXPECT_FALSE(none.error().retryable);

  // A changed selector is another memory key: a first check again.
  settings["selector"] = "#total";
  auto moved = trigger();
  ASSERT_TRUE(check(*moved, html_answer(page_with("<b id=total>9</b>")))->empty());
  EXPECT_NE(key(), page_memory_key("p1/n1", Json{{"url", "shop.example/pricing"}, {"selector", ".price"}}));
}

TEST_F(PageWatch, EmptyBodyAndBadSelector) {
  auto t = trigger();
  auto empty = check(*t, html_answer(page_with("<script>only()</script>")));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message,
            "Nothing on the page matches the page body. Pages that build their content with JavaScript can't be "
            "watched this way.");

  // A selector that can't be read does not stop the trigger from being built; the error comes from
  // the check.
  settings["selector"] = "#";
  auto bad = trigger();
  auto refused = check(*bad, html_answer(page_with("<p>x</p>")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "\"#\" isn't a CSS selector Vantrel can read.");
}

TEST_F(PageWatch, NotModifiedAndFailuresKeepTheValue) {
  auto t = trigger();
  ASSERT_TRUE(check(*t, html_answer(page_with("<p>A</p>")))->empty());
  const std::string kept = host->memory[key()];
  // A 304 means no change and yields no events. Unlike an unchanged 200 it writes nothing, hence
  // the single write counted at the end.
  EXPECT_TRUE(check(*t, status_answer(304))->empty());
  auto gone = check(*t, status_answer(404));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "The address isn't there any more (the site answered 404).");
  // Polls before the back-off ends fail again with the held sentence, without a fetch.
  const std::size_t fetches = host->web_requests.size();
  // Calls the trigger directly, because the helper would jump 25 hours ahead and queue another
  // reply. One minute after the failure still lies within the back-off.
  auto held = t->check(now + 60'000);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message, gone.error().message);
  EXPECT_EQ(host->web_requests.size(), fetches);
  EXPECT_EQ(host->memory[key()], kept);
  EXPECT_EQ(host->memory_writes.size(), 1u);
}

TEST_F(PageWatch, UnreadableKeptValueIsAFirstCheck) {
  // An object that repeats a name is not accepted as a kept value. The trigger then starts afresh
  // and overwrites it instead of failing.
  host->memory[key()] = "{\"hash\":\"a\",\"hash\":\"b\"}";
  auto t = trigger();
  EXPECT_TRUE(check(*t, html_answer(page_with("<p>A</p>")))->empty());
  EXPECT_EQ(read_page_cursor(host->memory[key()])->text, "A");
  EXPECT_FALSE(read_page_cursor("not json").has_value());
  // The kept form is a JSON array whose third item is a pair of validators, with last_modified
  // second.
  EXPECT_EQ(read_page_cursor("[\"h\",\"t\",[\"e\",\"m\"]]")->validators.last_modified, "m");
}

TEST_F(PageWatch, LongPagesAreKeptCut) {
  auto t = trigger();
  const std::string words(30'000, 'w');
  ASSERT_TRUE(check(*t, html_answer(page_with("<p>" + words + "</p>")))->empty());
  auto changed = check(*t, html_answer(page_with("<p>short</p>")));
  ASSERT_EQ(changed->size(), 1u);
  const std::string previous = (*changed)[0]["previous"];
  // Of the 30,000 letters 20,000 come back, followed by one ellipsis that marks the cut.
  EXPECT_EQ(previous, std::string(20'000, 'w') + "\u2026");
}

TEST(PageText, HostilePagesGiveTheirText) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<span>";
  deep += "<b>bottom</b>";
  EXPECT_EQ(page_text(deep, "").value(), "bottom");
  // Past the depth bound tags are left out and their text joins the deepest span.
  std::string spans;
  // Each span left in the tree contains the innermost text and gives a line of its own, so
  // "bottom" appears once for every level up to the limit.
  for (std::size_t i = 0; i < kHtmlMostDepth; ++i) spans += i == 0 ? "bottom" : "\nbottom";
  EXPECT_EQ(page_text(deep, "span").value(), spans);
  // The b tag was beyond the limit and left out, so a selector can't find it even though its text
  // was kept.
  EXPECT_FALSE(page_text(deep, "b").has_value());

  std::string big = "<p>";
  while (big.size() < 5 * 1024 * 1024) big += "word ";
  // The sizes agree because big still begins with "<p>", three characters, while the text has no
  // tag but ends in "end", also three. A page of over 5 MiB must therefore come through uncut.
  EXPECT_EQ(page_text(big + "end</p>", "p")->size(), big.size());

  // Each invalid byte becomes one U+FFFD, and the space between them survives.
  EXPECT_EQ(page_text("<p>caf\xE9 \xFF</p>", "p").value(), "caf\uFFFD \uFFFD");
}

}  // namespace
}  // namespace vantrel
