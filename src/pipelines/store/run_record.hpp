// Runs and their steps as the executor keeps them, the user interface reads
// them and the runs and steps tables store them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel {

class Clock;
class PipelinesStore;
struct HistoryKey;

enum class RunStatus { running, waiting, succeeded, failed, rejected, expired, interrupted, cancelled };
enum class StepStatus { running, waiting, succeeded, failed, skipped, rejected, expired, interrupted, cancelled };

std::string_view run_status_name(RunStatus status);
std::string_view step_status_name(StepStatus status);
std::optional<RunStatus> parse_run_status(std::string_view text);
std::optional<StepStatus> parse_step_status(std::string_view text);

struct Example {
  std::string why;
  bool billed = false;
  bool described = false;
};

struct StepLog {
  std::string node_id;
  std::string type_id;
  std::string name;
  StepStatus status = StepStatus::running;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
  std::uint32_t attempts = 0;
  Json input;
  Json output;
  std::optional<std::string> error;
  std::optional<std::string> port;
  // Kept only in memory, in JSON and in parked state.
  std::optional<std::uint64_t> retry_at;
  std::optional<Example> example;
  std::vector<std::string> used_examples;
  std::optional<std::string> test_note;
  bool offer_example = false;
};

struct RunRecord {
  std::string id;
  std::string workflow_id;
  std::string trigger_node_id;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
  RunStatus status = RunStatus::running;
  std::vector<StepLog> steps;
};

// Appends the record's compact JSON, members in declared order and absent
// optional ones left out. Written straight to text: the record goes to the
// page after every save of a run.
void serialize_run_record(const RunRecord& run, std::string& out);
std::string run_record_json(const RunRecord& run);
// One step's compact JSON, as inside a run record.
void serialize_step_log(const StepLog& step, std::string& out);
std::expected<StepLog, std::string> read_step_log(const Json& value);
std::expected<RunRecord, std::string> read_run_record(const Json& value);

// The rows of runs still being recorded as the last committed save wrote
// them, so a later save of the run writes only the rows that changed. Used
// only under the store lock.
struct WrittenRun {
  RunStatus status = RunStatus::running;
  std::optional<std::uint64_t> finished_at;
  std::vector<StepLog> steps;
  // The store's stamp (StoreStamp) once the save committed: while it stands,
  // nothing else has written and the rows are as the save left them.
  std::uint64_t generation = 0;
  std::int64_t changes = -1;
};
struct WrittenSteps {
  std::map<std::string, WrittenRun, std::less<>> runs;
};

// Writes the run and its steps in one transaction, values sealed. Without
// `written` every row is written; with it, rows the tables already hold as
// they are now are left alone. The caller holds the store lock.
sql::Status save_run(sql::Database& db, const HistoryKey* key, const RunRecord& run, WrittenSteps* written = nullptr);

inline constexpr std::uint64_t kHistoryKeepDays = 30;
inline constexpr std::int64_t kHistoryKeepRuns = 300;

// What a save hands its listener: the record and, when the save knows it,
// which of its steps are, in everything the record shows, as the run's
// previous save left them (by index). A record heard alone knows nothing of
// before.
struct SavedRun {
  SavedRun(const RunRecord& record) : run(record) {}  // NOLINT(google-explicit-constructor)
  SavedRun(const RunRecord& record, const std::vector<bool>& same) : run(record), unchanged(&same) {}
  operator const RunRecord&() const { return run; }  // NOLINT(google-explicit-constructor)

  const RunRecord& run;
  const std::vector<bool>* unchanged = nullptr;
};
using RunSavedListener = std::function<void(const SavedRun&)>;

// Saves the run (and, once it has finished, trims its pipeline's history),
// then always hands the record to the listener; with `written`, the steps
// the save found as they were. Failures are diagnostics.
void record_run(PipelinesStore& store, const RunRecord& run, const Clock& clock, const RunSavedListener& on_run_saved,
                WrittenSteps* written = nullptr);

}  // namespace vantrel
