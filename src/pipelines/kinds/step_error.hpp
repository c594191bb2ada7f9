// The one failure value of a node's run operation and a trigger's check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::nodes {

struct StepError {
  // How long the service asked to be left alone before another try.
  std::optional<std::uint64_t> wait;
  // The sentence the user reads in the run log.
  std::string message;
  // Whether another attempt may succeed; the engine retries only these.
  bool retryable = false;

  friend bool operator==(const StepError&, const StepError&) = default;
};

// The answer of a step whose service isn't built yet.
inline constexpr char kNotAvailableYet[] = "This part of Vantrel isn't available yet.";

// A problem node code finds itself: never retryable, no wait.
inline StepError step_problem(std::string message) { return StepError{std::nullopt, std::move(message), false}; }

}  // namespace vantrel::nodes
