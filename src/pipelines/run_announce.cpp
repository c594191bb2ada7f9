/*
 * Wraps a sender so that each saved run becomes one event.
 */
#include "pipelines/run_announce.hpp"

namespace vantrel {

RunSavedListener run_announcer(RawEventSender send) {
  return [send = std::move(send)](const RunRecord& run) { send(kRunEvent, RawJson{run_record_json(run)}); };
}

}  // namespace vantrel
