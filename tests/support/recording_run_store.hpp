// A run store that keeps a copy of everything the executor hands it, and
// passes it on to another store when given one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipelines/store/parked_run.hpp"
#include "pipelines/store/run_store.hpp"

namespace vantrel::testing {

class RecordingRunStore final : public RunStore {
 public:
  explicit RecordingRunStore(std::shared_ptr<RunStore> inner = nullptr) : inner_(std::move(inner)) {}

  void record_run(const RunRecord& run) override;
  void park_run(const Parked& parked) override;
  void remove_parked_run(std::string_view run_id) override;

  std::vector<RunRecord> records() const;
  std::vector<RunRecord> finished() const;  // in the order the runs ended
  std::vector<Parked> parked() const;
  std::vector<std::string> removed() const;
  // Blocks (in real time, up to `limit`) until `count` runs have ended.
  bool wait_finished(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until `count` records have been handed over.
  bool wait_records(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<RunStore> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RunRecord> records_;
  std::vector<RunRecord> finished_;
  std::vector<Parked> parked_;
  std::vector<std::string> removed_;
};

}  // namespace vantrel::testing
