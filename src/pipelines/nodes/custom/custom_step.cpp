/*
 * Checks a user's script settings, runs the script through the host's sandbox and merges what it
 * returns into the data passing through. The field lists are plain text in the settings;
 * validation, the note on missing inputs and the run all read them through parse_field_list, so
 * they agree on what is well formed. A run goes in a fixed order: parse both lists, check the
 * incoming fields, build the request, call the sandbox, check the returned fields, then merge.
 * Problems travel back as returned values holding a sentence for the user, and no state is kept
 * here between calls.
 */
#include "pipelines/nodes/custom/custom_step.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/local/file_steps.hpp"

namespace vantrel::nodes {
namespace {

// The settings form offers 1 to 10 seconds and 8 to 64 MB. The bounds are applied again here, so a
// stored value outside the form's range is still brought within them.
constexpr std::uint64_t kDefaultMs = 2'000;
constexpr std::uint64_t kShortestMs = 100;
constexpr std::uint64_t kLongestMs = 10'000;
constexpr std::uint64_t kDefaultMemoryMb = 32;
constexpr std::uint64_t kLeastMemoryMb = 8;
constexpr std::uint64_t kMostMemoryMb = 64;

bool is_name_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_digit(char c) { return c >= '0' && c <= '9'; }

// Letters are ASCII only and the size limit counts bytes. The empty check must come first because
// name[0] is read next. "_total" may start a name, while "2total" is refused for its leading
// digit.
bool is_declared_name(std::string_view name) {
  if (name.empty() || name.size() > kFieldNameLimit) return false;
  if (!is_name_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return is_name_letter(c) || is_name_digit(c) || c == '_'; });
}

// Case is ignored and common synonyms are taken, so "String" gives text. An empty word means any,
// which lets "total:" stand without a type. An unknown word gives no value, and parse_field_list
// turns that into an error.
std::optional<FieldType> field_type_named(std::string_view written) {
  const std::string word = unicode_lower(written);
  if (word.empty() || word == "any") return FieldType::any;
  if (word == "text" || word == "string") return FieldType::text;
  if (word == "number") return FieldType::number;
  if (word == "yes/no" || word == "bool" || word == "boolean") return FieldType::yes_no;
  if (word == "list" || word == "array") return FieldType::list;
  if (word == "object") return FieldType::object;
  return std::nullopt;
}

// A setting's text; anything else counts as the empty text.
std::string_view code_setting_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  // The view points into the JSON string and copies nothing, so it must not outlive the settings
  // or a change to them.
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// A whole JSON number of at least 0; none for anything else.
std::optional<std::uint64_t> whole_count_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value ? json_u64(*value) : std::nullopt;
}

// The upper bound is tested in seconds before multiplying, so a huge number can't overflow. 3
// gives 3000 ms, 0 is raised to 100, 10 or more gives 10000, and a missing or unusable value gives
// 2000.
std::uint64_t time_limit_ms(const Json& settings) {
  const auto seconds = whole_count_setting(settings, "timeLimit");
  if (!seconds) return kDefaultMs;
  if (*seconds >= kLongestMs / 1000) return kLongestMs;
  return std::max(*seconds * 1000, kShortestMs);
}

// Clamping happens before the cast, so narrowing to 32 bits loses nothing: 4 becomes 8 and 500
// becomes 64.
std::uint32_t memory_limit_mb(const Json& settings) {
  const auto mb = whole_count_setting(settings, "memoryMb");
  return static_cast<std::uint32_t>(mb ? std::clamp(*mb, kLeastMemoryMb, kMostMemoryMb) : kDefaultMemoryMb);
}

// The lists a run or a check reads; a setting that isn't text is empty.
std::expected<FieldList, std::string> declared(const Json& settings, std::string_view key) {
  return parse_field_list(code_setting_text(settings, key));
}

StepError custom_problem(std::string message) { return step_problem(std::move(message)); }

// A missing or empty message falls back to kScriptFailed. The last log line is added only when the
// script itself failed, where it hints at how far the code got.
std::string failure_sentence(const runner::RunResult& result) {
  std::string message = result.message && !result.message->empty() ? *result.message : std::string(kScriptFailed);
  if (result.failure == runner::FailureKind::script && !result.logs.empty()) {
    message = fmt::format(kLastLog, message, result.logs.back());
  }
  return message;
}

}  // namespace

// Each word returned here is one that field_type_named reads back as the same type, so a type
// shown in a message can be typed into a list.
std::string_view field_type_word(FieldType type) {
  switch (type) {
    case FieldType::text: return "text";
    case FieldType::number: return "number";
    case FieldType::yes_no: return "yes/no";
    case FieldType::list: return "list";
    case FieldType::object: return "object";
    case FieldType::any: return "any";
  }
  return "any";
}

// Nothing is converted: the string "5" is not a number. A null fails for every type, even any, so
// a field that is present but null is treated as a mismatch.
bool field_type_accepts(FieldType type, const Json& value) {
  switch (type) {
    case FieldType::text: return value.is_string();
    case FieldType::number: return value.is_number();
    case FieldType::yes_no: return value.is_boolean();
    case FieldType::list: return value.is_array();
    case FieldType::object: return value.is_object();
    case FieldType::any: return !value.is_null();
  }
  return false;
}

// Splits at commas and line breaks, skips blank pieces and stops at the first bad one. "total:
// number, currency: text" gives two fields in that order, and an empty text gives an empty list,
// not an error.
std::expected<FieldList, std::string> parse_field_list(std::string_view text) {
  FieldList fields;
  std::size_t start = 0;
  // With no separator left, end is the text's size and start becomes one more, which ends the
  // loop. Starting exactly at the size, after a trailing comma, yields an empty piece that is
  // skipped.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(",\n", start), text.size());
    const std::string_view piece = trim_unicode_space(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first colon splits. Without one, substr takes the whole piece as the name and the
    // type is any.
    const std::size_t colon = piece.find(':');
    const std::string_view name = trim_unicode_space(piece.substr(0, colon));
    const std::string_view type_text =
        colon == std::string_view::npos ? std::string_view("any") : trim_unicode_space(piece.substr(colon + 1));
    if (!is_declared_name(name)) return std::unexpected(fmt::format(kFieldNameBad, name));
    const auto type = field_type_named(type_text);
    if (!type) return std::unexpected(fmt::format(kFieldTypeBad, type_text));
    // Names are compared exactly, so Total and total count as two fields.
    if (std::any_of(fields.begin(), fields.end(), [&](const FieldDecl& f) { return f.name == name; })) {
      return std::unexpected(fmt::format(kFieldTwice, name));
    }
    fields.push_back({std::string(name), *type});
  }
  return fields;
}

// Gives an object with a text path a fresh handle: the map links the handle to the home-expanded
// path, and the value gains a handle member for the script to use. Other values are left
// unchanged. The map entry is made before handle is moved from.
void register_file_handle(FileHandles& handles, Json& value) {
  if (!value.is_object()) return;
  auto path = value.find("path");
  if (path == value.end() || !path->is_string()) return;
  std::string handle = "fh_" + new_id().substr(0, 16);
  handles[handle] = expand_home_path(path->get_ref<const std::string&>()).string();
  value["handle"] = std::move(handle);
}

// Collects the problems instead of stopping at the first, so the user sees them together. The
// source is not parsed here; the code only looks for the letters "run" in it.
std::vector<std::string> custom_validate(const Json& settings) {
  std::vector<std::string> problems;
  const std::string_view source = code_setting_text(settings, "source");
  if (trim_unicode_space(source).empty()) {
    problems.emplace_back(kWriteTheCode);
  } else if (source.find("run") == std::string_view::npos) {
    problems.emplace_back(kExportRun);
  }
  if (auto inputs = declared(settings, "inputs"); !inputs) problems.push_back(kReadsProblem + inputs.error());
  if (auto outputs = declared(settings, "outputs"); !outputs) {
    problems.push_back(kAddsProblem + outputs.error());
  } else if (outputs->empty()) {
    problems.emplace_back(kListAnOutput);
  }
  return problems;
}

// Returns the declared fields the input lacks, by name only; types are left to custom_run. With
// "text: text, amount: number" and an input holding just text, amount remains. A list that doesn't
// parse gives none, since custom_validate reports it.
FieldList custom_step_inputs(const Json& settings, const Json& input) {
  auto inputs = declared(settings, "inputs");
  if (!inputs) return {};
  const bool supplies = input.is_object() && !input.empty();
  std::erase_if(*inputs, [&](const FieldDecl& field) { return supplies && input.contains(field.name); });
  return std::move(*inputs);
}

std::optional<std::string> custom_input_note(const Json& settings, const Json& input) {
  if (!input.is_null() && !input.is_object()) return std::nullopt;
  const FieldList missing = custom_step_inputs(settings, input);
  if (missing.empty()) return std::nullopt;
  std::string names;
  // Doubled braces print as single ones, so this writes names the way later steps refer to them:
  // {{text}}, {{amount}}.
  for (const auto& field : missing) names += fmt::format("{}{{{{{}}}}}", names.empty() ? "" : ", ", field.name);
  return fmt::format(kStopsHere, names);
}

std::expected<StepOutput, StepError> custom_run(RunContext& context, const Json& settings, const Json& input) {
  auto inputs = declared(settings, "inputs");
  if (!inputs) return std::unexpected(custom_problem(std::move(inputs.error())));
  auto outputs = declared(settings, "outputs");
  if (!outputs) return std::unexpected(custom_problem(std::move(outputs.error())));

  for (const auto& field : *inputs) {
    auto member = input.is_object() ? input.find(field.name) : input.end();
    // A step that declares no inputs accepts whatever arrives, even null or a list. Declaring one
    // field means the input must be an object.
    if (!input.is_object() || member == input.end()) {
      return std::unexpected(custom_problem(fmt::format(kInputNotPassed, field.name)));
    }
    if (!field_type_accepts(field.type, *member)) {
      return std::unexpected(custom_problem(fmt::format(kInputOtherType, field.name, field_type_word(field.type))));
    }
  }

  SandboxRequest request;
  request.source = std::string(code_setting_text(settings, "source"));
  // This is a copy, so the handles added below reach the script but not the step's output, which
  // is built from the untouched input.
  request.input = input;
  request.files = bool_member(settings, "readFiles") == true;
  if (request.files) {
    // A list gets a handle per element that has a path; objects nested deeper are not searched.
    if (request.input.is_array()) {
      for (auto& element : request.input) register_file_handle(request.file_handles, element);
    } else {
      register_file_handle(request.file_handles, request.input);
    }
  }
  request.ms = time_limit_ms(settings);
  request.memory_mb = memory_limit_mb(settings);
  // Fuel is derived from the time limit, so ms must be set, with its bounds applied, before this
  // line.
  request.fuel = request.ms * kFuelPerMs;

  auto outcome = context.host->sandbox_run(request);
  // Two failures are told apart: no outcome means the call itself gave no result, while
  // result.failure means a run was reported and it failed.
  if (!outcome) return std::unexpected(custom_problem(std::move(outcome.error())));
  const runner::RunResult& result = *outcome;
  if (result.failure) return std::unexpected(custom_problem(failure_sentence(result)));

  const Json& returned = result.output;
  // Checking all declared fields before merging means a wrong result adds nothing to the output.
  for (const auto& field : *outputs) {
    auto member = returned.is_object() ? returned.find(field.name) : returned.end();
    if (!returned.is_object() || member == returned.end()) {
      return std::unexpected(custom_problem(fmt::format(kOutputMissing, field.name)));
    }
    if (!field_type_accepts(field.type, *member)) {
      return std::unexpected(custom_problem(fmt::format(kOutputOtherType, field.name, field_type_word(field.type))));
    }
  }

  // An object is kept as the base, null becomes an empty object, and other values are wrapped: [1,
  // 2] becomes {"input": [1, 2]}.
  Json output = input.is_object() ? input : input.is_null() ? Json::object() : Json{{"input", input}};
  // returned is const, and indexing a const object with a missing key is undefined, so this relies
  // on the check above. Only declared fields are copied: {"text": "abc"} with a returned
  // {"result": 3, "tmp": 1} and result declared gives text and result, without tmp.
  for (const auto& field : *outputs) output[field.name] = returned[field.name];
  // Written last, so the log replaces a field of the same name. When nothing was logged, a
  // scriptLog from an earlier step stays as it was.
  if (!result.logs.empty()) output["scriptLog"] = result.logs;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

}  // namespace vantrel::nodes
