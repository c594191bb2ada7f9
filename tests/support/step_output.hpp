// The value a step handed on, for node tests: a failed step or one that
// routed or was declined instead fails the test and gives null.
#pragma once

#include <expected>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::testing {

inline Json output_of(const std::expected<StepOutput, nodes::StepError>& result) {
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return Json();
  const auto* output = std::get_if<StepOutput::Output>(&result->result);
  EXPECT_NE(output, nullptr) << "the step handed on no plain output";
  return output ? output->value : Json();
}

}  // namespace vantrel::testing
