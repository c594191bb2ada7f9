// Feeds: what "Show in a feed window" steps posted, per step or named feed,
// with the window preferences of each feed and copies of the stored named
// feeds and tags. Entries live in memory only; a feed whose step or name
// went away takes its entries, preference and open window with it.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/store/model.hpp"
#include "pipelines/store/window_prefs.hpp"

namespace vantrel {

namespace sql {
class Database;
}
namespace platform {
class AppHandle;
}

inline constexpr char kFeedStepType[] = "local.notify.feed";
inline constexpr char kFeedsEvent[] = "pipelines_feeds";
inline constexpr char kFeedEntryEvent[] = "pipelines_feed_entry";
inline constexpr std::size_t kFeedTextLimit = 4000;
inline constexpr std::size_t kFeedTagLimit = 5;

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

// {"kind": "step", "workflowId", "nodeId"} or {"kind": "named", "feedId"}.
OrderedJson feed_key_json(const FeedKey& key);
std::expected<FeedKey, std::string> read_feed_key(const Json& value);

struct FeedEntry {
  std::uint64_t id = 0;
  std::uint64_t at_ms = 0;
  std::string text;
  std::optional<std::string> source;
  std::vector<std::string> tags;
  std::string workflow_id;
  std::string pipeline;
  std::optional<std::string> link;
};

struct Feed {
  std::string title;  // given with the last entry
  std::vector<FeedEntry> entries;  // newest first, never more than keep
  std::uint64_t unseen = 0;
};

// A feed as its window and the commands show it.
struct FeedView {
  std::string title;
  FeedPrefs prefs;
  std::vector<FeedEntry> entries;
  std::uint64_t unseen = 0;
  bool named = false;
  std::vector<FeedTag> tags;  // those the entries use, in the order first met
};

struct FeedState {
  std::map<FeedKey, Feed> feeds;
  std::map<std::string, FeedPrefs> prefs;  // by key text
  std::optional<std::filesystem::path> prefs_file;
  std::map<std::string, NamedFeed> named;
  std::map<std::string, FeedTag> tags;
  std::uint64_t last_entry_id = 0;
  bool loaded = false;  // until the first set_named_feeds
};

// The feeds and the registry of open feed windows. Two locks, never held
// together; the store's lock may be held while either is taken.
struct FeedWindows {
  Guarded<FeedState> state;
  Guarded<std::map<std::string, FeedKey>> registry;  // window label → its feed
  std::atomic<std::uint32_t> next_window{1};
};

// The caller holds the store lock. Names in NOCASE order, then by age.
std::expected<std::vector<NamedFeed>, std::string> list_feeds(sql::Database& db);
std::expected<std::vector<FeedTag>, std::string> list_feed_tags(sql::Database& db);

void set_named_feeds(FeedWindows& feeds, const std::vector<NamedFeed>& named, const std::vector<FeedTag>& tags);
// Reads them from the store (whose lock the caller holds) unless loaded; a
// failed read leaves them unloaded for the next call.
void load_feed_names_once(sql::Database& db, FeedWindows& feeds);
// Copies, each by age and then id.
std::pair<std::vector<NamedFeed>, std::vector<FeedTag>> named_feeds(FeedWindows& feeds);

// The named feed the setting names, when it still exists; else the step's own.
FeedKey feed_key_for_step(const std::string& pipeline_id, const std::string& node_id, const Json& feed_setting,
                          const std::vector<NamedFeed>& named);
std::vector<std::string> existing_tag_ids(const std::vector<std::string>& ids, const std::vector<FeedTag>& tags);

// These three expect the caller to hold the state's lock.
FeedPrefs feed_prefs_of(const FeedState& state, const FeedKey& key);
Feed& feed_slot(FeedState& state, const FeedKey& key);
std::optional<FeedView> feed_view(const FeedState& state, const FeedKey& key);

// Adds the entry (text and tags cut to their limits) and answers the view.
FeedView push_feed_entry(FeedWindows& feeds, const FeedKey& key, std::string title, FeedEntry entry);
std::optional<FeedView> locked_feed_view(FeedWindows& feeds, const FeedKey& key);
// An empty view for a key without a feed.
FeedView feed_snapshot(FeedWindows& feeds, const FeedKey& key);
void reset_unseen(FeedWindows& feeds, const FeedKey& key);

OrderedJson feed_view_json(const FeedView& view);
OrderedJson feed_tag_json(const FeedTag& tag);

// Whether the key still has a source; `named_ids` is none while the named
// feeds were never loaded.
bool feed_key_exists(const std::vector<Workflow>& pipelines, const std::optional<std::set<std::string>>& named_ids,
                     const FeedKey& key);

// feed-windows.json, pretty, written whole through a flushed temporary file.
std::expected<void, std::string> write_feed_window_prefs(const std::filesystem::path& file,
                                                         const std::map<std::string, FeedPrefs>& prefs);
// The same from the state, whose lock the caller holds; a failure is printed.
void save_feed_window_prefs(const FeedState& state);

// A feed-windows.json left readable by others becomes the owner's alone.
void keep_feed_window_prefs_private(FeedWindows& feeds);

// The page's feed list: feeds with entries, by title and then key text.
OrderedJson feed_list(FeedWindows& feeds);
void emit_pipelines_feeds(FeedWindows& feeds, platform::AppHandle* app);

// After the stored pipelines or named feeds changed, and when the store
// opens. Does nothing without a state or when the pipelines couldn't be read.
void sync_feed_windows(FeedWindows* feeds, platform::AppHandle* app,
                       const std::expected<std::vector<Workflow>, std::string>& pipelines);

}  // namespace vantrel
