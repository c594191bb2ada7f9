/*
 * Keeps the feeds in memory and decides when one has lost its source. push_feed_entry puts a post
 * at the front of its feed and trims the tail, and feed_view turns a feed into the copy that
 * windows and commands show, with names and tags looked up at that moment. Everything shared sits
 * in FeedState behind one lock, while the open windows sit in a registry behind another.
 * sync_feed_windows compares both with the stored pipelines and clears away what no step feeds any
 * more. Only the preferences are written to disk here.
 */
#include "pipelines/feeds/feed_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "pipelines/store/sqlite.hpp"
#include "platform/app.hpp"

namespace vantrel {
namespace {

// None means the names were never read, which differs from an empty set: an empty set would make
// feed_key_exists give up every named feed.
std::optional<std::set<std::string>> named_ids(FeedWindows& feeds) {
  auto state = feeds.state.lock();
  if (!state->loaded) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& [id, feed] : state->named) ids.insert(id);
  return ids;
}

// "@<id>" is a named feed, "<pipeline>:<node>" a step's; anything else none.
std::optional<FeedKey> key_from_text(const std::string& text) {
  if (text.starts_with('@')) return FeedKey::named(text.substr(1));
  const auto colon = text.find(':');
  // Text that is no key gives none, and the sync then leaves that preference in place.
  if (colon == std::string::npos) return std::nullopt;
  // Split at the first colon, so "p1:n:2" is node "n:2" of pipeline "p1". A node id may hold
  // colons, a pipeline id may not.
  return FeedKey::step(text.substr(0, colon), text.substr(colon + 1));
}

std::string prefs_text(const std::map<std::string, FeedPrefs>& prefs) {
  OrderedJson out = OrderedJson::object();
  // The map runs in key order and the JSON object keeps insertion order, so equal preferences
  // always give the same text.
  for (const auto& [key, p] : prefs) {
    OrderedJson one = OrderedJson::object();
    one["keep"] = p.keep;
    one["bringToFront"] = p.bring_to_front;
    out[key] = std::move(one);
  }
  return out.dump(2);
}

// A named feed shows its current name; a step feed what its last entry said.
std::string display_title(const FeedState& state, const FeedKey& key, const std::string& stored) {
  if (key.is_named()) {
    // A named feed whose name isn't in the state falls through to the stored title.
    if (auto named = state.named.find(key.feed_id); named != state.named.end()) return named->second.name;
  }
  return stored;
}

// A missing value becomes null, so the field is still present in the page's object.
OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

template <class T>
void by_age_then_id(std::vector<T>& items) {
  // The id settles equal creation times; std::sort alone promises no order for them.
  std::sort(items.begin(), items.end(),
            [](const T& a, const T& b) { return std::tie(a.created, a.id) < std::tie(b.created, b.id); });
}

}  // namespace

// The reverse of key_from_text, and the key of the preferences map; changing the form would orphan
// saved preferences.
std::string FeedKey::text() const { return is_named() ? "@" + feed_id : pipeline_id + ":" + node_id; }

OrderedJson feed_key_json(const FeedKey& key) {
  OrderedJson out = OrderedJson::object();
  if (key.is_named()) {
    out["kind"] = "named";
    out["feedId"] = key.feed_id;
  } else {
    out["kind"] = "step";
    out["workflowId"] = key.pipeline_id;
    out["nodeId"] = key.node_id;
  }
  return out;
}

std::expected<FeedKey, std::string> read_feed_key(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a FeedKey is an object"));
  auto text = [&](const char* name) -> std::expected<std::string, std::string> {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::unexpected(std::string("missing field `") + name + "`");
    return it->get<std::string>();
  };
  auto kind = text("kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "named") {
    auto id = text("feedId");
    if (!id) return std::unexpected(id.error());
    // FeedKey tells the two kinds apart by whether feed_id is empty, so a named key with an empty
    // id would pass for a step's.
    if (id->empty()) return std::unexpected(std::string("a named feed's id is empty"));
    return FeedKey::named(std::move(*id));
  }
  if (*kind == "step") {
    auto pipeline = text("workflowId");
    if (!pipeline) return std::unexpected(pipeline.error());
    auto node = text("nodeId");
    if (!node) return std::unexpected(node.error());
    return FeedKey::step(std::move(*pipeline), std::move(*node));
  }
  return std::unexpected("unknown variant `" + *kind + "`, expected `step` or `named`");
}

std::expected<std::vector<NamedFeed>, std::string> list_feeds(sql::Database& db) {
  // NOCASE folds only ASCII letters, so "news" and "News" sort as equal and the older comes first.
  auto stmt = db.cached("SELECT id, name, created_ms FROM feeds ORDER BY name COLLATE NOCASE, created_ms");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<NamedFeed> out;
  auto ok = (*stmt)->each_row([&](const sql::Statement& row) -> sql::Status {
    auto created = row.integer(2);
    if (!created) return std::unexpected(created.error());
    out.push_back({row.text(0), row.text(1), sql::from_sql_time(*created)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<FeedTag>, std::string> list_feed_tags(sql::Database& db) {
  auto stmt =
      db.cached("SELECT id, name, colour, created_ms FROM feed_tags ORDER BY name COLLATE NOCASE, created_ms");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<FeedTag> out;
  auto ok = (*stmt)->each_row([&](const sql::Statement& row) -> sql::Status {
    auto created = row.integer(3);
    if (!created) return std::unexpected(created.error());
    out.push_back({row.text(0), row.text(1), row.text(2), sql::from_sql_time(*created)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

void set_named_feeds(FeedWindows& feeds, const std::vector<NamedFeed>& named, const std::vector<FeedTag>& tags) {
  std::map<std::string, NamedFeed> by_id;
  // Should an id occur twice, the later one wins. Both maps are built before the lock is taken,
  // which is then held only for the moves.
  for (const auto& feed : named) by_id.insert_or_assign(feed.id, feed);
  std::map<std::string, FeedTag> tag_by_id;
  for (const auto& tag : tags) tag_by_id.insert_or_assign(tag.id, tag);
  auto state = feeds.state.lock();
  state->named = std::move(by_id);
  state->tags = std::move(tag_by_id);
  // Set under the same lock as the maps, so whoever sees it true also sees the names and tags.
  state->loaded = true;
}

void load_feed_names_once(sql::Database& db, FeedWindows& feeds) {
  // The lock is let go at the end of this condition, as set_named_feeds takes it again below. The
  // store lock held by the caller keeps two callers from loading at once.
  if (feeds.state.lock()->loaded) return;
  auto named = list_feeds(db);
  if (!named) return;
  auto tags = list_feed_tags(db);
  // Feeds and tags are set together or not at all, so a failure here discards the feeds just read.
  if (!tags) return;
  set_named_feeds(feeds, *named, *tags);
}

std::pair<std::vector<NamedFeed>, std::vector<FeedTag>> named_feeds(FeedWindows& feeds) {
  std::pair<std::vector<NamedFeed>, std::vector<FeedTag>> out;
  {
    auto state = feeds.state.lock();
    for (const auto& [id, feed] : state->named) out.first.push_back(feed);
    for (const auto& [id, tag] : state->tags) out.second.push_back(tag);
  }
  // The maps run in id order, so the copies are sorted by age here, after the lock is released.
  by_age_then_id(out.first);
  by_age_then_id(out.second);
  return out;
}

FeedKey feed_key_for_step(const std::string& pipeline_id, const std::string& node_id, const Json& feed_setting,
                          const std::vector<NamedFeed>& named) {
  // A setting that isn't text, is empty or names a deleted feed falls back to the step's own feed.
  // With feeds "a" and "b", the setting "b" posts to "b", while "c" posts to the step's feed.
  if (feed_setting.is_string()) {
    const auto& id = feed_setting.get_ref<const std::string&>();
    if (!id.empty() && std::any_of(named.begin(), named.end(), [&](const NamedFeed& f) { return f.id == id; })) {
      return FeedKey::named(id);
    }
  }
  return FeedKey::step(pipeline_id, node_id);
}

std::vector<std::string> existing_tag_ids(const std::vector<std::string>& ids, const std::vector<FeedTag>& tags) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // The order of the given ids is kept, and so are repeats.
    if (std::any_of(tags.begin(), tags.end(), [&](const FeedTag& t) { return t.id == id; })) out.push_back(id);
  }
  return out;
}

FeedPrefs feed_prefs_of(const FeedState& state, const FeedKey& key) {
  auto it = state.prefs.find(key.text());
  // A feed without a saved preference gets the defaults, and nothing is inserted for it.
  return it == state.prefs.end() ? FeedPrefs{} : it->second;
}

// Creates an empty feed when there is none, so code that only looks something up uses find
// instead.
Feed& feed_slot(FeedState& state, const FeedKey& key) { return state.feeds[key]; }

std::optional<FeedView> feed_view(const FeedState& state, const FeedKey& key) {
  auto it = state.feeds.find(key);
  if (it == state.feeds.end()) return std::nullopt;
  const Feed& feed = it->second;
  FeedView view;
  view.title = display_title(state, key, feed.title);
  view.prefs = feed_prefs_of(state, key);
  view.unseen = feed.unseen;
  view.named = key.is_named();
  std::set<std::string> met;
  // Each entry is copied, so the tags dropped below vanish from the view only; the stored entry
  // keeps its ids.
  for (FeedEntry entry : feed.entries) {
    std::erase_if(entry.tags, [&](const std::string& id) { return !state.tags.contains(id); });
    for (const auto& id : entry.tags) {
      // The erase above left only known ids, so at() can't throw here. If the newest entry has
      // tags a and b, the next b and c, and b was deleted, the view lists a, then c.
      if (met.insert(id).second) view.tags.push_back(state.tags.at(id));
    }
    view.entries.push_back(std::move(entry));
  }
  return view;
}

FeedView push_feed_entry(FeedWindows& feeds, const FeedKey& key, std::string title, FeedEntry entry) {
  entry.text = shorten_with_ellipsis(std::move(entry.text), kFeedTextLimit);
  if (entry.tags.size() > kFeedTagLimit) entry.tags.resize(kFeedTagLimit);
  auto state = feeds.state.lock();
  // One counter serves all feeds, so an id is unique across them while the program runs. It
  // replaces whatever id the caller put in the entry, and the first one given is 1.
  entry.id = ++state->last_entry_id;
  const FeedPrefs prefs = feed_prefs_of(*state, key);
  Feed& feed = feed_slot(*state, key);
  feed.title = std::move(title);
  // Newest first: the trimming below and the unseen count both rely on this order.
  feed.entries.insert(feed.entries.begin(), std::move(entry));
  if (feed.entries.size() > prefs.keep) feed.entries.resize(prefs.keep);
  // The count can't exceed what is left after trimming. With a limit of 25 and 25 unseen entries,
  // a new post makes 26, which is brought back to 25.
  feed.unseen = std::min<std::uint64_t>(feed.unseen + 1, feed.entries.size());
  // Always has a value, since feed_slot made sure of the feed under this same lock.
  return *feed_view(*state, key);
}

std::optional<FeedView> locked_feed_view(FeedWindows& feeds, const FeedKey& key) {
  return feed_view(*feeds.state.lock(), key);
}

FeedView feed_snapshot(FeedWindows& feeds, const FeedKey& key) {
  auto state = feeds.state.lock();
  // The lookup leaves the state as it is, so asking for an unused key doesn't create a feed.
  if (auto view = feed_view(*state, key)) return std::move(*view);
  FeedView empty;
  // A named feed has its title even before its first post; a step's feed has an empty one until
  // then.
  empty.title = display_title(*state, key, {});
  empty.prefs = feed_prefs_of(*state, key);
  empty.named = key.is_named();
  return empty;
}

void reset_unseen(FeedWindows& feeds, const FeedKey& key) {
  auto state = feeds.state.lock();
  // A key without a feed has nothing to reset, and none is created.
  if (auto it = state->feeds.find(key); it != state->feeds.end()) it->second.unseen = 0;
}

OrderedJson feed_tag_json(const FeedTag& tag) {
  OrderedJson out = OrderedJson::object();
  out["id"] = tag.id;
  out["name"] = tag.name;
  out["colour"] = tag.colour;
  out["createdAt"] = tag.created;
  return out;
}

OrderedJson feed_view_json(const FeedView& view) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : view.entries) {
    OrderedJson one = OrderedJson::object();
    one["id"] = e.id;
    one["atMs"] = e.at_ms;
    one["text"] = e.text;
    one["source"] = optional_text(e.source);
    one["tags"] = e.tags;
    one["workflowId"] = e.workflow_id;
    one["pipeline"] = e.pipeline;
    one["link"] = optional_text(e.link);
    entries.push_back(std::move(one));
  }
  OrderedJson prefs = OrderedJson::object();
  prefs["keep"] = view.prefs.keep;
  prefs["bringToFront"] = view.prefs.bring_to_front;
  OrderedJson tags = OrderedJson::array();
  for (const auto& tag : view.tags) tags.push_back(feed_tag_json(tag));
  OrderedJson out = OrderedJson::object();
  out["title"] = view.title;
  out["prefs"] = std::move(prefs);
  out["entries"] = std::move(entries);
  out["unseen"] = view.unseen;
  out["named"] = view.named;
  out["tags"] = std::move(tags);
  return out;
}

bool feed_key_exists(const std::vector<Workflow>& pipelines, const std::optional<std::set<std::string>>& named_ids,
                     const FeedKey& key) {
  if (!key.is_named()) {
    return std::any_of(pipelines.begin(), pipelines.end(), [&](const Workflow& w) {
      return w.id == key.pipeline_id && std::any_of(w.nodes.begin(), w.nodes.end(), [&](const Node& n) {
               // The node must still be a feed step; one that kept its id but changed its type no
               // longer counts.
               return n.id == key.node_id && n.type_id == kFeedStepType;
             });
    });
  }
  // While the names are unknown this test is skipped, so a feed isn't given up merely because the
  // names weren't read yet.
  if (named_ids && !named_ids->contains(key.feed_id)) return false;
  // Being stored isn't enough for a named feed: some feed step must also point to it, or its
  // entries and window go as well.
  return std::any_of(pipelines.begin(), pipelines.end(), [&](const Workflow& w) {
    return std::any_of(w.nodes.begin(), w.nodes.end(), [&](const Node& n) {
      if (n.type_id != kFeedStepType || !n.config.is_object()) return false;
      auto feed = n.config.find("feed");
      return feed != n.config.end() && feed->is_string() && feed->get<std::string>() == key.feed_id;
    });
  });
}

std::expected<void, std::string> write_feed_window_prefs(const std::filesystem::path& file,
                                                         const std::map<std::string, FeedPrefs>& prefs) {
  return write_file_atomic(file, prefs_text(prefs));
}

void save_feed_window_prefs(const FeedState& state) {
  // Without a file the preferences last only as long as the program.
  if (!state.prefs_file) return;
  // A failed write is only reported; the preferences in memory stay in force.
  if (auto written = write_feed_window_prefs(*state.prefs_file, state.prefs); !written) {
    diag("pipelines", "can't save the feed windows: " + written.error());
  }
}

void keep_feed_window_prefs_private(FeedWindows& feeds) {
  auto state = feeds.state.lock();
  if (!state->prefs_file) return;
  struct stat about {};
  // 077 covers the group's and others' permission bits. Mode 0644 leaves 044, so the file is
  // changed to 0600; mode 0600 leaves 0, so nothing is done. A file that can't be looked up, such
  // as one not saved yet, is skipped too.
  if (::stat(state->prefs_file->c_str(), &about) != 0 || (about.st_mode & 077) == 0) return;
  // Its bytes stay as they are: they may be ones this version can't read.
  if (::chmod(state->prefs_file->c_str(), 0600) != 0) {
    diag("pipelines", std::string("can't make the feed windows file private: ") + std::strerror(errno));
  }
}

OrderedJson feed_list(FeedWindows& feeds) {
  // Holds the sort keys beside the finished JSON, so the rows can be sorted after the lock is
  // released.
  struct Row {
    std::string title;
    std::string key_text;
    OrderedJson json;
  };
  std::vector<Row> rows;
  {
    auto state = feeds.state.lock();
    for (const auto& [key, feed] : state->feeds) {
      // Cleared feeds, and those created only by setting preferences, have no entries and stay out
      // of the list.
      if (feed.entries.empty()) continue;
      OrderedJson one = OrderedJson::object();
      std::string title = display_title(*state, key, feed.title);
      one["key"] = feed_key_json(key);
      one["title"] = title;
      one["unseen"] = feed.unseen;
      one["total"] = feed.entries.size();
      rows.push_back({std::move(title), key.text(), std::move(one)});
    }
  }
  // The key text separates feeds with the same title, so their order doesn't change from one call
  // to the next.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.title, a.key_text) < std::tie(b.title, b.key_text); });
  OrderedJson list = OrderedJson::array();
  for (auto& row : rows) list.push_back(std::move(row.json));
  return list;
}

void emit_pipelines_feeds(FeedWindows& feeds, platform::AppHandle* app) {
  if (app) app->emit_raw(kFeedsEvent, raw_json(feed_list(feeds)));
}

void sync_feed_windows(FeedWindows* feeds, platform::AppHandle* app,
                       const std::expected<std::vector<Workflow>, std::string>& pipelines) {
  // A failed read must not pass for an empty list of pipelines, which would remove every feed.
  if (!feeds || !pipelines) return;
  const std::vector<Workflow>& workflows = *pipelines;
  std::vector<FeedKey> removed;
  {
    // Taken before the state is locked, because named_ids takes that same lock.
    const auto names = named_ids(*feeds);
    auto state = feeds->state.lock();
    for (auto it = state->feeds.begin(); it != state->feeds.end();) {
      if (feed_key_exists(workflows, names, it->first)) {
        ++it;
        continue;
      }
      removed.push_back(it->first);
      // Erase returns the next position, so the loop steps forward itself only when it keeps a
      // feed.
      it = state->feeds.erase(it);
    }
    bool prefs_changed = false;
    for (auto it = state->prefs.begin(); it != state->prefs.end();) {
      auto key = key_from_text(it->first);
      // Preferences are checked apart from the feeds, because a feed can have one without ever
      // having had a post.
      if (!key || feed_key_exists(workflows, names, *key)) {
        ++it;
        continue;
      }
      it = state->prefs.erase(it);
      prefs_changed = true;
    }
    // Saved once for all the removals, and only if there were some.
    if (prefs_changed) save_feed_window_prefs(*state);
  }
  const auto names = named_ids(*feeds);
  // A copy, so the registry's lock is released at once and isn't held while the keys are checked.
  std::map<std::string, FeedKey> open = *feeds->registry.lock();
  for (const auto& [label, key] : open) {
    // Finds windows opened on feeds without posts: these have no place in the state's feeds, so
    // the first pass missed them.
    if (!feed_key_exists(workflows, names, key) && std::find(removed.begin(), removed.end(), key) == removed.end()) {
      removed.push_back(key);
    }
  }
  // Removed preferences alone don't get past this point, as they change neither the feed list nor
  // a window.
  if (removed.empty()) return;
  auto is_removed = [&](const FeedKey& key) { return std::find(removed.begin(), removed.end(), key) != removed.end(); };
  // The windows go now; a later sync must not find them again.
  std::vector<std::string> closing;
  {
    // The registry is gone through anew rather than from the copy, so a window opened on a removed
    // feed in the meantime is closed too.
    auto registry = feeds->registry.lock();
    std::erase_if(*registry, [&](const auto& item) {
      if (!is_removed(item.second)) return false;
      closing.push_back(item.first);
      return true;
    });
  }
  // The windows are closed with both locks free, so whatever closing sets off can take either of
  // them.
  if (app) {
    for (const auto& label : closing) {
      if (auto window = app->window(label)) window->close();
    }
  }
  // Comes last and outside the locks, since building the list takes the state's lock.
  emit_pipelines_feeds(*feeds, app);
}

}  // namespace vantrel
