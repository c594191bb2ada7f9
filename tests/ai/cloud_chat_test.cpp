// The cloud chat through the page's commands, over a fake keyring, a real
// history database and the loopback provider doubles: preparing, the kept
// requests, the preview's JSON, sending with streamed events, cancelling,
// the closing event's kinds and costs, and the bounds on an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_auth.hpp"
#include "ai/cloud/cloud_chat.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"
#include "platform/keychain.hpp"
#include "support/cloud_doubles.hpp"
#include "support/cloud_prepare_states.hpp"
#include "support/ollama_double.hpp"
#include "support/page_commands.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;
using enum CloudProvider;

constexpr char kChatKey[] = "sk-ant-chat-Q7wPz";

class CloudChat : public testing::CloudPrepareStates {
 protected:
  void SetUp() override {
    ::setenv("HOME", "/home/maya-tester", 1);
    ::setenv("USER", "maya-tester", 1);
    CloudPrepareStates::SetUp();
    fill_cloud_credential_slot(*ai_);
  }

  void connect(CloudProvider provider = anthropic) { ASSERT_TRUE(keychain_write(api_key_item(provider), kChatKey)); }
  void sample() { one_app_running("/home/maya-tester/bin/tool"); }
  Json command(std::string name, const Json& args) { return page_json(std::move(name), args); }
  Json prepare(const Json& messages = Json::array({{{"role", "user"}, {"content", "What uses memory?"}}})) {
    return command("cloud_prepare", {{"messages", messages}});
  }
  Json send(const std::string& id, std::string chat = "c1", bool skip = false) {
    return command("cloud_send", {{"requestId", id}, {"chatId", std::move(chat)}, {"skipPreviewFromNow", skip}});
  }
  // The "ai_chat" payloads so far.
  std::vector<Json> chat_events() {
    std::vector<Json> out;
    for (const auto& e : app_.events_now()) {
      if (e.event == "ai_chat") out.push_back(*parse_json(e.payload));
    }
    return out;
  }
};

TEST_F(CloudChat, AProviderWithoutKeyAnswersNullBeforeAnySample) {
  ASSERT_TRUE(change_ai_settings(*ai_, [](AiSettings& s) { s.cloud_provider = openai; }));
  const auto answer = testing::page_command_text(app_, "cloud_prepare", {{"messages", Json::array()}});
  EXPECT_EQ(answer, R"({"request":null,"provider":"openai","providerLabel":"OpenAI","hasKey":false,"previewSkipped":false})");
  connect(openai);
  EXPECT_EQ(prepare(), Json({{"error", "no sample yet"}}));
}

TEST_F(CloudChat, APreparedRequestIsFilteredAndShownAsItWillBeSent) {
  connect();
  sample();
  const Json answer = prepare(Json::array({{{"role", "user"}, {"content", "hi"}, {"id", 4}},
                                           {"assistant", "Hello"},
                                           {{"role", "user"}, {"content", "Is maya-tester's Tool busy?"}}}));
  ASSERT_TRUE(answer.contains("request")) << answer;
  const Json& r = answer["request"];
  EXPECT_EQ(r["id"], "cloud-1800000000000-3");
  EXPECT_EQ(answer["hasKey"], true);
  EXPECT_EQ(r["auth"], "apiKey");
  EXPECT_EQ(r["keyHeader"], "x-api-key");
  EXPECT_EQ(r["bodyBytes"], write_json(r["body"]).size());
  const std::string body = write_json(r["body"]);
  EXPECT_EQ(body.find("maya-tester"), std::string::npos) << body;
  EXPECT_NE(r["body"]["system"].get<std::string>().find("Machine data (JSON, taken just now):\n{"), std::string::npos);
  EXPECT_EQ(r["body"]["messages"].size(), 3u);
  EXPECT_FALSE(r["redactions"].empty());
  std::vector<std::string> keys;
  const auto ordered = parse_json_ordered(testing::page_command_text(app_, "cloud_prepare", {{"messages", Json::array()}}));
  for (auto& [k, v] : (*ordered)["request"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "providerLabel", "company", "model", "modelLabel", "url",
                                            "headers", "keyHeader", "body", "bodyBytes", "estimatedInputTokens",
                                            "estimatedInputCostUsd", "outputPerM", "dataNote", "redactions", "auth",
                                            "authLabel", "planBilled"}));

  ASSERT_TRUE(change_ai_settings(*ai_, [](AiSettings& s) { s.cloud_keep_identifiers = true; }));
  const Json kept = prepare(Json::array({Json::array({"user", "hi from maya-tester"})}));
  EXPECT_TRUE(kept["request"]["redactions"].empty());
  EXPECT_EQ(kept["request"]["body"]["messages"], Json::parse(R"([{"role":"user","content":"hi from maya-tester"}])"));
  EXPECT_TRUE(prepare(Json::array({{{"role", "user"}}})).contains("error"));
}

TEST_F(CloudChat, NinePreparesKeepOnlyTheNinthAndARequestGoesOnce) {
  connect();
  sample();
  testing::CloudDouble double_(anthropic);
  double_.answer({.chunks = testing::cut_every(testing::recorded_stream(anthropic, {"Firefox ", "uses most."}, 40, 6), 9)});
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    clock_->advance(1ms);
    ids.push_back(prepare()["request"]["id"]);
  }
  EXPECT_EQ(send(ids[0]), Json({{"error", "that request expired; ask again"}}));
  EXPECT_EQ(command("cloud_discard", {{"requestId", "cloud-nope"}}), Json());
  EXPECT_EQ(send(ids[8], "c9", true), Json());
  EXPECT_EQ(send(ids[8]), Json({{"error", "that request expired; ask again"}}));
  EXPECT_TRUE(ai_->cloud_preview_skipped.load());
  EXPECT_EQ(prepare()["previewSkipped"], true);
  EXPECT_EQ(command("cloud_set_preview_skipped", {{"skipped", false}}), Json());
  EXPECT_EQ(prepare()["previewSkipped"], false);

  const auto events = chat_events();
  ASSERT_GE(events.size(), 2u);
  std::string text;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) text += events[i]["delta"].get<std::string>();
  EXPECT_EQ(text, "Firefox uses most.");
  const Json& last = events.back();
  const ModelPrices prices = current_prices(chosen_cloud_model(AiSettings{}, anthropic), wall_ms());
  EXPECT_EQ(last["id"], "c9");
  EXPECT_EQ(last["done"], true);
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_EQ(last["stats"]["promptTokens"], 40);
  EXPECT_EQ(last["stats"]["outputTokens"], 6);
  EXPECT_DOUBLE_EQ(last["stats"]["costUsd"].get<double>(), (40 * prices.input_per_m + 6 * prices.output_per_m) / 1e6);
  ASSERT_EQ(double_.requests().size(), 1u);

  // A skip asked with a request that is gone changes nothing.
  EXPECT_EQ(send("cloud-never-prepared", "c10", true), Json({{"error", "that request expired; ask again"}}));
  EXPECT_FALSE(ai_->cloud_preview_skipped.load());
  const std::string discarded = prepare()["request"]["id"];
  EXPECT_EQ(command("cloud_discard", {{"requestId", discarded}}), Json());
  EXPECT_EQ(send(discarded), Json({{"error", "that request expired; ask again"}}));
}

TEST_F(CloudChat, EveryWayAStreamEndsHasItsKindInTheClosingEvent) {
  connect();
  sample();
  struct Case {
    testing::CloudAnswer answer;
    Json error_kind;
    std::string error_starts;
  } cases[] = {
      {{.status = 401, .body = R"({"type":"error","error":{"message":"invalid x-api-key"}})"}, "auth",
       "the API key was rejected (invalid x-api-key)"},
      {{.status = 429, .body = R"({"type":"error","error":{"message":"slow down"}})"}, "rateLimited",
       "rate limited: slow down"},
      {{.status = 404, .body = R"({"type":"error","error":{"message":"model: x"}})"}, "modelMissing",
       "model not found: model: x"},
      {{.status = 500, .body = "oops"}, "failed", "HTTP 500"},
      {{.chunks = {testing::recorded_stream_without_end(anthropic, {"Half"})}}, "failed",
       "the answer stopped before it finished"},
  };
  for (auto& c : cases) {
    testing::CloudDouble double_(anthropic);
    double_.answer(c.answer);
    app_.clear_events();
    EXPECT_EQ(send(prepare()["request"]["id"]), Json());
    const auto events = chat_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["errorKind"], c.error_kind) << c.error_starts;
    EXPECT_TRUE(events.back()["error"].get<std::string>().starts_with(c.error_starts)) << events.back();
  }
  // The key is kept whatever the provider answered.
  EXPECT_EQ(keychain_read(api_key_item(anthropic)).value_or(""), kChatKey);

  testing::route_host(testing::cloud_host(anthropic), 443, testing::refusing_port(), "");
  app_.clear_events();
  EXPECT_EQ(send(prepare()["request"]["id"]), Json());
  testing::clear_routes();
  EXPECT_EQ(chat_events().back()["errorKind"], "unreachable");
  EXPECT_TRUE(chat_events().back()["error"].get<std::string>().starts_with("Anthropic couldn't be reached: "));
}

TEST_F(CloudChat, CancellingStopsTheAnswerWithTheCountsSoFar) {
  connect();
  sample();
  testing::CloudDouble double_(anthropic);
  double_.answer({.chunks = {testing::recorded_stream_without_end(anthropic, {"Thinking"})}, .silence_after = true});
  const std::string id = prepare()["request"]["id"];
  std::atomic<bool> cancelled_at_set{false};
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      {
        auto running = ai_->chat_cancel_flags.lock();
        if (auto found = running->find("c1"); found != running->end() && !chat_events().empty()) {
          set_at = std::chrono::steady_clock::now();
          found->second->store(true);
          cancelled_at_set = true;
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(send(id), Json());
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(cancelled_at_set);
  EXPECT_LT(ended - set_at, 400ms);
  const Json last = chat_events().back();
  EXPECT_EQ(last["errorKind"], "cancelled");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["stats"]["promptTokens"], 12);
  EXPECT_TRUE(ai_->chat_cancel_flags.lock()->empty());
}

// The closing event's cost: none on a plan, the provider's own, the table's
// prices, and 0 for a model the table no longer has.
TEST_F(CloudChat, TheClosingCostIsNullOnAPlanElseReportedPricedOrZero) {
  const CloudModel& haiku = *find_cloud_model(anthropic, "claude-haiku-5-5");
  const ModelPrices prices = current_prices(haiku, wall_ms());
  CloudRequest keyed = build_cloud_request("r", haiku, "", {{"user", "Hi"}}, {}, {});
  CloudRequest plan = keyed;
  plan.plan_billed = true;
  CloudRequest gone = keyed;
  gone.model = "claude-retired-1";
  struct Row {
    const CloudRequest& request;
    std::optional<double> reported;
    std::optional<double> cost;
  } rows[] = {
      {plan, 0.25, std::nullopt},
      {keyed, 0.25, 0.25},
      {keyed, std::nullopt, (100 * prices.input_per_m + 20 * prices.output_per_m) / 1e6},
      {gone, std::nullopt, 0.0},
  };
  for (const Row& row : rows) {
    const SendUsage usage{row.reported, 100, 20};
    const AiChatEvent closing = cloud_chat_closing_event("c", row.request, CloudSendOutcome{std::nullopt, usage},
                                                         record_cloud_usage(*ai_, row.request, usage));
    ASSERT_TRUE(closing.stats);
    EXPECT_EQ(closing.stats->cost_usd, row.cost) << row.request.model;
    EXPECT_EQ(closing.stats->prompt_tokens, 100u);
  }
}

// Two sends under one chat id: cancelling the id reaches the later one only,
// and neither's end takes the other's flag out of the table.
TEST_F(CloudChat, ASecondSendOnTheSameChatIdIsTheOneCancelled) {
  connect();
  sample();
  const auto flag_of = [&](const char* chat) -> CancelFlag {
    auto running = ai_->chat_cancel_flags.lock();
    auto found = running->find(chat);
    return found == running->end() ? nullptr : found->second;
  };
  testing::CloudDouble double_(anthropic);
  const std::string earlier_stream = testing::recorded_stream(anthropic, {"Earlier ", "answer"});
  double_.answer({.chunks = testing::cut_every(earlier_stream, earlier_stream.size() / 6 + 1), .gap = 250ms});
  const std::string earlier_id = prepare()["request"]["id"];
  clock_->advance(1ms);
  const std::string later_id = prepare()["request"]["id"];
  std::thread earlier([&] { EXPECT_EQ(send(earlier_id), Json()); });
  for (int i = 0; i < 500 && (double_.requests().empty() || !flag_of("c1")); ++i) std::this_thread::sleep_for(5ms);
  const CancelFlag earlier_flag = flag_of("c1");
  ASSERT_TRUE(earlier_flag);
  double_.answer({.chunks = {testing::recorded_stream_without_end(anthropic, {"Later"})}, .silence_after = true});
  std::thread later([&] { EXPECT_EQ(send(later_id), Json()); });
  for (int i = 0; i < 500 && flag_of("c1") == earlier_flag; ++i) std::this_thread::sleep_for(5ms);
  const CancelFlag later_flag = flag_of("c1");
  ASSERT_TRUE(later_flag && later_flag != earlier_flag);
  for (int i = 0; i < 500 && double_.requests().size() < 2; ++i) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(command("ai_cancel_chat", {{"id", "c1"}}), Json());
  later.join();
  EXPECT_TRUE(later_flag->load());
  EXPECT_FALSE(earlier_flag->load());
  earlier.join();
  std::vector<Json> endings;
  for (const Json& e : chat_events()) {
    if (e["done"] == true) endings.push_back(e["errorKind"]);
  }
  EXPECT_EQ(endings, (std::vector<Json>{"cancelled", nullptr}));
  EXPECT_EQ(double_.closed_by_client(), 1u);
  EXPECT_TRUE(ai_->chat_cancel_flags.lock()->empty());
}

// A recorded stream that ends normally, or with the provider's refusal.
std::string chat_sdk_stream(CloudProvider provider, bool refused) {
  std::string stream = testing::recorded_stream(provider, {"Hel", "lo \xc3\xa9", "\xf0\x9f\x98\x80 end"}, 480, 7);
  if (!refused) return stream;
  const auto swap = [&](std::string_view from, std::string_view to) {
    for (std::size_t at = stream.find(from); at != std::string::npos; at = stream.find(from, at + to.size())) {
      stream.replace(at, from.size(), to);
    }
  };
  switch (provider) {
    case anthropic: swap("\"end_turn\"", "\"refusal\""); break;
    case openai:
      swap("response.completed", "response.incomplete");
      swap("\"status\":\"completed\"", "\"incomplete_details\":{\"reason\":\"content_filter\"},\"status\":\"incomplete\"");
      break;
    case gemini: swap("\"STOP\"", "\"SAFETY\""); break;
    case openrouter: swap("\"finish_reason\":\"stop\"", "\"finish_reason\":\"content_filter\""); break;
  }
  return stream;
}

// Every provider's stream, one byte a write and cut at every offset: the
// chat's joined deltas, counts and ending are what the official client reads.
TEST_F(CloudChat, TheOfficialClientsReadTheTextCountsAndStopTheChatShows) {
  sample();
  struct Row {
    CloudProvider provider;
    bool refused;
    const char* client_stop;
  } rows[] = {
      {anthropic, false, "end_turn"}, {anthropic, true, "refusal"},   {openai, false, "completed"},
      {openai, true, "incomplete"},   {gemini, false, "STOP"},        {gemini, true, "SAFETY"},
      {openrouter, false, "stop"},    {openrouter, true, "content_filter"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(cloud_provider_name(row.provider)) + (row.refused ? " refused" : ""));
    connect(row.provider);
    ASSERT_TRUE(change_ai_settings(*ai_, [&](AiSettings& s) { s.cloud_provider = row.provider; }));
    const std::string stream = chat_sdk_stream(row.provider, row.refused);
    testing::CloudDouble double_(row.provider);
    double_.answer({.chunks = testing::cut_every(stream, 1)});
    const auto client = testing::official_client_read(double_, row.provider);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)["stop"], row.client_stop);
    EXPECT_EQ((*client)["text"], "Hello \xc3\xa9\xf0\x9f\x98\x80 end");

    app_.clear_events();
    EXPECT_EQ(send(prepare()["request"]["id"]), Json());
    const auto events = chat_events();
    ASSERT_FALSE(events.empty());
    std::string text;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) text += events[i]["delta"].get<std::string>();
    const Json& last = events.back();
    EXPECT_EQ(text, (*client)["text"].get<std::string>());
    EXPECT_EQ(last["stats"]["promptTokens"], (*client)["inputTokens"]);
    EXPECT_EQ(last["stats"]["outputTokens"], (*client)["outputTokens"]);
    EXPECT_EQ(last["errorKind"], row.refused ? Json("refused") : Json()) << last;

    const std::string end = row.refused ? "refused" : "done";
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      const auto read = testing::read_cloud_stream(row.provider, {stream.substr(0, cut), stream.substr(cut)});
      ASSERT_EQ(read.text, (*client)["text"].get<std::string>()) << "cut at " << cut;
      ASSERT_EQ(read.usage.input_tokens, (*client)["inputTokens"]) << "cut at " << cut;
      ASSERT_EQ(read.usage.output_tokens, (*client)["outputTokens"]) << "cut at " << cut;
      ASSERT_EQ(read.end, end) << "cut at " << cut;
    }
  }
}

TEST_F(CloudChat, AnEndlessAnswerOrATrickleStopsAtItsBoundWithTheTextKept) {
  connect();
  sample();
  ai_->cloud_limits.answer_bytes = 64;
  {
    testing::CloudDouble double_(anthropic);
    std::vector<std::string> pieces(40, "0123456789");
    double_.answer({.chunks = {testing::recorded_stream(anthropic, pieces)}});
    EXPECT_EQ(send(prepare()["request"]["id"]), Json());
    const auto events = chat_events();
    EXPECT_EQ(events.back()["errorKind"], "failed");
    EXPECT_EQ(events.back()["error"], "Anthropic sent more than 1 MiB of answer, so Vantrel stopped reading.");
    std::string text;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) text += events[i]["delta"].get<std::string>();
    EXPECT_EQ(text, "012345678901234567890123456789012345678901234567890123456789");
  }
  ai_->cloud_limits = {};
  ai_->cloud_limits.stream_bytes = 4096;
  {
    // Endless pings carry no text; the bytes bound them.
    testing::CloudDouble double_(anthropic);
    std::vector<std::string> pings(2000, "event: ping\ndata: {\"type\": \"ping\"}\n\n");
    pings.insert(pings.begin(), testing::recorded_stream_without_end(anthropic, {"Hi"}));
    double_.answer({.chunks = std::move(pings)});
    app_.clear_events();
    EXPECT_EQ(send(prepare()["request"]["id"]), Json());
    EXPECT_EQ(chat_events().back()["error"], "Anthropic sent more than 32 MiB, so Vantrel stopped reading.");
    EXPECT_EQ(chat_events().front()["delta"], "Hi");
  }
  ai_->cloud_limits = {};
  ai_->cloud_limits.time = 1500ms;
  testing::CloudDouble double_(anthropic);
  const std::string stream = testing::recorded_stream(anthropic, {"slow"});
  double_.answer({.chunks = testing::cut_every(stream, 1), .gap = 300ms});
  app_.clear_events();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send(prepare()["request"]["id"]), Json());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(chat_events().back()["error"], "Anthropic didn't finish its answer within 30 minutes.");
}

}  // namespace
}  // namespace vantrel::ai
