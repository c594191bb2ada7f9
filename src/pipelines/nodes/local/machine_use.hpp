// The triggers fed by the system monitor's samples: the computer or an app
// staying past a line of CPU, memory, disk or network for some minutes, and
// the simpler high-CPU form. Each fires once per stretch.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kNotMeasuredTryAgain[] = "Vantrel hasn't measured the computer yet. Try again in a moment.";
inline constexpr char kWholeComputer[] = "the whole computer";

enum class MachineMetric : std::uint8_t { cpu, memory, memory_free, disk, network };

// "cpu" for anything but the other four names.
MachineMetric machine_metric_setting(const Json& settings);
// The whole computer's value for an empty app part (and always for free
// memory); otherwise the sum over the apps whose name holds the part.
double machine_metric_value(const MachineSample& sample, MachineMetric metric, std::string_view app_part);

std::optional<std::uint64_t> machine_use_poll_interval(const Json& settings);
std::unique_ptr<NodeTrigger> machine_use_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> machine_use_run(RunContext& context, const Json& settings, const Json& input);
Json machine_use_item(const MachineSample& sample, const Json& settings, std::uint64_t since);

float cpu_percent(const MachineSample& sample, std::string_view app_part);
std::optional<std::uint64_t> cpu_high_poll_interval(const Json& settings);
std::unique_ptr<NodeTrigger> cpu_high_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> cpu_high_run(RunContext& context, const Json& settings, const Json& input);
Json high_cpu_item(const MachineSample& sample, const Json& settings, std::uint64_t since);

}  // namespace vantrel::nodes
