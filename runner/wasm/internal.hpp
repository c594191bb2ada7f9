// Shapes shared by the translator, the artifact reader and writer, the
// runtime objects and the interpreter loop.
#pragma once

#include "wasm.hpp"
#include "wasm/native.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::wasm::detail {

enum Op : uint16_t {
#define OP(name, fields) OP_##name,
#include "ops.def"
#undef OP
  OP_COUNT
};

struct OpInfo {
  const char* name;
  const char* fields;  // one letter per field, see ops.def
};

inline constexpr OpInfo op_info[OP_COUNT] = {
#define OP(name, fields) {#name, fields},
#include "ops.def"
#undef OP
};

// Words taken by a field of that kind.
constexpr uint32_t field_words(char kind) { return kind == 'K' ? 2 : 1; }

// Words an op takes: two for its handler, then its fields.
constexpr uint32_t op_words(Op op) {
  uint32_t n = 2;
  for (const char* f = op_info[op].fields; *f; ++f) n += field_words(*f);
  return n;
}

// Where the op's first field of that kind is, counted from the op, or 0.
constexpr uint32_t field_offset(Op op, char kind) {
  uint32_t at = 2;
  for (const char* f = op_info[op].fields; *f; at += field_words(*f), ++f)
    if (*f == kind) return at;
  return 0;
}

// On the fuel a branch charges when it jumps: the target is a loop header
// whose epoch poll the branch does too.
constexpr uint32_t poll_epoch = 0x80000000;

// BR_TABLE adds a (target, destination slot, fuel) entry for each of its
// count + 1 labels, the last the default.
constexpr uint32_t br_table_entry_words = 3;
inline uint64_t br_table_words(uint64_t count) { return op_words(OP_BR_TABLE) + br_table_entry_words * (count + 1); }

struct Limits {
  uint32_t min = 0;
  std::optional<uint32_t> max;
};

struct ConstExpr {
  bool is_global = false;
  uint64_t bits = 0;      // the constant
  uint32_t global = 0;    // or an imported global's index
};

struct GlobalDesc {
  ValType type = ValType::i32;
  bool mutable_ = false;
  ConstExpr init;
};

struct ImportDesc {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::func;
  uint32_t type_index = 0;  // functions
  GlobalDesc global;        // globals (init unused)
};

struct ExportDesc {
  std::string name;
  ExternKind kind = ExternKind::func;
  uint32_t index = 0;
};

struct ElemSegment {
  ConstExpr offset;
  std::vector<uint32_t> funcs;
};

struct DataSegment {
  ConstExpr offset;
  std::vector<uint8_t> bytes;
};

struct FuncDesc {
  uint32_t type_index = 0;
  uint32_t entry = 0;      // word index in code
  uint32_t locals = 0;     // parameters included
  uint32_t zeroed = 0;     // locals below this are zeroed on entry: those read before written
  uint32_t max_slots = 0;  // locals + frame record + deepest operand stack
};

// A validated, translated module: what an artifact holds.
struct ModuleDesc {
  std::vector<FuncType> types;
  std::vector<uint32_t> type_ids;  // structural identity of each type index
  std::vector<ImportDesc> imports;
  std::vector<uint32_t> func_import_types;  // type index of each imported function
  uint32_t global_imports = 0;
  std::vector<FuncDesc> funcs;  // defined functions, after the imported ones
  std::optional<Limits> table;
  std::optional<Limits> memory;
  std::vector<GlobalDesc> globals;  // defined globals, after the imported ones
  std::vector<ExportDesc> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<uint32_t> code;  // op numbers in the first of their two handler words

  uint32_t func_count() const { return static_cast<uint32_t>(func_import_types.size() + funcs.size()); }
  uint32_t func_type_index(uint32_t f) const {
    return f < func_import_types.size() ? func_import_types[f] : funcs[f - func_import_types.size()].type_index;
  }
  // Imported globals first (their init unused), then the defined ones.
  const GlobalDesc& global(uint32_t g) const;
  // Whether the module has that item, as an export may name it.
  bool has_item(ExternKind kind, uint32_t index) const;
};

Result<ModuleDesc> translate(const EngineConfig& config, std::span<const uint8_t> wasm);
std::vector<uint8_t> serialize(const ModuleDesc& module, uint64_t settings_hash);
Result<ModuleDesc> deserialize(std::span<const uint8_t> artifact, uint64_t settings_hash);
uint64_t settings_hash_of(const EngineConfig& config);

// Code words: an op's first two hold its handler's address once loaded.
inline const void* handler_at(const uint32_t* op) {
  const void* h;
  std::memcpy(&h, op, sizeof h);
  return h;
}
inline void set_handler(uint32_t* op, const void* h) { std::memcpy(op, &h, sizeof h); }

struct FuncInfo {
  const uint32_t* entry;
  // Calls do the CHECK at the entry themselves: its fuel, then the body.
  const uint32_t* body;
  uint32_t entry_fuel;
  uint32_t params;
  uint32_t zeroed;
  uint32_t locals;
  uint32_t max_slots;
  uint32_t results;
};

// Completes a frame whose parameters are in place at fp: zeroed locals (the
// others are written before they are read), then the op to return to and
// the caller's frame. Always inlined: as a plain
// inline, g++ 12 compiles the dispatch loop's calls into 2% more instructions.
[[gnu::always_inline]] inline void enter_frame(uint64_t* fp, const FuncInfo& f, const uint32_t* return_to,
                                               const uint64_t* caller) {
  for (uint32_t k = f.params; k < f.zeroed; ++k) fp[k] = 0;
  fp[f.locals] = reinterpret_cast<uint64_t>(return_to);
  fp[f.locals + 1] = reinterpret_cast<uint64_t>(caller);
}

// A linear memory's block kept when its instance goes, for the next one.
// Its pages are already mapped: on this kind of machine faulting in fresh
// ones costs more than running a short script.
struct SpareMemory {
  static constexpr uint64_t max_capacity = uint64_t{64} << 20;
  std::mutex mutex;
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  ~SpareMemory() { std::free(data); }
};

struct EngineState {
  EngineConfig config;
  uint64_t settings_hash = 0;
  std::atomic<uint64_t> epoch{0};
  SpareMemory spare_memory;
};

struct LoadedModule {
  ModuleDesc desc;
  std::vector<uint32_t> code;  // threaded: ops begin with their handler's address
  std::vector<FuncInfo> funcs;
  uint32_t max_frame_slots = 0;  // the largest of funcs' max_slots
  std::shared_ptr<EngineState> engine;
  // The same module compiled into this program, when the artifact is the
  // one it was built beside: its entry by function index (null where not
  // exported), and the import index of each of its host calls.
  const vt_native_module* native = nullptr;
  std::vector<vt_native_entry> native_entries;
  std::vector<uint32_t> native_imports;
};

// Attaches `native` to the module when the artifact is exactly the one it
// was compiled beside and the two agree on exports and imports.
void attach_native(LoadedModule& module, std::span<const uint8_t> artifact, const vt_native_module* native);

struct MemoryState {
  explicit MemoryState(SpareMemory& spare);
  ~MemoryState();
  SpareMemory& spare;  // the engine's, which outlives every store
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  uint64_t cleared = 0;  // bytes from the start that hold the guest's data or zeros
  uint64_t max_bytes = 0;
  std::optional<uint64_t> declared_max;
  uint64_t growth_reserve = 0;
};

constexpr uint64_t max_call_depth_allowed = 1'000'000;
// The interpreter's frames take at most this many slots (256 MiB).
constexpr uint64_t max_stack_slots = uint64_t{32} << 20;

constexpr uint64_t page_size = 65536;
constexpr uint32_t max_pages = 65536;

struct TableEntry {
  const FuncInfo* func = nullptr;  // defined function, or
  uint32_t host = 0;               // imported function index when func is null
  uint32_t type_id = UINT32_MAX;   // UINT32_MAX: no function
};

struct GlobalCell {
  uint64_t bits = 0;
  ValType type = ValType::i32;
  bool mutable_ = false;
};

struct HostImport {
  HostFunc func;
  FuncType type;
};

struct StoreState;

struct InstanceState {
  ~InstanceState();
  StoreState* store = nullptr;
  std::shared_ptr<const LoadedModule> module;
  std::vector<HostImport> hosts;
  std::vector<uint64_t*> globals;
  std::vector<uint64_t> own_globals;
  std::vector<std::shared_ptr<GlobalCell>> imported_globals;
  std::unique_ptr<MemoryState> memory;
  std::vector<TableEntry> table;
  // wasm2c's instance when the module runs compiled, and the error of the
  // host call that stopped it.
  std::unique_ptr<std::byte[]> native;
  std::optional<Error> host_error;

  // Called by the interpreter: params at args, results written over them.
  Result<void> call_host(uint32_t import, uint64_t* args);
  // memory.grow: the old size in pages, or -1.
  int32_t grow_memory(uint32_t delta_pages);
  Result<std::vector<Value>> invoke(uint32_t func, std::span<const Value> args);
  // The compiled module's side of instantiation and of invoke.
  Result<void> instantiate_native();
  Result<std::vector<Value>> invoke_native(uint32_t func, std::span<const Value> args);
};

struct StoreState {
  std::shared_ptr<EngineState> engine;
  void* host_data = nullptr;
  ResourceLimiter* limiter = nullptr;
  int64_t fuel = 0;
  uint64_t deadline = UINT64_MAX;
  // Frames of the interpreter, never more than the depth limit of its
  // largest frames: only the depth count stops a call. Not zeroed: a frame
  // zeroes what it reads before writing.
  std::unique_ptr<uint64_t[]> stack;
  uint64_t stack_slots = 0;
  bool running = false;
  std::vector<std::unique_ptr<InstanceState>> instances;
};

struct ExecState {
  InstanceState* instance;
  uint64_t* stack_end;
  uint64_t max_depth;
  const std::atomic<uint64_t>* epoch;
  uint64_t deadline;
  int64_t fuel;
  std::optional<Error> error;  // set when the run ended with an error
};

// Runs from the callee's first op with its frame already set up.
// Returns false when it ended with ExecState::error.
bool interpret(ExecState& state, const uint32_t* pc, uint64_t* fp);
// Handler addresses by op, for threading loaded code.
const void* const* handler_table();

}  // namespace vantrel::wasm::detail
