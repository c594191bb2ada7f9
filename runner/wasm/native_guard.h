/* Included by instrumented wasm2c output (see wasm_instrument): the checks
 * it inserts. Fuel is charged per straight-line segment and may run below
 * zero until the next check, at a loop head or function entry; the runtime
 * counts a call that ends below zero as out of fuel. */
#ifndef VANTREL_WASM_NATIVE_GUARD_H
#define VANTREL_WASM_NATIVE_GUARD_H

#include "wasm/native.h"

/* Every access must be checked explicitly: the runtime has no guard pages
 * and no signal handler. */
#if WASM_RT_MEMCHECK_SIGNAL_HANDLER
#error "compiled guests need WASM_RT_MEMCHECK_SIGNAL_HANDLER=0"
#endif

#define VT_STOPPED() (vt_fuel < 0 || __atomic_load_n(vt_epoch, __ATOMIC_RELAXED) >= vt_deadline)
/* The depth count is what decides; the native stack bound only keeps a
 * thread with too small a stack from overflowing it. */
#define VT_PROLOGUE                                                                   \
  do {                                                                                \
    if (__builtin_expect(++vt_depth > vt_max_depth, 0)) vt_native_stop(VT_STOP_STACK); \
    if (__builtin_expect((uintptr_t)__builtin_frame_address(0) < vt_stack_limit, 0)) \
      vt_native_stop(VT_STOP_STACK);                                                  \
    if (__builtin_expect(VT_STOPPED(), 0)) vt_native_stop(VT_STOP_LIMIT);             \
  } while (0)
#define VT_EPILOGUE (--vt_depth)
#define VT_FUEL(n) (vt_fuel -= (n))
#define VT_LOOP()                                                         \
  do {                                                                    \
    if (__builtin_expect(VT_STOPPED(), 0)) vt_native_stop(VT_STOP_LIMIT); \
  } while (0)

static inline int vt_indirect_fails(int code) {
  vt_native_stop(code);
}
#define VT_CHECK_INDIRECT(table, type, x)                                    \
  ((x) >= (table).size                    ? vt_indirect_fails(VT_STOP_TABLE_OOB) \
   : !(table).data[x].func                ? vt_indirect_fails(VT_STOP_NULL_FUNC) \
   : (table).data[x].func_type != (type) ? vt_indirect_fails(VT_STOP_SIGNATURE) \
                                          : 0)

#endif
