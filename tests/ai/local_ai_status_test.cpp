/*
 * Checks the JSON answers the page gets about the local AI: status, model advice, translation
 * languages and the planner's model. A test shapes the double's models, faults and delays, points
 * the saved address at it, then asks and compares. Some state lives in the program and not in the
 * fixture, namely the model last chosen and the restarts noted for an address, so each fixture
 * starts on an address with neither. Waits here are in real time, and the tests with a hanging
 * server last until the client gives up.
 */
#include "ai/local_ai_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/model_fit.hpp"
#include "ai/ollama_client.hpp"
#include "ai/ollama_server.hpp"
#include "base/clock.hpp"
#include "platform/keychain.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/ollama_double.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;

// The recommendations below rest on this machine: 16ull << 30 is 17,179,869,184 bytes, which the
// advice shows as "16.0 GB", and the largest model it calls fitting is qwen3:8b.
collectors::Hardware status_test_hardware() {
  collectors::Hardware hw;
  hw.memory_bytes = 16ull << 30;
  hw.unified_memory = true;
  hw.gpus.push_back({"Apple M2", collectors::GpuVendor::apple, collectors::GpuKind::unified, std::nullopt, 10, true});
  return hw;
}

// The program remembers per address, for as long as it runs, the model it
// last chose there and whether it restarted the server there; the port of an
// earlier test's server can come back. A server here takes an address with
// nothing remembered.
std::unique_ptr<testing::OllamaDouble> server_at_a_new_address() {
  std::vector<std::unique_ptr<testing::OllamaDouble>> taken;  // held, so that each try gets another port
  for (;;) {
    auto server = std::make_unique<testing::OllamaDouble>();
    const auto restarted = restarted_addresses();
    // Both memories must be empty for the address: a remembered model or a noted restart left by
    // an earlier test would change the lostModels answer.
    if (!remembered_local_model(server->url()) && std::ranges::find(restarted, server->url()) == restarted.end()) {
      return server;
    }
    taken.push_back(std::move(server));
  }
}

class LocalAiStatusTest : public ::testing::Test {
 protected:
  LocalAiStatusTest() {
    install_keychain(std::make_shared<Keychain>(std::make_shared<testing::FakeSecretBackend>()));
    use(server_.url());
  }
  ~LocalAiStatusTest() override {
    install_keychain(nullptr);
    testing::clear_routes();
  }

  void use(std::string url) { change([&](AiSettings& s) { s.ollama_url = url; }); }
  // ASSERT_TRUE returns only from this function: a failed save is recorded as a failure, but the
  // calling test goes on.
  void change(auto edit) { ASSERT_TRUE(change_ai_settings(*ai_, edit)); }
  Json status() { return Json::parse(ai_status(*ai_, status_test_hardware()).text); }
  Json advice(std::chrono::milliseconds budget = kAdviceShowBudget) {
    return Json::parse(ai_advice(*ai_, status_test_hardware(), budget).text);
  }

  // The order of the members matters: the folder comes first because HOME and the settings are
  // placed in it, and the environment is set before the server and the state are made.
  testing::TempDir dir_;
  testing::ScopedEnv no_host_{"OLLAMA_HOST", nullptr};
  testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  // A short fixed search path, with HOME in an empty folder, keeps an Ollama installed elsewhere
  // for the developer from changing the "installed" answer.
  testing::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  std::unique_ptr<testing::OllamaDouble> own_server_ = server_at_a_new_address();
  // Bound to what own_server_ points at, so own_server_ must be initialised first and never be
  // reset.
  testing::OllamaDouble& server_ = *own_server_;
  std::shared_ptr<Ai> ai_ = load_ai_state(dir_.path());
};

TEST_F(LocalAiStatusTest, AnAnsweringServerIsSummarisedInOrder) {
  server_.set_models({{"qwen3:4b"}, {"qwen3:8b"}});
  server_.set_loaded(Json::parse(R"([{"name":"qwen3:4b","size":3000,"size_vram":3000,"expires_at":"soon"}])"));
  change([](AiSettings& s) {
    // This model isn't on the server, so the answer has to fall back to an installed one:
    // qwen3:4b, which is both the first listed and the one loaded.
    s.model = "qwen3:14b";
    s.ollama_keep_alive_minutes = 7;
  });
  // Taken before the request, as the lower bound for lastAnswerMs.
  const auto before = wall_ms();
  const Json got = status();
  std::vector<std::string> keys;
  // Json sorts its keys, so the order the page receives can only be checked by parsing the text
  // into the ordered form.
  const auto ordered = parse_json_ordered(ai_status(*ai_, status_test_hardware()).text);
  ASSERT_TRUE(ordered);
  for (const auto& item : ordered->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"reachable", "version", "error", "baseUrl", "urlSource", "models",
                                            "loaded", "model", "recommendedModel", "downloadUrl", "webSearchKey",
                                            "alwaysAllowWeb", "autostart", "installed", "local", "busy", "launch",
                                            "keepAliveMinutes", "offline", "lastAnswerMs", "otherOnPort",
                                            "lostModels"}));
  EXPECT_EQ(got["reachable"], true);
  EXPECT_EQ(got["version"], "0.12.6");
  EXPECT_EQ(got["error"], nullptr);
  EXPECT_EQ(got["baseUrl"], server_.url());
  EXPECT_EQ(got["urlSource"], "settings");
  ASSERT_EQ(got["models"].size(), 2u);
  EXPECT_EQ(got["models"][0]["details"]["parameterSize"], "3.2B");
  // Names change from size_vram to sizeVram, and a context length the server left out becomes 0.
  EXPECT_EQ(got["loaded"], Json::parse(R"([{"name":"qwen3:4b","size":3000,"sizeVram":3000,"expiresAt":"soon","contextLength":0}])"));
  EXPECT_EQ(got["model"], "qwen3:4b");
  // Asking for the status also records the chosen model for this address; the check for lost
  // models builds on that.
  EXPECT_EQ(remembered_local_model(server_.url()), "qwen3:4b");
  EXPECT_EQ(got["recommendedModel"], "qwen3:8b");
  EXPECT_EQ(got["downloadUrl"], kOllamaDownloadUrl);
  EXPECT_EQ(got["webSearchKey"], false);
  EXPECT_EQ(got["autostart"], true);
  // The same HOME and PATH give false when the port is closed, so here it is the answering server
  // that counts as an installation.
  EXPECT_EQ(got["installed"], true);
  EXPECT_EQ(got["local"], true);
  EXPECT_EQ(got["busy"], false);
  EXPECT_EQ(got["launch"], Json::parse(R"({"state":"idle"})"));
  EXPECT_EQ(got["keepAliveMinutes"], 5);
  EXPECT_GE(got["lastAnswerMs"].get<std::uint64_t>(), before);
  EXPECT_EQ(got["otherOnPort"], nullptr);
  EXPECT_EQ(got["lostModels"], false);
  ASSERT_TRUE(keychain_write(kWebSearchKeyItem, "key"));
  EXPECT_EQ(status()["webSearchKey"], true);
}

TEST_F(LocalAiStatusTest, KeepAliveMinutesAndTheChosenModel) {
  // Pairs of the saved and the shown value: 10 and 2 are kept, while 7 and an unset value both
  // show as 5.
  const std::pair<std::optional<std::uint32_t>, int> minutes[] = {{std::nullopt, 5}, {7, 5}, {10, 10}, {2, 2}};
  for (const auto& [saved, shown] : minutes) {
    change([&](AiSettings& s) { s.ollama_keep_alive_minutes = saved; });
    EXPECT_EQ(status()["keepAliveMinutes"], shown);
  }
  server_.set_models({});
  remember_local_model(server_.url(), "earlier");
  change([](AiSettings& s) { s.model = "qwen3:8b"; });
  // With nothing installed, neither the saved nor the remembered model is offered, and the
  // remembered one is not overwritten.
  EXPECT_EQ(status()["model"], nullptr);
  EXPECT_EQ(remembered_local_model(server_.url()), "earlier");
}

TEST_F(LocalAiStatusTest, ModelsLostInARestartAreNoticed) {
  server_.set_models({{"qwen3:8b"}});
  // This first call matters beyond its result: it makes the program remember qwen3:8b for the
  // address.
  EXPECT_EQ(status()["lostModels"], false);
  server_.set_models({});
  EXPECT_EQ(status()["lostModels"], false);  // not restarted by us
  note_restarted_address(server_.url());
  EXPECT_EQ(status()["lostModels"], true);

  // The opposite half of the condition: a restart is noted here but no model was ever remembered,
  // so nothing counts as lost.
  auto never_seen = server_at_a_new_address();
  never_seen->set_models({});
  note_restarted_address(never_seen->url());
  use(never_seen->url());
  EXPECT_EQ(status()["lostModels"], false);
}

TEST_F(LocalAiStatusTest, TheLastAnswerBelongsToItsAddress) {
  const auto answered = status()["lastAnswerMs"];
  ASSERT_TRUE(answered.is_number());
  server_.set_fault(testing::OllamaFault::server_error_html);
  // A failed request keeps the time of the last good answer from the same address.
  EXPECT_EQ(status()["lastAnswerMs"], answered);
  EXPECT_EQ(status()["reachable"], false);

  testing::OllamaDouble other;
  use(other.url());
  ASSERT_TRUE(status()["lastAnswerMs"].is_number());
  // The fault is still set on this server, so no new answer comes, and its earlier time is gone:
  // the answer from the other address took its place.
  use(server_.url());
  EXPECT_EQ(status()["lastAnswerMs"], nullptr);
}

TEST_F(LocalAiStatusTest, AClosedPortIsUnreachableAndTellsWhetherOllamaIsInstalled) {
  use(fmt::format("http://127.0.0.1:{}", testing::refusing_port()));
  const Json got = status();
  EXPECT_EQ(got["reachable"], false);
  // Only the beginning is compared, since the rest of the message gives the cause of the failed
  // connection.
  EXPECT_EQ(got["error"].get<std::string>().rfind("Ollama isn't reachable: ", 0), 0u);
  EXPECT_EQ(got["busy"], false);
  EXPECT_EQ(got["installed"], false);
  EXPECT_EQ(got["models"], Json::array());
  EXPECT_EQ(got["otherOnPort"], nullptr);
}

TEST_F(LocalAiStatusTest, ARemoteServerThatTimesOutIsBusyWithoutAPortCheck) {
  server_.set_fault(testing::OllamaFault::hang);
  // The host name decides what is local: gpu-box counts as remote although the route leads to a
  // loopback port.
  testing::route_host("gpu-box", 11434, server_.port(), "");
  use("http://gpu-box:11434");
  const Json got = status();
  EXPECT_EQ(got["busy"], true);
  EXPECT_EQ(got["local"], false);
  EXPECT_EQ(got["error"], "Ollama is busy: no answer within 4 seconds");
  EXPECT_EQ(got["otherOnPort"], nullptr);
}

TEST_F(LocalAiStatusTest, AnotherProgramOnThePortIsNamed) {
  const auto port = testing::closed_port();
  const pid_t nc = ::fork();
  if (nc == 0) {
    // nc accepts connections but never answers HTTP, so the status request times out; -k keeps it
    // listening after a connection ends, so the port is still taken when its owner is looked up.
    const std::string p = std::to_string(port);
    ::execlp("nc", "nc", "-lk", "127.0.0.1", p.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; _Exit ends the child without running the test program's exit
    // handlers.
    std::_Exit(127);
  }
  ASSERT_GT(nc, 0);
  // Waits up to about 5 s (100 times 50 ms) for the listening socket; asked earlier, the port
  // would refuse and the server would count as unreachable, not busy.
  for (int i = 0; i < 100 && !testing::run_command(fmt::format("ss -ltnH 'sport = :{}' | grep -q LISTEN", port)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  use(fmt::format("http://127.0.0.1:{}", port));
  const Json got = status();
  ::kill(nc, SIGKILL);
  ::waitpid(nc, nullptr, 0);
  EXPECT_EQ(got["busy"], true);
  EXPECT_EQ(got["otherOnPort"], port);
}

TEST_F(LocalAiStatusTest, AdviceWithTheServerDown) {
  use(fmt::format("http://127.0.0.1:{}", testing::refusing_port()));
  const Json got = advice();
  EXPECT_EQ(got["ollamaReachable"], false);
  EXPECT_EQ(got["installed"], Json::array());
  EXPECT_EQ(got["recommended"], "qwen3:8b");
  EXPECT_EQ(got["recommendedReason"], "The largest model that runs well with 16.0 GB of unified memory.");
  EXPECT_EQ(got["contextTokens"], 8192);
  ASSERT_EQ(got["catalog"].size(), 7u);
  for (const auto& row : got["catalog"]) {
    EXPECT_EQ(row["installed"], false);
    // Both sides are true or false together: the value must be null in each row but qwen3:30b,
    // where it must be present.
    EXPECT_EQ(row["activeParamsB"].is_null(), row["tag"] != "qwen3:30b");
  }
  EXPECT_EQ(got["catalog"][5]["activeParamsB"], 3.3);
  EXPECT_EQ(got["hardware"]["memoryBytes"], 16ull << 30);
}

TEST_F(LocalAiStatusTest, AdviceReadsEachInstalledModel) {
  // The size is the same for each model, so differences in the answer come from the name, the
  // model info and the size text.
  auto model = [](std::string name, Json info, std::string size_text = "8.2B") {
    testing::OllamaModel m{std::move(name)};
    m.model_info = std::move(info);
    m.parameter_size = std::move(size_text);
    m.size = 5'000'000'000;
    return m;
  };
  server_.set_models({
      model("qwen3:8b", Json::parse(R"({"general.license":"MIT"})")),
      model("qwen3:8b-q8", Json::parse(R"({"general.license":"Apache-2.0"})")),
      model("big", Json::parse(R"({"general.parameter_count":32760000000,"general.license":"MIT License"})"), ""),
      model("moe", Json::parse(R"({"general.architecture":"q","q.expert_used_count":2,"q.expert_count":8})")),
  });
  const Json got = advice();
  EXPECT_EQ(got["ollamaReachable"], true);
  // The tag must match in full: the installed qwen3:8b-q8 doesn't mark another row.
  for (const auto& row : got["catalog"]) EXPECT_EQ(row["installed"], row["tag"] == "qwen3:8b") << row["tag"];
  const Json& installed = got["installed"];
  ASSERT_EQ(installed.size(), 4u);
  EXPECT_EQ(installed[0]["license"], "MIT");
  EXPECT_EQ(installed[0]["permissive"], true);
  EXPECT_EQ(installed[1]["permissive"], true);
  // "MIT License" is not taken for "MIT", which is permissive in the first row.
  EXPECT_EQ(installed[2]["permissive"], false);
  // The size text was empty, so it is made from the parameter count: 32,760,000,000 becomes
  // "32.8B".
  EXPECT_EQ(installed[2]["parameterSize"], "32.8B");
  EXPECT_EQ(installed[3]["license"], nullptr);
  OrderedJson expected = OrderedJson::object();
  // The expected figures come from the same estimator, so this checks which inputs the advice
  // derives for the model using 2 of its 8 experts, not the estimator's arithmetic.
  write_fit_estimate(estimate_model_fit(status_test_hardware(), {5'000'000'000, 5'000'000'000 >> 16, 0.3}), expected);
  EXPECT_EQ(installed[3]["estimate"], Json::parse(write_json(expected))["estimate"]);
}

TEST_F(LocalAiStatusTest, SlowShowAnswersShareOneBudget) {
  std::vector<testing::OllamaModel> models;
  for (int i = 0; i < 8; ++i) {
    testing::OllamaModel m{"m" + std::to_string(i)};
    m.model_info = Json{{"general.license", "MIT"}};
    models.push_back(m);
  }
  server_.set_models(models);
  // Eight answers at 300 ms each would take 2.4 s one after another, more than the 1.5 s budget
  // given below.
  server_.set_show_delay(300ms);
  const auto began = std::chrono::steady_clock::now();
  const Json got = advice(1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(got["installed"][0]["license"], "MIT");
  // The budget ended before this model's details came, so its licence is null, while its parameter
  // size is still there because the model list supplies it.
  EXPECT_EQ(got["installed"][7]["license"], nullptr);
  EXPECT_EQ(got["installed"][7]["parameterSize"], "3.2B");
}

TEST_F(LocalAiStatusTest, TranslateLanguagesFollowTheModelFamily) {
  testing::OllamaModel qwen{"qwen2.5:7b"};
  qwen.family = "qwen2";
  server_.set_models({qwen});
  Json got = Json::parse(translate_languages_answer(*ai_).text);
  EXPECT_EQ(got["model"], "qwen2.5:7b");
  EXPECT_EQ(got["known"], true);
  EXPECT_EQ(got["languages"].size(), 14u);
  server_.set_models({});
  got = Json::parse(translate_languages_answer(*ai_).text);
  EXPECT_EQ(got, Json::parse(write_json(got)));
  EXPECT_EQ(got["model"], nullptr);
  EXPECT_EQ(got["known"], false);
  // Without a model the family isn't known, and the answer holds the longer list of 78 languages
  // in place of the 14 for qwen2.
  EXPECT_EQ(got["languages"].size(), 78u);
}

TEST_F(LocalAiStatusTest, ThePlannerModelAndItsSuggestion) {
  testing::OllamaModel small{"qwen3:0.6b"};
  // A size in millions is converted to billions: "620M" gives 0.62, which is too small and brings
  // a suggestion.
  small.parameter_size = "620M";
  server_.set_models({small});
  auto got = planner_model_answer(*ai_, status_test_hardware());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, R"({"model":"qwen3:0.6b","paramsB":0.62,"fit":"tooSmall","suggestion":"qwen3:8b"})");
  testing::OllamaModel counted{"qwen3:8b"};
  // The text and the count disagree on purpose: the answer says 8.0, so the exact count of
  // 8,000,000,000 wins over "1B".
  counted.parameter_size = "1B";
  counted.model_info = Json{{"general.parameter_count", 8'000'000'000}};
  server_.set_models({counted});
  got = planner_model_answer(*ai_, status_test_hardware());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, R"({"model":"qwen3:8b","paramsB":8.0,"fit":"good","suggestion":null})");
}

TEST_F(LocalAiStatusTest, ThePlannerSaysWhyThereIsNoModel) {
  server_.set_models({});
  EXPECT_EQ(planner_model_answer(*ai_, status_test_hardware()).error(), "No local AI model is installed yet.");
  server_.set_fault(testing::OllamaFault::server_error_html);
  EXPECT_EQ(planner_model_answer(*ai_, status_test_hardware()).error(),
            "The local AI couldn't answer: HTTP 500 Internal Server Error");
  // Each fault replaces the one before: an HTTP error passes its text on, a timeout reads as busy,
  // and a refused connection below as not running.
  server_.set_fault(testing::OllamaFault::hang);
  EXPECT_EQ(planner_model_answer(*ai_, status_test_hardware()).error(),
            "The local AI (Ollama) is busy with other questions. Try again in a moment.");
  use(fmt::format("http://127.0.0.1:{}", testing::refusing_port()));
  EXPECT_EQ(planner_model_answer(*ai_, status_test_hardware()).error(), "The local AI (Ollama) isn't running.");
}

}  // namespace
}  // namespace vantrel::ai
