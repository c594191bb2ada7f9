/*
 * Turns samples of the computer's load into pipeline items, either when a value stays past a set
 * line for long enough or when a step is run with no input. On each check a StretchTrigger takes a
 * sample from the host, asks its line test whether the value is past the line, and lets its
 * Stretch decide whether enough time has passed to fire. The item makers then describe the sample
 * as JSON. The same makers serve the run functions, so a triggered item and one built by a run
 * have the same shape. The only state kept between checks is the Stretch inside each trigger.
 */
#include "pipelines/nodes/local/machine_use.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

constexpr double kBytesPerGb = 1'073'741'824.0;
constexpr double kBytesPerMb = 1'048'576.0;
// Five minutes in milliseconds, the same fallback that minutes_or_five reports in the item.
constexpr std::uint64_t kDefaultWindowMs = 300'000;

struct MetricInfo {
  std::string_view setting;
  std::string_view label;
  std::string_view unit;
};
// The order must match MachineMetric: metric_info indexes this table by the enum's value, and
// machine_metric_setting casts an index back to the enum. A new metric needs its row at the same
// position.
constexpr MetricInfo kMetrics[] = {
    {"cpu", "CPU", "%"},
    {"memory", "memory", "GB"},
    {"memory_free", "free memory", "GB"},
    {"disk", "disk", "MB/s"},
    {"network", "network", "MB/s"},
};
const MetricInfo& metric_info(MachineMetric metric) { return kMetrics[static_cast<std::size_t>(metric)]; }

// Free memory has no per-app form; apps are ranked by what they use.
double app_value(const MachineSampleApp& app, MachineMetric metric) {
  switch (metric) {
    case MachineMetric::cpu: return app.cpu;
    case MachineMetric::memory:
    case MachineMetric::memory_free: return static_cast<double>(app.memory) / kBytesPerGb;
    case MachineMetric::disk: return static_cast<double>(app.disk) / kBytesPerMb;
    case MachineMetric::network: return static_cast<double>(app.network) / kBytesPerMb;
  }
  return 0;
}

double computer_value(const MachineSample& sample, MachineMetric metric) {
  switch (metric) {
    case MachineMetric::cpu: return sample.cpu;
    case MachineMetric::memory: return static_cast<double>(sample.memory_used) / kBytesPerGb;
    case MachineMetric::memory_free:
      // Used memory above the total gives 0 here, so the subtraction can't go below zero.
      return sample.memory_total > sample.memory_used
                 ? static_cast<double>(sample.memory_total - sample.memory_used) / kBytesPerGb
                 : 0.0;
    case MachineMetric::disk: return static_cast<double>(sample.disk) / kBytesPerMb;
    case MachineMetric::network: return static_cast<double>(sample.network) / kBytesPerMb;
  }
  return 0;
}

std::string lowered_part(std::string_view part) { return unicode_lower(trim_unicode_space(part)); }

// The part must already be lowered, since only the app's name is lowered here. An empty part would
// match every name, so callers handle that case first.
bool name_holds(const MachineSampleApp& app, std::string_view lowered) {
  return unicode_lower(app.name).find(lowered) != std::string::npos;
}

// Keeps one decimal: 12.34 becomes 123.4, rounds to 123 and comes back as 12.3.
double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

// JSON has no form for NaN or infinity, so such a value is written as an explicit null.
Json tenth_or_null(double value) {
  const double rounded = round_tenth(value);
  return std::isfinite(rounded) ? Json(rounded) : Json(nullptr);
}

std::optional<std::uint64_t> whole_number_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value ? json_u64(*value) : std::nullopt;
}

std::uint64_t window_ms(const Json& settings) {
  const auto minutes = whole_number_setting(settings, "minutes");
  // The limit is checked before multiplying, so the product can't wrap round to a short window. A
  // setting of 10 gives 600'000 ms; a missing or too large one gives the default.
  if (!minutes || *minutes > UINT64_MAX / 60'000) return kDefaultWindowMs;
  return *minutes * 60'000;
}

std::uint64_t minutes_or_five(const Json& settings) { return whole_number_setting(settings, "minutes").value_or(5); }

std::optional<double> usable_amount(const Json& settings) {
  const Json* value = find_member(settings, "amount");
  const auto amount = value ? json_f64(*value) : std::nullopt;
  // Zero is a usable line; a missing, negative or non-finite amount is not.
  if (!amount || !std::isfinite(*amount) || *amount < 0) return std::nullopt;
  return amount;
}

bool minutes_above_zero(const Json& settings) { return whole_number_setting(settings, "minutes").value_or(0) > 0; }

// One stretch past the line: the check that first saw it past starts it, and
// it fires once the window has passed, then waits for the value to come back.
struct Stretch {
  std::optional<std::uint64_t> start;
  bool fired = false;

  // The stretch's start when this check fires.
  std::optional<std::uint64_t> advance(bool crossed, std::uint64_t now, std::uint64_t window) {
    // Coming back over the line clears both fields, so the next crossing starts a new stretch with
    // its full window and may fire again.
    if (!crossed) {
      start.reset();
      fired = false;
      return std::nullopt;
    }
    if (!start) start = now;
    // A clock that has moved back counts as no time held, which avoids unsigned wrap-around. With
    // a window of 300'000 and a first crossing at 1'000'000, the first check at or after 1'300'000
    // fires and returns 1'000'000; later checks return nothing while the value stays past the
    // line.
    const std::uint64_t held = now > *start ? now - *start : 0;
    if (held < window || fired) return std::nullopt;
    fired = true;
    return start;
  }
};

using ItemMaker = Json (*)(const MachineSample&, const Json&, std::uint64_t);
using LineTest = bool (*)(const MachineSample&, const Json&, bool& usable);

// Both monitor triggers differ only in where the line is and what they hand on.
class StretchTrigger final : public NodeTrigger {
 public:
  StretchTrigger(Json settings, std::shared_ptr<PipelineHost> host, LineTest crossed, ItemMaker item)
      : settings_(std::move(settings)), host_(std::move(host)), crossed_(crossed), item_(item) {}

  // Yields at most one item per check. A missing host, a missing sample or unusable settings
  // return before the stretch is touched, so a stretch already running keeps its start through a
  // gap in the samples.
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (!host_) return std::vector<Json>{};
    const auto sample = host_->machine_sample();
    if (!sample) return std::vector<Json>{};
    bool usable = true;
    const bool crossed = crossed_(*sample, settings_, usable);
    if (!usable) return std::vector<Json>{};
    const auto since = stretch_.advance(crossed, at_ms, window_ms(settings_));
    if (!since) return std::vector<Json>{};
    return std::vector<Json>{item_(*sample, settings_, *since)};
  }

 private:
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
  LineTest crossed_;
  ItemMaker item_;
  // Changed by each check that gets as far as a line test, so a trigger object has to live across
  // checks for a window to add up.
  Stretch stretch_;
};

// Clears usable when there is no valid amount, which tells check to leave the stretch alone
// instead of reading the false as a return to normal. Both comparisons are strict, so a value
// equal to the amount isn't past the line.
bool machine_line_crossed(const MachineSample& sample, const Json& settings, bool& usable) {
  const auto amount = settings.is_object() ? usable_amount(settings) : std::nullopt;
  if (!amount) {
    usable = false;
    return false;
  }
  const double value = machine_metric_value(sample, machine_metric_setting(settings), member_text(settings, "app"));
  return member_text(settings, "direction") == "under" ? value < *amount : value > *amount;
}

// Reaching the percentage is enough here, unlike the strict test above. Without a percent the line
// is 80, so the settings are usable in every case and the flag is left as it was.
bool cpu_is_high(const MachineSample& sample, const Json& settings, bool&) {
  const double percent = static_cast<double>(whole_number_setting(settings, "percent").value_or(80));
  return cpu_percent(sample, member_text(settings, "app")) >= percent;
}

// Sorts pointers so the sample stays untouched, and the stable sort keeps apps with equal values
// in the sample's order. At most three are listed, such as "A 2.5GB, B 1GB".
std::string top_by_metric(const MachineSample& sample, MachineMetric metric) {
  std::vector<const MachineSampleApp*> apps;
  for (const auto& app : sample.apps) apps.push_back(&app);
  std::stable_sort(apps.begin(), apps.end(), [&](const auto* a, const auto* b) {
    return app_value(*a, metric) > app_value(*b, metric);
  });
  std::string top;
  for (std::size_t i = 0; i < apps.size() && i < 3; ++i) {
    if (i) top += ", ";
    top += fmt::format("{} {}{}", apps[i]->name, round_tenth(app_value(*apps[i], metric)), metric_info(metric).unit);
  }
  return top;
}

// Takes the first three apps in the order the sample holds them, without sorting, and rounds to
// whole percents: 12.5 shows as 13%.
std::string top_by_cpu(const MachineSample& sample) {
  std::string top;
  for (std::size_t i = 0; i < sample.apps.size() && i < 3; ++i) {
    if (i) top += ", ";
    top += fmt::format("{} {}%", sample.apps[i].name, std::llround(static_cast<double>(sample.apps[i].cpu)));
  }
  return top;
}

std::expected<StepOutput, StepError> run_on_sample(RunContext& context, const Json& settings, const Json& input,
                                                   ItemMaker item) {
  // Input that is already there, such as an item from the trigger, passes through unchanged. Only
  // null input leads to a fresh sample, and its item takes the attempt's time as "since".
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  const auto sample = context.host ? context.host->machine_sample() : std::nullopt;
  if (!sample) return std::unexpected(step_problem(kNotMeasuredTryAgain));
  return StepOutput{StepOutput::Output{item(*sample, settings, context.attempt_ms)}};
}

}  // namespace

MachineMetric machine_metric_setting(const Json& settings) {
  const std::string metric = member_text(settings, "metric");
  for (std::size_t i = 0; i < std::size(kMetrics); ++i) {
    if (kMetrics[i].setting == metric) return static_cast<MachineMetric>(i);
  }
  return MachineMetric::cpu;
}

// The part is trimmed and lowered before matching, so " Edit " finds both "Editor" and "Text
// Edit"; at 1.5 and 0.5 GB they give 2.0. A part that matches no app gives 0, which can count as
// being under a line.
double machine_metric_value(const MachineSample& sample, MachineMetric metric, std::string_view app_part) {
  const std::string part = lowered_part(app_part);
  if (part.empty() || metric == MachineMetric::memory_free) return computer_value(sample, metric);
  double sum = 0;
  for (const auto& app : sample.apps) {
    if (name_holds(app, part)) sum += app_value(app, metric);
  }
  return sum;
}

// Gives no interval when the amount is unusable or the minutes are missing or zero, as there is
// then no line or no window to watch.
std::optional<std::uint64_t> machine_use_poll_interval(const Json& settings) {
  if (!settings.is_object() || !usable_amount(settings) || !minutes_above_zero(settings)) return std::nullopt;
  return 15'000;
}

std::unique_ptr<NodeTrigger> machine_use_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<StretchTrigger>(settings, context.host, machine_line_crossed, machine_use_item);
}

std::expected<StepOutput, StepError> machine_use_run(RunContext& context, const Json& settings, const Json& input) {
  return run_on_sample(context, settings, input, machine_use_item);
}

Json machine_use_item(const MachineSample& sample, const Json& settings, std::uint64_t since) {
  const MachineMetric metric = machine_metric_setting(settings);
  const std::string app = member_text(settings, "app");
  // A view into app, so app has to stay alive for as long as trimmed is used.
  const std::string_view trimmed = trim_unicode_space(app);
  const auto amount = usable_amount(settings);
  Json item = Json::object();
  // Free memory is measured for the whole computer whatever app is set, so the item has to say so
  // too.
  item["what"] = metric == MachineMetric::memory_free || trimmed.empty() ? std::string(kWholeComputer)
                                                                         : std::string(trimmed);
  item["metric"] = std::string(metric_info(metric).label);
  // Rounding touches only the reported value. The line test compares the unrounded one, so 80.04
  // is over an amount of 80 yet is shown as 80.0.
  item["value"] = tenth_or_null(machine_metric_value(sample, metric, trimmed));
  item["unit"] = std::string(metric_info(metric).unit);
  item["direction"] = member_text(settings, "direction") == "under" ? "under" : "over";
  item["amount"] = amount ? Json(*amount) : Json(nullptr);
  item["minutes"] = minutes_or_five(settings);
  item["top"] = top_by_metric(sample, metric);
  item["since"] = since;
  return item;
}

// An empty part returns the sample's own total instead of a sum over the apps. Both the line test
// and the item use this, so they agree on what was measured.
float cpu_percent(const MachineSample& sample, std::string_view app_part) {
  const std::string part = lowered_part(app_part);
  if (part.empty()) return sample.cpu;
  float sum = 0;
  for (const auto& app : sample.apps) {
    if (name_holds(app, part)) sum += app.cpu;
  }
  return sum;
}

// Only the minutes can rule out polling, since a missing percent has its own fallback in
// cpu_is_high.
std::optional<std::uint64_t> cpu_high_poll_interval(const Json& settings) {
  if (!minutes_above_zero(settings)) return std::nullopt;
  return 15'000;
}

std::unique_ptr<NodeTrigger> cpu_high_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<StretchTrigger>(settings, context.host, cpu_is_high, high_cpu_item);
}

std::expected<StepOutput, StepError> cpu_high_run(RunContext& context, const Json& settings, const Json& input) {
  return run_on_sample(context, settings, input, high_cpu_item);
}

Json high_cpu_item(const MachineSample& sample, const Json& settings, std::uint64_t since) {
  const std::string app = member_text(settings, "app");
  const std::string_view trimmed = trim_unicode_space(app);
  Json item = Json::object();
  item["what"] = trimmed.empty() ? std::string(kWholeComputer) : std::string(trimmed);
  item["cpuPercent"] = tenth_or_null(cpu_percent(sample, trimmed));
  item["minutes"] = minutes_or_five(settings);
  item["top"] = top_by_cpu(sample);
  item["since"] = since;
  return item;
}

}  // namespace vantrel::nodes
