// What an app or process is, in the local model's words: the subject's
// processes in the latest sample, its key, the facts the model is shown, the
// web search that may come first, the request and the stored record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ollama_client.hpp"
#include "base/json.hpp"
#include "collectors/apps.hpp"

namespace vantrel::history {
struct History;
}

namespace vantrel::ai {

struct Ai;

inline constexpr char kNotRunningAnyMore[] = "it isn't running any more";
inline constexpr char kAnswerNotUsable[] = "the model's answer wasn't usable: ";
inline constexpr char kUsageUnreadable[] =
    "not readable without administrator rights (a system process); don't call it idle";
inline constexpr char kNoWebSearchKey[] = "add an Ollama API key in the Ask panel's Settings";
inline constexpr char kWebSearchFailed[] = "web search failed: ";
inline constexpr char kWebSearchKeyRejected[] = "web search: the Ollama API key was rejected";
inline constexpr char kUnexpectedResponse[] = "unexpected response: ";
inline constexpr char kWebSearchAddress[] = "https://ollama.com/api/web_search";
inline constexpr char kAppDescriptionLabel[] = "App description";
inline constexpr std::uint64_t kDescriptionFreshMs = 2'592'000'000;
inline constexpr std::size_t kWebQueryMaxBytes = 120;
// Far above a real answer of five results.
inline constexpr std::size_t kWebSearchAnswerMaxBytes = 4 * 1024 * 1024;

struct Subject {
  std::string app_id;
  std::string label;
  std::string kind;  // "app", "group", anything else counts as "process"
  std::vector<std::uint32_t> pids;
};
std::expected<Subject, std::string> read_subject(const Json& value);

struct WebResult {
  std::string title, url, content;
};

struct WebSource {
  std::string title, url;
};

struct Description {
  std::string key;
  std::string summary;
  std::string activity;
  bool known = false;
  std::optional<std::string> publisher;
  std::optional<std::string> web_query;
  std::vector<WebSource> sources;
  std::string model;
  std::uint64_t created_ms = 0;
};
OrderedJson description_json(const Description& description);
std::expected<Description, std::string> parse_description(std::string_view text);

struct SubjectMatch {
  const collectors::AppEntry* app = nullptr;
  std::vector<const collectors::ProcessRow*> processes;
};
std::optional<SubjectMatch> find_subject_processes(const std::vector<collectors::AppEntry>& apps,
                                                   const Subject& subject);
std::string description_key(const Subject& subject, const std::vector<const collectors::ProcessRow*>& processes);
Json subject_usage_facts(const std::vector<collectors::AppEntry>& apps, const Subject& subject,
                         const std::string& app_name, const std::vector<const collectors::ProcessRow*>& processes,
                         const std::optional<std::string>& home);
Json model_answer_schema();

struct DescriptionRequest {
  OllamaClient endpoint;
  std::string model;
  std::string key;
  Json facts;
  Json schema;
  std::optional<std::string> web_query;
  std::vector<WebResult> results;
};
// The two messages the model is sent.
std::vector<ChatMessage> description_messages(const DescriptionRequest& request);
// The model's answer text read into the record, stamped `now_ms`.
std::expected<Description, std::string> read_model_answer(const DescriptionRequest& request, std::string_view answer,
                                                          std::uint64_t now_ms);
// Call while holding a turn of the work queue.
std::expected<Description, std::string> ask_model_for_description(const DescriptionRequest& request,
                                                                  std::uint64_t now_ms);

std::string clean_search_text(std::string_view text);
std::string description_web_query(const Subject& subject, std::string_view app_name);
// The key is read from the keyring at every search and goes only into the
// Authorization header.
inline constexpr std::chrono::milliseconds kWebSearchLimit{20'000};
std::expected<std::vector<WebResult>, std::string> ollama_web_search(const HttpClient& http, std::string_view query,
                                                                     std::chrono::milliseconds limit = kWebSearchLimit);
std::expected<std::vector<WebResult>, std::string> read_web_search_answer(std::string_view body);

// The stored result text of a fresh row, none, or why it couldn't be read.
std::expected<std::optional<std::string>, std::string> cached_description(history::History& history,
                                                                          std::string_view key, std::uint64_t now_ms);
// Passed over in silence when it can't be stored.
void store_description(history::History& history, const Description& description, std::uint64_t now_ms);
// Keys of fresh rows the model didn't recognise; [] whenever they can't be read.
std::vector<std::string> unknown_description_keys(history::History& history, std::uint64_t now_ms);

}  // namespace vantrel::ai
