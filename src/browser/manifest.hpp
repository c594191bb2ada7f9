// The native-messaging host manifest that lets Chrome and Chromium start the
// program in host mode, and the companion extension's files beside the program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel::browser {

inline constexpr char kOlderHostName[] = "com.tessik.tabs";
inline constexpr char kChromeFolderMissing[] = "Chrome's settings folder wasn't found. Open Chrome once, then try again.";
inline constexpr char kBrowserTabsUnsupported[] = "Browser tabs aren't available on this OS yet.";
inline constexpr char kCantRemoveConnection[] = "can't remove the Chrome connection: ";
inline constexpr char kExtensionFilesMissing[] = "The extension's files weren't found.";
inline constexpr char kExtensionFolder[] = "browser-extension/chrome";

struct ManifestState {
  enum class Kind { installed, other_copy, not_installed, chrome_missing, unsupported };
  Kind kind = Kind::unsupported;
  // Of another copy's manifest: its "path", or empty.
  std::string path;
  friend bool operator==(const ManifestState&, const ManifestState&) = default;
};

// {"state": …} with "path" only for another copy's manifest.
OrderedJson manifest_state_object(const ManifestState& state);
std::string manifest_state_json(const ManifestState& state);

// The settings folders of Chrome and of Chromium under the user's
// configuration folder, in that order; none without a home.
std::optional<std::vector<std::filesystem::path>> browser_folders();

// Where the manifest of `host` lies in a browser's settings folder.
std::filesystem::path manifest_file(const std::filesystem::path& browser_folder, std::string_view host);

// The manifest's text for `program`, two-space indented, no final line feed.
std::string manifest_json(const std::filesystem::path& program);

// The executable a manifest names, or why it can't be found.
using ProgramPath = std::expected<std::filesystem::path, std::string>;

// The running program, when its path is UTF-8 (a manifest is JSON text).
ProgramPath manifest_program();

ManifestState host_manifest_state(const ProgramPath& program);

// Writes the manifest into every browser folder there is; the state afterwards.
std::expected<ManifestState, std::string> connect_browsers(const ProgramPath& program);
// Removes this and the older manifest from every browser folder.
std::expected<ManifestState, std::string> disconnect_browsers(const ProgramPath& program);

// The extension's folder beside `program`, while its manifest.json is there.
std::optional<std::filesystem::path> extension_folder(const ProgramPath& program);

}  // namespace vantrel::browser
