// Named feeds, feed tags and the feed-window state they feed, kept in line
// with the stored pipelines: a feed whose step or name went away takes its
// entries, window preference and open window with it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/model.hpp"
#include "pipelines/window_prefs.hpp"

namespace vantrel {

namespace sql {
class Database;
}
namespace platform {
class AppHandle;
}

inline constexpr char kFeedStepType[] = "local.notify.feed";
inline constexpr char kFeedsEvent[] = "pipelines_feeds";

struct NamedFeed {
  std::string id;
  std::string name;
  std::uint64_t created = 0;
  bool operator==(const NamedFeed&) const = default;
};

struct FeedTag {
  std::string id;
  std::string name;
  std::string colour;
  std::uint64_t created = 0;
  bool operator==(const FeedTag&) const = default;
};

// A step's own feed (pipeline and node id) or a named feed (its id).
struct FeedKey {
  std::string pipeline_id;  // empty for a named feed
  std::string node_id;
  std::string feed_id;  // empty for a step's feed

  static FeedKey step(std::string pipeline_id, std::string node_id) {
    return {std::move(pipeline_id), std::move(node_id), {}};
  }
  static FeedKey named(std::string feed_id) { return {{}, {}, std::move(feed_id)}; }
  bool is_named() const { return !feed_id.empty(); }
  // As feed-windows.json keys it: "@<feed id>" or "<pipeline id>:<node id>".
  std::string text() const;
  auto operator<=>(const FeedKey&) const = default;
};

struct FeedContents {
  std::string title;
  std::vector<Json> entries;
  std::uint64_t unseen = 0;
};

struct FeedWindowMain {
  std::map<FeedKey, FeedContents> feeds;
  std::map<std::string, FeedPrefs> prefs;  // by key text
  std::optional<std::filesystem::path> prefs_file;
  std::map<std::string, NamedFeed> named;
  std::map<std::string, FeedTag> tags;
  bool loaded = false;  // until the first set_named_feeds
};

// Two locks, never held together: the feeds and the window registry.
struct FeedWindowState {
  Guarded<FeedWindowMain> main;
  Guarded<std::map<std::string, FeedKey>> windows;  // window label → what it shows
};

// The caller holds the store lock. Names in NOCASE order, then by age.
std::expected<std::vector<NamedFeed>, std::string> list_feeds(sql::Database& db);
std::expected<std::vector<FeedTag>, std::string> list_feed_tags(sql::Database& db);

void set_named_feeds(FeedWindowState& state, const std::vector<NamedFeed>& feeds, const std::vector<FeedTag>& tags);

// Whether the key still has a source; `named_ids` is none while the named
// feeds were never loaded.
bool feed_key_exists(const std::vector<Workflow>& pipelines, const std::optional<std::set<std::string>>& named_ids,
                     const FeedKey& key);

// feed-windows.json, pretty, written whole.
std::expected<void, std::string> write_feed_window_prefs(const std::filesystem::path& file,
                                                         const std::map<std::string, FeedPrefs>& prefs);

// The page's feed list.
Json feed_list(FeedWindowState& state);
void emit_pipelines_feeds(FeedWindowState& state, platform::AppHandle* app);

// After the stored pipelines changed. Does nothing without a state or when
// the pipelines couldn't be read.
void sync_feed_windows(FeedWindowState* state, platform::AppHandle* app,
                       const std::expected<std::vector<Workflow>, std::string>& pipelines);

}  // namespace vantrel
