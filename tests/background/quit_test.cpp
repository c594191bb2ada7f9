// Quitting while a run's step, a trigger check and the run console's ticker
// are under way: quitting waits for none of them, and nothing they do after
// it reaches the application.
#include "background/setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ai/ai_state.hpp"
#include "ai/local_chat.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/engine/console.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "platform/app_link.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/ollama_double.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::GraphBuilder;

// The step quitting comes in the middle of: it says it began, waits until the
// test lets it go, then copies to the clipboard.
struct StepGate {
  std::promise<void> began;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};
std::atomic<StepGate*> step_gate{nullptr};

std::expected<StepOutput, nodes::StepError> held_step(RunContext& context, const Json&, const Json& input) {
  StepGate* gate = step_gate.load();
  std::shared_future<void> released = gate->released;
  gate->began.set_value();
  released.wait();
  if (auto copied = context.host->clipboard_write("copied after the quit"); !copied) {
    return std::unexpected(nodes::step_problem(copied.error()));
  }
  return StepOutput{StepOutput::Output{input}};
}

std::shared_ptr<const nodes::NodeCatalogue> kinds_with_a_held_step() {
  auto kinds = std::make_shared<nodes::NodeCatalogue>(*testing::fake_kinds());
  nodes::NodeSpec held = nodes::build_node_spec("test.held", "Held step", NodeKind::action);
  held.run = held_step;
  kinds->types.push_back(std::move(held));
  return kinds;
}

// In real time, for threads the fake clock doesn't drive; a minute is far
// past what any of them takes.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> console_texts(RunConsole& console, std::string_view pipeline_id) {
  std::vector<std::string> texts;
  for (const auto& line : console_entries_for(console, pipeline_id)) texts.push_back(line.text);
  return texts;
}

bool has_text_starting(const std::vector<std::string>& texts, std::string_view start) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(start); });
}

std::size_t count_texts(const std::vector<std::string>& texts, std::string_view text) {
  return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(QuitMidFlight, RunsChecksAndTheConsoleGoOnButReachNothingOnceQuittingLetTheApplicationGo) {
  testing::TempDir home;
  auto clock = std::make_shared<testing::FakeClock>();
  auto app = std::make_unique<testing::FakeApp>();
  auto link = std::make_shared<platform::AppLink>(app.get());
  // Also when a check below fails: nothing reaches the application once it goes.
  struct CutFirst {
    platform::AppLink& link;
    ~CutFirst() { link.cut(); }
  } cut_first{*link};
  StepGate gate;
  step_gate = &gate;

  // As the setup step keeps it: in the application's states.
  SecretStore secrets(std::make_shared<Keychain>(std::make_shared<testing::FakeSecretBackend>()));
  app->manage(std::make_shared<Pipelines>(start_pipelines(
      {home.path() / "data", secrets, clock, app.get(), kinds_with_a_held_step(), nullptr, link})));
  auto p = app->states().get<Pipelines>();
  ASSERT_TRUE(p->start->wait_until_done(60s));

  const Workflow held = GraphBuilder("11111111111111111111111111111111", "Held")
                            .trigger("t")
                            .node("held", "test.held")
                            .edge("t", "held")
                            .build();
  const Workflow polled = GraphBuilder("22222222222222222222222222222222", "Polled")
                              .node("t", "test.poll_thread", {{"intervalMs", 3'600'000}}, NodeKind::trigger)
                              .node("pass", "test.pass")
                              .edge("t", "pass")
                              .build();
  std::promise<void> check_answers;
  const std::string check_key = trigger_key(polled.id, "t");
  testing::forget_fake_triggers();
  testing::plan_checks(check_key, {testing::FakeCheck{std::vector<Json>{Json{{"n", 1}}}, std::nullopt,
                                                      check_answers.get_future().share()}});
  {
    auto access = p->store->access();
    ASSERT_TRUE(access) << access.error();
    for (const Workflow& workflow : {held, polled}) ASSERT_TRUE(save_workflow(access->db(), workflow));
  }
  reschedule_pipelines(*p);
  send_to_scheduler(*p, SchedulerMessage{SchedulerMessage::CheckPipeline{polled.id}});
  send_to_scheduler(*p, SchedulerMessage{SchedulerMessage::RunNow{held}});
  ASSERT_EQ(gate.began.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return testing::fake_checks(check_key).size() == 1; })) << "the check";

  // The ticker marks the step that takes long, to the page.
  const std::string after_30s = "Held step is still running after 30 s";
  clock->advance(30s);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : app->events_now()) {
      if (e.event == kConsoleEvent && e.payload.find(after_30s) != std::string::npos) return true;
    }
    return false;
  })) << "the ticker's line on the page";

  stop_services(*app, *link);
  const std::size_t sent = app->events_now().size();

  // Each goes on: the ticker marks the step again, the check starts its run,
  // the step ends. Their lines are kept; none reaches the application.
  clock->advance(30s);
  RunConsole& console = *p->engine.console;
  ASSERT_TRUE(eventually([&] {
    return count_texts(console_texts(console, held.id), "Held step is still running after 1 min") == 1;
  })) << "the ticker's second line";
  check_answers.set_value();
  ASSERT_TRUE(eventually([&] { return has_text_starting(console_texts(console, polled.id), "Run finished"); }))
      << "the checked pipeline's run";
  gate.release.set_value();
  ASSERT_TRUE(eventually([&] {
    const auto texts = console_texts(console, held.id);
    return has_text_starting(texts, "Run failed") || has_text_starting(texts, "Run finished");
  })) << "the held run's end";

  EXPECT_EQ(app->events_now().size(), sent);
  EXPECT_EQ(app->clipboard_.change_count(), 0);
  const auto held_lines = console_texts(console, held.id);
  EXPECT_TRUE(has_text_starting(held_lines, std::string("Held step failed: ") + nodes::kShuttingDown))
      << ::testing::PrintToString(held_lines);
  p.reset();
  app.reset();
  step_gate = nullptr;
}

// A chat answer keeps the AI turn for its follow-up, and a thread of its own
// lets it go a few seconds later; quitting doesn't wait for it, so the AI
// state may be gone by then.
TEST(QuitMidFlight, AChatsKeptTurnLetGoOnceTheAiStateWentDoesNothing) {
  testing::TempDir home;
  testing::OllamaDouble ollama;
  ollama.answer_with([](const Json&) { return std::string("Chrome uses most."); });
  auto clock = std::make_shared<testing::FakeClock>();
  auto queue_changes = std::make_shared<std::atomic<int>>(0);
  auto ai = ai::load_ai_state(home.path(), [queue_changes](const ai::AiQueueSnapshot&) { ++*queue_changes; });
  ai->clock = clock;
  ASSERT_TRUE(ai::change_ai_settings(*ai, [&](ai::AiSettings& s) { s.ollama_url = ollama.url(); }));

  std::vector<std::string> ends;
  ai::run_local_chat_turn(
      *ai, {"t1", {{"user", "What is busy?"}}, true},
      [] { return std::expected<std::string, std::string>("Be brief."); },
      [&](const ai::AiChatEvent& event) {
        if (event.done) ends.push_back(event.error_kind.value_or("answered"));
      });
  ASSERT_EQ(ends, std::vector<std::string>{"answered"});
  ASSERT_TRUE(ai->held_turn->lock()->has_value());
  ASSERT_TRUE(clock->wait_for_waiters(1)) << "the release's wait";

  // The state goes, and its kept turn with it; the release's thread still waits.
  const std::shared_ptr<ai::AiQueue> queue = ai->queue;
  ai.reset();
  ASSERT_EQ(clock.use_count(), 2);
  const int changes = queue_changes->load();
  clock->advance(ai::kHeldTurnFor);
  ASSERT_TRUE(eventually([&] { return clock.use_count() == 1; })) << "the release's thread";
  EXPECT_EQ(queue_changes->load(), changes);
  std::lock_guard held(queue->mutex);
  EXPECT_FALSE(queue->turn);
  EXPECT_TRUE(queue->anonymous.empty());
}

}  // namespace
}  // namespace vantrel
