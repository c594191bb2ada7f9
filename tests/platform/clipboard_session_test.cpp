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

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// GTK's thread for the whole test program: GTK is set up once per process.
class GtkThread {
 public:
  static GtkThread& get() {
    static GtkThread* thread = new GtkThread();  // runs until the process ends
    return *thread;
  }
  bool ready() const { return ready_; }
  bool is_current() const { return std::this_thread::get_id() == id_; }
  void post(std::function<void()> task) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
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
      id_ = std::this_thread::get_id();
      const bool ok = gtk_init_check(nullptr, nullptr);
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_main_context_acquire(nullptr);
      started.set_value(ok);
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
    clipboard_ = platform::make_gtk_clipboard({[](std::function<void()> task) { GtkThread::get().post(std::move(task)); },
                                               [] { return GtkThread::get().is_current(); }});
    settle();
  }

  // Lets the GTK thread take in what the X server sent so far.
  void settle() {
    std::promise<void> done;
    GtkThread::get().post([&] { done.set_value(); });
    done.get_future().wait();
    std::this_thread::sleep_for(50ms);
    std::promise<void> again;
    GtkThread::get().post([&] { again.set_value(); });
    again.get_future().wait();
  }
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
  GtkThread::get().post([&] {
    auto written = clipboard_->write_text("from a command");
    auto own = clipboard_->read_text();
    auto xclip = xclip_copy("copied meanwhile");
    for (int i = 0; i < 100 && clipboard_->read_text() == own; ++i) std::this_thread::sleep_for(10ms);
    seen.set_value({written ? own : std::nullopt, clipboard_->read_text()});
  });
  auto answer = seen.get_future();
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
  auto image = xclip_copy(png, "image/png");
  ASSERT_TRUE(image);
  ASSERT_TRUE(wait_for_count_past(before));
  EXPECT_EQ(clipboard_->read_text(), std::nullopt);
}

TEST(ClipboardWithoutADisplay, CountsNothingReadsNothingAndRefusesWrites) {
  platform::Clipboard& none = platform::no_display_clipboard();
  EXPECT_EQ(none.change_count(), 0);
  EXPECT_EQ(none.read_text(), std::nullopt);
  EXPECT_EQ(none.write_text("x").error(), "The clipboard refused the text.");
}

}  // namespace
}  // namespace vantrel
