// A small WebAssembly interpreter for the sandbox runner.
//
// Modules are translated ahead of time (precompile) into the interpreter's
// own bytecode and loaded from memory; a store carries the per-run limits:
// fuel (one unit per executed instruction, charged per basic block), an
// epoch deadline checked at function entries and loop headers, a resource
// limiter for memory and tables, and a limit on how deeply calls nest.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// A module compiled into the program ahead of time (wasm/native.h).
struct vt_native_module;

namespace vantrel::wasm {

enum class ValType : uint8_t { i32 = 0x7f, i64 = 0x7e, f32 = 0x7d, f64 = 0x7c };

std::string_view val_type_name(ValType type);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};

// "(i32, i32) -> i64"
std::string describe(const FuncType& type);

enum class TrapKind : uint8_t {
  stack_overflow,
  interrupt,
  out_of_fuel,
  unreachable,
  memory_out_of_bounds,
  integer_divide_by_zero,
  integer_overflow,
  invalid_conversion,
  table_out_of_bounds,
  null_function,
  signature_mismatch,
};

std::string_view trap_description(TrapKind kind);

// Every failure of the library. A trap carries its kind and description;
// link, load and host failures carry only their text.
struct Error {
  std::optional<TrapKind> trap;
  std::string message;

  static Error text(std::string message) { return Error{std::nullopt, std::move(message)}; }
  static Error of_trap(TrapKind kind) { return Error{kind, std::string(trap_description(kind))}; }
};

template <class T>
using Result = std::expected<T, Error>;

class Value {
 public:
  Value() = default;
  static Value i32(int32_t v) { return Value(ValType::i32, static_cast<uint32_t>(v)); }
  static Value i64(int64_t v) { return Value(ValType::i64, static_cast<uint64_t>(v)); }
  static Value f32(float v) { uint32_t b; std::memcpy(&b, &v, 4); return Value(ValType::f32, b); }
  static Value f64(double v) { uint64_t b; std::memcpy(&b, &v, 8); return Value(ValType::f64, b); }
  static Value from_bits(ValType type, uint64_t bits);

  ValType type() const { return type_; }
  int32_t as_i32() const { return static_cast<int32_t>(static_cast<uint32_t>(bits_)); }
  int64_t as_i64() const { return static_cast<int64_t>(bits_); }
  float as_f32() const { uint32_t b = static_cast<uint32_t>(bits_); float v; std::memcpy(&v, &b, 4); return v; }
  double as_f64() const { double v; std::memcpy(&v, &bits_, 8); return v; }
  // Raw bits, zero-extended for 32-bit types.
  uint64_t bits() const { return bits_; }

 private:
  Value(ValType type, uint64_t bits) : type_(type), bits_(bits) {}
  ValType type_ = ValType::i32;
  uint64_t bits_ = 0;
};

struct EngineConfig {
  bool consume_fuel = false;
  bool epoch_interruption = false;
  // How many of the guest's call frames may be active at once, the first
  // included. Interpreted and compiled code count the same frames, so both
  // stop at the same call; whatever a frame holds never counts.
  uint64_t max_call_depth = 10'000;
  // Capacity allocated up front beyond a memory's initial size.
  uint64_t memory_reservation = 0;
  // Must be 0: every access is bounds-checked instead.
  uint64_t memory_guard_size = 0;
  // Extra capacity taken when a memory has to be reallocated to grow.
  uint64_t memory_reservation_for_growth = 1024 * 1024;
};

namespace detail {
struct EngineState;
struct LoadedModule;
struct StoreState;
struct InstanceState;
struct MemoryState;
struct LinkerState;
}  // namespace detail

class Engine {
 public:
  static Result<Engine> create(const EngineConfig& config);

  const EngineConfig& config() const;
  // Identifies the settings an artifact must have been precompiled with.
  uint64_t settings_hash() const;
  // Safe to call from any thread (the ticker).
  void increment_epoch() const;
  uint64_t current_epoch() const;

 private:
  friend class Module;
  friend class Store;
  explicit Engine(std::shared_ptr<detail::EngineState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::EngineState> state_;
};

// Decodes, validates and translates a binary module for engines with this
// configuration; the result is what Module::load accepts.
Result<std::vector<uint8_t>> precompile(const EngineConfig& config, std::span<const uint8_t> wasm);

enum class ExternKind : uint8_t { func = 0, table = 1, memory = 2, global = 3 };

struct ImportInfo {
  std::string module;
  std::string name;
  ExternKind kind;
};

struct ExportInfo {
  std::string name;
  ExternKind kind;
};

class Module {
 public:
  // Loads a precompiled artifact; refuses one made for other settings or
  // by another format version. The bytes are not retained. When `native`
  // was compiled from exactly this artifact's module, the module runs as
  // that native code; any other artifact runs in the interpreter.
  static Result<Module> load(const Engine& engine, std::span<const uint8_t> artifact,
                             const vt_native_module* native = nullptr);
  // Whether it runs as native code.
  bool compiled() const;

  std::vector<ImportInfo> imports() const;
  std::vector<ExportInfo> exports() const;
  // The type of an exported function, if there is one by that name.
  std::optional<FuncType> export_func_type(std::string_view name) const;

 private:
  friend class Linker;
  friend class Instance;
  explicit Module(std::shared_ptr<const detail::LoadedModule> m) : module_(std::move(m)) {}
  std::shared_ptr<const detail::LoadedModule> module_;
};

// Decides on memory and table growth, including the initial sizes at
// instantiation. A refusal makes memory.grow return -1, or instantiation fail.
class ResourceLimiter {
 public:
  virtual ~ResourceLimiter() = default;
  virtual bool allow_memory_growth(uint64_t current_bytes, uint64_t desired_bytes,
                                   std::optional<uint64_t> maximum_bytes) = 0;
  virtual bool allow_table_growth(uint32_t current_elements, uint32_t desired_elements,
                                  std::optional<uint32_t> maximum_elements) = 0;
};

// Caps linear memory at a byte limit and tables at an element count, and
// remembers whether a memory growth was ever refused.
class MemoryLimiter final : public ResourceLimiter {
 public:
  static constexpr uint32_t default_table_limit = 10'000;
  explicit MemoryLimiter(uint64_t memory_limit_bytes, uint32_t table_limit = default_table_limit)
      : limit_(memory_limit_bytes), table_limit_(table_limit) {}

  bool allow_memory_growth(uint64_t current_bytes, uint64_t desired_bytes,
                           std::optional<uint64_t> maximum_bytes) override;
  bool allow_table_growth(uint32_t current_elements, uint32_t desired_elements,
                          std::optional<uint32_t> maximum_elements) override;

  uint64_t limit() const { return limit_; }
  bool hit() const { return hit_; }

 private:
  uint64_t limit_;
  uint32_t table_limit_;
  bool hit_ = false;
};

// One run's world: fuel, epoch deadline, limiter, host data, and the
// instances made in it. Used by one thread at a time.
class Store {
 public:
  explicit Store(const Engine& engine, void* host_data = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Budgets above INT64_MAX are capped there. Fails when the engine does not meter fuel.
  Result<void> set_fuel(uint64_t fuel);
  Result<uint64_t> fuel() const;
  // The guest traps with an interrupt once the engine's epoch reaches the
  // current epoch plus ticks.
  void set_epoch_deadline(uint64_t ticks);
  // Not owned; must outlive the store's use.
  void set_limiter(ResourceLimiter* limiter);

  void* host_data() const;
  template <class T>
  T& data() const { return *static_cast<T*>(host_data()); }

 private:
  friend class Linker;
  friend class Instance;
  friend class Caller;
  friend class Func;
  std::unique_ptr<detail::StoreState> state_;
};

// A linear memory of an instance; valid while its store lives.
class Memory {
 public:
  uint8_t* data() const;
  uint64_t size() const;
  // Fails with the out-of-bounds memory trap when the range does not fit.
  Result<std::vector<uint8_t>> read(uint64_t address, uint64_t length) const;
  Result<void> write(uint64_t address, std::span<const uint8_t> bytes) const;

 private:
  friend class Instance;
  explicit Memory(detail::MemoryState* m) : memory_(m) {}
  detail::MemoryState* memory_;
};

class Func;

class Instance {
 public:
  std::optional<Memory> memory(std::string_view export_name) const;
  std::optional<Func> func(std::string_view export_name) const;
  // Value of an exported global.
  std::optional<Value> global(std::string_view export_name) const;

 private:
  friend class Linker;
  friend class Caller;
  friend class Func;
  explicit Instance(detail::InstanceState* s) : state_(s) {}
  detail::InstanceState* state_;
};

// What a host function sees of the guest that called it.
class Caller {
 public:
  Instance instance() const { return Instance(instance_); }
  void* host_data() const;
  template <class T>
  T& data() const { return *static_cast<T*>(host_data()); }

 private:
  friend struct detail::InstanceState;
  explicit Caller(detail::InstanceState* s) : instance_(s) {}
  detail::InstanceState* instance_;
};

// A failure ends the guest's call with that error.
using HostFunc = std::function<Result<void>(Caller&, std::span<const Value> params, std::span<Value> results)>;

// Host functions and globals, resolved against a module's imports by
// (module, name) and checked against the import's type.
class Linker {
 public:
  Linker();
  ~Linker();
  Linker(Linker&&) noexcept;
  Linker& operator=(Linker&&) noexcept;

  // Fails when (module, name) is already defined.
  Result<void> define_func(std::string module, std::string name, FuncType type, HostFunc func);
  Result<void> define_global(std::string module, std::string name, Value value, bool mutable_);

  // Creates the instance in the store: imports, limiter checks for the
  // initial memory and table, segments, then the start function.
  Result<Instance> instantiate(Store& store, const Module& module) const;

 private:
  std::unique_ptr<detail::LinkerState> state_;
};

class Func {
 public:
  const FuncType& type() const;
  Result<std::vector<Value>> call(Store& store, std::span<const Value> args) const;

 private:
  friend class Instance;
  Func(detail::InstanceState* instance, uint32_t index) : instance_(instance), index_(index) {}
  detail::InstanceState* instance_;
  uint32_t index_;
};

namespace detail {
template <class T> struct WasmTypeOf;
template <> struct WasmTypeOf<int32_t> { static constexpr ValType value = ValType::i32; };
template <> struct WasmTypeOf<uint32_t> { static constexpr ValType value = ValType::i32; };
template <> struct WasmTypeOf<int64_t> { static constexpr ValType value = ValType::i64; };
template <> struct WasmTypeOf<uint64_t> { static constexpr ValType value = ValType::i64; };
template <> struct WasmTypeOf<float> { static constexpr ValType value = ValType::f32; };
template <> struct WasmTypeOf<double> { static constexpr ValType value = ValType::f64; };

template <class T>
Value to_value(T v) {
  if constexpr (std::is_same_v<T, float>) return Value::f32(v);
  else if constexpr (std::is_same_v<T, double>) return Value::f64(v);
  else if constexpr (sizeof(T) == 4) return Value::i32(static_cast<int32_t>(v));
  else return Value::i64(static_cast<int64_t>(v));
}

template <class T>
T from_value(const Value& v) {
  if constexpr (std::is_same_v<T, float>) return v.as_f32();
  else if constexpr (std::is_same_v<T, double>) return v.as_f64();
  else if constexpr (sizeof(T) == 4) return static_cast<T>(v.as_i32());
  else return static_cast<T>(v.as_i64());
}
}  // namespace detail

// Compiled modules run on the calling thread's native stack, a little of it
// per frame. Runs `work` on a thread of its own with a stack of `bytes`,
// whatever the process's stack limit, and returns its result once the
// thread has ended; compiled code on it stops with a stack trap while
// `native_stack_reserve` bytes are still left for host functions. Without
// such a thread the stack is taken to have `native_stack_fallback` bytes
// below the call. An error when the thread can't be made.
inline constexpr uint64_t native_stack_reserve = 512 * 1024;
inline constexpr uint64_t native_stack_fallback = 4 * 1024 * 1024;
Result<int> run_on_native_stack(uint64_t bytes, const std::function<int()>& work);

template <class Sig>
class TypedFunc;

// A function whose signature was checked once, called with C++ values.
template <class R, class... Args>
class TypedFunc<R(Args...)> {
 public:
  static FuncType signature() {
    FuncType t{{detail::WasmTypeOf<Args>::value...}, {}};
    if constexpr (!std::is_void_v<R>) t.results.push_back(detail::WasmTypeOf<R>::value);
    return t;
  }

  static Result<TypedFunc> from(const Func& f) {
    if (f.type() != signature())
      return std::unexpected(Error::text("the function has type " + describe(f.type()) +
                                         ", expected " + describe(signature())));
    return TypedFunc(f);
  }

  Result<R> call(Store& store, Args... args) const {
    const Value in[] = {detail::to_value(args)..., Value()};
    auto out = func_.call(store, std::span<const Value>(in, sizeof...(Args)));
    if (!out) return std::unexpected(std::move(out.error()));
    if constexpr (std::is_void_v<R>) return {};
    else return detail::from_value<R>((*out)[0]);
  }

 private:
  explicit TypedFunc(Func f) : func_(f) {}
  Func func_;
};

// The exported function `name` with signature Sig, or why not.
template <class Sig>
Result<TypedFunc<Sig>> typed_func(const Instance& instance, std::string_view name) {
  auto f = instance.func(name);
  if (!f) return std::unexpected(Error::text("no exported function \"" + std::string(name) + "\""));
  auto typed = TypedFunc<Sig>::from(*f);
  if (!typed)
    return std::unexpected(Error::text("export \"" + std::string(name) + "\": " + typed.error().message));
  return typed;
}

}  // namespace vantrel::wasm
