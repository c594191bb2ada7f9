/*
 * Turns window preferences from JSON into plain structs, in a strict and a lenient way. The strict
 * readers take a JSON value and hand back the first error as text. The lenient loaders read a file
 * from the data directory and answer defaults, or an empty map, when anything goes wrong. Both
 * ways share the range check on the "keep" number.
 */
#include "pipelines/store/window_prefs.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kMaxWindowPrefsBytes = 1 << 20;

// None stands for four cases the loaders treat alike: no data directory, a file that can't be read
// within the size limit, text that isn't JSON, and a file that isn't there.
std::optional<Json> read_prefs_file(const std::optional<std::filesystem::path>& data_dir, const char* name) {
  if (!data_dir) return std::nullopt;
  auto text = read_file(*data_dir / name, kMaxWindowPrefsBytes);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<std::uint16_t, std::string> read_keep(const RecordReader& r, std::size_t field) {
  auto keep = r.u64(field);
  if (!keep) return std::unexpected(keep.error());
  // Checked before the narrowing cast below, which would wrap silently: 65535 passes, while 65536
  // would otherwise be stored as 0.
  if (*keep > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected("invalid value: integer `" + std::to_string(*keep) + "`, expected u16");
  }
  return static_cast<std::uint16_t>(*keep);
}

}  // namespace

std::expected<FeedPrefs, std::string> read_feed_prefs(const Json& value) {
  auto r = RecordReader::open(value, "FeedPrefs", {"keep", "bringToFront"}, 2, true);
  if (!r) return std::unexpected(r.error());
  auto keep = read_keep(*r, 0);
  if (!keep) return std::unexpected(keep.error());
  auto bring = r->boolean(1);
  if (!bring) return std::unexpected(bring.error());
  return FeedPrefs{*keep, *bring};
}

std::expected<ApprovalsPrefs, std::string> read_approvals_prefs(const Json& value) {
  auto r = RecordReader::open(value, "ApprovalsPrefs", {"keep", "openInWindow"}, 2, true);
  if (!r) return std::unexpected(r.error());
  auto keep = read_keep(*r, 0);
  if (!keep) return std::unexpected(keep.error());
  auto open = r->boolean(1);
  if (!open) return std::unexpected(open.error());
  return ApprovalsPrefs{*keep, *open};
}

ApprovalsPrefs load_approvals_prefs(const std::optional<std::filesystem::path>& data_dir) {
  // Answered whole on any error, so a good "keep" is dropped when "openInWindow" turns out bad.
  const ApprovalsPrefs defaults;
  auto value = read_prefs_file(data_dir, kApprovalsWindowFile);
  if (!value) return defaults;
  auto r = RecordReader::open(*value, "ApprovalsPrefs", {"keep", "openInWindow"}, 0, true);
  if (!r) return defaults;
  ApprovalsPrefs prefs;
  // An absent field isn't an error here: the member keeps the value the struct starts with.
  if (r->find(0)) {
    auto keep = read_keep(*r, 0);
    if (!keep) return defaults;
    prefs.keep = *keep;
  }
  if (r->find(1)) {
    auto open = r->boolean(1);
    if (!open) return defaults;
    prefs.open_in_window = *open;
  }
  return prefs;
}

std::map<std::string, FeedPrefs> load_feed_window_prefs(const std::optional<std::filesystem::path>& data_dir) {
  auto value = read_prefs_file(data_dir, kFeedWindowsFile);
  if (!value || !value->is_object()) return {};
  std::map<std::string, FeedPrefs> out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    auto prefs = read_feed_prefs(it.value());
    // One bad entry empties the whole map, including the entries already read.
    if (!prefs) return {};
    out.emplace(it.key(), *prefs);
  }
  return out;
}

}  // namespace vantrel
