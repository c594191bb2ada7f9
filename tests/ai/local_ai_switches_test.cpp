/*
 * Drives the commands that take the local Ollama offline and bring it back through a fake app,
 * then checks what they leave in the workflow store, in settings.json and in the shared offline
 * flags. A typical test stores small pipelines, sends a page command and compares its text answer
 * with the rows and the file on disk. Going online builds on the list of paused pipelines that
 * going offline saved, so the online test goes offline first. The state objects are new for each
 * test, but the offline flags are not, and the fixture clears them when it ends.
 */
#include "ai/local_ai_switches.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/model_pull.hpp"
#include "ai/ollama_server.hpp"
#include "base/files.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/workflow_rows.hpp"
#include "support/fake_app.hpp"
#include "support/fake_kinds.hpp"
#include "support/ollama_double.hpp"
#include "support/page_commands.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;

// Builds one straight chain: trigger t, then s0, s1 and so on, joined in order. The steps
// {"test.send", "test.pass"} give the edges t to s0 and s0 to s1. The ids matter, as the online
// test later removes the node t by its id.
Workflow switch_pipeline(std::string id, std::string name, bool enabled, std::vector<std::string> steps) {
  testing::GraphBuilder graph(std::move(id), std::move(name));
  graph.trigger("t");
  std::string previous = "t";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string node = "s" + std::to_string(i);
    graph.node(node, steps[i]).edge(previous, node);
    previous = node;
  }
  Workflow workflow = graph.build();
  workflow.enabled = enabled;
  return workflow;
}

class LocalAiSwitches : public ::testing::Test {
 protected:
  LocalAiSwitches() {
    // Changes the address in memory, after load_ai_state has read the folder. A test that wants
    // another server replaces the same field before its first command.
    ai_->settings.lock()->ollama_url = server_.url();
    pipelines_->store = store_.shared();
    pipelines_->engine.catalogue = testing::fake_kinds();
    // The app gets shared pointers to the same objects, so a test that later swaps
    // pipelines_->store or the catalogue changes what the page commands work with.
    app_.manage(ai_);
    app_.manage(pipelines_);
  }
  // The flags are reached through free functions and not through ai_, so a new fixture would not
  // reset them. Without this a test that ends offline would leave the next one offline from its
  // start.
  ~LocalAiSwitches() override {
    ollama_offline_flag() = false;
    ollama_offline_copy() = false;
  }

  // A failed ASSERT leaves just this helper: the failure is recorded, but the calling test runs
  // on.
  void store(const Workflow& workflow) { ASSERT_TRUE(save_workflow(store_.access().db(), workflow)); }
  // Reads the row afresh on each call, so a test sees what a command saved and not the Workflow
  // value it stored earlier.
  std::optional<Workflow> stored(std::string_view id) { return *get_workflow(store_.access().db(), id); }
  // The answer is text: the JSON itself, null from a command with nothing to tell, or the word
  // error followed by the sentence of the failure.
  std::string page(std::string name, std::string_view args = "{}") {
    return testing::page_command_text(app_, std::move(name), *parse_json(args));
  }
  // Asks the jq program, so the check covers the bytes on disk and not the settings held in
  // memory. Two filters joined by a comma print two lines, such as "false\n[]\n". A failed run
  // gives an empty string, which matches none of the expectations. The filter stands in single
  // quotes and so can't contain one.
  std::string jq(std::string_view filter) {
    return testing::run_command(fmt::format("jq -c '{}' '{}'", filter, (dir_.path() / "settings.json").string()))
        .value_or("");
  }

  testing::TempDir dir_;
  testing::OllamaDouble server_;
  // Not this computer by its name, and refused at once.
  std::string remote_ = fmt::format("http://127.0.0.2:{}", testing::refusing_port());
  // Members are built in the order they are declared, so dir_ has to stay above this line:
  // load_ai_state takes its path.
  std::shared_ptr<Ai> ai_ = load_ai_state(dir_.path());
  testing::StoreFixture store_;
  std::shared_ptr<Pipelines> pipelines_ = std::make_shared<Pipelines>();
  testing::FakeApp app_;
};

// Setting false and then true shows that the file follows the argument, whichever value is the
// default.
TEST_F(LocalAiSwitches, AutostartIsWrittenToTheSettingsFile) {
  EXPECT_EQ(page("ai_set_autostart", R"({"enabled": false})"), "null");
  EXPECT_EQ(jq(".ollamaAutostart"), "false\n");
  EXPECT_EQ(page("ai_set_autostart", R"({"enabled": true})"), "null");
  EXPECT_EQ(jq(".ollamaAutostart"), "true\n");
}

// Leaves out b because it is off, and c and d because none of their steps count as local AI. In e
// the AI step comes second, so the search has to go past the first step.
TEST_F(LocalAiSwitches, PreviewListsSwitchedOnPipelinesThatUseTheLocalAi) {
  store(switch_pipeline("a", "Summaries", true, {"test.ai"}));
  store(switch_pipeline("b", "Off summaries", false, {"test.ai"}));
  store(switch_pipeline("c", "Sends out", true, {"test.send", "test.pass"}));
  store(switch_pipeline("d", "Unknown kind", true, {"gone.kind"}));
  store(switch_pipeline("e", "Later summary", true, {"test.pass", "test.ai"}));
  EXPECT_EQ(page("ollama_offline_preview"), R"([{"id":"a","name":"Summaries"},{"id":"e","name":"Later summary"}])");
  // A preview pauses nothing, so the list of paused pipelines is still empty after it.
  EXPECT_EQ(page("ollama_paused_pipelines"), "[]");
}

TEST_F(LocalAiSwitches, ListsAnswerTheStoresSentenceWhileItIsClosed) {
  pipelines_->store = PipelinesStore::unavailable("the disk is full");
  EXPECT_EQ(page("ollama_offline_preview"), "error Pipelines are unavailable: the disk is full");
  EXPECT_EQ(page("ollama_paused_pipelines"), "error Pipelines are unavailable: the disk is full");
}

// An id without a flag, a second cancel of the same turn and a cancel with no download running are
// all answered with null.
TEST_F(LocalAiSwitches, CancelsOnlyRaiseFlagsAndNeverFail) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ai_->chat_cancel_flags.lock()->emplace("turn-1", flag);
  EXPECT_EQ(page("ai_cancel_chat", R"({"id": "turn-2"})"), "null");
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(page("ai_cancel_chat", R"({"id": "turn-1"})"), "null");
  EXPECT_EQ(page("ai_cancel_chat", R"({"id": "turn-1"})"), "null");
  EXPECT_TRUE(flag->load());
  // The cancel sets the flag and leaves its entry in the map.
  EXPECT_EQ(ai_->chat_cancel_flags.lock()->size(), 1u);
  EXPECT_EQ(page("ai_cancel_pull"), "null");
}

TEST_F(LocalAiSwitches, OfflineSwitchesOffRemembersAndTheChecksSeeIt) {
  // A server elsewhere: nothing on this computer is asked to quit.
  ai_->settings.lock()->ollama_url = remote_;
  // Just a is switched off and remembered. b was off before, so it must not appear in the list of
  // pipelines to bring back, and c has no AI step.
  store(switch_pipeline("a", "Summaries", true, {"test.ai"}));
  store(switch_pipeline("b", "Already off", false, {"test.ai"}));
  store(switch_pipeline("c", "Sends out", true, {"test.send"}));
  const std::string answer = page("ollama_set_offline");
  EXPECT_EQ(answer, fmt::format(R"({{"switchedOff":[{{"id":"a","name":"Summaries"}}],"note":"Ollama runs at {}, )"
                                R"(not on this computer, so Vantrel can't quit it. Vantrel won't use it while it's )"
                                R"(offline."}})",
                                remote_));
  EXPECT_FALSE(stored("a")->enabled);
  EXPECT_TRUE(stored("c")->enabled);
  EXPECT_EQ(jq(".ollamaOffline,.ollamaPausedPipelines"), "true\n[\"a\"]\n");
  EXPECT_TRUE(ollama_offline_copy().load());
  // The address still points elsewhere, yet offline wins over remote. The online test gets remote
  // from the same address once the switch is back.
  EXPECT_EQ(launch_state(*ai_).kind, LaunchKind::offline);
  EXPECT_EQ(ollama_offline_problem(*pipelines_->engine.catalogue, stored("a")->nodes, ollama_offline_copy().load()),
            std::optional<std::string>(::vantrel::kOllamaOffline));

  // Going offline again adds only newly switched-off pipelines and forgets deleted ones.
  store(switch_pipeline("d", "New summaries", true, {"test.ai"}));
  // By now a is off and would not be found as a running pipeline, so its id has to be carried over
  // from the first run, with d added after it.
  page("ollama_set_offline");
  EXPECT_EQ(jq(".ollamaPausedPipelines"), "[\"a\",\"d\"]\n");
  ASSERT_TRUE(delete_workflow(store_.access().db(), "a"));
  // The deleted a is missing from this answer at once, and the next switch to offline drops its id
  // from the saved list too.
  EXPECT_EQ(page("ollama_paused_pipelines"), R"([{"id":"d","name":"New summaries"}])");
  page("ollama_set_offline");
  EXPECT_EQ(jq(".ollamaPausedPipelines"), "[\"d\"]\n");
}

// Calls the function itself and not the page command, so that it can pass its own 300ms. A
// keep_alive of 0 asks Ollama to unload the model at once.
TEST_F(LocalAiSwitches, OfflineUnloadsEveryLoadedModel) {
  server_.set_loaded(Json::array({Json{{"name", "a:1b"}}, Json{{"name", "b:3b"}}}));
  auto answer = ollama_set_offline(*ai_, *pipelines_, {}, 300ms);
  ASSERT_TRUE(answer.has_value());
  std::vector<Json> unloads;
  for (const auto& r : server_.requests()) {
    if (r.target == "/api/generate") unloads.push_back(*parse_json(r.body));
  }
  EXPECT_EQ(unloads, (std::vector<Json>{{{"model", "a:1b"}, {"keep_alive", 0}}, {{"model", "b:3b"}, {"keep_alive", 0}}}));
}

TEST_F(LocalAiSwitches, OnlineSwitchesBackOnOnlyWhatMayGoOn) {
  ai_->settings.lock()->ollama_url = remote_;
  store(switch_pipeline("a", "Summaries", true, {"test.ai"}));
  store(switch_pipeline("b", "Broken", true, {"test.ai"}));
  store(switch_pipeline("c", "Not chosen", true, {"test.ai"}));
  {
    // Works on a copy of the catalogue, so the added test.timer stays out of the object that
    // fake_kinds() returned.
    auto kinds = std::make_shared<nodes::NodeCatalogue>(*testing::fake_kinds());
    nodes::NodeSpec timer = *kinds->find("test.poll");
    timer.type_id = "test.timer";
    timer.checks_service = true;
    kinds->types.push_back(std::move(timer));
    pipelines_->engine.catalogue = std::move(kinds);
  }
  Workflow timed = testing::GraphBuilder("d", "Timed")
                       .node("t", "test.timer", Json::object(), NodeKind::trigger)
                       .node("s0", "test.ai")
                       .edge("t", "s0")
                       .build();
  timed.enabled = true;
  store(timed);
  page("ollama_set_offline");
  // What its timer trigger saw before going offline is forgotten on the way back.
  ASSERT_TRUE(store_.access().db().exec("INSERT INTO cursors VALUES ('gmail/d/t', 'x', 1), ('gmail/c/t', 'x', 1)"));
  // The trigger step of b goes while it is off.
  Workflow broken = *stored("b");
  // The row was read again after going offline, so saving it keeps b switched off; the Workflow
  // value stored at first would have switched it on. The edge from t goes along with its node.
  std::erase_if(broken.nodes, [](const Node& n) { return n.id == "t"; });
  broken.edges.clear();
  store(broken);

  auto answer = parse_json(page("ollama_set_online", R"({"restore": ["a", "b", "d"]})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["switchedOn"], Json::parse(R"([{"id":"a","name":"Summaries"},{"id":"d","name":"Timed"}])"));
  {
    auto access = store_.access();
    // group_concat puts the remaining keys into one row, so a single step shows them all. The
    // cursor of d is gone because d came back on, while c was not asked for and keeps its own.
    auto cursors = access.db().cached("SELECT group_concat(key) FROM cursors");
    ASSERT_TRUE(cursors.has_value());
    ASSERT_TRUE((*cursors)->step().value());
    EXPECT_EQ((*cursors)->text(0), "gmail/c/t");
  }
  ASSERT_EQ((*answer)["notSwitchedOn"].size(), 1u) << (*answer)["notSwitchedOn"].dump();
  EXPECT_EQ((*answer)["notSwitchedOn"][0]["id"], "b");
  // The expected reason is worked out from the stored b by the same checks, so this test does not
  // fix their wording.
  EXPECT_EQ((*answer)["notSwitchedOn"][0]["reason"], join_problems(switch_on_problems(*pipelines_, *stored("b"))));
  EXPECT_EQ((*answer)["launch"], Json::parse(R"({"state":"remote"})"));
  EXPECT_TRUE(stored("a")->enabled);
  EXPECT_FALSE(stored("b")->enabled);
  EXPECT_FALSE(stored("c")->enabled);
  // The paused list is emptied completely, although b and c stayed off: b was refused and c was
  // not among the chosen ids.
  EXPECT_EQ(jq(".ollamaOffline,.ollamaPausedPipelines"), "false\n[]\n");
  EXPECT_FALSE(ollama_offline_copy().load());
}

TEST_F(LocalAiSwitches, PullsAndDownloadPageGoThroughThePage) {
  // One success line is the whole download. Its closing event carries no counts, hence the nulls,
  // and has done set to true.
  server_.set_pull({.pieces = {"{\"status\":\"success\"}\n"}});
  EXPECT_EQ(page("ai_pull", R"({"model": "llama3.2"})"), "null");
  auto events = app_.events_now();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "ai_pull");
  EXPECT_EQ(events.back().payload,
            R"({"model":"llama3.2","status":"success","completed":null,"total":null,"done":true,"error":null})");
  EXPECT_EQ(page("ai_open_download"), "null");
  EXPECT_EQ(app_.opener_.opened, std::vector<std::string>{"https://ollama.com/download"});
}

}  // namespace
}  // namespace vantrel::ai
