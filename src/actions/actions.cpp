/*
 * Numbers ids with one atomic fetch_add, so threads calling at once get different numbers without
 * a lock.
 */
#include "actions/actions.hpp"

namespace vantrel::actions {

std::string next_action_id(Actions& actions, char prefix, const Clock& clock) {
  const std::uint64_t n = actions.id_counter.fetch_add(1);
  return std::string(1, prefix) + std::to_string(clock.now_ms()) + "-" + std::to_string(n);
}

}  // namespace vantrel::actions
