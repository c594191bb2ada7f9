// A pipelines database in a fresh temporary folder, for benchmarks that
// measure work against the real file. The folder goes when this does.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "pipelines/store/database.hpp"

namespace vantrel::bench {

class BenchFolder {
 public:
  BenchFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  // A detached writer (history's) may still be closing its database, and
  // SQLite then removes its -wal and -shm files beneath a removal walking the
  // folder: the walk is tried again rather than thrown out of.
  ~BenchFolder() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::error_code failed;
      std::filesystem::remove_all(path_, failed);
      if (!failed || !std::filesystem::exists(path_, failed)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Declared in this order so the database is closed before its folder goes.
struct BenchDatabase {
  BenchFolder folder;
  std::expected<OpenedDatabase, std::string> opened = open_pipelines_database(folder.path());
};

}  // namespace vantrel::bench
