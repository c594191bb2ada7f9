#include "pipelines/engine/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/engine_fixture.hpp"
#ifdef VANTREL_DEV_SOCKET
#include "ipc/dev_socket.hpp"
#endif

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::GraphBuilder;

class SchedulerTest : public testing::EngineFixture {
 protected:
  SchedulerTest() { testing::forget_fake_triggers(); }
  ~SchedulerTest() override { testing::forget_fake_triggers(); }

  static Workflow polled(std::string id, std::uint64_t interval_ms, bool enabled = true) {
    Workflow w = GraphBuilder(std::move(id)).node("t", "test.poll", {{"intervalMs", interval_ms}}, NodeKind::trigger).build();
    w.enabled = enabled;
    return w;
  }
  void reload(Scheduler& scheduler, std::vector<Workflow> list) {
    scheduler.handle(SchedulerMessage{SchedulerMessage::Reload{std::move(list)}}, clock_->now_ms());
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& line : console_sent()) out.push_back(line.workflow_id + "|" + line.text);
    return out;
  }
  void clear_sent() {
    std::lock_guard lock(sent_mutex_);
    sent_.clear();
  }
  std::uint64_t due(const Scheduler& scheduler, const std::string& pipeline, const std::string& node = "t") {
    return scheduler.timetable().at({pipeline, node}).due;
  }
};

TEST_F(SchedulerTest, ALateEntryIsCheckedOnceAndCountsFromNow) {
  struct Case {
    std::uint64_t late_by;
    std::uint64_t next_after_due;
  };
  for (const Case& c : {Case{150'000, 210'000}, Case{30'000, 60'000}, Case{0, 60'000}}) {
    testing::forget_fake_triggers();
    Scheduler scheduler(handles());
    reload(scheduler, {polled("p", 60'000)});
    const std::uint64_t t = due(scheduler, "p");
    EXPECT_EQ(t, clock_->now_ms() + 60'000);
    scheduler.tick(t - 1);
    EXPECT_TRUE(testing::fake_checks("p/t").empty());
    scheduler.tick(t + c.late_by);
    EXPECT_EQ(testing::fake_checks("p/t"), std::vector<std::uint64_t>{t + c.late_by}) << c.late_by;
    EXPECT_EQ(due(scheduler, "p"), t + c.next_after_due) << c.late_by;
  }
}

TEST_F(SchedulerTest, WaitsForTheEarliestEntryAtMostFiveMinutes) {
  struct Case {
    std::vector<std::uint64_t> intervals;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : {Case{{}, 300'000ms}, Case{{299'999}, 299'999ms}, Case{{300'001}, 300'000ms},
                        Case{{90'000, 60'000}, 60'000ms}}) {
    Scheduler scheduler(handles());
    std::vector<Workflow> list;
    for (std::uint64_t interval : c.intervals) list.push_back(polled("p" + std::to_string(interval), interval));
    reload(scheduler, list);
    EXPECT_EQ(scheduler.next_wait(clock_->now_ms()), c.wait) << c.intervals.size();
    // An overdue entry is waited for not at all.
    if (!c.intervals.empty()) { EXPECT_EQ(scheduler.next_wait(clock_->now_ms() + 400'000), 0ms); }
  }
}

TEST_F(SchedulerTest, TriggersWithoutAUsableIntervalGetNoEntry) {
  Scheduler scheduler(handles());
  Workflow w = GraphBuilder("p")
                   .node("zero", "test.poll", {{"intervalMs", 0}}, NodeKind::trigger)
                   .node("none", "test.poll", Json::object(), NodeKind::trigger)
                   .node("action", "test.pass")
                   .node("unknown", "no.such.kind", {{"intervalMs", 1000}}, NodeKind::trigger)
                   .build();
  reload(scheduler, {w});
  EXPECT_TRUE(scheduler.timetable().empty());
  EXPECT_EQ(texts(), std::vector<std::string>{"p|Switched on"});
}

TEST_F(SchedulerTest, ReloadSaysWhatWasSwitchedAndKeepsWhatDidNotChange) {
  Scheduler scheduler(handles());
  const Workflow off = polled("off", 60'000, false);
  Workflow on = GraphBuilder("on")
                    .node("b", "test.listen", {{"intervalMs", 1000}}, NodeKind::trigger)
                    .node("a", "test.poll", {{"intervalMs", 90'000}}, NodeKind::trigger)
                    .build();
  reload(scheduler, {off, on});
  EXPECT_EQ(texts(), (std::vector<std::string>{"on|Switched on", "on|Test poll checks every 1 min 30 s",
                                               "on|Test listener listens for new events"}));
  for (const std::string node : {"a", "b"}) update_trigger_health(*health_, "on", node, std::nullopt, false, 0, 1);

  // Saved again, untouched, later: same objects, same due times, no line.
  const std::uint64_t due_a = due(scheduler, "on", "a");
  clock_->advance(10s);
  clear_sent();
  reload(scheduler, {off, on});
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(due(scheduler, "on", "a"), due_a);
  EXPECT_EQ(testing::fake_triggers_made("on/a"), 1u);
  EXPECT_EQ(trigger_health_list(*health_).size(), 2u);

  // A new trigger is announced; a changed one restarts without a line and
  // loses its health record.
  on.nodes.push_back(GraphBuilder().node("c", "test.poll", {{"intervalMs", 3'600'000}}, NodeKind::trigger).build().nodes[0]);
  on.nodes[1].config["intervalMs"] = 120'000;
  reload(scheduler, {off, on});
  EXPECT_EQ(texts(), std::vector<std::string>{"on|Settings changed: Test poll checks every 1 h, counting from now"});
  EXPECT_EQ(testing::fake_triggers_made("on/a"), 2u);
  EXPECT_EQ(due(scheduler, "on", "a"), clock_->now_ms() + 120'000);
  const auto health = trigger_health_list(*health_);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].node_id, "b");

  clear_sent();
  on.enabled = false;
  reload(scheduler, {off, on});
  EXPECT_EQ(texts(), std::vector<std::string>{"on|Switched off"});
  EXPECT_TRUE(scheduler.timetable().empty());
  EXPECT_TRUE(trigger_health_list(*health_).empty());
}

TEST_F(SchedulerTest, CheckMessagesLeaveDueTimesAlone) {
  Scheduler scheduler(handles());
  Workflow w = GraphBuilder("p")
                   .node("here", "test.poll", {{"intervalMs", 60'000}}, NodeKind::trigger)
                   .node("listen", "test.listen", {{"intervalMs", 60'000}}, NodeKind::trigger)
                   .build();
  reload(scheduler, {w});
  const std::uint64_t before = due(scheduler, "p", "listen");
  // Only own-thread triggers are checked when a pipeline is switched on.
  auto checks_of_listener = [&](std::size_t count) {
    for (int i = 0; i < 2000 && console_sent().size() < count; ++i) std::this_thread::sleep_for(1ms);
    return testing::fake_checks("p/listen").size();
  };
  const std::size_t lines = console_sent().size();
  // Each threaded check that finds nothing ends with its "nothing new" line
  // and the waiting line.
  scheduler.handle(SchedulerMessage{SchedulerMessage::CheckPipeline{"p"}}, clock_->now_ms());
  EXPECT_EQ(checks_of_listener(lines + 3), 1u);
  scheduler.handle(SchedulerMessage{SchedulerMessage::CheckPipeline{"unknown"}}, clock_->now_ms());
  scheduler.handle(SchedulerMessage{SchedulerMessage::CheckListening{}}, clock_->now_ms());
  EXPECT_EQ(checks_of_listener(lines + 6), 2u);
  EXPECT_TRUE(testing::fake_checks("p/here").empty());
  EXPECT_EQ(due(scheduler, "p", "listen"), before);
}

#ifdef VANTREL_DEV_SOCKET
// A test's dev_check_now: the pipeline's trigger is checked at the next tick
// as if it were due, once, and its next check counts from then.
TEST_F(SchedulerTest, ACheckBroughtForwardIsDueAtTheNextTickOnce) {
  Scheduler scheduler(handles());
  reload(scheduler, {polled("p", 300'000), polled("q", 300'000)});
  const std::uint64_t q_due = due(scheduler, "q");
  bring_checks_forward("p");
  bring_checks_forward("later");  // not on yet
  const std::uint64_t now = clock_->now_ms() + 1'000;
  scheduler.tick(now);
  scheduler.tick(now + 1);
  EXPECT_EQ(testing::fake_checks("p/t"), std::vector<std::uint64_t>{now});
  EXPECT_EQ(due(scheduler, "p"), now + 300'000);
  EXPECT_TRUE(testing::fake_checks("q/t").empty());
  EXPECT_EQ(due(scheduler, "q"), q_due);

  // Asked before it was switched on: checked once it is.
  reload(scheduler, {polled("p", 300'000), polled("q", 300'000), polled("later", 300'000)});
  scheduler.tick(now + 2);
  EXPECT_EQ(testing::fake_checks("later/t"), std::vector<std::uint64_t>{now + 2});
  EXPECT_EQ(testing::fake_checks("p/t").size(), 1u);
}
#endif

// The thread itself, on the fake clock: it sleeps until the entry is due, or
// five minutes when there is none, and a message wakes it at once.
TEST_F(SchedulerTest, TheThreadWakesWhenDueAndOnMessages) {
  SchedulerSlot slot;
  ASSERT_TRUE(start_scheduler(slot, handles()));
  ASSERT_TRUE(clock_->wait_for_waits_begun(1));
  clock_->advance(300s);  // an empty timetable: one wake, nothing done
  ASSERT_TRUE(clock_->wait_for_waits_begun(2));
  EXPECT_TRUE(console_sent().empty());

  send_to_scheduler(slot, SchedulerMessage{SchedulerMessage::Reload{{polled("p", 60'000)}}});
  ASSERT_TRUE(clock_->wait_for_waits_begun(3));
  EXPECT_EQ(texts(), (std::vector<std::string>{"p|Switched on", "p|Test poll checks every 1 min"}));
  const std::uint64_t t = clock_->now_ms() + 60'000;
  clock_->advance(59'999ms);
  ASSERT_TRUE(clock_->wait_for_waits_begun(3));
  EXPECT_TRUE(testing::fake_checks("p/t").empty());
  clock_->advance(1ms);
  ASSERT_TRUE(clock_->wait_for_waits_begun(4));
  EXPECT_EQ(testing::fake_checks("p/t"), std::vector<std::uint64_t>{t});

  // With every sender gone the thread ends; later messages are dropped.
  slot.sender.lock()->reset();
  for (int i = 0; i < 5000 && host_.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(host_.use_count(), 1);
  send_to_scheduler(slot, SchedulerMessage{SchedulerMessage::CheckListening{}});
}

// Letting go of the slot stops the thread and waits for it: a console line it
// is still handing to the page (whose app may go next) is done by then, and
// the thread holds nothing of the engine any more.
TEST_F(SchedulerTest, LettingGoOfTheSlotWaitsForTheThread) {
  struct Page {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> handing{false};
    std::atomic<bool> handed{false};
  };
  auto page = std::make_shared<Page>();
  EngineHandles engine = handles();
  engine.console = std::make_shared<RunConsole>([page](const ConsoleLine&) {
    page->handing = true;
    page->released.wait();
    page->handed = true;
  });
  auto slot = std::make_unique<SchedulerSlot>();
  ASSERT_TRUE(start_scheduler(*slot, std::move(engine)));
  send_to_scheduler(*slot, SchedulerMessage{SchedulerMessage::Reload{{polled("p", 60'000)}}});
  for (int i = 0; i < 5000 && !page->handing; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(page->handing);

  // The page takes a while over the line; meanwhile the owner lets go.
  std::thread slow_page([page] {
    std::this_thread::sleep_for(200ms);
    page->release.set_value();
  });
  slot.reset();
  EXPECT_TRUE(page->handed);
  EXPECT_EQ(host_.use_count(), 1);
  slow_page.join();
}

TEST_F(SchedulerTest, AStopWithABoundGoesOnWhileACheckStillWaits) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto handing = std::make_shared<std::atomic<bool>>(false);
  auto handed = std::make_shared<std::atomic<bool>>(false);
  EngineHandles engine = handles();
  engine.console = std::make_shared<RunConsole>([=](const ConsoleLine&) {
    *handing = true;
    released.wait();
    *handed = true;
  });
  SchedulerSlot slot;
  ASSERT_TRUE(start_scheduler(slot, std::move(engine)));
  send_to_scheduler(slot, SchedulerMessage{SchedulerMessage::Reload{{polled("p", 60'000)}}});
  for (int i = 0; i < 5000 && !*handing; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(*handing);

  stop_scheduler(slot, 50ms);
  EXPECT_FALSE(*handed);
  // Let go, the thread ends on its own.
  release.set_value();
  for (int i = 0; i < 5000 && !*handed; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*handed);
  slot.ended.wait();
}

}  // namespace
}  // namespace vantrel
