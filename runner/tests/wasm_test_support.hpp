// Helpers shared by the interpreter's tests: fixtures built by wat2wasm at
// build time, precompiled in-process for the configuration a test needs.
#pragma once

#include "wasm/wasm.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantrel::wasm::testing {

inline std::vector<uint8_t> read_fixture(const std::string& file) {
  std::ifstream in(std::string(VANTREL_WASM_FIXTURES) + "/" + file, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline EngineConfig sandbox_config() {
  EngineConfig c;
  c.consume_fuel = true;
  c.epoch_interruption = true;
  return c;
}

// An engine and a module loaded from a fixture for it.
struct Loaded {
  Engine engine;
  Module module;
};

inline Loaded load_fixture(const std::string& name, const EngineConfig& config = sandbox_config()) {
  auto engine = Engine::create(config);
  EXPECT_TRUE(engine.has_value());
  auto artifact = precompile(config, read_fixture(name + ".wasm"));
  EXPECT_TRUE(artifact.has_value()) << name << ": " << artifact.error().message;
  auto module = Module::load(*engine, *artifact);
  EXPECT_TRUE(module.has_value()) << name << ": " << module.error().message;
  return Loaded{*engine, *module};
}

inline Instance instantiate(Store& store, const Module& module, const Linker& linker = Linker()) {
  auto instance = linker.instantiate(store, module);
  EXPECT_TRUE(instance.has_value()) << instance.error().message;
  return *instance;
}

inline Result<std::vector<Value>> call(Store& store, const Instance& instance, const std::string& name,
                                       std::vector<Value> args = {}) {
  auto f = instance.func(name);
  EXPECT_TRUE(f.has_value()) << "no export " << name;
  return f->call(store, args);
}

}  // namespace vantrel::wasm::testing
