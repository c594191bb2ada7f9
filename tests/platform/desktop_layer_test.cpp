/*
 * Exercises what lies between a window's page and the program: label patterns, events waiting for
 * a page, the text form of answers, the router that runs a page's commands, and the packed assets
 * served to it. The event tests drive an EventHub directly; the router tests send JSON messages
 * through a fixture whose hub, permissions and fake app last for a whole test. Posting reports
 * whether the page must be told, and the page then takes batches until one reports nothing more.
 * The last tests cover asset lookup, page addresses and the starting configuration.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "platform/ascii_message.hpp"
#include "platform/assets.hpp"
#include "platform/events.hpp"
#include "platform/ipc.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "support/fake_app.hpp"

namespace vantrel::platform {
namespace {

// Everything a window's page would take, batch after batch, as its bridge does.
std::vector<Posted> take_all(EventHub& hub, std::string_view window) {
  std::vector<Posted> taken;
  // Starts out true so that at least one take is made; a window with nothing waiting gives an
  // empty batch, which ends the loop with an empty result.
  for (bool more = true; more;) {
    auto batch = hub.take(window);
    std::ranges::move(batch.events, std::back_inserter(taken));
    more = batch.more;
  }
  return taken;
}

TEST(LabelPattern, MatchesWholeLabels) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  // A star stands for any run of characters, none included, and a question mark for one. Both ends
  // are anchored: a*b*c takes aXbYbZc, with the stars as X and YbZ, but not aXbYbZ, which has no c
  // left for the end.
  const Case cases[] = {
      {"main", "main", true},          {"main", "main2", false},        {"main", "mai", false},
      {"pipeline-*", "pipeline-", true}, {"pipeline-*", "pipeline-ab12", true}, {"pipeline-*", "pipeline", false},
      {"pipeline-*", "xpipeline-a", false}, {"feed-*", "feed-a-b-c", true}, {"*-ghost", "drag-ghost", true},
      {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},      {"dr?g-ghost", "drag-ghost", true},
      {"", "", true},                  {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
}

TEST(EventHub, DeliversToListenersByWindowAndTarget) {
  EventHub hub;
  hub.listen("main", "pipelines_changed", std::nullopt, 1);
  hub.listen("main", "pipelines_changed", std::nullopt, 2);
  hub.listen("pipeline-a", "pipelines_changed", std::nullopt, 1);
  // This listener lives in approvals but targets main, so it hears events sent to a window other
  // than its own.
  hub.listen("approvals", "pipelines_changed", std::string("main"), 7);
  hub.listen("feed-x", "other", std::nullopt, 3);

  // With no target the event reaches the targeted listener in approvals too. Listeners are grouped
  // by window, so main's two ids make one delivery and the total is three, not four.
  auto all = hub.deliveries("pipelines_changed", std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].window, "main");
  EXPECT_EQ(all[0].listeners, (std::vector<std::uint64_t>{1, 2}));

  // Sent to "main": main's own listeners and whoever targets "main".
  auto to_main = hub.deliveries("pipelines_changed", "main");
  // The listener in pipeline-a named no target, so it hears broadcasts but not an event sent to
  // main.
  ASSERT_EQ(to_main.size(), 2u);
  EXPECT_EQ(to_main[0].window, "main");
  EXPECT_EQ(to_main[1].window, "approvals");
  EXPECT_EQ(to_main[1].listeners, (std::vector<std::uint64_t>{7}));

  hub.unlisten("main", "pipelines_changed", 1);
  EXPECT_EQ(hub.deliveries("pipelines_changed", "main")[0].listeners, (std::vector<std::uint64_t>{2}));
  // A page that reloads hears nothing until it listens again.
  hub.forget_window("main");
  // The one delivery left is the listener in approvals: forgetting main drops the listeners main
  // registered, not those of other windows that target it.
  EXPECT_EQ(hub.deliveries("pipelines_changed", "main").size(), 1u);
  EXPECT_TRUE(hub.deliveries("nobody", std::nullopt).empty());
}

TEST(EventHub, WaitingEventsAreToldOnceAndTakenWhole) {
  EventHub hub;
  // The result says whether the page has to be told. It is true for the first event in an empty
  // queue, and the queues of different windows are counted apart.
  EXPECT_TRUE(hub.post("main", {"a", {1}, "1"}));
  // Told already: the page takes these with the first.
  EXPECT_FALSE(hub.post("main", {"b", {2}, "2"}));
  EXPECT_TRUE(hub.post("approvals", {"a", {3}, "3"}));
  auto taken = hub.take("main");
  // An ASSERT, since the lines below index into the batch and would read past its end if it were
  // shorter.
  ASSERT_EQ(taken.events.size(), 2u);
  EXPECT_FALSE(taken.more);
  EXPECT_EQ(taken.events[0].event, "a");
  EXPECT_EQ(taken.events[1].payload, "2");
  EXPECT_TRUE(hub.take("main").events.empty());
  // Once taken, the next event tells the page again.
  EXPECT_TRUE(hub.post("main", {"c", {1}, "3"}));
  // A page that reloads finds nothing of its former page waiting.
  hub.forget_window("main");
  EXPECT_TRUE(hub.take("main").events.empty());
  EXPECT_EQ(hub.take("approvals").events.size(), 1u);
}

// A backlog goes over in order, in takes of at most kMostBytesPerTake, and at
// least one event, however large.
TEST(EventHub, ABacklogIsTakenInPiecesInOrder) {
  struct Case {
    std::size_t payload;
    std::size_t events;
    std::vector<std::size_t> takes;
  };
  // Payloads of a quarter of the limit go four to a take, so ten leave as 4, 4 and 2. With one
  // more byte apiece, four would pass the limit, so seven leave as 3, 3 and 1. A payload over the
  // limit still goes, alone.
  const std::vector<Case> cases = {
      {kMostBytesPerTake / 4, 10, {4, 4, 2}},
      {kMostBytesPerTake / 4 + 1, 7, {3, 3, 1}},
      {kMostBytesPerTake + 1, 3, {1, 1, 1}},
      {10, 5, {5}},
  };
  for (const auto& c : cases) {
    EventHub hub;
    for (std::size_t i = 0; i < c.events; i++) {
      std::string payload = std::to_string(i);
      // Spaces bring the payload to the exact size under test while the number stays readable, as
      // stoul stops at the first space.
      payload.resize(c.payload, ' ');
      hub.post("main", {"e", {1}, std::move(payload)});
    }
    // Counts on across the takes, so an event lost, repeated or out of order between two batches
    // shows up as well as one within a batch.
    std::size_t next = 0;
    for (std::size_t n = 0; n < c.takes.size(); n++) {
      auto taken = hub.take("main");
      ASSERT_EQ(taken.events.size(), c.takes[n]) << c.payload << " bytes, take " << n;
      for (const auto& posted : taken.events) EXPECT_EQ(std::stoul(posted.payload), next++);
      // Has to turn false with the last full batch itself, not with an extra empty one after it.
      EXPECT_EQ(taken.more, n + 1 < c.takes.size());
    }
    EXPECT_TRUE(hub.take("main").events.empty());
  }
}

// While some wait the page takes again by itself: an event posted meanwhile
// joins the backlog's end untold, and once all are taken the next one tells.
TEST(EventHub, APageTakingItsBacklogIsNotToldAgain) {
  EventHub hub;
  // Just over half the limit, so two of these don't fit in one take: the first take brings a alone
  // and leaves b waiting.
  const std::string big(kMostBytesPerTake / 2 + 1, '1');
  EXPECT_TRUE(hub.post("main", {"a", {1}, big}));
  EXPECT_FALSE(hub.post("main", {"b", {1}, big}));
  EXPECT_TRUE(hub.take("main").more);
  EXPECT_FALSE(hub.post("main", {"c", {1}, "2"}));
  auto last = hub.take("main");
  ASSERT_EQ(last.events.size(), 2u);
  EXPECT_EQ(last.events[1].event, "c");
  EXPECT_FALSE(last.more);
  EXPECT_TRUE(hub.post("main", {"d", {1}, "3"}));
}

TEST(EventHub, APageThatStopsTakingKeepsOnlyTheNewest) {
  EventHub hub;
  // Ten more than the queue holds push out the ten oldest, 0 to 9, so the first payload left is
  // 10.
  for (std::size_t i = 0; i < kMostWaitingEvents + 10; i++) hub.post("main", {"e", {1}, std::to_string(i)});
  const auto taken = take_all(hub, "main");
  ASSERT_EQ(taken.size(), kMostWaitingEvents);
  EXPECT_EQ(taken.front().payload, "10");
  EXPECT_EQ(taken.back().payload, std::to_string(kMostWaitingEvents + 9));

  // The queue is limited by bytes as well as by count. Four payloads of a quarter of the limit
  // plus one byte would pass it, so three of the eight posted below stay. The queue was emptied
  // above, so nothing else counts towards the limit.
  const std::string big(kMostWaitingBytes / 4 + 1, '1');
  for (int i = 0; i < 8; i++) hub.post("main", {"e", {1}, big});
  std::size_t kept = 0;
  for (Taken t = hub.take("main"); !t.events.empty(); t = hub.take("main")) kept += t.events.size();
  EXPECT_EQ(kept, 3u);
}

TEST(EventHub, AStreamedAnswerWaitsWhole) {
  EventHub hub;
  std::string sent;
  // Each piece is 25 bytes, so the answer is 20000 events and 500000 bytes in all. Both queue
  // limits must leave room for that, or the oldest pieces would be dropped and the text would lose
  // its beginning.
  for (int i = 0; i < 20000; i++) {
    const std::string piece = R"({"chat":"c1","delta":")" + std::to_string(i % 10) + R"("})";
    hub.post("main", {"ai_chat", {1}, piece});
    sent += piece;
  }
  std::string taken;
  for (const auto& event : take_all(hub, "main")) taken += event.payload;
  EXPECT_EQ(taken, sent);
}

TEST(AnswerMessage, SendsWrittenTextAsItStands) {
  struct Case {
    CommandAnswer answer;
    std::string message;
  };
  // A Json value is written out here, and a byte that isn't UTF-8 becomes U+FFFD. RawJson is text
  // already, so it is put in unchanged and keeps z before a. An error goes under err instead of
  // ok.
  const Case cases[] = {
      // Free values are written with their members sorted.
      {Json{{"z", 1}, {"a", "\xff"}}, "{\"ok\":{\"a\":\"\xef\xbf\xbd\",\"z\":1}}"},
      {Json(), R"({"ok":null})"},
      {RawJson{R"({"z":1,"a":[true]})"}, R"({"ok":{"z":1,"a":[true]}})"},
      {std::unexpected(std::string("That pipeline no longer exists.")), R"({"err":"That pipeline no longer exists."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_message(c.answer), c.message);
}

TEST(AsciiMessage, EscapesEveryCharacterPastAscii) {
  struct Case {
    std::string_view json, ascii;
  };
  // The thumb is U+1F44D: less 0x10000 that leaves 0xF44D, whose upper bits, 0x3D, give d83d and
  // whose lower ten, 0x4D, give dc4d.
  const Case cases[] = {
      {R"({"ok":{"name":"Plain"}})", R"({"ok":{"name":"Plain"}})"},
      {"{\"ok\":\"caf\xc3\xa9\"}", R"({"ok":"caf\u00e9"})"},
      {"[\"a \xe2\x86\x92 b\",\"\xe2\x80\xa6\"]", R"(["a \u2192 b","\u2026"])"},
      // Past the first plane: a surrogate pair, as JavaScript holds it.
      {"\"Great job \xf0\x9f\x91\x8d\"", R"("Great job \ud83d\udc4d")"},
      {"\"bad \xff byte\"", R"("bad \ufffd byte")"},
      // Each byte of a cut sequence, as the rest of the program mends it.
      {"\"cut \xe2\x86\"", R"("cut \ufffd\ufffd")"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_message(c.json), c.ascii) << c.json;
}

TEST(AsciiMessage, PageReadsTheSameValues) {
  const Json answer = {{"ok", {{"about", "Sends it \xe2\x86\x92 there \xe2\x80\x94 \xf0\x9f\x9a\x80 caf\xc3\xa9"},
                               {"kinds", {"slack.send", "\xe4\xb8\xad\xe6\x96\x87"}},
                               {"escaped", "quote \" back \\ \n"}}}};
  // The text already holds escapes for the quote, backslash and newline. They must pass through as
  // they are, since escaping them again would change the value the page reads.
  const std::string ascii = ascii_message(answer.dump());
  // The cast matters where char is signed: a byte past ASCII would be negative there, pass the
  // comparison and hide a failure.
  EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(Json::parse(ascii), answer);
}

TEST(EventNames, AllowOnlyPlainCharacters) {
  EXPECT_TRUE(valid_event_name("updates-changed"));
  EXPECT_TRUE(valid_event_name("pipelines_changed"));
  EXPECT_TRUE(valid_event_name("a/b:c"));
  EXPECT_FALSE(valid_event_name(""));
  EXPECT_FALSE(valid_event_name("a b"));
  EXPECT_FALSE(valid_event_name("a\"b"));
  EXPECT_FALSE(valid_label("main window"));
}

// Sets up the grants the router tests rely on: main may do most things, approvals may decide and
// use events, and windows matching pipeline-* may only reveal. Two names are granted to main
// though nothing serves them, to tell a refused command from one that isn't found.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    permissions_.allow("app_info", "main");
    permissions_.allow("pipelines_decide", "main");
    permissions_.allow("pipelines_decide", "approvals");
    permissions_.allow("unknown_to_the_dispatcher", "main");
    for (auto cmd : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                     "plugin:event|take"}) {
      permissions_.allow(cmd, "main");
      permissions_.allow(cmd, "approvals");
    }
    permissions_.allow("plugin:opener|open_url", "main");
    permissions_.allow("plugin:opener|reveal_item_in_dir", "main");
    permissions_.allow("plugin:opener|reveal_item_in_dir", "pipeline-*");
    permissions_.allow("plugin:window|title", "main");
  }

  // Sends one message as the given window and returns its answer. The router is built anew for
  // each message, so whatever carries over between messages lives in the members below.
  CommandAnswer send(std::string_view window, std::string_view message) {
    IpcRouter router(permissions_, events_, [this](CommandCall& call) {
      // Returning false tells the router that the dispatcher doesn't know the command. It comes
      // before the call is recorded, so such a name leaves no entry in calls_.
      if (call.name == "unknown_to_the_dispatcher") return false;
      // The args pointer is null when the message carried bytes, so it is tested before it is
      // followed.
      calls_.push_back(call.name + " from " + call.window + (call.args ? " " + write_json(*call.args) : " bytes"));
      call.answer(Json("ran"));
      return true;
    }, app_);
    std::optional<CommandAnswer> answer;
    // The callback writes to a local by reference and the result is read straight afterwards, so
    // the answer has to come before handle returns.
    router.handle(window, message, [&](CommandAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(answer) << "every message is answered";
    return answer.value_or(std::unexpected("no answer"));
  }

  PermissionTable permissions_;
  EventHub events_;
  testing::FakeApp app_;
  // What reached the dispatcher, in order. A command the router refuses or serves itself must not
  // appear here.
  std::vector<std::string> calls_;
};

TEST_F(RouterTest, ChecksTheWindowBeforeAnythingRuns) {
  auto refused = [](std::string s) { return CommandAnswer(std::unexpected(std::move(s))); };
  EXPECT_EQ(send("main", R"({"cmd":"app_info","args":{}})"), CommandAnswer(Json("ran")));
  EXPECT_EQ(send("approvals", R"({"cmd":"app_info","args":{}})"), refused("Command app_info not allowed by ACL"));
  EXPECT_EQ(send("approvals", R"({"cmd":"pipelines_decide","args":{"id":"a"}})"), CommandAnswer(Json("ran")));
  // A name nobody serves is refused just like a real one without a grant, because permission is
  // looked up before the dispatcher is asked.
  EXPECT_EQ(send("main", R"({"cmd":"no_such","args":{}})"), refused("Command no_such not allowed by ACL"));
  EXPECT_EQ(send("settings", R"({"cmd":"plugin:event|listen","args":{"event":"a","handler":1}})"),
            refused("Command plugin:event|listen not allowed by ACL"));
  // Allowed but served by nobody.
  EXPECT_EQ(send("main", R"({"cmd":"unknown_to_the_dispatcher","args":{}})"),
            refused("Command unknown_to_the_dispatcher not found"));
  EXPECT_EQ(send("main", R"({"cmd":"plugin:window|title","args":{}})"), refused("Command plugin:window|title not found"));
  // In turn: no text, not an object, no command, neither args nor bytes, bytes that can't be
  // decoded, and a member given twice. Even the last is refused rather than letting one of the two
  // win.
  for (auto bad : {"", "[]", R"({"args":{}})", R"({"cmd":"app_info"})", R"({"cmd":"app_info","bytes":"!!"})",
                   R"({"cmd":"app_info","cmd":"app_info","args":{}})"}) {
    EXPECT_EQ(send("main", bad), refused(kBadMessage)) << bad;
  }
  EXPECT_EQ(send("main", R"({"cmd":"app_info","bytes":"AAE="})"), CommandAnswer(Json("ran")));
  // Three entries for all the messages above: the refused and malformed ones stopped before the
  // dispatcher.
  EXPECT_EQ(calls_, (std::vector<std::string>{"app_info from main {}", "pipelines_decide from approvals {\"id\":\"a\"}",
                                              "app_info from main bytes"}));
}

TEST_F(RouterTest, EventCommandsListenAndEmit) {
  // The answer to listen is the handler number the page chose, and the same number comes back as
  // eventId to end the listening.
  EXPECT_EQ(send("approvals", R"({"cmd":"plugin:event|listen","args":{"event":"e","target":{"kind":"Any"},"handler":4}})"),
            CommandAnswer(Json(4)));
  EXPECT_EQ(send("main", R"({"cmd":"plugin:event|listen","args":{"event":"e","target":{"kind":"AnyLabel","label":"main"},"handler":9}})"),
            CommandAnswer(Json(9)));
  auto reached = events_.deliveries("e", std::nullopt);
  ASSERT_EQ(reached.size(), 2u);

  EXPECT_EQ(send("main", R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":{"a":"</script>"}}})"),
            CommandAnswer(Json()));
  EXPECT_EQ(send("main", R"({"cmd":"plugin:event|emit_to","args":{"target":{"kind":"AnyLabel","label":"approvals"},"event":"e"}})"),
            CommandAnswer(Json()));
  // Emitting hands the event to the app instead of queueing it on this hub, so it is looked for in
  // the fake. No target stays nullopt, and a payload left out becomes the text null.
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_EQ(app_.events[0].to, std::nullopt);
  EXPECT_EQ(app_.events[0].payload, R"({"a":"</script>"})");
  EXPECT_EQ(app_.events[1].to, "approvals");
  EXPECT_EQ(app_.events[1].payload, "null");

  EXPECT_EQ(send("approvals", R"({"cmd":"plugin:event|unlisten","args":{"event":"e","eventId":4}})"),
            CommandAnswer(Json()));
  // Handler 4 in approvals is gone, and handler 9 in main still listens.
  EXPECT_EQ(events_.deliveries("e", std::nullopt).size(), 1u);
  EXPECT_EQ(send("main", R"({"cmd":"plugin:event|emit","args":{"event":"bad name"}})"),
            CommandAnswer(std::unexpected(std::string(kBadEventName))));
}

TEST_F(RouterTest, APageTakesItsWaitingEventsAsTheyWereSent) {
  events_.post("main", {"pipelines_run", {1, 7}, R"({"id":"r1","steps":[1,2]})"});
  events_.post("main", {"pipelines_console", {2}, "null"});
  events_.post("approvals", {"pipelines_run", {3}, "{}"});
  const auto taken = send("main", R"({"cmd":"plugin:event|take","args":{}})");
  ASSERT_TRUE(taken);
  // A batch is an array of event name, handler numbers and payload. The payload is put in as JSON
  // text, not as a quoted string, so the page needs no second parse.
  EXPECT_EQ(answer_text(*taken), R"([["pipelines_run",[1,7],{"id":"r1","steps":[1,2]}],["pipelines_console",[2],null]])");
  EXPECT_EQ(nlohmann::json::parse(answer_text(*taken)).size(), 2u);
  EXPECT_EQ(answer_text(*send("main", R"({"cmd":"plugin:event|take","args":{}})")), "[]");
  EXPECT_EQ(answer_text(*send("approvals", R"({"cmd":"plugin:event|take","args":{}})")), R"([["pipelines_run",[3],{}]])");
}

// A batch that leaves some waiting ends in null, so the page takes again.
TEST_F(RouterTest, ABatchThatLeavesSomeWaitingEndsInNull) {
  // The two quotes and the filling come to exactly kMostBytesPerTake bytes. The first event fills
  // the take by itself, and even the single byte of the second has to wait.
  const std::string big = '"' + std::string(kMostBytesPerTake - 2, 'x') + '"';
  events_.post("main", {"first", {1}, big});
  events_.post("main", {"second", {1}, "2"});
  EXPECT_EQ(answer_text(*send("main", R"({"cmd":"plugin:event|take","args":{}})")), R"([["first",[1],)" + big + "],null]");
  EXPECT_EQ(answer_text(*send("main", R"({"cmd":"plugin:event|take","args":{}})")), R"([["second",[1],2]])");
}

TEST_F(RouterTest, RevealShowsOnlyAFullPathThatIsThere) {
  auto reveal = [this](std::string_view window, std::string_view path) {
    return send(window, write_json(Json{{"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", {{"path", path}}}}));
  };
  EXPECT_EQ(reveal("main", "/tmp/../tmp"), CommandAnswer(Json()));
  EXPECT_EQ(reveal("main", "/tmp/"), CommandAnswer(Json()));
  EXPECT_EQ(reveal("pipeline-a", "/"), CommandAnswer(Json()));
  // Paths are normalized before they reach the opener: the dot-dot step and the trailing slash are
  // gone, while the root keeps its slash. A path with a trailing slash doesn't compare equal to
  // one without, so the list proves it.
  EXPECT_EQ(app_.opener_.revealed, (std::vector<std::filesystem::path>{"/tmp", "/tmp", "/"}));
  EXPECT_EQ(reveal("main", "tmp"), CommandAnswer(std::unexpected(std::string(kRevealNeedsFullPath))));
  EXPECT_EQ(reveal("main", "/no/such/file/here"), CommandAnswer(std::unexpected(std::string(kNothingToReveal))));
  // The path is fine but approvals has no grant for revealing, so the opener isn't reached and its
  // count stays at three.
  EXPECT_FALSE(reveal("approvals", "/tmp"));
  EXPECT_EQ(app_.opener_.revealed.size(), 3u);
}

TEST_F(RouterTest, OpenerOpensOnlyItsScope) {
  struct Case {
    std::string url;
    bool opened;
  };
  // The scheme is matched without regard to case and as a whole, so HTTP passes and httpx doesn't.
  // The program's own scheme is outside the scope too.
  const Case cases[] = {{"https://example.com/a", true}, {"HTTP://example.com", true}, {"mailto:a@b.c", true},
                        {"tel:+123", true},              {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
                        {"vantrel://app/index.html", false}, {"httpx://a", false}};
  for (const auto& c : cases) {
    auto answer = send("main", write_json(Json{{"cmd", "plugin:opener|open_url"}, {"args", {{"url", c.url}}}}));
    EXPECT_EQ(answer.has_value(), c.opened) << c.url;
    if (!c.opened) {
      EXPECT_EQ(answer, CommandAnswer(std::unexpected(std::string(kOutsideOpenerScope)))) << c.url;
    }
  }
  // An address goes to the opener as it was written, capitals included, and the refused ones leave
  // no trace.
  EXPECT_EQ(app_.opener_.opened,
            (std::vector<std::string>{"https://example.com/a", "HTTP://example.com", "mailto:a@b.c", "tel:+123"}));
}

std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the room available in out and comes back as the number of bytes written, which the
  // resize below trims to.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, LookUpByExactPathAndDecompress) {
  std::string page = "<!doctype html><title>Vantrel</title>";
  std::string module(5000, 'x');
  std::string packed_page = brotli(page), packed_module = brotli(module);
  const Asset table[] = {{"/index.html", packed_page, page.size()}, {"/assets/index-1.js", packed_module, module.size()}};

  ASSERT_TRUE(find_asset(table, "/index.html"));
  EXPECT_EQ(decompress_asset(*find_asset(table, "/index.html")), page);
  EXPECT_EQ(decompress_asset(*find_asset(table, "/assets/index-1.js")), module);
  // The leading slash, the full length and the case must all match; a miss gives a null pointer,
  // so callers test the result before using it.
  EXPECT_EQ(find_asset(table, "index.html"), nullptr);
  EXPECT_EQ(find_asset(table, "/index.htm"), nullptr);
  EXPECT_EQ(find_asset(table, "/INDEX.HTML"), nullptr);

  Asset damaged{"/index.html", std::string_view(packed_page).substr(0, packed_page.size() / 2), page.size()};
  EXPECT_FALSE(decompress_asset(damaged));
  // The stream is whole here, but the recorded size is one more than it unpacks to. That alone
  // makes it fail, so a table entry must carry the exact unpacked size.
  Asset wrong_size{"/index.html", packed_page, page.size() + 1};
  EXPECT_FALSE(decompress_asset(wrong_size));

  EXPECT_EQ(content_type("/assets/App-TbnX_3Qd.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("/assets/App-D_73NiWI.css"), "text/css; charset=utf-8");
  // The type follows from the extension, and a name without one gets the general binary type.
  EXPECT_EQ(content_type("/assets/blob"), "application/octet-stream");
}

TEST(Assets, AnyOtherAddressGetsAPageOfOurOwn) {
  std::string page = "<!doctype html><title>Vantrel</title>";
  std::string module = "export {};";
  std::string packed_page = brotli(page), packed_module = brotli(module);
  const Asset table[] = {{"/index.html", packed_page, page.size()},
                         {"/assets/index-1.js", packed_module, module.size()},
                         {"/assets/damaged.js", std::string_view(packed_module).substr(0, 3), module.size()}};
  struct Case {
    std::string uri, path;
    int status;
    std::string type;
  };
  // The query plays no part in the lookup, but the host does: other is answered 404 even though
  // the table has its path. An entry that is found but won't unpack gives 500.
  const Case cases[] = {
      {"vantrel://app/index.html?approvals=1", "/index.html", 200, "text/html; charset=utf-8"},
      {"vantrel://app/assets/index-1.js", "/assets/index-1.js", 200, "text/javascript; charset=utf-8"},
      {"vantrel://app/nothing-here", "/nothing-here", 404, "text/html; charset=utf-8"},
      {"vantrel://other/index.html", "/index.html", 404, "text/html; charset=utf-8"},
      {"vantrel://app/assets/damaged.js", "/assets/damaged.js", 500, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto answer = page_response(table, c.uri, c.path);
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.content_type, c.type) << c.uri;
    // Any status but 200 carries the same fixed page, whatever was asked for, so a missing script
    // is answered with HTML.
    EXPECT_EQ(answer.body, c.status == 200 ? (c.type.starts_with("text/html") ? page : module) : std::string(kNotPartOfPage))
        << c.uri;
  }

  // Only the page's own HTML documents may call the program.
  const std::pair<std::string_view, bool> documents[] = {
      {"vantrel://app/index.html", true},          {"vantrel://app/index.html?pipeline=a#x", true},
      {"vantrel://app/assets/index-1.js", false},  {"vantrel://app/nothing-here", false},
      {"vantrel://app/nothing.html", false},       {"vantrel://app/", false},
      {"about:blank", false},                      {"vantrel://apps/index.html", false},
      {"vantrel://app/index%2Ehtml", false},
  };
  // The query and fragment are ignored, but the host and path must match exactly. A bare slash
  // doesn't stand for index.html, and %2E isn't decoded to a dot. Being in the table isn't enough
  // either: the script is there but isn't HTML.
  for (auto [uri, ok] : documents) EXPECT_EQ(is_page_document(table, uri), ok) << uri;
}

TEST(AppContext, DeclaresTheHiddenMainWindowAndThePolicy) {
  // Pins the length of the policy, so any edit that adds or removes characters fails here until
  // the number is changed with it.
  EXPECT_EQ(std::string_view(kContentSecurityPolicy).size(), 149u);
  auto context = build_app_context({});
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& main = context.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Vantrel");
  EXPECT_EQ(main.inner_size.width, 1280);
  EXPECT_EQ(main.inner_size.height, 800);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.background.red, 6);
  EXPECT_EQ(main.background.green, 18);
  EXPECT_EQ(main.background.blue, 31);
  EXPECT_EQ(context.config.version, "0.1.1");
  EXPECT_EQ(context.config.identifier, "app.vantrel");
  EXPECT_TRUE(context.permissions.allowed("app_info", "main"));
}

}  // namespace
}  // namespace vantrel::platform
