// Under a private X display (tests/CMakeLists.txt): the clipboard as xclip
// and another program's copy meet it, with GTK run on a thread of its own as
// the program's main thread.
#include "platform/gtk/clipboard.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "pipelines/commands/undo_command.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/undo_records.hpp"
#include "pipelines/nodes/local/clipboard_steps.hpp"
#include "pipelines/store/store.hpp"
#include "support/child_process.hpp"
#include "support/clipboard_services.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// GTK's thread for the whole test program: GTK is set up once per process.
class GtkThread {
 public:
  static GtkThread& get() {
    // Not deleted, because the detached thread goes on using the GTK loop until the process ends.
    static GtkThread* thread = new GtkThread();  // runs until the process ends
    return *thread;
  }
  bool ready() const { return ready_; }
  bool is_current() const { return std::this_thread::get_id() == id_; }
  void post(std::function<void()> task) {
    // The call may return before the task has run, so the task is moved to the heap and deleted by
    // the last callback. Called on the GTK thread itself, it runs the task at once instead of
    // queueing it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          // Removes the source after one run; otherwise the loop would repeat the task.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  GtkThread() {
    std::promise<bool> started;
    auto answer = started.get_future();
    std::thread([this, &started] {
      // Written before the answer is sent, and the constructor returns only after receiving it, so
      // is_current() finds the id in place.
      id_ = std::this_thread::get_id();
      const bool ok = gtk_init_check(nullptr, nullptr);
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      // Taken before the constructor is let go. If the default context had no owner,
      // g_main_context_invoke_full could acquire it and run a posted task on the test's own
      // thread.
      g_main_context_acquire(nullptr);
      started.set_value(ok);
      // Without a display the thread reports false and ends, and SetUp stops each test at its
      // first assertion.
      if (ok) g_main_loop_run(loop);
    }).detach();
    ready_ = answer.get();
  }
  bool ready_ = false;
  std::thread::id id_;
};

class ClipboardSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GtkThread::get().ready()) << "no display";
    // The clipboard gets a way to hand work to the GTK thread and a way to tell that it is already
    // there.
    clipboard_ = platform::make_gtk_clipboard({[](std::function<void()> task) { GtkThread::get().post(std::move(task)); },
                                               [] { return GtkThread::get().is_current(); }});
    settle();
  }

  // Lets the GTK thread take in what the X server sent so far.
  void settle() {
    // The first round trip shows that the tasks queued before it are done. The pause gives X
    // events time to arrive, and the second round trip waits for the loop to come round again
    // after it.
    std::promise<void> done;
    GtkThread::get().post([&] { done.set_value(); });
    done.get_future().wait();
    std::this_thread::sleep_for(50ms);
    std::promise<void> again;
    GtkThread::get().post([&] { again.set_value(); });
    again.get_future().wait();
  }
  // Polls 200 times, 10 ms apart, so it gives up after about two seconds. The count must be read
  // before the copy is started, or a quick change would already be included in it and the wait
  // would fail.
  bool wait_for_count_past(std::int64_t count) {
    for (int i = 0; i < 200; ++i) {
      if (clipboard_->change_count() > count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // xclip copying a file's bytes, in the foreground so it is ended by its pid.
  std::optional<testing::ChildProcess> xclip_copy(const std::string& bytes, const char* target = nullptr) {
    const auto file = dir_.path() / fmt::format("copy-{}", ++copies_);
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before xclip opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()};
    if (target) argv.insert(argv.end(), {"-t", target});
    return testing::ChildProcess::start(argv);
  }

  testing::TempDir dir_;
  int copies_ = 0;
  std::shared_ptr<platform::Clipboard> clipboard_;
};

TEST_F(ClipboardSession, AnotherProgramsCopyIsReadAndMovesTheCount) {
  const auto before = clipboard_->change_count();
  auto xclip = xclip_copy("copied with xclip");
  ASSERT_TRUE(xclip);
  ASSERT_TRUE(wait_for_count_past(before));
  EXPECT_EQ(clipboard_->read_text(), "copied with xclip");
}

TEST_F(ClipboardSession, OurWriteIsWhatOthersPasteAndCountsOnceUntilTheyCopyAgain) {
  auto written = clipboard_->write_text("written by a step ✓");
  ASSERT_TRUE(written) << written.error();
  // write_text returns the count its own write led to, so a caller can tell later changes from its
  // own.
  EXPECT_EQ(clipboard_->change_count(), *written);
  EXPECT_EQ(testing::run_command("xclip -o -selection clipboard"), "written by a step ✓");
  settle();
  EXPECT_EQ(clipboard_->change_count(), *written);  // taking the selection ourselves isn't a change by another

  auto xclip = xclip_copy("the user's copy");
  ASSERT_TRUE(xclip);
  ASSERT_TRUE(wait_for_count_past(*written));
  EXPECT_EQ(clipboard_->read_text(), "the user's copy");
}

TEST_F(ClipboardSession, OnTheMainThreadItselfReadsAndWritesWithoutWaitingForItself) {
  std::promise<std::pair<std::optional<std::string>, std::optional<std::string>>> seen;
  // This task holds the GTK thread, so the loop can't turn until it ends. Reading and writing have
  // to work directly here; posting the work and waiting for it would never finish.
  GtkThread::get().post([&] {
    auto written = clipboard_->write_text("from a command");
    auto own = clipboard_->read_text();
    auto xclip = xclip_copy("copied meanwhile");
    // xclip needs a moment to take the selection, so the read is repeated for up to about a second
    // until it differs from our own text.
    for (int i = 0; i < 100 && clipboard_->read_text() == own; ++i) std::this_thread::sleep_for(10ms);
    seen.set_value({written ? own : std::nullopt, clipboard_->read_text()});
  });
  auto answer = seen.get_future();
  // If the clipboard did wait for itself, this fails after ten seconds instead of blocking the
  // test program.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto [own, other] = answer.get();
  EXPECT_EQ(own, "from a command");
  EXPECT_EQ(other, "copied meanwhile");
}

TEST_F(ClipboardSession, ConcealedCopiesAndImagesReadAsNoText) {
  struct Case {
    std::vector<std::string> extra_targets;
    std::optional<std::string> reads;
  };
  // The first row is the control: the same probe without a marker is read, so the missing text in
  // the other rows comes from the marker.
  const std::vector<Case> cases = {
      {{}, "visible text"},
      {{"x-kde-passwordManagerHint"}, std::nullopt},
      {{"org.nspasteboard.ConcealedType"}, std::nullopt},
      {{"com.agilebits.onepassword"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VANTREL_CLIPBOARD_PROBE, "visible text"};
    argv.insert(argv.end(), c.extra_targets.begin(), c.extra_targets.end());
    const auto before = clipboard_->change_count();
    auto probe = testing::ChildProcess::start(argv);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->read_line(), "ready");
    ASSERT_TRUE(wait_for_count_past(before));
    EXPECT_EQ(clipboard_->read_text(), c.reads) << (c.extra_targets.empty() ? "" : c.extra_targets[0]);
  }

  const auto before = clipboard_->change_count();
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // Offered as image/png and not as text, so the count moves but there is nothing to read.
  auto image = xclip_copy(png, "image/png");
  ASSERT_TRUE(image);
  ASSERT_TRUE(wait_for_count_past(before));
  EXPECT_EQ(clipboard_->read_text(), std::nullopt);
}

// The clipboard steps and their undo, through a host bound to the same
// clipboard the program uses.
class ClipboardSteps : public ClipboardSession {
 protected:
  void SetUp() override {
    // Must come first, as it makes the clipboard_ that the host is given in the next step.
    ClipboardSession::SetUp();
    host_->slots().desktop.set(testing::clipboard_services(clipboard_));
    // The lambda holds its own share of the records, so they last as long as the host can call it.
    host_->slots().undo.set([u = undo_](std::string_view run, std::string_view node, UndoPayload payload) {
      u->record(run, node, std::move(payload));
    });
  }
  std::unique_ptr<nodes::NodeTrigger> trigger() {
    return nodes::clipboard_trigger({{"every", 2}}, TriggerContext{"p/n", std::nullopt, host_});
  }
  std::vector<Json> check(nodes::NodeTrigger& trigger) {
    // The fixed time comes back as changedAt in the items, which lets tests compare whole items.
    auto items = trigger.check(1793100600000);
    EXPECT_TRUE(items);
    return items ? *items : std::vector<Json>{};
  }
  // Copies with xclip and waits until the program's clipboard saw it.
  void user_copies(const std::string& text) {
    const auto before = clipboard_->change_count();
    // Kept until the test ends, because an xclip that ends gives up the selection, which would
    // count as another change.
    copies_held_.push_back(*xclip_copy(text));
    ASSERT_TRUE(wait_for_count_past(before));
    // The count can move before the new text can be read, so the text is waited for as well.
    for (int i = 0; i < 200 && clipboard_->read_text() != text; ++i) std::this_thread::sleep_for(10ms);
  }
  RunContext context(std::string run_id) {
    RunContext context;
    context.host = host_;
    context.run_id = std::move(run_id);
    // Undo finds a step by run and node, so the undo test has to ask for "copy" too.
    context.node_id = "copy";
    context.attempt_ms = 1793100600000;
    // Collects the texts that a step wants kept out of the history.
    context.hidden = &hidden_;
    return context;
  }

  // Must stay above host_ and undo_: members are set up in the order they are declared, and both
  // take the clock.
  testing::FakeClock clock_;
  std::shared_ptr<PipelineHost> host_ =
      std::make_shared<PipelineHost>(PipelinesStore::unavailable("no database in this test"), clock_);
  std::shared_ptr<UndoRecords> undo_ = std::make_shared<UndoRecords>(clock_);
  std::vector<std::string> hidden_;
  std::vector<testing::ChildProcess> copies_held_;
};

TEST_F(ClipboardSteps, EachCopyIsOneItemEvenOfTheSameText) {
  auto watch = trigger();
  // What was on the clipboard before the trigger was made isn't reported.
  EXPECT_TRUE(check(*watch).empty());
  user_copies("Meeting notes");
  EXPECT_EQ(check(*watch), std::vector<Json>{Json({{"text", "Meeting notes"}, {"length", 13}, {"changedAt", 1793100600000}})});
  EXPECT_TRUE(check(*watch).empty());
  // The same text again is still a new copy: the change count decides, not a comparison of texts.
  user_copies("Meeting notes");
  EXPECT_EQ(check(*watch).size(), 1u);
}

TEST_F(ClipboardSteps, SetClipboardIsWhatOthersPasteAndStartsNothing) {
  auto watch = trigger();
  auto context = this->context("run-1");
  auto set = nodes::clipboard_set_run(context, {{"text", " Hello {{name}} "}}, {{"name", "Sam"}});
  ASSERT_TRUE(set) << set.error().message;
  // Outer spaces are kept: " Hello Sam " is 1 + 5 + 1 + 3 + 1 = 11 characters.
  EXPECT_EQ(std::get<StepOutput::Output>(set->result).value, Json({{"copiedChars", 11}}));
  EXPECT_EQ(testing::run_command("xclip -o -selection clipboard"), " Hello Sam ");
  settle();
  EXPECT_TRUE(check(*watch).empty());

  // The unknown field becomes nothing and only spaces are left, which counts as empty, so the step
  // fails.
  auto empty = nodes::clipboard_set_run(context, {{"text", "{{missing}}  "}}, Json::object());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "Nothing to copy: the text came out empty (does the step before hand on that field?).");
}

// Another pipeline answers each copy with a copy step before this trigger's
// check: the user's copy is still seen, once, and the step's own text never.
TEST_F(ClipboardSteps, ACopyAnsweredByAnotherPipelinesWriteBeforeTheCheckIsSeenOnce) {
  // Both triggers exist before the first copy and count from then on. In each round echo checks
  // before the step writes and watch only afterwards.
  auto echo = trigger();
  auto watch = trigger();
  for (const std::string text : {"first", "second", "third"}) {
    user_copies(text);
    const auto seen = check(*echo);
    ASSERT_EQ(seen.size(), 1u) << text;
    auto context = this->context("run-" + text);
    ASSERT_TRUE(nodes::clipboard_set_run(context, {{"text", "Seen: {{text}}"}}, seen[0]));
    EXPECT_EQ(testing::run_command("xclip -o -selection clipboard"), "Seen: " + text);
    settle();
    // By now the clipboard holds "Seen: first", so the item has to come from the user's copy as it
    // was kept before the write. size() counts bytes, which equals the length in characters for
    // these plain words.
    EXPECT_EQ(check(*watch), std::vector<Json>{Json({{"text", text}, {"length", text.size()}, {"changedAt", 1793100600000}})});
    EXPECT_TRUE(check(*watch).empty()) << text;
    EXPECT_TRUE(check(*echo).empty()) << text;
  }

  // A concealed copy followed by our write leaves nothing to report.
  const auto before = clipboard_->change_count();
  auto probe = testing::ChildProcess::start({VANTREL_CLIPBOARD_PROBE, "hunter2", "x-kde-passwordManagerHint"});
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->read_line(), "ready");
  ASSERT_TRUE(wait_for_count_past(before));
  // The clipboard now holds readable text, but it is our own, and the copy before it was
  // concealed, so neither may become an item.
  auto context = this->context("run-schedule");
  ASSERT_TRUE(nodes::clipboard_set_run(context, {{"text", "from a schedule"}}, Json::object()));
  settle();
  EXPECT_TRUE(check(*watch).empty());
}

TEST_F(ClipboardSteps, ConcealedCopiesStartNothingAndTheNextOrdinaryCopyDoes) {
  auto watch = trigger();
  for (const char* marker : {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType"}) {
    const auto before = clipboard_->change_count();
    auto probe = testing::ChildProcess::start({VANTREL_CLIPBOARD_PROBE, "hunter2", marker});
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->read_line(), "ready");
    ASSERT_TRUE(wait_for_count_past(before));
    EXPECT_TRUE(check(*watch).empty()) << marker;
    copies_held_.push_back(std::move(*probe));  // its end would be another change
  }
  // The skipped copies must not be held back and delivered with this one: exactly one item is
  // expected.
  user_copies("ordinary");
  const auto items = check(*watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "ordinary");
}

TEST_F(ClipboardSteps, LongCopiesAreCutAndTheTextStaysOutOfHistory) {
  auto watch = trigger();
  std::string long_text;
  // Each é is two bytes: 150'000 characters make 300'000 bytes. The item keeps the first 100'000
  // characters but reports the full length, so cutting by bytes would show in the checks below.
  for (int i = 0; i < 150'000; ++i) long_text += "é";
  user_copies(long_text);
  const auto items = check(*watch);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["length"], 150'000);
  EXPECT_EQ(items[0]["text"].get<std::string>().size(), 200'000u);  // 100,000 two-byte characters

  auto context = this->context("run-1");
  const Json item = {{"text", "my copy"}, {"length", 7}, {"changedAt", 1}};
  // With logText off the step adds the text to hidden_; with it on, hidden_ stays empty.
  ASSERT_TRUE(nodes::clipboard_changed_run(context, {{"logText", false}}, item));
  EXPECT_EQ(hidden_, std::vector<std::string>{"my copy"});
  hidden_.clear();
  ASSERT_TRUE(nodes::clipboard_changed_run(context, {{"logText", true}}, item));
  EXPECT_TRUE(hidden_.empty());
  // A test run reads the clipboard now.
  auto now = nodes::clipboard_changed_run(context, Json::object(), Json());
  ASSERT_TRUE(now);
  // A null item stands for a test run. The long copy is still on the clipboard, and its full
  // length is reported.
  EXPECT_EQ(std::get<StepOutput::Output>(now->result).value["length"], 150'000);
}

TEST_F(ClipboardSteps, UndoPutsTheTextBackForTwoMinutes) {
  user_copies("what I had");
  auto context = this->context("run-1");
  ASSERT_TRUE(nodes::clipboard_set_run(context, {{"text", "from the pipeline"}}, Json::object()));
  // One second inside the two minutes; the second run below goes to 121 seconds, just past them.
  clock_.advance(std::chrono::seconds(119));
  EXPECT_EQ(undo_step(*undo_, *host_, "run-1", "copy"), "Put the previous clipboard text back.");
  EXPECT_EQ(testing::run_command("xclip -o -selection clipboard"), "what I had");

  auto again = this->context("run-2");
  ASSERT_TRUE(nodes::clipboard_set_run(again, {{"text", "from the pipeline"}}, Json::object()));
  clock_.advance(std::chrono::seconds(121));
  EXPECT_EQ(undo_step(*undo_, *host_, "run-2", "copy"),
            std::unexpected(std::string("Undo isn't available for this step any more.")));
  // A refused undo must leave the clipboard as it was.
  EXPECT_EQ(testing::run_command("xclip -o -selection clipboard"), "from the pipeline");
}

// Uses no fixture, so it needs neither the GTK thread nor a display. The count stays 0, so a
// trigger watching it would never see a change.
TEST(ClipboardWithoutADisplay, CountsNothingReadsNothingAndRefusesWrites) {
  platform::Clipboard& none = platform::no_display_clipboard();
  EXPECT_EQ(none.change_count(), 0);
  EXPECT_EQ(none.read_text(), std::nullopt);
  EXPECT_EQ(none.write_text("x").error(), "The clipboard refused the text.");
}

}  // namespace
}  // namespace vantrel
