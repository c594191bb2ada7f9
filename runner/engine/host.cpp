/*
 * Implements what a guest can import and the per-run state behind it. add_host_functions wraps
 * each function in a lambda that moves values between the guest and the host; log, read and take
 * work on the calling store's HostState. A file read needs two calls in order: read leaves the
 * text in pending and returns its size, so that the guest can allocate a buffer, and take copies
 * it there. A bad guest address becomes an Error for the engine, whereas an unreadable file is a
 * text for the script.
 */
#include "engine/host.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantrel::runner {

namespace {

using wasm::Caller;
using wasm::Error;
using wasm::Result;
using wasm::Value;
using wasm::ValType;

constexpr std::string_view ellipsis = "\u2026";

// Length of the valid UTF-8 sequence at s[i], or 0. Invalid input is
// replaced a maximal subpart at a time, as the WHATWG decoder does.
size_t valid_sequence(std::span<const uint8_t> s, size_t i, size_t& bad_length) {
  uint8_t c = s[i];
  bad_length = 1;
  if (c < 0x80) return 1;
  size_t need;
  // The range for the second byte. The lead bytes below narrow it to rule out overlong forms,
  // surrogates and values above U+10FFFF: ED A0 80 fails at A0 and ends up as three replacements.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    uint8_t b = s[i + k];
    if (b < lo || b > hi) return 0;
    // Only the second byte has a narrowed range; the later ones take any continuation byte.
    lo = 0x80;
    hi = 0xBF;
    // The prefix accepted so far is replaced as one: E2 80 41 gives a bad_length of 2, so one
    // U+FFFD and then "A".
    bad_length = k + 1;
  }
  return need + 1;
}

// The largest character boundary of valid UTF-8 `text` not beyond `limit`.
size_t boundary_at_most(std::string_view text, size_t limit) {
  // This also keeps text[limit] in bounds below. With "aé" (61 C3 A9) and a limit of 2, the loop
  // steps back from A9 to 1 and leaves "a".
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<uint8_t>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

bool os_entropy(void* buffer, size_t length) {
  return getentropy(buffer, length) == 0;
}

HostState& host_of(Caller& caller) { return caller.data<HostState>(); }

Result<wasm::Memory> guest_memory(Caller& caller) {
  auto memory = caller.instance().memory("memory");
  if (!memory) return std::unexpected(Error::text("the guest has no memory"));
  return *memory;
}

// Up to max_guest_text bytes from guest memory.
Result<std::vector<uint8_t>> read_guest_text(Caller& caller, uint32_t address, uint32_t length) {
  auto memory = guest_memory(caller);
  if (!memory) return std::unexpected(memory.error());
  // Shortened before the bounds check, so a long text is cut, not refused. The cut may split a
  // character, whose remains decode to U+FFFD.
  auto bytes = memory->read(address, std::min<uint64_t>(length, max_guest_text));
  if (!bytes) return std::unexpected(Error::text("out of bounds"));
  return bytes;
}

// Guest addresses and lengths are unsigned, but as_i32 is signed: -1 stands for 4,294,967,295.
uint32_t u32(const Value& v) { return static_cast<uint32_t>(v.as_i32()); }

void define(wasm::Linker& linker, const char* module, const char* name, wasm::FuncType type, wasm::HostFunc func) {
  // The names are fixed and distinct: defining them cannot fail.
  (void)linker.define_func(module, name, std::move(type), std::move(func));
}

}  // namespace

std::string decode_utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  // Only a first guess: a bad byte grows to the three bytes of U+FFFD, so 4,096 of them become
  // 12,288.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out += "\uFFFD";
      i += bad;
    }
  }
  return out;
}

void HostState::log(std::span<const uint8_t> bytes) {
  if (logged >= log_budget) return;
  std::string text = decode_utf8_lossy(bytes);
  uint64_t budget = log_budget - logged;
  if (text.size() <= budget) {
    // An empty line costs 1, or a script could add empty lines without end.
    logged += std::max<uint64_t>(text.size(), 1);
    logs.push_back(std::move(text));
    return;
  }
  text.resize(boundary_at_most(text, budget));
  text += ellipsis;
  // The ellipsis has 3 bytes and the boundary gives up at most 3, so logged reaches the budget
  // here and later lines are dropped.
  logged += std::max<uint64_t>(text.size(), 1);
  logs.push_back(std::move(text));
}

int64_t HostState::read(std::span<const uint8_t> handle) {
  std::expected<std::string, std::string> answer =
      reader ? reader->read_file(decode_utf8_lossy(handle)) : std::unexpected(std::string(no_file_reader));
  if (answer && answer->size() > max_file_text) answer = std::unexpected(std::string(file_too_large));
  if (answer) {
    pending = std::move(*answer);
    return static_cast<int64_t>(pending.size());
  }
  pending = std::move(answer.error());
  // The extra 1 keeps an empty error (-1) apart from an empty file (0). The 22 bytes of
  // no_file_reader give -23, from which the guest gets 22 back as -(r + 1).
  return -static_cast<int64_t>(pending.size()) - 1;
}

// exchange leaves pending surely empty, which a plain move doesn't promise; a second take then
// writes nothing.
std::string HostState::take() { return std::exchange(pending, std::string()); }

double random_unit(bool (*entropy)(void* buffer, size_t length)) {
  uint64_t n = 0;
  if (!entropy(&n, sizeof n)) return 0;
  // A double holds 53 bits exactly, so the top value is 1 - 2^-53. Converting all 64 bits could
  // round up to 1.
  return static_cast<double>(n >> 11) * 0x1p-53;
}

double host_random() { return random_unit(os_entropy); }

double now_us_at(std::chrono::system_clock::time_point when) {
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return seconds > 0 ? static_cast<double>(seconds) * 1e6 : 0;
}

double host_now_us() { return now_us_at(std::chrono::system_clock::now()); }

// Module names, function names and signatures must match the guest's imports exactly, or
// instantiation fails. call_guest picks the linker and the guest by the same flag.
wasm::Linker add_host_functions(bool files) {
  constexpr ValType i32 = ValType::i32, i64 = ValType::i64, f64 = ValType::f64;
  wasm::Linker linker;
  define(linker, "vantrel:node/host", "log", {{i32, i32}, {}},
         [](Caller& caller, std::span<const Value> args, std::span<Value>) -> Result<void> {
           auto bytes = read_guest_text(caller, u32(args[0]), u32(args[1]));
           if (!bytes) return std::unexpected(bytes.error());
           host_of(caller).log(*bytes);
           return {};
         });
  define(linker, "vantrel:node/host", "random", {{}, {f64}},
         [](Caller&, std::span<const Value>, std::span<Value> results) -> Result<void> {
           results[0] = Value::f64(host_random());
           return {};
         });
  define(linker, "env", "host_now_us", {{}, {f64}},
         [](Caller&, std::span<const Value>, std::span<Value> results) -> Result<void> {
           results[0] = Value::f64(host_now_us());
           return {};
         });
  if (!files) return linker;
  define(linker, "vantrel:node/files", "read", {{i32, i32}, {i64}},
         [](Caller& caller, std::span<const Value> args, std::span<Value> results) -> Result<void> {
           auto handle = read_guest_text(caller, u32(args[0]), u32(args[1]));
           if (!handle) return std::unexpected(handle.error());
           results[0] = Value::i64(host_of(caller).read(*handle));
           return {};
         });
  // Gets an address but no length: the guest must size its buffer from the last read, as another
  // read replaces pending.
  define(linker, "vantrel:node/files", "take", {{i32}, {}},
         [](Caller& caller, std::span<const Value> args, std::span<Value>) -> Result<void> {
           std::string text = host_of(caller).take();
           auto memory = guest_memory(caller);
           if (!memory) return std::unexpected(memory.error());
           auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
           return memory->write(u32(args[0]), bytes);
         });
  return linker;
}

}  // namespace vantrel::runner
