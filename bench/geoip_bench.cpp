// GeoIP lookups as the connection lookups make them, on the shipped
// databases: the first answer for an address straight from the files, then
// remembered answers. The last line is the figure:
//   cached GeoIP lookups: <n> per second
#include <x86intrin.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "connections/geoip.hpp"

namespace {

using namespace vantrel::connections;
using Clock = std::chrono::steady_clock;

// Public addresses: random IPv4 outside the local classes, and IPv6 in 2000::/3.
std::vector<IpAddress> addresses(std::size_t v4, std::size_t v6) {
  std::mt19937_64 random(18);
  std::vector<IpAddress> out;
  while (out.size() < v4) {
    IpAddress ip;
    auto bits = random();
    for (int i = 0; i < 4; ++i) ip.bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    if (!is_local_scope(ip) && ip.bytes[0] < 224 && ip.bytes[0] != 0) out.push_back(ip);
  }
  for (std::size_t i = 0; i < v6; ++i) {
    IpAddress ip;
    ip.v6 = true;
    auto high = random();
    auto low = random();
    for (int b = 0; b < 8; ++b) ip.bytes[b] = static_cast<std::uint8_t>(high >> (8 * b));
    for (int b = 0; b < 8; ++b) ip.bytes[8 + b] = static_cast<std::uint8_t>(low >> (8 * b));
    ip.bytes[0] = static_cast<std::uint8_t>(0x20 | (ip.bytes[0] & 0x1f));
    out.push_back(ip);
  }
  return out;
}

}  // namespace

int main() {
  auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  auto folder = find_geoip_folder(here.parent_path());
  if (!folder) {
    std::fprintf(stderr, "geoip_bench: no GeoIP databases beside %s\n", here.parent_path().c_str());
    return 1;
  }
  GeoLookup geo(*folder);
  if (!geo.available()) return 1;
  // As many distinct addresses as the memory keeps.
  auto list = addresses(3000, 1000);

  // Straight from the files: both databases and the decoding of their records.
  std::size_t placed = 0;
  auto t0 = Clock::now();
  auto c0 = __rdtsc();
  for (int round = 0; round < 5; ++round) {
    for (const auto& ip : list) placed += geo.place_uncached(ip).asn.has_value();
  }
  auto c1 = __rdtsc();
  auto t1 = Clock::now();
  const double uncached = 5.0 * static_cast<double>(list.size());
  std::printf("addresses: %zu (%zu with a network owner)\n", list.size(), placed / 5);
  std::printf("uncached lookups (country and network owner): %.0f ns, %.0f cycles each\n",
              std::chrono::duration<double, std::nano>(t1 - t0).count() / uncached,
              static_cast<double>(c1 - c0) / uncached);

  for (const auto& ip : list) (void)geo.place(ip);
  constexpr int kRounds = 500;
  std::size_t found = 0;
  auto t2 = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& ip : list) found += geo.place(ip).country.has_value();
  }
  auto t3 = Clock::now();
  const double lookups = static_cast<double>(kRounds) * static_cast<double>(list.size());
  const double seconds = std::chrono::duration<double>(t3 - t2).count();
  std::printf("cached: %.0f ns each (%zu with a country)\n", seconds * 1e9 / lookups, found / kRounds);
  std::printf("cached GeoIP lookups: %.0f per second\n", lookups / seconds);
  return 0;
}
