// The update manifest (latest.json) the endpoint serves.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Descriptions that follow "The update check failed: ".
inline constexpr char kManifestUnreadable[] = "the update information isn't in a form Vantrel can read ({}).";
inline constexpr char kNoPlatformEntry[] = "the update information has no download for {}.";
inline constexpr char kDownloadNotHttps[] = "the update's download address isn't an https address.";

// What installing a found version needs.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "YYYY-MM-DD" of the manifest's pub_date
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// The manifest's update for `platform` ("linux-x86_64"), or none when its
// version is not newer than `current`. The platform's entry is looked up only
// for a newer version.
std::expected<std::optional<PendingUpdate>, std::string> read_update_manifest(std::string_view text,
                                                                              std::string_view platform,
                                                                              std::string_view current);

}  // namespace vantrel
