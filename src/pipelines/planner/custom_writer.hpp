// The custom step writer: the local AI writes the step's JavaScript module
// from the user's words, and the real sandbox test-loads it once; a module
// that doesn't load gets one more try with its problem quoted.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/nodes/custom/custom_step.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::planner {

inline constexpr char kDescribeStep[] = "Describe what the step should do first.";
inline constexpr char kNoOutputField[] = "List at least one field it adds first.";
inline constexpr char kNoCodeWritten[] = "The local AI didn't write any code.";
inline constexpr std::size_t kMaxModuleBytes = 50'000;

struct WriterRequest {
  std::string description;
  std::string inputs;
  std::string outputs;
  bool read_files = false;
};

struct LastAttempt {
  std::string code;
  std::string problem;
};

struct WriterQuestion {
  std::string system;
  std::string user;
};

std::string fields_in_words(const nodes::FieldList& fields);
std::expected<WriterQuestion, std::string> custom_write_prompt(const WriterRequest& request,
                                                               const std::optional<LastAttempt>& last);
std::optional<std::string> extract_module_code(std::string_view answer);

// None when the module loads; else its problem; a sentence when the sandbox can't run it.
std::expected<std::optional<std::string>, std::string> check_module(PipelineHost& host, bool read_files,
                                                                    std::string_view inputs, const std::string& source);

struct WrittenModule {
  std::string source;
  std::optional<std::string> problem;
};
// Asks the model's answer text, or the sentence when it couldn't answer.
using WriterAsk = std::function<std::expected<std::string, std::string>(const WriterQuestion& question)>;
std::expected<WrittenModule, std::string> write_custom_module(const WriterRequest& request, const WriterAsk& ask,
                                                              PipelineHost& host);

}  // namespace vantrel::planner
