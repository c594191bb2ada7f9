/*
 * Turns a system text and a chat into the HTTP request that one of four provider APIs expects,
 * without sending it. build_cloud_request first drops and filters messages, then shapes URL,
 * headers and body by provider, then adapts the headers to the kind of sign-in, and last measures
 * and prices the result. The order matters: the body and the token estimate must both come from
 * the filtered messages.
 */
#include "ai/cloud/cloud_request.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::ai {
namespace {

Json message_objects(const std::vector<ChatMessage>& messages) {
  // Starting from an array keeps an empty chat as [] in the body instead of null.
  Json list = Json::array();
  for (const ChatMessage& message : messages) list.push_back({{"role", message.role}, {"content", message.content}});
  return list;
}

}  // namespace

CloudRequest build_cloud_request(std::string id, const CloudModel& model, std::string_view system,
                                 std::vector<ChatMessage> messages, std::vector<std::string> redactions,
                                 CloudRequestOptions options) {
  CloudRequest request;
  request.id = std::move(id);
  // The system text has its own place in each body below, so a message with any other role is
  // dropped before it can reach a provider.
  std::erase_if(messages, [](const ChatMessage& m) { return m.role != "user" && m.role != "assistant"; });
  if (options.identifiers) {
    for (ChatMessage& message : messages) {
      // Only message contents are rewritten here; `system` goes into the body as the caller gave
      // it.
      message.content = privacy_filter_text(*options.identifiers, message.content, redactions);
    }
  }

  const std::string model_id(model.id);
  switch (model.provider) {
    case CloudProvider::anthropic:
      request.url = kAnthropicMessagesUrl;
      request.headers.emplace_back("anthropic-version", "2023-06-01");
      if (model.server_fallback) request.headers.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
      request.key_header = "x-api-key";
      request.body = {{"model", model_id},
                      {"max_tokens", 64000},
                      {"stream", true},
                      {"system", std::string(system)},
                      {"messages", message_objects(messages)},
                      {"output_config", {{"effort", "medium"}}}};
      // Goes together with the "anthropic-beta" header above; both hang on the same flag of the
      // model row.
      if (model.server_fallback) request.body["fallbacks"] = "default";
      break;
    case CloudProvider::openai:
      request.url = kOpenAiResponsesUrl;
      request.key_header = "Authorization";
      request.body = {{"model", model_id},
                      {"instructions", std::string(system)},
                      {"input", message_objects(messages)},
                      {"stream", true},
                      {"store", false}};
      break;
    case CloudProvider::gemini: {
      request.url = std::string(kGeminiModelsUrl) + model_id + ":streamGenerateContent?alt=sse";
      request.key_header = "x-goog-api-key";
      Json contents = Json::array();
      for (const ChatMessage& message : messages) {
        // Gemini calls the assistant's role "model". Json::array is spelled out because nlohmann
        // can read a braced list of string-led pairs as an object.
        contents.push_back({{"role", message.role == "assistant" ? "model" : "user"},
                            {"parts", Json::array({{{"text", message.content}}})}});
      }
      request.body = {{"systemInstruction", {{"parts", Json::array({{{"text", std::string(system)}}})}}},
                      {"contents", std::move(contents)}};
      break;
    }
    case CloudProvider::openrouter: {
      request.url = kOpenRouterChatUrl;
      request.headers.emplace_back("X-Title", "Vantrel");
      request.key_header = "Authorization";
      // The chat format has no separate system field, so the system text becomes the first
      // message.
      Json list = Json::array({{{"role", "system"}, {"content", std::string(system)}}});
      for (Json& message : message_objects(messages)) list.push_back(std::move(message));
      request.body = {{"model", model_id},
                      {"messages", std::move(list)},
                      {"stream", true},
                      {"provider", {{"data_collection", "deny"}}}};
      break;
    }
  }
  // A sign-in goes out in Authorization whatever header the provider's key would use, so for
  // Gemini this replaces x-goog-api-key.
  if (options.auth_kind != CloudAuthKind::api_key) request.key_header = "Authorization";
  if (options.auth_kind == CloudAuthKind::google_sign_in && options.google_project) {
    request.headers.emplace_back("x-goog-user-project", *options.google_project);
  }

  // Written with the same write_json as at send time, so the size is that of the posted body.
  request.body_bytes = write_json(request.body).size();
  std::uint64_t text_bytes = system.size();
  for (const ChatMessage& message : messages) text_bytes += message.content.size();
  // One token per four bytes, rounded up: 10 bytes give (10 + 3) / 4 = 3. JSON syntax isn't
  // counted.
  request.estimated_input_tokens = (text_bytes + 3) / 4;
  const ModelPrices prices = current_prices(model, options.now_ms);
  request.plan_billed = options.auth_kind == CloudAuthKind::chatgpt_plan;
  // Prices are per million tokens: 2000 tokens at 3.0 come to 0.006. On a ChatGPT plan the input
  // cost is 0, though output_per_m is still filled in.
  request.estimated_input_cost_usd =
      request.plan_billed ? 0.0 : prices.input_per_m * static_cast<double>(request.estimated_input_tokens) / 1e6;
  request.output_per_m = prices.output_per_m;

  request.redactions = std::move(redactions);
  request.auth_label = std::move(options.auth_label);
  request.provider_label = provider_label(model.provider);
  request.company = provider_company(model.provider);
  request.model = model_id;
  request.model_label = model.label;
  request.data_note = provider_data_note(model.provider);
  request.auth_kind = options.auth_kind;
  request.provider = model.provider;
  return request;
}

}  // namespace vantrel::ai
