#include "pipelines/store/run_announce.hpp"

#include <memory>

namespace vantrel {

RunSavedListener run_announcer(RawEventSender send) {
  return [send = std::move(send), writer = std::make_shared<RunRecordWriter>()](const RunRecord& run) {
    send(kRunEvent, RawJson{writer->write(run)});
  };
}

}  // namespace vantrel
