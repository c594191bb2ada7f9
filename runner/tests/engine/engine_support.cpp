#include "engine_support.hpp"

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

namespace {

std::vector<uint8_t> read_fixture(const std::string& file) {
  std::ifstream in(std::string(VANTREL_ENGINE_FIXTURES) + "/" + file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
