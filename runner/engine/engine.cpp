/*
 * Builds the engine with its two guests, prepares a store for each run, and puts the way a run
 * ended into words. A store gets its fuel and epoch deadline before the guest is called. The
 * deadline counts ticks, and here only EpochTicker makes them, so one must be alive during the
 * call for the time limit to work. Afterwards fuel_used reads what the store has left, and
 * classify_failure reduces an engine error to the kind and text that failure_message turns into a
 * sentence.
 */
#include "engine/engine.hpp"

#include <malloc.h>

#include <charconv>
#include <limits>

#include "engine/guests.hpp"

namespace vantrel::runner {

namespace {

// make_run_store divides by this same 10 to turn milliseconds into ticks: change both together.
constexpr auto tick_interval = std::chrono::milliseconds(10);

// ms / 1000 in the shortest decimal form that reads back the same, without
// exponent or trailing zeros: 2000 gives "2", 1500 "1.5", 250 "0.25".
std::string seconds_text(uint64_t ms) {
  // The largest uint64_t divided by 1000 has 17 digits before the point, so fixed notation fits
  // with plenty to spare.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(ms) / 1000.0, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? end : buf);
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

wasm::EngineConfig engine_config() {
  wasm::EngineConfig config;
  config.consume_fuel = true;
  config.epoch_interruption = true;
  config.max_call_depth = 10'000;
  config.memory_reservation = 0;
  config.memory_guard_size = 0;
  config.memory_reservation_for_growth = mib;
  return config;
}

std::expected<GuestEngine, std::string> build_engine() {
  // Every run allocates the same few megabytes (guest memory, WebAssembly
  // stack) and frees them: keep them mapped, or each run pays for faulting
  // them in again, which costs more than a short script.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The first setting keeps blocks under 32 MiB out of mappings of their own, which free would
  // unmap; this one stops free from handing the top of the heap back.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return build_engine(plain_guest_artifact(), files_guest_artifact());
}

std::expected<GuestEngine, std::string> build_engine(std::span<const uint8_t> plain_artifact,
                                                     std::span<const uint8_t> files_artifact) {
  auto engine = wasm::Engine::create(engine_config());
  if (!engine) return std::unexpected(engine.error().message);
  auto plain = wasm::Module::load(*engine, plain_artifact, plain_guest_native());
  if (!plain) return std::unexpected("the plain guest: " + plain.error().message);
  auto files = wasm::Module::load(*engine, files_artifact, files_guest_native());
  if (!files) return std::unexpected("the files guest: " + files.error().message);
  return GuestEngine{std::move(*engine), std::move(*plain), std::move(*files)};
}

// mib is 64 bits wide, so the product can't wrap: 5000 gives 5,242,880,000, which the cap lowers
// to 4,294,967,296.
uint64_t memory_limit_bytes(uint32_t memory_mb) { return std::min<uint64_t>(memory_mb * mib, 4096 * mib); }

std::unique_ptr<wasm::Store> make_run_store(const GuestEngine& engine, HostState& host, const Limits& limits) {
  auto store = std::make_unique<wasm::Store>(engine.engine, &host);
  store->set_limiter(&host.limiter);
  // The engine meters fuel: this cannot fail.
  (void)store->set_fuel(limits.fuel);
  // 25 ms gives 2 + 1 + 1 = 4 ticks. Adding the remainder test, not 9 before dividing, keeps huge
  // limits from wrapping in the rounding.
  store->set_epoch_deadline(limits.ms / 10 + (limits.ms % 10 != 0) + 1);
  return store;
}

// thread_ is the last member, so the mutex, the condition and stop_ exist before tick() starts
// using them.
EpochTicker::EpochTicker(const wasm::Engine& engine) : engine_(engine), thread_([this] { tick(); }) {}

EpochTicker::~EpochTicker() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex: otherwise the change and its notification could fall between tick's
    // check and its wait, and go unnoticed until the next tick.
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void EpochTicker::tick() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + tick_interval;
  while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
    engine_.increment_epoch();
    // Counted from the previous due time, not from now, so late wake-ups don't add up; ticks
    // missed in a delay follow at once.
    next += tick_interval;
  }
}

uint64_t fuel_used(const wasm::Store& store, const Limits& limits) {
  // Without this cap a budget of 2^64 - 1 would show about 2^63 units as used before the guest ran
  // at all. When the fuel can't be read, the result is 0.
  uint64_t given = std::min<uint64_t>(limits.fuel, std::numeric_limits<int64_t>::max());
  uint64_t left = store.fuel().value_or(given);
  return left > given ? 0 : given - left;
}

// The three trap kinds come before memory_hit: a script may survive a refused growth and then run
// out of time, and that run counts as time.
Classified classify_failure(const wasm::Error& error, bool memory_hit) {
  if (error.trap == wasm::TrapKind::stack_overflow) return {FailureKind::stack, error.message};
  if (error.trap == wasm::TrapKind::interrupt) return {FailureKind::time, error.message};
  if (error.trap == wasm::TrapKind::out_of_fuel) return {FailureKind::fuel, error.message};
  std::string text = error.trap ? error.message : first_line(error.message);
  return {memory_hit ? FailureKind::memory : FailureKind::internal, std::move(text)};
}

std::string failure_message(FailureKind kind, const Limits& limits, std::string_view text) {
  switch (kind) {
    case FailureKind::time: return "Stopped: it used its time limit (" + seconds_text(limits.ms) + " s).";
    case FailureKind::fuel: return "Stopped: it used its instruction budget.";
    case FailureKind::memory: return "Stopped: it used its memory limit (" + std::to_string(limits.memory_mb) + " MB).";
    case FailureKind::stack: return "Stopped: its recursion went too deep.";
    // These kinds share the general sentence, the only one that uses text.
    case FailureKind::output:
    case FailureKind::script:
    case FailureKind::internal: break;
  }
  return "The sandbox stopped it: " + std::string(text);
}

std::string output_too_large_message(uint64_t size) {
  return "Stopped: its output is " + std::to_string(size / 1024) + " KB; the limit is 256 KB.";
}

}  // namespace vantrel::runner
