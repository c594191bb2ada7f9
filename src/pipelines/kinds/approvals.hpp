// The one registry through which a run waits for the user's consent: what is
// waiting, what was waiting when the program last stopped, and what was
// decided lately. One per process, shared between the pipelines service and
// the run host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/kinds/answer_channel.hpp"
#include "pipelines/kinds/approval.hpp"
#include "pipelines/kinds/set_once.hpp"

namespace vantrel {

class Clock;

// Makes the link shown with an approval from its (possibly edited) data.
using ApprovalLink = std::function<std::optional<std::string>(const Json& data)>;

struct ApprovalRequest {
  std::string run_id;
  std::string pipeline_id;
  std::string pipeline_name;
  std::string node_id;
  std::string title;    // the question
  std::string message;  // the longer text under it
  Json data;            // what the user may edit
  std::chrono::milliseconds answer_limit{0};
  std::shared_ptr<const ApprovalLink> link;  // absent for most callers
  std::optional<CloudPreview> cloud;         // only when asking to send to a cloud model
  bool notify = false;                       // raise a desktop notice (read by the host)
};

struct ApprovalApproved {
  Json data;  // as the user left it
};
struct ApprovalDeclined {};
struct ApprovalNoAnswer {};  // the time ran out, or nobody can answer any more
using ApprovalAnswer = std::variant<ApprovalApproved, ApprovalDeclined, ApprovalNoAnswer>;

// What became of a step the user approved: an outcome text, or its link.
struct PendingOutcome {
  std::string text;
};
struct PendingLink {
  std::optional<std::string> link;
};
using PendingEntryUpdate = std::variant<PendingOutcome, PendingLink>;

enum class ApprovalOutcome { approved, approved_with_edits, rejected, expired };

struct DecidedApproval {
  ApprovalInfo info;  // with the data and link as finally used
  std::optional<std::string> failed;
  std::uint64_t decided_at = 0;
  bool running = false;  // approved, and the step's result is not in yet
  ApprovalOutcome outcome = ApprovalOutcome::expired;
};

inline constexpr std::size_t kDecidedApprovalsKept = 200;
inline constexpr char kApprovalsPoisoned[] = "approvals poisoned";
inline constexpr char kApprovalNoLongerWaiting[] = "That approval is no longer waiting.";
inline constexpr char kEditsMustStayFields[] = "The edited data must stay a set of fields.";

// The calling thread's mark that the user approved something during the
// current step. The run engine clears it before each step and reads it after.
bool approved_during_step();
void set_approved_during_step(bool approved);

// The run engine's part when a step asks the user, on the step's thread:
// `asking` just before the question is registered, `answered` once it is
// over, however it ended.
struct StepQuestionHooks {
  std::function<void()> asking;
  std::function<void()> answered;
};
// Puts `hooks` in the calling thread's slot and answers what it held.
StepQuestionHooks set_step_question_hooks(StepQuestionHooks hooks);
const StepQuestionHooks& step_question_hooks();

class PendingApprovals {
 public:
  using WaitingChanged = std::function<void(const std::vector<ApprovalInfo>&)>;

  PendingApprovals(Clock& clock, WaitingChanged on_waiting_changed);
  PendingApprovals(const PendingApprovals&) = delete;
  PendingApprovals& operator=(const PendingApprovals&) = delete;

  // Called with each approval as it starts waiting, restored ones included.
  SetOnce<std::function<void(const ApprovalInfo&)>> on_registered;
  // Called whenever the decided list changed.
  SetOnce<std::function<void()>> on_decided_changed;

  // Registers the request and blocks the calling thread until the user
  // decides or the time runs out. `now_ms` is the caller's wall clock.
  ApprovalAnswer wait_for_approval(ApprovalRequest request, std::uint64_t now_ms);

  // Oldest request first, ties by id.
  std::vector<ApprovalInfo> list_waiting_approvals();
  // Newest first.
  std::vector<DecidedApproval> list_decided_approvals();
  bool is_approval_waiting(std::string_view run_id, std::string_view node_id);
  bool is_approval_restored(std::string_view run_id, std::string_view node_id);

  // An approval that waited when the program last stopped; its run asks for
  // it again when it goes on. A later one for the same step replaces it.
  void restore_approval(ApprovalInfo approval);
  // Answers the approval waiting under `id`. An approval whose data is a set
  // of fields refuses other edited data and keeps waiting. Nobody listening
  // any more is no failure: the answer goes nowhere.
  std::expected<void, std::string> decide_approval(std::string_view id, ApprovalAnswer decision);
  // Clears every decided entry whose step is over; false when none went.
  bool clear_finished_decided();
  // Rejects the approval without recording a decision (its pipeline is gone).
  void withdraw_approval(std::string_view id);
  // What became of the newest approved, still running entry of that step.
  void finish_decided(std::string_view run_id, std::string_view node_id, const PendingEntryUpdate& update);

  // Tells `on_waiting_changed` the current list; concurrent calls are
  // coalesced, never overlap, and the last change is always reported.
  void notify_waiting_changed();

 private:
  struct Waiting {
    ApprovalInfo info;
    AnswerSender<ApprovalAnswer> answer;
    std::shared_ptr<const ApprovalLink> link;
  };
  void decided_changed();

  Clock& clock_;
  WaitingChanged on_waiting_changed_;
  Guarded<std::map<std::string, Waiting, std::less<>>> waiting_;
  Guarded<std::map<std::pair<std::string, std::string>, ApprovalInfo>> restored_;
  Guarded<std::deque<DecidedApproval>> decided_;
  Guarded<std::set<std::string, std::less<>>> silenced_;
  std::mutex notifying_;
  std::atomic<bool> dirty_{false};
};

}  // namespace vantrel
