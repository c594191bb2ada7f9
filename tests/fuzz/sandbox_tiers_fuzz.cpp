// A script run as the runner runs it, by the built-in guest compiled and by
// the interpreter on the artifact it was compiled from: both give the same
// output, logs and failure sentence. The only room is the fuel budget, which
// the two tiers count within a few per cent of each other: a run that ends
// that close to the budget may stop on one tier and finish on the other.
#include <stdexcept>

#include "engine/engine.hpp"
#include "engine/guests.hpp"
#include "engine/run.hpp"
#include "fuzz_support.hpp"

using namespace vantrel;
using namespace vantrel::runner;

namespace {

// Small enough that the interpreter spends it well inside the fuzzer's
// second; the time limit is far past that, so it never decides a run.
constexpr Limits kTierLimits{600'000, 16, 20'000'000};
constexpr double kFuelTolerance = 0.05;

struct TwoTiers {
  GuestEngine compiled;
  GuestEngine interpreted;
};

const TwoTiers& two_tiers() {
  static const TwoTiers tiers = [] {
    auto compiled = build_engine();
    if (!compiled) throw std::runtime_error(compiled.error());
    auto plain = wasm::Module::load(compiled->engine, plain_guest_artifact());
    if (!plain) throw std::runtime_error("the plain guest doesn't load for the interpreter");
    GuestEngine interpreted{compiled->engine, std::move(*plain), compiled->files};
    return TwoTiers{std::move(*compiled), std::move(interpreted)};
  }();
  return tiers;
}

bool near_budget(const RunResult& result) {
  return static_cast<double>(result.fuel_used) >= (1.0 - 2 * kFuelTolerance) * static_cast<double>(kTierLimits.fuel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TwoTiers& tiers = two_tiers();
  FUZZ_CHECK(tiers.compiled.plain.compiled() && !tiers.interpreted.plain.compiled());
  const RunRequest request{std::string(fuzz::text_of(data, size)), nullptr, false, kTierLimits};
  RunResult compiled, interpreted;
  auto ran = wasm::run_on_native_stack(guest_stack_bytes, [&] {
    compiled = run_script(tiers.compiled, request, nullptr);
    interpreted = run_script(tiers.interpreted, request, nullptr);
    return 0;
  });
  FUZZ_CHECK(ran.has_value());
  FUZZ_CHECK(compiled.failure != FailureKind::time && interpreted.failure != FailureKind::time);
  // One tier out of fuel where the other went on: both must have been close
  // to the budget.
  if ((compiled.failure == FailureKind::fuel) != (interpreted.failure == FailureKind::fuel)) {
    FUZZ_CHECK(near_budget(compiled) && near_budget(interpreted));
    return 0;
  }
  FUZZ_CHECK(compiled.failure == interpreted.failure);
  FUZZ_CHECK(compiled.message == interpreted.message);
  FUZZ_CHECK(compiled.output == interpreted.output);
  if (compiled.failure == FailureKind::fuel) return 0;
  FUZZ_CHECK(compiled.logs == interpreted.logs);
  if (interpreted.fuel_used >= 1'000'000) {
    const double ratio = static_cast<double>(compiled.fuel_used) / static_cast<double>(interpreted.fuel_used);
    FUZZ_CHECK(ratio > 1.0 - kFuelTolerance && ratio < 1.0 + kFuelTolerance);
  }
  return 0;
}
