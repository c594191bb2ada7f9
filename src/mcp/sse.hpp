// Server-sent events, read incrementally from a streamed HTTP body.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"

namespace vantrel::mcp {

struct SseEvent {
  std::string type = "message";
  std::string data;  // the data lines joined by line feeds
};

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes = kMaxMessageBytes) : max_(max_event_bytes) {}

  // Parses `bytes` and hands over each complete event. Fails with
  // kMessageTooLarge (line_stream.hpp) once a line or an event's data grows
  // past the limit; the parser is then spent.
  std::expected<void, std::string> feed(std::string_view bytes, const std::function<void(SseEvent&&)>& on_event);

  // The last "id" seen, for resuming; empty when none.
  const std::string& last_event_id() const { return last_id_; }
  // The wait before reconnecting that the server asked for, when it did.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  std::expected<void, std::string> line(std::string_view text, const std::function<void(SseEvent&&)>& on_event);

  std::size_t max_;
  std::string line_;
  bool after_cr_ = false;
  bool started_ = false;
  std::string head_;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace vantrel::mcp
