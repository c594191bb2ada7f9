/*
 * Fills {{name}} placeholders in text from JSON values and reports which names a text uses.
 * Rendering, listing and the trigger test share scan_placeholders, so they agree on what a
 * placeholder is; names are then resolved through resolve_placeholder and lookup_path. Names
 * starting with "trigger." read a thread-local slot when it is filled, so set_trigger_output has
 * to run before rendering and on the same thread.
 */
#include "pipelines/kinds/template.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel {
namespace {

constexpr std::string_view kTriggerPrefix = "trigger.";

// An empty slot differs from one holding JSON null: with null, "trigger." names find nothing,
// while with an empty slot they are looked up in the step's input.
thread_local std::optional<Json> trigger_output_slot;

// "trigger." and a path (possibly empty), once trimmed.
bool is_trigger_name(std::string_view trimmed) { return trimmed.starts_with(kTriggerPrefix); }

// The pointer leads into `context` or the slot, so it must not be kept after either changes. The
// name "trigger." alone leaves an empty path and gives the whole trigger output.
const Json* resolve_placeholder(const Json& context, std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  if (is_trigger_name(trimmed) && trigger_output_slot) {
    return lookup_path(*trigger_output_slot, trimmed.substr(kTriggerPrefix.size()));
  }
  return lookup_path(context, trimmed);
}

void append_value(std::string& out, const Json& value) {
  if (value.is_null()) return;
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    return;
  }
  out += write_json(value);
}

// Calls `each(before, name)` for every placeholder and answers the offset of
// the text after the last one, or of an unclosed "{{".
template <class F>
std::size_t scan_placeholders(std::string_view text, F&& each) {
  // For "Hi {{name}}!" the braces open at 3 and close at 9, `each` gets "Hi " and "name", and the
  // answer is 11, where "!" starts.
  std::size_t rest = 0;
  while (true) {
    const std::size_t open = text.find("{{", rest);
    if (open == std::string_view::npos) return rest;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return rest;
    each(text.substr(rest, open - rest), text.substr(open + 2, close - open - 2));
    rest = close + 2;
  }
}

}  // namespace

std::string render_template(std::string_view text, const Json& context) {
  return render_template(text, context, nullptr);
}

std::string render_template(std::string_view text, const Json& context, std::string (*clean)(std::string value)) {
  std::string out;
  out.reserve(text.size());
  const std::size_t rest = scan_placeholders(text, [&](std::string_view before, std::string_view name) {
    out += before;
    const Json* value = resolve_placeholder(context, name);
    if (!value) return;
    if (!clean) {
      append_value(out, *value);
      return;
    }
    // A null value reaches `clean` as empty text, whereas a missing field has already returned
    // without calling it.
    std::string inserted;
    append_value(inserted, *value);
    out += clean(std::move(inserted));
  });
  out += text.substr(rest);
  return out;
}

// Answers a copy, which stays valid after the slot changes. A field that is present but null gives
// JSON null, not nullopt.
std::optional<Json> lookup_placeholder(const Json& context, std::string_view name) {
  if (const Json* value = resolve_placeholder(context, name)) return *value;
  return std::nullopt;
}

// "items.0.id" takes member "items", its first element, then that element's "id". An empty path
// answers the value itself. Keys that contain a dot can't be reached, and going further into a
// text, number or null gives nullptr.
const Json* lookup_path(const Json& value, std::string_view path) {
  path = trim_unicode_space(path);
  const Json* current = &value;
  if (path.empty()) return current;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (current->is_object()) {
      auto it = current->find(segment);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      const auto index = parse_decimal_u64(segment);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[static_cast<std::size_t>(*index)];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

std::vector<std::string> template_names(std::string_view text) {
  std::vector<std::string> names;
  scan_placeholders(text, [&](std::string_view, std::string_view name) {
    names.emplace_back(trim_unicode_space(name));
  });
  return names;
}

bool refers_to_trigger(const Json& settings) {
  if (settings.is_object() || settings.is_array()) {
    for (const auto& item : settings) {
      if (refers_to_trigger(item)) return true;
    }
    return false;
  }
  if (!settings.is_string()) return false;
  const auto& text = settings.get_ref<const std::string&>();
  // A bare name counts as well, since lookup_placeholder takes names without braces.
  if (is_trigger_name(trim_unicode_space(text))) return true;
  // Runs for every step of a run: the names are looked at where they stand.
  bool found = false;
  scan_placeholders(text, [&](std::string_view, std::string_view name) {
    found = found || is_trigger_name(trim_unicode_space(name));
  });
  return found;
}

// Hands the old value back so that the caller can restore it, which is how run_with_trigger_output
// supports nested runs.
std::optional<Json> set_trigger_output(std::optional<Json> value) {
  std::optional<Json> previous = std::move(trigger_output_slot);
  trigger_output_slot = std::move(value);
  return previous;
}

}  // namespace vantrel
