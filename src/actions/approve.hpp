// Approving a proposal card: taken out of the pending cards for good, checked
// once more, carried out, and recorded in the action log.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/quit.hpp"
#include "base/json.hpp"

namespace vantrel::actions {

inline constexpr char kSuggestionGone[] = "This suggestion isn't available any more. Ask again for a fresh one.";
inline constexpr char kSuggestionOld[] = "This suggestion is out of date. Ask again for a fresh one.";
inline constexpr char kVantrelDoesntDoThis[] = "Vantrel doesn't do this.";
inline constexpr char kUnknownCache[] = "unknown cache";
inline constexpr char kNoHomeFolder[] = "no home folder";
inline constexpr char kCouldntClear[] = "Couldn't clear it: {}";
inline constexpr char kMovedToTrash[] = "Moved {} to the Trash. Empty the Trash to free the space.";
inline constexpr char kWontStartByItself[] = "{} won't start by itself from your next login.";
inline constexpr char kCouldntTurnOff[] = "Couldn't turn it off: {}";
inline constexpr char kNotRunningAnyMore[] = "{} isn't running any more.";
inline constexpr char kCouldntQuit[] = "Couldn't quit {}: {}";
inline constexpr char kAppQuit[] = "{} quit.";
inline constexpr char kHasntQuitYet[] =
    "{} hasn't quit yet. It may be asking you to save something, so check its windows. Force quit ends it without "
    "saving.";

// The names of the snapshot's apps and of all their processes, in order.
std::vector<std::string> running_names(const collectors::MonitorSnapshot& snapshot);

// The recorded entry's view, or why nothing was done.
std::expected<RawJson, std::string> actions_approve(Actions& actions, history::History& history,
                                                    collectors::LatestSnapshot& latest, std::string_view id,
                                                    const MachineContext& context);

}  // namespace vantrel::actions
