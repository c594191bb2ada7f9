// The real host over a real store, for steps whose user and pauses a test
// scripts: approvals answer from `answer` (after `while_asking`, what others
// do meanwhile) and are recorded, waits are recorded and take no time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "support/fake_clock.hpp"

namespace vantrel::testing {

// Made before the host, which keeps a reference to it.
struct ScriptedUserClock {
  FakeClock clock;
};

class ScriptedUserHost final : private ScriptedUserClock, public PipelineHost {
 public:
  explicit ScriptedUserHost(std::shared_ptr<PipelinesStore> store) : PipelineHost(std::move(store), clock) {}
  ApprovalAnswer request_approval(ApprovalRequest request) override {
    approvals.push_back(std::move(request));
    if (while_asking) while_asking();
    return answer;
  }
  void sleep(std::chrono::milliseconds duration) override { pauses.push_back(duration); }

  ApprovalAnswer answer = ApprovalApproved{Json::object()};
  std::vector<ApprovalRequest> approvals;
  std::function<void()> while_asking;
  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace vantrel::testing
