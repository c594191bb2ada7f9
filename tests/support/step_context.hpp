// The context a mail step's run gets in a test: one account, the test's host,
// a fixed attempt time.
#pragma once

#include <memory>
#include <string>

#include "pipelines/kinds/run_context.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::testing {

inline RunContext step_context(std::shared_ptr<FakePipelineHost> host, std::string account, bool dry_run = false) {
  RunContext c;
  c.account = std::move(account);
  c.host = std::move(host);
  c.node_id = "step";
  c.run_id = "r1";
  c.attempt_ms = 1'790'000'000'000;
  c.dry_run = dry_run;
  return c;
}

}  // namespace vantrel::testing
