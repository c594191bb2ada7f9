// What a run's reports say in the run console: the changes since the run's
// previous report, one line each, then the record itself to every window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pipelines/engine/console.hpp"
#include "pipelines/store/run_announce.hpp"
#include "pipelines/store/run_record.hpp"

namespace vantrel {

inline constexpr std::size_t kConsoleErrorChars = 300;

// "999 ms", "1.2 s", then the long form from a minute on.
std::string short_duration_text(std::uint64_t ms);

// Compares the report with the console's memory of the run, keeps the new
// state and adds the lines for what changed, in the record's order. A
// poisoned console adds nothing.
void console_run_update(RunConsole& console, const RunRecord& run);

// The run-saved listener start-up installs: the lines of each report first,
// then "pipelines_run" with the record, as run_announcer sends it.
RunSavedListener console_run_listener(std::shared_ptr<RunConsole> console, RawEventSender send);

}  // namespace vantrel
