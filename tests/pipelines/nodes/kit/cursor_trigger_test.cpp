// A demo service built on the kit the way a service folder builds its
// triggers, checked against a fake of its API over TLS.
#include "pipelines/nodes/kit/cursor_trigger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_service.hpp"

namespace vantrel::nodes {
namespace {

using testing::FakePipelineHost;
using testing::FakeService;
using testing::ServerReply;

// Runs a small demo service through the shared cursor trigger and looks at what a check returns,
// remembers, requests and logs. The demo supplies functions that read and write its memory, find
// the starting point, and fetch and shape items; the trigger decides when to call them. Without
// memory, a check asks /position and returns nothing; later ones ask /items for what follows the
// remembered id. Items over the limit per check wait in the host's trigger state. Tests pass the
// time into each check, so holds are tested without real waiting.
constexpr char kNoAccount[] = "Choose a Demo account in this step's settings.";
constexpr char kHost[] = "api.demo.example";

// The demo API: GET /position answers where the item list ends; GET
// /items?after=<id> answers the items after it and the new end.
HttpRequest demo_get(std::string path, TextPairs query = {}) {
  HttpRequest request;
  request.url = fmt::format("https://{}{}", kHost, path);
  request.query = std::move(query);
  return request;
}

std::expected<Json, HttpError> demo_json(const CursorCall& call, HttpRequest request) {
  return request_json(call.host, call.account, std::move(request));
}

// `per_check` caps how many items one check hands on. `tell_scheduler` decides whether a hold also
// shows in wait_until; by default it doesn't.
std::shared_ptr<const CursorService<Json>> demo_service(std::size_t per_check = 10, bool tell_scheduler = false) {
  CursorService<Json> service;
  service.service = "Demo";
  service.no_account = kNoAccount;
  service.memory_word = "demo";
  service.per_check = per_check;
  service.tell_scheduler = tell_scheduler;
  // Answering nullopt for text that isn't an object with "after" makes the trigger start over as
  // if it had no memory, rather than fail.
  service.read = [](std::string_view text) -> std::optional<Json> {
    auto value = parse_json(text);
    if (!value || !value->is_object() || !value->contains("after")) return std::nullopt;
    return *value;
  };
  service.write = [](const Json& memory) { return write_json(memory); };
  // Gives the first memory: the current end of the list. Items that were there before the first
  // check are therefore never fetched.
  service.start = [](const CursorCall& call) -> std::expected<Json, HttpError> {
    auto answer = demo_json(call, demo_get("/position"));
    if (!answer) return std::unexpected(answer.error());
    return Json{{"after", (*answer)["position"]}};
  };
  // Returns the new end along with the records, so the memory moves past records that `item`
  // leaves out as well.
  service.fetch = [](const CursorCall& call, const Json& memory) -> std::expected<CursorFetch<Json>, HttpError> {
    auto answer = demo_json(call, demo_get("/items", {{"after", memory["after"].get<std::string>()}}));
    if (!answer) return std::unexpected(answer.error());
    return CursorFetch<Json>{.records = (*answer)["items"].get<std::vector<Json>>(),
                             .memory = Json{{"after", (*answer)["position"]}}};
  };
  // Shapes one record for the pipeline, or leaves it out by answering nullopt, as for texts that
  // start with "draft".
  service.item = [](const CursorCall& call, const Json& record) -> std::optional<Json> {
    if (record["text"].get<std::string>().starts_with("draft")) return std::nullopt;
    const auto at = record["at"].get<std::int64_t>();
    return Json{{"id", record["id"]},
                {"text", record["text"]},
                {"when", format_easy_time(local_time_parts(at, call.zone))}};
  };
  return std::make_shared<const CursorService<Json>>(std::move(service));
}

class CursorTriggerTest : public ::testing::Test {
 protected:
  CursorTriggerTest() {
    host_->forward_requests();
    service_.on("GET", "/position", [this](const auto&) { return json_reply({{"position", end()}}); });
    // Cuts the id out of the target: in "/items?after=3" the text "after=" starts at 7, and 6 more
    // gives 13, where the "3" stands. Ids are compared as numbers because as text "10" would sort
    // before "9".
    service_.on("GET", "/items", [this](const testing::ReceivedRequest& request) {
      const auto after = std::stoi(request.target.substr(request.target.find("after=") + 6));
      Json page = Json::array();
      for (const auto& item : items_) {
        if (std::stoi(item["id"].get<std::string>()) > after) page.push_back(item);
      }
      return json_reply({{"items", page}, {"position", end()}});
    });
    set_diag_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink captures this fixture, so it has to be replaced before the fixture is gone, or a
  // later line would be written into a destroyed vector.
  ~CursorTriggerTest() override { set_diag_sink({}); }

  static ServerReply json_reply(const Json& body) {
    return ServerReply{200, {{"Content-Type", "application/json"}}, write_json(body)};
  }
  std::string end() const { return items_.empty() ? "0" : items_.back()["id"].get<std::string>(); }
  // Ids carry on from the current count, so items added in several calls stay numbered 1, 2, 3
  // without gaps, and the last one is the list's end.
  void add_items(int count, std::string_view text = "hello") {
    for (int i = 0; i < count; ++i) {
      const auto id = std::to_string(items_.size() + 1);
      items_.push_back({{"id", id}, {"text", fmt::format("{} {}", text, id)}, {"at", 1'700'000'000'000}});
    }
  }
  std::unique_ptr<NodeTrigger> trigger(std::shared_ptr<const CursorService<Json>> service,
                                       std::optional<std::string> account = "acct-1") {
    return std::make_unique<CursorTrigger<Json>>(std::move(service), Json::object(),
                                                 TriggerContext{"pipe-1/node-1", std::move(account), host_});
  }
  std::vector<std::string> ids(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["id"].get<std::string>());
    return out;
  }
  std::uint64_t now() { return host_->fake_clock().now_ms(); }
  // Counts by prefix, so "/items" also matches targets with a query such as "/items?after=3".
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.target.starts_with(path);
    return n;
  }

  std::shared_ptr<FakePipelineHost> host_ = std::make_shared<FakePipelineHost>();
  FakeService service_{kHost};
  std::vector<Json> items_;
  std::vector<std::string> lines_;
  // Joins the service's memory word, the trigger's own key and the account with slashes, so
  // another account gets separate memory. The waiting list uses the same key with "#waiting" at
  // its end.
  const std::string key_ = "demo/pipe-1/node-1/acct-1";
};

TEST_F(CursorTriggerTest, FirstCheckOnlyRecordsThenNewItemsComeOldestFirst) {
  add_items(3);
  auto demo = trigger(demo_service());
  auto first = demo->check(now());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(host_->memory.at(key_), R"({"after":"3"})");
  EXPECT_EQ(requests_to("/position"), 1u);

  add_items(2);
  add_items(1, "draft");
  auto next = demo->check(now());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(ids(*next), (std::vector<std::string>{"4", "5"}));
  // Local times come in the host's zone: 22:13 UTC is 23:13 in Berlin.
  EXPECT_EQ((*next)[0]["when"], "Tue 14 Nov, 23:13");
  // Item 6 is a draft and wasn't handed on, yet the memory moves to 6, so it won't be fetched
  // again.
  EXPECT_EQ(host_->memory.at(key_), R"({"after":"6"})");
  EXPECT_EQ(service_.requests().back().target, "/items?after=3");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CursorTriggerTest, WhatACheckCantHandOnWaitsAndGoesFirst) {
  auto demo = trigger(demo_service(3));
  ASSERT_TRUE(demo->check(now()));
  add_items(5);
  auto first = demo->check(now());
  ASSERT_TRUE(first);
  // Of five new items three go out, and 4 and 5 wait. After 6 and 7 arrive, the next check hands
  // on 4, 5 and 6, and the one after that hands on 7 and clears the waiting entry.
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(host_->trigger_state.contains(key_ + "#waiting"));

  add_items(2);
  auto second = demo->check(now());
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"4", "5", "6"}));
  auto third = demo->check(now());
  ASSERT_TRUE(third);
  EXPECT_EQ(ids(*third), (std::vector<std::string>{"7"}));
  EXPECT_FALSE(host_->trigger_state.contains(key_ + "#waiting"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CursorTriggerTest, AnOverflowingWaitingListDropsTheOldestWithOneLine) {
  auto demo = trigger(demo_service(1));
  ASSERT_TRUE(demo->check(now()));
  // With a limit of 200 this adds 203 items. One is handed on and 202 are left, two too many, so 2
  // and 3 are dropped and 4 becomes the next to go out.
  add_items(static_cast<int>(kWaitingLimit) + 3);
  auto got = demo->check(now());
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"1"}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "pipelines: Demo check: more new items came in than Vantrel keeps waiting (200), so the 2 oldest were "
            "dropped");
  auto next = demo->check(now());
  ASSERT_TRUE(next);
  EXPECT_EQ(ids(*next), (std::vector<std::string>{"4"}));
}

TEST_F(CursorTriggerTest, ASlowDownHoldsEveryCheckWithoutARequest) {
  auto demo = trigger(demo_service());
  ASSERT_TRUE(demo->check(now()));
  service_.on("GET", "/items",
              ServerReply{429, {{"Retry-After", "2"}}, R"({"message":"Too many requests from this token"})"});
  const std::uint64_t start = now();
  auto limited = demo->check(start);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "Demo asked Vantrel to slow down: Too many requests from this token");
  EXPECT_EQ(limited.error().wait, 2000u);
  EXPECT_EQ(requests_to("/items"), 1u);

  // One millisecond before the two seconds are over, the check repeats the same error and sends
  // nothing; at exactly 2000 it asks again.
  auto held = demo->check(start + 1999);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, limited.error().message);
  EXPECT_EQ(requests_to("/items"), 1u);
  EXPECT_EQ(demo->wait_until(), std::nullopt);  // this demo keeps its wait to itself

  add_items(1);
  service_.on("GET", "/items", [this](const auto&) { return json_reply({{"items", items_}, {"position", end()}}); });
  auto after = demo->check(start + 2000);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(requests_to("/items"), 2u);
  EXPECT_EQ(ids(*after), (std::vector<std::string>{"1"}));
  // The held check logs its failure just as the limited one did, which makes two equal lines; the
  // check that worked adds none.
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"pipelines: Demo check failed: " + limited.error().message,
                                      "pipelines: Demo check failed: " + limited.error().message}));
}

TEST_F(CursorTriggerTest, TheServicesWaitIsHeldBetweenASecondAndADay) {
  const struct {
    std::optional<std::string> retry_after;
    // The wait is kept within bounds: 0.2 seconds is raised to 1,000 ms, and 172,800 seconds, two
    // days, is cut to one day. Without the header it is a minute, and 90 seconds lies in range and
    // stays as it is.
    std::uint64_t held_ms;
  } cases[] = {{"0.2", 1'000}, {"172800", 86'400'000}, {std::nullopt, 60'000}, {"90", 90'000}};
  for (const auto& c : cases) {
    auto demo = trigger(demo_service(10, true));
    // Memory set beforehand makes the very first check go to /items, where the 429 is, instead of
    // only recording the position.
    host_->memory[key_] = R"({"after":"0"})";
    ServerReply reply{429, {}, "{}"};
    if (c.retry_after) reply.headers.emplace_back("Retry-After", *c.retry_after);
    service_.on("GET", "/items", reply);
    const std::uint64_t at = now();
    auto got = demo->check(at);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().wait, c.held_ms) << c.retry_after.value_or("none");
    EXPECT_EQ(demo->wait_until(), at + c.held_ms);
    EXPECT_FALSE(demo->check(at + c.held_ms - 1));
  }
}

TEST_F(CursorTriggerTest, AFailedCheckLeavesMemoryAsItWas) {
  auto demo = trigger(demo_service(1));
  ASSERT_TRUE(demo->check(now()));
  add_items(3);
  ASSERT_TRUE(demo->check(now()));
  const auto memory = host_->memory;
  const auto waiting = host_->trigger_state;
  const auto writes = host_->memory_writes.size();
  // Items 2 and 3 must be waiting at this point, or the comparison after the failure would only
  // match empty with empty.
  ASSERT_FALSE(waiting.empty());

  service_.on("GET", "/items", ServerReply{500, {}, R"({"message":"Internal error"})"});
  auto failed = demo->check(now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Internal error");
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(host_->memory, memory);
  EXPECT_EQ(host_->trigger_state, waiting);
  // Counting the writes also catches a failed check that writes the old value back, which
  // comparing the contents would miss.
  EXPECT_EQ(host_->memory_writes.size(), writes);
  EXPECT_EQ(lines_, (std::vector<std::string>{"pipelines: Demo check failed: Internal error"}));

  // A failed first check records nothing either.
  auto fresh = trigger(demo_service(), "acct-2");
  service_.on("GET", "/position", ServerReply{503, {}, "{}"});
  EXPECT_FALSE(fresh->check(now()));
  EXPECT_FALSE(host_->memory.contains("demo/pipe-1/node-1/acct-2"));
}

TEST_F(CursorTriggerTest, WithoutAnAccountTheServiceSaysSoAndNothingIsAsked) {
  // A missing account and an empty one are treated alike: the check fails before any request and
  // logs nothing.
  for (std::optional<std::string> account : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto demo = trigger(demo_service(), account);
    auto got = demo->check(now());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kNoAccount);
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CursorTriggerTest, AnUnreadableMemoryStartsOver) {
  add_items(2);
  host_->memory[key_] = "{not json";
  // These waiting items belong to the memory that can't be read, so they are thrown away with it
  // and "old" is never handed on.
  host_->trigger_state[key_ + "#waiting"] = R"([{"id":"old"}])";
  auto demo = trigger(demo_service());
  auto got = demo->check(now());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(host_->memory.at(key_), R"({"after":"2"})");
  EXPECT_FALSE(host_->trigger_state.contains(key_ + "#waiting"));
}

// An item that is there goes through unchanged. Null stands for a run without one, and the sample
// then gets "sample" set to true, so later steps can tell it from a real item.
TEST(PassOnOrSample, HandsOnTheItemOrAnswersTheMarkedSample) {
  auto passed = pass_on_or_sample(Json{{"id", "7"}}, Json{{"id", "sample-id"}});
  ASSERT_TRUE(passed);
  EXPECT_EQ(std::get<StepOutput::Output>(passed->result).value, (Json{{"id", "7"}}));
  auto sample = pass_on_or_sample(nullptr, Json{{"id", "sample-id"}});
  ASSERT_TRUE(sample);
  EXPECT_EQ(std::get<StepOutput::Output>(sample->result).value, (Json{{"id", "sample-id"}, {"sample", true}}));
}

}  // namespace
}  // namespace vantrel::nodes
