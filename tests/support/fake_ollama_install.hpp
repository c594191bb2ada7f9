// The stand-in Ollama program (tests/ai/fake_ollama_main.cpp) copied into a
// folder of its own, with its switch files; whatever it started is ended by
// pid afterwards.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {

// The stand-in program in a folder of its own, ended by its pid afterwards.
class FakeOllamaInstall {
 public:
  explicit FakeOllamaInstall(std::initializer_list<const char*> switches = {}) {
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(VANTREL_FAKE_OLLAMA, program());
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
    for (const char* name : switches) std::ofstream(bin() / name) << "";
  }
  ~FakeOllamaInstall() {
    for (const char* record : {"serve-record.json", "runner-record.json", "heir-record.json"}) {
      if (auto r = read(record)) end((*r)["pid"].get<pid_t>());
    }
  }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path program() const { return bin() / "ollama"; }
  std::optional<Json> read(const char* name) const {
    auto text = read_file(bin() / name, 8 << 20);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  std::optional<Json> wait_for(const char* name) const {
    for (int i = 0; i < 200; ++i) {
      if (auto r = read(name)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  static void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TempDir dir_;
};

}  // namespace vantrel::testing
