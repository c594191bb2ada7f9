/*
 * Carries one request into a guest and its answer back out. run_guest builds the request and
 * judges the answer; call_guest between them does the work in guest memory: allocate, write, run,
 * read. Failures take two ways: an Error means that the engine stopped or that the answer was
 * unreadable, and is left to the caller to classify, while a GuestOutcome with a failure already
 * has its kind and message.
 */
#include "engine/guest_run.hpp"

#include <algorithm>

namespace vantrel::runner {

namespace {

using wasm::Error;


std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The guest can't claim time or fuel, which the engine alone decides. Those names, "internal" and
// unknown ones give nothing, which run_guest turns into internal.
std::optional<FailureKind> answered_kind(const Json& answer) {
  auto kind = answer.find("kind");
  if (kind == answer.end() || !kind->is_string()) return std::nullopt;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "stack") return FailureKind::stack;
  if (k == "memory") return FailureKind::memory;
  if (k == "output") return FailureKind::output;
  if (k == "script") return FailureKind::script;
  return std::nullopt;
}

GuestOutcome failed(FailureKind kind, std::string message) { return {std::nullopt, kind, std::move(message)}; }

}  // namespace

// 64 gives 56 MiB. 5 would go below zero, so the comparison comes before the unsigned subtraction
// and the result is raised to 2 MiB. From 4104 on, the cap of 2^32 - 1 applies.
uint32_t heap_limit_for(uint32_t memory_mb) {
  uint64_t bytes = memory_mb * mib;
  bytes = bytes > 8 * mib ? bytes - 8 * mib : 0;
  return static_cast<uint32_t>(std::clamp<uint64_t>(bytes, 2 * mib, UINT32_MAX));
}

std::string guest_request(std::string_view source, const Json& input) {
  std::string request = "{\"input\":";
  // write_json escapes quotes and replaces invalid UTF-8, so neither value can break the framing,
  // and the guest's check that the request is text passes.
  request += write_json(input);
  request += ",\"source\":";
  request += write_json(Json(std::string(source)));
  request += '}';
  return request;
}

std::expected<RawAnswer, Error> call_guest(const GuestEngine& engine, wasm::Store& store, bool files,
                                           std::string_view request, uint32_t heap_limit) {
  wasm::Linker linker = add_host_functions(files);
  auto instance = linker.instantiate(store, files ? engine.files : engine.plain);
  if (!instance) return std::unexpected(instance.error());
  auto alloc = wasm::typed_func<int32_t(int32_t)>(*instance, "alloc");
  if (!alloc) return std::unexpected(alloc.error());
  auto run = wasm::typed_func<int64_t(int32_t, int32_t, int32_t, int32_t)>(*instance, "run");
  if (!run) return std::unexpected(run.error());
  auto memory = instance->memory("memory");
  if (!memory) return std::unexpected(Error::text("no memory"));

  auto length = static_cast<int32_t>(request.size());
  auto address = alloc->call(store, length);
  if (!address) return std::unexpected(address.error());
  // The address goes through uint32_t first: one above 2 GiB arrives as a negative int32_t, and
  // widening that directly would extend its sign.
  if (auto written = memory->write(static_cast<uint32_t>(*address), bytes_of(request)); !written)
    return std::unexpected(written.error());

  auto result = run->call(store, *address, length, static_cast<int32_t>(heap_limit), output_limit);
  if (!result) return std::unexpected(result.error());
  auto packed = static_cast<uint64_t>(*result);
  // The guest packs its address into the high half and its length into the low half:
  // 0x00010000'00000005 means 5 bytes at 65,536.
  uint64_t answer_length = packed & 0xffff'ffff, answer_address = packed >> 32;
  // Checked before the read, so an oversized answer is never copied; its length is kept for the
  // message.
  if (answer_length > answer_limit) return RawAnswer{{}, answer_length};
  auto answer = memory->read(answer_address, answer_length);
  if (!answer) return std::unexpected(Error::text("the answer is out of bounds"));
  return RawAnswer{std::string(answer->begin(), answer->end()), answer_length};
}

std::expected<GuestOutcome, Error> run_guest(const GuestEngine& engine, wasm::Store& store, bool files,
                                             std::string_view source, const Json& input, const Limits& limits) {
  auto raw = call_guest(engine, store, files, guest_request(source, input), heap_limit_for(limits.memory_mb));
  if (!raw) return std::unexpected(raw.error());
  if (raw->length > answer_limit) return failed(FailureKind::output, output_too_large_message(raw->length));
  auto answer = read_json(raw->text);
  if (!answer) return std::unexpected(Error::text("the answer wasn't JSON"));

  if (!answer->is_object()) return failed(FailureKind::internal, "it failed");
  // The key's presence decides, not its value: an ok of null is still a success.
  if (auto ok = answer->find("ok"); ok != answer->end()) {
    // Measured again as the runner writes it, since the guest measured its own JSON: 1e20 is 21
    // digits there and "1e+20" here.
    if (uint64_t size = write_json(*ok).size(); size > output_limit)
      return failed(FailureKind::output, output_too_large_message(size));
    return GuestOutcome{std::move(*ok), std::nullopt, std::nullopt};
  }
  auto error = answer->find("error");
  std::string text = error != answer->end() && error->is_string() ? error->get<std::string>() : "it failed";
  FailureKind kind = answered_kind(*answer).value_or(FailureKind::internal);
  // For these the runner's own sentence, not the guest's text.
  if (kind == FailureKind::stack || kind == FailureKind::memory) text = failure_message(kind, limits, text);
  return failed(kind, std::move(text));
}

}  // namespace vantrel::runner
