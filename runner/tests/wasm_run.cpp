// Test helper for the differential tests: loads a precompiled module, calls
// each exported function that takes no parameters, in export order, and
// prints one line per call. --format exact prints float bits; --format wabt
// prints what wasm-interp --run-all-exports prints for the same results.
#include "wasm/wasm.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

using namespace vantrel::wasm;

namespace {

// The three ways an indirect call can fail share the word "indirect", so the output does not tell
// them apart. The "?" is reached only by a kind the switch does not list.
std::string trap_name(TrapKind kind) {
  switch (kind) {
    case TrapKind::stack_overflow: return "stack";
    case TrapKind::interrupt: return "interrupt";
    case TrapKind::out_of_fuel: return "fuel";
    case TrapKind::unreachable: return "unreachable";
    case TrapKind::memory_out_of_bounds: return "memory";
    case TrapKind::integer_divide_by_zero: return "divide";
    case TrapKind::integer_overflow: return "overflow";
    case TrapKind::invalid_conversion: return "conversion";
    case TrapKind::table_out_of_bounds:
    case TrapKind::null_function:
    case TrapKind::signature_mismatch: return "indirect";
  }
  return "?";
}

// Integers print unsigned, so an i32 of -1 comes out as i32:4294967295. A NaN prints as plain
// "nan" in both formats, which hides its sign and payload.
std::string format_value(const Value& v, bool exact) {
  // The longest text is the largest negative f64 under %f: 309 digits, a sign, a point, six
  // decimals and the prefix, well under 512.
  char buf[512];
  switch (v.type()) {
    case ValType::i32: return "i32:" + std::to_string(static_cast<uint32_t>(v.as_i32()));
    case ValType::i64: return "i64:" + std::to_string(static_cast<uint64_t>(v.as_i64()));
    case ValType::f32:
      if (std::isnan(v.as_f32())) return "f32:nan";
      if (exact) std::snprintf(buf, sizeof buf, "f32:0x%08llx", static_cast<unsigned long long>(v.bits()));
      else std::snprintf(buf, sizeof buf, "f32:%f", static_cast<double>(v.as_f32()));
      return buf;
    case ValType::f64:
      if (std::isnan(v.as_f64())) return "f64:nan";
      if (exact) std::snprintf(buf, sizeof buf, "f64:0x%016llx", static_cast<unsigned long long>(v.bits()));
      else std::snprintf(buf, sizeof buf, "f64:%f", v.as_f64());
      return buf;
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "--format") {
    std::cerr << "usage: wasm_run --format exact|wabt ARTIFACT\n";
    return 2;
  }
  bool exact = std::string(argv[2]) == "exact";
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EngineConfig config;
  config.consume_fuel = true;
  config.epoch_interruption = true;
  auto engine = Engine::create(config);
  // A failed engine passes its error on to module, so the one check below reports both failures,
  // and past it *engine is known to hold a value.
  auto module = engine ? Module::load(*engine, bytes) : std::unexpected(engine.error());
  if (!module) {
    std::cerr << "wasm_run: " << module.error().message << "\n";
    return 1;
  }
  Store store(*engine);
  (void)store.set_fuel(UINT64_MAX);
  Linker linker;
  auto instance = linker.instantiate(store, *module);
  if (!instance) {
    std::cerr << "wasm_run: " << instance.error().message << "\n";
    return 1;
  }
  // Every call shares one store and instance, so memory or globals changed by one export are seen
  // by the next. A failing call only prints its error; the loop goes on and the exit code stays 0.
  for (const auto& e : module->exports()) {
    if (e.kind != ExternKind::func) continue;
    auto f = instance->func(e.name);
    if (!f->type().params.empty()) continue;
    auto r = f->call(store, {});
    std::string line = e.name + "() =>";
    if (!r) {
      line += r.error().trap ? " error: " + trap_name(*r.error().trap) : " error: " + r.error().message;
    } else {
      // Two results print as "f() => i32:1, i32:2"; with none, the line ends at "=>".
      for (size_t i = 0; i < r->size(); ++i) line += (i ? ", " : " ") + format_value((*r)[i], exact);
    }
    std::cout << line << "\n";
  }
  return 0;
}
