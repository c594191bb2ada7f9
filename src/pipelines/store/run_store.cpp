/*
 * Hands the executor's recording and parking calls to one pipelines store, with one memory of
 * written rows shared by every save of a run.
 */
#include "pipelines/store/run_store.hpp"

#include "pipelines/store/parked_run.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {

void PipelinesRunStore::record_run(const RunRecord& run) { vantrel::record_run(*store_, run, clock_, on_run_saved_, &written_); }

void PipelinesRunStore::park_run(const Parked& parked) { vantrel::park_run(*store_, parked, clock_); }

void PipelinesRunStore::remove_parked_run(std::string_view run_id) { vantrel::remove_parked_run(*store_, run_id); }

}  // namespace vantrel
