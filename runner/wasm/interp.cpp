// The interpreter loop: direct-threaded code (each op begins with its
// handler's address, reached by computed goto). Ops name their operands and
// their result by frame slot: a frame is [params, locals, return op, caller
// frame, one slot per operand stack height], laid out at translation, so no
// stack pointer moves at run time. Values are untyped 64-bit slots; i32 and
// f32 live in the low half and every reader truncates, so wrap and
// reinterpret cost nothing.
#include "internal.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantrel::wasm::detail {
namespace {

inline uint32_t U32(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t I32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int64_t I64(uint64_t v) { return static_cast<int64_t>(v); }
inline float F32(uint64_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v)); }
inline double F64(uint64_t v) { return std::bit_cast<double>(v); }
// Going through uint32_t leaves the high half of the slot zero, where a plain float-to-integer
// conversion would round the value instead of keeping its bits.
inline uint64_t BF32(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t BF64(double d) { return std::bit_cast<uint64_t>(d); }
// The cast to uint32_t comes first so the sign is not spread into the high half: -1 becomes
// 0x00000000ffffffff, not 64 one bits.
inline uint64_t S32(int32_t v) { return static_cast<uint32_t>(v); }
// Code is a stream of 32-bit words, so a 64-bit constant may start at a word that is not 8-byte
// aligned; memcpy reads it without an alignment or aliasing violation.
inline uint64_t load64(const uint32_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rounding keeps a NaN a NaN, but the result must be quiet: the C library
// hands a signalling NaN back unchanged.
inline uint64_t round_f32(float (*round)(float), uint64_t a) {
  // Or-ing in the top mantissa bit makes the NaN quiet and keeps its sign and remaining payload:
  // 0x7fa00000 becomes 0x7fe00000.
  return std::isnan(F32(a)) ? (U32(a) | 0x00400000u) : BF32(round(F32(a)));
}
inline uint64_t round_f64(double (*round)(double), uint64_t a) {
  // Bit 51 is the quiet bit of a double, the counterpart of bit 22 above.
  return std::isnan(F64(a)) ? (a | 0x0008000000000000ull) : BF64(round(F64(a)));
}

template <class T>
T wasm_min(T a, T b) {
  // Tested first because every ordered comparison with a NaN is false: without this, the last line
  // would return b even when a is the NaN. The operand's payload is dropped.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  // Equal operands may still be zeros of opposite sign, and the minimum of those must be -0: with
  // a = +0 and b = -0 the sign test fails and b is returned.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

template <class T>
T wasm_max(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  // The mirror of wasm_min: of two zeros the positive one wins, so a = -0 and b = +0 returns b.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

bool run(ExecState* st, const uint32_t* pc, uint64_t* fp, const void* const** table_out) {
  // A label's address can only be taken inside the function that holds the label, so the table
  // lives here and is handed out through table_out. Its order is that of ops.def, and each entry
  // there needs an L_ label below.
  static const void* const labels[] = {
#define OP(name, fields) &&L_##name,
#include "ops.def"
#undef OP
  };
  // In this mode nothing else is touched, so the other arguments may be null.
  if (table_out) {
    *table_out = labels;
    return true;
  }

  InstanceState* const inst = st->instance;
  uint64_t* const stack_end = st->stack_end;
  // Frames active, the one being entered included.
  uint64_t depth = 1;
  // Limits and instance pointers are copied into locals, so the handlers don't go back through st
  // for them.
  const uint64_t max_depth = st->max_depth;
  const std::atomic<uint64_t>* const epoch = st->epoch;
  const uint64_t deadline = st->deadline;
  // The local copy is the live count during the run. It has to be written back to st->fuel on the
  // way out and before a host call, and read again after one.
  int64_t fuel = st->fuel;
  const FuncInfo* const funcs = inst->module->funcs.data();
  uint64_t* const* const globals = inst->globals.data();
  // Taken once per run and, unlike memory, not refreshed after a host call: the table's storage
  // must stay put and keep its size while this function runs.
  const TableEntry* const table = inst->table.data();
  const uint64_t table_size = inst->table.size();
  // Without a memory the size is 0, so the bounds check of any load or store fails before the null
  // pointer is used.
  uint8_t* mem = inst->memory ? inst->memory->data : nullptr;
  uint64_t memsize = inst->memory ? inst->memory->size : 0;
  // Set just before a goto to do_call, do_host_call or trapped, which read them. They are declared
  // up here without initialisers because a goto may not jump forward over an initialised variable
  // in the same scope.
  TrapKind trap;
  const FuncInfo* callee;
  const uint32_t* return_to;
  uint64_t* args;
  uint32_t host_index;

// Field k of the op at pc (counting words), the slot it names, a 64-bit
// constant starting there, and a jump to the target it holds.
#define F(k) pc[2 + (k)]
// Words 0 and 1 of an op hold the handler's address, so an op with n words of fields is n + 2
// words long, which is what each handler adds to pc.
#define SLOT(k) fp[F(k)]
// Takes up two field words, so the field after K64(1) is F(3).
#define K64(k) load64(pc + 2 + (k))
// The offset is signed and counts from the word that holds it, not from the start of the op: with
// pc at word 100, k = 1 and a field of -20, the target is 100 + 3 - 20 = 83.
#define JUMP(k) (pc += 2 + (k) + static_cast<int32_t>(F(k)))
// pc must already stand on the next op. F and SLOT read through pc, so a handler finishes with its
// fields before moving it.
#define NEXT goto *handler_at(pc)
// Wrapped in do/while so that it works as the single statement of an if. It leaves the handler for
// good, so code after it can rely on the check having passed.
#define TRAP(kind)          \
  do {                      \
    trap = TrapKind::kind;  \
    goto trapped;           \
  } while (0)
// Needed after whatever may grow the memory, since the cached base and size may then be out of
// date.
#define RELOAD_MEMORY()                                 \
  do {                                                  \
    mem = inst->memory ? inst->memory->data : nullptr;  \
    memsize = inst->memory ? inst->memory->size : 0;    \
  } while (0)

  // Starts the loop at the op the caller passed; from here on handlers jump straight to one
  // another.
  NEXT;

L_EXIT:
  st->fuel = fuel;
  return true;

L_UNREACHABLE:
  TRAP(unreachable);

  // Charges the fuel of a block being entered; the poll of the epoch
  // deadline that goes with entering functions and loops.
#define CHARGE(n)           \
  do {                      \
    fuel -= (n);            \
    if (fuel < 0) {         \
      fuel = 0;             \
      TRAP(out_of_fuel);    \
    }                       \
  } while (0)
// Relaxed order is enough, as the count guards no other data and only has to be seen eventually.
// An epoch equal to the deadline already stops the run.
#define POLL_EPOCH() \
  if (epoch->load(std::memory_order_relaxed) >= deadline) TRAP(interrupt)
  // The fuel of a jump's target, and its epoch poll when it is a loop's.
#define CHARGE_JUMP(word)                   \
  do {                                      \
    uint32_t j_ = (word);                   \
    CHARGE(j_ & ~poll_epoch);               \
    if (j_ & poll_epoch) POLL_EPOCH();      \
  } while (0)

  // Conditional branches: field `t` is the target, then `u` and `j` the
  // fuel of the block each way enters; `width` words in all.
#define BRANCH_IF(cond, t, width) \
  do {                            \
    if (cond) {                   \
      CHARGE_JUMP(F((t) + 2));    \
      JUMP(t);                    \
    } else {                      \
      CHARGE(F((t) + 1));         \
      pc += (width);              \
    }                             \
  } while (0)

// Fuel is paid for a whole block on entry, so a block that costs more than what is left traps
// before its first op runs.
L_FUEL:
  CHARGE(F(0));
  pc += 3;
  NEXT;

L_CHECK:
  // Fuel comes before the epoch, so a run that has exhausted both reports out_of_fuel.
  CHARGE(F(0));
  POLL_EPOCH();
  pc += 3;
  NEXT;

L_BR:
  CHARGE(F(1));
  JUMP(0);
  NEXT;

L_BR_LOOP:
  CHARGE(F(1));
  // The poll at a loop's head bounds the time between two looks at the epoch, even for a loop that
  // makes no calls.
  POLL_EPOCH();
  JUMP(0);
  NEXT;

L_BR_MOVE:
  // A branch that carries a value moves it to the slot where the target expects it. The frame
  // stays the same, so one slot copy does it.
  SLOT(1) = SLOT(2);
  CHARGE(F(3));
  JUMP(0);
  NEXT;

L_BR_MOVE_LOOP:
  SLOT(1) = SLOT(2);
  CHARGE(F(3));
  POLL_EPOCH();
  JUMP(0);
  NEXT;

L_BR_IF:
  // Six words: two for the handler, then the condition slot, the target, the fuel of falling
  // through and the fuel of jumping.
  BRANCH_IF(U32(SLOT(0)), 1, 6);
  NEXT;

L_BR_UNLESS:
  BRANCH_IF(!U32(SLOT(0)), 1, 6);
  NEXT;

L_BR_IF_MOVE:
  // The move belongs to the taken way only; falling through must leave the destination slot as it
  // was, since the code there may still read it.
  if (U32(SLOT(0))) {
    SLOT(2) = SLOT(3);
    CHARGE_JUMP(F(5));
    JUMP(1);
  } else {
    CHARGE(F(4));
    pc += 8;
  }
  NEXT;

L_BR_IF_AND_C:
  // The mask sits in field 1, which pushes the target to field 2 and the width to 7. The branch is
  // taken when any masked bit is set.
  BRANCH_IF(U32(SLOT(0)) & F(1), 2, 7);
  NEXT;

L_BR_UNLESS_AND_C:
  BRANCH_IF(!(U32(SLOT(0)) & F(1)), 2, 7);
  NEXT;

L_BR_TABLE: {
  // The constant is added to the index modulo 2^32, so it can also subtract: index 7 with
  // 0xfffffffb gives 2, and index 3 wraps to a huge number that lands on the default.
  uint64_t i = U32(SLOT(0) + F(2));
  uint64_t n = F(1);
  // Entry n is the default, so the table holds n + 1 entries. With n = 3, indexes 0 to 2 pick
  // their own entry and everything from 3 up picks entry 3.
  if (i > n) i = n;
  const uint32_t* entry = pc + 6 + br_table_entry_words * i;  // (target, destination slot, fuel)
  // Done for whichever entry is picked, with no test for whether the branch carries a value, so
  // each entry needs a destination slot that may be overwritten.
  fp[entry[1]] = SLOT(3);
  CHARGE_JUMP(entry[2]);
  // The offset counts from the start of the entry, not from the start of the op.
  pc = entry + static_cast<int32_t>(entry[0]);
  NEXT;
}

L_RETURN0: {
  uint32_t nl = F(0);
  --depth;
  // The return op must be read before fp changes, because both saved words lie in the frame being
  // left, after its params and locals.
  pc = reinterpret_cast<const uint32_t*>(fp[nl]);
  fp = reinterpret_cast<uint64_t*>(fp[nl + 1]);
  NEXT;
}

// The result goes to the slot the call names, its last field.
L_RETURN1: {
  uint32_t nl = F(0);
  --depth;
  // Read before pc and fp are replaced, since SLOT goes through both.
  uint64_t v = SLOT(1);
  pc = reinterpret_cast<const uint32_t*>(fp[nl]);
  fp = reinterpret_cast<uint64_t*>(fp[nl + 1]);
  // pc now stands just past the call op, so pc[-1] is that op's last word, the result slot, and fp
  // is the caller's frame again.
  fp[pc[-1]] = v;
  NEXT;
}

L_CALL:
  callee = &funcs[F(0)];
  // The callee's frame begins at the arguments inside the caller's frame, so they become its first
  // slots without being copied.
  args = fp + F(1);
  return_to = pc + 5;
do_call:
  // Checking the callee's whole frame here is what lets handlers write slots without a bounds
  // check. As depth starts at 1, a max_depth of 1 allows the entry function but no call from it.
  if (depth == max_depth || args + callee->max_slots > stack_end) TRAP(stack_overflow);
  ++depth;
  // Must come before fp moves, as it is given the caller's frame to return to.
  enter_frame(args, *callee, return_to, fp);
  fp = args;
  // The CHECK at the callee's entry, done here.
  CHARGE(callee->entry_fuel);
  POLL_EPOCH();
  // The body starts after the entry CHECK, so its fuel is not charged twice.
  pc = callee->body;
  NEXT;

L_CALL_HOST:
  host_index = F(0);
  args = fp + F(1);
  return_to = pc + 5;
do_host_call: {
  // The call works on st->fuel, so the local count is stored first and fetched again afterwards.
  st->fuel = fuel;
  // Its own scope: the dispatch jump below may not leave a live result behind.
  if (auto result = inst->call_host(host_index, args); !result) {
    // Returns directly instead of going through trapped: the fuel is already stored, and the error
    // is the host's own, which trapped would replace with a trap.
    st->error = std::move(result.error());
    return false;
  }
  // A result comes back in args[0] and is copied to the slot named by the call op's last word.
  // That word sits just before return_to for direct and indirect calls alike, though the ops
  // differ in length. An import without results must not touch the slot.
  if (!inst->hosts[host_index].type.results.empty()) fp[return_to[-1]] = args[0];
  fuel = st->fuel;
  // The host function may have grown the memory.
  RELOAD_MEMORY();
  // A host call may block for long (a file read): time spent there counts.
  if (epoch->load(std::memory_order_relaxed) >= deadline) TRAP(interrupt);
  pc = return_to;
  NEXT;
}

L_CALL_INDIRECT: {
  uint64_t i = U32(SLOT(1));
  if (i >= table_size) TRAP(table_out_of_bounds);
  const TableEntry& e = table[i];
  // UINT32_MAX marks an empty entry. It is tested before the signature, or an empty entry would be
  // reported as a mismatch.
  if (e.type_id == UINT32_MAX) TRAP(null_function);
  // Signatures are compared by id alone, so equal function types must share one id, across modules
  // too if they share entries.
  if (e.type_id != F(0)) TRAP(signature_mismatch);
  args = fp + F(2);
  return_to = pc + 6;
  // An entry without a func stands for a host function and is called by its index.
  if (e.func) {
    callee = e.func;
    goto do_call;
  }
  host_index = e.host;
  goto do_host_call;
}

L_SELECT: {
  // Only the low half of the condition counts. The value is picked before the write, so the
  // destination may be one of the operands.
  uint64_t v = U32(SLOT(3)) ? SLOT(1) : SLOT(2);
  SLOT(0) = v;
  pc += 6;
  NEXT;
}

L_COPY:
  SLOT(0) = SLOT(1);
  pc += 4;
  NEXT;
L_COPY2:
  // The two copies run in order: if the second reads the slot the first wrote, it gets the new
  // value.
  SLOT(0) = SLOT(1);
  SLOT(2) = SLOT(3);
  pc += 6;
  NEXT;
L_CONST:
  SLOT(0) = K64(1);
  pc += 5;
  NEXT;
L_COPY_CONST:
  SLOT(0) = SLOT(1);
  SLOT(2) = K64(3);
  pc += 7;
  NEXT;
L_CONST2:
  SLOT(0) = K64(1);
  SLOT(3) = K64(4);
  pc += 8;
  NEXT;
L_GLOBAL_GET:
  // The instance keeps pointers to the global cells, not the values, so gets and sets act on the
  // cell itself.
  SLOT(0) = *globals[F(1)];
  pc += 4;
  NEXT;
L_GLOBAL_SET:
  *globals[F(0)] = SLOT(1);
  pc += 4;
  NEXT;
L_GLOBAL_GET_ADD_C:
  // For i32 only: U32 drops the carry, so 0xffffffff plus 1 stores 0.
  SLOT(0) = U32(*globals[F(1)] + F(2));
  pc += 5;
  NEXT;
L_GLOBAL_SET_ADD_C:
  *globals[F(0)] = U32(SLOT(1) + F(2));
  pc += 5;
  NEXT;

  // The address: the i32 in a slot plus a constant, wrapping, then the
  // static offset, which does not wrap.
#define ADDRESS(k) (static_cast<uint64_t>(U32(SLOT(k) + F((k) + 1))) + F((k) + 2))
// The address is a sum of two 32-bit numbers, so neither it nor ea + sizeof(T) can wrap in 64
// bits. With 65536 bytes of memory a 4-byte load at 65532 passes and one at 65533 traps. memcpy
// allows unaligned addresses.
#define LOAD(name, T, convert)                                     \
  L_##name: {                                                      \
    uint64_t ea = ADDRESS(1);                                      \
    if (ea + sizeof(T) > memsize) TRAP(memory_out_of_bounds);      \
    T v;                                                           \
    std::memcpy(&v, mem + ea, sizeof(T));                          \
    SLOT(0) = (convert);                                           \
    pc += 6;                                                       \
    NEXT;                                                          \
  }
  // T gives the width and signedness in memory, convert the widening: for I32_LOAD8_S the byte
  // 0x80 is read as -128 and stored as 0xffffff80. Float loads move integers of the same size, so
  // their bits arrive unchanged.
  LOAD(I32_LOAD, uint32_t, v)
  LOAD(I64_LOAD, uint64_t, v)
  LOAD(F32_LOAD, uint32_t, v)
  LOAD(F64_LOAD, uint64_t, v)
  LOAD(I32_LOAD8_S, int8_t, S32(v))
  LOAD(I32_LOAD8_U, uint8_t, v)
  LOAD(I32_LOAD16_S, int16_t, S32(v))
  LOAD(I32_LOAD16_U, uint16_t, v)
  LOAD(I64_LOAD8_S, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(I64_LOAD8_U, uint8_t, v)
  LOAD(I64_LOAD16_S, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(I64_LOAD16_U, uint16_t, v)
  LOAD(I64_LOAD32_S, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  LOAD(I64_LOAD32_U, uint32_t, v)
#undef LOAD

#define STORE(name, T)                                             \
  L_##name: {                                                      \
    T v = static_cast<T>(SLOT(1));                                 \
    uint64_t ea = static_cast<uint64_t>(U32(SLOT(0) + F(2))) + F(3); \
    if (ea + sizeof(T) > memsize) TRAP(memory_out_of_bounds);      \
    std::memcpy(mem + ea, &v, sizeof(T));                          \
    pc += 6;                                                       \
    NEXT;                                                          \
  }
  STORE(I32_STORE, uint32_t)
  STORE(I64_STORE, uint64_t)
  STORE(F32_STORE, uint32_t)
  STORE(F64_STORE, uint64_t)
  STORE(I32_STORE8, uint8_t)
  STORE(I32_STORE16, uint16_t)
  STORE(I64_STORE8, uint8_t)
  STORE(I64_STORE16, uint16_t)
  STORE(I64_STORE32, uint32_t)
#undef STORE

  // Stores of a constant: address slot, constant, offset, then the value.
#define STORE_K(name, T, value, width)                        \
  L_##name: {                                                 \
    uint64_t ea = ADDRESS(0);                                 \
    if (ea + sizeof(T) > memsize) TRAP(memory_out_of_bounds); \
    T v = (value);                                            \
    std::memcpy(mem + ea, &v, sizeof(T));                     \
    pc += (width);                                            \
    NEXT;                                                     \
  }
  STORE_K(I32_STORE_K, uint32_t, F(3), 6)
  STORE_K(I64_STORE_K, uint64_t, K64(3), 7)
#undef STORE_K

L_I32_LOAD_SCALED: {
  // The shift and the added constant wrap at 32 bits and only the offset is added in 64: index 3,
  // shift 2, constant 16 and offset 8 give 12 + 16 + 8 = 36.
  uint64_t ea = static_cast<uint64_t>(U32((U32(SLOT(1)) << (F(2) & 31)) + F(3))) + F(4);
  if (ea + 4 > memsize) TRAP(memory_out_of_bounds);
  uint32_t v;
  std::memcpy(&v, mem + ea, 4);
  SLOT(0) = v;
  pc += 7;
  NEXT;
}
L_I32_ADD_TO_MEM_C: {
  // One check covers both the read and the write, as they use the same four bytes and nothing in
  // between can change the memory.
  uint64_t ea = ADDRESS(0);
  if (ea + 4 > memsize) TRAP(memory_out_of_bounds);
  uint32_t v;
  std::memcpy(&v, mem + ea, 4);
  v += F(3);
  std::memcpy(mem + ea, &v, 4);
  pc += 6;
  NEXT;
}

L_I32_ADD_C2:
  // Also in order, so the second addition may build on the result of the first.
  SLOT(0) = U32(SLOT(1) + F(2));
  SLOT(3) = U32(SLOT(4) + F(5));
  pc += 8;
  NEXT;

L_MEMORY_SIZE:
  SLOT(0) = memsize / page_size;
  pc += 3;
  NEXT;

L_MEMORY_GROW: {
  // S32 keeps a result of -1 as the i32 pattern 0xffffffff; this op has no trap of its own.
  uint64_t old = S32(inst->grow_memory(U32(SLOT(1))));
  SLOT(0) = old;
  RELOAD_MEMORY();
  pc += 4;
  NEXT;
}

// Operands are copied out before the result is written, so an op may overwrite its own input.
#define UNOP(name, expr)      \
  L_##name: {                 \
    uint64_t a = SLOT(1);     \
    SLOT(0) = (expr);         \
    pc += 4;                  \
    NEXT;                     \
  }
// The expression converts to an unsigned 64-bit slot: comparisons store 0 or 1, and u32 results
// get a zero high half. A signed 32-bit result has to go through S32, or its sign would fill the
// high half.
#define BINOP(name, expr)     \
  L_##name: {                 \
    uint64_t a = SLOT(1);     \
    uint64_t b = SLOT(2);     \
    SLOT(0) = (expr);         \
    pc += 5;                  \
    NEXT;                     \
  }
  // The i32 rows cut operands with U32 or I32 because the high half may hold leftovers of a
  // wrapped i64. Shift counts are masked, as C++ leaves shifts by the full width or more
  // undefined; a count of 33 acts as 1. Counting the zeros of 0 gives 32.
  UNOP(I32_EQZ, U32(a) == 0)
  BINOP(I32_EQ, U32(a) == U32(b))
  BINOP(I32_NE, U32(a) != U32(b))
  BINOP(I32_LT_S, I32(a) < I32(b))
  BINOP(I32_LT_U, U32(a) < U32(b))
  BINOP(I32_GT_S, I32(a) > I32(b))
  BINOP(I32_GT_U, U32(a) > U32(b))
  BINOP(I32_LE_S, I32(a) <= I32(b))
  BINOP(I32_LE_U, U32(a) <= U32(b))
  BINOP(I32_GE_S, I32(a) >= I32(b))
  BINOP(I32_GE_U, U32(a) >= U32(b))
  UNOP(I64_EQZ, a == 0)
  BINOP(I64_EQ, a == b)
  BINOP(I64_NE, a != b)
  BINOP(I64_LT_S, I64(a) < I64(b))
  BINOP(I64_LT_U, a < b)
  BINOP(I64_GT_S, I64(a) > I64(b))
  BINOP(I64_GT_U, a > b)
  BINOP(I64_LE_S, I64(a) <= I64(b))
  BINOP(I64_LE_U, a <= b)
  BINOP(I64_GE_S, I64(a) >= I64(b))
  BINOP(I64_GE_U, a >= b)
  BINOP(F32_EQ, F32(a) == F32(b))
  BINOP(F32_NE, F32(a) != F32(b))
  BINOP(F32_LT, F32(a) < F32(b))
  BINOP(F32_GT, F32(a) > F32(b))
  BINOP(F32_LE, F32(a) <= F32(b))
  BINOP(F32_GE, F32(a) >= F32(b))
  BINOP(F64_EQ, F64(a) == F64(b))
  BINOP(F64_NE, F64(a) != F64(b))
  BINOP(F64_LT, F64(a) < F64(b))
  BINOP(F64_GT, F64(a) > F64(b))
  BINOP(F64_LE, F64(a) <= F64(b))
  BINOP(F64_GE, F64(a) >= F64(b))

  UNOP(I32_CLZ, static_cast<uint64_t>(std::countl_zero(U32(a))))
  UNOP(I32_CTZ, static_cast<uint64_t>(std::countr_zero(U32(a))))
  UNOP(I32_POPCNT, static_cast<uint64_t>(std::popcount(U32(a))))
  BINOP(I32_ADD, U32(a) + U32(b))
  BINOP(I32_SUB, U32(a) - U32(b))
  BINOP(I32_MUL, U32(a) * U32(b))
  BINOP(I32_AND, U32(a) & U32(b))
  BINOP(I32_OR, U32(a) | U32(b))
  BINOP(I32_XOR, U32(a) ^ U32(b))
  BINOP(I32_SHL, U32(a) << (b & 31))
  BINOP(I32_SHR_S, S32(I32(a) >> (b & 31)))
  BINOP(I32_SHR_U, U32(a) >> (b & 31))
  BINOP(I32_ROTL, std::rotl(U32(a), static_cast<int>(b & 31)))
  BINOP(I32_ROTR, std::rotr(U32(a), static_cast<int>(b & 31)))

L_I32_DIV_S: {
  int32_t y = I32(SLOT(2)), x = I32(SLOT(1));
  if (y == 0) TRAP(integer_divide_by_zero);
  // The quotient 2147483648 does not fit in an i32, and the division would be undefined in C++.
  if (x == std::numeric_limits<int32_t>::min() && y == -1) TRAP(integer_overflow);
  SLOT(0) = S32(x / y);
  pc += 5;
  NEXT;
}
L_I32_DIV_U: {
  uint32_t y = U32(SLOT(2)), x = U32(SLOT(1));
  if (y == 0) TRAP(integer_divide_by_zero);
  SLOT(0) = x / y;
  pc += 5;
  NEXT;
}
L_I32_REM_S: {
  int32_t y = I32(SLOT(2)), x = I32(SLOT(1));
  if (y == 0) TRAP(integer_divide_by_zero);
  // A divisor of -1 always leaves 0, so it is answered without dividing: the minimum value % -1 is
  // undefined in C++, yet here it must yield 0 and not trap. Otherwise the sign follows the
  // dividend, so -7 % 2 is -1.
  SLOT(0) = y == -1 ? 0 : S32(x % y);
  pc += 5;
  NEXT;
}
L_I32_REM_U: {
  uint32_t y = U32(SLOT(2)), x = U32(SLOT(1));
  if (y == 0) TRAP(integer_divide_by_zero);
  SLOT(0) = x % y;
  pc += 5;
  NEXT;
}

  // The i64 rows use the whole slot, so operands need no cut; counts are masked to 0 through 63.
  UNOP(I64_CLZ, static_cast<uint64_t>(std::countl_zero(a)))
  UNOP(I64_CTZ, static_cast<uint64_t>(std::countr_zero(a)))
  UNOP(I64_POPCNT, static_cast<uint64_t>(std::popcount(a)))
  BINOP(I64_ADD, a + b)
  BINOP(I64_SUB, a - b)
  BINOP(I64_MUL, a * b)
  BINOP(I64_AND, a & b)
  BINOP(I64_OR, a | b)
  BINOP(I64_XOR, a ^ b)
  BINOP(I64_SHL, a << (b & 63))
  BINOP(I64_SHR_S, static_cast<uint64_t>(I64(a) >> (b & 63)))
  BINOP(I64_SHR_U, a >> (b & 63))
  BINOP(I64_ROTL, std::rotl(a, static_cast<int>(b & 63)))
  BINOP(I64_ROTR, std::rotr(a, static_cast<int>(b & 63)))

L_I64_DIV_S: {
  int64_t y = I64(SLOT(2)), x = I64(SLOT(1));
  if (y == 0) TRAP(integer_divide_by_zero);
  // The same single overflow as in the i32 division, here -2^63 by -1.
  if (x == std::numeric_limits<int64_t>::min() && y == -1) TRAP(integer_overflow);
  SLOT(0) = static_cast<uint64_t>(x / y);
  pc += 5;
  NEXT;
}
L_I64_DIV_U: {
  uint64_t y = SLOT(2), x = SLOT(1);
  if (y == 0) TRAP(integer_divide_by_zero);
  SLOT(0) = x / y;
  pc += 5;
  NEXT;
}
L_I64_REM_S: {
  int64_t y = I64(SLOT(2)), x = I64(SLOT(1));
  if (y == 0) TRAP(integer_divide_by_zero);
  // As for i32, -1 is handled apart because the minimum value would make x % y undefined.
  SLOT(0) = y == -1 ? 0 : static_cast<uint64_t>(x % y);
  pc += 5;
  NEXT;
}
L_I64_REM_U: {
  uint64_t y = SLOT(2), x = SLOT(1);
  if (y == 0) TRAP(integer_divide_by_zero);
  SLOT(0) = x % y;
  pc += 5;
  NEXT;
}

  // Sign operations work on the bits so NaN payloads pass through untouched.
  UNOP(F32_ABS, U32(a) & 0x7fffffffu)
  UNOP(F32_NEG, U32(a) ^ 0x80000000u)
  UNOP(F32_CEIL, round_f32(std::ceil, a))
  UNOP(F32_FLOOR, round_f32(std::floor, a))
  UNOP(F32_TRUNC, round_f32(std::trunc, a))
  UNOP(F32_NEAREST, round_f32(std::nearbyint, a))
  UNOP(F32_SQRT, BF32(std::sqrt(F32(a))))
  BINOP(F32_ADD, BF32(F32(a) + F32(b)))
  BINOP(F32_SUB, BF32(F32(a) - F32(b)))
  BINOP(F32_MUL, BF32(F32(a) * F32(b)))
  BINOP(F32_DIV, BF32(F32(a) / F32(b)))
  BINOP(F32_MIN, BF32(wasm_min(F32(a), F32(b))))
  BINOP(F32_MAX, BF32(wasm_max(F32(a), F32(b))))
  BINOP(F32_COPYSIGN, (U32(a) & 0x7fffffffu) | (U32(b) & 0x80000000u))
  UNOP(F64_ABS, a & 0x7fffffffffffffffull)
  UNOP(F64_NEG, a ^ 0x8000000000000000ull)
  UNOP(F64_CEIL, round_f64(std::ceil, a))
  UNOP(F64_FLOOR, round_f64(std::floor, a))
  UNOP(F64_TRUNC, round_f64(std::trunc, a))
  UNOP(F64_NEAREST, round_f64(std::nearbyint, a))
  UNOP(F64_SQRT, BF64(std::sqrt(F64(a))))
  BINOP(F64_ADD, BF64(F64(a) + F64(b)))
  BINOP(F64_SUB, BF64(F64(a) - F64(b)))
  BINOP(F64_MUL, BF64(F64(a) * F64(b)))
  BINOP(F64_DIV, BF64(F64(a) / F64(b)))
  BINOP(F64_MIN, BF64(wasm_min(F64(a), F64(b))))
  BINOP(F64_MAX, BF64(wasm_max(F64(a), F64(b))))
  BINOP(F64_COPYSIGN, (a & 0x7fffffffffffffffull) | (b & 0x8000000000000000ull))

  UNOP(I32_WRAP_I64, U32(a))

  // Float to integer: NaN is an invalid conversion, anything outside the
  // target's range (after truncation) an overflow.
#define TRUNC(name, FT, get, lo_ok, hi, T, store)     \
  L_##name: {                                          \
    FT x = get(SLOT(1));                               \
    if (std::isnan(x)) TRAP(invalid_conversion);       \
    if (!((lo_ok) && x < (hi))) TRAP(integer_overflow); \
    SLOT(0) = store(static_cast<T>(x));                \
    pc += 4;                                           \
    NEXT;                                              \
  }
#define AS_U64(v) static_cast<uint64_t>(v)
  TRUNC(I32_TRUNC_F32_S, float, F32, x >= -2147483648.0f, 2147483648.0f, int32_t, S32)
  TRUNC(I32_TRUNC_F32_U, float, F32, x > -1.0f, 4294967296.0f, uint32_t, AS_U64)
  TRUNC(I32_TRUNC_F64_S, double, F64, x > -2147483649.0, 2147483648.0, int32_t, S32)
  TRUNC(I32_TRUNC_F64_U, double, F64, x > -1.0, 4294967296.0, uint32_t, AS_U64)
  TRUNC(I64_TRUNC_F32_S, float, F32, x >= -9223372036854775808.0f, 9223372036854775808.0f, int64_t, AS_U64)
  TRUNC(I64_TRUNC_F32_U, float, F32, x > -1.0f, 18446744073709551616.0f, uint64_t, AS_U64)
  TRUNC(I64_TRUNC_F64_S, double, F64, x >= -9223372036854775808.0, 9223372036854775808.0, int64_t, AS_U64)
  TRUNC(I64_TRUNC_F64_U, double, F64, x > -1.0, 18446744073709551616.0, uint64_t, AS_U64)
#undef TRUNC

  UNOP(I64_EXTEND_I32_S, static_cast<uint64_t>(static_cast<int64_t>(I32(a))))
  UNOP(I64_EXTEND_I32_U, U32(a))
  UNOP(F32_CONVERT_I32_S, BF32(static_cast<float>(I32(a))))
  UNOP(F32_CONVERT_I32_U, BF32(static_cast<float>(U32(a))))
  UNOP(F32_CONVERT_I64_S, BF32(static_cast<float>(I64(a))))
  UNOP(F32_CONVERT_I64_U, BF32(static_cast<float>(a)))
  UNOP(F32_DEMOTE_F64, BF32(static_cast<float>(F64(a))))
  UNOP(F64_CONVERT_I32_S, BF64(static_cast<double>(I32(a))))
  UNOP(F64_CONVERT_I32_U, BF64(static_cast<double>(U32(a))))
  UNOP(F64_CONVERT_I64_S, BF64(static_cast<double>(I64(a))))
  UNOP(F64_CONVERT_I64_U, BF64(static_cast<double>(a)))
  UNOP(F64_PROMOTE_F32, BF64(static_cast<double>(F32(a))))
  UNOP(I32_REINTERPRET_F32, U32(a))
  UNOP(I64_REINTERPRET_F64, a)
  UNOP(F32_REINTERPRET_I32, U32(a))
  UNOP(F64_REINTERPRET_I64, a)
  UNOP(I32_EXTEND8_S, S32(static_cast<int8_t>(a)))
  UNOP(I32_EXTEND16_S, S32(static_cast<int16_t>(a)))
  UNOP(I64_EXTEND8_S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(a))))
  UNOP(I64_EXTEND16_S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(a))))
  UNOP(I64_EXTEND32_S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))
#undef UNOP
#undef BINOP

#define FUSE(name, width, expr)                                  \
  L_##name##_C: {                                                \
    uint64_t a = SLOT(1);                                        \
    uint64_t b = width == 32 ? uint64_t{F(2)} : K64(2);          \
    SLOT(0) = static_cast<uint64_t>(expr);                       \
    pc += width == 32 ? 5 : 6;                                   \
    NEXT;                                                        \
  }
#define FUSE_CMP(name, width, expr)                              \
  FUSE(name, width, expr)                                        \
  L_BR_IF_##name: {                                              \
    uint64_t a = SLOT(0);                                        \
    uint64_t b = SLOT(1);                                        \
    BRANCH_IF(expr, 2, 7);                                       \
    NEXT;                                                        \
  }                                                              \
  L_BR_IF_##name##_C: {                                          \
    uint64_t a = SLOT(0);                                        \
    uint64_t b = width == 32 ? uint64_t{F(1)} : K64(1);          \
    BRANCH_IF(expr, width == 32 ? 2 : 3, width == 32 ? 7 : 8);   \
    NEXT;                                                        \
  }
#define HIGH_CMP(name, expr)                                     \
  L_BR_IF_##name##_HC: {                                         \
    uint64_t a = SLOT(0) >> 32;                                  \
    uint64_t b = F(1);                                           \
    BRANCH_IF(expr, 2, 7);                                       \
    NEXT;                                                        \
  }
#include "fused.def"
#undef FUSE
#undef FUSE_CMP
#undef HIGH_CMP

trapped:
  // Shared end of all traps. The fuel left is reported even on failure; CHARGE has already set it
  // to 0 when fuel ran out. Frames need no unwinding, as they are only slots on the stack passed
  // in.
  st->fuel = fuel;
  st->error = Error::of_trap(trap);
  return false;
}

}  // namespace

// Returns true once an EXIT op is reached. On false, state.error holds the trap or the host's
// error; state.fuel is up to date either way.
bool interpret(ExecState& state, const uint32_t* pc, uint64_t* fp) {
  return run(&state, pc, fp, nullptr);
}

const void* const* handler_table() {
  // The static is initialised on the first call only, and C++ makes that initialisation
  // thread-safe. The pointer stays valid afterwards because the table inside run is static too.
  static const void* const* table = [] {
    const void* const* t = nullptr;
    run(nullptr, nullptr, nullptr, &t);
    return t;
  }();
  return table;
}

}  // namespace vantrel::wasm::detail
