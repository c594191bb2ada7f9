// One run of a script in a fresh instance of the right guest: the request
// goes in, the guest's answer comes back as output or as a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "protocol/messages.hpp"

namespace vantrel::runner {

inline constexpr uint32_t output_limit = 262'144;
// The answer may carry its JSON framing beside the output.
inline constexpr uint32_t answer_limit = 327'680;

struct GuestOutcome {
  std::optional<Json> output;  // a successful run's value
  std::optional<FailureKind> failure;
  std::optional<std::string> message;
};

// The JavaScript heap a run gets: memoryMb MiB less 8 MiB for everything
// else, at least 2 MiB, and at most what the 32-bit argument carries.
uint32_t heap_limit_for(uint32_t memory_mb);

// Instantiates the plain or the files guest in `store` (whose host data is
// a HostState), hands it source and input, and reads its answer. An engine
// error is classified by the caller (classify_failure).
std::expected<GuestOutcome, wasm::Error> run_guest(const GuestEngine& engine, wasm::Store& store, bool files,
                                                   std::string_view source, const Json& input,
                                                   const Limits& limits);

// The guest's answer text as it left it, or its length when that is over
// answer_limit (then it was not read).
struct RawAnswer {
  std::string text;
  uint64_t length = 0;
};

std::expected<RawAnswer, wasm::Error> call_guest(const GuestEngine& engine, wasm::Store& store, bool files,
                                                 std::string_view request, uint32_t heap_limit);

// The guest's request: {"input": ..., "source": ...}, compact.
std::string guest_request(std::string_view source, const Json& input);

}  // namespace vantrel::runner
