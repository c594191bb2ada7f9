/*
 * Checks how a run record is written as JSON, stored, trimmed and announced. The helpers build
 * small records, which go in through record_run or straight through save_run and come back through
 * get_run or plain SQL counts. Several tests pass one WrittenSteps from save to save, change the
 * record in between, and compare what is read back or announced with the whole record. Failures
 * are brought about with SQL triggers that abort a statement; such a trigger must be dropped
 * before a save that should succeed. The listener is expected to hear a record whether or not the
 * database took it.
 */
#include "pipelines/store/run_record.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/diag.hpp"
#include "pipelines/store/history_crypt.hpp"
#include "pipelines/store/run_announce.hpp"
#include "pipelines/store/run_history.hpp"
#include "support/fake_clock.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

// A day in milliseconds, 86,400,000. The ull suffix keeps products in 64 bits: 400 * kDay is
// 34,560,000,000, more than 32 bits hold.
constexpr std::uint64_t kDay = 24ull * 60 * 60 * 1000;

// Leaves finished_at and the optional fields unset, so a test sees only what it adds itself. The
// fixed start of 10 lets expected JSON be spelled out in full.
StepLog step(std::string node, StepStatus status, Json output = Json::object()) {
  StepLog s;
  s.node_id = std::move(node);
  s.type_id = "logic.if";
  s.name = "If";
  s.status = status;
  s.started_at = 10;
  s.attempts = 1;
  s.input = Json{{"in", 1}};
  s.output = std::move(output);
  return s;
}

RunRecord run(std::string id, std::string workflow, std::uint64_t started, RunStatus status = RunStatus::succeeded) {
  RunRecord r;
  r.id = std::move(id);
  r.workflow_id = std::move(workflow);
  r.trigger_node_id = "t";
  r.started_at = started;
  r.status = status;
  // A running or waiting run has no end yet; any other status gets one a millisecond after the
  // start.
  if (status != RunStatus::running && status != RunStatus::waiting) r.finished_at = started + 1;
  return r;
}

TEST(RunRecordJson, WritesOnlyWhatIsThereAndReadsItBack) {
  RunRecord r = run("r1", "p", 5, RunStatus::running);
  r.steps.push_back(step("t", StepStatus::succeeded));
  // The first step leaves the optional fields alone and this one fills them, so one text shows
  // both forms: an unset finished_at is written as null, while an unset error, retry_at or example
  // leaves no key at all. The false at the end of the Example leaves no key either.
  StepLog tested = step("a", StepStatus::failed);
  tested.error = "Slack said no.";
  tested.retry_at = 99;
  tested.example = Example{"A real read is billed by AWS.", true, false};
  tested.used_examples = {"x"};
  tested.test_note = "note";
  tested.offer_example = true;
  r.steps.push_back(tested);

  const std::string text = run_record_json(r);
  EXPECT_EQ(text,
            R"({"id":"r1","workflowId":"p","triggerNodeId":"t","startedAt":5,"finishedAt":null,"status":"running",)"
            R"("steps":[{"nodeId":"t","typeId":"logic.if","name":"If","status":"succeeded","startedAt":10,)"
            R"("finishedAt":null,"attempts":1,"input":{"in":1},"output":{}},)"
            R"({"nodeId":"a","typeId":"logic.if","name":"If","status":"failed","startedAt":10,"finishedAt":null,)"
            R"("attempts":1,"input":{"in":1},"output":{},"error":"Slack said no.","retryAt":99,)"
            R"("example":{"why":"A real read is billed by AWS.","billed":true},"usedExamples":["x"],)"
            R"("testNote":"note","offerExample":true}]})");
  auto back = read_run_record(*parse_json(text));
  ASSERT_TRUE(back) << back.error();
  // Comparing texts covers each field the writer puts out, with key order and number forms, so no
  // field needs a check of its own.
  EXPECT_EQ(run_record_json(*back), text);
}

TEST(RunRecordJson, ReadingRefusesBrokenRecords) {
  // There are no finishedAt, error or example keys here: the reader takes a missing optional key
  // as unset, and offer_example and used_examples fall back to false and empty.
  const std::string good_step =
      R"({"nodeId":"t","typeId":"x","name":"X","status":"skipped","startedAt":1,"attempts":0,"input":null,"output":null})";
  auto ok = read_step_log(*parse_json(good_step));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->offer_example);
  EXPECT_TRUE(ok->used_examples.empty());

  // In order: attempts is missing, the status is unknown, the start is negative, attempts is
  // 4294967296 (2^32, one more than 32 unsigned bits hold), and the start is a fraction.
  const std::vector<std::string> bad_steps = {
      R"({"nodeId":"t","typeId":"x","name":"X","status":"succeeded","startedAt":1,"input":null,"output":null})",
      R"({"nodeId":"t","typeId":"x","name":"X","status":"done","startedAt":1,"attempts":0,"input":null,"output":null})",
      R"({"nodeId":"t","typeId":"x","name":"X","status":"failed","startedAt":-1,"attempts":0,"input":null,"output":null})",
      R"({"nodeId":"t","typeId":"x","name":"X","status":"failed","startedAt":1,"attempts":4294967296,"input":null,"output":null})",
      R"({"nodeId":"t","typeId":"x","name":"X","status":"failed","startedAt":1.5,"attempts":0,"input":null,"output":null})",
  };
  for (const auto& text : bad_steps) EXPECT_FALSE(read_step_log(*parse_json(text))) << text;

  // The status skipped was accepted for a step above; a run that carries it is refused.
  EXPECT_FALSE(read_run_record(*parse_json(
      R"({"id":"r","workflowId":"p","triggerNodeId":"t","startedAt":1,"status":"skipped","steps":[]})")));
  auto unfinished = read_run_record(*parse_json(
      R"({"id":"r","workflowId":"p","triggerNodeId":"t","startedAt":1,"finishedAt":null,"status":"waiting","steps":[]})"));
  ASSERT_TRUE(unfinished);
  EXPECT_FALSE(unfinished->finished_at);
}

// The clock stands at day 400, so a test can subtract 90 days from now without the unsigned time
// wrapping below zero.
class RunStoreTest : public ::testing::Test {
 protected:
  testing::StoreFixture fx;
  testing::FakeClock clock{400 * kDay};
  std::vector<std::string> saved;
  // Notes the id of each record heard, repeats included, so saved.size() is the number of calls.
  RunSavedListener listener = [this](const RunRecord& r) { saved.push_back(r.id); };

  // Takes its own access and gives it up on return; the tests here let go of theirs before calling
  // it. The query must give a row whose first column is an integer.
  std::int64_t count(const std::string& sql) {
    auto a = fx.access();
    auto stmt = a.db().prepare(sql);
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and so can't be used
    // in a function that returns one.
    EXPECT_TRUE(stmt && *stmt->step());
    return *stmt->integer(0);
  }
};

TEST_F(RunStoreTest, SavingAgainUpdatesStatusButKeepsTheStart) {
  const std::uint64_t start = clock.now_ms() - 100;
  RunRecord r = run("r", "p", start, RunStatus::running);
  record_run(fx.store(), r, clock, listener);
  // Only the first save sets the run's start: these later 50 ms are ignored and the old start is
  // read back, while status, end and steps come from the newer record.
  r.started_at = start + 50;
  r.status = RunStatus::succeeded;
  r.finished_at = start + 60;
  r.steps = {step("t", StepStatus::succeeded, Json{{"mail", "hello"}}), step("a", StepStatus::failed)};
  r.steps[1].error = "It failed.";
  record_run(fx.store(), r, clock, listener);
  // Saving the same record once more must not double its steps: two are read back, not four. The
  // listener is still called, which makes three calls in all.
  record_run(fx.store(), r, clock, listener);

  auto a = fx.access();
  auto back = get_run(a.db(), a.key(), "r");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->started_at, start);
  EXPECT_EQ((*back)->finished_at, start + 60);
  EXPECT_EQ((*back)->status, RunStatus::succeeded);
  ASSERT_EQ((*back)->steps.size(), 2u);
  EXPECT_EQ((*back)->steps[0].output, Json({{"mail", "hello"}}));
  EXPECT_EQ((*back)->steps[1].error, "It failed.");
  EXPECT_EQ(saved.size(), 3u);

  // get_run hands back the decrypted value, so only the bare column can show the stored form.
  auto raw = a.db().prepare("SELECT output FROM steps WHERE seq = 0");
  ASSERT_TRUE(raw && *raw->step());
  EXPECT_TRUE(raw->text(0).starts_with("enc1:")) << "run data is never stored in the clear";
}

TEST_F(RunStoreTest, SavesThatSkipUnchangedRowsLeaveTheTablesWhole) {
  WrittenSteps written;
  RunRecord r = run("r", "p", clock.now_ms(), RunStatus::running);
  r.steps = {step("t", StepStatus::succeeded, Json{{"n", 1}}), step("a", StepStatus::running, Json{{"n", 1}})};
  record_run(fx.store(), r, clock, listener, &written);
  r.steps[1].output = Json{{"n", 1.0}};  // an equal number with another written form
  // nlohmann's == holds 1 and 1.0 equal, so a save that compared steps by value would skip this
  // one and leave the old 1 in the table.
  record_run(fx.store(), r, clock, listener, &written);
  // Returns the output as text, since comparing Json values could not tell 1 from 1.0. The access
  // lives only inside the call, so a record_run can follow.
  auto stored_output = [&](int seq) {
    auto a = fx.access();
    auto back = get_run(a.db(), a.key(), "r");
    EXPECT_TRUE(back && *back);
    return write_json((*back)->steps.at(static_cast<std::size_t>(seq)).output);
  };
  EXPECT_EQ(stored_output(1), R"({"n":1.0})");

  // The run's rows went meanwhile (its history was cleared): the next save writes them all again.
  ASSERT_TRUE(fx.access().db().exec("DELETE FROM runs"));
  // Nothing in r has changed since the save before, so steps skipped on the word of written alone
  // would not come back.
  record_run(fx.store(), r, clock, listener, &written);
  EXPECT_EQ(count("SELECT count(*) FROM steps"), 2);

  // A save that failed leaves nothing behind that a later save would skip.
  ASSERT_TRUE(fx.access().db().exec("DELETE FROM runs"));
  // The abort hits the step rows, so this save fails after the run's rows were cleared, with
  // written still carried along from the saves before.
  ASSERT_TRUE(fx.access().db().exec("CREATE TRIGGER refuse BEFORE INSERT ON steps BEGIN SELECT RAISE(ABORT, 'full'); END"));
  // The failing save reports a diagnostic, which is expected here and kept out of the test output.
  // The sink is set back right after that save.
  set_diag_sink([](std::string_view) {});
  record_run(fx.store(), r, clock, listener, &written);
  set_diag_sink({});
  ASSERT_TRUE(fx.access().db().exec("DROP TRIGGER refuse"));
  // Again r is unchanged. Had the refused save marked its steps as written, this one would skip
  // them and the count below would fall short of 2.
  record_run(fx.store(), r, clock, listener, &written);
  EXPECT_EQ(count("SELECT count(*) FROM steps"), 2);
  EXPECT_EQ(stored_output(0), R"({"n":1})");

  r.status = RunStatus::succeeded;
  r.finished_at = clock.now_ms();
  // The saves before this one had the run still running. Ending it drops its entry from written,
  // so that memory doesn't grow with each run that ends.
  record_run(fx.store(), r, clock, listener, &written);
  EXPECT_TRUE(written.runs.empty()) << "a finished run is not remembered";
}

// Each change a later save brings, read back from the tables as written.
TEST_F(RunStoreTest, LaterSavesOfAStepStoreWhatChanged) {
  WrittenSteps written;
  RunRecord r = run("r", "p", clock.now_ms(), RunStatus::running);
  r.steps = {step("t", StepStatus::succeeded, Json{{"n", 1}}), step("a", StepStatus::running, nullptr)};
  record_run(fx.store(), r, clock, listener, &written);
  // The changes build on one another, all on the step at index 1, so their order matters: "error
  // cleared" needs the error and port set just before it, and "negative zero" must follow "zero"
  // to differ from it by sign alone.
  const std::vector<std::pair<std::string, std::function<void(StepLog&)>>> changes = {
      {"ended", [](StepLog& s) {
         s.status = StepStatus::succeeded;
         s.finished_at = 20;
         s.attempts = 2;
         s.output = Json{{"sent", true}};
       }},
      {"input masked", [](StepLog& s) { s.input = Json{{"in", std::string(kHiddenMarker)}}; }},
      {"failed with a port", [](StepLog& s) {
         s.status = StepStatus::failed;
         s.error = "It failed.";
         s.port = "no";
       }},
      {"error cleared", [](StepLog& s) {
         s.error.reset();
         s.port.reset();
       }},
      {"zero", [](StepLog& s) { s.output = Json{{"sent", 0.0}}; }},
      {"negative zero", [](StepLog& s) { s.output = Json{{"sent", -0.0}}; }},
      {"another step in its place", [](StepLog& s) {
         s = step("b", StepStatus::running, nullptr);
         // Unlike a run, which keeps its first start, a step that takes another's place must come
         // back with its own start, here 30 in place of 10.
         s.started_at = 30;
       }},
  };
  for (const auto& [what, change] : changes) {
    change(r.steps[1]);
    record_run(fx.store(), r, clock, listener, &written);
    // Taken after the save and given up at the end of each round, before the next record_run.
    auto a = fx.access();
    auto back = get_run(a.db(), a.key(), "r");
    ASSERT_TRUE(back && *back) << what;
    // The texts are compared because 0.0 and -0.0 are equal as numbers; only their written forms
    // show whether the sign was stored.
    EXPECT_EQ(run_record_json(**back), run_record_json(r)) << what;
  }
}

TEST_F(RunStoreTest, RecordWithoutStepsWritesOnlyTheRun) {
  record_run(fx.store(), run("r", "p", clock.now_ms()), clock, listener);
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM steps"), 0);
}

TEST_F(RunStoreTest, TrimKeepsThreeHundredRecentRunsAndEveryRunInProgress) {
  const std::uint64_t now = clock.now_ms();
  {
    auto a = fx.access();
    // save_run doesn't trim, so all 305 rows stay until record_run saves a finished run. They
    // start a millisecond apart, r000 first.
    for (int i = 0; i < 305; ++i) {
      ASSERT_TRUE(save_run(a.db(), a.key(), run(fmt::format("r{:03}", i), "p", now - 1000 + i)));
    }
    ASSERT_TRUE(save_run(a.db(), a.key(), run("old-waiting", "p", now - 90 * kDay, RunStatus::waiting)));
    ASSERT_TRUE(save_run(a.db(), a.key(), run("other", "q", now - 31 * kDay)));
  }
  record_run(fx.store(), run("newest", "p", now), clock, listener);
  // With newest there are 306 finished runs of p, so the six oldest go, r000 to r005, and r006 is
  // the first one kept. The waiting run is 90 days old, yet it is neither removed nor counted
  // among the 300.
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE workflow_id = 'p' AND status = 'succeeded'"), 300);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id = 'old-waiting'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id = 'other'"), 1) << "only the finished run's pipeline is trimmed";
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id IN ('r000', 'r005', 'r006')"), 1);

  // Saving a finished run of q trims q in turn. It has just two runs, far under 300, so other goes
  // for its age and not for the count.
  record_run(fx.store(), run("late", "q", now), clock, listener);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id = 'other'"), 0) << "31 days old";
}

// The trim shares the finished run's transaction: its failure leaves the save.
TEST_F(RunStoreTest, AFailedTrimKeepsTheRunsSave) {
  {
    auto a = fx.access();
    // One run over the limit already, so the trim after newest has rows to delete and meets the
    // trigger.
    for (int i = 0; i < 301; ++i) {
      ASSERT_TRUE(save_run(a.db(), a.key(), run(fmt::format("r{:03}", i), "p", clock.now_ms() - 1000 + i)));
    }
    ASSERT_TRUE(a.db().exec("CREATE TRIGGER refuse BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, 'busy'); END"));
  }
  RunRecord r = run("newest", "p", clock.now_ms());
  r.steps.push_back(step("t", StepStatus::succeeded));
  record_run(fx.store(), r, clock, listener);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id = 'newest' AND status = 'succeeded'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM steps WHERE run_id = 'newest'"), 1);
  // All 301 earlier runs and newest: the refused delete removed none of them.
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 302);

  ASSERT_TRUE(fx.access().db().exec("DROP TRIGGER refuse"));
  // This makes 303 runs. The trim now removes three at once, catching up on what the refused one
  // left.
  record_run(fx.store(), run("later", "p", clock.now_ms() + 1), clock, listener);
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 300) << "tried again after the next run";
}

TEST_F(RunStoreTest, TiesOnStartTimeKeepTheLargerId) {
  {
    auto a = fx.access();
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(save_run(a.db(), a.key(), run(fmt::format("m{:03}", i), "p", clock.now_ms())));
    }
  }
  // The 301st run at the very same time. By id, a-first sorts before m000, so the trim removes the
  // run that was just saved.
  record_run(fx.store(), run("a-first", "p", clock.now_ms()), clock, listener);
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 300);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id = 'a-first'"), 0);
}

// The last kept run sits among runs that started at the same time, behind
// newer ones: the larger ids of that start time are kept.
TEST_F(RunStoreTest, TiesBehindNewerRunsKeepTheLargerIds) {
  const std::uint64_t now = clock.now_ms();
  {
    auto a = fx.access();
    // Padding the number to three digits makes text order match number order, which the id
    // comparisons below rely on.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(save_run(a.db(), a.key(), run(fmt::format("m{:03}", i), "p", now - 100)));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(save_run(a.db(), a.key(), run(fmt::format("n{}", i), "p", now - 50 + i)));
  }
  record_run(fx.store(), run("newest", "p", now), clock, listener);
  // There are 306 runs: six newer ones and 300 that share a start. The six leave room for 294 of
  // the tied runs, so m000 to m005 go and m006 is the smallest id kept.
  EXPECT_EQ(count("SELECT count(*) FROM runs"), 300);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id LIKE 'n%' OR id = 'newest'"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id < 'm006'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM runs WHERE id = 'm006'"), 1);
}

TEST(RunAnnouncer, EverySavedRecordGoesToThePageAsItsJson) {
  testing::StoreFixture fx;
  testing::FakeClock clock;
  std::vector<std::pair<std::string, std::string>> sent;
  const RunSavedListener announce =
      run_announcer([&](std::string_view event, RawJson json) { sent.emplace_back(event, std::move(json.text)); });
  RunRecord r = run("r", "p", clock.now_ms(), RunStatus::running);
  record_run(fx.store(), r, clock, announce);
  // The quotes and the newline must be escaped in the announced JSON; reading it back below shows
  // that the output survives.
  r.steps.push_back(step("t", StepStatus::succeeded, Json{{"text", "a \"quoted\" line\n"}}));
  record_run(fx.store(), r, clock, announce);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, "pipelines_run");
  EXPECT_EQ(sent[1].second, run_record_json(r));
  auto back = read_run_record(*parse_json(sent[1].second));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->steps.at(0).output, r.steps[0].output);
}

// The announcer keeps each step's text between saves: every change a save
// can bring shows in the next record, exactly as written whole, whether it
// hears records alone or from saves that say which steps they found as they
// were, and after a save that was refused, which vouches for none.
TEST(RunAnnouncer, EachRecordShowsEveryChangeSinceTheLast) {
  // The ways a record reaches the announcer: called directly, through record_run, or through
  // record_run with one save made to fail on the way.
  enum class Road { heard_alone, saved, saved_once_refused };
  // Each change is applied to the record the one before left behind. "The example described" needs
  // the example set just before it, and "another in its place" puts a different step at the index
  // that "a step gone" emptied.
  const std::vector<std::pair<std::string, std::function<void(RunRecord&)>>> changes = {
      {"nothing", [](RunRecord&) {}},
      {"an output of another type", [](RunRecord& x) { x.steps[0].output = Json{{"n", 1.0}}; }},
      {"ended", [](RunRecord& x) {
         x.steps[1].status = StepStatus::succeeded;
         x.steps[1].finished_at = 20;
         x.steps[1].output = Json{{"text", "a \"quoted\" line"}};
       }},
      {"a retry noted", [](RunRecord& x) {
         x.steps[1].retry_at = 99;
         x.steps[1].attempts = 2;
       }},
      {"an example", [](RunRecord& x) { x.steps[1].example = Example{"why", true, false}; }},
      {"the example described", [](RunRecord& x) { x.steps[1].example->described = true; }},
      {"the example gone", [](RunRecord& x) { x.steps[1].example.reset(); }},
      {"examples used and a note", [](RunRecord& x) {
         x.steps[0].used_examples = {"e1"};
         x.steps[0].test_note = "note";
         x.steps[0].offer_example = true;
       }},
      {"a step gone", [](RunRecord& x) { x.steps.pop_back(); }},
      {"another in its place", [](RunRecord& x) { x.steps.push_back(step("b", StepStatus::running, nullptr)); }},
      {"waiting", [](RunRecord& x) { x.status = RunStatus::waiting; }},
      {"running again", [](RunRecord& x) {
         x.status = RunStatus::running;
         x.steps[1].error = "It failed.";
       }},
      {"finished", [](RunRecord& x) {
         x.status = RunStatus::failed;
         x.finished_at = 30;
       }},
  };
  for (const Road road : {Road::heard_alone, Road::saved, Road::saved_once_refused}) {
    // Each road starts with a new store, announcer and record, so no text kept on one road can
    // help or spoil the next.
    testing::StoreFixture fx;
    testing::FakeClock clock;
    WrittenSteps written;
    std::vector<std::string> sent;
    const RunSavedListener announce =
        run_announcer([&](std::string_view, RawJson json) { sent.push_back(std::move(json.text)); });
    RunRecord r = run("r", "p", 5, RunStatus::running);
    r.steps.push_back(step("t", StepStatus::succeeded, Json{{"n", 1}}));
    r.steps.push_back(step("a", StepStatus::running, nullptr));
    for (const auto& [what, change] : changes) {
      change(r);
      // Both steps are stored by this point, so the trigger refuses updates and not inserts. The
      // next change, "the example described", then shows whether the announcer still trusts texts
      // from before the failed save.
      const bool refused = road == Road::saved_once_refused && what == "an example";
      if (refused) {
        ASSERT_TRUE(fx.access().db().exec(
            "CREATE TRIGGER refuse BEFORE UPDATE ON steps BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
        set_diag_sink([](std::string_view) {});
      }
      if (road == Road::heard_alone) {
        announce(r);
      } else {
        record_run(fx.store(), r, clock, announce, &written);
      }
      if (refused) {
        set_diag_sink({});
        ASSERT_TRUE(fx.access().db().exec("DROP TRIGGER refuse"));
      }
      ASSERT_FALSE(sent.empty());
      // run_record_json writes the record afresh, with nothing kept from earlier, so a stale step
      // text shows up as a difference.
      EXPECT_EQ(sent.back(), run_record_json(r)) << what << ", road " << static_cast<int>(road);
    }
  }
}

TEST(RunStoreClosed, ListenerHearsEveryRecordAnyway) {
  testing::FakeClock clock;
  auto closed = PipelinesStore::unavailable("can't open database: locked");
  int heard = 0;
  // There is no database behind this store, so nothing can be saved, and the listener is still
  // called exactly once.
  record_run(*closed, run("r", "p", 1), clock, [&](const RunRecord&) { ++heard; });
  EXPECT_EQ(heard, 1);
}

TEST(RunStoreKeyless, ValuesAreKeptOutAndTheRestIsStored) {
  // false gives a store without a key for the run history.
  testing::StoreFixture fx(false);
  testing::FakeClock clock;
  RunRecord r = run("r", "p", clock.now_ms());
  r.steps.push_back(step("t", StepStatus::succeeded, Json{{"secret", "x"}}));
  // The empty listener shows that a save works with nobody listening.
  record_run(fx.store(), r, clock, {});
  auto a = fx.access();
  auto back = get_run(a.db(), a.key(), "r");
  ASSERT_TRUE(back && *back);
  // Without a key the output is replaced by a placeholder instead of being stored readable; the
  // step's name isn't treated as run data and is kept.
  EXPECT_EQ((*back)->steps[0].output, Json::parse(kKeptOutPlaceholder));
  EXPECT_EQ((*back)->steps[0].name, "If");
}

TEST(RunStoreFailure, FailedSaveIsOneDiagnosticAndTheListenerStillHears) {
  testing::StoreFixture fx;
  testing::FakeClock clock;
  {
    auto a = fx.access();
    ASSERT_TRUE(a.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON steps BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line) { lines.emplace_back(line); });
  int heard = 0;
  RunRecord r = run("r9", "p", 1);
  r.steps.push_back(step("t", StepStatus::succeeded));
  record_run(fx.store(), r, clock, [&](const RunRecord&) { ++heard; });
  // The sink refers to the local lines, so it has to be taken out before this test ends.
  set_diag_sink({});
  EXPECT_EQ(lines, std::vector<std::string>{"pipelines: can't save run r9: disk full"});
  EXPECT_EQ(heard, 1);
  auto a = fx.access();
  auto stmt = a.db().prepare("SELECT count(*) FROM runs");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->integer(0), 0) << "the run row is rolled back with its steps";
}

}  // namespace
}  // namespace vantrel
