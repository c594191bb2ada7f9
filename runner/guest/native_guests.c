/* The two guests as native code (wasm2c's output, instrumented): what the
 * runtime needs to instantiate and call them, and their imports, which
 * answer through the runtime's host functions. Both modules import under
 * the same names, so one set of import functions serves both. */
#include "files.h"
#include "plain.h"
#include "wasm/native.h"

/* The artifacts embedded beside them (guests.S). */
extern const uint8_t vantrel_plain_guest[], vantrel_plain_guest_end[];
extern const uint8_t vantrel_files_guest[], vantrel_files_guest_end[];

/* The order here is the order of pairs in import_names, and the number is what call_host passes
   on. import_random is 2, so its module and name sit at 4 and 5. import_count stays last, because
   it sizes the table and goes into each module record. */
enum { import_now, import_log, import_random, import_read, import_take, import_count };
static const char* const import_names[2 * import_count] = {
    "env", "host_now_us", "vantrel:node/host", "log", "vantrel:node/host", "random",
    "vantrel:node/files", "read", "vantrel:node/files", "take",
};

/* Nothing past the budget reaches the host, as in the interpreter, which
 * charges a block before running it. */
static void call_host(void* host, uint32_t import, uint64_t* slots) {
  /* Only a negative budget stops the call; at exactly 0 it still goes through. */
  if (vt_fuel < 0) vt_native_stop(VT_STOP_LIMIT);
  if (vt_native_call_host(host, import, slots)) vt_native_stop(VT_STOP_HOST);
}

/* A slot holds the raw 64 bits of a double, so they are copied, not converted. The bits
   0x3FF0000000000000 come out as 1.0, where a cast would give about 4.6e18. */
static f64 f64_of(uint64_t bits) {
  f64 v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

f64 Z_envZ_host_now_us(struct Z_env_instance_t* host) {
  /* The import takes no arguments, but one slot is still needed because the result comes back in
     slot 0. */
  uint64_t slots[1] = {0};
  call_host(host, import_now, slots);
  return f64_of(slots[0]);
}

void Z_vantrelZ3AnodeZ2FhostZ_log(struct Z_vantrelZ3AnodeZ2Fhost_instance_t* host, u32 address, u32 length) {
  uint64_t slots[2] = {address, length};
  call_host(host, import_log, slots);
}

f64 Z_vantrelZ3AnodeZ2FhostZ_random(struct Z_vantrelZ3AnodeZ2Fhost_instance_t* host) {
  uint64_t slots[1] = {0};
  call_host(host, import_random, slots);
  return f64_of(slots[0]);
}

u64 Z_vantrelZ3AnodeZ2FfilesZ_read(struct Z_vantrelZ3AnodeZ2Ffiles_instance_t* host, u32 address, u32 length) {
  uint64_t slots[2] = {address, length};
  call_host(host, import_read, slots);
  /* The result has replaced the address in slot 0. It goes back as unsigned with its bits
     unchanged, so an error text of 5 bytes, -6 in host_read's terms, arrives as 0xFFFFFFFFFFFFFFFA
     and the guest reads it as -6 again. */
  return slots[0];
}

void Z_vantrelZ3AnodeZ2FfilesZ_take(struct Z_vantrelZ3AnodeZ2Ffiles_instance_t* host, u32 handle) {
  uint64_t slots[1] = {handle};
  call_host(host, import_take, slots);
}

/* Adapts one guest's typed wasm2c functions to the uniform slot form. Arguments are read from the
   slots and the result overwrites slot 0, so run needs four slots and its first argument is gone
   afterwards. The signature strings must agree with the casts, and the 2 in the module record is
   the length of the exports table, so a new export changes both. */
#define GUEST(name, ...)                                                                              \
  static void name##_instantiate(void* instance, uint64_t* slots) {                                 \
    (void)slots;                                                                                      \
    Z_##name##_instantiate(instance, __VA_ARGS__);                                                    \
  }                                                                                                   \
  static void name##_free(void* instance) { Z_##name##_free(instance); }                            \
  static void name##_alloc(void* instance, uint64_t* slots) {                                       \
    slots[0] = Z_##name##Z_alloc(instance, (u32)slots[0]);                                            \
  }                                                                                                   \
  static void name##_run(void* instance, uint64_t* slots) {                                         \
    slots[0] = Z_##name##Z_run(instance, (u32)slots[0], (u32)slots[1], (u32)slots[2], (u32)slots[3]); \
  }                                                                                                   \
  static const struct vt_native_export name##_exports[] = {                                         \
      {"alloc", "(i32) -> i32", name##_alloc},                                                        \
      {"run", "(i32, i32, i32, i32) -> i64", name##_run},                                             \
  };                                                                                                  \
  const struct vt_native_module vantrel_##name##_native = {                                         \
      vantrel_##name##_guest, vantrel_##name##_guest_end, sizeof(Z_##name##_instance_t),              \
      Z_##name##_init_module, name##_instantiate, name##_free, name##_exports, 2, import_names,        \
      import_count};

/* The extra arguments are one host pointer for each module the guest imports from: two for plain,
   and a third for files. */
GUEST(plain, vt_instance, vt_instance)
GUEST(files, vt_instance, vt_instance, vt_instance)
