// Measuring a cache folder: dir_size over 100,000 files in 1,000 folders,
// with `du -sb` over the same tree first for comparison. Both walk a warm
// tree (one walk beforehand fills the kernel's caches); each figure is the
// median of five runs. The last line is the figure:
//   cache walk: <x> ms for 100,000 files
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "actions/caches.hpp"
#include "base/clock.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double timed_ms(F&& run) {
  const auto started = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/cache_walk_bench.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = fs::path(pattern) / "_cacache";
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / std::to_string(d / 100) / std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / std::to_string(f)) << "cached bytes " << f;
  }
  const std::string du = "du -sb '" + root.string() + "' > /dev/null";
  std::vector<double> du_ms, walk_ms;
  vantrel::actions::DirSize size;
  (void)std::system(du.c_str());
  for (int run = 0; run < kRuns; ++run) {
    du_ms.push_back(timed_ms([&] { (void)std::system(du.c_str()); }));
    walk_ms.push_back(timed_ms([&] {
      size = vantrel::actions::dir_size(root, std::chrono::seconds(60), vantrel::system_clock());
    }));
  }
  fs::remove_all(pattern);
  std::printf("walked %llu bytes%s\n", static_cast<unsigned long long>(size.bytes), size.truncated ? " (cut short)" : "");
  std::printf("du -sb: %.1f ms for 100,000 files\n", median(du_ms));
  std::printf("cache walk: %.1f ms for 100,000 files\n", median(walk_ms));
  return size.truncated ? 1 : 0;
}
