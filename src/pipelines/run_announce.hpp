// The run-saved listener start-up installs: after every save the run goes
// to the page as the event "pipelines_run" with the record's JSON.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pipelines/run_record.hpp"

namespace vantrel {

inline constexpr char kRunEvent[] = "pipelines_run";

// Hands an event, its payload already compact JSON, to every window
// (AppHandle::emit_json in the program).
using JsonEventSender = std::function<void(std::string_view event, std::string payload_json)>;

// Called on the run's thread after each save: the record is written once,
// straight to text, and handed over without waiting for the page.
RunSavedListener run_announcer(JsonEventSender send);

}  // namespace vantrel
