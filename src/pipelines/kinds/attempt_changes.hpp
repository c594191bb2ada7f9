// What one attempt of a step changed outside this computer. The engine opens
// a record around every attempt on the run's thread; the host notes into it,
// whichever road the change took (PipelineHost::note_attempt_change). An
// attempt that changed something is never made again unless its kind says
// repeating is safe: a retry would send the mail, post the message or create
// the task a second time.
#pragma once

namespace vantrel {

class AttemptChanges {
 public:
  // The record of the attempt now running on this thread, until it ends.
  AttemptChanges();
  ~AttemptChanges();
  AttemptChanges(const AttemptChanges&) = delete;
  AttemptChanges& operator=(const AttemptChanges&) = delete;

  bool any() const { return changed_; }

  // Marks the attempt running on the calling thread; outside an attempt
  // (trigger checks, requests made for the page) there is nothing to mark.
  static void note_on_this_thread();

 private:
  bool changed_ = false;
  AttemptChanges* outer_;
};

}  // namespace vantrel
