// A WebAssembly module through the runner's decoder, validator and
// translator, with the settings the sandbox uses. A module that passes is
// loaded, instantiated under a small memory limit and each exported function
// run with zero arguments and a small fuel budget: no crash, no run past its
// fuel, no memory past the limit.
#include <vector>

#include "fuzz_support.hpp"
#include "wasm/wasm.hpp"

using namespace vantrel;
using namespace vantrel::wasm;

namespace {

constexpr std::uint64_t kFuel = 20'000;
constexpr std::uint64_t kMemoryLimit = 4u << 20;

Value zero_of(ValType type) { return Value::from_bits(type, 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EngineConfig config;
  config.consume_fuel = true;
  config.epoch_interruption = true;
  config.memory_reservation_for_growth = 0;
  static const Engine engine = *Engine::create(config);
  auto artifact = precompile(config, std::span<const std::uint8_t>(data, size));
  if (!artifact) {
    FUZZ_CHECK(!artifact.error().message.empty());
    return 0;
  }
  auto module = Module::load(engine, *artifact);
  FUZZ_CHECK(module);
  if (!module->imports().empty()) return 0;

  Store store(engine);
  MemoryLimiter limiter(kMemoryLimit);
  store.set_limiter(&limiter);
  store.set_epoch_deadline(1'000'000);
  FUZZ_CHECK(store.set_fuel(kFuel));
  auto instance = Linker().instantiate(store, *module);
  if (!instance) return 0;
  for (const ExportInfo& exported : module->exports()) {
    if (exported.kind == ExternKind::memory) {
      if (auto memory = instance->memory(exported.name)) FUZZ_CHECK(memory->size() <= kMemoryLimit);
    }
    if (exported.kind != ExternKind::func) continue;
    auto func = instance->func(exported.name);
    FUZZ_CHECK(func);
    std::vector<Value> args;
    for (ValType type : func->type().params) args.push_back(zero_of(type));
    FUZZ_CHECK(store.set_fuel(kFuel));
    auto results = func->call(store, args);
    if (results) FUZZ_CHECK(results->size() == func->type().results.size());
    auto left = store.fuel();
    FUZZ_CHECK(left && *left <= kFuel);
  }
  return 0;
}
