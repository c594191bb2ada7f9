// The guest's side of its contract with the host. In the WebAssembly build
// the host functions are the module's imports; natively the program that
// links the glue defines them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __wasm__
#define GUEST_IMPORT(module, name) __attribute__((import_module(module), import_name(name)))
#else
#define GUEST_IMPORT(module, name)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One log line of `length` bytes.
GUEST_IMPORT("vantrel:node/host", "log") void host_log(const char* text, size_t length);
// A uniform number in [0, 1); Math.random draws from it.
GUEST_IMPORT("vantrel:node/host", "random") double host_random(void);
// Wall-clock microseconds since 1970, in whole seconds.
GUEST_IMPORT("env", "host_now_us") double host_now_us(void);
// Asks for the file behind a handle. The result r gives the length of the
// text that then waits for host_take: r when r >= 0 (the file's text),
// -r - 1 otherwise (an error text).
GUEST_IMPORT("vantrel:node/files", "read") int64_t host_read(const char* handle, size_t length);
// Copies the waiting text to `destination` and forgets it.
GUEST_IMPORT("vantrel:node/files", "take") void host_take(char* destination);

// Makes the JavaScript engine the runs use. The WebAssembly build calls it
// once at build time and keeps the memory it leaves (see wasm_snapshot);
// natively each run makes its own. False when it failed (the answer says why).
int guest_init(void);

// Runs one request: `request` holds `length` bytes of JSON followed by a
// zero byte. Points `answer` at the answer, valid until the next call.
void guest_run(const char* request, size_t length, uint32_t heap_limit, uint32_t output_limit,
               const char** answer, size_t* answer_length);

#ifdef __cplusplus
}
#endif
