// Named feeds and feed tags: their checks, saving them, the labels that
// list them with the pipelines using them, and bringing every feed window
// up to date after a change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/feeds/feed_state.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

namespace sql {
class Database;
}
namespace platform {
class AppHandle;
}

inline constexpr char kFeedLabelsEvent[] = "pipelines_feed_labels";
inline constexpr char kFeedDeleted[] = "That feed was deleted.";
inline constexpr char kTagDeleted[] = "That tag was deleted.";

// The trimmed name, or the sentence that refuses it. `own_id` is left out of
// the duplicate check; with no records there is no duplicate check.
std::expected<std::string, std::string> check_feed_name(std::string_view name, const std::vector<NamedFeed>& feeds,
                                                        const std::optional<std::string>& own_id);
std::expected<std::string, std::string> check_tag_colour(std::string_view name, std::string_view colour,
                                                         const std::vector<FeedTag>& tags,
                                                         const std::optional<std::string>& own_id);

// Creates (no id) or renames a named feed; the caller holds the store lock.
std::expected<NamedFeed, std::string> save_named_feed(sql::Database& db, const std::optional<std::string>& id,
                                                      std::string_view name, std::uint64_t now_ms);
std::expected<FeedTag, std::string> save_feed_tag(sql::Database& db, const std::optional<std::string>& id,
                                                  std::string_view name, std::string_view colour,
                                                  std::uint64_t now_ms);
OrderedJson named_feed_json(const NamedFeed& feed);

struct FeedLabels {
  struct Feed {
    NamedFeed feed;
    std::vector<std::string> used_by;
  };
  struct Tag {
    FeedTag tag;
    std::vector<std::string> used_by;
  };
  std::vector<Feed> feeds;
  std::vector<Tag> tags;
};

// Lower-cased first, then as written.
bool name_order(std::string_view a, std::string_view b);
// The next pipeline from `at` with a feed step listing the tag; `at` stays
// just past it.
std::optional<std::string> next_pipeline_using_tag(std::vector<Workflow>::const_iterator& at,
                                                   std::vector<Workflow>::const_iterator end,
                                                   std::string_view tag_id);
// Group nodes first, each side keeping its order.
void groups_first(std::vector<Node>& nodes);

// The caller holds the store lock.
std::expected<FeedLabels, std::string> compute_feed_labels(const std::vector<Workflow>& pipelines, sql::Database& db);
OrderedJson feed_labels_json(const FeedLabels& labels);
void emit_feed_labels(platform::AppHandle* app, const FeedLabels& labels);

// After a named feed or tag changed; the caller holds the store lock.
std::expected<void, std::string> refresh_feeds(platform::AppHandle* app, FeedWindows* feeds, sql::Database& db);

}  // namespace vantrel
