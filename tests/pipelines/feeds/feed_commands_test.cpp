/*
 * Runs the feed commands from call to effect and checks the answer, the database, the preferences
 * file and the events sent. A command learns its feed from the window that calls it, so a test
 * first uses show() to tie a window label to a feed key, then passes that label to call() or
 * json(). Commands and tests share one FeedWindows object, which lets a test set entries, unseen
 * counts and preferences directly before a command works on them.
 */
#include "pipelines/feeds/feed_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/task_pool.hpp"
#include "commands/commands.hpp"
#include "pipelines/feed_windows/feed_windows.hpp"
#include "pipelines/feeds/named_feeds.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/database.hpp"
#include "platform/ipc.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/page_commands.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

std::string repeat_text(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The feed commands through the dispatcher, as the page calls them, over a
// real store and the feeds of the test app.
class FeedCommands : public ::testing::Test {
 protected:
  // The file path has to be in the state before a command saves preferences. The main window is
  // added without a feed, which is what the first test relies on.
  void SetUp() override {
    auto pipelines = std::make_shared<Pipelines>();
    pipelines->store = store_.shared();
    pipelines->feed_windows = feeds_;
    pipelines->engine.clock = clock_;
    feeds_->state.lock()->prefs_file = prefs_file_;
    app_.manage(pipelines);
    app_.add_window("main");
  }

  // A refusal comes back as text starting with "error ", so tests can compare answers and refusals
  // in the same way.
  std::string call(std::string name, const Json& args = Json::object(), std::string window = "main") {
    auto a = testing::call_page_command(app_, std::move(name), args, std::move(window));
    return a ? platform::answer_text(*a) : "error " + a.error();
  }
  // For calls that should succeed: a refusal doesn't parse as JSON, so the test is marked failed
  // with that text and goes on with a null value.
  Json json(std::string name, const Json& args = Json::object(), std::string window = "main") {
    auto text = call(std::move(name), args, std::move(window));
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
  }
  // Reads the database from a separate process, so a command's changes must be committed to show
  // up. The SQL stands in double quotes on the command line, so strings inside it take single
  // quotes. Each row ends in a newline, and a run that fails gives "failed".
  std::string cli(const std::string& sql) {
    return testing::run_command("sqlite3 '" + (store_.dir() / kPipelinesDatabaseFile).string() + "' \"" + sql + "\"")
        .value_or("failed");
  }
  // A window of the test app showing the feed.
  void show(const std::string& label, const FeedKey& key) {
    feeds_->registry.lock()->emplace(label, key);
    app_.add_window(label);
  }
  void push(const FeedKey& key, int count) {
    for (int i = 1; i <= count; ++i) push_feed_entry(*feeds_, key, "Orders", FeedEntry{.text = std::to_string(i)});
  }
  std::vector<std::uint64_t> ids(const Json& view) {
    std::vector<std::uint64_t> out;
    for (const auto& e : view["entries"]) out.push_back(e["id"]);
    return out;
  }
  int sent(std::string_view name) {
    int n = 0;
    for (const auto& e : app_.events_now()) n += e.event == name;
    return n;
  }

  // store_ has to be declared before prefs_file_, which takes its folder from it, because members
  // are built in the order they are declared.
  testing::StoreFixture store_;
  testing::FakeApp app_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(5000);
  std::shared_ptr<FeedWindows> feeds_ = std::make_shared<FeedWindows>();
  std::filesystem::path prefs_file_ = store_.dir() / kFeedWindowsFile;
  // Its text form is p:show, the key of its preferences both in the state and in the file.
  const FeedKey step_ = FeedKey::step("p", "show");
};

TEST_F(FeedCommands, TheMainWindowShowsNoFeed) {
  const std::pair<const char*, Json> calls[] = {
      {"pipelines_feed_get", Json::object()},
      {"pipelines_feed_set_prefs", {{"prefs", {{"keep", 50}, {"bringToFront", true}}}}},
      {"pipelines_feed_clear", {{"entryId", nullptr}}},
      {"pipelines_feed_rename", {{"name", "x"}}},
      {"pipelines_feed_open_link", {{"entryId", 1}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args), "error This window doesn't show a feed.") << name;
}

TEST_F(FeedCommands, KeepingFewerDropsTheOldestAndRewritesThePreferences) {
  show("feed-1", step_);
  // Room for 200, so that all 80 entries stay until the command lowers the limit.
  feeds_->state.lock()->prefs[step_.text()] = FeedPrefs{200, true};
  push(step_, 80);
  feeds_->state.lock()->feeds[step_].unseen = 60;

  // Of the 80 entries the newest 50 stay, 80 down to 31. Unseen was 60 and can't exceed what is
  // left, so it drops to 50.
  Json view = json("pipelines_feed_set_prefs", {{"prefs", {{"keep", 50}, {"bringToFront", false}}}}, "feed-1");
  EXPECT_EQ(view["entries"].size(), 50u);
  EXPECT_EQ(view["entries"][0]["text"], "80");
  EXPECT_EQ(view["unseen"], 50);
  EXPECT_EQ(view["prefs"], Json::parse(R"({"keep":50,"bringToFront":false})"));
  const std::string written = *read_file(prefs_file_, 1 << 16);
  EXPECT_EQ(written, "{\n  \"p:show\": {\n    \"keep\": 50,\n    \"bringToFront\": false\n  }\n}");
  EXPECT_EQ(testing::file_mode(prefs_file_), 0600u);
  EXPECT_EQ(load_feed_window_prefs(store_.dir()).at("p:show"), (FeedPrefs{50, false}));

  // A refused limit must leave both the file and the view as they were.
  EXPECT_EQ(call("pipelines_feed_set_prefs", {{"prefs", {{"keep", 30}, {"bringToFront", true}}}}, "feed-1"),
            "error A feed keeps 25, 50, 100 or 200 entries, not 30.");
  EXPECT_EQ(*read_file(prefs_file_, 1 << 16), written);
  EXPECT_EQ(json("pipelines_feed_get", {}, "feed-1"), view);
  EXPECT_TRUE(call("pipelines_feed_set_prefs", {{"prefs", {{"keep", "50"}}}}, "feed-1").starts_with("error invalid args"));

  // A feed that never had an entry answers an empty view with those preferences.
  show("feed-2", FeedKey::named("quiet"));
  EXPECT_EQ(json("pipelines_feed_set_prefs", {{"prefs", {{"keep", 25}, {"bringToFront", true}}}}, "feed-2"),
            Json::parse(R"({"title":"","prefs":{"keep":25,"bringToFront":true},"entries":[],"unseen":0,
              "named":true,"tags":[]})"));
}

TEST_F(FeedCommands, ClearingAnEntryKeepsTheUnseenCountTrue) {
  show("feed-1", step_);
  push(step_, 5);  // ids 1..5, newest first
  // The unseen entries are the newest ones, here 5 and 4. Clearing 3 therefore leaves the count at
  // 2, and clearing 5 takes it to 1.
  feeds_->state.lock()->feeds[step_].unseen = 2;
  Json view = json("pipelines_feed_clear", {{"entryId", 3}}, "feed-1");  // third-newest
  EXPECT_EQ(ids(view), (std::vector<std::uint64_t>{5, 4, 2, 1}));
  EXPECT_EQ(view["unseen"], 2);
  view = json("pipelines_feed_clear", {{"entryId", 5}}, "feed-1");
  EXPECT_EQ(view["unseen"], 1);
  EXPECT_EQ(call("pipelines_feed_clear", {{"entryId", 5}}, "feed-1"), "error That entry is no longer in this feed.");
  EXPECT_EQ(json("pipelines_feeds").size(), 1u);
  view = json("pipelines_feed_clear", {{"entryId", nullptr}}, "feed-1");
  EXPECT_TRUE(view["entries"].empty());
  EXPECT_EQ(view["unseen"], 0);
  EXPECT_EQ(call("pipelines_feed_clear", {{"entryId", 1}}, "feed-1"), "error That entry is no longer in this feed.");
  EXPECT_EQ(call("pipelines_feeds"), "[]");  // a cleared feed leaves the list
}

TEST_F(FeedCommands, OnlyWebAndTelegramLinksOpen) {
  show("feed-1", step_);
  // The scheme is matched without regard to case, and an accepted link reaches the opener exactly
  // as written.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://example.com/a?b=1", "null"},
      {"HTTP://example.com", "null"},
      {"tg://resolve?domain=news", "null"},
      {"file:///etc/passwd", "error Couldn't open the link: only web and Telegram links open."},
      {"javascript:alert(1)", "error Couldn't open the link: only web and Telegram links open."},
      {std::nullopt, "error This entry has no link."},
  };
  for (const auto& [link, want] : cases) {
    // The view lists the newest entry first, so front() is the one just pushed.
    const FeedView view = push_feed_entry(*feeds_, step_, "T", FeedEntry{.text = "x", .link = link});
    EXPECT_EQ(call("pipelines_feed_open_link", {{"entryId", view.entries.front().id}}, "feed-1"), want);
  }
  EXPECT_EQ(app_.opener_.opened,
            (std::vector<std::string>{"https://example.com/a?b=1", "HTTP://example.com", "tg://resolve?domain=news"}));
  EXPECT_EQ(call("pipelines_feed_open_link", {{"entryId", 999}}, "feed-1"),
            "error That entry is no longer in this feed.");
}

TEST_F(FeedCommands, NamedFeedsAreCheckedSavedAndRenamedInPlace) {
  Json news = json("pipelines_feed_name_save", {{"id", nullptr}, {"name", "  News  "}});
  EXPECT_EQ(news["name"], "News");
  EXPECT_EQ(news["createdAt"], 5000);
  const std::string id = news["id"];
  // GLOB matches the whole value and minds case, so this asks for exactly 32 lower-case hex
  // digits.
  EXPECT_EQ(cli("SELECT id GLOB '" + repeat_text("[0-9a-f]", 32) + "', name, created_ms FROM feeds"), "1|News|5000\n");

  // This is 60 characters but 63 bytes in UTF-8, where the emoji takes four, so the limit counts
  // characters and not bytes. One more letter is refused.
  const std::string sixty = repeat_text("😀", 1) + repeat_text("a", 59);
  // Names clash regardless of case, and the message quotes the saved spelling.
  const std::pair<Json, std::string> cases[] = {
      {{{"id", nullptr}, {"name", "news"}}, "error There's already a feed called “News”."},
      {{{"id", nullptr}, {"name", "   "}}, "error A feed needs a name."},
      {{{"id", nullptr}, {"name", sixty + "b"}}, "error A feed's name can be at most 60 characters."},
      {{{"id", "gone"}, {"name", "Other"}}, "error That feed was deleted."},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(call("pipelines_feed_name_save", args), want) << args.dump();
  EXPECT_EQ(json("pipelines_feed_name_save", {{"id", nullptr}, {"name", sixty}})["name"], sixty);

  // The clock now reads 6000, so a created time still at 5000 shows that renaming keeps it.
  clock_->advance(std::chrono::milliseconds(1000));
  show("feed-1", FeedKey::named(id));
  push(FeedKey::named(id), 1);
  app_.clear_events();
  Json view = json("pipelines_feed_rename", {{"name", "NEWS"}}, "feed-1");  // its own name in another case
  EXPECT_EQ(view["title"], "NEWS");
  EXPECT_EQ(cli("SELECT id, created_ms FROM feeds WHERE name = 'NEWS'"), id + "|5000\n");
  EXPECT_EQ(app_.fake_window("feed-1")->options_.title, "NEWS · Vantrel");
  EXPECT_EQ(sent(kFeedEntryEvent), 1);
  EXPECT_EQ(sent(kFeedLabelsEvent), 1);
  EXPECT_EQ(sent(kFeedsEvent), 1);

  show("feed-2", step_);
  EXPECT_EQ(call("pipelines_feed_rename", {{"name", "Mine"}}, "feed-2"), "error Only a named feed can be renamed.");
}

TEST_F(FeedCommands, TagsTakeOneOfTenColoursInLowerCase) {
  EXPECT_EQ(call("pipelines_feed_tag_save", {{"id", nullptr}, {"name", "Work"}, {"colour", "Green"}}),
            "error That isn't one of the tag colours.");
  // Both the name, at 31 characters, and the colour are wrong here. The name is the one reported,
  // so it is checked first.
  EXPECT_EQ(call("pipelines_feed_tag_save", {{"id", nullptr}, {"name", repeat_text("x", 31)}, {"colour", "Green"}}),
            "error A tag's name can be at most 30 characters.");
  Json work = json("pipelines_feed_tag_save", {{"id", nullptr}, {"name", "Work"}, {"colour", "green"}});
  EXPECT_EQ(work["colour"], "green");
  EXPECT_EQ(call("pipelines_feed_tag_save", {{"id", nullptr}, {"name", "WORK"}, {"colour", "red"}}),
            "error There's already a tag called “Work”.");
  // A tag saved under its own id doesn't clash with its own name, so the colour can change alone.
  Json changed = json("pipelines_feed_tag_save", {{"id", work["id"]}, {"name", "Work"}, {"colour", "sky"}});
  EXPECT_EQ(changed["createdAt"], work["createdAt"]);
  EXPECT_EQ(call("pipelines_feed_tag_delete", {{"id", work["id"]}}), "null");
  // Saving under a deleted id is refused, but deleting an id that doesn't exist succeeds.
  EXPECT_EQ(call("pipelines_feed_tag_save", {{"id", work["id"]}, {"name", "Work"}, {"colour", "sky"}}),
            "error That tag was deleted.");
  EXPECT_EQ(call("pipelines_feed_tag_delete", {{"id", "never"}}), "null");
  EXPECT_EQ(cli("SELECT count(*) FROM feed_tags"), "0\n");
}

TEST_F(FeedCommands, LabelsNameThePipelinesUsingEachFeedAndTag) {
  EXPECT_EQ(call("pipelines_feed_labels"), R"({"feeds":[],"tags":[]})");
  const std::string news = json("pipelines_feed_name_save", {{"id", nullptr}, {"name", "News"}})["id"];
  const std::string work = json("pipelines_feed_tag_save", {{"id", nullptr}, {"name", "Work"}, {"colour", "red"}})["id"];
  {
    auto access = store_.access();
    for (const char* name : {"beta", "Alpha", "alpha"}) {
      // Two steps of each pipeline use the feed, yet the pipeline is listed once under usedBy.
      auto pipeline = testing::GraphBuilder(std::string("p-") + name, name)
                          .node("a", kFeedStepType, {{"feed", news}, {"tags", {work}}})
                          .node("b", kFeedStepType, {{"feed", news}})
                          .build();
      ASSERT_TRUE(save_workflow(access.db(), pipeline));
    }
    // A feed given as a number and tags given as plain text instead of a list count as no use, so
    // this pipeline is not listed.
    ASSERT_TRUE(save_workflow(access.db(), testing::GraphBuilder("p-other", "other")
                                               .node("a", kFeedStepType, {{"feed", 7}, {"tags", work}})
                                               .build()));
    // A negative created time is answered as 0.
    ASSERT_TRUE(access.db().exec("INSERT INTO feeds VALUES ('old', 'Old', -20)"));
  }
  const Json labels = json("pipelines_feed_labels");
  EXPECT_EQ(labels["feeds"][0]["name"], "News");
  // Sorted by name without regard to case, with Alpha before alpha on a tie; they were saved as
  // beta, Alpha, alpha.
  EXPECT_EQ(labels["feeds"][0]["usedBy"], Json::parse(R"(["Alpha","alpha","beta"])"));
  EXPECT_EQ(labels["feeds"][1], Json::parse(R"({"id":"old","name":"Old","createdAt":0,"usedBy":[]})"));
  EXPECT_EQ(labels["tags"][0]["usedBy"], Json::parse(R"(["Alpha","alpha","beta"])"));

  app_.clear_events();
  EXPECT_EQ(call("pipelines_feed_name_delete", {{"id", news}}), "null");
  EXPECT_EQ(json("pipelines_feed_labels")["feeds"].size(), 1u);
  ASSERT_EQ(sent(kFeedLabelsEvent), 1);
  EXPECT_EQ(cli("SELECT count(*) FROM workflows WHERE graph LIKE '%" + news + "%'"), "3\n");  // steps keep the id
}

TEST_F(FeedCommands, ARemovedNamedFeedTakesItsPreferencesFromTheFile) {
  const std::string news = json("pipelines_feed_name_save", {{"id", nullptr}, {"name", "News"}})["id"];
  const std::string sport = json("pipelines_feed_name_save", {{"id", nullptr}, {"name", "Sport"}})["id"];
  {
    auto access = store_.access();
    ASSERT_TRUE(save_workflow(access.db(), testing::GraphBuilder("p")
                                               .node("show", kFeedStepType)
                                               .node("a", kFeedStepType, {{"feed", news}})
                                               .node("b", kFeedStepType, {{"feed", sport}})
                                               .build()));
  }
  {
    // The lock has to be released before the delete command runs, as that command changes the same
    // preferences.
    auto state = feeds_->state.lock();
    state->prefs[step_.text()] = FeedPrefs{25, false};
    // A named feed's key is @ and its id, while a step's key joins pipeline and step with a colon.
    state->prefs["@" + news] = FeedPrefs{50, true};
    state->prefs["@" + sport] = FeedPrefs{100, true};
    save_feed_window_prefs(*state);
  }
  // Loosens the mode first, so the last check proves that the rewrite sets 0600 again instead of
  // keeping the mode it found.
  ASSERT_EQ(::chmod(prefs_file_.c_str(), 0644), 0);

  EXPECT_EQ(call("pipelines_feed_name_delete", {{"id", news}}), "null");
  const Json left = Json::parse(*read_file(prefs_file_, 1 << 16));
  EXPECT_FALSE(left.contains("@" + news));
  EXPECT_TRUE(left.contains("@" + sport));
  EXPECT_TRUE(left.contains(step_.text()));
  EXPECT_EQ(testing::file_mode(prefs_file_), 0600u);
}

}  // namespace
}  // namespace vantrel
