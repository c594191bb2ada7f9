/*
 * Performs one run and gathers its result. host is declared before the store that points to it, so
 * it also outlives the store on an early exit, and the ticker's scope covers just the guest call.
 */
#include "engine/run.hpp"

#include <chrono>

namespace vantrel::runner {

RunResult run_script(const GuestEngine& engine, const RunRequest& request, FileReader* reader) {
  auto start = std::chrono::steady_clock::now();
  HostState host(memory_limit_bytes(request.limits.memory_mb), reader);
  auto store = make_run_store(engine, host, request.limits);
  std::expected<GuestOutcome, wasm::Error> outcome;
  {
    EpochTicker ticker(engine.engine);
    outcome = run_guest(engine, *store, request.files, request.source, request.input, request.limits);
  }
  RunResult result;
  // Fuel has to be read while the store still exists.
  result.fuel_used = fuel_used(*store, request.limits);
  result.logs = std::move(host.logs);
  bool memory_hit = host.limiter.hit();
  store.reset();
  if (outcome) {
    // A failed run's output is JSON null.
    result.output = outcome->output.value_or(nullptr);
    result.failure = outcome->failure;
    result.message = std::move(outcome->message);
  } else {
    Classified why = classify_failure(outcome.error(), memory_hit);
    result.failure = why.kind;
    result.message = failure_message(why.kind, request.limits, why.text);
  }
  // Taken after the store is gone, so freeing the guest's memory counts as part of the run.
  auto elapsed = std::chrono::steady_clock::now() - start;
  result.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return result;
}

}  // namespace vantrel::runner
