/* The fixture fixtures/native/traps.wat as compiled code, beside its
 * artifact embedded in the test binary. */
#include "traps.h"
#include "wasm/native.h"

extern const unsigned char embedded_traps_artifact[];
extern const size_t embedded_traps_artifact_size;

/* The wrappers give the exports one shape: slots[0] carries the argument in and the result back
   out. The cast keeps the low 32 bits, so an argument of -1 arrives as 0xFFFFFFFF whatever the
   slot's upper half holds. */
#define EXPORT(name)                                            \
  static void call_##name(void* instance, uint64_t* slots) {    \
    slots[0] = Z_trapsZ_##name(instance, (u32)slots[0]);        \
  }
EXPORT(recurse)
EXPORT(depth)
EXPORT(fat_depth)
EXPORT(heavy)
EXPORT(spin)
EXPORT(sum)
EXPORT(load)
EXPORT(store_load)
EXPORT(div)
EXPORT(overflow)
EXPORT(convert)
EXPORT(unreachable)
EXPORT(indirect)
EXPORT(grow)
EXPORT(size)

#define ENTRY(name) {#name, "(i32) -> i32", call_##name}
static const struct vt_native_export exports[] = {
    ENTRY(recurse), ENTRY(spin),        ENTRY(sum),      ENTRY(load),     ENTRY(store_load), ENTRY(div),
    ENTRY(overflow), ENTRY(convert),    ENTRY(unreachable), ENTRY(indirect), ENTRY(grow),    ENTRY(size),
    ENTRY(depth),    ENTRY(fat_depth),  ENTRY(heavy),
};

static void instantiate(void* instance, uint64_t* slots) {
  (void)slots;
  Z_traps_instantiate(instance);
}

static void free_instance(void* instance) { Z_traps_free(instance); }

const struct vt_native_module* traps_native_module(void) {
  static struct vt_native_module module;
  /* Filled at run time because C wants constant initializers for a static, and the artifact's end
     depends on embedded_traps_artifact_size, a variable defined elsewhere. A repeated call stores
     the same values again, so a pointer handed out earlier still describes the same module. */
  module = (struct vt_native_module){
      embedded_traps_artifact, embedded_traps_artifact + embedded_traps_artifact_size,
      sizeof(Z_traps_instance_t), Z_traps_init_module, instantiate, free_instance,
      exports, sizeof exports / sizeof *exports, NULL, 0,
  };
  return &module;
}
