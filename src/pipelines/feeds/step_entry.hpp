// The run host's side of the feeds: a step's entry finds its feed, title,
// source and tags, is added, and the feed windows hear of it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/feeds/feed_state.hpp"
#include "pipelines/kinds/host.hpp"

namespace vantrel {

class PipelinesStore;
namespace nodes {
struct NodeCatalogue;
}

inline constexpr char kFeedStepGone[] = "That Show in a feed window step no longer exists.";

using FeedEntryListener = std::function<void(const FeedKey& key, const FeedView& view)>;

struct FeedStepContext {
  std::shared_ptr<FeedWindows> feeds;
  std::shared_ptr<PipelinesStore> store;
  std::shared_ptr<const nodes::NodeCatalogue> catalogue;
  FeedEntryListener on_entry;  // none: nobody shows feeds
};

// `entry` is what the step made: "text", "atMs", optional "source" and "link".
std::expected<void, std::string> add_step_entry(const FeedStepContext& context, const FeedRunInfo& run,
                                                std::string_view node_id, const Json& settings, const Json& input,
                                                const Json& entry);

// The host's feed slot over these feeds.
FeedWindowsService feed_windows_service(FeedStepContext context);

}  // namespace vantrel
