/*
 * Builds the engines that the tests share and runs scripts on them. The two built-in engines are
 * function-local statics, made on first use and kept until the program ends, and the interpreted
 * one is derived from the compiled one. Fixture engines are built anew on each call. Anything that
 * can't be built or read is thrown as a runtime_error, so a broken setup never looks like a test
 * result.
 */
#include "engine_support.hpp"

#include "engine/guests.hpp"

#include <fstream>
#include <iterator>

namespace vantrel::runner::testing {

const GuestEngine& builtin_engine() {
  static const GuestEngine engine = [] {
    auto built = build_engine();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return engine;
}

const GuestEngine& interpreted_engine() {
  static const GuestEngine engine = [] {
    // Module::load is called directly instead of build_engine, which leaves both modules
    // uncompiled on the very same wasm engine.
    const GuestEngine& compiled = builtin_engine();
    auto plain = wasm::Module::load(compiled.engine, plain_guest_artifact());
    auto files = wasm::Module::load(compiled.engine, files_guest_artifact());
    if (!plain || !files) throw std::runtime_error("the guests don't load for the interpreter");
    return GuestEngine{compiled.engine, std::move(*plain), std::move(*files)};
  }();
  return engine;
}

std::pair<RunResult, RunResult> run_js_on_both_tiers(const std::string& source, const Json& input, Limits limits) {
  std::pair<RunResult, RunResult> results;
  // Both runs share one request and one call, so script, input and limits can't differ between
  // tiers. The results leave through the captured pair; the 0 is only a placeholder.
  auto ran = wasm::run_on_native_stack(guest_stack_bytes, [&] {
    RunRequest request{source, input, false, limits};
    results.first = run_script(builtin_engine(), request, nullptr);
    results.second = run_script(interpreted_engine(), request, nullptr);
    return 0;
  });
  if (!ran) throw std::runtime_error(ran.error().message);
  return results;
}

namespace {

std::vector<uint8_t> read_fixture(const std::string& file) {
  std::ifstream in(std::string(VANTREL_ENGINE_FIXTURES) + "/" + file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened and an empty one both end here.
  if (bytes.empty()) throw std::runtime_error("fixture " + file + " is missing");
  return bytes;
}

}  // namespace

std::vector<uint8_t> fixture_wasm(const std::string& name) { return read_fixture(name + ".wasm"); }
std::vector<uint8_t> fixture_artifact(const std::string& name) { return read_fixture(name + ".vwasm"); }

GuestEngine fixture_engine(const std::string& name) {
  auto artifact = fixture_artifact(name);
  auto built = build_engine(artifact, artifact);
  if (!built) throw std::runtime_error(built.error());
  return std::move(*built);
}

RunResult run_js(const std::string& source, const Json& input, Limits limits, bool files, FileReader* reader) {
  return run_script(builtin_engine(), RunRequest{source, input, files, limits}, reader);
}

}  // namespace vantrel::runner::testing
