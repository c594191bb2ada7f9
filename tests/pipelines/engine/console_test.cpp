/*
 * Checks the console by itself, with no engine behind it: lines are pushed directly, watched runs
 * are written into its state by hand, and add_stall_lines is told what time it is. Only the ticker
 * test needs a thread and the fake clock.
 */
#include "pipelines/engine/console.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, RoundsUpToWholeSecondsAndShowsTheLargestUnits) {
  // Part seconds round up first, so 59'001 becomes 60 s and then 1 min. From an hour on the
  // seconds are dropped: 3'659'000 is 1 h 0 min 59 s and shows as 1 h. Hours are the largest unit,
  // so 90'000'000 stays 25 h.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 s"},           {1, "1 s"},         {59'000, "59 s"},        {59'001, "1 min"},
      {90'000, "1 min 30 s"}, {3'599'001, "1 h"}, {3'659'000, "1 h"},      {3'660'000, "1 h 1 min"},
      {5'400'000, "1 h 30 min"}, {90'000'000, "25 h"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(duration_text(ms), text) << ms;
}

TEST(RunConsole, KeepsTheNewestThousandLinesOfEachPipeline) {
  std::vector<ConsoleLine> sent;
  RunConsole console([&](const ConsoleLine& line) { sent.push_back(line); });
  // Takes number 1. The counter is shared by all pipelines, so the 1001 lines of "p" get 2 to
  // 1002, and only its own first line is pushed out by the limit of 1000.
  push_console_entry(console, "other", ConsoleLevel::ok, std::nullopt, std::nullopt, "kept", 1);
  for (int i = 1; i <= 1001; ++i) {
    push_console_entry(console, "p", ConsoleLevel::info, "n", std::nullopt, "line " + std::to_string(i), 2);
  }
  const auto lines = console_entries_for(console, "p");
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front().text, "line 2");
  EXPECT_EQ(lines.back().seq, 1002u);
  EXPECT_EQ(console_entries_for(console, "other").size(), 1u);
  EXPECT_TRUE(console_entries_for(console, "none").empty());
  // The callback got every line, including the one no longer kept.
  ASSERT_EQ(sent.size(), 1002u);
  EXPECT_EQ(console_line_json(sent.back()).dump(),
            R"({"seq":1002,"workflowId":"p","at":2,"level":"info","text":"line 1001","nodeId":"n"})");
}

TEST(RunConsole, AStepRunningLongGetsALineEveryThirtySeconds) {
  std::vector<std::string> texts;
  RunConsole console([&](const ConsoleLine& line) {
    EXPECT_EQ(line.level, ConsoleLevel::stall);
    EXPECT_EQ(line.run_id, "r");
    texts.push_back(line.node_id.value_or("") + ": " + line.text);
  });
  constexpr std::uint64_t t = 1'000'000;
  {
    auto state = console.state().lock();
    auto step = [](const std::string& node, StepStatus status) {
      return StepWatch{node, std::nullopt, std::nullopt, "Fetch " + node, t, 1, false, status};
    };
    // Only "a" can be due: one of the others has status waiting, one has ended, and one runs but
    // awaits an approval.
    RunWatch run{"p", {step("a", StepStatus::running), step("waiting", StepStatus::waiting),
                       step("done", StepStatus::running), step("asks", StepStatus::running)}};
    run.steps[2].finished_at = t + 1;
    run.steps[3].awaiting_approval = true;
    state->watched["r"] = run;
  }
  add_stall_lines(console, t + 29'999);
  EXPECT_TRUE(texts.empty());
  add_stall_lines(console, t + 30'000);
  EXPECT_EQ(texts, std::vector<std::string>{"a: Fetch a is still running after 30 s"});
  // 25 s after the last line for "a", so nothing is due yet.
  add_stall_lines(console, t + 55'000);
  EXPECT_EQ(texts.size(), 1u);
  // The approval answered at 50 s: the count starts again from there.
  {
    auto state = console.state().lock();
    auto& asks = state->watched["r"].steps[3];
    asks.awaiting_approval = false;
    asks.last_stall = t + 50'000;
  }
  add_stall_lines(console, t + 60'000);
  EXPECT_EQ(texts.back(), "a: Fetch a is still running after 1 min");
  // Now "asks" is due, 30 s after 50 s, but its text counts from the step's start: 1 min 20 s. "a"
  // is only 20 s past its last line.
  add_stall_lines(console, t + 80'000);
  EXPECT_EQ(texts.back(), "asks: Fetch asks is still running after 1 min 20 s");
  EXPECT_EQ(texts.size(), 3u);
}

TEST(RunConsole, TheTickerEndsWithTheConsole) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto console = std::make_shared<RunConsole>(nullptr);
  // The thread gets only a weak pointer, so the reset below really ends the console.
  std::thread ticker(console_ticker, std::weak_ptr<RunConsole>(console), clock);
  ASSERT_TRUE(clock->wait_for_waits_begun(1));
  clock->advance(5s);
  // A second wait shows that the ticker woke, did its round and went back to waiting, so the reset
  // meets it in mid-wait.
  ASSERT_TRUE(clock->wait_for_waits_begun(2));
  console.reset();
  ticker.join();  // at once, without the clock moving on
}

}  // namespace
}  // namespace vantrel
