// Artifact layout, little-endian:
//   magic "\0vantrel-wasm\0\0\0" (16 bytes), u32 format version, u32 reserved,
//   u64 settings hash, u64 payload checksum (FNV-1a), u64 payload size, payload.
// The settings hash covers the engine configuration and the instruction set,
// so an artifact precompiled for other settings or by another build is refused.
#include "internal.hpp"

#include <cstring>

namespace vantrel::wasm::detail {
namespace {

constexpr char magic[16] = {'\0', 'v', 'a', 'n', 't', 'r', 'e', 'l', '-', 'w', 'a', 's', 'm', '\0', '\0', '\0'};
constexpr uint32_t format_version = 1;
constexpr size_t header_size = 16 + 4 + 4 + 8 + 8 + 8;

uint64_t fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  auto p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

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
  void opt_limits(const std::optional<Limits>& l) {
    u8(l ? 1 : 0);
    if (!l) return;
    u32(l->min);
    u8(l->max ? 1 : 0);
    u32(l->max.value_or(0));
  }
  void expr(const ConstExpr& e) {
    u8(e.is_global);
    u64(e.bits);
    u32(e.global);
  }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

class ArtifactReader {
 public:
  explicit ArtifactReader(std::span<const uint8_t> b) : p_(b.data()), end_(b.data() + b.size()) {}
  bool ok() const { return ok_; }
  bool at_end() const { return p_ == end_; }

  void raw(void* dst, size_t n) {
    if (n == 0) return;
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
    if (ok_ && static_cast<size_t>(end_ - p_) / unit < n) ok_ = false;
    return ok_ ? n : 0;
  }
  std::string str() {
    uint32_t n = count(1);
    std::string s(n, '\0');
    raw(s.data(), n);
    return s;
  }
  ValType val_type() {
    uint8_t b = u8();
    if (b != 0x7f && b != 0x7e && b != 0x7d && b != 0x7c) ok_ = false;
    return static_cast<ValType>(b);
  }
  std::optional<Limits> opt_limits() {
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

void write_payload(Writer& w, const ModuleDesc& m) {
  w.u32(static_cast<uint32_t>(m.types.size()));
  for (size_t i = 0; i < m.types.size(); ++i) {
    const FuncType& t = m.types[i];
    w.u32(m.type_ids[i]);
    w.u32(static_cast<uint32_t>(t.params.size()));
    for (ValType v : t.params) w.u8(static_cast<uint8_t>(v));
    w.u32(static_cast<uint32_t>(t.results.size()));
    for (ValType v : t.results) w.u8(static_cast<uint8_t>(v));
  }
  w.u32(static_cast<uint32_t>(m.imports.size()));
  for (const auto& imp : m.imports) {
    w.str(imp.module);
    w.str(imp.name);
    w.u8(static_cast<uint8_t>(imp.kind));
    w.u32(imp.type_index);
    w.u8(static_cast<uint8_t>(imp.global.type));
    w.u8(imp.global.mutable_);
  }
  w.u32(static_cast<uint32_t>(m.funcs.size()));
  for (const auto& f : m.funcs) {
    w.u32(f.type_index);
    w.u32(f.entry);
    w.u32(f.locals);
    w.u32(f.max_slots);
  }
  w.opt_limits(m.table);
  w.opt_limits(m.memory);
  w.u32(static_cast<uint32_t>(m.globals.size()));
  for (const auto& g : m.globals) {
    w.u8(static_cast<uint8_t>(g.type));
    w.u8(g.mutable_);
    w.expr(g.init);
  }
  w.u32(static_cast<uint32_t>(m.exports.size()));
  for (const auto& e : m.exports) {
    w.str(e.name);
    w.u8(static_cast<uint8_t>(e.kind));
    w.u32(e.index);
  }
  w.u8(m.start ? 1 : 0);
  w.u32(m.start.value_or(0));
  w.u32(static_cast<uint32_t>(m.elems.size()));
  for (const auto& e : m.elems) {
    w.expr(e.offset);
    w.u32(static_cast<uint32_t>(e.funcs.size()));
    for (uint32_t f : e.funcs) w.u32(f);
  }
  w.u32(static_cast<uint32_t>(m.datas.size()));
  for (const auto& d : m.datas) {
    w.expr(d.offset);
    w.u32(static_cast<uint32_t>(d.bytes.size()));
    w.raw(d.bytes.data(), d.bytes.size());
  }
  w.u32(static_cast<uint32_t>(m.code.size()));
  w.raw(m.code.data(), m.code.size() * 8);
}

bool read_payload(ArtifactReader& r, ModuleDesc& m) {
  uint32_t ntypes = r.count(12);
  for (uint32_t i = 0; i < ntypes && r.ok(); ++i) {
    uint32_t id = r.u32();
    FuncType t;
    uint32_t np = r.count(1);
    for (uint32_t k = 0; k < np; ++k) t.params.push_back(r.val_type());
    uint32_t nr = r.count(1);
    for (uint32_t k = 0; k < nr; ++k) t.results.push_back(r.val_type());
    if (id > i || nr > 1) return false;
    m.types.push_back(std::move(t));
    m.type_ids.push_back(id);
  }
  uint32_t nimports = r.count(11);
  for (uint32_t i = 0; i < nimports && r.ok(); ++i) {
    ImportDesc imp;
    imp.module = r.str();
    imp.name = r.str();
    uint8_t kind = r.u8();
    imp.type_index = r.u32();
    imp.global.type = r.val_type();
    imp.global.mutable_ = r.u8();
    if (kind == static_cast<uint8_t>(ExternKind::func)) {
      if (imp.type_index >= m.types.size()) return false;
      imp.kind = ExternKind::func;
      m.func_import_types.push_back(imp.type_index);
    } else if (kind == static_cast<uint8_t>(ExternKind::global)) {
      imp.kind = ExternKind::global;
      ++m.global_imports;
    } else {
      return false;
    }
    m.imports.push_back(std::move(imp));
  }
  uint32_t nfuncs = r.count(16);
  for (uint32_t i = 0; i < nfuncs && r.ok(); ++i) {
    FuncDesc f;
    f.type_index = r.u32();
    f.entry = r.u32();
    f.locals = r.u32();
    f.max_slots = r.u32();
    if (f.type_index >= m.types.size()) return false;
    if (m.types[f.type_index].params.size() > f.locals || f.max_slots < f.locals + 2) return false;
    m.funcs.push_back(f);
  }
  m.table = r.opt_limits();
  m.memory = r.opt_limits();
  uint32_t nglobals = r.count(15);
  for (uint32_t i = 0; i < nglobals && r.ok(); ++i) {
    GlobalDesc g;
    g.type = r.val_type();
    g.mutable_ = r.u8();
    g.init = r.expr();
    m.globals.push_back(g);
  }
  uint32_t nexports = r.count(9);
  for (uint32_t i = 0; i < nexports && r.ok(); ++i) {
    ExportDesc e;
    e.name = r.str();
    e.kind = static_cast<ExternKind>(r.u8());
    e.index = r.u32();
    m.exports.push_back(std::move(e));
  }
  bool has_start = r.u8();
  uint32_t start = r.u32();
  if (has_start) m.start = start;
  uint32_t nelems = r.count(17);
  for (uint32_t i = 0; i < nelems && r.ok(); ++i) {
    ElemSegment e;
    e.offset = r.expr();
    uint32_t n = r.count(4);
    for (uint32_t k = 0; k < n; ++k) e.funcs.push_back(r.u32());
    m.elems.push_back(std::move(e));
  }
  uint32_t ndatas = r.count(17);
  for (uint32_t i = 0; i < ndatas && r.ok(); ++i) {
    DataSegment d;
    d.offset = r.expr();
    uint32_t n = r.count(1);
    d.bytes.resize(n);
    r.raw(d.bytes.data(), n);
    m.datas.push_back(std::move(d));
  }
  uint32_t ncode = r.count(8);
  m.code.resize(ncode);
  r.raw(m.code.data(), static_cast<size_t>(ncode) * 8);
  if (!r.ok() || !r.at_end()) return false;

  // Cross-references the interpreter relies on without checking at run time.
  uint32_t nglob = m.global_imports + static_cast<uint32_t>(m.globals.size());
  for (const auto& e : m.exports) {
    bool valid = (e.kind == ExternKind::func && e.index < m.func_count()) ||
                 (e.kind == ExternKind::global && e.index < nglob) ||
                 (e.kind == ExternKind::memory && m.memory && e.index == 0) ||
                 (e.kind == ExternKind::table && m.table && e.index == 0);
    if (!valid) return false;
  }
  if (m.start && *m.start >= m.func_count()) return false;
  for (const auto& e : m.elems)
    for (uint32_t f : e.funcs)
      if (f >= m.func_count()) return false;
  for (const auto& g : m.globals)
    if (g.init.is_global && g.init.global >= m.global_imports) return false;
  for (const auto& f : m.funcs)
    if (f.entry >= m.code.size()) return false;
  return true;
}

// Replaces op numbers by handler addresses and offsets by pointers, checking
// every immediate the interpreter trusts.
bool thread_code(LoadedModule& lm) {
  const ModuleDesc& m = lm.desc;
  const void* const* handlers = handler_table();
  const size_t n = m.code.size();
  lm.code.resize(n);
  std::vector<uint8_t> is_op(n, 0);
  size_t i = 0;
  while (i < n) {
    uint64_t op = m.code[i];
    if (op >= OP_COUNT) return false;
    size_t width = 1 + op_info[op].immediates;
    if (op == OP_BR_TABLE) {
      if (i + 1 >= n || m.code[i + 1] > n) return false;
      width = br_table_cells(m.code[i + 1]);
    }
    if (i + width > n) return false;
    is_op[i] = 1;
    i += width;
  }
  uint32_t nglob = m.global_imports + static_cast<uint32_t>(m.globals.size());
  auto target_ok = [&](uint64_t t) { return t < n && is_op[t]; };
  for (i = 0; i < n;) {
    auto op = static_cast<Op>(m.code[i]);
    size_t width = 1 + op_info[op].immediates;
    lm.code[i].handler = handlers[op];
    for (size_t k = 1; k < width; ++k) lm.code[i + k].u = m.code[i + k];
    if (op_info[op].flags == OPF_T) {
      if (!target_ok(m.code[i + 1])) return false;
      lm.code[i + 1].target = &lm.code[m.code[i + 1]];
    } else if (op_info[op].flags == OPF_F) {
      if (m.code[i + 1] >= lm.funcs.size()) return false;
      lm.code[i + 1].func = &lm.funcs[m.code[i + 1]];
    }
    switch (op) {
      case OP_BR_TABLE: {
        uint64_t count = m.code[i + 1];
        width = br_table_cells(count);
        lm.code[i + 1].u = count;
        for (uint64_t k = 0; k <= count; ++k) {
          uint64_t t = m.code[i + 2 + 2 * k];
          if (!target_ok(t)) return false;
          lm.code[i + 2 + 2 * k].target = &lm.code[t];
          lm.code[i + 3 + 2 * k].u = m.code[i + 3 + 2 * k];
        }
        break;
      }
      case OP_CALL_HOST:
        if (m.code[i + 1] >= m.func_import_types.size()) return false;
        break;
      case OP_GLOBAL_GET:
      case OP_GLOBAL_SET:
        if (m.code[i + 1] >= nglob) return false;
        break;
      default: break;
    }
    i += width;
  }
  for (size_t f = 0; f < m.funcs.size(); ++f)
    if (!is_op[m.funcs[f].entry]) return false;
  return true;
}

}  // namespace

uint64_t instruction_set_hash() {
  uint64_t h = fnv1a("ops", 3);
  for (const auto& info : op_info) {
    h = fnv1a(info.name, std::strlen(info.name), h);
    h = fnv1a(&info.immediates, 1, h);
    h = fnv1a(&info.flags, 1, h);
  }
  return h;
}

uint64_t settings_hash_of(const EngineConfig& c) {
  uint64_t h = instruction_set_hash();
  uint8_t flags[2] = {c.consume_fuel, c.epoch_interruption};
  h = fnv1a(flags, 2, h);
  for (uint64_t v : {c.max_wasm_stack, c.memory_reservation, c.memory_guard_size, c.memory_reservation_for_growth})
    h = fnv1a(&v, 8, h);
  h = fnv1a(&format_version, 4, h);
  return h;
}

std::vector<uint8_t> serialize(const ModuleDesc& module, uint64_t settings_hash) {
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
  if (version != format_version)
    return fail("the precompiled module has format version " + std::to_string(version) + ", expected " +
                std::to_string(format_version));
  if (hash != settings_hash)
    return fail("the precompiled module was built with other engine settings or by another interpreter build");
  auto payload = artifact.subspan(header_size);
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

Result<Module> Module::load(const Engine& engine, std::span<const uint8_t> artifact) {
  auto desc = detail::deserialize(artifact, engine.settings_hash());
  if (!desc) return std::unexpected(std::move(desc.error()));
  auto lm = std::make_shared<detail::LoadedModule>();
  lm->desc = std::move(*desc);
  lm->engine = engine.state_;
  // Function records first: threading turns call immediates into pointers to them.
  lm->funcs.resize(lm->desc.funcs.size());
  if (!detail::thread_code(*lm)) return std::unexpected(Error::text("the precompiled module is malformed"));
  for (size_t i = 0; i < lm->funcs.size(); ++i) {
    const auto& fd = lm->desc.funcs[i];
    const FuncType& t = lm->desc.types[fd.type_index];
    lm->funcs[i] = detail::FuncInfo{&lm->code[fd.entry], static_cast<uint32_t>(t.params.size()), fd.locals,
                                    fd.max_slots, static_cast<uint32_t>(t.results.size())};
  }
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

std::optional<FuncType> Module::export_func_type(std::string_view name) const {
  for (const auto& e : module_->desc.exports)
    if (e.kind == ExternKind::func && e.name == name) return module_->desc.types[module_->desc.func_type_index(e.index)];
  return std::nullopt;
}

}  // namespace vantrel::wasm
