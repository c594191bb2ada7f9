/*
 * Checks how a model download is read, thinned and passed on as events, and how loaded models are
 * told how long to stay. ai_pull asks the server double for a model, turns the lines of its answer
 * into PullEvents for the given callback, and returns success or an error text that the closing
 * event repeats. One download runs at a time; the success line, an error, a cancel or the idle
 * limit ends it, and the next may then start. The keep-alive tests follow the setting into
 * settings.json and on to the loaded models. The remaining tests hold the line reader against a
 * JavaScript client and against unusual JSON.
 */
#include "ai/model_pull.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "base/files.hpp"
#include "support/fake_clock.hpp"
#include "support/ollama_double.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;
using testing::PullScript;

// Every event the page would get, in order.
class PullRecorder {
 public:
  // The callback keeps a pointer to this recorder, so the recorder has to outlive the download it
  // is given to.
  std::function<void(const PullEvent&)> sink() {
    return [this](const PullEvent& event) {
      std::lock_guard held(mutex_);
      events_.push_back(event);
    };
  }
  // Returns a copy made under the lock, so a test can poll it while a download on another thread
  // is still adding events.
  std::vector<PullEvent> events() const {
    std::lock_guard held(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PullEvent> events_;
};

// As a socket hands a long answer over: in reads of 4 KiB.
std::vector<std::string> in_pieces(const std::string& text) {
  // The cuts fall wherever 4096 bytes end, mostly in the middle of a line. A text of 10,000 bytes
  // gives pieces of 4096, 4096 and 1808, as substr stops at the end of the text.
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += 4096) pieces.push_back(text.substr(at, 4096));
  return pieces;
}

class ModelPull : public ::testing::Test {
 protected:
  ModelPull() { ai_->settings.lock()->ollama_url = server_.url(); }

  // ai_pull returns when the download has ended, so the recorder is complete by then. Tests that
  // have to act during a download start it on a second thread instead.
  std::expected<void, std::string> pull(PullScript script, PullRecorder& recorder) {
    server_.set_pull(std::move(script));
    return ai_pull(*ai_, "llama3.2", recorder.sink());
  }

  testing::TempDir dir_;
  testing::OllamaDouble server_;
  std::shared_ptr<Ai> ai_ = load_ai_state(dir_.path());
};

// Builds an event from the middle of a download: done is false and there is no error. The model
// name is fixed, because the recorded downloads that are compared with it ask for llama3.2.
PullEvent pull_progress_event(std::string status, std::optional<std::uint64_t> completed = {},
                         std::optional<std::uint64_t> total = {}) {
  return PullEvent{"llama3.2", std::move(status), completed, total, false, std::nullopt};
}
// Builds the closing event. It carries no counts, and its status follows from whether there is an
// error.
PullEvent pull_last_event(std::optional<std::string> error) {
  return PullEvent{"llama3.2", error ? "failed" : "success", std::nullopt, std::nullopt, true, error};
}

TEST_F(ModelPull, StreamsEndAsTheServerSentThem) {
  struct Case {
    const char* what;
    PullScript script;
    std::vector<PullEvent> progress;
    std::optional<std::string> error;
  };
  const std::string part = R"({"status":"pulling a80c4f17acd5","digest":"sha256:a8","total":2019,"completed":512})";
  // The error texts are openings, since what follows "bad progress line: " comes from the reader.
  // The 2 MiB line has no line feed, so it must be refused while it is still growing and not when
  // it ends. A 404 with a JSON error passes on the server's sentence, while the other statuses are
  // reported by number and phrase without the page's text. In the case of an error line, the
  // success line after it no longer counts.
  const Case cases[] = {
      {"several lines in one chunk",
       {.pieces = {"{\"status\":\"pulling manifest\"}\n" + part + "\n{\"status\":\"success\"}\n"}},
       {pull_progress_event("pulling manifest"), pull_progress_event("pulling a80c4f17acd5", 512, 2019),
        pull_progress_event("success")},
       std::nullopt},
      {"a line split across chunks", {.pieces = {part.substr(0, 20), part.substr(20) + "\n", "{\"status\":\"success\"}\n"}},
       {pull_progress_event("pulling a80c4f17acd5", 512, 2019), pull_progress_event("success")}, std::nullopt},
      {"blank lines", {.pieces = {"\n  \n{\"status\":\"success\"}\n\n"}}, {pull_progress_event("success")}, std::nullopt},
      // The server's last line may come without its line feed.
      {"an unterminated success line", {.pieces = {part + "\n", "{\"status\":\"success\"}"}},
       {pull_progress_event("pulling a80c4f17acd5", 512, 2019), pull_progress_event("success")}, std::nullopt},
      {"ended before success", {.pieces = {part + "\n"}}, {pull_progress_event("pulling a80c4f17acd5", 512, 2019)},
       "download ended before it finished"},
      {"an error line", {.pieces = {part + "\n{\"error\":\"max retries exceeded: EOF\"}\n{\"status\":\"success\"}\n"}},
       {pull_progress_event("pulling a80c4f17acd5", 512, 2019)}, "max retries exceeded: EOF"},
      {"an unterminated error line", {.pieces = {"{\"error\":\"disk full\"}"}}, {}, "disk full"},
      {"a line that isn't JSON", {.pieces = {"pulling...\n{\"status\":\"success\"}\n"}}, {}, "bad progress line: "},
      {"a mistyped count", {.pieces = {"{\"status\":\"x\",\"total\":\"big\"}\n"}}, {}, "bad progress line: "},
      {"a 2 MiB line", {.pieces = {"{\"status\":\"" + std::string(2 << 20, 'a')}}, {},
       "bad progress line: longer than 1 MiB"},
      {"an unknown model", {.status = 404, .pieces_content_type = "application/json",
                            .pieces = {R"({"error":"pull model manifest: file does not exist"})"}},
       {}, "model not found: pull model manifest: file does not exist"},
      {"a 500 page", {.status = 500, .pieces_content_type = "text/html", .pieces = {"<html>oops</html>"}}, {},
       "HTTP 500 Internal Server Error"},
      // A proxy in front of the server answers statuses of its own.
      {"a proxy's redirect", {.status = 307, .pieces_content_type = "text/html", .pieces = {""}}, {},
       "HTTP 307 Temporary Redirect"},
      {"a proxy's sign-in", {.status = 407, .pieces_content_type = "text/html", .pieces = {""}}, {},
       "HTTP 407 Proxy Authentication Required"},
      {"a full disk", {.status = 507, .pieces_content_type = "text/html", .pieces = {""}}, {},
       "HTTP 507 Insufficient Storage"},
      // Read up to its first MiB, then left.
      {"a 500 page that never ends",
       {.status = 500, .pieces_content_type = "text/html", .pieces = {std::string(64 * 1024, 'x')}, .endless = true}, {},
       "HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PullRecorder recorder;
    auto done = pull(c.script, recorder);
    auto events = recorder.events();
    // The closing event is split off below with end() - 1, which needs at least one event.
    ASSERT_FALSE(events.empty());
    std::vector<PullEvent> progress(events.begin(), events.end() - 1);
    EXPECT_EQ(progress, c.progress);
    if (!c.error) {
      EXPECT_TRUE(done.has_value());
      EXPECT_EQ(events.back(), pull_last_event(std::nullopt));
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with(*c.error)) << done.error();
    // The closing event must repeat the returned error in full, although the line above compares
    // just its opening.
    EXPECT_EQ(events.back().error, done.error());
    EXPECT_EQ(events.back().status, "failed");
    EXPECT_TRUE(events.back().done);
  }
  // The request asks for a stream of the model named.
  auto sent = parse_json(server_.requests().back().body);
  EXPECT_EQ(*sent, (Json{{"model", "llama3.2"}, {"stream", true}}));
}

TEST_F(ModelPull, EventsWriteTheirMembersInOrder) {
  // Missing counts and a missing error are written as null and not left out, so the page finds the
  // same six members in both kinds of event.
  EXPECT_EQ(write_pull_event(pull_progress_event("pulling x", 5, 10)).text,
            R"({"model":"llama3.2","status":"pulling x","completed":5,"total":10,"done":false,"error":null})");
  EXPECT_EQ(write_pull_event(pull_last_event("stopped")).text,
            R"({"model":"llama3.2","status":"failed","completed":null,"total":null,"done":true,"error":"stopped"})");
}

TEST_F(ModelPull, AServerThatIsDownIsUnreachable) {
  ai_->settings.lock()->ollama_url = fmt::format("http://127.0.0.1:{}", testing::refusing_port());
  PullRecorder recorder;
  auto done = ai_pull(*ai_, "llama3.2", recorder.sink());
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("Ollama isn't reachable: ")) << done.error();
  // The one event is the closing one: a download that never reached the server still tells the
  // page that it is over.
  EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(ModelPull, CancelEndsAStalledDownloadAtOnceAndFreesTheSlot) {
  // After its one line the double keeps the connection open and silent, so just the cancel can end
  // this download quickly. The loop below waits for the first event, which proves that the
  // download holds the slot before a second one is tried.
  server_.set_pull({.pieces = {"{\"status\":\"pulling manifest\"}\n"}, .stall = true});
  PullRecorder recorder;
  auto running = std::async(std::launch::async, [&] { return ai_pull(*ai_, "llama3.2", recorder.sink()); });
  while (recorder.events().empty()) std::this_thread::sleep_for(5ms);

  // A second download is refused without an event and without disturbing the first.
  PullRecorder second;
  // The refusal is told by the return value alone. An event would reach the page as if the running
  // download had failed.
  EXPECT_EQ(ai_pull(*ai_, "qwen3", second.sink()), std::unexpected(std::string(kPullRunning)));
  EXPECT_TRUE(second.events().empty());

  const auto asked = std::chrono::steady_clock::now();
  ai_cancel_pull(*ai_);
  // The two seconds keep a broken cancel from hanging the test here; the limit that counts is the
  // 200 ms below.
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_EQ(running.get(), std::unexpected(std::string("stopped")));
  EXPECT_EQ(recorder.events().back(), pull_last_event("stopped"));
  // The server notices the closed connection on its own time, so the count is polled for up to two
  // seconds.
  for (int i = 0; i < 200 && server_.pulls_abandoned() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_.pulls_abandoned(), 1u);

  // Nothing runs now, so a cancel changes nothing and a new pull starts at once.
  ai_cancel_pull(*ai_);
  PullRecorder next;
  // The cancel just above came while nothing was running. If it left its mark behind, this
  // download would end as stopped.
  EXPECT_TRUE(pull({.pieces = {"{\"status\":\"success\"}\n"}}, next).has_value());
}

TEST_F(ModelPull, ASilentServerEndsTheDownloadAtTheIdleLimit) {
  // Shortens the limit before the download starts, so the silence is noticed within the test's
  // time. The error then differs from that of a cancel, which is "stopped".
  ai_->pull_idle_limit = 300ms;
  PullRecorder recorder;
  auto done = pull({.pieces = {"{\"status\":\"pulling manifest\"}\n"}, .stall = true}, recorder);
  EXPECT_EQ(done, std::unexpected(std::string(kPullStalled)));
  EXPECT_EQ(recorder.events().back(), pull_last_event(kPullStalled));
}

TEST_F(ModelPull, TheSuccessLineEndsTheDownloadWhateverTheServerDoesNext) {
  // Long enough to tell a download that waited for the stream's end from one that didn't.
  ai_->pull_idle_limit = 3s;
  struct Case {
    const char* what;
    PullScript script;
  };
  // After the success line come silence, an endless stream of lines, or an error. None of them may
  // change the result, so the reader has to leave the stream at that line.
  const Case cases[] = {
      {"silence", {.pieces = {"{\"status\":\"success\"}\n"}, .stall = true}},
      {"lines without end", {.pieces = {"{\"status\":\"success\"}\n{\"status\":\"writing manifest\"}\n"}, .endless = true}},
      {"an error line", {.pieces = {"{\"status\":\"success\"}\n{\"error\":\"EOF\"}\n"}, .stall = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_pull(c.script);
    PullRecorder recorder;
    auto running = std::async(std::launch::async, [&] { return ai_pull(*ai_, "llama3.2", recorder.sink()); });
    // One second lies well below the idle limit of three, so a download that waits for more data
    // isn't ready yet. The cancel then ends it, so that get() below returns and the failure is
    // reported without a hang.
    if (running.wait_for(1s) != std::future_status::ready) {
      ai_cancel_pull(*ai_);
      ADD_FAILURE() << "the download went on after its success line";
    }
    EXPECT_TRUE(running.get().has_value());
    // Just two events may come out: "writing manifest" and the late error follow the success line
    // and must not reach the page.
    EXPECT_EQ(recorder.events(), (std::vector<PullEvent>{pull_progress_event("success"), pull_last_event(std::nullopt)}));
  }
}

TEST_F(ModelPull, AFloodOfCountsIsThinnedButKeepsTheNewestAndEveryNewStatus) {
  std::string lines = "{\"status\":\"pulling manifest\"}\n";
  // With the manifest, verify and success lines around them this makes 100,003 lines, of which
  // fewer than 2000 may become events.
  constexpr int kLines = 100'000;
  for (int i = 1; i <= kLines; ++i) {
    lines += fmt::format(R"({{"status":"pulling a80c","total":{},"completed":{}}})", kLines, i) + "\n";
  }
  lines += "{\"status\":\"verifying sha256 digest\"}\n{\"status\":\"success\"}\n";
  PullRecorder recorder;
  ASSERT_TRUE(pull({.pieces = in_pieces(lines)}, recorder).has_value());
  auto events = recorder.events();
  EXPECT_LT(events.size(), 2000u);
  std::vector<std::string> statuses;
  for (const auto& e : events) {
    // Runs of the same status are folded into one entry. The closing event has the status success
    // too, so it joins the line before it.
    if (statuses.empty() || statuses.back() != e.status) statuses.push_back(e.status);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"pulling manifest", "pulling a80c", "verifying sha256 digest",
                                                "success"}));
  // The part's last counts reach the page before the next status.
  auto before_verify = std::find_if(events.begin(), events.end(),
                                    [](const PullEvent& e) { return e.status == "verifying sha256 digest"; });
  // std::prev below needs an event in front of this one.
  ASSERT_NE(before_verify, events.begin());
  // Thinning may hold back the newest counts, so they have to be sent before the next status goes
  // out. Without that the page would show the part as unfinished when checking begins.
  EXPECT_EQ(std::prev(before_verify)->completed, static_cast<std::uint64_t>(kLines));
}

TEST_F(ModelPull, AFloodOfChangingStatusesIsThinnedToo) {
  struct Case {
    const char* what;
    std::function<std::string(int line)> status;
  };
  // If each new status were let through at once, these streams would get past the thinning, since
  // no line has the status of the one before it.
  const Case cases[] = {
      {"two statuses taking turns", [](int line) { return fmt::format("pulling {}", line % 2); }},
      {"a new status on every line", [](int line) { return fmt::format("pulling {}", line); }},
  };
  constexpr int kLines = 100'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string lines;
    for (int i = 1; i <= kLines; ++i) {
      lines += fmt::format(R"({{"status":"{}","total":{},"completed":{}}})", c.status(i), kLines, i) + "\n";
    }
    lines += "{\"status\":\"success\"}\n";
    PullRecorder recorder;
    ASSERT_TRUE(pull({.pieces = in_pieces(lines)}, recorder).has_value());
    auto events = recorder.events();
    EXPECT_LT(events.size(), 2000u);
    // The checks below need a first event, the success line and the closing event, and at least
    // one more so that there is progress to compare.
    ASSERT_GE(events.size(), 4u);
    // The first line goes out without delay, before there is anything to thin.
    EXPECT_EQ(events.front(), pull_progress_event(c.status(1), 1, kLines));
    // What goes out is always newer than what went out before it.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) EXPECT_GT(events[i].completed, events[i - 1].completed);
    // The last two events are the success line and the closing one. They carry no counts, which is
    // why the loop above stops before them.
    EXPECT_EQ(events[events.size() - 2], pull_progress_event("success"));
  }
}

TEST_F(ModelPull, UnloadSendsTheNumberZero) {
  server_.set_loaded(Json::array({Json{{"name", "llama3.2:3b"}}}));
  EXPECT_TRUE(ai_unload(*ai_, "llama3.2:3b").has_value());
  auto sent = parse_json(server_.requests().back().body);
  EXPECT_EQ(server_.requests().back().target, "/api/generate");
  EXPECT_EQ(*sent, (Json{{"model", "llama3.2:3b"}, {"keep_alive", 0}}));
  // The comparison above would also accept 0.0, because the JSON library compares numbers by
  // value. This line makes sure that a whole number was sent.
  EXPECT_TRUE((*sent)["keep_alive"].is_number_integer());

  // Unlike the keep-alive setting further down, unloading reports a server that is down as an
  // error.
  ai_->settings.lock()->ollama_url = fmt::format("http://127.0.0.1:{}", testing::refusing_port());
  auto down = ai_unload(*ai_, "llama3.2:3b");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().starts_with("Ollama isn't reachable: "));
}

// Picks the bodies sent to /api/generate, in the order they arrived. The list of loaded models is
// asked for under another path, so those requests drop out.
std::vector<Json> keep_alive_bodies(const testing::OllamaDouble& server) {
  std::vector<Json> out;
  for (const auto& r : server.requests()) {
    if (r.target == "/api/generate") out.push_back(*parse_json(r.body));
  }
  return out;
}

TEST_F(ModelPull, KeepAliveIsSavedAndSentToEachLoadedModel) {
  server_.set_loaded(Json::array({Json{{"name", "a:1b"}}, Json{{"name", "b:3b"}}}));
  // A number of minutes is sent as text with its unit, so 10 becomes "10m", while unloading sends
  // the bare number 0.
  EXPECT_TRUE(ai_set_keep_alive(*ai_, 10).has_value());
  EXPECT_EQ(ai_settings(*ai_).ollama_keep_alive_minutes, 10u);
  EXPECT_EQ(keep_alive_bodies(server_), (std::vector<Json>{{{"model", "a:1b"}, {"keep_alive", "10m"}},
                                                           {{"model", "b:3b"}, {"keep_alive", "10m"}}}));
  // Reads the file back from disk, as the check of ai_settings above covers just the value in
  // memory.
  auto stored = parse_json(*read_file(dir_.path() / "settings.json", 1 << 20));
  EXPECT_EQ((*stored)["ollamaKeepAliveMinutes"], 10);

  // Values between and beyond the choices are refused, not rounded to a near one, and the saved 10
  // stays as it was.
  for (std::uint64_t wrong : {0, 1, 3, 15}) {
    EXPECT_EQ(ai_set_keep_alive(*ai_, wrong), std::unexpected(std::string(kChooseKeepAlive)));
  }
  EXPECT_EQ(ai_settings(*ai_).ollama_keep_alive_minutes, 10u);

  // Offline: saved, and the server hears nothing.
  ai_->settings.lock()->ollama_offline = true;
  // The count is taken before the call and compared after it, so even the question which models
  // are loaded would be noticed.
  const auto asked = server_.requests().size();
  EXPECT_TRUE(ai_set_keep_alive(*ai_, 2).has_value());
  EXPECT_EQ(ai_settings(*ai_).ollama_keep_alive_minutes, 2u);
  EXPECT_EQ(server_.requests().size(), asked);

  // Down: saved all the same.
  ai_->settings.lock()->ollama_offline = false;
  // The value is saved whether or not the server can be told, so an unreachable server doesn't
  // turn the call into an error.
  ai_->settings.lock()->ollama_url = fmt::format("http://127.0.0.1:{}", testing::refusing_port());
  EXPECT_TRUE(ai_set_keep_alive(*ai_, 5).has_value());
  EXPECT_EQ(ai_settings(*ai_).ollama_keep_alive_minutes, 5u);
}

TEST_F(ModelPull, ASlowServerStopsTheKeepAlivePassAtItsBudget) {
  auto clock = std::make_shared<testing::FakeClock>();
  // The clock is replaced before the pass begins, so that its budget is measured on the fake one.
  ai_->clock = clock;
  Json loaded = Json::array();
  for (int i = 0; i < 10; ++i) loaded.push_back(Json{{"name", fmt::format("m{}", i)}});
  server_.set_loaded(loaded);
  // Each answer takes four seconds of the program's clock.
  server_.on_generate([clock](const Json&) { clock->advance(4s); });
  // With four seconds for each answer the eighth request starts at 28 s and ends at 32 s, and no
  // ninth follows, so the budget runs out between the two. The remaining two models are left as
  // they are, and the return value counts those that were reached.
  EXPECT_EQ(keep_alive_loaded_models(*ai_, ollama_base_url(*ai_), Json(0)), 8u);
  EXPECT_EQ(keep_alive_bodies(server_).size(), 8u);
}

}  // namespace
}  // namespace vantrel::ai

namespace vantrel::ai {
namespace {

// The official JavaScript client reads the double's pull streams to the same
// statuses the program sends the page.
TEST(OllamaDouble, TheOfficialClientReadsThePullStream) {
  // Two steps up from this source file lead from tests/ai to tests, where the folder ollama_js
  // lies.
  const auto peer = std::filesystem::path(__FILE__).parent_path().parent_path() / "ollama_js";
  testing::OllamaDouble served;
  // The first "pulling a8" line is cut between two pieces, so both readers have to join it again.
  served.set_pull({.pieces = {"{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling a8\",\"total\":10,",
                              "\"completed\":4}\n{\"status\":\"pulling a8\",\"total\":10,\"completed\":10}\n",
                              "{\"status\":\"success\"}\n"}});
  auto printed = testing::run_peer("node '" + (peer / "check_pull.mjs").string() + "' " + served.url() + " llama3.2");
  ASSERT_TRUE(printed) << printed.error();
  // The client sees four messages, as "parts" says: the manifest, a8 at 4, a8 at 10 and success.
  // Folding the repeated a8 leaves three statuses.
  EXPECT_EQ(Json::parse(*printed), Json::parse(R"({"statuses":["pulling manifest","pulling a8","success"],
            "last":{"completed":null,"total":null},"parts":4,"error":null})"));

  testing::TempDir dir;
  auto ai = load_ai_state(dir.path());
  ai->settings.lock()->ollama_url = served.url();
  std::vector<std::string> ours;
  ASSERT_TRUE(ai_pull(*ai, "llama3.2", [&](const PullEvent& e) {
    // Leaves out the closing event, which the server didn't send, and folds repeats the same way,
    // so the two lists can be compared.
    if (!e.done && (ours.empty() || ours.back() != e.status)) ours.push_back(e.status);
  }));
  EXPECT_EQ(ours, (std::vector<std::string>{"pulling manifest", "pulling a8", "success"}));

  // An error line: the client throws it, and the program fails with it.
  served.set_pull({.pieces = {"{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: EOF\"}\n"}});
  printed = testing::run_peer("node '" + (peer / "check_pull.mjs").string() + "' " + served.url() + " llama3.2");
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_EQ(Json::parse(*printed)["error"], "pull model manifest: EOF");
  EXPECT_EQ(ai_pull(*ai, "llama3.2", [](const PullEvent&) {}),
            std::unexpected(std::string("pull model manifest: EOF")));
}

}  // namespace
// Ollama's compact lines and every other way of writing one read alike; what
// the general reader refuses is refused.
TEST(PullProgressLine, ReadsEveryFormOfALineAlike) {
  struct Case {
    std::string_view line;
    std::optional<PullProgress> read;  // none: refused
  };
  // Unknown members are skipped at any depth and a null count reads as absent, while a total of 0
  // is kept as a number. A member that comes twice is refused, even digest, whose value isn't part
  // of the result. So are the leading zero in 01, a negative count, and the number of twenty
  // nines, which is more than 64 bits can hold. A raw tab inside a string and a byte that isn't
  // UTF-8 make the line unreadable too.
  const Case cases[] = {
      {R"({"status":"pulling dde5","digest":"sha256:dde5","total":2019393189,"completed":10})",
       PullProgress{"pulling dde5", 10, 2019393189, {}}},
      {R"({ "status" : "pulling dde5", "total" : 7 })", PullProgress{"pulling dde5", {}, 7, {}}},
      {R"({"status":"say \"hi\" \u00e9"})", PullProgress{"say \"hi\" \u00e9", {}, {}, {}}},
      {R"({"status":"écrit","total":null,"extra":{"deep":[1,2]}})", PullProgress{"écrit", {}, {}, {}}},
      {R"({"error":"pull model manifest: file does not exist"})",
       PullProgress{"", {}, {}, "pull model manifest: file does not exist"}},
      {R"({"total":0})", PullProgress{"", {}, 0, {}}},
      {R"({})", PullProgress{}},
      {R"({"status":"a","status":"b"})", std::nullopt},
      {R"({"digest":"a","digest":"b"})", std::nullopt},
      {R"({"status":5})", std::nullopt},
      {R"({"total":"5"})", std::nullopt},
      {R"({"total":01})", std::nullopt},
      {R"({"total":-1})", std::nullopt},
      {R"({"completed":99999999999999999999})", std::nullopt},
      {R"({"status":"a"}x)", std::nullopt},
      {R"({"status":"a",})", std::nullopt},
      {R"({"status":"a)", std::nullopt},
      {"{\"status\":\"tab\there\"}", std::nullopt},
      {"{\"status\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = read_pull_progress(c.line);
    // Comes before the members are compared, so a line accepted by mistake stops here and c.read
    // isn't used while empty.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "" : read.error());
    if (!read) continue;
    // The members are compared one by one, so a failure names the one that differs.
    EXPECT_EQ(read->status, c.read->status);
    EXPECT_EQ(read->completed, c.read->completed);
    EXPECT_EQ(read->total, c.read->total);
    EXPECT_EQ(read->error, c.read->error);
  }
}

}  // namespace vantrel::ai
