// Process rows and the apps they belong to: names, the operating system's own
// processes, the local AI runtime, and the orders the monitor sorts apps in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collectors/signature/signature.hpp"
#include "platform/process_table.hpp"

namespace vantrel::collectors {

// One process as the monitor reports it.
struct ProcessRow {
  std::string name;
  std::optional<std::string> exe;
  std::optional<std::uint32_t> parent_pid;
  // Linux holds no process responsible for another; kept for the row's form.
  std::optional<std::uint32_t> responsible_pid;
  bool renderer = false;
  std::uint32_t renderer_client_id = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_read_bps = 0;
  std::uint64_t disk_write_bps = 0;
  std::uint64_t net_rx_bps = 0;
  std::uint64_t net_tx_bps = 0;
  std::uint32_t pid = 0;
  // Of the whole machine, 0 to 100.
  float cpu_percent = 0;
  bool critical = false;
  bool ai_runtime = false;
  bool other_user = false;
  // The checker's verdict on `exe`, once it has one.
  std::optional<Signature> signature;
};

// Bytes per second a process received and sent.
struct NetRate {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  friend bool operator==(const NetRate&, const NetRate&) = default;
};
using ProcessNetRates = std::unordered_map<std::uint32_t, NetRate>;

// One row per process of `list`, in its order. `elapsed_seconds` is the time
// since the table's previous refresh.
std::vector<ProcessRow> process_rows(std::span<const platform::ProcessEntry> list, const ProcessNetRates& net,
                                     unsigned logical_cpus, double elapsed_seconds, std::uint32_t own_uid);

// (now − before) / elapsed, rounded half away from zero; a counter that went
// down gives 0.
std::uint64_t bytes_per_second(std::uint64_t now, std::uint64_t before, double elapsed_seconds);

// The app a process belongs to, named from its executable path or its name.
std::string app_name_for(std::string_view name, const std::optional<std::string>& exe);
bool is_ollama_process(std::string_view name, const std::optional<std::string>& exe);
// One of the operating system's own processes, which actions must never end.
bool is_critical_process(std::string_view name, const std::optional<std::string>& exe);
// ASCII letters lower-cased and one trailing ".exe" removed.
std::string lower_without_exe(std::string_view text);

// A browser renderer and its client id, from a process's arguments.
struct RendererMark {
  bool renderer = false;
  std::uint32_t client_id = 0;
};
RendererMark renderer_mark(std::span<const std::string> args);

// How far an app's executables can be trusted, worst first in `worse_trust`.
enum class Trust { verified, unverified, invalid };
std::string_view trust_name(Trust trust);
// Moves `current` to the worse of it and what `verdict` says; unknown and
// unsupported verdicts say nothing.
void worsen_trust(std::optional<Trust>& current, const Signature& verdict);

// One app of a sample: its processes grouped under one name.
struct AppEntry {
  std::string id;
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_read_bps = 0;
  std::uint64_t disk_write_bps = 0;
  std::uint64_t net_rx_bps = 0;
  std::uint64_t net_tx_bps = 0;
  // Counted apart from `processes`, which a stored sample doesn't keep.
  std::uint64_t process_count = 0;
  bool is_self = false;
  bool critical = false;
  bool ai_runtime = false;
  // None while no executable of it was judged.
  std::optional<Trust> trust;
  std::vector<ProcessRow> processes;
};

// The sums the share order divides by; each at least the smallest positive
// normal double, so an idle machine divides by something.
struct ShareTotals {
  double cpu = 0;
  double memory = 0;
  double disk = 0;
  double network = 0;
};
ShareTotals share_totals(std::span<const AppEntry> apps);

// Stable sorts. Share order: the program's own entry first, then the largest
// of an app's four shares of the totals, then id. Load order: CPU then
// memory, descending. List order: load order, then id.
void sort_by_share(std::span<AppEntry> apps, const ShareTotals& totals);
void sort_by_load(std::span<AppEntry> apps);
void sort_for_list(std::span<AppEntry> apps);

}  // namespace vantrel::collectors
