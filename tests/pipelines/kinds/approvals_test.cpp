/*
 * Tests the store that holds approvals while a pipeline step waits for an answer, along with the
 * check on links. A wait blocks its caller, so the fixture asks on a second thread while the test
 * body plays the user. The body waits until the approval is listed, then decides it, withdraws it
 * or moves the fake clock, and last collects the future. That order matters, because an approval
 * that isn't listed yet can't be decided. Expiry follows the fake clock; real time serves just to
 * let threads catch up.
 */
#include "pipelines/kinds/approvals.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/safe_link.hpp"
#include "support/fake_clock.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The run and node together name the step that asks, so tests vary these two to get separate
// approvals and repeat them to ask again for the same step.
ApprovalRequest request(std::string run = "run-1", std::string node = "ask", std::chrono::milliseconds limit = 60s) {
  ApprovalRequest r;
  r.run_id = std::move(run);
  r.pipeline_id = "p1";
  r.pipeline_name = "Morning mail";
  r.node_id = std::move(node);
  r.title = "Send the reply?";
  r.data = Json{{"to", "ann@example.com"}, {"text", "Hi"}};
  r.answer_limit = limit;
  return r;
}

class Approvals : public ::testing::Test {
 protected:
  // The mark is read on the asking thread before the future becomes ready, so a test may look at
  // marked_ once it has called get(). The future's destructor blocks until the wait ends, so a
  // test has to answer, withdraw or expire the approval before the future goes out of scope.
  std::future<ApprovalAnswer> ask(ApprovalRequest r) {
    // The async policy is required: a deferred task would start only at get(), and the approval
    // would never be listed for the test to decide.
    return std::async(std::launch::async, [this, r = std::move(r)]() mutable {
      auto answer = approvals_.wait_for_approval(std::move(r), clock_.now_ms());
      marked_ = approved_during_step();
      return answer;
    });
  }
  // Real time, only until the asking thread has registered.
  std::vector<ApprovalInfo> wait_listed(std::size_t count) {
    // Polls for about a second at most (500 rounds of 2 ms). On a timeout the caller still gets
    // the shorter list, so indexing into it relies on the count having been reached.
    for (int i = 0; i < 500; ++i) {
      auto waiting = approvals_.list_waiting_approvals();
      if (waiting.size() >= count) return waiting;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "fewer than " << count << " approvals waiting";
    return approvals_.list_waiting_approvals();
  }

  // The answer, once the asking thread has one. A thread still waiting after
  // the bound fails the test and is then let go (its time run out, its
  // approval declined), so a broken expiry can't hold the test run.
  std::optional<ApprovalAnswer> answer_of(std::future<ApprovalAnswer>& answer, std::chrono::milliseconds bound = 5s) {
    if (answer.wait_for(bound) == std::future_status::ready) return answer.get();
    ADD_FAILURE() << "the approval was still waiting " << bound.count() << " ms after its time ran out";
    // 366 days is far beyond the limits used here, so a wait that merely missed its wake-up gets
    // another chance to expire before the decline below is tried.
    clock_.advance(std::chrono::hours(24 * 366));
    for (const auto& waiting : approvals_.list_waiting_approvals()) {
      approvals_.decide_approval(waiting.id, ApprovalDeclined{});
    }
    // Without this the asking thread could still be using the fixture's members while the test
    // returns.
    answer.wait();
    return std::nullopt;
  }

  testing::FakeClock clock_;
  std::atomic<int> published_{0};
  // Declared after the clock and the counter it refers to, so it is built after them and destroyed
  // before them.
  PendingApprovals approvals_{clock_, [this](const std::vector<ApprovalInfo>&) { ++published_; }};
  std::atomic<bool> marked_{false};
};

// Pins the boundary to the millisecond: with a 60 s limit the approval still waits at 59,999 ms
// and has expired at 60,000 ms, not one tick later.
TEST_F(Approvals, ExpiresExactlyAtItsLimitOnTheClock) {
  const std::uint64_t asked_at = clock_.now_ms();
  auto answer = ask(request());
  const auto waiting = wait_listed(1);
  EXPECT_EQ(waiting[0].requested_at, asked_at);
  EXPECT_EQ(waiting[0].expires_at, asked_at + 60'000);
  // Being listed doesn't prove that the thread is already sleeping on the clock, so the test waits
  // for that too before it moves the time.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(59'999ms);
  // A real 20 ms pause gives a wait that ends too early the chance to show itself.
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  clock_.advance(1ms);
  EXPECT_TRUE(std::holds_alternative<ApprovalNoAnswer>(answer.get()));
  EXPECT_TRUE(approvals_.list_waiting_approvals().empty());
  const auto decided = approvals_.list_decided_approvals();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].outcome, ApprovalOutcome::expired);
  EXPECT_EQ(decided[0].decided_at, asked_at + 60'000);
  EXPECT_FALSE(decided[0].running);
  EXPECT_FALSE(marked_);
}

// The clock is never advanced here: expires_at equals requested_at, so the limit is already
// reached when the question is asked. The expiry is still recorded like any other.
TEST_F(Approvals, AZeroLimitExpiresAtOnce) {
  auto answer = ask(request("run-1", "ask", 0ms));
  EXPECT_TRUE(std::holds_alternative<ApprovalNoAnswer>(answer.get()));
  const auto decided = approvals_.list_decided_approvals();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].outcome, ApprovalOutcome::expired);
  EXPECT_EQ(decided[0].info.expires_at, decided[0].info.requested_at);
}

// A restored approval is matched to the new request by run and node. The request brings its own 60
// s limit, but the kept times win: asked 1,000 ms ago, 5,000 ms left, so advancing 5,000 ms is
// enough to end it.
TEST_F(Approvals, ARestoredApprovalKeepsItsIdAndTimes) {
  ApprovalInfo kept;
  kept.id = "approval-before-restart";
  kept.run_id = "run-1";
  kept.node_id = "ask";
  kept.requested_at = clock_.now_ms() - 1000;
  kept.expires_at = clock_.now_ms() + 5000;
  approvals_.restore_approval(kept);
  std::vector<ApprovalInfo> registered;
  approvals_.on_registered.set([&](const ApprovalInfo& a) { registered.push_back(a); });
  // Not listed, and so not decidable, until its run asks again.
  EXPECT_TRUE(approvals_.list_waiting_approvals().empty());
  EXPECT_TRUE(approvals_.is_approval_restored("run-1", "ask"));
  EXPECT_FALSE(approvals_.decide_approval(kept.id, ApprovalDeclined{}));

  auto answer = ask(request());
  const auto waiting = wait_listed(1);
  EXPECT_EQ(waiting[0].id, kept.id);
  EXPECT_EQ(waiting[0].requested_at, kept.requested_at);
  EXPECT_EQ(waiting[0].expires_at, kept.expires_at);
  EXPECT_TRUE(waiting[0].restored);
  // Asking again uses up the restored entry, so it can't be claimed a second time.
  EXPECT_FALSE(approvals_.is_approval_restored("run-1", "ask"));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(5000ms);  // only what was left of its time
  const auto expired = answer_of(answer);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(std::holds_alternative<ApprovalNoAnswer>(*expired));
  ASSERT_EQ(registered.size(), 1u);  // kept with its parked run again
  EXPECT_EQ(registered[0].id, kept.id);
}

// The kept deadline passed 30 s ago, so the new wait ends without the clock moving. The record
// keeps the original id and times instead of starting a fresh 60 s from now.
TEST_F(Approvals, ARestoredApprovalPastItsTimeExpiresAtOnce) {
  ApprovalInfo kept;
  kept.id = "old";
  kept.run_id = "run-1";
  kept.node_id = "ask";
  kept.requested_at = clock_.now_ms() - 90'000;
  kept.expires_at = clock_.now_ms() - 30'000;
  approvals_.restore_approval(kept);
  auto answer = ask(request());
  const auto expired = answer_of(answer);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(std::holds_alternative<ApprovalNoAnswer>(*expired));
  const auto decided = approvals_.list_decided_approvals();
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].info.id, "old");
  EXPECT_EQ(decided[0].info.requested_at, kept.requested_at);
  EXPECT_EQ(decided[0].info.expires_at, kept.expires_at);
  EXPECT_EQ(decided[0].outcome, ApprovalOutcome::expired);
}

// Whether an approval counts as edited depends on comparing the data, not on data being sent:
// returning the same JSON gives approved, a changed text gives approved_with_edits. A rejection
// keeps the data that was asked about.
TEST_F(Approvals, DecisionsAreRecordedAsTheUserLeftThem) {
  struct Case {
    const char* name;
    ApprovalAnswer decision;
    ApprovalOutcome outcome;
    Json data;
    std::optional<std::string> link;
  };
  const Json asked = request().data;
  Json edited = asked;
  edited["text"] = "Hi Ann";
  const Case cases[] = {
      {"same data sent back", ApprovalApproved{asked}, ApprovalOutcome::approved, asked, "https://example.com/Hi"},
      {"edited", ApprovalApproved{edited}, ApprovalOutcome::approved_with_edits, edited, std::nullopt},
      {"rejected", ApprovalDeclined{}, ApprovalOutcome::rejected, asked, "https://example.com/Hi"},
  };
  // An edit makes the link again; a link with a space is refused.
  auto link = std::make_shared<const ApprovalLink>(
      [](const Json& data) -> std::optional<std::string> { return "https://example.com/" + data["text"].get<std::string>(); });
  for (const auto& c : cases) {
    // Using the case name as the run gives each case a step of its own, so no case replaces the
    // entry of the one before.
    ApprovalRequest r = request(c.name);
    r.link = link;
    auto answer = ask(std::move(r));
    const auto waiting = wait_listed(1);
    ASSERT_TRUE(approvals_.decide_approval(waiting[0].id, c.decision));
    // Compares which alternative came back, not its contents; the data is checked on the decided
    // entry below.
    EXPECT_EQ(answer.get().index(), c.decision.index());
    const auto decided = approvals_.list_decided_approvals().front();
    EXPECT_EQ(decided.outcome, c.outcome) << c.name;
    EXPECT_EQ(decided.info.data, c.data) << c.name;
    // Only an approval leaves work to do, so only then is the entry marked running and the asking
    // thread marked as approved.
    EXPECT_EQ(decided.running, std::holds_alternative<ApprovalApproved>(c.decision)) << c.name;
    EXPECT_EQ(marked_, std::holds_alternative<ApprovalApproved>(c.decision)) << c.name;
    EXPECT_EQ(decided.info.link, c.link) << c.name;
  }
}

// Runs 0 to 200 make 201 entries, one over the cap, so run-0 falls off the end. The list is newest
// first, and collecting each answer before asking again fixes that order.
TEST_F(Approvals, TheDecidedListKeepsTheNewest200) {
  for (int i = 0; i < 201; ++i) {
    auto answer = ask(request("run-" + std::to_string(i), "ask", 0ms));
    answer.get();
  }
  const auto decided = approvals_.list_decided_approvals();
  ASSERT_EQ(decided.size(), 200u);
  EXPECT_EQ(decided.front().info.run_id, "run-200");
  EXPECT_EQ(decided.back().info.run_id, "run-1");
}

// The waiting step gets the same answer as for a user's no, but nothing is added to the decided
// list.
TEST_F(Approvals, AWithdrawnApprovalIsRejectedWithoutATrace) {
  auto answer = ask(request());
  const auto waiting = wait_listed(1);
  approvals_.withdraw_approval(waiting[0].id);
  EXPECT_TRUE(std::holds_alternative<ApprovalDeclined>(answer.get()));
  EXPECT_TRUE(approvals_.list_decided_approvals().empty());
  EXPECT_TRUE(approvals_.list_waiting_approvals().empty());
  approvals_.withdraw_approval("nothing-waits-here");  // leaves no id behind to silence a later one
}

// An approved entry stays running until its step is finished. When the same run and node ask
// again, that entry is removed as the new approval is registered, not when it is decided.
TEST_F(Approvals, AskingAgainDropsTheStepsRunningEntry) {
  auto first = ask(request());
  approvals_.decide_approval(wait_listed(1)[0].id, ApprovalApproved{request().data});
  first.get();
  ASSERT_TRUE(approvals_.list_decided_approvals().front().running);
  auto second = ask(request());
  wait_listed(1);
  EXPECT_TRUE(approvals_.list_decided_approvals().empty());
  // The second approval must be answered as well, or get() below would block.
  approvals_.decide_approval(approvals_.list_waiting_approvals()[0].id, ApprovalDeclined{});
  second.get();
}

// Leaves two running entries, newest first: "other" at index 0 and "ask" at index 1. Finishing
// "ask" must find its entry by run and node and leave the newer one alone.
TEST_F(Approvals, FinishingChangesOnlyTheNewestRunningEntry) {
  for (int i = 0; i < 2; ++i) {
    auto answer = ask(request());
    approvals_.decide_approval(wait_listed(1)[0].id, ApprovalApproved{request().data});
    answer.get();
  }
  // The second ask dropped the first's entry; put two side by side through another step.
  auto other = ask(request("run-1", "other"));
  approvals_.decide_approval(wait_listed(1)[0].id, ApprovalApproved{request().data});
  other.get();
  approvals_.finish_decided("run-1", "ask", PendingLink{"http://example.com/plain"});
  auto decided = approvals_.list_decided_approvals();
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_TRUE(decided[0].running);  // "other"
  EXPECT_FALSE(decided[1].running);
  EXPECT_EQ(decided[1].info.link, std::nullopt);  // not https: dropped, but the mark cleared
  // A PendingOutcome clears the running mark like a link does, but stores its text as the failure.
  approvals_.finish_decided("run-1", "other", PendingOutcome{"The run was stopped"});
  decided = approvals_.list_decided_approvals();
  EXPECT_FALSE(decided[0].running);
  EXPECT_EQ(decided[0].failed, "The run was stopped");
}

// The fake clock stands still, so both approvals share one request time and the id alone settles
// the order, whichever thread registers first.
TEST_F(Approvals, ListedByRequestTimeThenId) {
  auto a = ask(request("run-b"));
  auto b = ask(request("run-a"));
  const auto waiting = wait_listed(2);
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].requested_at, waiting[1].requested_at);
  EXPECT_LT(waiting[0].id, waiting[1].id);
  EXPECT_TRUE(approvals_.is_approval_waiting("run-a", "ask"));
  EXPECT_FALSE(approvals_.is_approval_waiting("run-a", "other"));
  for (const auto& w : waiting) approvals_.decide_approval(w.id, ApprovalDeclined{});
  a.get();
  b.get();
}

// If two threads could publish at once, an older list might arrive last and leave a listener
// showing approvals that are already gone. The test checks both that calls never overlap and that
// the final list is empty.
TEST(ApprovalsPublishing, TheLastChangeIsAlwaysPublished) {
  testing::FakeClock clock;
  std::mutex mutex;
  std::vector<std::size_t> seen;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::shared_ptr<PendingApprovals> approvals;
  approvals = std::make_shared<PendingApprovals>(clock, [&](const std::vector<ApprovalInfo>& list) {
    if (++inside > 1) overlapped = true;
    // Stretches each call so that overlapping ones are likely to meet in the counter.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    {
      std::lock_guard lock(mutex);
      seen.push_back(list.size());
    }
    --inside;
  });
  constexpr int kThreads = 8;
  std::vector<std::future<ApprovalAnswer>> answers;
  for (int i = 0; i < kThreads; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return approvals->wait_for_approval(request("run-" + std::to_string(i)), clock.now_ms());
    }));
  }
  for (int i = 0; i < 500 && approvals->list_waiting_approvals().size() < kThreads; ++i) std::this_thread::sleep_for(2ms);
  std::vector<std::thread> deciders;
  for (const auto& w : approvals->list_waiting_approvals()) {
    // The id is copied into the thread because the list it comes from lasts only as long as the
    // loop.
    deciders.emplace_back([&, id = w.id] { approvals->decide_approval(id, ApprovalDeclined{}); });
  }
  for (auto& t : deciders) t.join();
  for (auto& a : answers) a.get();
  EXPECT_FALSE(overlapped);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 0u);
}

TEST(SafeLink, OnlyHttpsAndTelegramNames) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"tg://resolve?domain=vantrel_bot", true},
      {"http://example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\x7f", false},
      {"javascript:alert(1)", false},
      {"tg://resolve?domain=abc", false},
      {"tg://resolve?domain=vantrel_bot&start=1", false},
      {"tg://msg?domain=vantrel_bot", false},
      {"https://example.com/" + std::string(1980, 'a'), true},
      {"https://example.com/" + std::string(1981, 'a'), false},
  };
  for (const auto& [link, safe] : cases) {
    EXPECT_EQ(parse_safe_link(link).has_value(), safe) << link;
  }
}

}  // namespace
}  // namespace vantrel
