// A cloud request prepared in full before anything is sent, so the user can
// see what will leave the computer and what it may cost. Everything but the
// credential, which is added at send time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ai_settings.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "ai/cloud/privacy_filter.hpp"
#include "ai/ollama_client.hpp"
#include "base/json.hpp"

namespace vantrel::ai {

inline constexpr char kAnthropicMessagesUrl[] = "https://api.anthropic.com/v1/messages";
inline constexpr char kOpenAiResponsesUrl[] = "https://api.openai.com/v1/responses";
inline constexpr char kGeminiModelsUrl[] = "https://generativelanguage.googleapis.com/v1beta/models/";
inline constexpr char kOpenRouterChatUrl[] = "https://openrouter.ai/api/v1/chat/completions";

enum class CloudAuthKind { api_key = 0, chatgpt_plan = 1, google_sign_in = 2 };

struct CloudRequestOptions {
  CloudAuthKind auth_kind = CloudAuthKind::api_key;
  std::string auth_label;
  std::optional<LocalIdentifiers> identifiers;  // none: the user keeps identifiers
  std::optional<std::string> google_project;
  std::uint64_t now_ms = 0;
};

struct CloudRequest {
  std::string id;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // never the credential
  std::vector<std::string> redactions;
  std::string auth_label;
  Json body;
  std::string provider_label;
  std::string company;
  std::string model;
  std::string model_label;
  std::string key_header;
  std::string data_note;
  std::uint64_t body_bytes = 0;
  std::uint64_t estimated_input_tokens = 0;
  double estimated_input_cost_usd = 0;
  double output_per_m = 0;
  bool plan_billed = false;
  CloudAuthKind auth_kind = CloudAuthKind::api_key;
  CloudProvider provider = CloudProvider::anthropic;
};

CloudRequest build_cloud_request(std::string id, const CloudModel& model, std::string_view system,
                                 std::vector<ChatMessage> messages, std::vector<std::string> redactions,
                                 CloudRequestOptions options);

}  // namespace vantrel::ai
