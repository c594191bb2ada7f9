// The streamed answers of the four providers: server-sent events decoded from
// received bytes, each provider's event data read into stream events, and the
// events applied to the caller's text callback and the send's usage. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/ai_settings.hpp"

namespace vantrel::ai {

// No provider's event nests this deep; a deeper one is not read.
inline constexpr std::size_t kCloudEventMaxDepth = 64;

// Only the unfinished line is kept between chunks.
struct SseDecoder {
  std::string buffer;
  std::vector<std::string> data_lines;
  std::optional<std::string> event_name;
};

struct SseEvent {
  std::string data;
  std::optional<std::string> name;
  bool operator==(const SseEvent&) const = default;
};

std::vector<SseEvent> sse_feed(SseDecoder& decoder, std::string_view chunk);
// Appends the completed events to `out` instead of answering a new list.
void sse_feed_into(SseDecoder& decoder, std::string_view chunk, std::vector<SseEvent>& out);
std::optional<SseEvent> sse_finish(SseDecoder& decoder);

namespace stream_event {
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct Usage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  bool operator==(const Usage&) const = default;
};
struct Cost {
  double usd = 0;
  bool operator==(const Cost&) const = default;
};
struct Refused {
  std::string text;
  bool operator==(const Refused&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
}  // namespace stream_event

using StreamEvent = std::variant<stream_event::TextDelta, stream_event::Usage, stream_event::Cost,
                                 stream_event::Refused, stream_event::Failed, stream_event::Done>;

struct SendUsage {
  std::optional<double> reported_cost;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const SendUsage&) const = default;
};

struct OpenAiReaderState {
  std::string refusal_text;
};

std::vector<StreamEvent> anthropic_stream_events(std::string_view data);
std::vector<StreamEvent> openai_stream_events(std::string_view data, OpenAiReaderState& state);
std::vector<StreamEvent> gemini_stream_events(std::string_view data);
std::vector<StreamEvent> openrouter_stream_events(std::string_view data);
// The reader of `provider`.
std::vector<StreamEvent> provider_stream_events(CloudProvider provider, std::string_view data,
                                                OpenAiReaderState& state);

struct StreamGoOn {
  bool done = false;
};
using StreamStop = std::variant<stream_event::Refused, stream_event::Failed>;
using StreamStep = std::variant<StreamGoOn, StreamStop>;

using CloudTextCallback = std::function<void(std::string)>;

StreamStep apply_stream_events(std::vector<StreamEvent> events, const CloudTextCallback& on_text, SendUsage& usage);

}  // namespace vantrel::ai
