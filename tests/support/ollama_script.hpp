// What the tests' loopback Ollama answers when a test scripts it: the kind of
// each chat request the program sends (told apart by the answer shape it asks
// for), an answer per kind, and pulls that report progress or fail.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "support/ollama_double.hpp"

namespace vantrel::testing {

// "describe", "killCheck", "explain", "actions", "plan", "planSettings",
// "structured" (another answer shape) or "chat" (free text).
std::string_view ollama_request_kind(const Json& request);

// "progress": the manifest, four parts of one layer, the digest check and
// "success", 150 ms apart ("steady": a second apart, slow enough to watch).
// "fail": the error line a missing model gives.
std::optional<PullScript> scripted_pull(std::string_view name);

class OllamaScript {
 public:
  // The answer for a kind: the scripted one, else what every request of the
  // double answered before scripts: a description of Vantrel for any shape,
  // a short sentence for a chat.
  std::string answer(const Json& request) const;
  void set_answer(std::string kind, std::string text);
  // {"answers": {kind: text or object}, "pull": name, "fault": "busy" or "hang",
  // "models": [names], "pieces": n},
  // applied to `server`; the sentence when the file can't be used.
  std::optional<std::string> load_file(const std::filesystem::path& file, OllamaDouble& server);
  // One line of the double's standard input: "answer <kind> <text>",
  // "answer-json <kind> <JSON string>" (a text with line breaks), "busy",
  // "hang", "normal", "pull <name>", "models <name>,<name>" (the installed
  // models; none without names), "pieces <n>" (the characters of each
  // streamed chat piece). False when the line is none of them.
  bool apply_line(std::string_view line, OllamaDouble& server);

 private:
  std::map<std::string, std::string, std::less<>> answers_;
};

}  // namespace vantrel::testing
