// A server-sent event stream as the MCP library's HTTP transport reads it.
// The first byte sets the size of the pieces the body arrives in: the events,
// the last id and the retry wait are the same as when it comes whole.
#include <vector>

#include "fuzz_support.hpp"
#include "mcp/sse.hpp"

using namespace vantrel;
using namespace vantrel::mcp;

namespace {

struct Seen {
  std::vector<std::pair<std::string, std::string>> events;
  std::string last_id;
  std::optional<std::chrono::milliseconds> retry;
  bool failed = false;
  bool operator==(const Seen&) const = default;
};

Seen read_stream(std::string_view body, std::size_t piece, std::size_t max) {
  SseParser parser(max);
  Seen seen;
  auto keep = [&](SseEvent&& event) { seen.events.emplace_back(std::move(event.type), std::move(event.data)); };
  while (!body.empty()) {
    const std::string_view part = body.substr(0, piece);
    body.remove_prefix(part.size());
    if (!parser.feed(part, keep)) {
      seen.failed = true;
      break;
    }
  }
  seen.last_id = parser.last_event_id();
  seen.retry = parser.retry();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::string_view body = fuzz::text_of(data + 1, size - 1);
  const Seen whole = read_stream(body, body.size() + 1, kMaxMessageBytes);
  FUZZ_CHECK(!whole.failed);
  FUZZ_CHECK(read_stream(body, piece, kMaxMessageBytes) == whole);
  // A small limit: refusals, never more than the limit kept.
  (void)read_stream(body, piece, 48);
  return 0;
}
