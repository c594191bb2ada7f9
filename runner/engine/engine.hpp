// The runner's WebAssembly engine with its two guests, and what stops a run
// from outside the script: time (epoch ticks), fuel, memory and stack.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "engine/host.hpp"
#include "protocol/messages.hpp"
#include "wasm/wasm.hpp"

namespace vantrel::runner {

// Built once per process, shared read-only by every run.
struct GuestEngine {
  wasm::Engine engine;
  wasm::Module plain;  // no file access
  wasm::Module files;  // can read the file the step before passed on
};

// Fuel and epochs on, at most 10,000 guest frames at once, no reservation or
// guard region, 1 MiB of spare room on growth. The guests are precompiled
// for it.
wasm::EngineConfig engine_config();

// The native stack of the thread that runs guests: 10,000 frames of the
// compiled guests take under 4 MiB (the largest frame is a few hundred
// bytes), with room for host functions and for other compilers' frames.
inline constexpr uint64_t guest_stack_bytes = 16 << 20;

// The engine with the guests built into this program. Once per process: it
// also keeps memory freed by one run mapped for the next.
std::expected<GuestEngine, std::string> build_engine();
// The same from given artifacts; they run compiled only when they are the
// built-in ones byte for byte.
std::expected<GuestEngine, std::string> build_engine(std::span<const uint8_t> plain_artifact,
                                                     std::span<const uint8_t> files_artifact);

// The byte limit of a run's linear memory: memoryMb MiB, at most the 4 GiB a
// 32-bit guest can address.
uint64_t memory_limit_bytes(uint32_t memory_mb);

// A store whose host data is `host`, with its limiter installed, the
// request's fuel, and an epoch deadline of ceil(ms / 10) + 1 ticks from now.
std::unique_ptr<wasm::Store> make_run_store(const GuestEngine& engine, HostState& host, const Limits& limits);

// Advances the engine's epoch every 10 ms while a run lasts. Stopping wakes
// the thread at once, so a run's end is never held up by a tick.
class EpochTicker {
 public:
  explicit EpochTicker(const wasm::Engine& engine);
  ~EpochTicker();  // stops and joins
  EpochTicker(const EpochTicker&) = delete;
  EpochTicker& operator=(const EpochTicker&) = delete;

 private:
  void tick();
  wasm::Engine engine_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The fuel a run consumed: the budget actually given (at most 2^63 - 1)
// minus what is left.
uint64_t fuel_used(const wasm::Store& store, const Limits& limits);

struct Classified {
  FailureKind kind;
  std::string text;
};

// Why the engine stopped a run: the trap's kind (stack, time, fuel), else
// memory when the limiter refused a growth, else internal with the trap's
// description or the error's first line.
Classified classify_failure(const wasm::Error& error, bool memory_hit);

// The sentence the user reads for a run the engine stopped.
std::string failure_message(FailureKind kind, const Limits& limits, std::string_view text);

// "Stopped: its output is <size / 1024> KB; the limit is 256 KB."
std::string output_too_large_message(uint64_t size);

}  // namespace vantrel::runner
