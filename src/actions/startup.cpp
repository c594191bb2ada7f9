/*
 * Lists the programs that start at the user's login and switches one of them on or off. Two scans
 * feed the list: service unit files matched against the states systemctl prints, and desktop
 * entries in the autostart folders. They share one set of names already seen, so folder order
 * decides which copy of an item counts. The merged list is sorted and kept in Actions behind a
 * lock for a short while. Switching takes a label, validates it, and then either runs systemctl or
 * writes a changed entry to the user's own autostart folder.
 */
#include "actions/startup.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>

#include "actions/actions.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/run_program.hpp"

namespace vantrel::actions {
namespace {

namespace fs = std::filesystem;

// Counts the whole label, so an autostart id has at most 190 bytes left after the ten of
// "autostart:".
constexpr std::size_t kMaxLabelBytes = 200;
constexpr std::string_view kServiceSuffix = ".service";
constexpr std::string_view kDesktopSuffix = ".desktop";
// A user's folders hold a few dozen items; this bounds one that something filled.
constexpr std::size_t kMaxFolderItems = 2000;
constexpr std::size_t kMaxUnitFileBytes = 256 * 1024;

// The desktop's own plumbing, never offered: turning it off breaks the session.
constexpr std::string_view kNeverOffered[] = {"dbus",     "pipewire", "wireplumber", "pulseaudio", "gnome-",
                                              "org.gnome.", "plasma", "org.kde.",    "kde",        "xdg-",
                                              "at-spi",   "gvfs",     "systemd-"};

// The cast matters because isalnum is undefined for a negative char, which bytes above 127 can be.
// Neither "/" nor ":" passes, so an accepted id stays a single file name when it is joined to a
// folder.
bool label_char(char c, bool at_allowed) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || (at_allowed && c == '@');
}

// The app's own item is compared whole once its suffix is cut off, so "Vantrel.desktop" matches
// but "vantrel-sync.service" doesn't. The table entries match as prefixes instead: "kde" also
// covers "kdeconnect.desktop".
bool never_offered(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view suffix : {kServiceSuffix, kDesktopSuffix}) {
    if (lower.ends_with(suffix) && (lower.substr(0, lower.size() - suffix.size()) == "app.vantrel" ||
                                    lower.substr(0, lower.size() - suffix.size()) == "vantrel")) {
      return true;
    }
  }
  return std::any_of(std::begin(kNeverOffered), std::end(kNeverOffered),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The names of a folder's regular files (links followed) ending in `suffix`.
std::vector<std::string> folder_items(const fs::path& folder, std::string_view suffix) {
  // A folder that is missing or can't be opened sets `error` and gives an empty list; an error
  // part way keeps the names found so far. The cap counts matching names, and sorting comes after
  // it, so in an overfull folder the directory's own order decides which ones are kept.
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator() && names.size() < kMaxFolderItems; it.increment(error)) {
    std::string name = it->path().filename().native();
    std::error_code kind_error;
    if (name.size() > suffix.size() && name.ends_with(suffix) && it->is_regular_file(kind_error)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct UnitFile {
  bool installable = false;
  std::optional<std::string> exec_start;
};

// A file that can't be read comes back as not installable, which makes scan_units pass over it.
UnitFile read_unit_file(const fs::path& path) {
  UnitFile unit;
  auto text = read_file(path, kMaxUnitFileBytes);
  if (!text) return unit;
  for_each_unit_line(*text, [&](std::string_view section, std::string_view line) {
    // An empty line stands for a section header here, so an [Install] section counts even with no
    // settings under it.
    if (line.empty()) {
      if (section == "[Install]") unit.installable = true;
    } else if (section == "[Service]" && !unit.exec_start && line.starts_with("ExecStart=")) {
      // The first ExecStart= that yields a program wins; one that yields none leaves the field
      // unset, so a later line can still fill it.
      if (auto program = exec_start_program(line.substr(10))) unit.exec_start = *program;
    }
  });
  return unit;
}

// With no states, as when systemctl couldn't be run, this returns nothing, because a unit missing
// from `states` is skipped.
std::vector<StartupItem> scan_units(const StartupFolders& folders, const std::map<std::string, std::string>& states,
                                    std::set<std::string>& seen) {
  std::vector<StartupItem> items;
  for (const auto& [folder, all_users] : folders.units) {
    for (const auto& name : folder_items(folder, kServiceSuffix)) {
      // The first folder that has a unit decides it; templates are never items.
      if (!seen.insert(name).second || name.find('@') != std::string::npos) continue;
      if (!is_valid_launchd_label(name) || never_offered(name)) continue;
      auto state = states.find(name);
      // Other states, such as "static" or "masked", are left out because enable and disable
      // wouldn't simply flip them.
      if (state == states.end() || (state->second != "enabled" && state->second != "disabled")) continue;
      UnitFile unit = read_unit_file(folder / name);
      if (!unit.installable) continue;
      items.push_back({name, unit.exec_start ? base_name(*unit.exec_start) : name, all_users,
                       state->second == "enabled"});
    }
  }
  return items;
}

std::vector<StartupItem> scan_autostart(const StartupFolders& folders, std::set<std::string>& seen) {
  std::vector<StartupItem> items;
  for (const auto& [folder, all_users] : folders.autostart) {
    for (const auto& id : folder_items(folder, kDesktopSuffix)) {
      const std::string label = kAutostartPrefix + id;
      // The name is marked as seen before the checks below, so a user's entry hides the system one
      // of the same id even if it is then rejected itself.
      if (!seen.insert(label).second) continue;
      if (!is_valid_launchd_label(label) || never_offered(id)) continue;
      auto entry = platform::read_desktop_entry(folder / id);
      if (!entry || entry->get("Type").value_or("Application") != "Application") continue;
      // The label is shown when Exec is missing or names no program. Otherwise
      // Exec=/usr/bin/nextcloud with Name=Nextcloud shows as "nextcloud (Nextcloud)".
      std::string program = label;
      if (auto exec = entry->get("Exec")) {
        if (auto path = platform::exec_program(*exec)) {
          program = base_name(*path);
          if (auto name = entry->get("Name"); name && !name->empty() && *name != program) {
            program += " (" + *name + ")";
          }
        }
      }
      // Either key alone turns an entry off, which is why switch_autostart has to deal with both
      // when turning one on.
      const bool off = entry->flag("Hidden") || entry->get("X-GNOME-Autostart-enabled") == "false";
      items.push_back({label, std::move(program), all_users, !off});
    }
  }
  return items;
}

// Changes are written only to the user's folder. For an entry that so far exists only system-wide,
// this makes a full copy with the new Hidden value, and that copy then takes precedence over the
// original.
std::expected<void, std::string> switch_autostart(std::string_view id, bool on) {
  auto home = platform::config_home();
  if (!home) return std::unexpected(std::string(kAutostartWriteFailed) + "no home folder");
  const fs::path user_copy = *home / "autostart" / std::string(id);
  std::optional<fs::path> source;
  std::error_code error;
  // An existing user copy is the starting point, so whatever else the user changed in it is
  // carried over.
  if (fs::is_regular_file(user_copy, error)) {
    source = user_copy;
  } else {
    for (const auto& dir : platform::config_dirs()) {
      if (fs::is_regular_file(dir / "autostart" / std::string(id), error)) {
        source = dir / "autostart" / std::string(id);
        break;
      }
    }
  }
  if (!source) return std::unexpected(std::string(kNotAStartupItem));
  auto text = read_file(*source, platform::kMaxDesktopEntryBytes);
  if (!text) return std::unexpected(kAutostartWriteFailed + text.error());
  std::string changed = platform::with_desktop_key(*text, "Hidden", on ? "false" : "true");
  // GNOME's own switch would keep it off otherwise.
  if (on && platform::parse_desktop_entry(changed).get("X-GNOME-Autostart-enabled") == "false") {
    changed = platform::with_desktop_key(changed, "X-GNOME-Autostart-enabled", "true");
  }
  if (auto made = create_private_dirs(user_copy.parent_path()); !made) {
    return std::unexpected(kAutostartWriteFailed + made.error());
  }
  if (auto written = write_file_atomic(user_copy, changed); !written) {
    return std::unexpected(kAutostartWriteFailed + written.error());
  }
  return {};
}

}  // namespace

bool is_never_offered(std::string_view name) { return never_offered(name); }

// `section` keeps its brackets, as in "[Service]", and is empty for lines before the first header.
// Both views point into `text`, so a visitor that wants to keep them longer must copy them.
void for_each_unit_line(std::string_view text,
                        const std::function<void(std::string_view section, std::string_view line)>& visit) {
  std::string_view section;
  for (auto line : lines_of(text)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      section = line;
      visit(section, {});
      continue;
    }
    visit(section, line);
  }
}

// Prefixes can be stacked, so all leading ones are dropped: "-@/usr/bin/foo" becomes
// "/usr/bin/foo" before it is parsed.
std::optional<std::string> exec_start_program(std::string_view value) {
  // Prefixes that change how systemd runs the command, not which program.
  while (!value.empty() && std::string_view("-@:+!").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  return platform::exec_program(value);
}

// Takes systemd unit names and autostart labels, whatever the name suggests. Refusing a leading
// "-" keeps a label from being read as an option when it is passed to systemctl. Since ":" isn't a
// permitted character, a label holding one is valid only with the autostart prefix.
bool is_valid_launchd_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '.' || label.front() == '-') return false;
  if (label.starts_with(kAutostartPrefix)) {
    std::string_view id = label.substr(std::string_view(kAutostartPrefix).size());
    if (id.empty() || id.front() == '.' || id.front() == '-') return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return label_char(c, false); });
  }
  return label.size() > kServiceSuffix.size() && label.ends_with(kServiceSuffix) &&
         std::all_of(label.begin(), label.end(), [](char c) { return label_char(c, true); });
}

// The order is the precedence: both scans keep the first copy of a name, so the user's folders
// must come before the system ones.
StartupFolders startup_folders(const fs::path& home) {
  StartupFolders folders;
  folders.units = {{home / ".config/systemd/user", false}, {"/etc/systemd/user", true}, {"/usr/lib/systemd/user", true}};
  folders.autostart.emplace_back(home / ".config/autostart", false);
  for (const auto& dir : platform::config_dirs()) folders.autostart.emplace_back(dir / "autostart", true);
  return folders;
}

// Only the first two words of a line count: "foo.service enabled disabled" gives "foo.service" the
// state "enabled". Lines with fewer are ignored, and a repeated name takes its last state.
std::map<std::string, std::string> parse_unit_file_states(std::string_view listing) {
  std::map<std::string, std::string> states;
  for (auto line : lines_of(listing)) {
    std::vector<std::string_view> words;
    while (!line.empty() && words.size() < 2) {
      auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto end = line.find_first_of(" \t");
      words.push_back(line.substr(0, end));
      // The last word of a line has no blank after it, so the whole rest is removed; passing npos
      // to remove_prefix would be undefined.
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (words.size() == 2) states[std::string(words[0])] = std::string(words[1]);
  }
  return states;
}

std::vector<StartupItem> scan_startup_items(const StartupFolders& folders,
                                            const std::map<std::string, std::string>& unit_states) {
  std::set<std::string> seen;
  std::vector<StartupItem> items = scan_units(folders, unit_states, seen);
  for (auto& item : scan_autostart(folders, seen)) items.push_back(std::move(item));
  std::vector<std::pair<std::string, StartupItem>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) {
    // The key must be taken before the item is moved from on the next line. Keeping it beside the
    // item also means lowering each name once, not at every comparison.
    std::string key = unicode_lower(item.program);
    keyed.emplace_back(std::move(key), std::move(item));
  }
  // Being stable, the sort leaves items with the same program in scan order, units ahead of
  // autostart entries.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
  return items;
}

// The lock is held only to look at the kept list and later to store the new one, not while
// systemctl runs and folders are read. Two callers can therefore both scan, and the later one's
// list stays.
std::vector<StartupItem> startup_items(Actions& actions, const fs::path& home, Clock& clock) {
  {
    auto cache = actions.startup_cache.lock();
    if (!cache.poisoned() && *cache && clock.monotonic() - (*cache)->first < kStartupItemsKept) {
      return (*cache)->second;
    }
  }
  std::vector<StartupItem> items;
  try {
    std::map<std::string, std::string> states;
    auto listed = platform::run_program(kSystemctl, {"--user", "list-unit-files", "--type=service", "--no-legend"});
    // If systemctl can't be run, the states stay empty and the list holds autostart entries only.
    if (listed) states = parse_unit_file_states(listed->out);
    items = scan_startup_items(startup_folders(home), states);
  } catch (const std::exception&) {
    // An empty list after an exception is stored like any other, so the next scan waits until it
    // has expired.
    items.clear();
  }
  auto cache = actions.startup_cache.lock();
  if (!cache.poisoned()) *cache = std::pair(clock.monotonic(), items);
  return items;
}

// The label is checked before it reaches a path or a command line. For a unit, enable and disable
// change what happens at the next login; without --now they neither start nor stop the running
// service.
std::expected<void, std::string> set_startup_item_enabled(std::string_view label, bool on) {
  if (!is_valid_launchd_label(label)) return std::unexpected(std::string(kNotAStartupItem));
  if (label.starts_with(kAutostartPrefix)) {
    return switch_autostart(label.substr(std::string_view(kAutostartPrefix).size()), on);
  }
  auto ran = platform::run_program(kSystemctl, {"--user", on ? "enable" : "disable", std::string(label)});
  if (!ran) return std::unexpected(ran.error());
  // systemctl ran but failed, so its own error text, trimmed, becomes the end of the sentence the
  // user reads.
  if (!ran->success) return std::unexpected(kSystemctlRefused + std::string(trim_unicode_space(ran->err)));
  return {};
}

}  // namespace vantrel::actions
