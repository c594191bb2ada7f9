// A pipelines database in a fresh temporary folder, for benchmarks that
// measure work against the real file. The folder goes when this does.
#pragma once

#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <string>

#include "pipelines/store/database.hpp"

namespace vantrel::bench {

class BenchFolder {
 public:
  BenchFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~BenchFolder() { std::filesystem::remove_all(path_); }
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
