/*
 * Runs single steps through run_node_step and checks how many attempts are made, how long the
 * waits between them are and what the outcome reports. The fixture joins fake kinds, a fake clock,
 * a recording store and a host whose sleep only moves that clock, so the back-off can be read as a
 * list of milliseconds. Each run() takes a new run id, under which the fake kinds count their own
 * calls; the tests compare that count with the one in the outcome. Tests of sending steps first
 * put a handler in the host's request_sender slot, and its answers decide whether a retry follows.
 */
#include "pipelines/engine/step_attempts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/store/run_record.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/recording_run_store.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

// Waits by moving the test's clock on, so every wait is seen and takes no time.
class ClockedHost final : public PipelineHost {
 public:
  // The same clock goes to the base class and to fake_, so the time moved on in sleep() is the
  // time the host was built with.
  ClockedHost(std::shared_ptr<PipelinesStore> store, testing::FakeClock& clock)
      : PipelineHost(std::move(store), clock), fake_(clock) {}
  void sleep(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration.count());
    fake_.advance(duration);
  }
  // Milliseconds in the order of the calls. Tests compare the whole vector, so a missing, extra or
  // reordered wait fails; a test that runs several cases and checks waits has to clear it before
  // each one.
  std::vector<std::int64_t> sleeps;

 private:
  // Held by reference, so the clock must outlive the host.
  testing::FakeClock& fake_;
};

void add_account(sql::Database& db, std::string_view id, std::string_view provider, std::string_view client = "c") {
  auto stmt = db.prepare(
      "INSERT INTO accounts (id, provider, subject, display_name, email, avatar, scopes, status, status_message, "
      "client_id, created_ms, updated_ms) VALUES (?1, ?2, ?1, 'Ann', ?3, NULL, '', 'connected', NULL, ?4, 1, 1)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, id).bind(2, provider).bind(3, fmt::format("{}@example.com", id)).bind(4, client);
  ASSERT_TRUE(stmt->run());
}

class StepAttempts : public ::testing::Test {
 protected:
  // Runs one step with the input {"n":1} and returns its outcome. The kind is handed to
  // run_node_step as given, not looked up by type id, so a test can copy a spec, change its
  // validate, run or provider, and have that copy used.
  StepOutcome run(const nodes::NodeSpec& kind, Json config, bool dry_run = false,
                  std::optional<std::string> account = std::nullopt) {
    Node node;
    node.id = "step";
    node.kind = kind.kind;
    node.type_id = kind.type_id;
    node.config = std::move(config);
    // The fake kinds count attempts by run id and step id, and the step id is the same in each
    // run. A new run id therefore starts the count at zero, and it has to be set before the
    // options take it.
    run_id_ = new_id();
    StepRunOptions options{run_id_, &hidden_, std::move(account), dry_run, 0};
    const StepEnvironment env{*testing::fake_kinds(), host_, store_, clock_};
    return run_node_step(env, workflow_, kind, node, Json{{"n", 1}}, options,
                         [&](std::uint32_t attempt, std::string_view, bool given, std::uint64_t wait) {
                           // Keeps the number of the attempt that failed, whether the service gave
                           // the wait, and its length; the message is dropped. The list is not
                           // cleared between runs.
                           notes_.push_back({attempt, given, wait});
                         });
  }
  // The type id must be one the fake catalogue holds, since the found entry is dereferenced at
  // once.
  const nodes::NodeSpec& kind(std::string_view type_id) { return *testing::fake_kinds()->find(type_id); }
  // Counts for the latest run() only, because that call replaces run_id_.
  std::uint32_t attempts_made() const { return testing::fake_attempts(run_id_, "step"); }

  struct Note {
    std::uint32_t attempt;
    bool given;
    std::uint64_t wait;
  };
  testing::StoreFixture fixture_;
  testing::FakeClock clock_;
  // Built from fixture_ and clock_, so it must stay declared after them: members are initialised
  // in the order they are declared and destroyed in the reverse order.
  std::shared_ptr<ClockedHost> host_ = std::make_shared<ClockedHost>(fixture_.shared(), clock_);
  testing::RecordingRunStore store_;
  Workflow workflow_ = testing::GraphBuilder().build();
  std::vector<std::string> hidden_;
  std::vector<Note> notes_;
  std::string run_id_;
};

TEST_F(StepAttempts, RetriesAsSettingsAndServiceAllow) {
  struct Case {
    Json config;
    bool dry_run;
    std::uint32_t attempts;
    // Always one entry fewer than the attempts, as a wait lies only between two of them.
    std::vector<std::int64_t> sleeps;
    bool succeeds;
  };
  // "retries" counts the attempts after the first: 3 gives 4 attempts with waits of 1, 2 and 4 s.
  // It is cut to 5, so 7 gives 6 attempts, and a negative number, a fraction or a text counts as
  // no retries. A wait given by the service replaces the back-off, hence 1500 twice instead of
  // 1000 and 2000. A dry run makes one attempt whatever the settings or the service say.
  const std::vector<Case> cases = {
      {{{"retries", 3}, {"failTimes", 9}}, false, 4, {1000, 2000, 4000}, false},
      {{{"retries", 7}, {"failTimes", 9}}, false, 6, {1000, 2000, 4000, 8000, 16000}, false},
      {{{"retries", -1}, {"failTimes", 9}}, false, 1, {}, false},
      {{{"retries", 2.5}, {"failTimes", 9}}, false, 1, {}, false},
      {{{"retries", "3"}, {"failTimes", 9}}, false, 1, {}, false},
      {{{"retries", 2}, {"failTimes", 1}}, false, 2, {1000}, true},
      {{{"retries", 3}, {"failTimes", 9}, {"final", true}}, false, 1, {}, false},
      // The service's own wait: one retry on its word, none past five minutes.
      {{{"failTimes", 9}, {"waitMs", 120000}}, false, 2, {120000}, false},
      {{{"failTimes", 9}, {"waitMs", 300000}}, false, 2, {300000}, false},
      {{{"failTimes", 9}, {"waitMs", 300001}}, false, 1, {}, false},
      {{{"retries", 2}, {"failTimes", 9}, {"waitMs", 1500}}, false, 3, {1500, 1500}, false},
      {{{"retries", 5}, {"failTimes", 9}}, true, 1, {}, false},
      {{{"failTimes", 9}, {"waitMs", 2000}}, true, 1, {}, false},
  };
  for (const auto& c : cases) {
    // The host is shared by all cases, so waits of the case before would otherwise be counted
    // again.
    host_->sleeps.clear();
    const StepOutcome outcome = run(kind("test.fail"), c.config, c.dry_run);
    EXPECT_EQ(outcome.attempts, c.attempts) << c.config;
    // Counted by the step's own code, so an outcome that reports attempts which never reached the
    // step would fail here.
    EXPECT_EQ(attempts_made(), c.attempts) << c.config;
    EXPECT_EQ(host_->sleeps, c.sleeps) << c.config;
    EXPECT_EQ(outcome.result.has_value(), c.succeeds) << c.config;
  }
}

TEST_F(StepAttempts, BackOffDoublesUpToHalfAMinute) {
  // The wait is 1000 ms doubled for each attempt after the first: attempt 5 gives 16000, and
  // attempt 6 would give 32000 but is cut to 30000. Attempt 40 checks that the limit still holds
  // far beyond that point.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> waits = {
      {1, 1000}, {2, 2000}, {3, 4000}, {5, 16000}, {6, 30000}, {40, 30000}};
  for (const auto& [attempt, ms] : waits) EXPECT_EQ(backoff_before_retry(attempt).count(), ms) << attempt;
}

TEST_F(StepAttempts, RetryListenerSeesEveryWait) {
  // One failure and then a success, so there is exactly one wait. The listener gets the number of
  // the attempt that failed, 1, not that of the one to come.
  run(kind("test.fail"), {{"retries", 1}, {"failTimes", 1}, {"waitMs", 1500}});
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].attempt, 1u);
  EXPECT_TRUE(notes_[0].given);
  EXPECT_EQ(notes_[0].wait, 1500u);
}

// Ignores the settings and returns two problems, so that the test can see them joined with "; ".
std::vector<std::string> board_and_list_problems(const Json&) { return {"Choose a board", "Choose a list"}; }

TEST_F(StepAttempts, SettingsProblemsFailAtOnce) {
  // A copy, so that setting validate and the schema leaves the catalogue's own entry as it was for
  // the other tests.
  nodes::NodeSpec checked = kind("test.fail");
  checked.validate = board_and_list_problems;
  const StepOutcome own = run(checked, {{"retries", 3}, {"failTimes", 9}});
  ASSERT_FALSE(own.result);
  EXPECT_EQ(own.result.error().message, "Choose a board; Choose a list");
  EXPECT_FALSE(own.result.error().retryable);
  // The outcome counts the refused try as one attempt, while the step's own code was never called,
  // hence 1 here and 0 below.
  EXPECT_EQ(own.attempts, 1u);
  EXPECT_EQ(attempts_made(), 0u);

  // The schema's problems come first and hide the kind's own.
  checked.config_schema = Json::parse(R"({"properties":{"board":{"title":"Board"}},"required":["board"]})");
  // The empty settings lack "board". The message names the field by its title, "Board", not by its
  // key.
  const StepOutcome schema = run(checked, Json::object());
  ASSERT_FALSE(schema.result);
  EXPECT_EQ(schema.result.error().message, "Board is required");

  // No run function is set on this spec. The step must end with an error that names it, instead of
  // calling a function that isn't there.
  nodes::NodeSpec not_built = nodes::build_node_spec("test.later", "Later step", NodeKind::action);
  const StepOutcome later = run(not_built, Json::object());
  ASSERT_FALSE(later.result);
  EXPECT_EQ(later.result.error().message, "Later step can't run yet");
}

TEST_F(StepAttempts, ACancelledRunIsNotRetried) {
  // Answers each question about a cancel mark with 0, the mark for a cancelled run, and ignores
  // the end of the queue row. Three retries are allowed and the step would go on failing, so a
  // single attempt without a sleep shows that the mark is looked at before the first wait.
  host_->slots().ai_queue.set(AiQueueHandle{[](std::string_view) { return std::optional<std::uint8_t>(0); },
                                            [](std::string_view, bool) {}});
  const StepOutcome outcome = run(kind("test.fail"), {{"retries", 3}, {"failTimes", 9}});
  EXPECT_EQ(outcome.attempts, 1u);
  EXPECT_TRUE(host_->sleeps.empty());
}

TEST_F(StepAttempts, LocalRefusalsAreNotRetried) {
  // No handler is put in the request_sender slot here, so the refusal comes from the program
  // itself and not from a service. The three retries stay unused.
  const StepOutcome outcome = run(kind("test.post"), {{"retries", 3}});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "accounts aren't ready yet");
  EXPECT_EQ(outcome.attempts, 1u);
  EXPECT_TRUE(host_->sleeps.empty());
}

TEST_F(StepAttempts, AStepWhoseCodeThrowsFailsAloneWithoutRetry) {
  nodes::NodeSpec throwing = kind("test.fail");
  // What a step reading a setting of an unexpected type meets.
  throwing.run = [](RunContext&, const Json& settings, const Json&) -> std::expected<StepOutput, nodes::StepError> {
    // The "retries" setting is the number 3, and reading it as a string makes the JSON library
    // throw. The exception must end as this step's error, with a fixed message that shows nothing
    // of the exception's own text.
    return StepOutput{StepOutput::Output{Json(settings.at("retries").get<std::string>())}};
  };
  const StepOutcome outcome = run(throwing, {{"retries", 3}});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "The step stopped unexpectedly");
  EXPECT_EQ(outcome.attempts, 1u);
  EXPECT_TRUE(host_->sleeps.empty());
}

TEST_F(StepAttempts, AChangeThatMayHaveHappenedIsNotRepeated) {
  // The answers still to be given, shared with the handler that stays in the host's slot. Each
  // request takes the first status off the list, and an empty list means success: {408, 503} fails
  // twice, and the third request gets a 200.
  auto statuses = std::make_shared<std::vector<std::uint16_t>>();
  host_->slots().request_sender.set([statuses](std::string, nodes::HttpRequest, AnswerSender<HttpAnswer> answer) {
    nodes::HttpError error;
    error.message = "The service didn't answer";
    error.status = statuses->empty() ? 200 : statuses->front();
    if (!statuses->empty()) statuses->erase(statuses->begin());
    if (error.status == 200) {
      answer.send(nodes::HttpResponse{});
    } else {
      answer.send(std::unexpected(error));
    }
  });
  struct Case {
    std::vector<std::uint16_t> failures;
    std::uint32_t attempts;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {{0}, 1, false},    // no answer to a POST: it may have been carried out
      {{502}, 1, false},
      {{503}, 2, true},   // the service refused it: safe to send again
      {{429}, 2, true},
      {{408, 503}, 3, true},
  };
  for (const auto& c : cases) {
    *statuses = c.failures;
    // For {0} and {502} the list is empty after the first request, so a second one would have
    // succeeded. One attempt without success therefore proves that nothing was sent again,
    // although three retries were allowed.
    const StepOutcome outcome = run(kind("test.post"), {{"retries", 3}});
    // The handler uses up its own copy of the list, so c.failures still has a first entry to
    // print.
    EXPECT_EQ(outcome.attempts, c.attempts) << c.failures.front();
    EXPECT_EQ(outcome.result.has_value(), c.succeeds) << c.failures.front();
  }
}

// Judged per attempt: the POST was answered, so the attempt changed
// something, and the failed read after it must not send the POST again.
TEST_F(StepAttempts, AnAttemptThatChangedSomethingIsNotRepeated) {
  auto sent = std::make_shared<std::vector<std::string>>();
  host_->slots().request_sender.set([sent](std::string, nodes::HttpRequest request, AnswerSender<HttpAnswer> answer) {
    sent->push_back(request.method);
    // Everything but a GET succeeds and each GET gets a 500, so a step that changes and then reads
    // has made its change by the time it fails.
    if (request.method != "GET") return answer.send(nodes::HttpResponse{});
    nodes::HttpError error;
    error.status = 500;
    error.message = "The service had a hiccup";
    answer.send(std::unexpected(error));
  });
  struct Case {
    std::string type_id;
    std::string method;
    std::vector<std::string> sent;
    std::uint32_t attempts;
  };
  // With three retries, an attempt that may be repeated is made 4 times. The kind that changes and
  // reads, given GET, already fails at its first request, so there is one GET per attempt. With
  // PUT each attempt sends both requests, which makes 8.
  const std::vector<Case> cases = {
      {"test.change_read", "POST", {"POST", "GET"}, 1},
      {"test.change_read", "DELETE", {"DELETE", "GET"}, 1},
      {"test.change_read", "GET", {"GET", "GET", "GET", "GET"}, 4},  // nothing changed: tried as "retries" allows
      {"test.set_read", "PUT", {"PUT", "GET", "PUT", "GET", "PUT", "GET", "PUT", "GET"}, 4},  // safe to repeat
  };
  for (const auto& c : cases) {
    sent->clear();
    host_->sleeps.clear();
    const StepOutcome outcome = run(kind(c.type_id), {{"retries", 3}, {"method", c.method}});
    ASSERT_FALSE(outcome.result) << c.method;
    EXPECT_EQ(outcome.result.error().message, "The service had a hiccup");
    EXPECT_EQ(*sent, c.sent) << c.type_id << " " << c.method;
    EXPECT_EQ(outcome.attempts, c.attempts) << c.method;
  }
}

TEST_F(StepAttempts, TheAccountIsCheckedBeforeAnythingIsSent) {
  // Two accounts that differ in provider, so the first run below can fail only at the match
  // between account and step.
  add_account(fixture_.access().db(), "acc-slack", "slack");
  add_account(fixture_.access().db(), "acc-example", "example");
  int sent = 0;
  host_->slots().request_sender.set([&](std::string, nodes::HttpRequest, AnswerSender<HttpAnswer> answer) {
    ++sent;
    answer.send(nodes::HttpResponse{});
  });
  const StepOutcome wrong = run(kind("test.post"), Json::object(), false, "acc-slack");
  ASSERT_FALSE(wrong.result);
  EXPECT_EQ(wrong.result.error().message,
            "Post an item: the account chosen for this step belongs to another service. Choose an account of this "
            "step's service in its settings.");
  EXPECT_EQ(sent, 0);
  // The step's own code was not entered either: the account is checked before the first attempt
  // calls it.
  EXPECT_EQ(attempts_made(), 0u);

  EXPECT_TRUE(run(kind("test.post"), Json::object(), false, "acc-example").result);
  EXPECT_EQ(sent, 1);
}

TEST_F(StepAttempts, OwnGoogleClientRequired) {
  // The client id replaces the default "c". The message expected below reports it as Vantrel's own
  // client and names the account by its email.
  add_account(fixture_.access().db(), "g1", "google", "builtin-client");
  // Starts from the posting step and changes only what the account check and its message use; the
  // new name is what the message opens with.
  nodes::NodeSpec reader = kind("test.post");
  reader.name = "Read Gmail";
  reader.provider = "google";
  reader.needs_own_client = true;
  const StepOutcome outcome = run(reader, Json::object(), false, "g1");
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message,
            "Read Gmail: needs an account signed in with your own Google client (g1@example.com used Vantrel's). "
            "Sign in with your client in Accounts → Google and choose that account in its settings, or use the "
            "email-account version.");
  EXPECT_EQ(outcome.attempts, 1u);
}

TEST_F(StepAttempts, RetryNotesInTheStepLog) {
  RunRecord record;
  record.id = "r";
  StepLog step;
  step.node_id = "step";
  record.steps.push_back(step);
  // The listed secret must be replaced before the message reaches the log. The 1500 ms are shown
  // as 2 s, while retry_at keeps the exact time.
  note_retry(record, 0, store_, clock_, {"s3cr3t-key"}, 1, "Busy with s3cr3t-key", true, 1500);
  EXPECT_EQ(record.steps[0].error,
            "Attempt 1: the service asked Vantrel to wait 2 s before trying again (Busy with ‹hidden›).");
  EXPECT_EQ(record.steps[0].retry_at, clock_.now_ms() + 1500);
  EXPECT_EQ(record.steps[0].attempts, 1u);
  // This wait is the engine's own and not the service's, so the text has no time in it and the
  // retry_at left by the first note has to be cleared.
  note_retry(record, 0, store_, clock_, {}, 2, "Busy", false, 2000);
  EXPECT_EQ(record.steps[0].error, "Attempt 2 failed: Busy. Retrying…");
  EXPECT_EQ(record.steps[0].retry_at, std::nullopt);
  // Each note writes the record to the store once, so a waiting step can be seen there before it
  // ends.
  EXPECT_EQ(store_.records().size(), 2u);
}

}  // namespace
}  // namespace vantrel
