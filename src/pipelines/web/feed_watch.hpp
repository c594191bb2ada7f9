// The "new item in a feed" trigger: each check reads the feed and reports
// the items whose ids it hasn't seen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/web/feed.hpp"
#include "pipelines/web/page.hpp"
#include "pipelines/web/polite.hpp"

namespace vantrel {

inline constexpr std::size_t kFeedSeenIds = 2'000;
inline constexpr std::size_t kFeedItemsPerCheck = 20;

struct FeedAnswer {
  ParsedFeed feed;
  WebHeaders headers;
};
using FeedFetch = std::variant<FeedAnswer, NotModified, WebFetchFailure>;

FeedFetch fetch_feed(PipelineHost& host, const Json& settings, const Validators& validators, std::uint64_t now_ms);

struct FeedCursor {
  bool started = false;
  std::vector<std::string> seen;  // oldest first
  Validators validators;
};
std::string write_feed_cursor(const FeedCursor& cursor);
std::optional<FeedCursor> read_feed_cursor(std::string_view text);

// The `contains` setting against the item's title and summary, in any case.
bool feed_item_matches(const Json& settings, const FeedItem& item);
Json feed_item_json(const FeedItem& item, const ParsedFeed& feed);

std::string feed_memory_key(std::string_view step_key, const Json& settings);

std::unique_ptr<nodes::NodeTrigger> feed_trigger_new(const Json& settings, const TriggerContext& context);

}  // namespace vantrel
