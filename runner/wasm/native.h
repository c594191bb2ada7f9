/* The boundary between guests compiled to native code (wasm2c's C output,
 * instrumented by wasm_instrument) and the library's runtime: the per-thread
 * limits the code checks, how a stop leaves it, and what a compiled module
 * offers. Plain C, shared by the C and the C++ sides. */
#ifndef VANTREL_WASM_NATIVE_H
#define VANTREL_WASM_NATIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VT_NOEXCEPT noexcept
extern "C" {
#else
#define VT_NOEXCEPT
#endif

/* A stop's code, as vt_native_enter returns it. */
enum {
  VT_STOP_LIMIT = 1, /* fuel or the epoch deadline: the fuel left tells which */
  VT_STOP_STACK,       /* the call depth limit, or the native stack bound */
  VT_STOP_TABLE_OOB,
  VT_STOP_NULL_FUNC,
  VT_STOP_SIGNATURE,
  VT_STOP_HOST, /* a host function failed; the runtime holds its error */
  /* wasm2c's own traps */
  VT_STOP_MEMORY_OOB,
  VT_STOP_INT_OVERFLOW,
  VT_STOP_DIV_BY_ZERO,
  VT_STOP_INVALID_CONVERSION,
  VT_STOP_UNREACHABLE,
  VT_STOP_OTHER,
};

/* The running guest's limits, set by the runtime around each call. */
extern __thread int64_t vt_fuel;
extern __thread const uint64_t* vt_epoch;
extern __thread uint64_t vt_deadline;
extern __thread uintptr_t vt_stack_limit;
/* Guest frames active, and how many may be: counted as the interpreter
 * counts them. */
extern __thread uint64_t vt_depth;
extern __thread uint64_t vt_max_depth;
/* The runtime's instance being instantiated or run. */
extern __thread void* vt_instance;

/* Leaves the guest for the vt_native_enter that called it. Only ever called
 * from C frames: nothing between it and that setjmp has anything to unwind. */
__attribute__((noreturn, cold)) void vt_native_stop(int code);

typedef void (*vt_native_entry)(void* instance, uint64_t* slots);

/* Calls entry(instance, slots); 0, or the code the guest stopped with. */
int vt_native_enter(vt_native_entry entry, void* instance, uint64_t* slots);

struct vt_native_export {
  const char* name;
  /* Its type as the library describes it, e.g. "(i32) -> i32". */
  const char* type;
  /* Parameters in slots[0..], the result written to slots[0]. */
  vt_native_entry call;
};

/* A module compiled into this program, with the artifact it was built beside. */
struct vt_native_module {
  const uint8_t* artifact;
  const uint8_t* artifact_end;
  size_t instance_size;
  void (*init_module)(void);
  /* Instantiates into zeroed storage of instance_size bytes, under
   * vt_native_enter; every import answers through vt_instance. */
  vt_native_entry instantiate;
  void (*free)(void* instance);
  const struct vt_native_export* exports;
  size_t export_count;
  /* The imports the compiled code calls, as (module, name) pairs, by the
   * number it passes to vt_native_call_host. */
  const char* const* import_names;
  size_t import_count;
};

/* The runtime's side, called from the compiled code. */
/* Calls import number `import` (see import_names) of the instance `host`: parameters in slots, the
 * result written to slots[0]. 0 on success; otherwise the error is kept. */
int vt_native_call_host(void* host, uint32_t import, uint64_t* slots) VT_NOEXCEPT;
/* The current instance's memory: its block and size in bytes. */
void vt_native_memory(uint8_t** data, uint64_t* size) VT_NOEXCEPT;
/* memory.grow on the current instance: the old size in pages or -1, and the
 * block and size after it. */
int64_t vt_native_grow(uint32_t delta_pages, uint8_t** data, uint64_t* size) VT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
