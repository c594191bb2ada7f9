/*
 * Has an AI write a small JavaScript module for a step and tests that the module loads.
 * `write_custom_module` leads: it builds the question from the request, asks through the caller's
 * `ask`, takes the code out of the answer and tries it in the host's sandbox. When the module
 * doesn't load, the problem and the code go into one second question. No state is kept between
 * calls.
 */
#include "pipelines/planner/custom_writer.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::planner {
namespace {

// `extract_module_code` relies on the last rule here, the single code block, and `check_module` on
// the exported `run`. Change them together.
constexpr char kWriterRules[] =
    "You write one small JavaScript module for a sandboxed automation step. Rules: export exactly one function, "
    "`export function run(input) { ... }`, that returns a plain object with exactly the listed output fields and "
    "types. `input` is a plain object with the listed input fields. No imports, no require, no network, no timers, "
    "no DOM, no Node.js APIs. Available globals: log(...values) to explain what happened, and the standard "
    "JavaScript built-ins (String, Number, Math, JSON, RegExp, Date, Array, Object). Handle missing or odd values "
    "without throwing where you can. Keep it short and readable, with a comment or two. Answer with only the module, "
    "in one ```js code block.";
// Begins with a space because it is appended straight to the rules above.
constexpr char kFilesRule[] =
    " This step may read the incoming file: `files.read(input)` (pass the whole input object) returns its text "
    "(UTF-8, up to 1 MB) and throws if it can't be read. It can't read any other file.";
// Searched for as plain, case-sensitive parts of the sandbox's message. A load error worded in
// some other way passes as a module that loaded.
constexpr std::string_view kLoadProblems[] = {"SyntaxError", "export a run function", "unexpected token", "expecting",
                                              "could not load module"};

constexpr std::uint64_t kCheckMs = 2'000;
constexpr std::uint32_t kCheckMemoryMb = 32;
constexpr std::uint64_t kCheckFuel = 20'000'000'000;

// Gives the empty value of each type, so that `run` meets the right types during the check. Types
// not named here get an empty object.
Json sample_value(nodes::FieldType type) {
  switch (type) {
    case nodes::FieldType::text: return "";
    case nodes::FieldType::number: return 0;
    case nodes::FieldType::yes_no: return false;
    case nodes::FieldType::list: return Json::array();
    default: return Json::object();
  }
}

}  // namespace

// Two fields come out as `name (type), name (type)`; the separator is added only once something
// has been written.
std::string fields_in_words(const nodes::FieldList& fields) {
  if (fields.empty()) return "(none)";
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out += ", ";
    out += field.name + " (" + std::string(nodes::field_type_word(field.type)) + ")";
  }
  return out;
}

// Refuses before anything is asked of the AI. An empty list of inputs is allowed, but there must
// be at least one output, or the step would add nothing.
std::expected<WriterQuestion, std::string> custom_write_prompt(const WriterRequest& request,
                                                               const std::optional<LastAttempt>& last) {
  const std::string_view description = trim_unicode_space(request.description);
  if (description.empty()) return std::unexpected(std::string(kDescribeStep));
  auto inputs = nodes::parse_field_list(request.inputs);
  if (!inputs) return std::unexpected("Fields it reads: " + inputs.error());
  auto outputs = nodes::parse_field_list(request.outputs);
  if (!outputs) return std::unexpected("Fields it adds: " + outputs.error());
  if (outputs->empty()) return std::unexpected(std::string(kNoOutputField));
  WriterQuestion question;
  question.user = "What the step does: " + nodes::truncate_with_ellipsis(description, 2'000) +
                  "\n\nInput fields: " + fields_in_words(*inputs) + "\nOutput fields: " + fields_in_words(*outputs);
  if (last) {
    // Problem and code are cut to fixed lengths so that a long failure can't swell the second
    // question.
    question.user += "\n\nYour last code failed with: " + nodes::truncate_with_ellipsis(last->problem, 500) +
                     "\nFix it. The last code was:\n" + nodes::truncate_with_ellipsis(last->code, 8'000);
  }
  question.system = kWriterRules;
  if (request.read_files) question.system += kFilesRule;
  return question;
}

// For "```js", "A" and "```" on three lines, the first fence and the rest of its line go, the text
// is cut at the closing fence, and "A" plus a newline is returned. An answer without a fence is
// taken as code whole.
std::optional<std::string> extract_module_code(std::string_view answer) {
  std::string_view text = trim_unicode_space(answer);
  if (auto fence = text.find("```"); fence != std::string_view::npos) {
    text.remove_prefix(fence + 3);
    const auto line_end = text.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(line_end + 1);
    // A missing closing fence is accepted: everything after the opening line is then the code.
    if (auto closing = text.find("```"); closing != std::string_view::npos) text = text.substr(0, closing);
  }
  text = trim_unicode_space(text);
  if (text.empty() || text.size() > kMaxModuleBytes) return std::nullopt;
  return std::string(text) + "\n";
}

// There are three results: an error when the sandbox couldn't be run, a text when the module
// doesn't load, and an empty optional when no load problem was recognised.
std::expected<std::optional<std::string>, std::string> check_module(PipelineHost& host, bool read_files,
                                                                    std::string_view inputs, const std::string& source) {
  SandboxRequest request;
  request.source = source;
  request.input = Json::object();
  // If the field list can't be parsed, the module is tried with an empty object.
  if (auto fields = nodes::parse_field_list(inputs)) {
    for (const auto& field : *fields) request.input[field.name] = sample_value(field.type);
  }
  request.ms = kCheckMs;
  request.memory_mb = kCheckMemoryMb;
  request.fuel = kCheckFuel;
  request.files = read_files;
  auto outcome = host.sandbox_run(request);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Only a module that can't be loaded is a problem: a time-out, a limit or
  // a throw on the empty sample input all mean it loaded.
  if (outcome->failure != runner::FailureKind::script || !outcome->message) return std::optional<std::string>();
  for (std::string_view sign : kLoadProblems) {
    if (outcome->message->find(sign) != std::string::npos) return std::optional<std::string>(*outcome->message);
  }
  return std::optional<std::string>();
}

// Asks at most twice. The result may still carry a problem, so the caller has to look at it before
// using the module.
std::expected<WrittenModule, std::string> write_custom_module(const WriterRequest& request, const WriterAsk& ask,
                                                              PipelineHost& host) {
  auto question = custom_write_prompt(request, std::nullopt);
  if (!question) return std::unexpected(std::move(question.error()));
  auto answer = ask(*question);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto code = extract_module_code(*answer);
  if (!code) return std::unexpected(std::string(kNoCodeWritten));
  auto problem = check_module(host, request.read_files, request.inputs, *code);
  if (!problem) return std::unexpected(std::move(problem.error()));
  if (!*problem) return WrittenModule{std::move(*code), std::nullopt};
  WrittenModule first{std::move(*code), std::move(*problem)};
  auto again = custom_write_prompt(request, LastAttempt{first.source, *first.problem});
  // From here on a failed question or an answer without code gives back the first module with its
  // problem, not an error.
  if (!again) return first;
  auto second_answer = ask(*again);
  if (!second_answer) return first;
  auto second = extract_module_code(*second_answer);
  if (!second) return first;
  auto second_problem = check_module(host, request.read_files, request.inputs, *second);
  // A sandbox that can't be run at the second check is an error, even though a first module
  // exists.
  if (!second_problem) return std::unexpected(std::move(second_problem.error()));
  return WrittenModule{std::move(*second), std::move(*second_problem)};
}

}  // namespace vantrel::planner
