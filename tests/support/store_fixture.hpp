// An open pipelines store in a private folder, with or without a history key.
#pragma once

#include <memory>

#include "pipelines/store/store.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {

class StoreFixture {
 public:
  explicit StoreFixture(bool with_key = true);

  const std::filesystem::path& dir() const { return dir_.path(); }
  const HistoryKey& key() const { return key_; }
  PipelinesStore& store() const { return *store_; }
  std::shared_ptr<PipelinesStore> shared() const { return store_; }
  // Holds the store lock for the caller's statements.
  PipelinesStore::Access access() const;

 private:
  TempDir dir_;
  HistoryKey key_;
  std::shared_ptr<PipelinesStore> store_;
};

}  // namespace vantrel::testing
