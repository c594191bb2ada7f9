// How the executor records runs: every change of a run, and the parking of a
// run that waits. The one real implementation writes to the pipelines store
// and then tells the run-saved listener.
#pragma once

#include <memory>
#include <string_view>

#include "pipelines/store/run_record.hpp"

namespace vantrel {

class Clock;
class PipelinesStore;
struct Parked;

class RunStore {
 public:
  virtual ~RunStore() = default;
  virtual void record_run(const RunRecord& run) = 0;
  virtual void park_run(const Parked& parked) = 0;
  virtual void remove_parked_run(std::string_view run_id) = 0;
};

class PipelinesRunStore final : public RunStore {
 public:
  PipelinesRunStore(std::shared_ptr<PipelinesStore> store, RunSavedListener on_run_saved, const Clock& clock)
      : store_(std::move(store)), on_run_saved_(std::move(on_run_saved)), clock_(clock) {}

  void record_run(const RunRecord& run) override;
  void park_run(const Parked& parked) override;
  void remove_parked_run(std::string_view run_id) override;

 private:
  std::shared_ptr<PipelinesStore> store_;
  RunSavedListener on_run_saved_;
  const Clock& clock_;
  WrittenSteps written_;  // used under the store lock only
};

}  // namespace vantrel
