// The real host over a test's store, for runs through the executor: its
// waits only move the test's clock, and its requests for an account go out
// unsigned to the fake services behind their routed hosts.
#pragma once

#include <chrono>
#include <memory>

#include "pipelines/kinds/host.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"

namespace vantrel::testing {

class SleeplessHost final : public PipelineHost {
 public:
  SleeplessHost(std::shared_ptr<PipelinesStore> store, FakeClock& clock)
      : PipelineHost(std::move(store), clock), clock_(clock) {
    slots().request_sender.set([](std::string, nodes::HttpRequest request, AnswerSender<HttpAnswer> answer) {
      answer.send(send_unsigned(request));
    });
  }
  void sleep(std::chrono::milliseconds duration) override {
    ++sleeps;
    clock_.advance(duration);
  }
  int sleeps = 0;  // how often a step waited

 private:
  FakeClock& clock_;
};

}  // namespace vantrel::testing
