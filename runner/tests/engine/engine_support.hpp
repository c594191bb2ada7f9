// Shared by the engine's tests: the built guests, the fixtures, and a file
// reader that answers what a test tells it.
#pragma once

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/run.hpp"

namespace vantrel::runner::testing {

// The engine with the built-in guests, built once for all tests.
const GuestEngine& builtin_engine();

// A fixture from fixtures/<name>.wat, as a module and precompiled.
std::vector<uint8_t> fixture_wasm(const std::string& name);
std::vector<uint8_t> fixture_artifact(const std::string& name);
// An engine whose plain and files guests are both that fixture.
GuestEngine fixture_engine(const std::string& name);

inline constexpr Limits default_limits{2000, 32, 20'000'000'000};

// The same guests on the same engine, run by the interpreter.
const GuestEngine& interpreted_engine();

// One run of `source` as the runner does it, on each tier in turn, each on a
// thread with the runner's native stack.
std::pair<RunResult, RunResult> run_js_on_both_tiers(const std::string& source, const Json& input = nullptr,
                                                     Limits limits = default_limits);

class FakeReader : public FileReader {
 public:
  using Answer = std::expected<std::string, std::string>;
  explicit FakeReader(std::function<Answer(std::string_view)> answer) : answer_(std::move(answer)) {}
  Answer read_file(std::string_view handle) override {
    handles.emplace_back(handle);
    return answer_(handle);
  }
  std::vector<std::string> handles;

 private:
  std::function<Answer(std::string_view)> answer_;
};

// One run of `source` as the runner does it.
RunResult run_js(const std::string& source, const Json& input = nullptr, Limits limits = default_limits,
                 bool files = false, FileReader* reader = nullptr);

}  // namespace vantrel::runner::testing
