/*
 * Runs a single step through `run_node_step` with a real host and run store over a fixture's
 * store, so its retries can be tested without real waiting. Both constructors end up installing a
 * request sender in the host, and `run` builds the node and its surroundings for each call.
 */
#include "support/step_retry_rig.hpp"

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "pipelines/kinds/host.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_service.hpp"

namespace vantrel::testing {
namespace {

// Keeps references to the rig's clock and total, so both must outlive it. Pauses of 100 and 200 ms
// move the clock on by 300 ms and add 300 to `waited_`.
class SleeplessHost final : public PipelineHost {
 public:
  SleeplessHost(std::shared_ptr<PipelinesStore> store, FakeClock& clock, std::chrono::milliseconds& waited)
      : PipelineHost(std::move(store), clock), clock_(clock), waited_(waited) {}
  void sleep(std::chrono::milliseconds duration) override {
    waited_ += duration;
    clock_.advance(duration);
  }

 private:
  FakeClock& clock_;
  std::chrono::milliseconds& waited_;
};

}  // namespace

StepRetryRig::StepRetryRig()
    : StepRetryRig([](std::string, nodes::HttpRequest request, AnswerSender<HttpAnswer> answer) {
        answer.send(send_unsigned(request));
      }) {}

StepRetryRig::StepRetryRig(RequestSender sender)
    : host_(std::make_shared<SleeplessHost>(fixture_.shared(), clock_, waited_)),
      store_(std::make_shared<PipelinesRunStore>(fixture_.shared(), nullptr, clock_)) {
  host_->slots().request_sender.set(std::move(sender));
}

StepOutcome StepRetryRig::run(const nodes::NodeSpec& kind, Json settings, const Json& input) {
  Node node;
  node.id = "step";
  node.kind = kind.kind;
  node.type_id = kind.type_id;
  node.config = std::move(settings);
  Workflow workflow;
  // A fresh id each time, so repeated runs on one rig don't share it.
  StepRunOptions options{new_id(), nullptr, std::string("acct-1"), false, 0, std::nullopt};
  const StepEnvironment env{*fake_kinds(), host_, *store_, clock_};
  return run_node_step(env, workflow, kind, node, input, options, nullptr);
}

}  // namespace vantrel::testing
