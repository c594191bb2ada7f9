// New database item (Notion) against the loopback Notion: what a first
// check keeps, which pages later checks report and how often, leftovers
// that wait for the next check, slowing down, and the page record.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"
#include "notion_fake.hpp"

namespace vantrel::nodes {
namespace {

using namespace notion_test;

// Drives the new-item trigger by calling check with made-up times, so no test waits for a real
// clock. Pages are added to the fake Notion with chosen creation times, and a test then looks at
// the items returned, the requests sent and the memory the host keeps between checks. The first
// check sets the starting point, so it has to come before the pages a test wants reported. kStart
// lies a day after kCreated, which makes the constructor's ten pages older than any check.
constexpr std::uint64_t kStart = kCreated + 86'400'000;
constexpr std::uint64_t kFiveMinutes = 300'000;

class NotionTriggerTest : public ::testing::Test {
 protected:
  NotionTriggerTest() {
    fake_.add_database(
        db_, ds_, "Launch tasks",
        {{"Name", schema_property("title", "Name", "title")}, {"Owner", schema_property("own", "Owner", "people")}});
    // One millisecond apart, so "Before 9" is the newest; the test of the sample item relies on
    // that. Their owner lists are empty.
    for (int i = 0; i < 10; ++i) add("Before " + std::to_string(i), kCreated + i);
  }
  std::string add(const std::string& title, std::uint64_t at, Json owners = Json::array()) {
    return fake_.add_page(ds_, {{"Name", title_value(title)}, {"Owner", people_value("own", std::move(owners))}},
                          static_cast<std::int64_t>(at));
  }
  // Each call builds a new trigger, but all of them share host_ and the same node and account, so
  // a second trigger finds the memory the first one wrote.
  std::unique_ptr<NodeTrigger> trigger(Json extra = Json::object()) {
    Json settings = {{"database", db_}, {"when", "created"}, {"onlyMine", false}, {"every", "5"}};
    settings.update(extra);
    return make_new_item_trigger(settings, TriggerContext{"pipe/node", kAccount, host_});
  }
  // The key is the service, the node path from TriggerContext and the account. Change one of them
  // in trigger() and this finds nothing.
  std::optional<SeenMemory> memory() const {
    auto it = host_->memory.find(std::string("notion/pipe/node/") + kAccount);
    if (it == host_->memory.end()) return std::nullopt;
    return read_seen_memory(it->second);
  }
  // A failed check gives its message as the only title, so a comparison fails with the reason in
  // view.
  static std::vector<std::string> titles(const std::expected<std::vector<Json>, StepError>& items) {
    std::vector<std::string> out;
    if (!items) return {items.error().message};
    for (const Json& item : *items) out.push_back(item["title"]);
    return out;
  }

  std::string db_ = nid(1, 'd');
  std::string ds_ = nid(2, 'c');
  NotionFake fake_;
  // Comes from fake_, which must therefore be declared, and so built, before it.
  std::shared_ptr<testing::FakePipelineHost> host_ = fake_.host();
};

TEST_F(NotionTriggerTest, TheFirstCheckOnlyRemembersWhereItStarts) {
  auto check = trigger();
  auto first = check->check(kStart);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  // The link is the data source's id, not the database's, and the time is that of the check
  // itself.
  EXPECT_EQ(memory(), (SeenMemory{ds_, static_cast<std::int64_t>(kStart), {}}));
  // Only the database was looked up. No page query went out, so the ten older pages were never
  // even fetched.
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"GET /v1/databases/" + db_});

  add("New", kStart + kFiveMinutes - 1000);
  EXPECT_EQ(titles(check->check(kStart + kFiveMinutes)), std::vector<std::string>{"New"});
  add("Also new", kStart + kFiveMinutes + 1000);
  // The overlap brings "New" back; it was reported already.
  EXPECT_EQ(titles(check->check(kStart + 2 * kFiveMinutes)), std::vector<std::string>{"Also new"});
  const Json query = fake_.body_of(fake_.requests().size() - 1);
  // The query starts two minutes before the previous check. That check ran at kStart + 300,000 ms,
  // so this one asks from kStart + 180,000; "New", made at kStart + 299,000, falls inside and has
  // to be dropped as seen.
  EXPECT_EQ(query["filter"],
            (Json{{"timestamp", "created_time"},
                  {"created_time", {{"on_or_after", iso_time_from_ms(kStart + kFiveMinutes - 120'000)}}}}));
  EXPECT_EQ(query["sorts"], (Json{{{"timestamp", "created_time"}, {"direction", "ascending"}}}));
  EXPECT_EQ(fake_.calls().size(), 3u);  // the data source was looked up once
}

TEST_F(NotionTriggerTest, FortyNewPagesComeAs25ThenTheRest) {
  auto check = trigger();
  ASSERT_TRUE(check->check(kStart));
  // Creation times a millisecond apart give the pages a fixed order, so N0 to N24 come first and
  // N25 opens the second batch.
  for (int i = 0; i < 40; ++i) add("N" + std::to_string(i), kStart + 1000 + i);
  auto first = check->check(kStart + kFiveMinutes);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 25u);
  EXPECT_EQ((*first)[0]["title"], "N0");
  // All 40 are remembered at once though only 25 were handed out, so the seen list can't tell
  // which pages are still to come.
  EXPECT_EQ(memory()->seen.size(), 40u);
  auto second = check->check(kStart + 2 * kFiveMinutes);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 15u);
  EXPECT_EQ((*second)[0]["title"], "N25");
  // Once the leftovers are gone the overlap must not bring any of the 40 back.
  EXPECT_TRUE(check->check(kStart + 3 * kFiveMinutes)->empty());
}

TEST_F(NotionTriggerTest, EditsTrashAndOtherPeoplesPages) {
  auto check = trigger({{"when", "edited"}, {"onlyMine", true}});
  ASSERT_TRUE(check->check(kStart));
  const std::string mine = add("Mine", kStart + 1000, Json::array({person(kMe, "Ann Lee")}));
  add("Theirs", kStart + 2000, Json::array({person(nid(40, 'a'), "Bo Berg")}));
  const std::string trashed = add("Trashed", kStart + 3000, Json::array({person(kMe, "Ann Lee")}));
  {
    // find_page returns a pointer into the fake's own data, so the lookup and the write through it
    // happen under one lock.
    std::lock_guard lock(fake_.mutex);
    (*fake_.find_page(trashed))["in_trash"] = true;
  }
  auto got = check->check(kStart + kFiveMinutes);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]["change"], "edited");
  EXPECT_EQ((*got)[0]["id"], mine);
  // Mine and Theirs make two: a page that onlyMine filters out is still remembered.
  EXPECT_EQ(memory()->seen.size(), 2u);  // the trashed page's key isn't kept
  {
    // The same page with a later edit time counts as a new change. The time lies after the check
    // at kStart + 300,000 ms and before the next one.
    std::lock_guard lock(fake_.mutex);
    (*fake_.find_page(mine))["last_edited_time"] = iso_time_from_ms(kStart + kFiveMinutes + 1000);
  }
  EXPECT_EQ(titles(check->check(kStart + 2 * kFiveMinutes)), std::vector<std::string>{"Mine"});
  EXPECT_TRUE(check->check(kStart + 3 * kFiveMinutes)->empty());
}

TEST_F(NotionTriggerTest, AnotherDatabaseStartsOverAndAFailureWritesNothing) {
  ASSERT_TRUE(trigger()->check(kStart));
  fake_.add_database(nid(5, 'd'), nid(6, 'c'), "Other", {{"Name", schema_property("title", "Name", "title")}});
  fake_.add_page(nid(6, 'c'), {{"Name", title_value("Elsewhere")}}, static_cast<std::int64_t>(kStart + 1000));
  // Same node and account, so this trigger reads the first one's memory, whose link names another
  // data source.
  auto moved = trigger({{"database", nid(5, 'd')}});
  // "Elsewhere" was made after kStart, yet it isn't reported: with a changed link the check only
  // sets a new starting point, as a first check does.
  EXPECT_TRUE(moved->check(kStart + kFiveMinutes)->empty());
  EXPECT_EQ(memory()->link, nid(6, 'c'));

  // Counted before the failure, so the comparison shows that a failed check leaves the stored time
  // and link as they were.
  const std::size_t writes = host_->memory_writes.size();
  fake_.then("POST", "/v1/data_sources/", notion_error(502, "bad_gateway", "Notion is having trouble."));
  auto failed = moved->check(kStart + 2 * kFiveMinutes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(host_->memory_writes.size(), writes);
  // The memory still holds kStart + 300,000 ms, so the query asks from kStart + 180,000, and
  // "Elsewhere" dates from kStart + 1,000.
  EXPECT_EQ(titles(moved->check(kStart + 3 * kFiveMinutes)), std::vector<std::string>{});  // "Elsewhere" came before
  EXPECT_EQ(fake_.calls().back(), "POST /v1/data_sources/" + nid(6, 'c') + "/query");
}

TEST_F(NotionTriggerTest, ASlowDownHoldsEveryCheckWithoutARequest) {
  auto check = trigger();
  ASSERT_TRUE(check->check(kStart));
  // The wait has a floor and a ceiling: 30 seconds give 30,000 ms, 0 is raised to one second,
  // 172,800 seconds (two days) are cut to one day, and no header means one minute.
  const struct {
    const char* retry_after;  // seconds; empty: none given
    std::uint64_t wait;
  } cases[] = {{"30", 30'000}, {"0", 1'000}, {"172800", 86'400'000}, {"", 60'000}};
  std::uint64_t at = kStart;
  for (const auto& c : cases) {
    // A jump of 100 days clears the longest hold, one day, so each case starts free of the one
    // before. The suffix matters: 8,640,000,000 doesn't fit in a 32-bit int.
    at += 100 * 86'400'000ull;
    ServerReply slow = notion_error(429, "rate_limited", "You have been rate limited.");
    if (*c.retry_after) slow.headers.emplace_back("Retry-After", c.retry_after);
    fake_.then("POST", "/v1/data_sources/", slow);
    auto refused = check->check(at);
    ASSERT_FALSE(refused) << c.retry_after;
    EXPECT_TRUE(refused.error().message.starts_with("Notion asked Vantrel to slow down: ")) << refused.error().message;
    EXPECT_EQ(check->wait_until(), at + c.wait) << c.retry_after;
    const std::size_t sent = fake_.requests().size();
    // One millisecond before the hold ends, the check must repeat the stored refusal and send
    // nothing.
    auto held = check->check(at + c.wait - 1);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, refused.error().message);
    EXPECT_EQ(fake_.requests().size(), sent);
  }
}

TEST_F(NotionTriggerTest, ATestRunShowsTheNewestItemOrHandsItsInputOn) {
  RunContext c;
  c.account = kAccount;
  c.host = host_;
  const Json settings = {{"database", db_}};
  auto sample = new_item_sample(c, settings, nullptr);
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(std::get<StepOutput::Output>(sample->result).value["title"], "Before 9");
  // Only the newest page is needed, so only one is asked for.
  EXPECT_EQ(fake_.body_of(fake_.requests().size() - 1)["page_size"], 1);
  const std::size_t sent = fake_.requests().size();
  // An input that isn't null is handed on as it came, without a request.
  auto passed = new_item_sample(c, settings, Json{{"id", "x"}});
  EXPECT_EQ(std::get<StepOutput::Output>(passed->result).value, (Json{{"id", "x"}}));
  EXPECT_EQ(fake_.requests().size(), sent);
  // The constructor's pages have no owners, so onlyMine leaves nothing to show.
  auto mine = new_item_sample(c, {{"database", db_}, {"onlyMine", true}}, nullptr);
  EXPECT_EQ(mine.error().message, "This database has no items yet.");
  // Without an account the sample fails with a hint instead of asking Notion.
  c.account.reset();
  EXPECT_EQ(new_item_sample(c, settings, nullptr).error().message, "Connect this trigger to a Notion account.");
}

TEST(NotionPageRecord, SimpleValuesByType) {
  const Json page = {{"id", "p1"},
                     {"url", "https://www.notion.so/p1"},
                     {"created_time", "2026-10-27T11:30:00.000Z"},
                     {"last_edited_time", "2026-10-27T12:05:00.000Z"},
                     {"properties",
                      {{"Name", title_value("Launch plan")},
                       {"Status", status_value("s", option("d", "Done"))},
                       {"When", date_value("w", "2026-10-20", "2026-10-24")},
                       {"Tags", value("t", "multi_select", {option("a", "a"), option("b", "b")})},
                       {"Stage", value("g", "select", nullptr)},
                       {"Key", value("k", "unique_id", {{"prefix", "TASK"}, {"number", 12}})},
                       {"Bare", value("u", "unique_id", {{"prefix", nullptr}, {"number", nullptr}})},
                       {"Links", value("r", "relation", {{{"id", "x"}}, {{"id", "y"}}})},
                       {"Score", value("f", "formula", {{"type", "number"}, {"number", 4}})},
                       {"Files", value("fi", "files", Json::array())}}}};
  const Json record = notion_page_record(page, "new");
  // Each type shrinks to one simple value: a date range keeps its start, a multi-select becomes a
  // list of names, prefix TASK and number 12 join to "TASK-12", a relation becomes its count, a
  // formula gives its inner value, and an empty select or file list gives null.
  EXPECT_EQ(record["properties"], (Json{{"Name", "Launch plan"},
                                        {"Status", "Done"},
                                        {"When", "2026-10-20"},
                                        {"Tags", {"a", "b"}},
                                        {"Stage", nullptr},
                                        {"Key", "TASK-12"},
                                        {"Bare", "null"},
                                        {"Links", 2},
                                        {"Score", 4},
                                        {"Files", nullptr}}));
  EXPECT_EQ(record["title"], "Launch plan");
  EXPECT_EQ(record["link"], "https://www.notion.so/p1");
  EXPECT_EQ(record["created"], "2026-10-27T11:30:00.000Z");
  EXPECT_EQ(record["service"], "notion");
  // A page without any fields still yields a record, with a null id, instead of throwing.
  EXPECT_EQ(notion_page_record(Json::object(), "edited")["id"], nullptr);
}

}  // namespace
}  // namespace vantrel::nodes
