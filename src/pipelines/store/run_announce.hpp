// The run-saved listener start-up installs: after every save the run goes
// to the page as the event "pipelines_run" with the record's JSON.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/store/run_record.hpp"

namespace vantrel {

inline constexpr char kRunEvent[] = "pipelines_run";

// Hands an event with its payload, written already, to every window
// (AppHandle::emit_raw in the program).
using RawEventSender = std::function<void(std::string_view event, RawJson payload)>;

// Writes records as serialize_run_record does, keeping each step's text
// between saves of a run: a save changes a step or two, and the others
// would be written again unchanged. Where the save says which steps are as
// it left them before (`unchanged`), their texts are taken on its word;
// otherwise each step is compared with a copy kept of it. Used from every
// run's thread.
class RunRecordWriter {
 public:
  std::string write(const RunRecord& run, const std::vector<bool>* unchanged = nullptr);

 private:
  struct WrittenStep {
    std::optional<StepLog> step;  // none where the save vouches for it
    std::string text;
  };
  std::mutex mutex_;
  std::map<std::string, std::vector<WrittenStep>, std::less<>> runs_;
};

// Called on the run's thread after each save: the record is written once,
// straight to text, and handed over without waiting for the page.
RunSavedListener run_announcer(RawEventSender send);

}  // namespace vantrel
