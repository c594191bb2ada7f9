/*
 * Checks how PipelineHost asks a person for approval and holds back a cloud send until one is
 * given. The fixture binds recording lambdas into the host's slots and shares one PendingApprovals
 * between host and test. A request blocks its caller, so ask and send run it on another thread and
 * return a future. A test waits until the request is listed, decides it or moves the fake clock,
 * then reads the future.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/kinds/host.hpp"
#include "support/fake_clock.hpp"
#include "support/store_fixture.hpp"
#include "support/test_budget.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

struct Notice {
  std::string title;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

class HostApprovals : public ::testing::Test {
 protected:
  HostApprovals() {
    host_.slots().approvals.set(approvals_);
    DesktopServices desktop;
    // Requests run on the threads that ask starts, so the list is written under the mutex that
    // notices() takes to copy it.
    desktop.notify = [this](std::string_view title, std::string_view body) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      notices_.push_back({std::string(title), std::string(body)});
      return {};
    };
    host_.slots().desktop.set(std::move(desktop));
    // The privacy filter stands in as one rule: the user's name goes.
    host_.slots().cloud_models.set(CloudModelsService{
        [](const CloudSendRequest&) -> std::expected<CloudPreviewMaker, std::string> {
          // Works on whatever text it is given, so an edit can go through the same rule as the
          // first text: "Tell alice hello" becomes "Tell [user] hello".
          return [](std::string_view text) {
            CloudPreview preview;
            preview.company = "Anthropic";
            preview.model_label = "Claude Haiku 5.5";
            preview.text = replace_all(std::string(text), "alice", "[user]");
            return PreparedCloudSend{preview, nullptr};
          };
        },
        [this](const PreparedCloudSend& prepared) -> std::expected<Json, std::string> {
          std::lock_guard lock(mutex_);
          sent_.push_back(prepared.preview.text);
          return Json("The answer");
        },
        [this](std::string_view title, std::string_view body) {
          std::lock_guard lock(mutex_);
          cloud_notices_.push_back({std::string(title), std::string(body)});
        }});
  }

  static std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text; otherwise a replacement that contains the
    // searched word would be replaced forever. The searched word must not be empty.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  }

  std::future<ApprovalAnswer> ask(std::string run, std::string node = "ask", std::string title = "Send the reply?") {
    ApprovalRequest r;
    r.run_id = std::move(run);
    r.pipeline_name = "Morning mail";
    r.node_id = std::move(node);
    r.title = std::move(title);
    r.answer_limit = 24h;
    r.notify = true;
    // launch::async forces a real thread. A deferred call would not start before get(), so its
    // approval would never be listed for the test to decide.
    return std::async(std::launch::async, [this, r = std::move(r)] { return host_.request_approval(r); });
  }
  std::future<CloudSendOutcome> send(std::string run, std::string text = "Summarise this", bool dry_run = false) {
    CloudSendRequest r{std::move(text), "anthropic:claude-haiku-5-5", "p1", "Morning mail", std::move(run), "cloud",
                       dry_run};
    return std::async(std::launch::async, [this, r = std::move(r)] { return host_.cloud_send(r); });
  }
  // Real time, only until the asking threads have registered.
  std::vector<ApprovalInfo> wait_listed(std::size_t count) {
    // A timeout is recorded as a failure but doesn't end the test. The caller gets the whole list,
    // which may hold more than count.
    if (!testing::wait_until([&] { return approvals_->list_waiting_approvals().size() >= count; }, 2ms)) {
      ADD_FAILURE() << "fewer than " << count << " approvals waiting";
    }
    return approvals_->list_waiting_approvals();
  }
  // Call this before the futures are read or destroyed: get() and the destructor of a std::async
  // future both wait for a thread that is itself waiting for its decision.
  void decide_all(ApprovalAnswer decision) {
    for (const auto& w : approvals_->list_waiting_approvals()) approvals_->decide_approval(w.id, decision);
  }
  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  // Members are built in this order, and the initializers of host_ and approvals_ use fixture_ and
  // clock_, so those two come first.
  testing::StoreFixture fixture_;
  testing::FakeClock clock_;
  PipelineHost host_{fixture_.shared(), clock_};
  std::shared_ptr<PendingApprovals> approvals_ = std::make_shared<PendingApprovals>(clock_, nullptr);
  std::mutex mutex_;
  std::vector<Notice> notices_;
  std::vector<Notice> cloud_notices_;
  std::vector<std::string> sent_;
};

// On the fake clock the first request comes at 0 s and raises a notice, the second at 3 s falls
// inside the ten seconds, and the third at 12 s raises the next one.
TEST_F(HostApprovals, OneNoticeInTenSeconds) {
  const Notice notice{"Approval needed", "Morning mail: Send the reply? Open Vantrel → Pipelines → Approvals."};
  auto first = ask("run-1");
  wait_listed(1);
  clock_.advance(3s);
  auto second = ask("run-2");
  wait_listed(2);
  EXPECT_EQ(notices(), std::vector<Notice>{notice});
  clock_.advance(9s);  // 12 s after the first
  auto third = ask("run-3");
  wait_listed(3);
  EXPECT_EQ(notices(), (std::vector<Notice>{notice, notice}));
  // The same step asking again while it waits raises none.
  clock_.advance(20s);
  // At 32 s the quiet gap is long over, so it is the matching run and step, still waiting, that
  // keeps this request silent. It is listed all the same, as the fourth entry.
  auto again = ask("run-1");
  wait_listed(4);
  EXPECT_EQ(notices().size(), 2u);
  decide_all(ApprovalDeclined{});
  for (auto* f : {&first, &second, &third, &again}) EXPECT_TRUE(std::holds_alternative<ApprovalDeclined>(f->get()));
}

TEST_F(HostApprovals, TheNoticeEndsTheTitleOnce) {
  // A title ending in a question mark or full stop is kept as it is; one without either gets a
  // full stop before the fixed sentence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Send this email?", "Morning mail: Send this email? Open Vantrel → Pipelines → Approvals."},
      {"Check the totals", "Morning mail: Check the totals. Open Vantrel → Pipelines → Approvals."},
      {"Sign the form.", "Morning mail: Sign the form. Open Vantrel → Pipelines → Approvals."},
  };
  std::vector<std::future<ApprovalAnswer>> asked;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each title gets its own run id, because a step that is already waiting raises no second
    // notice.
    asked.push_back(ask("run-" + std::to_string(i), "ask", cases[i].first));
    wait_listed(i + 1);
    clock_.advance(11s);  // past the quiet gap between notices
  }
  std::vector<Notice> expected;
  for (const auto& [title, body] : cases) expected.push_back(Notice{"Approval needed", body});
  EXPECT_EQ(notices(), expected);
  decide_all(ApprovalDeclined{});
  for (auto& f : asked) f.get();
}

TEST_F(HostApprovals, AFourthWaitingSendIsRefused) {
  std::vector<std::future<CloudSendOutcome>> sends;
  for (int i = 0; i < 3; ++i) {
    sends.push_back(send("run-" + std::to_string(i)));
    wait_listed(static_cast<std::size_t>(i + 1));  // with two waiting, the third is asked
  }
  // Called on the test thread without a future: a refusal returns at once, whereas a fourth
  // question would block here.
  const auto refused = host_.cloud_send({"More", "", "p1", "Morning mail", "run-9", "cloud", false});
  EXPECT_EQ(std::get<CloudSendFailure>(refused).sentence,
            "3 sends of this pipeline are already waiting for you in Approvals.");
  const auto waiting = approvals_->list_waiting_approvals();
  EXPECT_EQ(waiting[0].title, "Send to Anthropic (Claude Haiku 5.5)?");
  EXPECT_EQ(waiting[0].data, (Json{{"text", "Summarise this"}}));
  ASSERT_TRUE(waiting[0].cloud);
  decide_all(ApprovalDeclined{});
  for (auto& s : sends) {
    EXPECT_EQ(std::get<CloudNothingSent>(s.get()).sentence, "You cancelled the send; nothing was sent.");
  }
  EXPECT_TRUE(sent_.empty());
  // The clock hasn't moved, yet three notices arrived, so the ten-second gap of ordinary approvals
  // doesn't hold them back. The futures have been read by now, so no lock is needed.
  EXPECT_EQ(cloud_notices_.size(), 3u);
  EXPECT_EQ(cloud_notices_[0], (Notice{"Send to a cloud model?",
                                       "Morning mail wants to send text to Anthropic. Open Vantrel → Pipelines → "
                                       "Approvals."}));
}

TEST_F(HostApprovals, AFilteredEditIsAskedAgainWithinTheSameHalfHour) {
  const std::uint64_t start = clock_.now_ms();
  auto outcome = send("run-1");
  const auto first = wait_listed(1);
  EXPECT_EQ(first[0].message, "");
  // The limit is 30 × 60 × 1000 = 1'800'000 ms, counted from the send.
  EXPECT_EQ(first[0].expires_at, start + 1'800'000);
  clock_.advance(10min);
  // The filter alters this edit, so what would go out is no longer what was approved. The host has
  // to ask again instead of sending.
  approvals_->decide_approval(first[0].id, ApprovalApproved{Json{{"text", "Tell alice hello"}}});
  std::vector<ApprovalInfo> again;
  // wait_listed(1) could be satisfied by the first entry, so this looks for a different id, for
  // 500 rounds of 2 ms.
  for (int i = 0; i < 500; ++i) {
    again = approvals_->list_waiting_approvals();
    if (!again.empty() && again[0].id != first[0].id) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].message, "Vantrel filtered your edit. This is what will be sent.");
  EXPECT_EQ(again[0].data, (Json{{"text", "Tell [user] hello"}}));
  EXPECT_EQ(again[0].expires_at, start + 1'800'000);  // only the rest of the 30 minutes
  EXPECT_EQ(cloud_notices_.size(), 1u);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // 10 + 20 minutes lands exactly on the deadline, which already counts as no answer.
  clock_.advance(20min);
  EXPECT_EQ(std::get<CloudNothingSent>(outcome.get()).sentence, "No answer in 30 minutes, so nothing was sent.");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(HostApprovals, WhatIsSentAfterApproval) {
  struct Case {
    const char* name;
    Json approved;
    std::string sent;
  };
  // The shown text, or an edit the filter leaves alone, is sent without a second question.
  // Approved data without a text member falls back to the text that was shown.
  const Case cases[] = {
      {"as shown", Json{{"text", "Summarise this"}}, "Summarise this"},
      {"a clean edit", Json{{"text", "Summarise this, briefly"}}, "Summarise this, briefly"},
      {"no text member", Json{{"other", 1}}, "Summarise this"},
  };
  for (const auto& c : cases) {
    auto outcome = send(c.name);
    approvals_->decide_approval(wait_listed(1)[0].id, ApprovalApproved{c.approved});
    const auto got = outcome.get();
    ASSERT_TRUE(std::holds_alternative<CloudSent>(got)) << c.name;
    EXPECT_EQ(std::get<CloudSent>(got).answer, Json("The answer"));
    EXPECT_EQ(sent_.back(), c.sent) << c.name;
  }
  // A test run only shows what would go.
  const auto preview = send("dry", "Summarise alice's mail", true).get();
  // The future was read without any decision, so a dry run doesn't wait for approval, and the
  // count below stays at the table's three sends.
  EXPECT_EQ(std::get<CloudPreviewOnly>(preview).preview.text, "Summarise [user]'s mail");
  EXPECT_EQ(sent_.size(), 3u);
}

// The desktop slot stays unbound here, which makes the notice fail, while the approvals slot is
// bound so that the request can still be asked.
TEST(HostApprovalNotice, AFailedNoticeIsPrintedAndTheWaitGoesOn) {
  testing::StoreFixture fixture;
  testing::FakeClock clock;
  PipelineHost host(fixture.shared(), clock);
  auto approvals = std::make_shared<PendingApprovals>(clock, nullptr);
  host.slots().approvals.set(approvals);
  ApprovalRequest r;
  r.run_id = "run-1";
  r.node_id = "ask";
  r.notify = true;
  // With a limit of zero the wait ends at once, so the request can run on the test thread without
  // anyone moving the clock.
  r.answer_limit = 0ms;
  ::testing::internal::CaptureStderr();
  const auto answer = host.request_approval(r);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<ApprovalNoAnswer>(answer));
  EXPECT_NE(printed.find("pipelines: approval notification failed: notifications aren't ready yet"), std::string::npos)
      << printed;
}

}  // namespace
}  // namespace vantrel
