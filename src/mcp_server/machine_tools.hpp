// The tools over the computer itself: the summary, the running apps, one
// app, the history and the hardware, each a small JSON answer in fixed
// units with one decimal.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "collectors/hardware.hpp"
#include "collectors/snapshot.hpp"
#include "history/reads.hpp"

namespace vantrel {
struct Background;
class Clock;
namespace collectors {
struct LatestSnapshot;
}
namespace history {
struct History;
}
}  // namespace vantrel

namespace vantrel::mcp_server {

inline constexpr char kNoFirstSample[] = "Vantrel hasn't taken its first sample yet. Try again in a second.";
inline constexpr char kAppMissing[] = "“app” is missing.";
// {} is the name asked for, one line and at most 60 characters.
inline constexpr char kNoSuchApp[] = "No running app is called “{}”. list_apps shows the names.";
inline constexpr char kHistoryUnavailable[] = "history unavailable";
inline constexpr char kNothingRecorded[] = "Nothing recorded in that time (history may be off).";

inline constexpr std::uint32_t kDefaultMinutes = 60;
inline constexpr std::uint32_t kMaxMinutes = 1440;
inline constexpr std::uint32_t kHistoryPoints = 120;

// Asks the sampler for a sample and waits up to 3 s for one at most 5 s old.
std::expected<collectors::MonitorSnapshot, std::string> snapshot_for_tool(Background* background,
                                                                          collectors::LatestSnapshot* latest,
                                                                          Clock& clock);

// "minutes" when it is a whole number of 0 or more, held to 1..1440; else 60.
std::uint32_t minutes_argument(const Json& arguments);
std::expected<std::vector<history::TimelinePoint>, std::string> read_history_points(history::History* history,
                                                                                    std::uint64_t from_ms,
                                                                                    std::uint64_t to_ms);
Json history_answer(const std::vector<history::TimelinePoint>& points, std::uint32_t minutes);

// "sort_by" and "limit" read as the tool reads them.
std::string sort_key_argument(const Json& arguments);
std::size_t limit_argument(const Json& arguments);
Json list_apps_answer(std::span<const collectors::AppEntry> apps, std::string_view sort_key, std::size_t limit);

std::expected<const collectors::AppEntry*, std::string> find_running_app(std::span<const collectors::AppEntry> apps,
                                                                        const Json& arguments);
Json app_entry_json(const collectors::AppEntry& app);
Json app_detail_answer(const collectors::AppEntry& app);

Json hardware_answer(const collectors::Hardware& hardware);

// Rows by their written "cpu_pct", highest first; equal ones keep their order
// and a null one goes last.
void sort_by_written_cpu(std::vector<Json>& rows);

}  // namespace vantrel::mcp_server
