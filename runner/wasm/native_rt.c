/* wasm2c's runtime interface for compiled guests, on the library's own
 * memory (see native.cpp): no guard pages, no signal handler. Traps leave
 * through longjmp to vt_native_enter; only C frames lie between. */
#include <setjmp.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "wasm-rt.h"
#include "wasm/native.h"

__thread int64_t vt_fuel;
static const uint64_t no_epoch = 0;
__thread const uint64_t* vt_epoch = &no_epoch;
__thread uint64_t vt_deadline = UINT64_MAX;
__thread uintptr_t vt_stack_limit;
__thread uint64_t vt_depth;
__thread uint64_t vt_max_depth = UINT64_MAX;
__thread void* vt_instance;
static __thread jmp_buf* vt_jump;

void vt_native_stop(int code) { longjmp(*vt_jump, code); }

int vt_native_enter(vt_native_entry entry, void* instance, uint64_t* slots) {
  jmp_buf here;
  jmp_buf* outer = vt_jump;
  vt_jump = &here;
  int code = setjmp(here);
  if (code == 0) entry(instance, slots);
  vt_jump = outer;
  return code;
}

void wasm_rt_trap(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_OOB: vt_native_stop(VT_STOP_MEMORY_OOB);
    case WASM_RT_TRAP_INT_OVERFLOW: vt_native_stop(VT_STOP_INT_OVERFLOW);
    case WASM_RT_TRAP_DIV_BY_ZERO: vt_native_stop(VT_STOP_DIV_BY_ZERO);
    case WASM_RT_TRAP_INVALID_CONVERSION: vt_native_stop(VT_STOP_INVALID_CONVERSION);
    case WASM_RT_TRAP_UNREACHABLE: vt_native_stop(VT_STOP_UNREACHABLE);
    case WASM_RT_TRAP_EXHAUSTION: vt_native_stop(VT_STOP_STACK);
    default: vt_native_stop(VT_STOP_OTHER);
  }
}

bool wasm_rt_is_initialized(void) { return true; }

/* wasm_rt_memory_t's size is 32 bits: a memory of 65,536 pages would read
 * as 0 bytes, so the last page is never given. */
enum { max_pages = 65535, page_size = 65536 };

static void set_memory(wasm_rt_memory_t* memory, uint8_t* data, uint64_t size) {
  memory->data = data;
  memory->pages = (uint32_t)(size / page_size);
  memory->size = (uint32_t)size;
}

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages_) {
  uint8_t* data;
  uint64_t size;
  vt_native_memory(&data, &size);
  if (initial_pages > max_pages || size != (uint64_t)initial_pages * page_size) wasm_rt_trap(WASM_RT_TRAP_OOB);
  set_memory(memory, data, size);
  memory->max_pages = max_pages_;
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  if ((uint64_t)memory->pages + delta > max_pages) return UINT32_MAX;
  uint8_t* data;
  uint64_t size;
  int64_t old = vt_native_grow(delta, &data, &size);
  set_memory(memory, data, size);
  return old < 0 ? UINT32_MAX : (uint32_t)old;
}

/* The runtime owns the block. */
void wasm_rt_free_memory(wasm_rt_memory_t* memory) { memory->data = NULL; }

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t max_elements) {
  table->data = calloc(elements ? elements : 1, sizeof *table->data);
  if (!table->data) wasm_rt_trap(WASM_RT_TRAP_OOB);
  table->size = elements;
  table->max_size = max_elements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) { free(table->data); }

/* Function types by structure, so that equal types from any module get one
 * id. Registered once per module, before any thread runs a guest. */
enum { max_types = 1024, max_arity = 32 };
typedef struct {
  uint32_t params, results;
  wasm_rt_type_t types[max_arity];
} func_type;
static func_type types[max_types];
static uint32_t type_count;

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  func_type t;
  memset(&t, 0, sizeof t);
  t.params = params;
  t.results = results;
  if (params + results > max_arity || type_count == max_types) abort();
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < params + results; ++i) t.types[i] = (wasm_rt_type_t)va_arg(ap, int);
  va_end(ap);
  for (uint32_t i = 0; i < type_count; ++i)
    if (memcmp(&types[i], &t, sizeof t) == 0) return i + 1;
  types[type_count] = t;
  return ++type_count;
}
