// Modules compiled into the program ahead of time (wasm2c's C output with
// our instrumentation): the same instances, stores and limits as the
// interpreter's, run as native code. The compiled code keeps fuel, the epoch
// deadline and the native stack bound in thread-locals set around each call,
// and leaves on a stop through longjmp to vt_native_enter, a C function: no
// C++ frame lies between. Host calls come back here through plain C shims
// and answer an error by returning, never by jumping.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "internal.hpp"

namespace vantrel::wasm {

namespace detail {

namespace {

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free,
              "compiled code reads the epoch as a plain 64-bit word");

// Registers the module's function types once, before any of its instances.
void init_native(const vt_native_module* native) {
  static std::mutex mutex;
  static std::vector<const vt_native_module*> done;
  std::lock_guard lock(mutex);
  if (std::find(done.begin(), done.end(), native) != done.end()) return;
  native->init_module();
  done.push_back(native);
}

std::optional<TrapKind> trap_of(int code, bool out_of_fuel) {
  switch (code) {
    case VT_STOP_LIMIT: return out_of_fuel ? TrapKind::out_of_fuel : TrapKind::interrupt;
    case VT_STOP_STACK: return TrapKind::stack_overflow;
    case VT_STOP_TABLE_OOB: return TrapKind::table_out_of_bounds;
    case VT_STOP_NULL_FUNC: return TrapKind::null_function;
    case VT_STOP_SIGNATURE: return TrapKind::signature_mismatch;
    case VT_STOP_MEMORY_OOB: return TrapKind::memory_out_of_bounds;
    case VT_STOP_INT_OVERFLOW: return TrapKind::integer_overflow;
    case VT_STOP_DIV_BY_ZERO: return TrapKind::integer_divide_by_zero;
    case VT_STOP_INVALID_CONVERSION: return TrapKind::invalid_conversion;
    case VT_STOP_UNREACHABLE: return TrapKind::unreachable;
  }
  return std::nullopt;
}

Error error_of(int code, bool out_of_fuel) {
  auto trap = trap_of(code, out_of_fuel);
  return trap ? Error::of_trap(*trap) : Error::text("the compiled module stopped with a trap it does not name");
}

// The lowest address of this thread's stack, when run_on_native_stack made
// the thread.
thread_local uintptr_t stack_floor = 0;

// The limits of the call being made, and the instance it runs in.
class NativeCall {
 public:
  NativeCall(InstanceState& instance, int64_t fuel, uint64_t deadline) {
    saved_instance_ = std::exchange(vt_instance, &instance);
    vt_fuel = fuel;
    vt_epoch = reinterpret_cast<const uint64_t*>(&instance.store->engine->epoch);
    vt_deadline = deadline;
    vt_depth = 0;
    vt_max_depth = instance.store->engine->config.max_call_depth;
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    vt_stack_limit = stack_floor                       ? stack_floor + native_stack_reserve
                     : here > native_stack_fallback ? here - native_stack_fallback
                                                      : 0;
  }
  ~NativeCall() { vt_instance = saved_instance_; }
  NativeCall(const NativeCall&) = delete;
  NativeCall& operator=(const NativeCall&) = delete;

 private:
  void* saved_instance_;
};

}  // namespace

void attach_native(LoadedModule& module, std::span<const uint8_t> artifact, const vt_native_module* native) {
  if (!native) return;
  std::span<const uint8_t> built(native->artifact, native->artifact_end);
  if (built.size() != artifact.size() ||
      (built.data() != artifact.data() && !std::equal(built.begin(), built.end(), artifact.begin())))
    return;
  const ModuleDesc& m = module.desc;
  // What the compiled code does itself at instantiation, beside what the
  // runtime does for it, must cover the whole module.
  if (m.start || m.global_imports || std::ranges::any_of(m.exports, [](const ExportDesc& e) {
        return e.kind == ExternKind::global || e.kind == ExternKind::table;
      }))
    return;
  std::vector<vt_native_entry> entries(m.func_count(), nullptr);
  for (const auto& e : m.exports) {
    if (e.kind != ExternKind::func) continue;
    const vt_native_export* found = nullptr;
    for (size_t i = 0; i < native->export_count; ++i)
      if (e.name == native->exports[i].name) found = &native->exports[i];
    if (!found || describe(m.types[m.func_type_index(e.index)]) != found->type) return;
    entries[e.index] = found->call;
  }
  std::vector<uint32_t> imports(native->import_count, UINT32_MAX);
  uint32_t func_import = 0;
  for (const auto& imp : m.imports) {
    if (imp.kind != ExternKind::func) continue;
    for (size_t i = 0; i < native->import_count; ++i)
      if (imp.module == native->import_names[2 * i] && imp.name == native->import_names[2 * i + 1])
        imports[i] = func_import;
    ++func_import;
  }
  init_native(native);
  module.native = native;
  module.native_entries = std::move(entries);
  module.native_imports = std::move(imports);
}

InstanceState::~InstanceState() {
  if (native) module->native->free(native.get());
}

Result<void> InstanceState::instantiate_native() {
  const vt_native_module& nm = *module->native;
  native = std::make_unique<std::byte[]>(nm.instance_size);  // zeroed
  int code;
  {
    NativeCall call(*this, 0, UINT64_MAX);
    code = vt_native_enter(nm.instantiate, native.get(), nullptr);
  }
  // On failure the instance is dropped, and its destructor frees what was made.
  if (code != 0)
    return std::unexpected(Error::text("the compiled module could not be instantiated: " + error_of(code, false).message));
  return {};
}

Result<std::vector<Value>> InstanceState::invoke_native(uint32_t func, std::span<const Value> args) {
  const FuncType& type = module->desc.types[module->desc.func_type_index(func)];
  vt_native_entry entry = module->native_entries[func];
  if (!entry) return std::unexpected(Error::text("the compiled module does not export that function"));
  uint64_t slots[16] = {};
  if (args.size() > std::size(slots)) return std::unexpected(Error::text("too many arguments"));
  for (size_t i = 0; i < args.size(); ++i) slots[i] = args[i].bits();

  const uint64_t deadline = store->engine->config.epoch_interruption ? store->deadline : UINT64_MAX;
  int code;
  int64_t left;
  store->running = true;
  {
    NativeCall call(*this, store->fuel, deadline);
    code = vt_native_enter(entry, native.get(), slots);
    left = vt_fuel;
  }
  store->running = false;
  // A segment is charged before it runs and checked only at the next loop
  // head or entry: a call below zero had used up its budget before whatever
  // else stopped it, as the interpreter would have found.
  if (left < 0) code = VT_STOP_LIMIT;
  store->fuel = std::max<int64_t>(left, 0);
  if (code == VT_STOP_HOST) {
    Error error = std::move(host_error).value_or(Error::text("a host function failed"));
    host_error.reset();
    return std::unexpected(std::move(error));
  }
  if (code != 0) return std::unexpected(error_of(code, left < 0));
  std::vector<Value> results(type.results.size());
  for (size_t i = 0; i < results.size(); ++i) results[i] = Value::from_bits(type.results[i], slots[i]);
  return results;
}

}  // namespace detail

bool Module::compiled() const { return module_->native != nullptr; }

namespace {

struct StackJob {
  const std::function<int()>* work;
  uintptr_t floor;
  int result = 0;
  std::exception_ptr failure;
};

void* run_stack_job(void* arg) {
  auto& job = *static_cast<StackJob*>(arg);
  detail::stack_floor = job.floor;
  try {
    job.result = (*job.work)();
  } catch (...) {
    job.failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Result<int> run_on_native_stack(uint64_t bytes, const std::function<int()>& work) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;
  if (bytes < 2 * native_stack_reserve) return std::unexpected(Error::text("the native stack asked for is too small"));
  // The block is mapped as the thread touches it; its lowest page is a guard.
  void* block = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (block == MAP_FAILED) return std::unexpected(Error::text("no memory for a native stack"));
  auto* base = static_cast<std::byte*>(block);
  struct Unmap {
    void* block;
    size_t size;
    ~Unmap() { ::munmap(block, size); }
  } unmap{block, bytes + page};
  if (::mprotect(base, page, PROT_NONE) != 0) return std::unexpected(Error::text("the native stack has no guard"));
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return std::unexpected(Error::text("can't make a thread"));
  StackJob job{&work, reinterpret_cast<uintptr_t>(base + page), 0, nullptr};
  pthread_t thread;
  int made = ::pthread_attr_setstack(&attr, base + page, bytes);
  if (made == 0) made = ::pthread_create(&thread, &attr, run_stack_job, &job);
  ::pthread_attr_destroy(&attr);
  if (made != 0) return std::unexpected(Error::text("can't make a thread"));
  ::pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return job.result;
}

}  // namespace vantrel::wasm

using vantrel::wasm::detail::InstanceState;

extern "C" int vt_native_call_host(void* host, uint32_t import, uint64_t* slots) noexcept {
  auto& instance = *static_cast<InstanceState*>(host);
  const auto& imports = instance.module->native_imports;
  if (import >= imports.size() || imports[import] == UINT32_MAX) {
    instance.host_error = vantrel::wasm::Error::text("the compiled module called a function it does not import");
    return 1;
  }
  auto r = instance.call_host(imports[import], slots);
  if (r) return 0;
  instance.host_error = std::move(r.error());
  return 1;
}

extern "C" void vt_native_memory(uint8_t** data, uint64_t* size) noexcept {
  auto& instance = *static_cast<InstanceState*>(vt_instance);
  *data = instance.memory ? instance.memory->data : nullptr;
  *size = instance.memory ? instance.memory->size : 0;
}

extern "C" int64_t vt_native_grow(uint32_t delta_pages, uint8_t** data, uint64_t* size) noexcept {
  auto& instance = *static_cast<InstanceState*>(vt_instance);
  int32_t old = instance.grow_memory(delta_pages);
  *data = instance.memory->data;
  *size = instance.memory->size;
  return old;
}
