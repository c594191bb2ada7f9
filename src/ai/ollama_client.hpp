// The client side of the conversation with the local AI (an Ollama server):
// its address, the model a request uses, the one-shot chat, the installed
// models and one model's details, and every failure as an OllamaError.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "net/http_client.hpp"

namespace vantrel::ai {

struct Ai;

inline constexpr char kOllamaOffline[] =
    "Ollama is set to Offline. Set it back to Online on the Ollama node in This computer.";
inline constexpr char kNoModelInstalled[] = "no model installed";
inline constexpr char kNoAnswerIn4s[] = "no answer within 4 seconds";
inline constexpr char kChatTooSlow[] =
    "Ollama didn't answer within 3 minutes. It may be busy with other questions, or the model may be too slow for "
    "this computer.";
inline constexpr char kDefaultOllamaUrl[] = "http://localhost:11434";
// Far above any real answer (a whole context window of text is under 1 MiB):
// a server that sends more is stopped there.
inline constexpr std::size_t kOllamaAnswerMaxBytes = 32 * 1024 * 1024;
inline constexpr char kOllamaAnswerTooLarge[] =
    "Ollama's answer went past 32 MiB, far more than any real answer, so Vantrel stopped reading it.";

enum class OllamaErrorKind { unreachable, busy, model_not_found, stopped, other };

struct OllamaError {
  OllamaErrorKind kind = OllamaErrorKind::other;
  std::string text;
  bool operator==(const OllamaError&) const = default;
};

std::string fmt_ollama_error(const OllamaError& error);
// Unreachable for failures to connect and time-outs, Other for the rest.
OllamaError describe_http_error(const HttpFailure& failure);

enum class AddressSource { settings, env, default_address };

struct OllamaClient {
  std::string base;        // scheme://host:port, no trailing "/"
  std::string keep_alive;  // "2m", "5m" or "10m"
  HttpClient http;
  AddressSource source = AddressSource::default_address;
  // Checked while an exchange runs: once true, it stops.
  const std::atomic<bool>* cancel = nullptr;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  double temperature = 0.2;
  std::optional<std::uint32_t> max_tokens;
  Json format;  // null: none
};

struct ModelDetails {
  std::optional<std::string> family, parameter_size, quantization_level;
};

struct InstalledModel {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  ModelDetails details;
};

struct Tags {
  std::vector<InstalledModel> models;
};

struct Show {
  ModelDetails details;
  std::vector<std::string> capabilities;
  Json model_info;
  std::string template_text;
};

// What a step hands to the host's local-AI operation.
struct LocalAiRequest {
  std::optional<std::uint32_t> max_tokens;
  std::string system;
  std::string prompt;
  Json format;  // a schema the answer must follow; null: none
};
std::expected<LocalAiRequest, std::string> read_local_ai_request(const Json& value);
Json local_ai_request_json(const LocalAiRequest& request);

std::string parse_ollama_host(std::string_view address);
OllamaClient ollama_base_url(Ai& ai);

// The model remembered as usable at a base address (filled by the status check).
void remember_local_model(std::string_view base, std::string model);
std::optional<std::string> remembered_local_model(std::string_view base);

std::expected<std::string, OllamaError> choose_local_model(Ai& ai);
// Ollama's answers as the calls below read them, from the status and body
// the server sent; a garbled body is an Other error, never a crash.
std::expected<Tags, OllamaError> read_tags_answer(int status, std::string_view body);
std::expected<Show, OllamaError> read_show_answer(int status, std::string_view body);
std::expected<std::string, OllamaError> read_chat_answer(int status, std::string_view body);

// A status outside 200-299 as the error it says: ModelNotFound for 404, else
// Other, with the body's "error" text or "HTTP <status> <reason>".
OllamaError check_ollama_response(int status, std::string_view body);
// Whether to send "think" for `model` and its value; none leaves it out.
std::optional<bool> ollama_think_choice(const OllamaClient& client, std::string_view model);

std::expected<Tags, OllamaError> ollama_installed_models(const OllamaClient& client);
std::expected<Show, OllamaError> ollama_show_model(const OllamaClient& client, std::string_view model);
std::expected<std::string, OllamaError> ollama_chat(const OllamaClient& client, const ChatRequest& request);
// The JSON the step asked for, or the sentence the user reads.
std::expected<Json, std::string> ask_local_ai_json(Ai& ai, const LocalAiRequest& request,
                                                   const std::atomic<bool>* cancel = nullptr);

}  // namespace vantrel::ai
