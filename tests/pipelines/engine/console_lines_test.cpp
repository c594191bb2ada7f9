/*
 * Feeds hand-built run records to the console's run listener and compares what comes out word for
 * word. The listener remembers what it last saw of a run, so a test changes one record in place,
 * reports it again and expects lines for the difference, followed by the run event.
 * ConsoleRecording puts lines and events into one list, which makes their order part of the check.
 * The same memory feeds add_stall_lines and is dropped once a run has ended.
 */
#include "pipelines/engine/console_lines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_clock.hpp"

namespace vantrel {
namespace {

// Recorded lines print their time as milliseconds after this one, so run and step times must not
// lie before it, or the unsigned difference wraps.
constexpr std::uint64_t t0 = 1'700'000'000'000;

// A step left without an end has its line timed by its start: step f below fails at t0 + 20 with
// no finished_at and prints @20.
StepLog console_step(std::string node, std::string name, StepStatus status, std::uint64_t started,
                     std::optional<std::uint64_t> finished = std::nullopt, std::uint32_t attempts = 1) {
  StepLog s;
  s.node_id = std::move(node);
  s.name = std::move(name);
  s.status = status;
  s.started_at = started;
  s.finished_at = finished;
  s.attempts = attempts;
  return s;
}

// Console lines and run events in the order the page gets them.
struct ConsoleRecording {
  std::vector<std::string> sent;
  std::shared_ptr<RunConsole> console = std::make_shared<RunConsole>([this](const ConsoleLine& line) {
    sent.push_back(fmt::format("{} {} {} {} @{}", line.seq, console_level_name(line.level), line.node_id.value_or("-"),
                               line.text, line.at - t0));
  });
  RunSavedListener listener = console_run_listener(console, [this](std::string_view event, RawJson payload) {
    // 13 characters reach just past the id of run r1, enough to tell whose run was sent without
    // fixing the rest of the payload.
    sent.push_back(std::string(event) + " " + payload.text.substr(0, 13));
  });
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

RunRecord console_run(std::string id = "r1") {
  RunRecord run;
  run.id = std::move(id);
  run.workflow_id = "p";
  run.trigger_node_id = "t";
  run.started_at = t0;
  return run;
}

TEST(ConsoleLines, ShortDurations) {
  // The unit is chosen before rounding, so 59'990 reads 60.0 s and not 1 min. Halves go up: 1250
  // is 1.25 s and must give 1.3, where plain formatting of that tie to one decimal gives 1.2.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 ms"}, {999, "999 ms"}, {1000, "1.0 s"}, {1234, "1.2 s"}, {1250, "1.3 s"},
      {1500, "1.5 s"}, {59'990, "60.0 s"}, {60'000, "1 min"}, {61'000, "1 min 1 s"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(short_duration_text(ms), text) << ms;
}

// One run reported step by step, as the engine saves it.
TEST(ConsoleLines, EachReportSaysWhatChangedThenSendsTheRun) {
  ConsoleRecording rec;
  RunRecord run = console_run();
  run.steps.push_back(console_step("t", "Trigger", StepStatus::succeeded, t0, t0 + 5));
  run.steps.push_back(console_step("a", "Fetch", StepStatus::running, t0 + 10));
  rec.listener(run);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"1 info t Run started @0", "2 ok t Trigger: done in 5 ms @5",
                                                   "3 info a Fetch… @10", R"(pipelines_run {"id":"r1","w)"}));
  // The event goes out for an unchanged record too; only the lines depend on a difference.
  rec.listener(run);
  EXPECT_EQ(rec.take(), std::vector<std::string>{R"(pipelines_run {"id":"r1","w)"}) << "nothing changed";

  // The reports build on each other: every change edits the same run, and the line numbers go on
  // from the three lines above. Moving or adding a row shifts the numbers of all rows after it
  // that have lines.
  struct Report {
    std::function<void(RunRecord&)> change;
    std::vector<std::string> lines;
  };
  const std::string long_error = [] {
    std::string e = "  first line\n\n\tsecond   line ";
    while (e.size() < 500) e += "word ";
    return e;
  }();
  // What the console should make of long_error: blanks trimmed, each run of white space turned
  // into one space, then cut. The opening is 23 characters and 56 times "word " makes 303, so the
  // cut at 300 ends in "wo", with the ellipsis added on top.
  const std::string cut = [&] {
    std::string one = "first line second line ";
    while (one.size() < 300) one += "word ";
    return one.substr(0, 300) + "…";
  }();
  // The step is captured by value because the change runs later, in the loop below.
  auto add = [](StepLog s) { return [s](RunRecord& r) { r.steps.push_back(s); }; };
  auto on = [](std::string node, std::function<void(StepLog&)> f) {
    return [node, f](RunRecord& r) {
      for (auto& s : r.steps) {
        if (s.node_id == node) f(s);
      }
    };
  };
  StepLog failed = console_step("e", "Send", StepStatus::failed, t0 + 20, t0 + 30);
  failed.error = long_error;
  // 1334 - 100 is 1234 ms, shown as 1.2 s.
  StepLog took = console_step("b", "Sum", StepStatus::succeeded, t0 + 100, t0 + 1334);
  took.port = "yes";
  // An expired step with an error of its own shows that error, its first letter made small; step h
  // has none and gets the "nobody answered in time" text.
  StepLog local_ai = console_step("i", "Summarise", StepStatus::expired, t0 + 40, t0 + 50);
  local_ai.error = "Waited more than 24 hours for the local AI";
  // In the second row retry_at lies 90 s after the step's start and attempts is still 2, so the
  // line promises 1 min 30 s and attempt 3.
  const Report reports[] = {
      {on("a", [](StepLog& s) { s.attempts = 2; }), {"4 stall a Fetch: trying again (attempt 2) @10"}},
      {on("a", [](StepLog& s) { s.retry_at = t0 + 10 + 90'000; }),
       {"5 wait a Fetch: the service asked to wait; trying again in 1 min 30 s (attempt 3) @10"}},
      {on("a",
          [](StepLog& s) {
            // The third attempt and the end arrive in one report, and only the end gets a line.
            // The time runs from the step's start, 1009 - 10 = 999 ms, with the retries included.
            s.retry_at.reset();
            s.attempts = 3;
            s.status = StepStatus::succeeded;
            s.finished_at = t0 + 1009;
          }),
       {"6 ok a Fetch: done in 999 ms @1009"}},
      {add(took), {"7 ok b Sum: done in 1.2 s (took “yes”) @1334"}},
      {add(console_step("c", "Pause", StepStatus::succeeded, t0, t0 + 61'000)), {"8 ok c Pause: done in 1 min 1 s @61000"}},
      {add(console_step("d", "Ask", StepStatus::waiting, t0 + 15)), {"9 approval d Ask: waiting for your approval (Approvals) @15"}},
      {on("d", [](StepLog& s) { s.status = StepStatus::running; }), {"10 info d Ask… @15"}},
      {add(failed), {"11 error e Send failed: " + cut + " @30"}},
      {add(console_step("f", "Post", StepStatus::failed, t0 + 20)), {"12 error f Post failed: no reason given @20"}},
      {add(console_step("g", "Check", StepStatus::rejected, t0 + 20)),
       {"13 stall g Check: you turned it down; the run stops here @20"}},
      {add(console_step("h", "Confirm", StepStatus::expired, t0 + 20)),
       {"14 stall h Confirm: nobody answered in time; Run again is in run history @20"}},
      {add(local_ai),
       {"15 stall i Summarise: waited more than 24 hours for the local AI; Run again is in run history @50"}},
      {add(console_step("j", "Copy", StepStatus::interrupted, t0 + 20)),
       {"16 error j Copy: interrupted (Vantrel quit while it ran) @20"}},
      {add(console_step("k", "Draft", StepStatus::cancelled, t0 + 20)),
       {"17 stall k Draft: cancelled in the Work Queue; the run stops here @20"}},
      {add(console_step("l", "Maybe", StepStatus::skipped, t0 + 20)), {}},
      {[](RunRecord& r) {
         r.status = RunStatus::failed;
         r.finished_at = t0 + 5000;
       },
       {"18 error - Run failed after 5.0 s @5000"}},
  };
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    reports[i].change(run);
    rec.listener(run);
    auto want = reports[i].lines;
    want.push_back(R"(pipelines_run {"id":"r1","w)");
    EXPECT_EQ(rec.take(), want) << "report " << i;
  }
  EXPECT_TRUE(rec.console->state().lock()->watched.empty()) << "a finished run is forgotten";
}

TEST(ConsoleLines, EveryWayARunEnds) {
  // 61'500 ms rounds up to 62 s, hence 1 min 2 s. The first two statuses don't belong to an ended
  // run; with finished_at set they still get an end line, a neutral one without a duration.
  const std::pair<RunStatus, const char*> cases[] = {
      {RunStatus::running, "info - Run ended @61500"},
      {RunStatus::waiting, "info - Run ended @61500"},
      {RunStatus::succeeded, "ok - Run finished in 1 min 2 s @61500"},
      {RunStatus::failed, "error - Run failed after 1 min 2 s @61500"},
      {RunStatus::rejected, "stall - Run stopped after 1 min 2 s @61500"},
      {RunStatus::expired, "stall - Run expired after 1 min 2 s @61500"},
      {RunStatus::interrupted, "error - Run interrupted @61500"},
      {RunStatus::cancelled, "stall - Run cancelled after 1 min 2 s @61500"},
  };
  for (const auto& [status, line] : cases) {
    // A fresh console for each status, so the numbers start at 1 again.
    ConsoleRecording rec;
    RunRecord run = console_run();
    run.status = status;
    run.finished_at = t0 + 61'500;
    run.steps.push_back(console_step("t", "Trigger", StepStatus::succeeded, t0, t0 + 2));
    rec.listener(run);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"1 info t Run started @0", "2 ok t Trigger: done in 2 ms @2",
                                                     std::string("3 ") + line, R"(pipelines_run {"id":"r1","w)"}))
        << run_status_name(status);
    EXPECT_TRUE(rec.console->state().lock()->watched.empty());
  }
}

TEST(ConsoleLines, ARunResumedAfterARestartStartsAgainAndLinesKeepTheirNumbers) {
  ConsoleRecording rec;
  RunRecord run = console_run();
  run.status = RunStatus::waiting;
  run.steps.push_back(console_step("d", "Ask", StepStatus::waiting, t0 + 3));
  rec.listener(run);
  ASSERT_EQ(rec.take().size(), 3u);
  // The program started again: a new console, the same run.
  ConsoleRecording after;
  // The new console has no memory of the run, so it reports the start again, timed by the run's
  // own started_at, and shows the answered step as plainly running.
  run.status = RunStatus::running;
  run.steps[0].status = StepStatus::running;
  after.listener(run);
  EXPECT_EQ(after.take(), (std::vector<std::string>{"1 info t Run started @0", "2 info d Ask… @3",
                                                     R"(pipelines_run {"id":"r1","w)"}));
}

TEST(ConsoleLines, StepMemoryFeedsTheStillRunningLines) {
  ConsoleRecording rec;
  RunRecord run = console_run();
  run.steps.push_back(console_step("a", "Fetch", StepStatus::running, t0));
  rec.listener(run);
  rec.take();
  add_stall_lines(*rec.console, t0 + 30'000);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"3 stall a Fetch is still running after 30 s @30000"});
  run.steps[0].status = StepStatus::succeeded;
  run.steps[0].finished_at = t0 + 31'000;
  rec.listener(run);
  rec.take();
  // Far enough on that a step still running would be due another line.
  add_stall_lines(*rec.console, t0 + 90'000);
  EXPECT_TRUE(rec.take().empty()) << "a finished step gets no still-running line";
}

}  // namespace
}  // namespace vantrel
