/*
 * Turns a time limit into a point on the steady clock, treating a negative limit like an over-long
 * one.
 */
#include "pipelines/mailbox/transport.hpp"

namespace vantrel {

MailDeadline mail_deadline_after(std::chrono::milliseconds limit) {
  constexpr auto kFarthest = std::chrono::hours(24 * 365 * 30);
  const auto now = std::chrono::steady_clock::now();
  if (limit > kFarthest || limit.count() < 0) return now + kFarthest;
  return now + limit;
}

}  // namespace vantrel
