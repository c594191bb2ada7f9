/*
 * Exercises PipelineHost as the single front for desktop, network, mail and store operations. A
 * call goes to the service bound in its slot, and asynchronous services reply through an
 * AnswerSender while the caller waits; with no service bound, a fixed fallback comes back instead.
 * Other tests work on the fixture's store, with and without a history key, and compare what the
 * host returns with the rows themselves. Request and mail tests also check what is noted in an
 * AttemptChanges that is alive during the call.
 */
#include "pipelines/kinds/host.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/attempt_changes.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/history_crypt.hpp"
#include "support/fake_clock.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

// Brings answers of different types down to one comparable string. A success becomes "(answered)",
// so an operation that unexpectedly works shows up as a plain mismatch and error() is never called
// on a value.
template <class T>
std::string failure_text(const std::expected<T, std::string>& answer) {
  return answer ? std::string("(answered)") : answer.error();
}

// Each test starts with a fresh host whose slots are unbound. fixture_ and clock_ are declared
// first because host_ is built from them.
class Host : public ::testing::Test {
 protected:
  testing::StoreFixture fixture_;
  testing::FakeClock clock_;
  PipelineHost host_{fixture_.shared(), clock_};
};

// Each pair holds the answer received and the sentence wanted. The calls run on the test thread,
// so one that waited for its missing service would hang the test.
TEST_F(Host, EveryOperationAnswersAtOnceBeforeItsServiceIsBound) {
  const std::vector<std::pair<std::string, std::string>> failures = {
      {failure_text(host_.notify_desktop("t", "b")), "notifications aren't ready yet"},
      {failure_text(host_.show_in_feed({}, "n", Json::object(), nullptr, Json::object())),
       "feed windows aren't ready yet"},
      {failure_text(host_.speak("hi", "", "")), "speech isn't ready yet"},
      {failure_text(host_.play_sound("Glass", "")), "sounds aren't ready yet"},
      {failure_text(host_.clipboard_write("x")), "the clipboard isn't ready yet"},
      {host_.send_request("a", {}).error().message, "accounts aren't ready yet"},
      {failure_text(host_.local_ai(Json::object())), "the local AI isn't ready yet"},
      {failure_text(host_.live_events_subscribe("a", "k")), "Live events aren't ready yet"},
      {host_.web_fetch({}).error().message, "web pages aren't ready yet"},
      {host_.mcp_call("s", "t", Json::object()).error().message, "MCP servers aren't ready yet"},
      {std::get<CloudSendFailure>(host_.cloud_send({})).sentence, "Cloud models aren't ready yet"},
      {failure_text(host_.connections("safari")), "Connections aren't ready yet"},
      {failure_text(host_.sandbox_run(SandboxRequest{})), "the sandbox isn't ready yet"},
      {host_.mail_request("a", Json::object()).error().message, "accounts aren't ready yet"},
  };
  for (const auto& [got, want] : failures) EXPECT_EQ(got, want);

  const auto refused = host_.send_request("a", {});
  EXPECT_EQ(refused.error().status, 0);
  EXPECT_TRUE(refused.error().body.is_null());
  // Status 0 alone doesn't decide this: a GET whose bound sender fails with status 0 is retryable
  // in a later test. The refusal for an unbound service must therefore differ in something other
  // than its status.
  EXPECT_FALSE(nodes::http_error_to_step_error(refused.error()).retryable);
  EXPECT_FALSE(host_.mail_request("a", Json::object()).error().retryable);

  const FeedNames feeds = host_.feed_state();
  EXPECT_TRUE(feeds.feeds.empty() && feeds.tags.empty());
  // Operations without an error channel fall back to an empty value, a zero count or, for the
  // cancel mark, 2.
  EXPECT_EQ(host_.machine_sample(), std::nullopt);
  EXPECT_EQ(host_.mcp_tool_info("s", "t"), std::nullopt);
  EXPECT_EQ(host_.clipboard_read(), std::nullopt);
  EXPECT_EQ(host_.clipboard_change_count(), 0);
  EXPECT_EQ(host_.own_clipboard_write(), std::nullopt);
  EXPECT_EQ(host_.run_cancel_mark("r"), 2);
  // With no approvals service there is nobody to ask, so the request ends as unanswered instead of
  // blocking the run.
  EXPECT_TRUE(std::holds_alternative<ApprovalNoAnswer>(host_.request_approval({})));
  // These do nothing and must not fail.
  host_.ai_queue_end("r", true);
  host_.update_pending_entry("r", "n", PendingOutcome{"The run was stopped"});
  host_.record_undo("r", "n", UndoNothing{});
  host_.live_events_unsubscribe("k");
}

TEST_F(Host, ABoundSlotServesAndKeepsItsFirstService) {
  EXPECT_TRUE(host_.slots().local_ai.set([](const Json&) -> std::expected<Json, std::string> { return "first"; }));
  // A slot can be set once. The second set returns false and leaves the first service in place, as
  // the call below shows.
  EXPECT_FALSE(host_.slots().local_ai.set([](const Json&) -> std::expected<Json, std::string> { return "second"; }));
  EXPECT_EQ(*host_.local_ai(Json::object()), "first");

  // A mark the queue knows is passed through, here 0. When the queue has none, the host gives the
  // same 2 as with no queue bound.
  host_.slots().ai_queue.set(AiQueueHandle{[](std::string_view run) -> std::optional<std::uint8_t> {
                                             if (run == "cancelled") return 0;
                                             return std::nullopt;
                                           },
                                           [](std::string_view, bool) {}});
  EXPECT_EQ(host_.run_cancel_mark("cancelled"), 0);
  EXPECT_EQ(host_.run_cancel_mark("other"), 2);

  // The two bound callables return different numbers, 41 and 42. Getting 42 back shows that the
  // host keeps what the write itself returned and doesn't ask the other callable.
  host_.slots().desktop.set(DesktopServices{
      nullptr, nullptr, nullptr, [] { return std::int64_t{41}; }, nullptr,
      [](std::string_view) -> std::expected<std::int64_t, std::string> { return 42; }});
  ASSERT_TRUE(host_.clipboard_write("x"));
  EXPECT_EQ(host_.own_clipboard_write(), 42);
}

// A bridged call blocks until its AnswerSender is used or destroyed. Destruction without an answer
// has to wake the caller with a shutdown error, or a run thread would wait forever.
TEST_F(Host, BridgedCallsAnswerOrLearnTheTaskWasDropped) {
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;
  host_.slots().request_sender.set([&](std::string account, nodes::HttpRequest request,
                                       AnswerSender<HttpAnswer> answer) {
    if (account == "dropped") return;  // the program is ending: the task goes without answering
    // Two run threads can enter this handler at the same time, so the shared vector needs the
    // lock.
    std::lock_guard lock(tasks_mutex);
    // The sender moves into the new thread, so the handler returns first and the answer arrives
    // later from elsewhere. The reply repeats account and URL, which lets the test tell whose
    // answer reached whom.
    tasks.emplace_back([account, url = request.url, answer = std::move(answer)]() mutable {
      nodes::HttpResponse response;
      response.json = Json{{"account", account}, {"url", url}};
      answer.send(std::move(response));
    });
  });
  // Ignores the sender, which is destroyed when the handler returns; that alone ends the fetch.
  host_.slots().web_fetcher.set([](WebRequest, AnswerSender<WebFetchResult>) {});

  const auto dropped = host_.send_request("dropped", {});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, "Vantrel is shutting down");
  EXPECT_EQ(dropped.error().status, 0);
  // Going again is pointless while the program is ending, so this failure is final although its
  // status is 0.
  EXPECT_FALSE(nodes::http_error_to_step_error(dropped.error()).retryable);
  const auto web = host_.web_fetch({});
  EXPECT_EQ(web.error().message, "Vantrel is shutting down.");
  EXPECT_EQ(web.error().kind, WebErrorKind::Failed);

  // Two run threads at once each get their own answer.
  std::optional<HttpAnswer> one, two;
  std::thread a([&] {
    nodes::HttpRequest r;
    r.url = "https://a.example/";
    one = host_.send_request("acc-a", r);
  });
  std::thread b([&] {
    nodes::HttpRequest r;
    r.url = "https://b.example/";
    two = host_.send_request("acc-b", r);
  });
  // The callers are joined first: after that no handler can add to tasks, and one and two can be
  // read without a lock. The answering threads must be joined too, as destroying a joinable
  // std::thread ends the program.
  a.join();
  b.join();
  for (auto& t : tasks) t.join();
  EXPECT_EQ((*one)->json, (Json{{"account", "acc-a"}, {"url", "https://a.example/"}}));
  EXPECT_EQ((*two)->json, (Json{{"account", "acc-b"}, {"url", "https://b.example/"}}));
}

// Every status a changing request can fail with, with and without a
// Retry-After, against a read and a read made by POST: only the service's
// plain refusals (429, 503) leave a change free to go again.
TEST_F(Host, ChangingRequestsThatMayHaveBeenCarriedOutAreMarked) {
  // A slot keeps its first service, so the sender is bound once and reads the current failure
  // through this shared pointer. Each case only overwrites what it points to.
  auto reply = std::make_shared<nodes::HttpError>();
  host_.slots().request_sender.set([reply](std::string, nodes::HttpRequest, AnswerSender<HttpAnswer> answer) {
    answer.send(std::unexpected(*reply));
  });
  struct Method {
    const char* name;
    bool reads_only;
  };
  // Expected result for one status. The two flags are independent: 429 may be retried and proves
  // nothing was done, while 502 may be retried only if the request changes nothing.
  struct Status {
    std::uint16_t status;
    bool retryable;      // for a request that changes nothing
    bool may_have_acted;  // for one that changes something
  };
  const Method methods[] = {{"GET", false}, {"POST", true}, {"POST", false}, {"DELETE", false}};
  const Status statuses[] = {{0, true, true},      {400, false, false}, {404, false, false}, {429, true, false},
                             {500, true, true},    {502, true, true},   {503, true, false},  {504, true, true}};
  const std::optional<std::uint64_t> waits[] = {std::nullopt, 1000};
  for (const auto& method : methods) {
    // A GET counts as a read whatever its flag says; other methods count as changes unless marked
    // reads_only.
    const bool changing = std::string_view(method.name) != "GET" && !method.reads_only;
    for (const auto& s : statuses) {
      for (const auto& wait : waits) {
        SCOPED_TRACE(fmt::format("{}{} {} wait {}", method.name, method.reads_only ? " (reads only)" : "", s.status,
                                 wait.value_or(0)));
        *reply = nodes::HttpError{wait, "failed", nullptr, s.status};
        nodes::HttpRequest request;
        request.method = method.name;
        request.reads_only = method.reads_only;
        // The host isn't handed this object, so it must exist before the request for the change to
        // be noted in it. A new one per case keeps an earlier mark from leaking into the next.
        AttemptChanges attempt;
        const auto answer = host_.send_request("a", request);
        // DELETE with 502 gives acted = true, so the error is marked, the step isn't retryable and
        // the attempt holds a change. DELETE with 429 gives false and stays retryable. POST with
        // 400 is neither marked nor retryable.
        const bool acted = changing && s.may_have_acted;
        EXPECT_EQ(answer.error().may_have_acted, acted);
        EXPECT_EQ(nodes::http_error_to_step_error(answer.error()).retryable, s.retryable && !acted);
        EXPECT_EQ(attempt.any(), acted);
        EXPECT_EQ(answer.error().wait, wait);
      }
    }
  }
  // Not sent at all: the account's credential couldn't be had.
  *reply = nodes::HttpError{std::nullopt, "failed", nullptr, 0, false, false, false, true};
  nodes::HttpRequest post;
  post.method = "POST";
  AttemptChanges attempt;
  // In the table a changing POST with status 0 is marked and may not go again. The last flag of
  // this error reverses that: nothing left the program, so a retry can't repeat anything.
  EXPECT_TRUE(nodes::http_error_to_step_error(host_.send_request("a", post).error()).retryable);
  EXPECT_FALSE(attempt.any());
}

TEST_F(Host, StoreOperationsFollowTheStoreAccessRule) {
  host_.memory_put("k", "v");
  EXPECT_EQ(host_.memory_get("k"), "v");
  EXPECT_EQ(host_.memory_get("missing"), std::nullopt);
  {
    // The block ends this access before the host goes to the store itself.
    auto access = fixture_.access();
    ASSERT_TRUE(put_cursor(access.db(), "sounds.muted", std::string(""), 1));
  }
  const auto muted = host_.play_sound("Glass", "loud");
  ASSERT_TRUE(muted);
  // Being muted is a successful answer with a reason, not an error. No sound service is bound
  // here, so the mute is checked before the slot; otherwise the answer would be "sounds aren't
  // ready yet".
  EXPECT_EQ(*muted, "muted in Settings → Sounds");

  // With an unavailable store, play_sound can name the reason, reads come back empty and the write
  // is dropped without failing.
  PipelineHost closed(PipelinesStore::unavailable("disk gone"), clock_);
  EXPECT_EQ(closed.play_sound("Glass", "").error(), "pipelines are unavailable");
  EXPECT_EQ(closed.memory_get("k"), std::nullopt);
  closed.memory_put("k", "v");
  EXPECT_EQ(closed.trigger_state_get("k"), std::nullopt);
  EXPECT_TRUE(closed.accounts("a").empty());

  try {
    auto access = fixture_.access();
    // The exception leaves while access is still held, and that poisons the store. From then on
    // the host refuses to use it: "k" was readable above and now comes back empty.
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(host_.play_sound("Glass", "").error(), "pipelines store poisoned");
  EXPECT_EQ(host_.memory_get("k"), std::nullopt);
}

TEST_F(Host, TriggerStateIsKeptSealed) {
  host_.trigger_state_put("seen/p/n", std::string("item-9"));
  {
    auto stored = get_cursor(fixture_.access().db(), "seen/p/n");
    // Two checks in one: the read itself succeeded, and a row was found.
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->starts_with("enc1:"));
  }
  EXPECT_EQ(host_.trigger_state_get("seen/p/n"), "item-9");
  // A row without the sealed prefix is handed back unchanged as long as the host has a key.
  ASSERT_TRUE(put_cursor(fixture_.access().db(), "plain", std::string("as it was"), 1));
  EXPECT_EQ(host_.trigger_state_get("plain"), "as it was");
  host_.trigger_state_put("seen/p/n", std::nullopt);
  EXPECT_EQ(host_.trigger_state_get("seen/p/n"), std::nullopt);

  // Passing false gives a store without a history key. Sealed and plain rows are both written
  // directly, past the host, to show that neither is read back in that state.
  testing::StoreFixture keyless(false);
  PipelineHost no_key(keyless.shared(), clock_);
  ASSERT_TRUE(put_cursor(keyless.access().db(), "old", std::string("enc1:AAAA"), 1));
  ASSERT_TRUE(put_cursor(keyless.access().db(), "plain", std::string("x"), 1));
  no_key.trigger_state_put("new", std::string("v"));
  EXPECT_EQ(*get_cursor(keyless.access().db(), "new"), std::nullopt);  // nothing is stored
  EXPECT_EQ(no_key.trigger_state_get("old"), std::nullopt);
  EXPECT_EQ(no_key.trigger_state_get("plain"), std::nullopt);
  no_key.trigger_state_put("plain", std::nullopt);  // deleting needs no key
  EXPECT_EQ(*get_cursor(keyless.access().db(), "plain"), std::nullopt);
}

// Without the key what a trigger holds back stays in this process: read
// back, carried to a new sign-in and deleted like the sealed rows, and said
// once per pipeline whose trigger holds any of it.
TEST_F(Host, WithoutAHistoryKeyTriggerStateIsKeptInThisProcessOnly) {
  // Same keyless setup, but now following the values that the host keeps in memory instead of
  // writing rows.
  testing::StoreFixture keyless(false);
  PipelineHost no_key(keyless.shared(), clock_);
  no_key.trigger_state_put("trello/p1/n1/acct#waiting", std::string(R"([{"id":1}])"));
  no_key.trigger_state_put("conn/p2/n2", std::string("[\"DE\"]"));
  EXPECT_EQ(*get_cursor(keyless.access().db(), "trello/p1/n1/acct#waiting"), std::nullopt);
  EXPECT_EQ(no_key.trigger_state_get("trello/p1/n1/acct#waiting"), R"([{"id":1}])");
  EXPECT_EQ(no_key.trigger_state_get("conn/p2/n2"), "[\"DE\"]");

  struct Case {
    const char* pipeline;
    const char* trigger;
    bool told;
  };
  // The order matters, since a pipeline is told once: the near misses for p1 must come before its
  // match and must not use it up. "p1/n" and "1/n1" both occur inside "trello/p1/n1/acct#waiting",
  // so only whole parts between slashes may match. In "conn/p2/n2" the id ends the key and still
  // counts.
  const Case cases[] = {
      {"p1", "p1/n", false},    // another step of the pipeline
      {"p1", "1/n1", false},    // only a part of its id
      {"p9", "p9/n9", false},   // holds nothing
      {"p1", "p1/n1", true},
      {"p1", "p1/n1", false},   // said once
      {"p2", "p2/n2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_key.first_unsaved_trigger_state(c.pipeline, c.trigger), c.told) << c.pipeline << " " << c.trigger;
  }
  EXPECT_FALSE(host_.first_unsaved_trigger_state("p1", "p1/n1"));  // with the key nothing stays behind

  no_key.trigger_state_put("seen/p1/n1/old", std::string("s"));
  no_key.trigger_state_put("seen/p1/n1/new", std::string("kept"));
  no_key.trigger_state_put("seen/p3/n3/old", std::string("t"));
  // Carrying copies a value to the new sign-in but never overwrites one already there: p1 keeps
  // "kept", while p3, which had none, gets "t". The old entry stays.
  no_key.carry_trigger_state("p1/n1", "old", "new");
  no_key.carry_trigger_state("p3/n3", "old", "new");
  EXPECT_EQ(no_key.trigger_state_get("seen/p1/n1/new"), "kept");
  EXPECT_EQ(no_key.trigger_state_get("seen/p3/n3/new"), "t");
  EXPECT_EQ(no_key.trigger_state_get("seen/p3/n3/old"), "t");

  no_key.trigger_state_put("trello/p1/n1/acct#waiting", std::nullopt);
  EXPECT_EQ(no_key.trigger_state_get("trello/p1/n1/acct#waiting"), std::nullopt);
}

// Writes an account row directly, past the host. ?1 fills both id and client_id. The function
// returns void because the ASSERT macros leave it with a plain return; a failure ends this helper,
// not the calling test.
void insert_account_row(sql::Database& db, std::string_view id, std::string_view provider, std::string_view subject,
                 std::int64_t created) {
  auto stmt = db.prepare(
      "INSERT INTO accounts (id, provider, subject, display_name, email, avatar, scopes, status, status_message, "
      "client_id, created_ms, updated_ms) VALUES (?1, ?2, ?3, 'Ann', 'ann@example.com', NULL, 'a b', 'connected', "
      "NULL, ?1, ?4, 1)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, id).bind(2, provider).bind(3, subject).bind(4, created);
  ASSERT_TRUE(stmt->run());
}

TEST_F(Host, AccountsOfOnePerson) {
  {
    auto access = fixture_.access();
    insert_account_row(access.db(), "g1", "google", "person-1", 1);
    insert_account_row(access.db(), "s1", "slack", "U1", 2);
    insert_account_row(access.db(), "g2", "google", "person-1", 3);
    insert_account_row(access.db(), "g3", "google", "person-2", 4);
    insert_account_row(access.db(), "t1", "telegram", "bot", 5);
  }
  auto ids = [](const std::vector<AccountBrief>& briefs) {
    std::vector<std::string> out;
    for (const auto& b : briefs) out.push_back(b.id);
    return out;
  };
  // g1 and g2 share provider and subject, so asking for either person's account g2 yields both, g1
  // first. g3 has the same provider but another subject and stands alone.
  EXPECT_EQ(ids(host_.accounts("g2")), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(ids(host_.accounts("g3")), std::vector<std::string>{"g3"});
  EXPECT_EQ(ids(host_.accounts("s1")), (std::vector<std::string>{"s1", "t1"}));  // services that don't group
  EXPECT_TRUE(host_.accounts("gone").empty());

  const auto brief = host_.account("g1");
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->provider, "google");
  // The single stored string "a b" is split at the space.
  EXPECT_EQ(brief->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(brief->address_key.empty());
  EXPECT_EQ(host_.account("gone"), std::nullopt);
}

TEST_F(Host, EmailListsAndWatchedApps) {
  // The addresses are stored as JSON text in one column, which the host has to turn into
  // ListAddress entries.
  ASSERT_TRUE(fixture_.access().db().exec(
      "INSERT INTO email_lists VALUES ('l1', 'Team', '[{\"email\":\"a@example.com\",\"name\":\"Ann\"}]', '', 1, 1)"));
  const auto list = host_.email_list("l1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->addresses, (std::vector<ListAddress>{{"a@example.com", "Ann"}}));
  EXPECT_EQ(host_.email_list("l2"), std::nullopt);

  // The name is trimmed at both ends, so "  Safari \n" is kept as "Safari". Removing a key that
  // was never watched does nothing.
  host_.watch_app("conn/1", "  Safari \n");
  EXPECT_EQ(host_.watched_apps().at("conn/1"), "Safari");
  host_.unwatch_app("conn/1");
  host_.unwatch_app("conn/absent");
  EXPECT_TRUE(host_.watched_apps().empty());
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// A mailbox that answers from a table: which requests count as a change the
// attempt made, by kind and by how they failed.
TEST_F(Host, MailRequestsThatChangedOrMayHaveChangedTheMailboxAreNoted) {
  // The test steers the reply through the operation itself: "done" succeeds, other outcomes fail,
  // and the last member of the failure is true only for "maybe".
  host_.slots().mailbox_sender.set([](std::string, Json operation, AnswerSender<MailAnswer> answer) {
    const std::string outcome = operation["outcome"].get<std::string>();
    if (outcome == "done") return answer.send(Json{{"done", true}});
    answer.send(std::unexpected(MailFailure{"x", false, 400, std::nullopt, outcome == "maybe"}));
  });
  // A change is noted when a send, append or move succeeded or may have. A refused one leaves no
  // mark, and setFlags, fetch and newMail aren't noted even when they succeed or end in doubt.
  const struct {
    std::string kind, outcome;
    bool noted;
  } cases[] = {
      {"send", "done", true},      {"send", "maybe", true},     {"send", "refused", false},
      {"append", "done", true},    {"move", "maybe", true},     {"move", "refused", false},
      {"setFlags", "done", false}, {"fetch", "maybe", false},   {"newMail", "done", false},
  };
  for (const auto& c : cases) {
    // Must be alive before the request, which is never handed it; a fresh one per case keeps the
    // marks apart.
    AttemptChanges attempt;
    (void)host_.mail_request("a", Json{{"kind", c.kind}, {"outcome", c.outcome}});
    EXPECT_EQ(attempt.any(), c.noted) << c.kind << " " << c.outcome;
  }
}

}  // namespace
}  // namespace vantrel
