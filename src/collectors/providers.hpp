// The newest snapshot as the pipeline host hands it to machine-use and
// connection triggers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background/sampler_wake.hpp"
#include "base/clock.hpp"
#include "collectors/monitor_states.hpp"
#include "pipelines/kinds/host.hpp"

namespace vantrel::collectors {

inline constexpr char kNotMeasuredYet[] = "Vantrel hasn't measured the computer yet";
inline constexpr char kSnapshotPoisoned[] = "snapshot poisoned";
// A sample older than this is never handed to a trigger.
inline constexpr std::uint64_t kStaleSampleMs = 60'000;

MachineSample machine_sample_of(const MonitorSnapshot& snapshot);

// Both first tell the sampler that numbers are wanted (when `wake` is set).
std::optional<MachineSample> machine_sample_provider(LatestSnapshot* latest, SamplerWake* wake, Clock& clock);
std::expected<std::vector<AppRemote>, std::string> connections_provider(LatestSnapshot* latest, SamplerWake* wake,
                                                                         Clock& clock, std::string_view query);

}  // namespace vantrel::collectors
