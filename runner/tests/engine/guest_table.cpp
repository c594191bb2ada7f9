// Runs every script of a table through the sandbox (the built-in plain
// guest in a fresh store, as a run does) or through the native build of the
// same glue, and prints one JSON line per script: its name, the guest's
// request and answer as hex, and its log lines. three_way.mjs compares the
// two with node running the same guest module.
//   guest_table --sandbox|--native TABLE.json
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "engine/guest_run.hpp"
#include "engine/run.hpp"
#include "native_guest.hpp"

using namespace vantrel::runner;

namespace {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sandbox_answer(const GuestEngine& engine, const std::string& request, HostState& host) {
  const Limits limits{10'000, 32, 100'000'000'000};
  auto store = make_run_store(engine, host, limits);
  EpochTicker ticker(engine.engine);
  auto answer = call_guest(engine, *store, false, request, heap_limit_for(limits.memory_mb));
  if (!answer) return "engine error: " + answer.error().message;
  return answer->text;
}

// A table's source: a text, or its lines.
std::string source_of(const Json& entry) {
  const Json& source = entry.at("source");
  if (source.is_string()) return source;
  std::string text;
  for (const Json& line : source) text += line.get<std::string>() + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "--sandbox" && std::string(argv[1]) != "--native")) {
    std::cerr << "usage: guest_table --sandbox|--native TABLE.json\n";
    return 2;
  }
  bool native = std::string(argv[1]) == "--native";
  std::ifstream in(argv[2]);
  auto table = read_json(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  if (!table || !table->is_array()) {
    std::cerr << "guest_table: " << argv[2] << " isn't a JSON array\n";
    return 1;
  }
  // The guest has no time zones: dates are read and written in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  std::optional<GuestEngine> engine;
  if (!native) {
    auto built = build_engine();
    if (!built) {
      std::cerr << "guest_table: " << built.error() << "\n";
      return 1;
    }
    engine = std::move(*built);
  }
  for (const Json& entry : *table) {
    std::string request = guest_request(source_of(entry), entry.value("input", Json()));
    HostState host(memory_limit_bytes(32), nullptr);
    std::string answer = native ? run_native_guest(request, heap_limit_for(32), host)
                                : sandbox_answer(*engine, request, host);
    Json line = {{"name", entry.at("name")}, {"request", hex(request)}, {"answer", hex(answer)}, {"logs", host.logs}};
    std::cout << write_json(line) << "\n";
  }
  return 0;
}
