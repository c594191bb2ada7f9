// A polling trigger's answer to "429 Too Many Requests": for as long as the
// service asked (held between 1 second and 1 day, 1 minute when it didn't
// say), every check fails at once without a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

inline constexpr std::uint64_t kSlowDownMinMs = 1'000;
inline constexpr std::uint64_t kSlowDownMaxMs = 86'400'000;
inline constexpr std::uint64_t kSlowDownDefaultMs = 60'000;

// "<service> asked Vantrel to slow down: <message>"
std::string slow_down_message(std::string_view service, std::string_view message);

// Kept by one live trigger, used by one check at a time.
class SlowDownGuard {
 public:
  // `service` names the service in the sentence. With `tell_scheduler`, the
  // end of the wait is also the trigger's wait-until answer.
  explicit SlowDownGuard(std::string service, bool tell_scheduler = false)
      : service_(std::move(service)), tell_scheduler_(tell_scheduler) {}

  // The failure of a check that must not ask the service yet.
  std::optional<StepError> refuse(std::uint64_t now_ms) const;
  // A check's request succeeded: any wait is over.
  void succeeded() { until_.reset(); }
  // A check's request failed: a 429 starts a wait and fails with the
  // slow-down sentence; any other failure ends the wait and is kept as it is.
  StepError failed(HttpError error, std::uint64_t now_ms);
  // The trigger's wait-until answer.
  std::optional<std::uint64_t> wait_until() const { return tell_scheduler_ ? until_ : std::nullopt; }

 private:
  std::string service_;
  bool tell_scheduler_ = false;
  std::optional<std::uint64_t> until_;
  std::string message_;
};

}  // namespace vantrel::nodes
