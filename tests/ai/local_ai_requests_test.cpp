/*
 * Drives call_local_ai through a loopback exchange with a double of Ollama: cancelling, the one
 * retry around a server restart, and what the queue reports to the page. Requests run on threads
 * of their own, so the test body can hold a chat, set a fault and release it while the call waits.
 * Two kinds of time are in play: progress of the threads is polled in real time, while the queue's
 * stamps and the pause before the retry follow the fake clock, which the test moves itself.
 */
#include "ai/local_ai_requests.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "base/task_pool.hpp"
#include "commands/commands.hpp"
#include "pipelines/engine/waiting_steps.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/ollama_double.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/page_commands.hpp"

namespace vantrel::ai {
namespace {

using Answer = std::expected<Json, std::string>;

using namespace std::chrono_literals;

// Waits (in real time) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // At most 500 sleeps of 10 ms, about 5 s; the check after the loop also counts a condition that
  // came true during the last sleep.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class LocalAiRequestsTest : public ::testing::Test {
 protected:
  LocalAiRequestsTest() {
    ::unsetenv("OLLAMA_HOST");
    // With OLLAMA_HOST unset and no address saved, requests go to localhost:11434, and this route
    // turns them to the double's own port.
    testing::route_host("localhost", 11434, double_.port(), "");
    double_.answer_with([](const Json&) { return R"({"summary": "ok"})"; });
    app_.manage(ai_);
    ai_->queue->clock = [this] { return clock_.now_ms(); };
  }
  ~LocalAiRequestsTest() override {
    double_.release_chats();
    testing::clear_routes();
  }

  // A run with one local-AI step, on a run thread of its own; the run's row
  // ends with it unless `keep_row`.
  std::future<Answer> ask_in_run(std::string run, bool keep_row = false) {
    // A future from std::async waits for its thread when destroyed, so a run can't outlive the
    // fixture it captures.
    return std::async(std::launch::async, [this, run, keep_row] {
      const std::uint64_t now = clock_.now_ms();
      set_ai_step_context(AiStepContext{run, "p1", "Inbox digest", "Schedule", "Summarise", {}, now, now});
      auto answer = call_local_ai(*ai_, clock_, Json{{"system", "s"}, {"prompt", "p"}, {"format", nullptr}});
      set_ai_step_context(std::nullopt);
      if (!keep_row) end_ai_queue_row(*ai_->queue, run, true);
      return answer;
    });
  }
  commands::Answer call(std::string name, std::string_view args) {
    return testing::call_page_command(app_, std::move(name), *parse_json(args));
  }

  testing::TempDir dir_;
  testing::OllamaDouble double_;
  testing::FakeClock clock_;
  testing::FakeApp app_;
  // Must stay below dir_ and app_: the initialiser reads the first, and the callback emits through
  // the second.
  std::shared_ptr<Ai> ai_ =
      load_ai_state(dir_.path(), [this](const AiQueueSnapshot& s) { emit_ai_queue_changed(app_, s); });
};

TEST_F(LocalAiRequestsTest, CancelMidRequestEndsTheExchangeWhileCommandsStillAnswer) {
  double_.hold_chats(true);
  auto answer = ask_in_run("run-1");
  ASSERT_TRUE(eventually([&] { return double_.chats().size() == 1; }));

  // The model call waits; the page's commands don't.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("ai_set_settings", R"({"ollamaUrl": null, "model": "llama3.2:3b"})"), commands::Answer(Json()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  {
    // The queue's mutex covers the mark alone; the braces free it before the wait for the run's
    // thread.
    std::lock_guard held(ai_->queue->mutex);
    mark_ai_run(*ai_->queue, "run-1", kMarkCancelled, clock_.now_ms());
  }
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), Answer(std::unexpected("Cancelled")));
  // The cancel must end the HTTP exchange too, not just the caller's wait; the double may notice a
  // little later, hence the polling.
  EXPECT_TRUE(eventually([&] { return double_.chats_abandoned() == 1; }));
}

TEST_F(LocalAiRequestsTest, AFailureDuringARestartIsTriedOnceMore) {
  double_.hold_chats(true);
  auto answer = ask_in_run("run-1");
  ASSERT_TRUE(eventually([&] { return double_.chats().size() == 1; }));
  ai_->restarts = 1;  // the server is being restarted under the request
  // Set while the chat is still held, so that the release lets the first attempt fail with this
  // fault.
  double_.set_fault(testing::OllamaFault::server_error_html);
  double_.release_chats();
  // The call has now taken the failure and is pausing on the fake clock; clearing the fault any
  // earlier could let the first attempt succeed.
  ASSERT_TRUE(clock_.wait_for_waits_begun(1));
  double_.set_fault(testing::OllamaFault::none);
  double_.hold_chats(false);
  // Changed before the clock moves, so that the call finds the restart finished when its pause
  // ends.
  ai_->restarts = 2;
  clock_.advance(500ms);
  EXPECT_EQ(answer.get(), Answer(Json{{"summary", "ok"}}));
  EXPECT_EQ(double_.chats().size(), 2u);

  // Without a restart in between, the failure is the answer.
  double_.set_fault(testing::OllamaFault::server_error_html);
  EXPECT_EQ(ask_in_run("run-2").get(), Answer(std::unexpected("HTTP 500 Internal Server Error")));
}

TEST_F(LocalAiRequestsTest, QueueChangesGoOnlyToTheMainWindow) {
  // The row is kept, so the last event still lists the run with its step done.
  ASSERT_TRUE(ask_in_run("run-1", true).get());
  auto events = app_.events_now();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event.event, "ai_queue_changed");
    EXPECT_EQ(event.to, "main");
  }
  auto last = *parse_json(events.back().payload);
  EXPECT_EQ(last["runs"][0]["steps"], Json::parse(R"([{"name": "Summarise", "state": "done"}])"));
  EXPECT_EQ(last["runs"][0]["pipeline"], "Inbox digest");
}

TEST_F(LocalAiRequestsTest, ANodeTestOutsideARunWaitsInTheAnonymousLine) {
  double_.hold_chats(true);
  // No step context is set on this thread, so the request is listed under "you" and not under
  // "runs".
  auto answer = std::async(std::launch::async, [this] {
    return call_local_ai(*ai_, clock_, Json{{"system", "s"}, {"prompt", "p"}});
  });
  ASSERT_TRUE(eventually([&] { return double_.chats().size() == 1; }));
  auto payload = *parse_json(app_.events_now().back().payload);
  EXPECT_EQ(payload["you"], Json::parse(R"([{"label": "Test this node", "working": true}])"));
  double_.release_chats();
  EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace vantrel::ai
