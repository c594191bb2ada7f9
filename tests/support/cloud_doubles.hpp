// Loopback TLS servers that speak the four cloud AI providers' streaming
// APIs (Anthropic Messages, OpenAI Responses, Gemini streamGenerateContent,
// OpenRouter chat completions), reached through the providers' own hosts by
// test routing. Each serves recorded streams in chosen chunks, with gaps,
// silence, drops, statuses and error bodies, and logs what it was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_settings.hpp"
#include "ai/cloud/cloud_stream.hpp"
#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::testing {

// The provider's host, as its fixed address names it.
std::string_view cloud_host(ai::CloudProvider provider);

// A whole streamed answer in the provider's own event format, with the text
// in the given pieces and the given token counts (OpenRouter also reports a cost).
std::string recorded_stream(ai::CloudProvider provider, const std::vector<std::string>& pieces,
                            std::uint64_t input_tokens = 12, std::uint64_t output_tokens = 34);
// The same without the provider's end event.
std::string recorded_stream_without_end(ai::CloudProvider provider, const std::vector<std::string>& pieces);

struct CloudAnswer {
  int status = 200;
  std::string body = {};              // sent whole unless `chunks` is given
  std::vector<std::string> chunks = {};  // a streamed body, one write each
  std::chrono::milliseconds gap{0};   // between chunks
  // More chunks after `chunks`, made as they go, until it answers none.
  std::function<std::optional<std::string>()> more = nullptr;
  bool silence_after = false;         // then sends nothing, keeping the connection
  bool drop_after = false;            // then ends the connection without the last chunk
  std::string content_type = "text/event-stream";
  // Built from the request instead (for echoing a key, say).
  std::function<CloudAnswer(const ReceivedRequest&)> from_request = nullptr;
};

// `bytes` cut into pieces of the given size (the last one shorter).
std::vector<std::string> cut_every(std::string_view bytes, std::size_t size);

// A recorded stream read by the decoder and the provider's reader, fed in
// these chunks; `end` is "done", "refused", "failed" or "unfinished".
struct ReadCloudStream {
  std::string text;
  ai::SendUsage usage;
  std::string end;
};
ReadCloudStream read_cloud_stream(ai::CloudProvider provider, const std::vector<std::string>& chunks);

class CloudDouble;
// What the provider's official npm client reads from the double's answer:
// {"text", "inputTokens", "outputTokens", "stop"}, the stop reason as that
// client reports it.
std::expected<Json, std::string> official_client_read(const CloudDouble& double_, ai::CloudProvider provider);

class CloudDouble {
 public:
  // Routes the provider's host to itself until it goes.
  explicit CloudDouble(ai::CloudProvider provider);
  ~CloudDouble();

  void answer(CloudAnswer answer);
  std::vector<ReceivedRequest> requests() const;
  // Silent answers whose client closed the connection.
  std::size_t closed_by_client() const;
  std::uint16_t port() const;
  const std::string& ca_pem() const;
  // "https://127.0.0.1:<port>"
  std::string base_url() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
  ai::CloudProvider provider_;
};

}  // namespace vantrel::testing
