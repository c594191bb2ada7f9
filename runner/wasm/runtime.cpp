/*
 * Implements the runtime's public objects on top of the state kept in detail: an engine holds the
 * settings, epoch and spare memory block, a store holds fuel, deadline, limiter, call stack and
 * instances. Linker::instantiate matches a module's imports against the definitions given earlier,
 * builds globals, memory and table, and hands the finished instance to the store. A call then goes
 * from Func::call to InstanceState::invoke, which runs compiled code or the interpreter, and guest
 * calls to imports come back through call_host. Values cross these borders as raw 64-bit slots,
 * turned into typed Value objects at the edges. The store, module and linker must all belong
 * together: a module loaded for another engine, or a function of another store, is refused.
 */
#include "internal.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

namespace vantrel::wasm {

using detail::max_call_depth_allowed;
using detail::max_stack_slots;
using detail::page_size;

std::string_view val_type_name(ValType type) {
  switch (type) {
    case ValType::i32: return "i32";
    case ValType::i64: return "i64";
    case ValType::f32: return "f32";
    case ValType::f64: return "f64";
  }
  // Reached just for a value outside the enum. With no default in the switch, a compiler can warn
  // when a new type lacks a name.
  return "?";
}

// Two parameters and a result read "(i32, i64) -> i32"; a function without either reads "() ->
// ()". Import mismatch errors print both sides in this form.
std::string describe(const FuncType& type) {
  std::string s = "(";
  for (size_t i = 0; i < type.params.size(); ++i) {
    if (i) s += ", ";
    s += val_type_name(type.params[i]);
  }
  s += ") -> ";
  if (type.results.empty()) s += "()";
  for (ValType v : type.results) s += val_type_name(v);
  return s;
}

std::string_view trap_description(TrapKind kind) {
  switch (kind) {
    case TrapKind::stack_overflow: return "call stack exhausted";
    case TrapKind::interrupt: return "interrupted: the epoch deadline was reached";
    case TrapKind::out_of_fuel: return "all fuel consumed";
    case TrapKind::unreachable: return "unreachable executed";
    case TrapKind::memory_out_of_bounds: return "out of bounds memory access";
    case TrapKind::integer_divide_by_zero: return "integer divide by zero";
    case TrapKind::integer_overflow: return "integer overflow";
    case TrapKind::invalid_conversion: return "invalid conversion to integer";
    case TrapKind::table_out_of_bounds: return "undefined element: table index out of bounds";
    case TrapKind::null_function: return "uninitialized element: null function in table";
    case TrapKind::signature_mismatch: return "indirect call signature mismatch";
  }
  return "trap";
}

// The upper half is dropped for 32-bit types, since a slot may carry leftover bits there:
// 0xFFFFFFFF00000005 read as i32 becomes 5.
Value Value::from_bits(ValType type, uint64_t bits) {
  if (type == ValType::i32 || type == ValType::f32) bits = static_cast<uint32_t>(bits);
  return Value(type, bits);
}

// ---- engine ----

Result<Engine> Engine::create(const EngineConfig& config) {
  if (config.memory_guard_size != 0)
    return std::unexpected(Error::text("guard regions are not supported: memory accesses are checked explicitly"));
  if (config.max_call_depth < 1 || config.max_call_depth > max_call_depth_allowed)
    return std::unexpected(Error::text("the call depth limit must be between 1 and " +
                                       std::to_string(max_call_depth_allowed)));
  auto state = std::make_shared<detail::EngineState>();
  state->config = config;
  // Computed once from the accepted settings; settings_hash() just returns it.
  state->settings_hash = detail::settings_hash_of(config);
  return Engine(std::move(state));
}

const EngineConfig& Engine::config() const { return state_->config; }
uint64_t Engine::settings_hash() const { return state_->settings_hash; }
// Relaxed order is enough because the epoch is a lone counter and publishes no other data. A
// running guest notices the new value at one of its later checks.
void Engine::increment_epoch() const { state_->epoch.fetch_add(1, std::memory_order_relaxed); }
uint64_t Engine::current_epoch() const { return state_->epoch.load(std::memory_order_relaxed); }

// ---- limiter ----

bool MemoryLimiter::allow_memory_growth(uint64_t, uint64_t desired_bytes, std::optional<uint64_t>) {
  // The limit is inclusive, so a request for exactly limit_ bytes passes. A refusal is remembered
  // in hit_, and a later smaller request that succeeds does not clear it here.
  if (desired_bytes > limit_) {
    hit_ = true;
    return false;
  }
  return true;
}

// A refusal here leaves hit_ alone, so that flag speaks of memory and not of tables.
bool MemoryLimiter::allow_table_growth(uint32_t, uint32_t desired_elements, std::optional<uint32_t>) {
  return desired_elements <= table_limit_;
}

// ---- store ----

Store::Store(const Engine& engine, void* host_data) : state_(std::make_unique<detail::StoreState>()) {
  state_->engine = engine.state_;
  state_->host_data = host_data;
  // With metering on, a store starts empty and needs set_fuel before its guest can do real work.
  // With it off, the largest count stands in for no limit.
  state_->fuel = engine.config().consume_fuel ? 0 : std::numeric_limits<int64_t>::max();
}

Store::~Store() = default;

Result<void> Store::set_fuel(uint64_t fuel) {
  if (!state_->engine->config.consume_fuel) return std::unexpected(Error::text("fuel metering is not enabled"));
  // Fuel is kept signed, because compiled code detects exhaustion by the count falling below zero.
  // A larger request such as 2^63 is therefore clamped to 2^63 - 1 instead of turning negative.
  constexpr uint64_t cap = std::numeric_limits<int64_t>::max();
  state_->fuel = static_cast<int64_t>(fuel > cap ? cap : fuel);
  return {};
}

Result<uint64_t> Store::fuel() const {
  if (!state_->engine->config.consume_fuel) return std::unexpected(Error::text("fuel metering is not enabled"));
  return static_cast<uint64_t>(state_->fuel);
}

void Store::set_epoch_deadline(uint64_t ticks) {
  uint64_t now = state_->engine->epoch.load(std::memory_order_relaxed);
  // The deadline is absolute, counted from the current epoch, and saturates: at epoch 5,
  // UINT64_MAX ticks would otherwise wrap round to 4, a deadline already past. The interpreter
  // path copies it when a call starts, so a change made during that call counts from the next one.
  state_->deadline = ticks > UINT64_MAX - now ? UINT64_MAX : now + ticks;
}

// The store keeps the bare pointer, so the limiter must outlive its use by the store. Null means
// growth is bounded by the memory's own maximum alone.
void Store::set_limiter(ResourceLimiter* limiter) { state_->limiter = limiter; }
void* Store::host_data() const { return state_->host_data; }
void* Caller::host_data() const { return instance_->store->host_data; }

// ---- memory ----

namespace detail {

// Takes the engine's spare block, if any: its bytes are the last guest's,
// so it counts as uncleared.
MemoryState::MemoryState(SpareMemory& spare) : spare(spare) {
  // The spare is shared by the engine's stores, hence the lock. Exchanging it for null means a
  // second memory created meanwhile finds nothing and allocates its own block, so two guests never
  // hold the same one.
  std::lock_guard lock(spare.mutex);
  data = std::exchange(spare.data, nullptr);
  capacity = std::exchange(spare.capacity, 0);
}

// Leaves the block as the engine's spare unless that is already as large.
MemoryState::~MemoryState() {
  // Blocks above max_capacity are not kept, so one large guest does not pin its memory to the
  // engine. After a swap, data holds the smaller former spare, which the free below releases: a 4
  // MiB block replacing a 1 MiB spare frees the 1 MiB one.
  if (capacity <= SpareMemory::max_capacity) {
    std::lock_guard lock(spare.mutex);
    if (capacity > spare.capacity) {
      std::swap(data, spare.data);
      std::swap(capacity, spare.capacity);
    }
  }
  std::free(data);
}

namespace {

// Makes room for `bytes`, zero-filled; capacity beyond it is a hint. The
// capacity at least doubles, so a guest growing page by page is moved a few
// times rather than once per megabyte; it is cleared only as the size
// reaches into it.
bool reserve_memory(MemoryState& m, uint64_t bytes, uint64_t capacity) {
  if (bytes > m.capacity) {
    // The doubling is capped by max_bytes, but the needed size always wins. Going from a capacity
    // of 10 pages to 11 with a hint of 11 gives 20 pages, or 16 if the memory may not exceed 16.
    capacity = std::max(bytes, std::min(std::max(capacity, 2 * m.capacity), m.max_bytes));
    auto* p = static_cast<uint8_t*>(std::realloc(m.data, capacity));
    // A failed realloc leaves the old block intact, so the exact size can still be tried without
    // the extra room.
    if (!p && capacity > bytes) {
      capacity = bytes;
      p = static_cast<uint8_t*>(std::realloc(m.data, capacity));
    }
    // Nothing in m has changed at this point, so the guest can go on with its old memory after a
    // failed grow.
    if (!p) return false;
    m.data = p;
    m.capacity = capacity;
  }
  // Bytes past m.cleared may be a former guest's or fresh from realloc. They must be zeroed before
  // m.size exposes them, both because WebAssembly promises zeroed pages and to keep guests' data
  // apart.
  if (bytes > m.cleared) {
    std::memset(m.data + m.cleared, 0, bytes - m.cleared);
    m.cleared = bytes;
  }
  m.size = bytes;
  return true;
}

}  // namespace

int32_t InstanceState::grow_memory(uint32_t delta_pages) {
  MemoryState& m = *memory;
  uint64_t old_pages = m.size / page_size;
  // Asking for zero pages is how a guest reads its size, so it succeeds without consulting the
  // limiter.
  if (delta_pages == 0) return static_cast<int32_t>(old_pages);
  // old_pages is 64 bits wide, so even a delta of 0xFFFFFFFF cannot wrap round to a small size.
  uint64_t new_bytes = (old_pages + delta_pages) * page_size;
  if (new_bytes > m.max_bytes) return -1;
  // The declared maximum is tested first, so the limiter hears just of requests the module itself
  // permits. It may agree and the allocation still fail, which the guest also sees as -1.
  if (store->limiter && !store->limiter->allow_memory_growth(m.size, new_bytes, m.declared_max)) return -1;
  // This may move the block, so a data pointer taken before the call must be fetched again.
  if (!reserve_memory(m, new_bytes, new_bytes + m.growth_reserve)) return -1;
  return static_cast<int32_t>(old_pages);
}

// args serves both ways: the parameters are read from it, and the result then overwrites args[0].
// If the host function fails, the slots stay as they were.
Result<void> InstanceState::call_host(uint32_t import, uint64_t* args) {
  const HostImport& host = hosts[import];
  // Up to 16 parameters stay on the native stack; longer lists go to the heap through `many`.
  Value params[16];
  std::vector<Value> many;
  std::span<Value> in(params, host.type.params.size());
  if (host.type.params.size() > 16) {
    many.resize(host.type.params.size());
    in = many;
  }
  for (size_t i = 0; i < in.size(); ++i) in[i] = Value::from_bits(host.type.params[i], args[i]);
  // One element suffices because define_func refuses host types with more results, and instantiate
  // requires the import's type to equal the host's.
  Value results[1];
  std::span<Value> out(results, host.type.results.size());
  // The result starts as a zero of the declared type, so a host function that sets nothing returns
  // zero.
  for (size_t i = 0; i < out.size(); ++i) out[i] = Value::from_bits(host.type.results[i], 0);
  Caller caller(this);
  auto r = host.func(caller, in, out);
  if (!r) return r;
  for (size_t i = 0; i < out.size(); ++i) {
    // The host may assign a Value of another type to its result; its bits would then be read by
    // the guest as something they are not.
    if (out[i].type() != host.type.results[i])
      return std::unexpected(Error::text("a host function returned a value of the wrong type"));
    args[i] = out[i].bits();
  }
  return {};
}

// Arguments are checked before either engine runs, since guest code reads its slots untyped.
// Indices below the import count go straight to the host; others run on the store's stack.
Result<std::vector<Value>> InstanceState::invoke(uint32_t func, std::span<const Value> args) {
  const ModuleDesc& m = module->desc;
  const FuncType& type = m.types[m.func_type_index(func)];
  if (args.size() != type.params.size())
    return std::unexpected(Error::text("expected " + std::to_string(type.params.size()) + " arguments, got " +
                                       std::to_string(args.size())));
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].type() != type.params[i])
      return std::unexpected(Error::text("argument " + std::to_string(i) + " should be " +
                                         std::string(val_type_name(type.params[i]))));
  // The stack belongs to the store and a call starts at its bottom, so a host function calling
  // back into a guest would overwrite the frames still active.
  if (store->running) return std::unexpected(Error::text("the store is already running guest code"));
  if (module->native) return invoke_native(func, args);

  uint32_t imports = static_cast<uint32_t>(m.func_import_types.size());
  std::vector<Value> results(type.results.size());
  if (func < imports) {
    // The extra slot keeps the buffer non-empty for a function with neither parameters nor
    // results.
    std::vector<uint64_t> slots(std::max(type.params.size(), type.results.size()) + 1);
    for (size_t i = 0; i < args.size(); ++i) slots[i] = args[i].bits();
    auto r = call_host(func, slots.data());
    if (!r) return std::unexpected(std::move(r.error()));
    for (size_t i = 0; i < results.size(); ++i) results[i] = Value::from_bits(type.results[i], slots[i]);
    return results;
  }

  const FuncInfo& f = module->funcs[func - imports];
  const uint64_t max_depth = store->engine->config.max_call_depth;
  // Frames overlap where a call's arguments lie: depth times the largest
  // frame always suffices.
  const uint64_t slots = std::min(max_depth * module->max_frame_slots, max_stack_slots);
  // The stack is kept between calls and replaced only when a module needs more. The old one is
  // released first to avoid holding both, and a failed allocation records zero slots so that the
  // next call tries again.
  if (store->stack_slots < slots) {
    store->stack.reset();
    store->stack.reset(new (std::nothrow) uint64_t[slots]);
    store->stack_slots = store->stack ? slots : 0;
    if (!store->stack) return std::unexpected(Error::text("no memory for the call stack"));
  }
  uint64_t* fp = store->stack.get();
  uint64_t* end = fp + store->stack_slots;
  // Possible when max_stack_slots cut the size down: a single large frame may then exceed the
  // whole stack.
  if (fp + f.max_slots > end) return std::unexpected(Error::of_trap(TrapKind::stack_overflow));
  for (size_t i = 0; i < args.size(); ++i) fp[i] = args[i].bits();
  // The return lands on EXIT, with this frame as its own caller's: the
  // word before EXIT, as after a call, names the slot for the result, the
  // frame's first.
  static const std::array<uint32_t, 3> exit_op = [] {
    // Built on the first call, since the handler comes from a table obtained at run time. Later
    // calls share it, and C++ makes the initialisation of a local static thread-safe.
    std::array<uint32_t, 3> op{0, 0, 0};
    set_handler(op.data() + 1, handler_table()[OP_EXIT]);
    return op;
  }();
  enter_frame(fp, f, exit_op.data() + 1, fp);

  const uint64_t deadline = store->engine->config.epoch_interruption ? store->deadline : UINT64_MAX;
  // Fuel and deadline are copied in, but the epoch is passed by address so that increments from
  // another thread are seen during the run.
  ExecState st{this, end, max_depth, &store->engine->epoch, deadline, store->fuel, std::nullopt};
  store->running = true;
  bool ok = interpret(st, f.entry, fp);
  store->running = false;
  // Written back before the outcome is looked at, so a call that trapped still pays for what it
  // used.
  store->fuel = st.fuel;
  if (!ok) return std::unexpected(std::move(*st.error));
  for (size_t i = 0; i < results.size(); ++i) results[i] = Value::from_bits(type.results[i], fp[i]);
  return results;
}

struct LinkerState {
  struct Definition {
    ExternKind kind;
    FuncType type;
    HostFunc func;
    std::shared_ptr<GlobalCell> global;
  };
  std::map<std::pair<std::string, std::string>, Definition, std::less<>> defs;

  Result<void> define(std::string module, std::string name, Definition def) {
    auto key = std::make_pair(std::move(module), std::move(name));
    // A second definition of the same pair is an error and the first stays. The key is moved into
    // the map after this test because the message needs it.
    if (defs.contains(key))
      return std::unexpected(Error::text("\"" + key.first + "\" \"" + key.second + "\" is already defined"));
    defs.emplace(std::move(key), std::move(def));
    return {};
  }
};

}  // namespace detail

uint8_t* Memory::data() const { return memory_->data; }
uint64_t Memory::size() const { return memory_->size; }

namespace {
bool in_bounds(const detail::MemoryState* m, uint64_t address, uint64_t length) {
  // Subtracting avoids overflow: with size 65536, address 65530 and length 2^64 - 1, the sum would
  // wrap to 65529 and pass, while here the length is compared with 6. An empty range at the very
  // end is in bounds.
  return address <= m->size && length <= m->size - address;
}
}  // namespace

Result<std::vector<uint8_t>> Memory::read(uint64_t address, uint64_t length) const {
  if (!in_bounds(memory_, address, length)) return std::unexpected(Error::of_trap(TrapKind::memory_out_of_bounds));
  return std::vector<uint8_t>(memory_->data + address, memory_->data + address + length);
}

Result<void> Memory::write(uint64_t address, std::span<const uint8_t> bytes) const {
  if (!in_bounds(memory_, address, bytes.size()))
    return std::unexpected(Error::of_trap(TrapKind::memory_out_of_bounds));
  // An empty span, or a memory of no pages, may have a null pointer, which memcpy must not be
  // given.
  if (!bytes.empty()) std::memcpy(memory_->data + address, bytes.data(), bytes.size());
  return {};
}

// ---- instance ----

namespace {
const detail::ExportDesc* find_export(const detail::InstanceState* s, std::string_view name, ExternKind kind) {
  for (const auto& e : s->module->desc.exports)
    if (e.name == name && e.kind == kind) return &e;
  return nullptr;
}
}  // namespace

std::optional<Memory> Instance::memory(std::string_view export_name) const {
  if (!find_export(state_, export_name, ExternKind::memory) || !state_->memory) return std::nullopt;
  return Memory(state_->memory.get());
}

std::optional<Func> Instance::func(std::string_view export_name) const {
  const auto* e = find_export(state_, export_name, ExternKind::func);
  if (!e) return std::nullopt;
  return Func(state_, e->index);
}

std::optional<Value> Instance::global(std::string_view export_name) const {
  const auto* e = find_export(state_, export_name, ExternKind::global);
  if (!e) return std::nullopt;
  // A snapshot: later writes by the guest do not show in the returned Value.
  return Value::from_bits(state_->module->desc.global(e->index).type, *state_->globals[e->index]);
}

const FuncType& Func::type() const {
  const auto& m = instance_->module->desc;
  return m.types[m.func_type_index(index_)];
}

Result<std::vector<Value>> Func::call(Store& store, std::span<const Value> args) const {
  if (store.state_.get() != instance_->store)
    return std::unexpected(Error::text("the function belongs to another store"));
  return instance_->invoke(index_, args);
}

// ---- linker ----

Linker::Linker() : state_(std::make_unique<detail::LinkerState>()) {}
Linker::~Linker() = default;
Linker::Linker(Linker&&) noexcept = default;
Linker& Linker::operator=(Linker&&) noexcept = default;

Result<void> Linker::define_func(std::string module, std::string name, FuncType type, HostFunc func) {
  if (type.results.size() > 1)
    return std::unexpected(Error::text("host functions return at most one value"));
  return state_->define(std::move(module), std::move(name),
                        {ExternKind::func, std::move(type), std::move(func), nullptr});
}

Result<void> Linker::define_global(std::string module, std::string name, Value value, bool mutable_) {
  // The cell is shared, so instances importing a mutable global from this definition see each
  // other's writes.
  auto cell = std::make_shared<detail::GlobalCell>(detail::GlobalCell{value.bits(), value.type(), mutable_});
  return state_->define(std::move(module), std::move(name), {ExternKind::global, {}, {}, std::move(cell)});
}

Result<Instance> Linker::instantiate(Store& store, const Module& module) const {
  using namespace detail;
  const LoadedModule& lm = *module.module_;
  const ModuleDesc& m = lm.desc;
  StoreState& ss = *store.state_;
  auto fail = [](std::string text) { return std::unexpected(Error::text(std::move(text))); };
  // The run takes its settings, epoch and spare memory from the store's engine, so the module must
  // have been prepared for the same one.
  if (lm.engine != ss.engine) return fail("the module was loaded for another engine");

  auto inst = std::make_unique<InstanceState>();
  inst->store = &ss;
  inst->module = module.module_;

  for (const auto& imp : m.imports) {
    std::string what = "import \"" + imp.module + "\" \"" + imp.name + "\"";
    auto it = state_->defs.find(std::make_pair(imp.module, imp.name));
    if (it == state_->defs.end()) return fail(what + " is not defined");
    const auto& def = it->second;
    if (def.kind != imp.kind) return fail(what + " is defined as another kind of item");
    if (imp.kind == ExternKind::func) {
      const FuncType& want = m.types[imp.type_index];
      if (def.type != want)
        return fail(what + " has type " + describe(want) + " but the host function has type " + describe(def.type));
      // Pushed in import order, so hosts[n] is function import n, the number call_host is given.
      inst->hosts.push_back(HostImport{def.func, def.type});
    } else {
      // Definitions are functions or globals, so an import of another kind has already failed the
      // kind check.
      if (def.global->type != imp.global.type || def.global->mutable_ != imp.global.mutable_)
        return fail(what + ": the global's type or mutability differs");
      inst->imported_globals.push_back(def.global);
    }
  }

  auto eval = [&](const ConstExpr& e) { return e.is_global ? *inst->globals[e.global] : e.bits; };
  // Offsets are unsigned 32-bit numbers: an i32 of -1 means 4294967295, not a place before the
  // start.
  auto offset = [&](const ConstExpr& e) { return static_cast<uint32_t>(eval(e)); };
  // Globals: imported cells first, then our own, initialised in order.
  inst->own_globals.resize(m.globals.size());
  for (auto& cell : inst->imported_globals) inst->globals.push_back(&cell->bits);
  for (size_t i = 0; i < m.globals.size(); ++i) {
    // Evaluated before its own pointer is added, so an initialiser can read imported globals and
    // earlier ones. The pointers lead into own_globals, which was sized beforehand and must not be
    // resized afterwards.
    inst->own_globals[i] = eval(m.globals[i].init);
    inst->globals.push_back(&inst->own_globals[i]);
  }

  const EngineConfig& config = ss.engine->config;
  if (m.memory) {
    auto mem = std::make_unique<MemoryState>(ss.engine->spare_memory);
    mem->declared_max = m.memory->max ? std::optional<uint64_t>(uint64_t{*m.memory->max} * page_size) : std::nullopt;
    mem->max_bytes = mem->declared_max.value_or(uint64_t{max_pages} * page_size);
    mem->growth_reserve = config.memory_reservation_for_growth;
    uint64_t bytes = uint64_t{m.memory->min} * page_size;
    // The initial size is put to the limiter as growth from 0, before anything is allocated for
    // it.
    if (ss.limiter && !ss.limiter->allow_memory_growth(0, bytes, mem->declared_max))
      return fail("the memory's initial size of " + std::to_string(bytes) + " bytes is over the limit");
    if (!reserve_memory(*mem, bytes, std::max(bytes, config.memory_reservation)))
      return fail("out of memory allocating the instance's memory");
    inst->memory = std::move(mem);
  }
  if (m.table) {
    std::optional<uint32_t> max = m.table->max;
    if (ss.limiter && !ss.limiter->allow_table_growth(0, m.table->min, max))
      return fail("the table's initial size of " + std::to_string(m.table->min) + " elements is over the limit");
    inst->table.resize(m.table->min);
  }

  // Every segment must fit before any is written.
  for (const auto& seg : m.elems)
    if (uint64_t{offset(seg.offset)} + seg.funcs.size() > inst->table.size())
      return fail("an element segment does not fit in the table");
  // The sum is taken in 64 bits: an offset of 4294967295 plus 2 bytes gives 4294967297 and is
  // refused, where 32 bits would wrap to 1.
  for (const auto& seg : m.datas)
    if (uint64_t{offset(seg.offset)} + seg.bytes.size() > inst->memory->size)
      return fail("a data segment does not fit in the memory");
  if (lm.native) {
    // The compiled code writes its own segments.
    InstanceState* raw = inst.get();
    // On failure the instance is destroyed here, as the store has not taken it yet.
    auto r = raw->instantiate_native();
    if (!r) return std::unexpected(std::move(r.error()));
    ss.instances.push_back(std::move(inst));
    return Instance(raw);
  }
  uint32_t imports = static_cast<uint32_t>(m.func_import_types.size());
  for (const auto& seg : m.elems) {
    uint32_t at = offset(seg.offset);
    for (uint32_t f : seg.funcs) {
      TableEntry& e = inst->table[at++];
      e.type_id = m.type_ids[m.func_type_index(f)];
      // Imports come first in the function index space: with 2 imports, index 1 is a host
      // function, marked by a null func and its number, and index 5 is lm.funcs[3].
      if (f < imports) {
        e.func = nullptr;
        e.host = f;
      } else {
        e.func = &lm.funcs[f - imports];
      }
    }
  }
  for (const auto& seg : m.datas)
    if (!seg.bytes.empty()) std::memcpy(inst->memory->data + offset(seg.offset), seg.bytes.data(), seg.bytes.size());

  InstanceState* raw = inst.get();
  ss.instances.push_back(std::move(inst));
  // The start function runs after the store owns the instance, so a trap in it returns an error
  // but leaves the instance in the store until that goes.
  if (m.start) {
    auto r = raw->invoke(*m.start, {});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return Instance(raw);
}

}  // namespace vantrel::wasm
