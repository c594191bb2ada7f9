/*
 * Turns revisions and a watcher's saved position into JSON and back, keeps the bounded id lists
 * and the revision cache, and adds up traffic shares by revision name. Reading is layered:
 * deploy_pos_from_text calls rev_from_json, which calls ctrs_from_json, and the first error met
 * ends the read and is passed up. The writers use the same field names that the readers open, so
 * both sides must change together. The free functions hold no state between calls; a position
 * lives in the host's memory under the key the caller gives.
 */
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"

namespace vantrel::nodes {
namespace {

// A saved position is small; anything nested deeper than a cache needs is not ours.
constexpr std::size_t kDeployPosDepth = 32;

// A missing field reads as empty text, while one that is there goes through text() and passes on
// its error, so a badly typed field isn't mistaken for a missing one.
std::expected<std::string, std::string> rev_text_or_empty(const RecordReader& reader, std::size_t field) {
  if (!reader.find(field)) return std::string();
  return reader.text(field);
}

// The numbers given to the reader are places in the name list opened here, so reordering that list
// means renumbering the calls below it.
std::expected<Ctr, std::string> read_ctr(const Json& value) {
  auto reader = RecordReader::open(value, "Ctr", {"name", "image", "digest"}, 0, true);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto name = rev_text_or_empty(*reader, 0);
  if (!name) return std::unexpected(std::move(name.error()));
  auto image = rev_text_or_empty(*reader, 1);
  if (!image) return std::unexpected(std::move(image.error()));
  auto digest = reader->optional_text(2);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return Ctr{std::move(*name), std::move(*image), std::move(*digest)};
}

std::expected<std::vector<std::string>, std::string> rev_texts_or_empty(const RecordReader& reader, std::size_t field) {
  if (!reader.find(field)) return std::vector<std::string>();
  return json_texts(*reader.find(field));
}

// Built member by member as OrderedJson so that the saved text keeps this order. The names must
// match those rev_from_json opens, or a saved current revision comes back with fields unset.
OrderedJson ordered_rev(const Rev& rev) {
  OrderedJson containers = OrderedJson::array();
  for (const auto& c : rev.containers) {
    OrderedJson one = OrderedJson::object();
    one["name"] = c.name;
    one["image"] = c.image;
    one["digest"] = or_null(c.digest);
    containers.push_back(std::move(one));
  }
  OrderedJson out = OrderedJson::object();
  out["id"] = rev.id;
  out["name"] = rev.name;
  out["containers"] = std::move(containers);
  out["startedAt"] = or_null(rev.started_at);
  out["link"] = rev.link;
  out["traffic"] = or_null(rev.traffic);
  return out;
}

// Ids are kept once each, so a list read from disk that repeats one is cut down.
std::vector<std::string> distinct_ids(std::vector<std::string> list) {
  // remember_text keeps the last place of a repeated id and applies the size limit: "a", "b", "a"
  // becomes "b", "a".
  std::vector<std::string> out;
  for (auto& id : list) remember_text(out, id);
  return out;
}

}  // namespace

Json containers_to_json(const std::vector<Ctr>& containers) {
  Json out = Json::array();
  for (const auto& c : containers) {
    out.push_back(Json{{"name", c.name}, {"image", c.image}, {"digest", c.digest ? Json(*c.digest) : Json()}});
  }
  return out;
}

Json rev_to_json(const Rev& rev) {
  return Json{{"id", rev.id},
              {"name", rev.name},
              {"containers", containers_to_json(rev.containers)},
              {"startedAt", rev.started_at ? Json(*rev.started_at) : Json()},
              {"link", rev.link},
              {"traffic", rev.traffic ? Json(*rev.traffic) : Json()}};
}

// Null means the share isn't known, which differs from a share of 0. 4294967295 is the largest
// number taken; 4294967296 gives an error instead of being cut to 0 by the cast.
std::expected<std::optional<std::uint32_t>, std::string> traffic_from_json(const Json& value) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  if (!value.is_number()) return std::unexpected(invalid_type(value, "u32"));
  const auto whole = json_u64(value);
  if (!whole || *whole > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("invalid value: " + describe_json(value) + ", expected u32");
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*whole));
}

std::expected<std::vector<Ctr>, std::string> ctrs_from_json(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  return json_records<Ctr>(value, read_ctr);
}

// The same reading as ctrs_from_json, for containers held as text. Text nested deeper than
// kDeployPosDepth fails in the parser before any record is read.
std::expected<std::vector<Ctr>, std::string> ctrs_from_text(std::string_view text) {
  auto value = parse_json(text, kDeployPosDepth);
  if (!value) return std::unexpected(std::move(value.error()));
  return ctrs_from_json(*value);
}

// A missing field isn't an error: id, name and link become empty, containers stays an empty list,
// and startedAt and traffic stay unset. A field that is there but doesn't read fails the whole
// revision, so no half-read one is returned.
std::expected<Rev, std::string> rev_from_json(const Json& value) {
  auto reader =
      RecordReader::open(value, "Rev", {"id", "name", "containers", "startedAt", "link", "traffic"}, 0, true);
  if (!reader) return std::unexpected(std::move(reader.error()));
  Rev rev;
  auto id = rev_text_or_empty(*reader, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = rev_text_or_empty(*reader, 1);
  if (!name) return std::unexpected(std::move(name.error()));
  if (reader->find(2)) {
    auto containers = ctrs_from_json(*reader->find(2));
    if (!containers) return std::unexpected(std::move(containers.error()));
    rev.containers = std::move(*containers);
  }
  auto started = reader->optional_text(3);
  if (!started) return std::unexpected(std::move(started.error()));
  auto link = rev_text_or_empty(*reader, 4);
  if (!link) return std::unexpected(std::move(link.error()));
  if (reader->find(5)) {
    auto traffic = traffic_from_json(*reader->find(5));
    if (!traffic) return std::unexpected(std::move(traffic.error()));
    rev.traffic = *traffic;
  }
  rev.id = std::move(*id);
  rev.name = std::move(*name);
  rev.started_at = std::move(*started);
  rev.link = std::move(*link);
  return rev;
}

// One field that doesn't read makes the whole position an error. DeployWatcher::check then starts
// over as if nothing had been saved.
std::expected<DeployPos, std::string> deploy_pos_from_text(std::string_view text) {
  auto value = parse_json(text, kDeployPosDepth);
  if (!value) return std::unexpected(std::move(value.error()));
  auto reader = RecordReader::open(*value, "DeployPos",
                                   {"watch", "started", "current", "past", "shared", "failed", "scratch"}, 0, true);
  if (!reader) return std::unexpected(std::move(reader.error()));
  DeployPos pos;
  auto watch = rev_text_or_empty(*reader, 0);
  if (!watch) return std::unexpected(std::move(watch.error()));
  pos.watch = std::move(*watch);
  if (reader->find(1)) {
    auto started = reader->boolean(1);
    if (!started) return std::unexpected(std::move(started.error()));
    pos.started = *started;
  }
  // deploy_pos_text writes null when there is no current revision, so this field is tested with
  // absent where its neighbours use find.
  if (!reader->absent(2)) {
    auto current = rev_from_json(*reader->find(2));
    if (!current) return std::unexpected(std::move(current.error()));
    pos.current = std::move(*current);
  }
  // The numbers are the places of "past", "shared" and "failed" in the list opened above, each
  // paired with the member it fills.
  for (auto [field, list] : {std::pair{3, &pos.past}, std::pair{4, &pos.shared}, std::pair{5, &pos.failed}}) {
    auto ids = rev_texts_or_empty(*reader, static_cast<std::size_t>(field));
    if (!ids) return std::unexpected(std::move(ids.error()));
    *list = distinct_ids(std::move(*ids));
  }
  // Copied whole and unchecked, since its content belongs to the source; cache_of and cached do
  // the checking when it is used.
  if (reader->find(6)) pos.scratch = *reader->find(6);
  return pos;
}

std::string deploy_pos_text(const DeployPos& pos) {
  OrderedJson out = OrderedJson::object();
  out["watch"] = pos.watch;
  out["started"] = pos.started;
  out["current"] = pos.current ? ordered_rev(*pos.current) : OrderedJson();
  out["past"] = pos.past;
  out["shared"] = pos.shared;
  out["failed"] = pos.failed;
  out["scratch"] = to_ordered_json(pos.scratch);
  return write_json(out);
}

void deploy_pos_save(PipelineHost& host, std::string_view key, const DeployPos& pos) {
  host.memory_put(key, deploy_pos_text(pos));
}

// The newest id is at the end. Remembering "a" in "a", "b", "c" gives "b", "c", "a", so an id seen
// again is the last to be dropped when the list passes kRememberedIds. The text must not point
// into the list itself, because the erase runs before the copy is made.
void remember_text(std::vector<std::string>& list, std::string_view text) {
  std::erase(list, text);
  list.emplace_back(text);
  if (list.size() > kRememberedIds) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kRememberedIds));
}

// Drops entries until the cache is down to the limit, sparing the keys in keep. With 23 entries, a
// limit of 20 and 2 kept, 21 are candidates and the 3 that sort first go. If too few candidates
// are left, the cache stays above the limit rather than lose a kept key.
void trim_revision_cache(Json& cache, const std::vector<std::string>& keep, std::size_t limit) {
  if (!cache.is_object() || cache.size() <= limit) return;
  std::vector<std::pair<std::string, std::string>> candidates;  // (startedAt, key), in key order
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (std::find(keep.begin(), keep.end(), it.key()) != keep.end()) continue;
    const Json* started = it.value().is_object() ? &it.value() : nullptr;
    std::string at;
    if (started) {
      auto member = started->find("startedAt");
      if (member != started->end() && member->is_string()) at = member->get<std::string>();
    }
    candidates.emplace_back(std::move(at), it.key());
  }
  // Sorts by startedAt as text, then by key. An entry without a startedAt text has an empty one,
  // so it sorts first and is dropped first.
  std::sort(candidates.begin(), candidates.end());
  std::size_t excess = cache.size() - limit;
  for (std::size_t i = 0; i < candidates.size() && excess > 0; ++i, --excess) cache.erase(candidates[i].second);
}

}  // namespace vantrel::nodes

#include "pipelines/nodes/deploy/source_helpers.hpp"

namespace vantrel::nodes {

// A name is recorded even when its share is 0, which keeps first-named order if a later entry for
// it brings a share.
void TrafficShares::add(const std::string& name, const Json* percent) {
  std::uint32_t share = 0;
  if (percent) {
    if (const auto whole = json_u64(*percent)) share = static_cast<std::uint32_t>(*whole & 0xffffffffU);
  }
  // Known names are looked up before the limits are tested, so a repeated name still adds up when
  // the list is full.
  for (auto& [known, sum] : entries) {
    if (known != name) continue;
    // Added in 64 bits and held at the 32-bit maximum: 4294967290 plus 10 gives 4294967295, where
    // a 32-bit sum would wrap round to 4 and look like a tiny share.
    const std::uint64_t total = std::uint64_t{sum} + share;
    sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
    return;
  }
  // Bounded both ways, so a list that never ends costs no more than a true one.
  const auto with_share = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.second > 0; }));
  // Names with and without a share are counted apart, so a long run of names at 0 can't use up the
  // room for those that do get traffic.
  if (share > 0 ? with_share >= kMaxTrafficShares : entries.size() - with_share >= kMaxTrafficShares) return;
  entries.emplace_back(name, share);
}

std::vector<std::string> TrafficShares::serving_names() const {
  std::vector<std::string> names;
  for (const auto& [name, share] : entries) {
    if (share > 0) names.push_back(name);
  }
  return names;
}

// "a/b/c" gives "a" and "b/c". "/x" and "x" both give an empty first part and "x", so a caller
// can't tell them apart.
std::pair<std::string, std::string> split_at_first_slash(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return {std::string(), text};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

// Text that ends in "/" gives an empty result.
std::string after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Being a copy, changes to it reach the next check only if the caller puts them back into the
// scratch value under "revs". A null scratch, as on a first check, gives an empty object.
Json cache_of(const Json& scratch) {
  if (const Json* revs = scratch.is_object() ? &scratch : nullptr; revs) {
    auto it = revs->find("revs");
    if (it != revs->end() && it->is_object()) return *it;
  }
  return Json::object();
}

// An entry that doesn't read counts as not cached, so damaged cache data gives no error.
std::optional<Rev> cached(const Json& cache, const std::string& key) {
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  auto rev = rev_from_json(*it);
  if (!rev) return std::nullopt;
  return std::move(*rev);
}

}  // namespace vantrel::nodes
