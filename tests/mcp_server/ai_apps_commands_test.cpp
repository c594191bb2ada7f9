// The suggestion tools on the dispatch's road, and the AI-apps panel's and
// the proposal review's commands as the page sends them through the
// dispatcher, over a started pipelines store in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/suggestion_tools.hpp"
#include "mcp_server/panel_commands.hpp"
#include "mcp_server/pipeline_tools.hpp"
#include "mcp_server/review_commands.hpp"
#include "mcp_server/tools.hpp"
#include "pipelines/change/fingerprint.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "pipelines/store/workflow_rows.hpp"
#include "platform/app_link.hpp"
#include "platform/ipc.hpp"
#include "platform/managed_states.hpp"
#include "support/child_process.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/golden.hpp"
#include "support/page_commands.hpp"
#include "support/temp_dir.hpp"
#include "support/test_budget.hpp"

namespace vantrel::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPanelApp[] = "Claude";
constexpr char kPanelOtherApp[] = "Cursor";
constexpr char kPanelLauncher[] = "/opt/Claude/claude";
constexpr char kPanelOtherLauncher[] = "/usr/bin/claude";
// Milliseconds since 1970, where the fake clock begins. The tests compare times to the digit
// against it, such as tsMs 1700000000000 in the activity log.
constexpr std::uint64_t kPanelStart = 1'700'000'000'000;

// A daily trigger whose day is still empty, a notice and a spoken greeting after it.
Workflow panel_morning_pipeline() {
  Workflow w;
  w.id = "wf-morning";
  w.name = "Morning";
  w.enabled = true;
  w.created_at = kPanelStart - 5000;
  w.updated_at = kPanelStart - 5000;
  // The order matters: an app that reads this pipeline sees the nodes as n1, n2 and n3. The bell's
  // place, 50 left of the notice and 20 above it, matters too, since the canvas test expects the
  // two to be moved apart.
  w.nodes = {
      testing::placed_node("s-when", NodeKind::trigger, "local.schedule.daily", {{"at", "09:00"}, {"days", ""}},
                           {-200, 100}),
      testing::placed_node("s-note", NodeKind::action, "local.notify.desktop",
                           {{"title", "Morning"}, {"body", "Coffee"}}, {150, 120}),
      testing::placed_node("s-bell", NodeKind::action, "local.notify.speak", {{"text", "Good morning"}}, {100, 100})};
  w.edges = {{"e1", "s-when", "out", "s-note", "in"}, {"e2", "s-note", "out", "s-bell", "in"}};
  return w;
}

// Gives a test both ways into the same state_: tool() calls the dispatch as an AI app does, and
// command() sends what the page would send. SetUp starts the pipelines but not the AI-apps state,
// so a test calls start() before it uses either way or reads state_, which is null until then.
class AiAppsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    SecretStore secrets(std::make_shared<Keychain>(backend_));
    PipelinesStartContext context{dir_.path() / "data", secrets, clock_, &app_, nullptr, nullptr};
    context.app_link = link_;
    pipelines_ = std::make_shared<Pipelines>(start_pipelines(context));
    // Start-up goes on in threads of its own. Waiting here keeps a test from reading or writing
    // the store before it is done.
    ASSERT_TRUE(pipelines_->start->wait_until_done(testing::time_left()));
    // The same pipelines go into two registries: states_, which start() hands to the AI-apps state
    // as its services, and the app's own, through which the page's commands run.
    states_->manage(pipelines_);
    app_.states().manage(pipelines_);
  }
  // As quitting does: the state's expiry timer and the scheduler stop, and
  // the link that detached start-up threads post through is cut. The app
  // then goes with the test, and the pipelines and the state it keeps, with
  // their threads, go with it.
  void TearDown() override {
    // TearDown runs even when SetUp failed or the test stopped before start(), so either pointer
    // may still be null here.
    if (state_) shut_down_ai_apps(*state_);
    if (pipelines_) stop_scheduler(*pipelines_->scheduler);
    link_->cut();
  }

  // Writes the settings file first and then loads the state from that folder, as a launch would
  // find it. By default the switch is on and two apps hold a grant under the same launcher. A test
  // that needs other grants or another program path passes its own.
  void start(Settings settings = {true,
                                  {{kPanelApp, kPanelLauncher, kPanelStart, kPanelStart, kCurrentCovers},
                                   {kPanelOtherApp, kPanelLauncher, kPanelStart, kPanelStart, kCurrentCovers}}},
             fs::path program = "/opt/Vantrel/vantrel") {
    ASSERT_TRUE(save_ai_apps_settings(folder_ / kSettingsFileName, settings));
    AiAppsOptions options;
    options.data_dir = folder_;
    // A raw pointer: the state doesn't keep the clock alive, so clock_ has to outlast it.
    options.clock = clock_.get();
    options.identifiers = ai::local_identifiers_from({"lee"}, {"/home/lee"}, "lees-box");
    options.services.states = states_;
    options.bridge_program = std::move(program);
    options.announce = [this] { ++notices_; };
    // Events go to the fake app, where a test can read them back with events_now().
    options.emit = [this](std::string_view event, RawJson payload) { app_.emit_raw(event, std::move(payload)); };
    state_ = load_ai_apps_state(std::move(options));
    app_.states().manage(state_);
  }

  // Writes straight to the database, past the page's commands. The tests use it to edit a pipeline
  // behind the back of a waiting proposal. The access is given back when the method returns.
  void store(const Workflow& workflow) {
    auto access = pipelines_->store->access();
    ASSERT_TRUE(access);
    ASSERT_TRUE(save_workflow(access->db(), workflow));
  }
  Workflow stored(std::string_view id) { return load_workflow(*pipelines_->store, id).value(); }

  // The launcher is kPanelLauncher whichever app is named, so the call matches the default grants
  // of both apps.
  Json tool(std::string_view name, Json arguments, std::string_view app = kPanelApp) {
    return dispatch_tool_call(name, arguments, app, AppSession{state_, kPanelLauncher}, never_);
  }
  static std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }
  // Fits answers that are JSON. A refusal is a plain sentence on which the parse throws, so tests
  // look at isError or use text_of() first.
  static Json answer_of(const Json& result) { return Json::parse(text_of(result)); }

  // What get_pipeline would have handed the app, kept behind its handle.
  std::pair<std::string, Json> read_pipeline(std::string_view id, std::string_view app = kPanelApp) {
    const std::string handle = new_read_handle(state_->proposals, clock_->now_ms());
    auto read = pipeline_for_ai_app(
        stored(id), catalogue_of(*pipelines_), [](std::string_view) { return std::nullopt; }, std::string("/home/lee"),
        handle);
    EXPECT_TRUE(read) << read.error();
    // The text has to be parsed before the next statement moves the read away.
    Json shown = Json::parse(read->text);
    // The read is filed under the app as well as the handle. The same handle sent by another app
    // is refused with kInvalidHandle.
    remember_pipeline_read(state_->proposals, app, handle, std::move(*read), clock_->now_ms());
    // These keys come with the read but are no part of a change. What is left can be edited and
    // sent to propose_change as it stands.
    for (const char* extra : {"pipeline", "switched_on", "slots", "to_change_it"}) shown.erase(extra);
    return {handle, shown};
  }

  // The morning pipeline with its day picked, the greeting gone and a frame added.
  std::string propose_morning_change() {
    store(panel_morning_pipeline());
    auto [handle, change] = read_pipeline("wf-morning");
    Json nodes = Json::array();
    // The app works with the ids it was shown, not the stored ones: n1 is s-when and n3 is s-bell.
    for (auto& node : change["nodes"]) {
      if (node["id"] == "n1") node["config"]["days"] = "weekdays";
      if (node["id"] != "n3") nodes.push_back(node);
    }
    nodes.push_back({{"id", "frame"},
                     {"typeId", "core.group"},
                     {"position", {{"x", 900}, {"y", 600}}},
                     {"config", {{"title", "Later"}}}});
    change["nodes"] = nodes;
    // Keeps the edge from the trigger to the notice. The second one leads to the node just dropped
    // and would point at nothing.
    change["edges"] = Json::array({change["edges"][0]});
    const Json result = tool("propose_change", {{"pipeline", handle}, {"change", change}});
    // isError alone doesn't show that a proposal was taken: a draft with faults is answered too,
    // with its errors and without an id. The id read below is what the tests go on with.
    EXPECT_FALSE(result["isError"].get<bool>()) << text_of(result);
    return answer_of(result)["id"].get<std::string>();
  }

  // Sends a draft of two steps and returns the proposal's id. An app can have one new pipeline
  // waiting at a time, so a second call for the same app needs the first to be settled.
  std::string propose_new_pipeline(std::string_view app = kPanelApp) {
    const Json draft = {
        {"name", "Tea time"},
        {"nodes",
         {{{"id", "when"}, {"typeId", "local.schedule.every"}, {"config", {{"every", 2}, {"unit", "hours"}}}},
          {{"id", "say"}, {"typeId", "local.notify.desktop"}, {"config", {{"title", "Tea"}}}}}},
        {"edges", {{{"fromNode", "when"}, {"fromPort", "out"}, {"toNode", "say"}, {"toPort", "in"}}}}};
    const Json result = tool("propose_pipeline", {{"pipeline", draft}}, app);
    EXPECT_FALSE(result["isError"].get<bool>()) << text_of(result);
    return answer_of(result)["id"].get<std::string>();
  }

  // Returns the answer as the page gets it, as text: "null" for a command with nothing to say, and
  // "error " followed by the message for a refused one. Tests of refusals use this and not
  // command_json().
  std::string command(std::string name, Json args = Json::object()) {
    return testing::page_command_text(app_, std::move(name), args);
  }
  // For commands that should succeed. A refusal is recorded as a test failure and a null Json
  // comes back, so the test can go on without parsing an empty answer.
  Json command_json(std::string name, Json args = Json::object()) {
    auto answer = testing::call_page_command(app_, std::move(name), args);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(platform::answer_text(*answer)) : Json();
  }
  // Folds a refusal into the same string with "error " in front, so one comparison covers a status
  // and an error alike.
  std::string status_of(const std::string& id, std::string_view app = kPanelApp) {
    const Json result = tool("pipeline_status", {{"id", id}}, app);
    return result["isError"].get<bool>() ? "error " + text_of(result) : answer_of(result)["status"].get<std::string>();
  }
  // Copies the entries while the lock is held, so the caller can look through them without it. The
  // newest entry comes first.
  std::vector<ActivityLogEntry> log() const { return *state_->activity_log.lock(); }
  // Keeps what became of proposals and leaves out the entry for the card being shown, as well as
  // calls of other tools such as pipeline_status. After an accepted and undone change it gives
  // "undone", "accepted", newest first.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& entry : log()) {
      if (entry.tool == "propose_change" || entry.tool == "propose_pipeline") {
        if (entry.outcome != ActivityOutcome::card_shown) out.emplace_back(outcome_word(entry.outcome));
      }
    }
    return out;
  }

  // Members are destroyed from the last to the first. Dropping state_ and pipelines_ gives up just
  // the fixture's share, since app_ holds them too and goes later. The folder and the clock stand
  // above app_ and therefore outlive what uses them. folder_ is built from dir_, so dir_ must stay
  // first.
  testing::TempDir dir_;
  fs::path folder_ = dir_.path() / "app.vantrel";
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(kPanelStart);
  std::shared_ptr<platform::ManagedStates> states_ = std::make_shared<platform::ManagedStates>();
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  testing::FakeApp app_;
  std::shared_ptr<platform::AppLink> link_ = std::make_shared<platform::AppLink>(&app_);
  std::shared_ptr<Pipelines> pipelines_;
  std::shared_ptr<AiAppsState> state_;
  std::atomic<int> notices_{0};
  // Goes wherever a call takes a flag to stop waiting. Nothing here sets it, so a wait ends by a
  // decision or by its time.
  std::atomic<bool> never_{false};
};

TEST_F(AiAppsCommands, TheStatusObjectAsThePanelReadsIt) {
  start();
  propose_new_pipeline(kPanelOtherApp);
  // Gives the two proposals different times, so that the golden file shows which came first.
  clock_->advance(1000ms);
  propose_morning_change();
  // A call and a pairing waiting for the user, a second apart.
  std::vector<std::thread> askers;
  for (std::string client : {"Zed", "Aider"}) {
    ConsentRequest request;
    request.kind = client == "Zed" ? ConsentKind::call : ConsentKind::pair;
    request.client = client;
    request.tool = "run_flow";
    request.title = "Run the pipeline “Morning”";
    request.preview = "Runs “Morning” now.";
    request.launcher = kPanelLauncher;
    request.covers = {"App names"};
    request.excludes = {"File paths"};
    // Each request has to be in the queue before the clock moves and the next one is made. Without
    // this wait, the order and the times in the golden file would depend on how the threads happen
    // to run.
    const std::size_t before = state_->consents.waiting().size();
    // ask() blocks until somebody decides, hence a thread per request. The request is captured by
    // copy because the loop's own one is gone before the thread ends.
    askers.emplace_back([this, request] { state_->consents.ask(request, kConsentWait, *clock_, never_, [] {}); });
    while (state_->consents.waiting().size() == before) std::this_thread::sleep_for(1ms);
    clock_->advance(1000ms);
  }
  // The status is taken while both requests still wait. The threads are then released and joined
  // before the first ASSERT, because leaving the test with an unjoined thread would end the whole
  // program.
  auto written = parse_json_ordered(command("ai_apps_status"));
  state_->consents.decline_all();
  for (auto& asker : askers) asker.join();
  ASSERT_TRUE(written) << written.error();
  const std::string status = write_json_pretty(*written);
  const auto golden = fs::path(VANTREL_TESTS_DIR) / "mcp_server/fixtures/ai_apps_status.golden.json";
  // A run that rewrites the golden file compares nothing, so it counts as skipped and not as
  // passed.
  if (testing::rewrite_or_expect_golden(golden, status + "\n")) GTEST_SKIP() << "rewrote " << golden;
}

// Gives a null Json when no card has the id, so a test can ask is_null() to see that a card is
// gone.
Json panel_card_of(const Json& status, const std::string& id) {
  for (const auto& card : status["proposals"]) {
    if (card["id"] == id) return card;
  }
  return nullptr;
}

// Reads with the ordered type, which keeps the keys as they were written. The comparisons
// elsewhere in these tests don't see key order, so it is checked through this helper.
std::vector<std::string> panel_keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  const OrderedJson read = parse_json_ordered(text).value();
  for (const auto& [key, value] : read.items()) keys.push_back(key);
  return keys;
}

TEST_F(AiAppsCommands, AChangeIsShownOnTheCanvasMarkedAsItWouldBeStored) {
  start();
  const std::string id = propose_morning_change();
  const std::string text = command("ai_apps_open_change", {{"id", id}});
  EXPECT_EQ(panel_keys_in_order(text),
            (std::vector<std::string>{"id", "client", "workflowId", "pipeline", "nodes", "edges", "lines", "hasCode"}));
  const Json review = Json::parse(text);
  EXPECT_EQ(review["client"], kPanelApp);
  EXPECT_EQ(review["workflowId"], "wf-morning");
  EXPECT_EQ(review["pipeline"], "Morning");
  EXPECT_EQ(review["hasCode"], false);
  // The lines come by kind of change, with additions first, then removals, then changed settings.
  // They use the labels a user sees, "On" and not "days".
  EXPECT_EQ(review["lines"], (Json{"Adds Group", "Removes Talk", "Changes Every day at: On"}));
  const Json& nodes = review["nodes"];
  // Two nodes stay, one is added and one is removed, which makes four: the review lists the
  // removed node as well, though it won't be stored.
  ASSERT_EQ(nodes.size(), 4u);
  // The frame came last in the pipeline and is listed first.
  EXPECT_EQ(nodes[0]["kind"], "group");
  EXPECT_EQ(nodes[0]["state"], "added");
  EXPECT_EQ(nodes[1]["id"], "s-when");
  EXPECT_EQ(nodes[1]["state"], "changed");
  EXPECT_EQ(nodes[1]["changed"], Json{"On"});
  // Both sides are put in the user's words: the blank text reads "(empty)", and "weekdays" takes
  // the label of its option.
  EXPECT_EQ(nodes[1]["details"], Json{"On: (empty) \u2192 Weekdays (Monday to Friday)"});
  EXPECT_EQ(nodes[2]["id"], "s-note");
  EXPECT_EQ(nodes[2]["state"], "same");
  EXPECT_EQ(nodes[2]["details"], Json::array());
  // The removed greeting sat under the kept notice: it is shown clear of it.
  EXPECT_EQ(nodes[3]["id"], "s-bell");
  EXPECT_EQ(nodes[3]["state"], "removed");
  // The bell was stored at 100, 100, across the notice at 150, 120. Its x stays and its y becomes
  // 240, which is 120 below the top of the notice. The position belongs to the review; nothing is
  // stored.
  EXPECT_EQ(nodes[3]["position"], (Json{{"x", 100.0}, {"y", 240.0}}));
  EXPECT_EQ(panel_keys_in_order(write_json(parse_json_ordered(text).value()["nodes"][2])),
            (std::vector<std::string>{"id", "kind", "typeId", "position", "config", "state", "changed", "details"}));
  // The second edge goes with the bell but stays in the list as removed, so the canvas can still
  // draw it.
  EXPECT_EQ(review["edges"], (Json{{{"id", "e1"},
                                    {"fromNode", "s-when"},
                                    {"fromPort", "out"},
                                    {"toNode", "s-note"},
                                    {"toPort", "in"},
                                    {"state", "same"}},
                                   {{"id", "e2"},
                                    {"fromNode", "s-note"},
                                    {"fromPort", "out"},
                                    {"toNode", "s-bell"},
                                    {"toPort", "in"},
                                    {"state", "removed"}}}));
  Json card = panel_card_of(command_json("ai_apps_status"), id);
  EXPECT_EQ(card["opened"], true);
  EXPECT_EQ(card["change"], (Json{{"lines", review["lines"]}, {"pipeline", "Morning"}}));

  // Closing the review gives it a minute at least; an unknown id changes nothing.
  clock_->advance(1'799'000ms);
  EXPECT_EQ(command("ai_apps_close_change", {{"id", "p-unknown"}}), "null");
  EXPECT_EQ(panel_card_of(command_json("ai_apps_status"), id)["opened"], true);
  EXPECT_EQ(command("ai_apps_close_change", {{"id", id}}), "null");
  card = panel_card_of(command_json("ai_apps_status"), id);
  EXPECT_EQ(card["opened"], false);
  EXPECT_EQ(card["expiresMs"], clock_->now_ms() + 60'000);
  EXPECT_EQ(command("ai_apps_open_change", {{"id", "p-unknown"}}), std::string("error ") + kSuggestionNotWaiting);
}

TEST_F(AiAppsCommands, AcceptingStoresItSwitchedOffAndUndoPutsItBack) {
  start();
  const std::string id = propose_morning_change();
  // Taken from the pipeline as built, before anything is accepted. Comparing with it after the
  // undo shows that the graph is back.
  const std::uint64_t before = graph_fingerprint(panel_morning_pipeline());
  const Json summary = command_json("ai_apps_accept_change", {{"id", id}});
  EXPECT_EQ(summary["id"], "wf-morning");
  const Workflow accepted = stored("wf-morning");
  // The pipeline was on before. Accepting a change switches it off until the user switches it on
  // again.
  EXPECT_FALSE(accepted.enabled);
  // Three nodes are left: the trigger with its day, the notice and the new frame.
  EXPECT_EQ(accepted.nodes.size(), 3u);
  for (const auto& node : accepted.nodes) {
    if (node.id == "s-when") {
      EXPECT_EQ(node.config["days"], "weekdays");
    }
    EXPECT_NE(node.id, "s-bell");
  }
  EXPECT_EQ(status_of(id), "accepted");
  const Json answer = answer_of(tool("pipeline_status", {{"id", id}}));
  EXPECT_EQ(answer, (Json{{"id", id},
                          {"note", "Saved and switched off. The user switches it on again in Vantrel."},
                          {"pipeline", "Morning"},
                          {"status", "accepted"}}));
  EXPECT_EQ(command("ai_apps_accept_change", {{"id", id}}), std::string("error ") + kSuggestionNotWaiting);

  // Edited after the acceptance: undo waits until the edit is put back by hand.
  Workflow edited = accepted;
  // A new name is enough to count as an edit, even though the nodes and edges are as they were
  // accepted.
  edited.name = "Evening";
  store(edited);
  EXPECT_EQ(command("ai_apps_undo_change", {{"id", id}}), std::string("error ") + kEditedAfterAccept);
  EXPECT_EQ(stored("wf-morning").name, "Evening");
  // Storing the accepted version again makes undo possible. The check looks at what the pipeline
  // holds now, not at whether somebody once edited it.
  store(accepted);
  const Json restored = command_json("ai_apps_undo_change", {{"id", id}});
  EXPECT_EQ(restored["name"], "Morning");
  const Workflow back = stored("wf-morning");
  EXPECT_EQ(graph_fingerprint(back), before);
  EXPECT_EQ(back.id, "wf-morning");
  EXPECT_EQ(back.created_at, kPanelStart - 5000);
  // Undo brings back the graph and the name but not the switch: the pipeline was on at first and
  // stays off here.
  EXPECT_FALSE(back.enabled);
  EXPECT_EQ(status_of(id), "undone");
  EXPECT_EQ(command("ai_apps_undo_change", {{"id", id}}), std::string("error ") + kNothingToUndo);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"undone", "accepted"}));
}

TEST_F(AiAppsCommands, AChangeOfAPipelineEditedMeanwhileGoesStaleWithANotice) {
  start();
  const std::string id = propose_morning_change();
  Workflow edited = stored("wf-morning");
  // The change doesn't touch the notice, yet an edit to it is enough to make the change no longer
  // fit the pipeline it was made from.
  edited.nodes[1].config["title"] = "Edited in Vantrel";
  store(edited);
  // Trying to open the change is what finds the edit here. The command is refused, and the
  // proposal turns stale in the same step.
  EXPECT_EQ(command("ai_apps_open_change", {{"id", id}}), std::string("error ") + kChangeNoLongerFits);
  EXPECT_EQ(status_of(id), "stale");
  const Json card = panel_card_of(command_json("ai_apps_status"), id);
  // The card stays in the status with outOfDate set, so the user learns why the change is gone. It
  // leaves when it is dismissed.
  EXPECT_EQ(card["outOfDate"], true);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"stale"}));
  // Dismissing the notice takes the card away; the state stays.
  EXPECT_EQ(command("ai_apps_dismiss_proposal", {{"id", id}}), "null");
  EXPECT_TRUE(panel_card_of(command_json("ai_apps_status"), id).is_null());
  EXPECT_EQ(command("ai_apps_dismiss_proposal", {{"id", id}}), std::string("error ") + kSuggestionNotWaiting);
  EXPECT_EQ(status_of(id), "stale");
}

TEST_F(AiAppsCommands, TheStatusMarksAChangeStaleOnceAndLeavesAnOpenedOneAlone) {
  start();
  const std::string id = propose_morning_change();
  // Drops the last edge and stores the result, an edit to the connections alone.
  store([&] {
    Workflow w = stored("wf-morning");
    w.edges.pop_back();
    return w;
  }());
  // Nobody opened this change, so asking for the status is what checks it against the stored
  // pipeline. The status is asked for a second time to show that the log doesn't get another
  // "stale" entry.
  EXPECT_EQ(panel_card_of(command_json("ai_apps_status"), id)["outOfDate"], true);
  command_json("ai_apps_status");
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"stale"}));

  // Another change, opened before its pipeline is edited.
  Workflow second = panel_morning_pipeline();
  second.id = "wf-second";
  store(second);
  auto [handle, change] = read_pipeline("wf-second", kPanelOtherApp);
  change["nodes"][0]["config"]["days"] = "weekdays";
  change["nodes"][1]["config"]["title"] = "Tea";
  const Json proposed = tool("propose_change", {{"pipeline", handle}, {"change", change}}, kPanelOtherApp);
  ASSERT_FALSE(proposed["isError"].get<bool>()) << text_of(proposed);
  // A draft with faults is answered without an id and without isError. This check stops the test
  // with the answer's text before the next line would throw.
  ASSERT_TRUE(answer_of(proposed).contains("id")) << text_of(proposed);
  const std::string opened = answer_of(proposed)["id"].get<std::string>();
  ASSERT_TRUE(command_json("ai_apps_open_change", {{"id", opened}}).is_object());
  // A new name is an edit like the one above, but this change is already open on the canvas. The
  // status must leave it opened and waiting.
  second.name = "Renamed";
  store(second);
  const Json card = panel_card_of(command_json("ai_apps_status"), opened);
  EXPECT_EQ(card["opened"], true);
  EXPECT_FALSE(card.contains("outOfDate"));
  EXPECT_EQ(status_of(opened, kPanelOtherApp), "waiting_for_user");
}

TEST_F(AiAppsCommands, ANewPipelineOpensAsADraftAndFinishingItAddsIt) {
  start();
  const std::string id = propose_new_pipeline();
  const Json first = command_json("ai_apps_open_proposal", {{"id", id}});
  // Opening the proposal again makes a new draft, and the proposal then follows the newer one, as
  // the check on front().draft shows.
  const Json second = command_json("ai_apps_open_proposal", {{"id", id}});
  ASSERT_TRUE(first.contains("id") && second.contains("id"));
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(second["fromApp"], kPanelApp);
  EXPECT_EQ(state_->proposals.proposals.lock()->front().draft, second["id"].get<std::string>());
  // Closing the draft lets the proposal wait on.
  clock_->advance(1'790'000ms);
  // Discarding the draft doesn't settle the proposal. As with a closed review it gets at least a
  // minute more, here exactly 60,000 ms past the clock.
  EXPECT_EQ(command("pipelines_draft_discard", {{"draftId", second["id"]}}), "null");
  EXPECT_EQ(panel_card_of(command_json("ai_apps_status"), id)["expiresMs"], clock_->now_ms() + 60'000);
  const Json third = command_json("ai_apps_open_proposal", {{"id", id}});
  // Finishing the draft is what stores the pipeline and settles the proposal as added. This draft
  // has nothing for the user to bind, so the bindings are empty.
  const Json added = command_json("pipelines_draft_finish", {{"draftId", third["id"]}, {"bindings", Json::object()}});
  EXPECT_EQ(added["name"], "Tea time");
  EXPECT_EQ(answer_of(tool("pipeline_status", {{"id", id}})),
            (Json{{"id", id},
                  {"note", "Saved switched off. The user finishes its settings and switches it on in Vantrel."},
                  {"pipeline", "Tea time"},
                  {"status", "added"}}));
  EXPECT_EQ(command("ai_apps_open_proposal", {{"id", id}}), std::string("error ") + kSuggestionNotWaiting);
  EXPECT_EQ(command("ai_apps_dismiss_proposal", {{"id", id}}), std::string("error ") + kSuggestionNotWaiting);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"added"}));
}

TEST_F(AiAppsCommands, DecidingTwiceAnswersTheSecondTimeThatNothingWaits) {
  start();
  ConsentRequest request;
  request.kind = ConsentKind::call;
  request.client = kPanelApp;
  // The asking thread writes this and the test reads it, hence the atomic. It starts at -1, which
  // stands for no decision yet.
  std::atomic<int> decision{-1};
  std::thread asker(
      [&] { decision = static_cast<int>(state_->consents.ask(request, kConsentWait, *clock_, never_, [] {})); });
  while (state_->consents.waiting().empty()) std::this_thread::sleep_for(1ms);
  // The id is given when the request joins the queue, so the test has to look it up there before
  // it can decide.
  const std::string id = state_->consents.waiting().front().id;
  EXPECT_EQ(command("ai_apps_decide", {{"id", id}, {"allow", true}}), "null");
  // Once the thread is joined, the decision has been written and can be compared.
  asker.join();
  EXPECT_EQ(decision, static_cast<int>(Decision::allowed));
  EXPECT_EQ(command("ai_apps_decide", {{"id", id}, {"allow", false}}), std::string("error ") + kRequestNotWaiting);
}

TEST_F(AiAppsCommands, RevokingTheLastGrantOfAnAppWithdrawsItsProposals) {
  // Claude holds two grants that differ in their launcher, and Cursor holds one. A grant is found
  // by both values, so revoking one of Claude's leaves the other in force.
  start({true,
         {{kPanelApp, kPanelLauncher, kPanelStart, kPanelStart, kCurrentCovers},
          {kPanelApp, kPanelOtherLauncher, kPanelStart, kPanelStart, kCurrentCovers},
          {kPanelOtherApp, kPanelLauncher, kPanelStart, kPanelStart, kCurrentCovers}}});
  const std::string id = propose_new_pipeline();
  const std::string other = propose_new_pipeline(kPanelOtherApp);
  // Two grants are left and Claude still has one of them, so its proposal keeps waiting.
  Json status = command_json("ai_apps_revoke", {{"client", kPanelApp}, {"launcher", kPanelOtherLauncher}});
  EXPECT_EQ(status["grants"].size(), 2u);
  EXPECT_FALSE(panel_card_of(status, id).is_null());
  // With Claude's last grant gone, its proposal is withdrawn and its card leaves the status.
  // Cursor's isn't touched.
  status = command_json("ai_apps_revoke", {{"client", kPanelApp}, {"launcher", kPanelLauncher}});
  EXPECT_EQ(status["grants"], (Json{{{"client", kPanelOtherApp},
                                     {"covers", kCurrentCovers},
                                     {"grantedMs", kPanelStart},
                                     {"lastUsedMs", kPanelStart},
                                     {"launcher", kPanelLauncher}}}));
  EXPECT_TRUE(panel_card_of(status, id).is_null());
  EXPECT_FALSE(panel_card_of(status, other).is_null());
  // The withdrawn proposal is still found in the state even though the page no longer gets a card
  // for it.
  EXPECT_EQ(find_proposal_state(*state_, kPanelApp, id)->first, ProposalState::withdrawn);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"withdrawn"}));
  // The settings file is read again to show that the revocation was saved and isn't just held in
  // memory.
  EXPECT_EQ(load_ai_apps_settings(folder_ / kSettingsFileName).grants.size(), 1u);
}

TEST_F(AiAppsCommands, SwitchingOffWithdrawsEvenWhenTheSwitchCantBeSaved) {
  start();
  const std::string id = propose_new_pipeline();
  // Where ai-apps.json is written first, a folder stands: the save fails.
  fs::create_directory(folder_ / (std::string(kSettingsFileName) + ".tmp"));
  const std::string answer = command("ai_apps_set_enabled", {{"enabled", false}});
  EXPECT_TRUE(answer.starts_with("error ")) << answer;
  // The page must get the error alone, with no status object that might pass for a successful
  // answer.
  EXPECT_EQ(answer.find("\"enabled\""), std::string::npos) << answer;
  // Off wins over a failed save: the switch in memory is off, the listener isn't running and the
  // proposal is withdrawn, although the file still says on.
  EXPECT_FALSE(ai_apps_enabled(*state_));
  EXPECT_FALSE(state_->listener_slot.lock()->running);
  EXPECT_EQ(state_->proposals.proposals.lock()->front().state, ProposalState::withdrawn);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"withdrawn"}));
  // Switching on when the file can't be written changes only the switch.
  EXPECT_TRUE(command("ai_apps_set_enabled", {{"enabled", true}}).starts_with("error "));
  EXPECT_TRUE(ai_apps_enabled(*state_));
  // Switching on depends on the save in a way that switching off doesn't. The switch goes on in
  // memory, but the listener stays stopped.
  EXPECT_FALSE(state_->listener_slot.lock()->running);
  // The file still holds what start() wrote, since neither save went through.
  EXPECT_TRUE(load_ai_apps_settings(folder_ / kSettingsFileName).enabled);
  // Switching on again doesn't bring back the proposal that switching off withdrew.
  EXPECT_EQ(command_json("ai_apps_status")["proposals"], Json::array());
}

TEST_F(AiAppsCommands, TheActivityLogListsAndClears) {
  start();
  propose_new_pipeline();
  const std::string text = command("ai_apps_log");
  const Json list = Json::parse(text);
  ASSERT_EQ(list.size(), 1u);
  // Compared as text, because the order of the keys and the time written as a plain number are
  // part of what is checked. The arguments in the middle are left open.
  EXPECT_TRUE(
      text.starts_with("[{\"tsMs\":1700000000000,\"client\":\"Claude\",\"tool\":\"propose_pipeline\",\"args\":"));
  EXPECT_TRUE(text.ends_with("\"outcome\":\"cardShown\"}]"));
  EXPECT_EQ(command("ai_apps_clear_log"), "null");
  EXPECT_EQ(command("ai_apps_log"), "[]");
  // Clearing has to reach the file as well, or the entries would be back at the next load.
  EXPECT_TRUE(load_activity_log(folder_ / kActivityLogFileName).empty());
}

TEST_F(AiAppsCommands, CopyingTheSettingsPutsTheSnippetOrTheCommandLineOnTheClipboard) {
  // The path holds a space, so the command line has to quote it for the shell. The JSON snippet
  // carries the same path without such quotes.
  start({true, {}}, "/opt/My Vantrel/vantrel");
  EXPECT_EQ(command("ai_apps_copy_config", {{"claudeCode", true}}), "null");
  EXPECT_EQ(app_.clipboard_.read_text(), "claude mcp add -s user vantrel -- '/opt/My Vantrel/vantrel' --mcp");
  // Leaving out claudeCode means the same as false: both put the JSON snippet on the clipboard.
  for (const Json& args : {Json{{"claudeCode", false}}, Json::object()}) {
    EXPECT_EQ(command("ai_apps_copy_config", args), "null");
    EXPECT_EQ(app_.clipboard_.read_text(),
              "{\n  \"mcpServers\": {\n    \"vantrel\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
              "      \"command\": \"/opt/My Vantrel/vantrel\"\n    }\n  }\n}");
  }
  const Json status = command_json("ai_apps_status");
  EXPECT_EQ(status["configSnippet"], app_.clipboard_.read_text());
}

TEST_F(AiAppsCommands, AProgramPathThatIsNoTextStandsAsVantrel) {
  // A path on Linux may hold almost any bytes, but FF and FE never occur in UTF-8, so this one
  // can't be written as JSON text. The command line and the snippet both fall back to the name
  // "Vantrel".
  start({true, {}}, "/opt/\xff\xfe/vantrel");
  EXPECT_EQ(command("ai_apps_copy_config", {{"claudeCode", true}}), "null");
  EXPECT_EQ(app_.clipboard_.read_text(), "claude mcp add -s user vantrel -- 'Vantrel' --mcp");
  EXPECT_NE(command_json("ai_apps_status")["configSnippet"].get<std::string>().find("\"command\": \"Vantrel\""),
            std::string::npos);
}

TEST(ClaudeCodeCommand, AShellSplitsItIntoTheNineWordsWhateverThePathHolds) {
  // Python's shlex splits by the quoting rules of a POSIX shell without expanding anything. The
  // words come back as a JSON list on one line, which a single read_line() can take.
  constexpr char kSplit[] = "import json, shlex, sys; print(json.dumps(shlex.split(sys.argv[1])))";
  for (const std::string path : {"/opt/vantrel/vantrel", "/home/o'brien/bin/vantrel", "/opt/My Apps/vantrel",
                                 "/tmp/$(x)/vantrel", "/tmp/`id`/van'trel", "Vantrel"}) {
    // The whole command goes to Python as one argument with no shell in between, so it is split
    // once, by shlex.
    auto python = testing::ChildProcess::start({"python3", "-c", kSplit, claude_code_command(path)});
    ASSERT_TRUE(python);
    auto line = python->read_line();
    ASSERT_TRUE(line) << path;
    EXPECT_EQ(Json::parse(*line), (Json{"claude", "mcp", "add", "-s", "user", "vantrel", "--", path, "--mcp"})) << path;
  }
  // Inside single quotes a shell gives no character a special meaning, so a quote in the path has
  // to close them, stand escaped on its own and open them again: /a'b becomes '/a'\''b'.
  EXPECT_EQ(claude_code_command("/a'b"), "claude mcp add -s user vantrel -- '/a'\\''b' --mcp");
}

TEST(DescribeSettingValue, ShowsWhatTheUserWouldRead) {
  const nodes::NodeSpec* daily = nodes::node_catalogue()->find("local.schedule.daily");
  ASSERT_NE(daily, nullptr);
  const Json empty_text = "  ", null_value = nullptr, weekdays = "weekdays", unknown = "someday",
             lines = "two\n  lines\tin one", number = 1.5, list = Json::array({"a", 1}),
             long_text = std::string(70, 'x');
  // A pointer, so that a setting which is missing altogether (nullptr) can be told from one that
  // holds a JSON null.
  struct Case {
    const Json* value;
    std::string want;
  };
  // Blank text counts as empty, and runs of spaces, tabs and line breaks shrink to one space. A
  // text of 70 letters is cut to 59 and an ellipsis, 60 characters in all. A value that is no
  // option of the setting is shown as it is.
  const std::vector<Case> cases = {
      {nullptr, "(empty)"},
      {&null_value, "(empty)"},
      {&empty_text, "(empty)"},
      {&weekdays, "Weekdays (Monday to Friday)"},
      {&unknown, "someday"},
      {&lines, "two lines in one"},
      {&number, "1.5"},
      {&list, "[\"a\",1]"},
      {&long_text, std::string(59, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_setting_value(daily, "days", c.value), c.want) << (c.value ? c.value->dump() : "none");
  }
  // Without a step to look in there are no option labels, so the stored value itself is shown.
  EXPECT_EQ(describe_setting_value(nullptr, "days", &weekdays), "weekdays");
}

// Builds a node as an app sends it in a draft. It has no position, which a draft may leave out.
Json daily_step(std::string id, std::string type, Json config = Json::object()) {
  return {{"id", std::move(id)}, {"typeId", std::move(type)}, {"config", std::move(config)}};
}

TEST_F(AiAppsCommands, ANewPipelineCardCountsItsStepsAndLeavesOutBoxesNotesAndFrames) {
  start();
  Json nodes = Json::array({daily_step("when", "local.schedule.every", {{"every", 1}, {"unit", "hours"}})});
  Json edges = Json::array();
  std::string before = "when";
  // Chains twelve steps behind the trigger, which makes thirteen. The last one speaks and the
  // others show a notice, so the step left off the list differs from its neighbours.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "say" + std::to_string(i);
    nodes.push_back(daily_step(id, i == 11 ? "local.notify.speak" : "local.notify.desktop",
                               i == 11 ? Json{{"text", "Done"}} : Json{{"title", "Step"}}));
    edges.push_back({{"fromNode", before}, {"fromPort", "out"}, {"toNode", id}, {"toPort", "in"}});
    before = id;
  }
  // The note and the frame have no edges and don't count as steps. If they did, there would be
  // fifteen.
  nodes.push_back(daily_step("memo", "core.note", {{"text", "Why"}}));
  nodes.push_back(daily_step("box", "core.group", {{"title", "Later"}}));
  const Json result =
      tool("propose_pipeline", {{"pipeline", {{"name", "Thirteen"}, {"nodes", nodes}, {"edges", edges}}}});
  ASSERT_FALSE(result["isError"].get<bool>()) << text_of(result);
  const Json answer = answer_of(result);
  // Twelve names and a closing line make thirteen entries. The schedule is entry 0 and say10 is
  // entry 11, so the spoken step is the one behind "and 1 more".
  ASSERT_EQ(answer["steps"].size(), 13u);
  EXPECT_EQ(answer["steps"][0], "Schedule");
  EXPECT_EQ(answer["steps"][11], "Desktop notification");
  EXPECT_EQ(answer["steps"][12], "\u2026 and 1 more");
  EXPECT_EQ(answer["status"], "waiting_for_user");
  EXPECT_EQ(answer["note"], kPipelineCardNote);
  EXPECT_EQ(answer["user_binds"], Json::array());
  const Json card = panel_card_of(command_json("ai_apps_status"), answer["id"].get<std::string>());
  // The card holds the same twelve names but gives the rest as a number in moreSteps, not as a
  // thirteenth line.
  EXPECT_EQ(card["steps"].size(), 12u);
  EXPECT_EQ(card["moreSteps"], 1);
  EXPECT_EQ(card["name"], "Thirteen");
  EXPECT_EQ(status_of(answer["id"].get<std::string>()), "waiting_for_user");
  // Another app gets the same error as for an id that doesn't exist, so it can't learn of this
  // proposal.
  EXPECT_EQ(status_of(answer["id"].get<std::string>(), kPanelOtherApp), std::string("error ") + kNoSuchProposal);

  // One waiting per app; the draft a check refuses is answered, not queued.
  const Json again = tool("propose_pipeline", {{"pipeline", {{"name", "Again"}, {"nodes", nodes}, {"edges", edges}}}});
  EXPECT_EQ(text_of(again), kAlreadyWaiting);
  const Json broken =
      tool("propose_pipeline", {{"pipeline", {{"name", "Broken"}, {"nodes", Json::array()}}}}, kPanelOtherApp);
  // A draft with faults is a proper answer with ok set to false, so the app can mend it and try
  // again. The log still records it as failed, and no card is added.
  EXPECT_FALSE(broken["isError"].get<bool>());
  EXPECT_EQ(answer_of(broken)["ok"], false);
  EXPECT_EQ(log().front().outcome, ActivityOutcome::failed);
  EXPECT_EQ(command_json("ai_apps_status")["proposals"].size(), 1u);
}

TEST_F(AiAppsCommands, AChangeIsRefusedWithTheSentenceForWhatIsWrong) {
  start();
  store(panel_morning_pipeline());
  auto [handle, shown] = read_pipeline("wf-morning");
  shown["nodes"][0]["config"]["days"] = "weekdays";
  const Json change = shown;
  // Marks an answer that wasn't refused with "answered ", so it can't be mistaken for a refusal.
  // The prefix has nine characters, which the substr(9) below takes off to get at the JSON.
  auto refused = [&](const Json& arguments, std::string_view app = kPanelApp) {
    const Json result = tool("propose_change", arguments, app);
    return result["isError"].get<bool>() ? text_of(result) : "answered " + text_of(result);
  };
  EXPECT_EQ(refused({{"change", change}}), "“pipeline” is missing.");
  EXPECT_EQ(refused({{"pipeline", "h-made-up"}, {"change", change}}), kInvalidHandle);
  // The handle is a good one but belongs to the other app's read. The refusal is the same as for a
  // handle that was made up.
  EXPECT_EQ(refused({{"pipeline", handle}, {"change", change}}, kPanelOtherApp), kInvalidHandle);
  EXPECT_EQ(refused({{"pipeline", handle}}), "“change” is missing: send the draft as an object.");
  Json renamed = change;
  renamed["name"] = "Evening";
  const Json answer = Json::parse(refused({{"pipeline", handle}, {"change", renamed}}).substr(9));
  // A rename is a fault in the draft, so it comes back in the list of errors and not as a refused
  // call.
  EXPECT_EQ(answer["errors"], Json{"“name” must stay “Morning”: a change can't rename the pipeline."});
  EXPECT_EQ(log().front().outcome, ActivityOutcome::failed);

  // Sent back as shown (the day it still lacks set to what it is): nothing would change.
  Json same = change;
  // A missing key and the stored blank day count as the same value. Nothing differs from the
  // stored pipeline, so there is nothing to propose.
  same["nodes"][0]["config"].erase("days");
  EXPECT_EQ(refused({{"pipeline", handle}, {"change", same}}), kNothingWouldChange);

  // The pipeline changes after the read was handed out. The app's draft rests on the old state and
  // is refused until the app reads again.
  Workflow edited = stored("wf-morning");
  edited.nodes[1].config["title"] = "Edited";
  store(edited);
  EXPECT_EQ(refused({{"pipeline", handle}, {"change", change}}), kPipelineChangedSinceRead);
  {
    // The block gives the access back before the next tool call goes to the store.
    auto access = pipelines_->store->access();
    ASSERT_TRUE(access);
    ASSERT_TRUE(delete_workflow(access->db(), "wf-morning"));
  }
  EXPECT_EQ(refused({{"pipeline", handle}, {"change", change}}), kPipelineNoLongerExists);

  store(panel_morning_pipeline());
  auto [fresh, again] = read_pipeline("wf-morning");
  again["nodes"][0]["config"]["days"] = "weekdays";
  // The clock moves by exactly the time a read is kept, and that is already too late: the handle
  // holds for less than kReadKeptMs. The change itself would be good.
  clock_->advance(std::chrono::milliseconds(kReadKeptMs));
  EXPECT_EQ(refused({{"pipeline", fresh}, {"change", again}}), kInvalidHandle);
}

// Each fault of a change is said once: a repeated id by the check of the
// sent pipeline where it sees it, by the change's own rule where that check
// refused the first of the two nodes for something else.
TEST_F(AiAppsCommands, AChangeSaysEachFaultOnce) {
  start();
  store(panel_morning_pipeline());
  auto [handle, shown] = read_pipeline("wf-morning");
  shown["nodes"][0]["config"]["days"] = "weekdays";
  const Json speak = {{"id", "speak"}, {"typeId", "local.notify.speak"}, {"config", {{"text", "Hello"}}}};
  // The edit works on a copy of the pipeline as shown, and the errors must match in number, order
  // and wording.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"a kept node sent twice",
       [](Json& change) { change["nodes"].push_back(change["nodes"][0]); },
       {"Node `n1`: two nodes have this id."}},
      {"a new node sent twice",
       [&](Json& change) {
         change["nodes"].push_back(speak);
         change["nodes"].push_back(speak);
       },
       {"Node `speak`: two nodes have this id."}},
      {"the first of the two is of no step Vantrel has",
       [&](Json& change) {
         Json unknown = speak;
         unknown["typeId"] = "made.up";
         change["nodes"].push_back(unknown);
         change["nodes"].push_back(speak);
       },
       {"Node `speak`: Vantrel has no step \u201cmade.up\u201d that AI apps can use (list_step_types shows them).",
        "Node `speak` appears twice; give each node its own id."}},
  };
  for (const auto& c : cases) {
    // A new copy per case, so the faults don't add up. The handle serves for them all: a draft
    // that was turned down doesn't use up the read.
    Json change = shown;
    c.edit(change);
    const Json result = tool("propose_change", {{"pipeline", handle}, {"change", change}});
    // Faults in the draft come as an answer with errors, so isError must be false before they can
    // be read.
    ASSERT_FALSE(result["isError"].get<bool>()) << c.what << ": " << text_of(result);
    EXPECT_EQ(answer_of(result)["errors"], Json(c.errors)) << c.what;
  }
}

TEST_F(AiAppsCommands, AProposedChangeAnswersWhatTheCardShows) {
  start();
  store(panel_morning_pipeline());
  auto [handle, change] = read_pipeline("wf-morning");
  change["nodes"][0]["config"]["days"] = "weekdays";
  const Json result = tool("propose_change", {{"pipeline", handle}, {"change", change}});
  ASSERT_FALSE(result["isError"].get<bool>()) << text_of(result);
  const Json answer = answer_of(result);
  // The id is taken from the answer itself. Everything else is compared in full, so an added or
  // missing field fails the test.
  EXPECT_EQ(answer, (Json{{"changes", {"Changes Every day at: On"}},
                          {"id", answer["id"]},
                          {"note", kChangeCardNote},
                          {"pipeline", "Morning"},
                          {"status", "waiting_for_user"}}));
  EXPECT_EQ(log().front().outcome, ActivityOutcome::card_shown);
  // A second change to the same pipeline waits its turn, from any app.
  auto [other_handle, other] = read_pipeline("wf-morning", kPanelOtherApp);
  // The other app may read the pipeline and its draft is a different one, but one change per
  // pipeline can wait at a time.
  other["nodes"][0]["config"]["days"] = "mon";
  EXPECT_EQ(text_of(tool("propose_change", {{"pipeline", other_handle}, {"change", other}}, kPanelOtherApp)),
            kChangeAlreadyWaiting);
}

// Adds what the action tools work on: a snapshot of running apps, the actions and the history.
// HOME points into the temporary folder for the length of a test, so that lookups which go by HOME
// don't meet the startup items and caches of whoever runs it.
class ProposedActions : public AiAppsCommands {
 protected:
  void SetUp() override {
    AiAppsCommands::SetUp();
    states_->manage(latest_);
    states_->manage(actions_);
    states_->manage(std::make_shared<history::History>());
    const char* home = std::getenv("HOME");
    // Copied into a string at once, because the setenv below may make the pointer from getenv
    // invalid. The optional stays empty when HOME wasn't set, so TearDown knows to unset it and
    // not to leave it blank.
    if (home) home_ = home;
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    fs::create_directories(dir_.path() / "home");
    // Comes last, when the registry holds what the tools look up and HOME already points at the
    // temporary folder.
    start();
  }
  void TearDown() override {
    // The base stops the state and the scheduler first, while HOME still points into the temporary
    // folder. After that the old value comes back for the tests that follow.
    AiAppsCommands::TearDown();
    if (home_) {
      ::setenv("HOME", home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Twelve busy apps, then an idle one whose key isn't its name.
  void sample() {
    collectors::MonitorSnapshot snapshot;
    snapshot.timestamp_ms = clock_->now_ms();
    for (int i = 0; i < 12; ++i) {
      collectors::AppEntry app;
      app.id = "busy" + std::to_string(i);
      app.name = "Busy " + std::to_string(i);
      // Loads run from 50 to 61 percent, and the idle app below gets no load or memory set. A
      // lookup that went by load would meet these twelve first.
      app.cpu_percent = 50.0f + static_cast<float>(i);
      app.memory_bytes = 1'000'000'000ULL + static_cast<std::uint64_t>(i);
      app.process_count = 1;
      snapshot.apps.push_back(app);
    }
    collectors::AppEntry idle;
    // The key differs from the name on purpose, so the test shows that the name is what finds the
    // app.
    idle.id = "q9";
    idle.name = "Quiet Helper";
    idle.process_count = 1;
    snapshot.apps.push_back(idle);
    *latest_->snapshot.lock() = std::move(snapshot);
  }

  std::shared_ptr<collectors::LatestSnapshot> latest_ = std::make_shared<collectors::LatestSnapshot>();
  std::shared_ptr<actions::Actions> actions_ = std::make_shared<actions::Actions>();
  std::optional<std::string> home_;
};

TEST_F(ProposedActions, AnAppNamedExactlyIsOfferedEvenWhenIdle) {
  // The snapshot has to be in place before the first proposal, since the names are looked up in
  // it.
  sample();
  auto propose = [&](Json arguments) { return tool("propose_action", arguments); };
  // The kind is judged before the target: "x" is no running app either, but the answer is about
  // the kind.
  EXPECT_EQ(text_of(propose({{"kind", "kill"}, {"target", "x"}, {"reason", "y"}})), kBadActionKind);
  // A target made of spaces counts as missing.
  EXPECT_EQ(text_of(propose({{"kind", "quit_app"}, {"target", "  "}, {"reason", "y"}})), "“target” is missing.");
  EXPECT_EQ(text_of(propose({{"kind", "quit_app"}, {"target", "Nobody"}, {"reason", "y"}})),
            "No running app is called “Nobody”.");
  // The name belongs to a running app, but the kind decides where it is looked up. Among startup
  // items, and below among caches, there is nothing called that.
  EXPECT_EQ(text_of(propose({{"kind", "turn_off_startup_item"}, {"target", "Quiet Helper"}, {"reason", "y"}})),
            "No startup item called “Quiet Helper” is turned on.");
  EXPECT_EQ(text_of(propose({{"kind", "clear_cache"}, {"target", "Quiet Helper"}, {"reason", "y"}})),
            "Vantrel doesn't know a cache called “Quiet Helper”, or it's too small to be worth clearing.");
  // Drops the events sent so far, so the one counted below can only come from the next proposal.
  app_.clear_events();
  // Spaces around the name and the case of its letters don't matter. The title then uses the app's
  // own spelling, "Quiet Helper".
  const Json result = propose({{"kind", "quit_app"}, {"target", " quiet HELPER "}, {"reason", "It's idle."}});
  ASSERT_FALSE(result["isError"].get<bool>()) << text_of(result);
  const Json answer = answer_of(result);
  EXPECT_EQ(answer["status"], "waiting_for_user");
  // The field is there and null when the action can be offered.
  EXPECT_EQ(answer["refused_because"], nullptr);
  EXPECT_EQ(answer["note"], kActionCardNote);
  EXPECT_EQ(answer["title"], "Quit Quiet Helper");
  EXPECT_EQ(log().front().outcome, ActivityOutcome::card_shown);
  const auto events = app_.events_now();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "actions_external");
  const Json card = Json::parse(events[0].payload);
  // The card sent to the page and the answer to the app carry the same id, which ties the user's
  // decision to what the app asks about later.
  EXPECT_EQ(card["id"], answer["id"]);
  EXPECT_EQ(card["reason"], "It's idle.");
  EXPECT_EQ(card["from"], kPanelApp);
  const Json status = answer_of(tool("action_status", {{"id", answer["id"]}}));
  EXPECT_EQ(status["status"], "waiting_for_user");
  // Another app doesn't get an error here but the status "unknown_or_expired", which doesn't tell
  // it whether the id exists.
  EXPECT_EQ(answer_of(tool("action_status", {{"id", answer["id"]}}, kPanelOtherApp))["status"], "unknown_or_expired");
}

}  // namespace
}  // namespace vantrel::mcp_server
