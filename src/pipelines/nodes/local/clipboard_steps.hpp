// The clipboard trigger and the step that puts text on the clipboard. Both
// reach the clipboard only through the host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr std::size_t kClipboardItemChars = 100'000;

// "every" seconds; shared with the folder watcher.
std::optional<std::uint64_t> seconds_poll_interval(const Json& settings);

std::unique_ptr<NodeTrigger> clipboard_trigger(const Json& settings, const TriggerContext& context);
// {text (cut to 100,000 characters), length (of the whole text), changedAt}.
Json clipboard_item(std::string_view text, std::uint64_t at_ms);

std::expected<StepOutput, StepError> clipboard_changed_run(RunContext& context, const Json& settings,
                                                           const Json& input);
std::expected<StepOutput, StepError> clipboard_set_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
