// {{field}} placeholders in text settings: filled from the step's input, or,
// with the prefix "trigger.", from the run's trigger output, which the
// executor keeps in a slot of the run thread while a step runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vantrel {

// Every placeholder replaced by its value: texts as they are, other values
// as compact JSON, nothing for a missing field or null. Never fails.
std::string render_template(std::string_view text, const Json& context);
// The same with every inserted value passed through `clean` first; the
// setting's own text stays as written.
std::string render_template(std::string_view text, const Json& context, std::string (*clean)(std::string value));

// One placeholder name resolved as render_template resolves it.
std::optional<Json> lookup_placeholder(const Json& context, std::string_view name);
// The dotted-path walk alone: object members by exact key, array elements by
// decimal index.
const Json* lookup_path(const Json& value, std::string_view path);

// The trimmed names of all placeholders, in order, duplicates kept.
std::vector<std::string> template_names(std::string_view text);
// Whether a step's settings read the trigger's output anywhere.
bool refers_to_trigger(const Json& settings);

// Replaces what the calling thread's slot holds and answers what it held.
std::optional<Json> set_trigger_output(std::optional<Json> value);

// Runs `attempt` with a copy of the trigger output (or nothing) in the calling
// thread's slot, then puts back what the slot held before.
template <class Attempt>
decltype(auto) run_with_trigger_output(const Json* trigger_output, Attempt&& attempt) {
  struct Restore {
    std::optional<Json> kept;
    ~Restore() { set_trigger_output(std::move(kept)); }
  } restore{set_trigger_output(trigger_output ? std::optional<Json>(*trigger_output) : std::nullopt)};
  return std::forward<Attempt>(attempt)();
}

}  // namespace vantrel
