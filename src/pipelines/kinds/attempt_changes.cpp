#include "pipelines/kinds/attempt_changes.hpp"

namespace vantrel {
namespace {

// Node code runs on its run's thread and reaches the world only through the
// host, which runs on the same thread while the node waits.
thread_local AttemptChanges* current_attempt = nullptr;

}  // namespace

AttemptChanges::AttemptChanges() : outer_(current_attempt) { current_attempt = this; }

AttemptChanges::~AttemptChanges() { current_attempt = outer_; }

void AttemptChanges::note_on_this_thread() {
  if (current_attempt) current_attempt->changed_ = true;
}

}  // namespace vantrel
