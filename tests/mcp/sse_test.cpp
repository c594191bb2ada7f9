/*
 * Feeds event-stream text to an SseParser in pieces and compares what comes out with a table: the
 * events in order, the last id and the retry time. A helper runs a new parser over the pieces of
 * one case, so nothing carries over to the next. A second test sets a limit of 100 and expects an
 * error where an event would have come.
 */
#include "mcp/sse.hpp"

#include <gtest/gtest.h>

#include "mcp/line_stream.hpp"

namespace vantrel::mcp {
namespace {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> events;  // type, data
  std::string last_id;
  std::optional<std::chrono::milliseconds> retry;
};

Parsed parse(const std::vector<std::string>& pieces) {
  SseParser parser;
  Parsed parsed;
  // One parser takes the pieces in turn, so a line end or byte order mark cut between two of them
  // is joined by what the parser keeps between calls.
  for (const auto& piece : pieces) {
    auto fed = parser.feed(piece, [&](SseEvent&& event) { parsed.events.emplace_back(event.type, event.data); });
    EXPECT_TRUE(fed) << fed.error();
  }
  parsed.last_id = parser.last_event_id();
  parsed.retry = parser.retry();
  return parsed;
}

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(McpSse, ReadsEventsWhateverTheLineEndsAndPieces) {
  struct Case {
    std::vector<std::string> pieces;
    Events events;
    std::string last_id;
    std::optional<std::chrono::milliseconds> retry;
  };
  // An id counts even without data: "id: 2" and a blank line give no event, yet the last id
  // becomes 2. "retry: soon" is no number and leaves the retry time unset.
  const std::vector<Case> cases = {
      {{"event: message\ndata: {\"a\":1}\n\n"}, {{"message", "{\"a\":1}"}}, "", std::nullopt},
      {{"data: one\r\ndata:two\r\n\r\n"}, {{"message", "one\ntwo"}}, "", std::nullopt},
      {{"data: split\r", "\n", "\r\n"}, {{"message", "split"}}, "", std::nullopt},
      {{"data: cr only\r\r"}, {{"message", "cr only"}}, "", std::nullopt},
      {{"\xEF\xBB", "\xBF" "data: after the mark\n\n"}, {{"message", "after the mark"}}, "", std::nullopt},
      {{": a comment\nid: 7\nretry: 500\ndata: \n\n"}, {{"message", ""}}, "7", std::chrono::milliseconds(500)},
      {{"id: 1\ndata: x\n\nid: 2\n\n", "retry: soon\n\n"}, {{"message", "x"}}, "2", std::nullopt},
      {{"event: ping\ndata: p\n\nevent: message\ndata: m\n\n"}, {{"ping", "p"}, {"message", "m"}}, "", std::nullopt},
      {{"data: never ended"}, {}, "", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto parsed = parse(cases[i].pieces);
    EXPECT_EQ(parsed.events, cases[i].events) << "case " << i;
    EXPECT_EQ(parsed.last_id, cases[i].last_id) << "case " << i;
    EXPECT_EQ(parsed.retry, cases[i].retry) << "case " << i;
  }
}

TEST(McpSse, AnEventOrLineBeyondTheLimitEndsTheStream) {
  // The first text is a single line of 106 bytes. In the second, both lines have 66 bytes and fit,
  // but their data adds up to 120, so the limit has to hold for the whole event too.
  for (const std::string& piece : {std::string("data: ") + std::string(100, 'x'),
                                   std::string("data: ") + std::string(60, 'x') + "\ndata: " + std::string(60, 'y') + "\n"}) {
    SseParser parser(100);
    auto fed = parser.feed(piece, [](SseEvent&&) { ADD_FAILURE() << "no event expected"; });
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error(), kMessageTooLarge);
  }
}

}  // namespace
}  // namespace vantrel::mcp
