// A step's whole run under the run engine, retries included, on the real
// host: requests go out unsigned to the fake services behind their routed
// hosts (or along the sender given), and the waits between attempts only
// move a fake clock.
#pragma once

#include <chrono>
#include <memory>

#include "base/json.hpp"
#include "pipelines/engine/step_attempts.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/store/run_store.hpp"
#include "support/fake_clock.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::testing {

class StepRetryRig {
 public:
  StepRetryRig();
  explicit StepRetryRig(RequestSender sender);

  // Runs `kind` once as the step "step" with `settings`, as account "acct-1".
  StepOutcome run(const nodes::NodeSpec& kind, Json settings, const Json& input = Json::object());
  // How long the attempts waited between them, all told.
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  StoreFixture fixture_;
  FakeClock clock_;
  std::shared_ptr<PipelineHost> host_;
  std::shared_ptr<PipelinesRunStore> store_;
  std::chrono::milliseconds waited_{0};
};

}  // namespace vantrel::testing
