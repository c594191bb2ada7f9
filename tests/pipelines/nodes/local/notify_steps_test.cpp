#include "pipelines/nodes/local/notify_steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/store/cursors.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::nodes {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kRunMs = 1793100600000;

Json notify_output_of(const std::expected<StepOutput, StepError>& result) {
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return result ? std::get<StepOutput::Output>(result->result).value : Json();
}

// Everything the desktop slot was asked, in order.
struct DesktopCalls {
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::vector<std::string>> speeches;  // text, voice, rate
  std::vector<std::pair<std::string, std::string>> sounds;
  std::optional<std::string> failure;
};

DesktopServices recording_desktop(std::shared_ptr<DesktopCalls> calls) {
  DesktopServices services;
  services.notify = [calls](std::string_view title, std::string_view body) -> std::expected<void, std::string> {
    if (calls->failure) return std::unexpected(*calls->failure);
    calls->notices.emplace_back(title, body);
    return {};
  };
  services.speak = [calls](std::string_view text, std::string_view voice,
                           std::string_view rate) -> std::expected<void, std::string> {
    if (calls->failure) return std::unexpected(*calls->failure);
    calls->speeches.push_back({std::string(text), std::string(voice), std::string(rate)});
    return {};
  };
  services.play_sound = [calls](std::string_view name, std::string_view volume) -> std::expected<void, std::string> {
    if (calls->failure) return std::unexpected(*calls->failure);
    calls->sounds.emplace_back(name, volume);
    return {};
  };
  return services;
}

// The feed slot: what was shown, and the feeds and tags the windows know.
struct FeedCalls {
  FeedNames names;
  std::vector<Json> entries;
  std::vector<FeedRunInfo> runs;
};

class NotifySteps : public ::testing::Test {
 protected:
  NotifySteps() {
    host_->slots().desktop.set(recording_desktop(calls_));
    FeedWindowsService feeds;
    feeds.names = [feed = feed_] { return feed->names; };
    feeds.show = [feed = feed_](const FeedRunInfo& run, std::string_view, const Json&, const Json&,
                                const Json& entry) -> std::expected<void, std::string> {
      feed->runs.push_back(run);
      feed->entries.push_back(entry);
      return {};
    };
    host_->slots().feed_windows.set(std::move(feeds));
  }

  RunContext context(bool dry_run = false, std::shared_ptr<PipelineHost> host = nullptr) {
    RunContext context;
    context.host = host ? host : host_;
    context.node_id = "step";
    context.pipeline_id = "pipe";
    context.run_id = "run-1";
    context.attempt_ms = kRunMs;
    context.dry_run = dry_run;
    return context;
  }

  std::string feed_text(const Json& settings, const Json& input) {
    auto c = context(true);
    return notify_output_of(run_notify_feed(c, settings, input))["wouldAdd"]["text"];
  }
  Json feed_link(const Json& settings, const Json& input) {
    auto c = context(true);
    return notify_output_of(run_notify_feed(c, settings, input))["wouldAdd"]["link"];
  }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  std::shared_ptr<DesktopCalls> calls_ = std::make_shared<DesktopCalls>();
  std::shared_ptr<FeedCalls> feed_ = std::make_shared<FeedCalls>();
};

TEST_F(NotifySteps, DesktopNoticeRendersItsTextsAndFailuresMayBeRetried) {
  const Json settings{{"title", "Mail from {{from}}"}, {"body", "{{subject}}{{missing}}"}};
  const Json input{{"from", "Ann"}, {"subject", "Lunch?"}};
  auto dry = context(true);
  EXPECT_EQ(notify_output_of(run_notify_desktop(dry, settings, input)),
            (Json{{"dryRun", true}, {"wouldShow", {{"title", "Mail from Ann"}, {"body", "Lunch?"}}}}));
  EXPECT_TRUE(calls_->notices.empty());

  auto run = context();
  EXPECT_EQ(notify_output_of(run_notify_desktop(run, settings, input)), (Json{{"shownAt", kRunMs}}));
  auto empty = context();
  EXPECT_TRUE(run_notify_desktop(empty, Json::object(), nullptr));  // nothing is refused
  EXPECT_EQ(calls_->notices,
            (std::vector<std::pair<std::string, std::string>>{{"Mail from Ann", "Lunch?"}, {"", ""}}));

  calls_->failure = "couldn't show the notification: no server";
  auto failed = context();
  auto result = run_notify_desktop(failed, settings, input);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (StepError{std::nullopt, "couldn't show the notification: no server", true}));
}

TEST_F(NotifySteps, FeedTextComesFromTheInputWhenTheStepNamesNone) {
  Json eight = Json::object();
  for (char c = 'h'; c >= 'a'; --c) eight[std::string(1, c)] = std::string("value ") + c;
  struct Case {
    Json settings;
    Json input;
    std::string text;
  };
  const std::vector<Case> cases = {
      // after a mail trigger
      {Json::object(), {{"subject", " Invoice 42 "}, {"from", "Ann <ann@example.com>"}, {"snippet", "x"}},
       "Invoice 42\nAnn <ann@example.com>"},
      {{{"text", "  "}}, {{"title", "Build failed"}, {"sender", " "}, {"fromName", "CI"}}, "Build failed\nCI"},
      {Json::object(), {{"name", "report.pdf"}}, "report.pdf"},
      // after a schedule trigger: the time in milliseconds is left out
      {Json::object(), {{"firedAt", 1793100600000}, {"date", "2026-10-27"}}, "date: 2026-10-27"},
      {Json::object(), eight, "a: value a\nb: value b\nc: value c\nd: value d\ne: value e\nf: value f"},
      {Json::object(), {{"count", 3}, {"ok", true}, {"list", {1, 2}}}, "count: 3\nlist: [1,2]\nok: true"},
      {Json::object(), {{"at", 100000000000}}, ""},
      {Json::object(), nullptr, "null"},
      {Json::object(), Json::array({"a"}), "[\"a\"]"},
      {{{"text", "{{subject}} from {{from}}"}}, {{"subject", "Hi"}}, "Hi from "},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_text(c.settings, c.input), c.text) << c.input;
}

TEST_F(NotifySteps, FeedLinksPassTheSafeLinkGate) {
  struct Case {
    Json settings;
    Json input;
    Json link;
  };
  const std::vector<Case> cases = {
      {Json::object(), {{"url", " https://example.com/a?b=1 "}}, "https://example.com/a?b=1"},
      {Json::object(), {{"link", "https://example.com/a b"}}, nullptr},
      {Json::object(), {{"link", "https://ann:secret@example.com/"}}, nullptr},
      {Json::object(), {{"link", "http://example.com/"}}, nullptr},
      {Json::object(), {{"link", "tg://resolve?domain=example_bot"}}, "tg://resolve?domain=example_bot"},
      {Json::object(), {{"link", "tg://resolve?domain=abc"}}, nullptr},
      {Json::object(), {{"link", "tg://resolve?domain=a%5Fbcde"}}, nullptr},
      // only the first member holding a text counts
      {Json::object(), {{"link", "http://example.com/"}, {"url", "https://example.com/"}}, nullptr},
      {Json::object(), {{"link", " "}, {"compareUrl", "https://github.com/o/r/compare/a...b"}},
       "https://github.com/o/r/compare/a...b"},
      // a link the step names leaves the input alone
      {{{"open", " {{page}} "}}, {{"page", "https://example.org/x"}, {"url", "https://example.com/"}},
       "https://example.org/x"},
      {{{"open", "{{page}}"}}, {{"url", "https://example.com/"}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_link(c.settings, c.input), c.link) << c.input << c.settings;
}

TEST_F(NotifySteps, FeedDryRunNamesTheFeedAndTagsThatStillExist) {
  feed_->names.feeds = {Json{{"id", "f1"}, {"name", "Invoices"}, {"createdAt", 1}}};
  feed_->names.tags = {Json{{"id", "b"}, {"name", "Urgent"}}, Json{{"id", "a"}, {"name", "Paid"}},
                       Json{{"id", "e"}, {"name", "Late"}}};
  const Json tags = Json::array({"a", "b", "a", 7, "c", "d", "e", "f"});
  auto dry = context(true);
  EXPECT_EQ(notify_output_of(run_notify_feed(dry, {{"feed", "f1"}, {"tags", tags}, {"text", "x"}}, Json::object())),
            (Json{{"dryRun", true},
                  {"wouldAdd", {{"text", "x"}, {"feed", "Invoices"}, {"tags", {"Paid", "Urgent", "Late"}}, {"link", nullptr}}}}));
  auto gone = context(true);
  EXPECT_EQ(notify_output_of(run_notify_feed(gone, {{"feed", "deleted"}}, Json::object()))["wouldAdd"]["feed"], nullptr);
  EXPECT_TRUE(feed_->entries.empty());

  auto run = context();
  run.trigger_node_id = "trigger";
  const Json out = notify_output_of(run_notify_feed(run, {{"feed", "f1"}, {"tags", tags}, {"title", "{{raw}}"}},
                                             {{"subject", "Hi"}, {"url", "https://example.com/"}}));
  EXPECT_EQ(out, (Json{{"subject", "Hi"}, {"url", "https://example.com/"}, {"addedAt", kRunMs}}));
  ASSERT_EQ(feed_->entries.size(), 1u);
  EXPECT_EQ(feed_->entries[0], (Json{{"text", "Hi"},
                                     {"title", "{{raw}}"},
                                     {"feed", "f1"},
                                     {"tags", {"a", "b", "c", "d", "e"}},
                                     {"link", "https://example.com/"},
                                     {"atMs", kRunMs}}));
  EXPECT_EQ(feed_->runs[0].pipeline_id, "pipe");
  EXPECT_EQ(feed_->runs[0].trigger_node_id, "trigger");
  auto plain = context();
  EXPECT_EQ(notify_output_of(run_notify_feed(plain, Json::object(), "text")), (Json{{"addedAt", kRunMs}}));
  EXPECT_EQ(feed_test_note(Json::object(), nullptr), "Shows what it would add. No window opens while testing.");
}

TEST_F(NotifySteps, SpeakSaysWhatCameAndStopsWhenNoFieldDid) {
  const std::string five_thousand_words = [] {
    std::string text;
    while (text.size() < 5000) text += "word ";
    return text;
  }();
  struct Case {
    Json settings;
    Json input;
    std::string spoken;  // or the failure
    std::string speed = "normal";
    std::string voice = "";
  };
  const std::vector<Case> cases = {
      {{{"text", "{{summary}}"}}, {{"from", "Ann"}}, kNothingToSayStep},
      {{{"text", "Hello {{summary}}"}}, {{"summary", "  "}}, kNothingToSayStep},
      {{{"text", "Hello {{summary}}"}}, {{"summary", nullptr}}, kNothingToSayStep},
      {{{"text", "Good morning"}}, Json::object(), "Good morning"},
      {{{"text", "{{fromName}} said {{summary}}"}, {"speed", "Faster"}, {"voice", " Alex "}},
       {{"fromName", "Ann"}}, "Ann said", "normal", "Alex"},
      {{{"text", "{{count}} new"}, {"speed", "faster"}}, {{"count", 0}}, "0 new", "faster"},
      {{{"text", "one\n   \t \nthree  \t four"}, {"speed", "slower"}}, Json::object(), "one\nthree four", "slower"},
      {{{"text", "{{text}}"}}, {{"text", five_thousand_words}}, five_thousand_words.substr(0, 1999)},
      {{{"text", "   "}}, Json::object(), kNothingToSayStep},
  };
  for (const auto& c : cases) {
    calls_->speeches.clear();
    auto run = context();
    auto result = run_speak(run, c.settings, c.input);
    if (c.spoken == kNothingToSayStep) {
      ASSERT_FALSE(result) << c.settings;
      EXPECT_EQ(result.error(), step_problem(kNothingToSayStep));
      EXPECT_TRUE(calls_->speeches.empty());
      auto dry = context(true);
      EXPECT_EQ(notify_output_of(run_speak(dry, c.settings, c.input))["wouldStop"], kNothingToSayStep);
      continue;
    }
    const Json out = notify_output_of(result);
    ASSERT_EQ(calls_->speeches.size(), 1u) << c.settings;
    EXPECT_EQ(calls_->speeches[0], (std::vector<std::string>{c.spoken, c.voice, c.speed})) << c.settings;
    EXPECT_EQ(out, (Json{{"spokenAt", kRunMs}, {"spokenChars", c.spoken.size()}}));
    auto dry = context(true);
    EXPECT_EQ(notify_output_of(run_speak(dry, c.settings, c.input)),
              (Json{{"dryRun", true}, {"wouldSay", {{"text", c.spoken}, {"voice", c.voice}, {"speed", c.speed}}}}));
  }
  calls_->failure = "the voice “Alex” couldn't speak (is it still installed?)";
  auto failed = context();
  auto result = run_speak(failed, {{"text", "hi"}}, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), step_problem("the voice “Alex” couldn't speak (is it still installed?)"));
}

// The host's real muted check over a real store; the sound itself is recorded.
class SoundSteps : public NotifySteps {
 protected:
  SoundSteps() { sound_host_->slots().desktop.set(recording_desktop(calls_)); }

  Json play(const std::string& pipeline, const std::string& node, std::uint64_t at_ms, const Json& settings = {},
            const Json& input = {{"kept", 1}}) {
    auto run = context(false, sound_host_);
    run.pipeline_id = pipeline;
    run.node_id = node;
    run.attempt_ms = at_ms;
    return notify_output_of(run_sound(run, settings.is_null() ? Json::object() : settings, input));
  }

  testing::StoreFixture store_;
  testing::FakeClock clock_;
  std::shared_ptr<PipelineHost> sound_host_ = std::make_shared<PipelineHost>(store_.shared(), clock_);
};

TEST_F(SoundSteps, AStepPlaysAtMostOnceEveryTwoSeconds) {
  EXPECT_EQ(play("turns", "a", kRunMs), (Json{{"kept", 1}, {"playedAt", kRunMs}}));
  EXPECT_EQ(play("turns", "a", kRunMs + 1200),
            (Json{{"kept", 1}, {"soundSkipped", "skipped: this step played 2 s ago (one sound every 2 s)"}}));
  EXPECT_EQ(play("turns", "a", kRunMs + 1500),
            (Json{{"kept", 1}, {"soundSkipped", "skipped: this step played 2 s ago (one sound every 2 s)"}}));
  EXPECT_EQ(play("turns", "a", kRunMs + 2000), (Json{{"kept", 1}, {"playedAt", kRunMs + 2000}}));
  EXPECT_EQ(play("turns", "a", kRunMs + 2300),
            (Json{{"kept", 1}, {"soundSkipped", "skipped: this step played 1 s ago (one sound every 2 s)"}}));
  // Another step of the same pipeline, and a clock that went back.
  EXPECT_EQ(play("turns", "b", kRunMs + 2300)["playedAt"], kRunMs + 2300);
  EXPECT_EQ(play("turns", "b", kRunMs + 100)["soundSkipped"],
            "skipped: this step played 1 s ago (one sound every 2 s)");
  EXPECT_EQ(calls_->sounds.size(), 3u);
}

TEST_F(SoundSteps, PlaysTheChosenSoundAtItsVolumeAndHandsTheInputOn) {
  play("volumes", "1", kRunMs, {{"sound", "system:bell"}, {"volume", "loud"}});
  play("volumes", "2", kRunMs, {{"sound", ""}, {"volume", "Loud"}}, "not an object");
  play("volumes", "3", kRunMs, {{"volume", "quiet"}});
  EXPECT_EQ(calls_->sounds, (std::vector<std::pair<std::string, std::string>>{
                                {"system:bell", "loud"}, {"chime", "normal"}, {"chime", "quiet"}}));
  EXPECT_EQ(play("volumes", "4", kRunMs, Json::object(), "x"), (Json{{"playedAt", kRunMs}}));

  calls_->failure = "“beep” isn't one of Vantrel's sounds: choose another";
  auto run = context(false, sound_host_);
  run.pipeline_id = "volumes";
  run.node_id = "5";
  auto failed = run_sound(run, {{"sound", "beep"}}, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), step_problem("“beep” isn't one of Vantrel's sounds: choose another"));
  EXPECT_EQ(sound_test_note(Json::object(), nullptr), "Test this node plays the sound, as a run does.");
}

TEST_F(SoundSteps, MutedSoundsSayWhyAndStillTakeTheTurn) {
  {
    auto access = store_.access();
    ASSERT_TRUE(put_cursor(access.db(), kSoundsMutedKey, "", 1));  // any value mutes
  }
  EXPECT_EQ(play("muted", "a", kRunMs), (Json{{"kept", 1}, {"soundSkipped", "muted in Settings → Sounds"}}));
  EXPECT_TRUE(calls_->sounds.empty());
  EXPECT_EQ(play("muted", "a", kRunMs + 500)["soundSkipped"],
            "skipped: this step played 1 s ago (one sound every 2 s)");
}

TEST(SoundChoices, FortyChoicesWithTheirLabels) {
  const auto choices = sound_choices();
  ASSERT_EQ(choices.size(), 40u);
  std::vector<std::string> labels;
  for (const auto& choice : choices) labels.push_back(parse_sound_name(choice));
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 8),
            (std::vector<std::string>{"Chime", "Ping", "Pop", "Bell", "Done", "Attention", "Alert", "Tick"}));
  EXPECT_EQ(choices[8], "system:alarm-clock-elapsed");
  EXPECT_EQ(labels[8], "Alarm clock (this computer)");
  EXPECT_EQ(choices[21], "system:window-attention");
  EXPECT_EQ(labels[21], "Attention (this computer)");
  EXPECT_EQ(choices[22], "system:chimes");
  EXPECT_EQ(choices[39], "system:Windows Proximity Notification");
  EXPECT_EQ(labels[39], "Windows Proximity Notification (this computer)");

  const std::vector<std::pair<std::string, std::string>> names = {
      {"chime", "Chime"},
      {"system:dialog-error", "Error (this computer)"},
      {"system:Basso", "Basso (this computer)"},
      {"system:bell", "Bell (this computer)"},
      {"beep", "beep"},
      {"", ""},
      {"Chime", "Chime"},
  };
  for (const auto& [name, label] : names) EXPECT_EQ(parse_sound_name(name), label) << name;
}

}  // namespace
}  // namespace vantrel::nodes
