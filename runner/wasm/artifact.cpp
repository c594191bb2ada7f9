// Artifact layout, little-endian:
//   magic "\0vantrel-wasm\0\0\0" (16 bytes), u32 format version, u32 reserved,
//   u64 settings hash, u64 payload checksum (FNV-1a), u64 payload size, payload.
// The settings hash covers the engine configuration and the instruction set,
// so an artifact precompiled for other settings or by another build is refused.
#include "internal.hpp"

#include <cstring>

namespace vantrel::wasm::detail {
namespace {

// Saves a translated module as a flat byte artifact and rebuilds a runnable module from one.
// precompile() translates the wasm, write_payload() lays the result out and serialize() puts the
// header before it. Module::load() goes the other way: deserialize() checks the header,
// read_payload() rebuilds the description and checks its indexes, thread_code() checks the code op
// by op and fills in handlers, and only then is the function table built. The payload carries no
// field tags, so write_payload() and read_payload() must keep the same order and widths.
constexpr char magic[16] = {'\0', 'v', 'a', 'n', 't', 'r', 'e', 'l', '-', 'w', 'a', 's', 'm', '\0', '\0', '\0'};
constexpr uint32_t format_version = 2;
// 48 bytes in all. The 16 of magic are compared on their own, so the header reader covers the
// other 32.
constexpr size_t header_size = 16 + 4 + 4 + 8 + 8 + 8;

// Passing an earlier result as `h` continues that hash, as if the pieces had been one run of
// bytes. Empty input returns `h` unchanged.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  auto p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Integers are copied as they lie in memory, so the little-endian layout rests on a little-endian
// host.
class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void str(const std::string& s) { u32(static_cast<uint32_t>(s.size())); raw(s.data(), s.size()); }
  void raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // A count, then each item written by `item`.
  template <class T, class F>
  void list(const std::vector<T>& items, F item) {
    u32(static_cast<uint32_t>(items.size()));
    for (const T& x : items) item(x);
  }
  void val_types(const std::vector<ValType>& types) {
    list(types, [&](ValType v) { u8(static_cast<uint8_t>(v)); });
  }
  void global_type(const GlobalDesc& g) {
    u8(static_cast<uint8_t>(g.type));
    u8(g.mutable_);
  }
  // Takes one byte when absent and ten when present (1 + 4 + 1 + 4). A missing maximum is still
  // written, as 0, so the reader can take the same fields either way.
  void opt_limits(const std::optional<Limits>& l) {
    u8(l ? 1 : 0);
    if (!l) return;
    u32(l->min);
    u8(l->max ? 1 : 0);
    u32(l->max.value_or(0));
  }
  // 13 bytes whichever form the expression has. The minimum item sizes in read_payload() count on
  // this: a global is 2 + 13 = 15, an element or data segment at least 13 + 4 = 17.
  void expr(const ConstExpr& e) {
    u8(e.is_global);
    u64(e.bits);
    u32(e.global);
  }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// Bounds-checked reads with a sticky failure: once `ok_` is false every number reads as 0, so
// callers may read on and test ok() at the end. It only points into the bytes, which must outlive
// it.
class ArtifactReader {
 public:
  explicit ArtifactReader(std::span<const uint8_t> b) : p_(b.data()), end_(b.data() + b.size()) {}
  bool ok() const { return ok_; }
  bool at_end() const { return p_ == end_; }

  void raw(void* dst, size_t n) {
    // An empty vector's data() may be null, and memcpy must not be given null even for zero bytes.
    if (n == 0) return;
    // Zeroing the destination is what gives u8(), u32() and u64() a defined result after a
    // failure, since their locals start uninitialised.
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) { ok_ = false; std::memset(dst, 0, n); return; }
    std::memcpy(dst, p_, n);
    p_ += n;
  }
  uint8_t u8() { uint8_t v; raw(&v, 1); return v; }
  uint32_t u32() { uint32_t v; raw(&v, 4); return v; }
  uint64_t u64() { uint64_t v; raw(&v, 8); return v; }
  // A count of items of at least `unit` bytes each, bounded by what is left.
  uint32_t count(size_t unit) {
    uint32_t n = u32();
    // Dividing avoids the overflow that n * unit could have. With 30 bytes left and a unit of 12,
    // 30 / 12 = 2, so a count of 3 is refused before anything is allocated for it.
    if (ok_ && static_cast<size_t>(end_ - p_) / unit < n) ok_ = false;
    return ok_ ? n : 0;
  }
  // A count, then each item read into `out` by `item`, which says whether
  // it is well-formed; stops at the first failure.
  template <class T, class F>
  bool list(size_t unit, std::vector<T>& out, F item) {
    uint32_t n = count(unit);
    for (uint32_t i = 0; i < n && ok_; ++i)
      if (!item(out.emplace_back())) return false;
    // Also reached when a read failed and ended the loop, so true does not mean the data was
    // whole: the caller still has to test ok().
    return true;
  }
  std::string str() {
    uint32_t n = count(1);
    std::string s(n, '\0');
    raw(s.data(), n);
    return s;
  }
  ValType val_type() {
    uint8_t b = u8();
    // The four bytes are those decode_val_type() accepts in the translator. A bad one is reported
    // through `ok_` alone; the cast value is still returned.
    if (b != 0x7f && b != 0x7e && b != 0x7d && b != 0x7c) ok_ = false;
    return static_cast<ValType>(b);
  }
  bool val_types(std::vector<ValType>& out) {
    return list(1, out, [&](ValType& v) { v = val_type(); return true; });
  }
  void global_type(GlobalDesc& g) {
    g.type = val_type();
    g.mutable_ = u8();
  }
  std::optional<Limits> opt_limits() {
    // After a failed read the flag is 0, so the limits come back as absent.
    if (!u8()) return std::nullopt;
    Limits l;
    l.min = u32();
    bool has_max = u8();
    uint32_t max = u32();
    if (has_max) l.max = max;
    return l;
  }
  ConstExpr expr() {
    ConstExpr e;
    e.is_global = u8();
    e.bits = u64();
    e.global = u32();
    return e;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// A change of fields here needs the same change in read_payload(), in the minimum item sizes it
// passes to list(), and a new format_version.
void write_payload(Writer& w, const ModuleDesc& m) {
  // Written by hand instead of through list(), because each type needs its index to find its entry
  // in the parallel type_ids.
  w.u32(static_cast<uint32_t>(m.types.size()));
  for (size_t i = 0; i < m.types.size(); ++i) {
    w.u32(m.type_ids[i]);
    w.val_types(m.types[i].params);
    w.val_types(m.types[i].results);
  }
  w.list(m.imports, [&](const ImportDesc& imp) {
    w.str(imp.module);
    w.str(imp.name);
    w.u8(static_cast<uint8_t>(imp.kind));
    w.u32(imp.type_index);
    // Written for function imports too, so that every import has the same fields and the reader
    // need not branch on the kind.
    w.global_type(imp.global);
  });
  w.list(m.funcs, [&](const FuncDesc& f) {
    w.u32(f.type_index);
    w.u32(f.entry);
    w.u32(f.locals);
    w.u32(f.zeroed);
    w.u32(f.max_slots);
  });
  w.opt_limits(m.table);
  w.opt_limits(m.memory);
  w.list(m.globals, [&](const GlobalDesc& g) {
    w.global_type(g);
    w.expr(g.init);
  });
  w.list(m.exports, [&](const ExportDesc& e) {
    w.str(e.name);
    w.u8(static_cast<uint8_t>(e.kind));
    w.u32(e.index);
  });
  w.u8(m.start ? 1 : 0);
  w.u32(m.start.value_or(0));
  w.list(m.elems, [&](const ElemSegment& e) {
    w.expr(e.offset);
    w.list(e.funcs, [&](uint32_t f) { w.u32(f); });
  });
  w.list(m.datas, [&](const DataSegment& d) {
    w.expr(d.offset);
    w.u32(static_cast<uint32_t>(d.bytes.size()));
    w.raw(d.bytes.data(), d.bytes.size());
  });
  // The count is in 32-bit cells, not bytes. The translator leaves each op's second word 0;
  // handlers are put in at load time.
  w.u32(static_cast<uint32_t>(m.code.size()));
  w.raw(m.code.data(), m.code.size() * 4);
}

// The first three lists stop at the first malformed item, because later checks index what they
// filled. The lists after them have items that never report failure themselves, so their results
// are dropped and the reader's sticky flag is tested once at the end.
bool read_payload(ArtifactReader& r, ModuleDesc& m) {
  bool ok = r.list(12, m.types, [&](FuncType& t) {
    uint32_t id = r.u32();
    r.val_types(t.params);
    r.val_types(t.results);
    m.type_ids.push_back(id);
    // The id was pushed just before, so type i may only have an id up to i. The translator gives
    // equal types the index of the first: types A, B, A get ids 0, 1, 0. thread_code() uses the
    // ids as indexes into a table as long as the types.
    return id < m.type_ids.size() && t.results.size() <= 1;
  });
  ok = ok && r.list(11, m.imports, [&](ImportDesc& imp) {
    imp.module = r.str();
    imp.name = r.str();
    imp.kind = static_cast<ExternKind>(r.u8());
    imp.type_index = r.u32();
    r.global_type(imp.global);
    if (imp.kind == ExternKind::func) {
      // func_import_types and global_imports are not stored in the artifact; they are rebuilt here
      // from the import list.
      m.func_import_types.push_back(imp.type_index);
      return imp.type_index < m.types.size();
    }
    ++m.global_imports;
    return imp.kind == ExternKind::global;
  });
  ok = ok && r.list(20, m.funcs, [&](FuncDesc& f) {
    f.type_index = r.u32();
    f.entry = r.u32();
    f.locals = r.u32();
    f.zeroed = r.u32();
    f.max_slots = r.u32();
    // Parameters come first in a frame, then the locals to be zeroed on entry, then the rest,
    // hence params <= zeroed <= locals.
    return f.type_index < m.types.size() && m.types[f.type_index].params.size() <= f.zeroed &&
           f.zeroed <= f.locals && f.max_slots >= f.locals + 2;
  });
  if (!ok) return false;
  m.table = r.opt_limits();
  m.memory = r.opt_limits();
  r.list(15, m.globals, [&](GlobalDesc& g) {
    r.global_type(g);
    g.init = r.expr();
    return true;
  });
  r.list(9, m.exports, [&](ExportDesc& e) {
    e.name = r.str();
    // Any byte is accepted for now: has_item(), called below, answers false for a kind it does not
    // know.
    e.kind = static_cast<ExternKind>(r.u8());
    e.index = r.u32();
    return true;
  });
  bool has_start = r.u8();
  uint32_t start = r.u32();
  if (has_start) m.start = start;
  r.list(17, m.elems, [&](ElemSegment& e) {
    e.offset = r.expr();
    return r.list(4, e.funcs, [&](uint32_t& f) { f = r.u32(); return true; });
  });
  r.list(17, m.datas, [&](DataSegment& d) {
    d.offset = r.expr();
    d.bytes.resize(r.count(1));
    r.raw(d.bytes.data(), d.bytes.size());
    return true;
  });
  m.code.resize(r.count(4));
  r.raw(m.code.data(), m.code.size() * 4);
  // Catches the read failures that list() lets through, and refuses bytes left over after the
  // code.
  if (!r.ok() || !r.at_end()) return false;

  // Cross-references the interpreter relies on without checking at run time.
  for (const auto& e : m.exports)
    if (!m.has_item(e.kind, e.index)) return false;
  if (m.start && *m.start >= m.func_count()) return false;
  // Constant expressions read only imported globals.
  auto expr_ok = [&](const ConstExpr& e) { return !e.is_global || e.global < m.global_imports; };
  for (const auto& g : m.globals)
    if (!expr_ok(g.init)) return false;
  for (const auto& e : m.elems) {
    if (!expr_ok(e.offset)) return false;
    for (uint32_t f : e.funcs)
      if (f >= m.func_count()) return false;
  }
  if (!m.datas.empty() && !m.memory) return false;
  for (const auto& d : m.datas)
    if (!expr_ok(d.offset)) return false;
  // Functions' code lies in their order, one after another, from the start.
  if (m.funcs.empty() ? !m.code.empty() : m.funcs[0].entry != 0) return false;
  // Entries must rise strictly and stay inside the code, so each function owns a non-empty range
  // up to the next entry. Entries 0, 9 and 20 in 31 cells give [0, 9), [9, 20) and [20, 31).
  for (size_t f = 0; f < m.funcs.size(); ++f)
    if (m.funcs[f].entry >= m.code.size() || (f > 0 && m.funcs[f].entry <= m.funcs[f - 1].entry)) return false;
  return true;
}

// Words taken by the op at `i` when it ends by `end`, or 0 when it is no op
// or runs past it.
uint64_t op_width(const std::vector<uint32_t>& code, size_t i, size_t end) {
  uint32_t op = code[i];
  if (op >= OP_COUNT || i + 2 > end) return 0;
  uint64_t width = op_words(static_cast<Op>(op));
  if (op == OP_BR_TABLE) {
    // A br_table's length depends on its entry count, the op's second field, so that cell has to
    // be inside the range before it is read.
    if (i + 3 >= end) return 0;
    width = br_table_words(code[i + 3]);
  }
  return i + width > end ? 0 : width;
}

// Checks every field the interpreter trusts, one function at a time: slots
// within the function's frame, branch targets on its own ops, and indexes
// of functions, imports, globals and types. Then puts each op's handler in.
bool thread_code(LoadedModule& lm) {
  const ModuleDesc& m = lm.desc;
  const void* const* handlers = handler_table();
  const size_t n = m.code.size();
  // Handlers go into this copy. desc.code keeps the plain op numbers, which the checks below and
  // Module::load() read.
  lm.code = m.code;
  std::vector<uint8_t> is_op(n, 0);
  const uint32_t nglob = m.global_imports + static_cast<uint32_t>(m.globals.size());
  const uint32_t imports = static_cast<uint32_t>(m.func_import_types.size());
  // Slots a call to a function of each type identity touches in the caller.
  std::vector<uint64_t> call_slots(m.types.size(), UINT64_MAX);
  // Arguments and result share the first slots of the callee's frame, so the larger count is what
  // a call touches: 3 parameters and 1 result need 3. An index that is no type's identity keeps
  // UINT64_MAX, and the 'y' check refuses it.
  for (size_t t = 0; t < m.types.size(); ++t)
    call_slots[m.type_ids[t]] = std::max(m.types[t].params.size(), m.types[t].results.size());

  for (size_t f = 0; f < m.funcs.size(); ++f) {
    const FuncDesc& fd = m.funcs[f];
    const size_t begin = fd.entry, end = f + 1 < m.funcs.size() ? m.funcs[f + 1].entry : n;
    // A separate first pass, because a branch may go forward: all op starts of the function must
    // be marked before any target is checked.
    for (size_t i = begin, width; i < end; i += width) {
      width = op_width(m.code, i, end);
      if (width == 0) return false;
      is_op[i] = 1;
    }
    auto slot_ok = [&](uint64_t s) { return s < fd.max_slots; };
    auto target_ok = [&](size_t field) {
      // A target is a signed distance from its own field: a field at cell 20 holding -8 means cell
      // 12. The sum is made in 64 bits, and its range is tested before it indexes is_op.
      int64_t t = static_cast<int64_t>(field) + static_cast<int32_t>(m.code[field]);
      return t >= static_cast<int64_t>(begin) && t < static_cast<int64_t>(end) && is_op[t];
    };
    for (size_t i = begin, width; i < end; i += width) {
      auto op = static_cast<Op>(m.code[i]);
      width = op_width(m.code, i, end);
      set_handler(&lm.code[i], handlers[op]);
      size_t at = i + 2;
      // The field string drives the walk; field_words() gives the step, since a field may take
      // more than one cell.
      for (const char* k = op_info[op].fields; *k; at += field_words(*k), ++k) {
        uint32_t v = m.code[at];
        bool ok = true;
        switch (*k) {
          case 'd': case 's': ok = slot_ok(v); break;
          case 't': ok = target_ok(at); break;
          case 'f': ok = v < m.funcs.size(); break;
          case 'h': ok = v < imports; break;
          case 'g': ok = v < nglob; break;
          case 'y': ok = v < call_slots.size() && call_slots[v] != UINT64_MAX; break;
          case 'l': ok = v == fd.locals; break;
          // May equal max_slots, one past the last slot, where 'd' and 's' must stay below it.
          case 'c': ok = v <= fd.max_slots; break;
          default: break;
        }
        if (!ok) return false;
      }
      // Host functions read and write their values in the caller's frame.
      if (op == OP_CALL_HOST) {
        // The import index already passed the 'h' check above. With a frame base of 10, 3
        // parameters and 1 result, max_slots must be at least 13.
        uint32_t h = m.code[i + 2];
        const FuncType& t = m.types[m.func_import_types[h]];
        if (m.code[i + 3] + std::max(t.params.size(), t.results.size()) > fd.max_slots) return false;
      }
      // The 'y' check has already ruled out UINT64_MAX here, so this 64-bit sum cannot wrap.
      if (op == OP_CALL_INDIRECT && m.code[i + 4] + call_slots[m.code[i + 2]] > fd.max_slots) return false;
      if (op == OP_BR_TABLE) {
        // The entries follow the fixed fields and are not in the field string, so they are checked
        // here: target first, then the slot the value moves to.
        for (size_t k = i + op_words(OP_BR_TABLE); k < i + width; k += br_table_entry_words)
          if (!target_ok(k) || !slot_ok(m.code[k + 1])) return false;
      }
    }
  }
  return true;
}

// Covers the op list, so artifacts from another interpreter build are refused.
uint64_t instruction_set_hash() {
  uint64_t h = fnv1a("ops", 3);
  for (const auto& info : op_info) {
    // Hashing the terminating zero keeps neighbouring strings apart: "ab", "c" and "a", "bc" give
    // different byte runs.
    h = fnv1a(info.name, std::strlen(info.name) + 1, h);
    h = fnv1a(info.fields, std::strlen(info.fields) + 1, h);
  }
  return h;
}

}  // namespace

// Settings are hashed at fixed widths in a fixed order, so equal settings give equal hashes. Fuel
// and epoch settings matter because they decide which FUEL and CHECK ops the translator puts in
// the code.
uint64_t settings_hash_of(const EngineConfig& c) {
  uint64_t h = instruction_set_hash();
  uint8_t flags[2] = {c.consume_fuel, c.epoch_interruption};
  h = fnv1a(flags, 2, h);
  for (uint64_t v : {c.max_call_depth, c.memory_reservation, c.memory_guard_size, c.memory_reservation_for_growth})
    h = fnv1a(&v, 8, h);
  h = fnv1a(&format_version, 4, h);
  return h;
}

std::vector<uint8_t> serialize(const ModuleDesc& module, uint64_t settings_hash) {
  // Built first in a writer of its own, because the header in front of it needs its size and
  // checksum.
  Writer payload;
  write_payload(payload, module);
  Writer w;
  w.raw(magic, 16);
  w.u32(format_version);
  w.u32(0);
  w.u64(settings_hash);
  w.u64(fnv1a(payload.bytes().data(), payload.bytes().size()));
  w.u64(payload.bytes().size());
  w.raw(payload.bytes().data(), payload.bytes().size());
  // bytes() returns a reference, so without the move the whole artifact would be copied.
  return std::move(w.bytes());
}

Result<ModuleDesc> deserialize(std::span<const uint8_t> artifact, uint64_t settings_hash) {
  auto fail = [](std::string m) { return std::unexpected(Error::text(std::move(m))); };
  if (artifact.size() < header_size || std::memcmp(artifact.data(), magic, 16) != 0)
    return fail("not a precompiled module");
  ArtifactReader h(artifact.subspan(16, header_size - 16));
  uint32_t version = h.u32();
  h.u32();
  uint64_t hash = h.u64();
  uint64_t checksum = h.u64();
  uint64_t size = h.u64();
  // Tested before the settings hash, which also covers the version: in the other order an artifact
  // of another format would be reported as built with other settings.
  if (version != format_version)
    return fail("the precompiled module has format version " + std::to_string(version) + ", expected " +
                std::to_string(format_version));
  if (hash != settings_hash)
    return fail("the precompiled module was built with other engine settings or by another interpreter build");
  auto payload = artifact.subspan(header_size);
  // The size must match exactly, so both a cut-off artifact and one with extra bytes are refused
  // before any parsing.
  if (payload.size() != size || fnv1a(payload.data(), payload.size()) != checksum)
    return fail("the precompiled module is damaged (checksum mismatch)");
  ModuleDesc m;
  ArtifactReader r(payload);
  if (!read_payload(r, m)) return fail("the precompiled module is malformed");
  return m;
}

}  // namespace vantrel::wasm::detail

namespace vantrel::wasm {

Result<std::vector<uint8_t>> precompile(const EngineConfig& config, std::span<const uint8_t> wasm) {
  auto m = detail::translate(config, wasm);
  if (!m) return std::unexpected(std::move(m.error()));
  return detail::serialize(*m, detail::settings_hash_of(config));
}

Result<Module> Module::load(const Engine& engine, std::span<const uint8_t> artifact,
                            const vt_native_module* native) {
  auto desc = detail::deserialize(artifact, engine.settings_hash());
  if (!desc) return std::unexpected(std::move(desc.error()));
  auto lm = std::make_shared<detail::LoadedModule>();
  lm->desc = std::move(*desc);
  lm->engine = engine.state_;
  // Has to come before the loop below, which takes pointers into the code this call fills and
  // reads the fields of a leading CHECK.
  if (!detail::thread_code(*lm)) return std::unexpected(Error::text("the precompiled module is malformed"));
  lm->funcs.resize(lm->desc.funcs.size());
  for (size_t i = 0; i < lm->funcs.size(); ++i) {
    const auto& fd = lm->desc.funcs[i];
    const FuncType& t = lm->desc.types[fd.type_index];
    // Points into lm->code, which must not be resized from here on.
    const uint32_t* entry = &lm->code[fd.entry];
    bool check = lm->desc.code[fd.entry] == detail::OP_CHECK;
    // A function that opens with CHECK gets two entry points, at the op and just past it, along
    // with the fuel count from the op's field. Without one, both are the same and the count is 0.
    lm->funcs[i] = detail::FuncInfo{entry,
                                    check ? entry + detail::op_words(detail::OP_CHECK) : entry,
                                    check ? entry[2] : 0,
                                    static_cast<uint32_t>(t.params.size()),
                                    fd.zeroed,
                                    fd.locals,
                                    fd.max_slots,
                                    static_cast<uint32_t>(t.results.size())};
    lm->max_frame_slots = std::max(lm->max_frame_slots, fd.max_slots);
  }
  detail::attach_native(*lm, artifact, native);
  return Module(std::move(lm));
}

std::vector<ImportInfo> Module::imports() const {
  std::vector<ImportInfo> out;
  for (const auto& imp : module_->desc.imports) out.push_back({imp.module, imp.name, imp.kind});
  return out;
}

std::vector<ExportInfo> Module::exports() const {
  std::vector<ExportInfo> out;
  for (const auto& e : module_->desc.exports) out.push_back({e.name, e.kind});
  return out;
}

// Gives nullopt both for an unknown name and for an export that is not a function. An export's
// index counts imported functions first, so func_type_index() has to resolve it.
std::optional<FuncType> Module::export_func_type(std::string_view name) const {
  for (const auto& e : module_->desc.exports)
    if (e.kind == ExternKind::func && e.name == name) return module_->desc.types[module_->desc.func_type_index(e.index)];
  return std::nullopt;
}

}  // namespace vantrel::wasm
