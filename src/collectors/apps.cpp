/*
 * Turns process table entries into rows and holds the rules for naming, tagging and ordering apps.
 * process_rows scales the CPU load, makes rates from byte counters and asks the tests in this
 * namespace which rows are renderers, critical or the AI runtime. Those tests work from a
 * process's name, path and arguments, and no state is kept between calls. The share order takes
 * two steps, since share_totals must first sum the same apps that sort_by_share then ranks; the
 * load and list orders compare entries directly.
 */
#include "collectors/apps.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::collectors {
namespace {

// Executables whose app has a better-known name, by lower-cased file name
// without ".exe".
constexpr std::pair<std::string_view, std::string_view> kKnownApps[] = {
    {"brave", "Brave"},
    {"chrome", "Google Chrome"},
    {"code", "Visual Studio Code"},
    {"discord", "Discord"},
    {"explorer", "File Explorer"},
    {"firefox", "Firefox"},
    {"ms-teams", "Microsoft Teams"},
    {"msedge", "Microsoft Edge"},
    {"msedgewebview2", "Edge WebView2"},
    {"onedrive", "OneDrive"},
    {"opera", "Opera"},
    {"slack", "Slack"},
    {"spotify", "Spotify"},
    {"svchost", "Service Host"},
    {"teams", "Microsoft Teams"},
};

// Processes of the system and the desktop session: ending one logs the user
// out, silences the computer, locks away its secrets or stops it.
constexpr std::string_view kCriticalNames[] = {
    // the system
    "systemd", "init", "kthreadd", "dbus-daemon", "dbus-broker", "polkitd", "NetworkManager",
    // display servers and login managers
    "Xorg", "Xwayland", "Xvfb", "gdm", "sddm", "lightdm",
    // desktop sessions and their window managers
    "gnome-shell", "gnome-session-binary", "kwin_wayland", "kwin_x11", "plasmashell", "ksmserver", "kded5", "kded6",
    "xfce4-session", "xfwm4", "cinnamon", "mate-session",
    // sound, secrets, accessibility, portals, input methods and file access
    "pipewire", "pipewire-pulse", "wireplumber", "pulseaudio", "gnome-keyring-daemon", "at-spi-bus-launcher",
    "at-spi2-registryd", "xdg-document-portal", "xdg-permission-store", "ibus-daemon", "fcitx5", "gvfsd",
};
// Every process whose name starts so: systemd's helpers and the desktop portals.
constexpr std::string_view kCriticalPrefixes[] = {"systemd-", "xdg-desktop-portal"};
// When the path is known, is_critical_process accepts a listed name only under one of these, so a
// program called "init" in a home folder doesn't pass.
constexpr std::string_view kSystemPrefixes[] = {"/usr/", "/sbin/", "/bin/", "/lib/"};

// pid 1 and the kernel's thread starter; the kernel's threads are its children.
constexpr std::uint32_t kInitPid = 1;
constexpr std::uint32_t kKernelThreadsPid = 2;

// Compared with the output of lower_without_exe, so entries here and in kOllamaFolders must be
// lower case and without ".exe".
constexpr std::string_view kOllamaNames[] = {"ollama", "ollama app", "llama-server", "ollama runner",
                                             "ollama_llama_server"};
constexpr std::string_view kOllamaFolders[] = {"ollama.app", "ollama"};

constexpr std::string_view kHelper = " Helper";
constexpr std::string_view kBundle = ".app";
constexpr std::string_view kExe = ".exe";
constexpr std::string_view kRendererType = "--type=renderer";
constexpr std::string_view kRendererClient = "--renderer-client-id=";

// Splits at both kinds of slash and drops empty parts, so "/usr//bin/" gives "usr" and "bin". The
// parts point into `path` and must not outlive its text.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto cut = path.find_first_of("/\\");
    auto part = path.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

// "Slack Helper (GPU)" gives "Slack". Text that starts with " Helper" is kept whole, so the name
// doesn't come out empty.
std::string_view before_helper(std::string_view text) {
  auto at = text.find(kHelper);
  return (at == std::string_view::npos || at == 0) ? text : text.substr(0, at);
}

std::optional<std::string_view> known_app(std::string_view executable) {
  auto key = unicode_lower(executable);
  for (const auto& [exe, app] : kKnownApps) {
    if (exe == key) return app;
  }
  return std::nullopt;
}

bool ends_with_exe_any_case(std::string_view part) {
  return part.size() >= kExe.size() && ascii_lower(part.substr(part.size() - kExe.size())) == kExe;
}

// A 32-bit decimal after an optional "+"; nothing else.
std::optional<std::uint32_t> parse_client_id(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here; a second one, or a minus, makes it
  // fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "4294967296" sets `ec`, while "12x" parses as 12 and shows only by
  // where the parse stopped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// IEEE 754 total order as a signed integer key.
std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // A negative float's bits grow with its magnitude, so all but the sign bit are flipped: -2.0
  // then ranks below -1.0, and -0.0 gets key -1, just below the 0 of +0.0. Not-a-number gets a
  // fixed place too, which keeps the sorts' comparison consistent where a plain < would not.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Higher load first; 0 when equal.
int compare_load(const AppEntry& a, const AppEntry& b) {
  auto ka = total_order_key(a.cpu_percent);
  auto kb = total_order_key(b.cpu_percent);
  if (ka != kb) return ka > kb ? -1 : 1;
  if (a.memory_bytes != b.memory_bytes) return a.memory_bytes > b.memory_bytes ? -1 : 1;
  return 0;
}

constexpr double kSmallestNormal = std::numeric_limits<double>::min();

}  // namespace

// 5000 after 2000 in 2 seconds gives 1500. With no time elapsed, an unchanged counter gives 0/0,
// which the negated test turns into 0, and a grown one gives infinity, which ends at the maximum.
std::uint64_t bytes_per_second(std::uint64_t now, std::uint64_t before, double elapsed_seconds) {
  double rate = static_cast<double>(now >= before ? now - before : 0) / elapsed_seconds;
  if (!(rate >= 0)) return 0;
  rate = std::round(rate);
  // The literal becomes 2^64 as a double, so a rate below it fits the cast, which would be
  // undefined beyond the range.
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

std::string lower_without_exe(std::string_view text) {
  auto lower = ascii_lower(text);
  if (lower.ends_with(kExe)) lower.resize(lower.size() - kExe.size());
  return lower;
}

// Tries the outermost ".app" folder, then a file name ending in ".exe", then a bare file name from
// kKnownApps, and last the process's own name. So "/usr/bin/firefox" gives "Firefox", while an
// unlisted "/usr/bin/foo" gives `name`, not "foo".
std::string app_name_for(std::string_view name, const std::optional<std::string>& exe) {
  if (exe && !exe->empty()) {
    auto parts = path_parts(*exe);
    // An app bundle nested inside another one is named after the outermost.
    for (auto part : parts) {
      if (part.size() < kBundle.size() || !part.ends_with(kBundle)) continue;
      // A folder called just ".app" would give an empty name, so the search for bundles ends and
      // the file name decides.
      if (part == kBundle) break;
      return std::string(before_helper(part.substr(0, part.size() - kBundle.size())));
    }
    if (!parts.empty()) {
      auto last = parts.back();
      if (last.size() > kExe.size() && ends_with_exe_any_case(last)) {
        auto stem = last.substr(0, last.size() - kExe.size());
        return std::string(known_app(stem).value_or(stem));
      }
      // Linux executables carry no ".exe": the same names identify them bare.
      if (auto app = known_app(last)) return std::string(*app);
    }
  }
  return std::string(before_helper(name));
}

// Needs both a listed name and a listed path part, because a name such as "llama-server" alone
// could belong to another program. The file name counts as a part, so "/usr/local/bin/ollama"
// passes.
bool is_ollama_process(std::string_view name, const std::optional<std::string>& exe) {
  auto lowered = lower_without_exe(name);
  if (std::find(std::begin(kOllamaNames), std::end(kOllamaNames), lowered) == std::end(kOllamaNames)) return false;
  if (!exe || exe->empty()) return false;
  for (auto part : path_parts(*exe)) {
    auto folder = lower_without_exe(part);
    if (std::find(std::begin(kOllamaFolders), std::end(kOllamaFolders), folder) != std::end(kOllamaFolders)) {
      return true;
    }
  }
  return false;
}

bool is_critical_process(std::string_view name, const std::optional<std::string>& exe) {
  bool listed = std::any_of(std::begin(kCriticalPrefixes), std::end(kCriticalPrefixes),
                            [&](std::string_view prefix) { return name.starts_with(prefix); }) ||
                std::find(std::begin(kCriticalNames), std::end(kCriticalNames), name) != std::end(kCriticalNames);
  if (!listed) return false;
  // Without a path only the name can decide, and the process counts as critical.
  if (!exe || exe->empty()) return true;
  return std::any_of(std::begin(kSystemPrefixes), std::end(kSystemPrefixes),
                     [&](std::string_view prefix) { return exe->starts_with(prefix); });
}

// Both arguments are needed, in either order; otherwise the mark is empty and its id 0. When the
// id is given twice the last one wins, and a last one such as "12x" discards the earlier.
RendererMark renderer_mark(std::span<const std::string> args) {
  bool typed = false;
  std::optional<std::uint32_t> client;
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) continue;
    if (arg == kRendererType) typed = true;
    if (arg.size() > kRendererClient.size() && arg.starts_with(kRendererClient)) {
      client = parse_client_id(std::string_view(arg).substr(kRendererClient.size()));
    }
  }
  if (!typed || !client) return {};
  return {true, *client};
}

std::vector<ProcessRow> process_rows(std::span<const platform::ProcessEntry> list, const ProcessNetRates& net,
                                     unsigned logical_cpus, double elapsed_seconds, std::uint32_t own_uid) {
  const auto first_person_uid = static_cast<std::int64_t>(platform::uid_min());
  std::vector<ProcessRow> rows;
  rows.reserve(list.size());
  for (const auto& entry : list) {
    ProcessRow row;
    row.pid = entry.pid;
    row.parent_pid = entry.parent_pid;
    row.memory_bytes = entry.memory_bytes;
    row.name = to_valid_utf8(entry.name);
    if (entry.exe) row.exe = to_valid_utf8(*entry.exe);
    // The row's load is a share of the whole machine: 200 on 8 logical CPUs becomes 25.
    // `logical_cpus` must not be 0.
    row.cpu_percent = entry.cpu_percent / static_cast<float>(logical_cpus);
    row.disk_read_bps = bytes_per_second(entry.read_bytes, entry.previous_read_bytes, elapsed_seconds);
    row.disk_write_bps = bytes_per_second(entry.written_bytes, entry.previous_written_bytes, elapsed_seconds);
    if (auto it = net.find(entry.pid); it != net.end()) {
      row.net_rx_bps = it->second.rx_bps;
      row.net_tx_bps = it->second.tx_bps;
    }
    if (entry.uid) {
      // Accounts below uid_min don't count as another user, even when they differ from `own_uid`.
      // An entry without a uid leaves the flag false.
      row.other_user = *entry.uid != own_uid && static_cast<std::int32_t>(*entry.uid) >= first_person_uid;
    }
    auto mark = renderer_mark(entry.args);
    row.renderer = mark.renderer;
    row.renderer_client_id = mark.client_id;
    // The tests see the path only when it is text as it stands.
    static const std::optional<std::string> kNoPath;
    // A path with invalid bytes counts as no path here: a listed critical name is then critical,
    // and the AI runtime test fails. row.exe still holds the repaired text.
    const auto& exe_text = entry.exe && is_valid_utf8(*entry.exe) ? entry.exe : kNoPath;
    row.critical = is_critical_process(row.name, exe_text) || entry.pid == kInitPid ||
                   entry.pid == kKernelThreadsPid || entry.parent_pid == kKernelThreadsPid;
    row.ai_runtime = is_ollama_process(row.name, exe_text);
    rows.push_back(std::move(row));
  }
  return rows;
}

ShareTotals share_totals(std::span<const AppEntry> apps) {
  ShareTotals t;
  for (const auto& a : apps) {
    t.cpu += a.cpu_percent;
    t.memory += static_cast<double>(a.memory_bytes);
    t.disk += static_cast<double>(a.disk_read_bps) + static_cast<double>(a.disk_write_bps);
    t.network += static_cast<double>(a.net_rx_bps) + static_cast<double>(a.net_tx_bps);
  }
  for (double* sum : {&t.cpu, &t.memory, &t.disk, &t.network}) *sum = std::max(*sum, kSmallestNormal);
  return t;
}

void sort_by_share(std::span<AppEntry> apps, const ShareTotals& totals) {
  // An app with 10 of 40 CPU points and 3 of 4 GB scores max(0.25, 0.75) = 0.75, so heavy use of
  // one resource is enough to rank high. fmax passes over a not-a-number share as long as another
  // is a number.
  auto score = [&](const AppEntry& a) {
    double cpu = a.cpu_percent / totals.cpu;
    double memory = static_cast<double>(a.memory_bytes) / totals.memory;
    double disk = (static_cast<double>(a.disk_read_bps) + static_cast<double>(a.disk_write_bps)) / totals.disk;
    double network = (static_cast<double>(a.net_rx_bps) + static_cast<double>(a.net_tx_bps)) / totals.network;
    return std::fmax(std::fmax(cpu, memory), std::fmax(disk, network));
  };
  std::stable_sort(apps.begin(), apps.end(), [&](const AppEntry& a, const AppEntry& b) {
    if (a.is_self != b.is_self) return a.is_self;
    double sa = score(a);
    double sb = score(b);
    if (sa != sb) return sa > sb;
    return a.id < b.id;
  });
}

std::string_view trust_name(Trust trust) {
  switch (trust) {
    case Trust::verified: return "verified";
    case Trust::unverified: return "unverified";
    case Trust::invalid: return "invalid";
  }
  return "invalid";
}

void worsen_trust(std::optional<Trust>& current, const Signature& verdict) {
  std::optional<Trust> said;
  switch (verdict.status) {
    case Signature::Status::verified: said = Trust::verified; break;
    case Signature::Status::adhoc:
    case Signature::Status::unsigned_: said = Trust::unverified; break;
    case Signature::Status::invalid: said = Trust::invalid; break;
    case Signature::Status::unknown:
    case Signature::Status::unsupported: break;
  }
  // Relies on Trust being declared from best to worst. Verified, then ad hoc, then verified again
  // ends as unverified: a later good verdict doesn't lift it.
  if (said && (!current || *said > *current)) current = said;
}

// Equal loads keep the order they came in, so the result depends on any earlier sort;
// sort_for_list settles them by id instead.
void sort_by_load(std::span<AppEntry> apps) {
  std::stable_sort(apps.begin(), apps.end(),
                   [](const AppEntry& a, const AppEntry& b) { return compare_load(a, b) < 0; });
}

void sort_for_list(std::span<AppEntry> apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const AppEntry& a, const AppEntry& b) {
    int order = compare_load(a, b);
    return order != 0 ? order < 0 : a.id < b.id;
  });
}

}  // namespace vantrel::collectors
