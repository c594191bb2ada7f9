#include "pipelines/run_announce.hpp"

namespace vantrel {

RunSavedListener run_announcer(JsonEventSender send) {
  return [send = std::move(send)](const RunRecord& run) { send(kRunEvent, run_record_json(run)); };
}

}  // namespace vantrel
