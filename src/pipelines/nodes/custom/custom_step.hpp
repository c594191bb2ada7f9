// The custom step: the user's own JavaScript run by vantrel-sandbox on what
// the step before handed on. The step declares the fields it reads and adds;
// this side checks both against what really arrives and returns, and lends
// the script the files its input names through handles.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel::nodes {

inline constexpr char kFieldNameBad[] = "“{}” isn't a field name (letters, digits and _; starting with a letter)";
inline constexpr char kFieldTypeBad[] = "“{}” isn't a type: use text, number, yes/no, list, object or any";
inline constexpr char kFieldTwice[] = "“{}” is listed twice";
inline constexpr char kWriteTheCode[] = "Write the code (or let the local AI write it)";
inline constexpr char kExportRun[] = "The code must export a run function: export function run(input) { … }";
inline constexpr char kReadsProblem[] = "Fields it reads: ";
inline constexpr char kAddsProblem[] = "Fields it adds: ";
inline constexpr char kListAnOutput[] = "List at least one field it adds";
inline constexpr char kInputNotPassed[] = "It reads {{{{{}}}}}, but the step before didn't pass it on.";
inline constexpr char kInputOtherType[] = "It reads {{{{{}}}}} as {}, but the step before passed something else.";
inline constexpr char kOutputMissing[] = "run() didn't return {{{{{}}}}}, which it's listed to add.";
inline constexpr char kOutputOtherType[] = "run() returned {{{{{}}}}}, but not as {} as listed.";
inline constexpr char kScriptFailed[] = "It failed.";
inline constexpr char kLastLog[] = "{} (last log: {})";
inline constexpr char kStopsHere[] = "In a run it stops here: the step before doesn't pass on {}.";

inline constexpr std::size_t kFieldNameLimit = 60;
inline constexpr std::uint64_t kFuelPerMs = 10'000'000;

enum class FieldType : std::uint8_t { text, number, yes_no, list, object, any };
// "text", "number", "yes/no", "list", "object", "any".
std::string_view field_type_word(FieldType type);
bool field_type_accepts(FieldType type, const Json& value);

struct FieldDecl {
  std::string name;
  FieldType type = FieldType::any;
  friend bool operator==(const FieldDecl&, const FieldDecl&) = default;
};
using FieldList = std::vector<FieldDecl>;

// "name: type" pieces split at commas and line feeds; the first faulty piece
// ends the reading with its sentence.
std::expected<FieldList, std::string> parse_field_list(std::string_view text);

// Handle text to the path the script may read through it.
using FileHandles = std::map<std::string, std::string, std::less<>>;
// An object with a text "path" gets a new handle, recorded for that path.
void register_file_handle(FileHandles& handles, Json& value);

std::vector<std::string> custom_validate(const Json& settings);
// The declared inputs that `input` does not supply, in list order.
FieldList custom_step_inputs(const Json& settings, const Json& input);
std::optional<std::string> custom_input_note(const Json& settings, const Json& input);
std::expected<StepOutput, StepError> custom_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
