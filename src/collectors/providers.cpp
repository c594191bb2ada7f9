/*
 * Turns the stored snapshot into the shapes that triggers read: whole-machine and per-app totals,
 * or the remote ends of matching apps. Both providers wake the sampler first and then answer from
 * what is already stored, so a request helps the next question rather than this one. They read
 * under the snapshot lock instead of copying the whole snapshot.
 */
#include "collectors/providers.hpp"

#include <variant>

#include "base/unicode.hpp"

namespace vantrel::collectors {

MachineSample machine_sample_of(const MonitorSnapshot& snapshot) {
  MachineSample out;
  out.memory_used = snapshot.memory.used_bytes;
  out.memory_total = snapshot.memory.total_bytes;
  out.disk = snapshot.disk.read_bps + snapshot.disk.write_bps;
  out.network = snapshot.network.rx_bps + snapshot.network.tx_bps;
  out.cpu = snapshot.cpu.usage_percent;
  out.apps.reserve(snapshot.apps.size());
  for (const auto& app : snapshot.apps) {
    MachineSampleApp a;
    a.name = app.name;
    for (const auto& row : app.processes) a.pids.push_back(row.pid);
    a.cpu = app.cpu_percent;
    a.memory = app.memory_bytes;
    a.disk = app.disk_read_bps + app.disk_write_bps;
    a.network = app.net_rx_bps + app.net_tx_bps;
    out.apps.push_back(std::move(a));
  }
  return out;
}

std::optional<MachineSample> machine_sample_provider(LatestSnapshot* latest, SamplerWake* wake, Clock& clock) {
  const std::uint64_t now = clock.now_ms();
  if (wake) wake_sampler(*wake, now);
  if (!latest) return std::nullopt;
  auto held = latest->snapshot.lock();
  if (held.poisoned() || !held->has_value()) return std::nullopt;
  const MonitorSnapshot& snapshot = **held;
  // The first test keeps the unsigned subtraction from wrapping when the sample's time is ahead of
  // now. With now at 200000, a sample from 140000 is exactly 60000 old and still given; one from
  // 139999 is not.
  if (snapshot.timestamp_ms < now && now - snapshot.timestamp_ms > kStaleSampleMs) return std::nullopt;
  return machine_sample_of(snapshot);
}

std::expected<std::vector<AppRemote>, std::string> connections_provider(LatestSnapshot* latest, SamplerWake* wake,
                                                                         Clock& clock, std::string_view query) {
  if (wake) wake_sampler(*wake, clock.now_ms());
  if (!latest) return std::unexpected(std::string(kNotMeasuredYet));
  std::vector<AppRemote> out;
  const std::string part = unicode_lower(trim_unicode_space(query));
  auto held = latest->snapshot.lock();
  if (held.poisoned()) return std::unexpected(std::string(kSnapshotPoisoned));
  if (!held->has_value()) return std::unexpected(std::string(kNotMeasuredYet));
  // An empty query would be found in every name, so it answers an empty list. It is checked after
  // the lock and the first sample, so those failures are reported even then.
  if (part.empty()) return out;
  const MonitorSnapshot& snapshot = **held;
  for (const auto& app : snapshot.apps) {
    if (unicode_lower(app.name).find(part) == std::string::npos) continue;
    auto entry = snapshot.connections.find(app.id);
    // Connections are looked up for chosen apps only, so a matching app may have no entry here.
    if (entry == snapshot.connections.end()) continue;
    if (const auto* unsupported = std::get_if<connections::ConnectionsUnsupported>(&entry->second)) {
      // One unsupported match fails the whole question and discards the remotes gathered so far.
      return std::unexpected(unsupported->reason);
    }
    for (const auto& remote : std::get<connections::ConnectionsOk>(entry->second).remotes) {
      if (remote.local) continue;
      out.push_back({app.name, remote.ip, remote.host, remote.place.country, remote.place.country_name,
                     remote.place.org, remote.place.asn});
    }
  }
  return out;
}

}  // namespace vantrel::collectors
