// Samples shaped like the sampler's: a machine and the 21 apps a history
// bucket keeps at most.
#pragma once

#include <string>

#include "collectors/snapshot.hpp"

namespace vantrel::bench {

inline collectors::MonitorSnapshot busy_bucket(std::uint64_t ts) {
  collectors::MonitorSnapshot s;
  s.timestamp_ms = ts;
  s.cpu = {.usage_percent = static_cast<float>(ts / 10'000 % 97), .unattributed_percent = 2.5f, .logical_cores = 16};
  s.memory = {.used_bytes = 8'000'000'000 + ts % 1'000'000'000, .total_bytes = 32'000'000'000,
              .swap_used_bytes = 1'000'000, .swap_total_bytes = 2'000'000'000};
  s.disk = {.read_bps = 123'456, .write_bps = 654'321};
  s.network.rx_bps = ts % 5'000'000;
  s.network.tx_bps = 20'000;
  s.process_count = 412;
  s.rest = {.app_count = 40, .process_count = 200, .cpu_percent = 3.5f, .memory_bytes = 900'000'000};
  for (int i = 0; i < 21; ++i) {
    collectors::AppEntry app;
    app.id = "app number " + std::to_string(i);
    app.name = "App Number " + std::to_string(i);
    app.cpu_percent = static_cast<float>(i) * 1.5f;
    app.memory_bytes = 100'000'000u * static_cast<unsigned>(i + 1);
    app.disk_read_bps = 1000;
    app.net_rx_bps = 2000;
    app.process_count = 3;
    app.is_self = i == 0;
    s.apps.push_back(std::move(app));
  }
  return s;
}

}  // namespace vantrel::bench
