// Decodes and validates a binary module and translates its code into the
// interpreter's form: branch targets resolved to cell offsets, stack
// adjustments precomputed, fuel charged per basic block, an epoch check at
// function entries and loop headers, and common sequences fused.
#include "internal.hpp"

#include <array>
#include <cstdio>
#include <unordered_set>

namespace vantrel::wasm::detail {
namespace {

constexpr uint32_t max_locals = 50'000;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Byte reader with a sticky error: after a failure every read returns 0.
class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end, const uint8_t* origin)
      : p_(begin), end_(end), origin_(origin) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool at_end() const { return p_ >= end_; }
  size_t offset() const { return static_cast<size_t>(p_ - origin_); }
  const uint8_t* pos() const { return p_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool fail(std::string message) {
    if (error_.empty()) error_ = "at byte " + hex(offset()) + ": " + message;
    p_ = end_;
    return false;
  }

  uint8_t u8() {
    if (p_ >= end_) { fail("unexpected end"); return 0; }
    return *p_++;
  }

  uint32_t u32() {
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t b = u8();
      if (!ok()) return 0;
      if (i == 4 && (b & 0xf0)) { fail("integer too large"); return 0; }
      result |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return result;
    }
    return 0;
  }

  int32_t s32() { return sleb<int32_t>(); }
  int64_t s64() { return sleb<int64_t>(); }

  uint64_t fixed(int bytes) {
    if (remaining() < static_cast<size_t>(bytes)) { fail("unexpected end"); return 0; }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += bytes;
    return v;
  }

  std::span<const uint8_t> bytes(uint32_t n) {
    if (remaining() < n) { fail("unexpected end"); return {}; }
    std::span<const uint8_t> s(p_, n);
    p_ += n;
    return s;
  }

  std::string name() {
    uint32_t n = u32();
    auto b = bytes(n);
    if (!ok()) return {};
    if (!valid_utf8(b)) { fail("malformed UTF-8 name"); return {}; }
    return std::string(b.begin(), b.end());
  }

  // A vector count, bounded by the bytes left so a bogus count cannot allocate much.
  uint32_t count() {
    uint32_t n = u32();
    if (ok() && n > remaining()) { fail("count exceeds the section"); return 0; }
    return n;
  }

  void skip_to(const uint8_t* p) { p_ = p; }

 private:
  // Signed LEB128 of at most ceil(bits / 7) bytes; the unused high bits of
  // the last byte must repeat the sign.
  template <class S>
  S sleb() {
    using U = std::make_unsigned_t<S>;
    constexpr int bits = sizeof(S) * 8;
    constexpr int max_bytes = (bits + 6) / 7;
    constexpr uint8_t high_mask = 0x7f & ~((1u << (bits - 7 * (max_bytes - 1) - 1)) - 1);
    U result = 0;
    for (int i = 0; i < max_bytes; ++i) {
      uint8_t b = u8();
      if (!ok()) return 0;
      if (i == max_bytes - 1) {
        if (b & 0x80) { fail("integer representation too long"); return 0; }
        uint8_t high = b & high_mask;
        if (high != 0 && high != high_mask) { fail("integer too large"); return 0; }
      }
      result |= static_cast<U>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        int shift = 7 * (i + 1);
        if (shift < bits && (b & 0x40)) result |= ~U{0} << shift;
        return static_cast<S>(result);
      }
    }
    return 0;
  }

  static bool valid_utf8(std::span<const uint8_t> s) {
    size_t i = 0;
    while (i < s.size()) {
      uint8_t c = s[i];
      size_t n;
      uint32_t cp;
      if (c < 0x80) { ++i; continue; }
      if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
      else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
      else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
      else return false;
      for (size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size() || (s[i + k] & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (s[i + k] & 0x3f);
      }
      if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
      if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
      i += n + 1;
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* origin_;
  std::string error_;
};

std::optional<ValType> decode_val_type(uint8_t b) {
  switch (b) {
    case 0x7f: return ValType::i32;
    case 0x7e: return ValType::i64;
    case 0x7d: return ValType::f32;
    case 0x7c: return ValType::f64;
    default: return std::nullopt;
  }
}

std::string val_type_refusal(uint8_t b) {
  switch (b) {
    case 0x7b: return "SIMD (v128) is not supported";
    case 0x70:
    case 0x6f: return "reference types are not supported";
    default: return "invalid value type " + hex(b);
  }
}

// Per-opcode data for the numeric operators.
struct NumericInfo {
  Op op = OP_COUNT;
  uint8_t in1 = 0, in2 = 0, out = 0;  // ValType bytes, 0 = none
};

constexpr uint8_t T_NONE = 0, T_I32 = 0x7f, T_I64 = 0x7e, T_F32 = 0x7d, T_F64 = 0x7c;

const std::array<NumericInfo, 256>& numeric_table() {
  static const std::array<NumericInfo, 256> table = [] {
    std::array<NumericInfo, 256> t;
    t.fill(NumericInfo{OP_COUNT, 0, 0, 0});
#define NUM(name, opcode, a, b, o) t[opcode] = NumericInfo{OP_##name, T_##a, T_##b, T_##o};
#include "numeric.def"
#undef NUM
    return t;
  }();
  return table;
}

// Fused forms of an operator, and back from a fused comparison to its parts.
struct FuseForms {
  Op c = OP_COUNT, l = OP_COUNT, ll = OP_COUNT;
  Op br = OP_COUNT, br_c = OP_COUNT, br_l = OP_COUNT, br_ll = OP_COUNT;
};
enum class Form : uint8_t { none, plain, c, l, ll };
struct CmpOrigin {
  Op base = OP_COUNT;
  Form form = Form::none;
};

// Filled explicitly: g++ 12 mis-initialises `{}` arrays of structs with
// default member initialisers at -O1 and above.
struct FuseTables {
  std::array<FuseForms, OP_COUNT + 1> forms;
  std::array<CmpOrigin, OP_COUNT + 1> cmp;  // indexable by OP_COUNT, "no op"
};

const FuseTables& fuse_tables() {
  static const FuseTables tables = [] {
    FuseTables t;
    t.forms.fill(FuseForms{OP_COUNT, OP_COUNT, OP_COUNT, OP_COUNT, OP_COUNT, OP_COUNT, OP_COUNT});
    t.cmp.fill(CmpOrigin{OP_COUNT, Form::none});
#define FUSE(name, expr) t.forms[OP_##name].c = OP_##name##_C; t.forms[OP_##name].l = OP_##name##_L; \
  t.forms[OP_##name].ll = OP_##name##_LL;
#define FUSE_CMP(name, expr) FUSE(name, expr) t.forms[OP_##name].br = OP_BR_IF_##name; \
  t.forms[OP_##name].br_c = OP_BR_IF_##name##_C; t.forms[OP_##name].br_l = OP_BR_IF_##name##_L; \
  t.forms[OP_##name].br_ll = OP_BR_IF_##name##_LL; t.cmp[OP_##name] = {OP_##name, Form::plain}; \
  t.cmp[OP_##name##_C] = {OP_##name, Form::c}; t.cmp[OP_##name##_L] = {OP_##name, Form::l}; \
  t.cmp[OP_##name##_LL] = {OP_##name, Form::ll};
#include "fused.def"
#undef FUSE
#undef FUSE_CMP
    return t;
  }();
  return tables;
}

Op negate_cmp(Op op) {
  switch (op) {
    case OP_I32_EQ: return OP_I32_NE;
    case OP_I32_NE: return OP_I32_EQ;
    case OP_I32_LT_S: return OP_I32_GE_S;
    case OP_I32_GE_S: return OP_I32_LT_S;
    case OP_I32_LT_U: return OP_I32_GE_U;
    case OP_I32_GE_U: return OP_I32_LT_U;
    case OP_I32_GT_S: return OP_I32_LE_S;
    case OP_I32_LE_S: return OP_I32_GT_S;
    case OP_I32_GT_U: return OP_I32_LE_U;
    case OP_I32_LE_U: return OP_I32_GT_U;
    default: return OP_COUNT;
  }
}

bool is_noop_conversion(Op op) {
  return op == OP_I32_WRAP_I64 || op == OP_I32_REINTERPRET_F32 || op == OP_I64_REINTERPRET_F64 ||
         op == OP_F32_REINTERPRET_I32 || op == OP_F64_REINTERPRET_I64;
}

std::string unsupported_opcode(uint8_t op, Reader& r) {
  switch (op) {
    case 0xfc: {
      uint32_t sub = r.u32();
      if (sub <= 7) return "non-trapping float-to-int conversions are not supported";
      return "bulk memory and table instructions are not supported";
    }
    case 0xfd: return "SIMD is not supported";
    case 0xfe: return "threads are not supported";
    case 0x1c: case 0x25: case 0x26: case 0xd0: case 0xd1: case 0xd2:
      return "reference types are not supported";
    case 0x06: case 0x07: case 0x08: case 0x09: case 0x18: case 0x19:
      return "exception handling is not supported";
    case 0x12: case 0x13: return "tail calls are not supported";
    default: return "unknown opcode " + hex(op);
  }
}

struct Ctrl {
  enum Kind : uint8_t { func, block, loop, if_ };
  explicit Ctrl(Kind k) : kind(k) {}
  Kind kind;
  std::optional<ValType> result;
  uint32_t height = 0;
  bool unreachable = false;
  bool live_entry = true;
  bool has_else = false;
  uint32_t loop_pc = 0;
  std::vector<uint32_t> patches;
  int64_t else_patch = -1;

  uint32_t label_arity() const { return kind == loop ? 0 : (result ? 1 : 0); }
};

class Translator {
 public:
  Translator(const EngineConfig& config, std::span<const uint8_t> wasm) : config_(config), wasm_(wasm) {}

  Result<ModuleDesc> run() {
    if (!decode_module()) return std::unexpected(Error::text(error_));
    return std::move(m_);
  }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool fail_reader(Reader& r) { return fail(r.error()); }

  // A value type; a refusal names what was found instead, after `context`.
  bool val_type(Reader& s, ValType& out, const std::string& context = {}) {
    uint8_t b = s.u8();
    auto v = decode_val_type(b);
    if (!v) return s.ok() ? fail(context + val_type_refusal(b)) : fail_reader(s);
    out = *v;
    return true;
  }

  // ---- module structure ----

  bool decode_module() {
    Reader r(wasm_.data(), wasm_.data() + wasm_.size(), wasm_.data());
    if (r.fixed(4) != 0x6d736100) return fail("not a WebAssembly module (bad magic)");
    if (r.fixed(4) != 1) return fail("unsupported WebAssembly binary version");
    if (!r.ok()) return fail_reader(r);
    uint8_t last_id = 0;
    uint32_t declared_funcs = 0;
    bool saw_functions = false, saw_code = false;
    while (!r.at_end()) {
      uint8_t id = r.u8();
      uint32_t size = r.u32();
      if (!r.ok()) return fail_reader(r);
      if (size > r.remaining()) return fail("section " + std::to_string(id) + " runs past the end");
      Reader s(r.pos(), r.pos() + size, wasm_.data());
      r.skip_to(r.pos() + size);
      if (id == 0) {
        s.name();
        if (!s.ok()) return fail(s.error());
        continue;
      }
      if (id == 12) return fail("the data count section (bulk memory) is not supported");
      if (id > 11) return fail("unknown section " + std::to_string(id));
      if (id <= last_id) return fail("section " + std::to_string(id) + " out of order or repeated");
      last_id = id;
      bool ok = true;
      switch (id) {
        case 1: ok = types(s); break;
        case 2: ok = imports(s); break;
        case 3: ok = functions(s, declared_funcs); saw_functions = true; break;
        case 4: ok = table(s); break;
        case 5: ok = memory(s); break;
        case 6: ok = globals(s); break;
        case 7: ok = exports(s); break;
        case 8: ok = start(s); break;
        case 9: ok = elements(s); break;
        case 10: ok = code(s, declared_funcs); saw_code = true; break;
        case 11: ok = data(s); break;
      }
      if (!ok) return false;
      if (!s.ok()) return fail(s.error());
      if (!s.at_end()) return fail("section " + std::to_string(id) + " has trailing bytes");
    }
    if (saw_functions && !saw_code && declared_funcs != 0) return fail("function bodies are missing");
    return true;
  }

  bool types(Reader& s) {
    uint32_t n = s.count();
    std::vector<std::pair<FuncType, uint32_t>> seen;
    for (uint32_t i = 0; i < n && s.ok(); ++i) {
      if (s.u8() != 0x60) return fail("type " + std::to_string(i) + " is not a function type");
      FuncType t;
      t.params.resize(s.count());
      for (ValType& v : t.params)
        if (!val_type(s, v)) return false;
      uint32_t nr = s.count();
      if (nr > 1) return fail("type " + std::to_string(i) + ": multiple results (multi-value) are not supported");
      t.results.resize(nr);
      for (ValType& v : t.results)
        if (!val_type(s, v)) return false;
      uint32_t id = static_cast<uint32_t>(m_.types.size());
      for (auto& [other, other_id] : seen)
        if (other == t) { id = other_id; break; }
      if (id == m_.types.size()) seen.emplace_back(t, id);
      m_.types.push_back(std::move(t));
      m_.type_ids.push_back(id);
    }
    return s.ok() || fail_reader(s);
  }

  bool limits(Reader& s, Limits& out, uint32_t cap, const char* what) {
    uint8_t flag = s.u8();
    if (flag == 0x02 || flag == 0x03) return fail(std::string("shared ") + what + "s (threads) are not supported");
    if (flag > 1) return fail(std::string("invalid ") + what + " limits flag");
    out.min = s.u32();
    if (flag == 1) out.max = s.u32();
    if (!s.ok()) return fail_reader(s);
    if (out.min > cap || (out.max && *out.max > cap)) return fail(std::string(what) + " size exceeds the limit");
    if (out.max && *out.max < out.min) return fail(std::string(what) + " maximum is below its minimum");
    return true;
  }

  bool imports(Reader& s) {
    uint32_t n = s.count();
    for (uint32_t i = 0; i < n && s.ok(); ++i) {
      ImportDesc imp;
      imp.module = s.name();
      imp.name = s.name();
      uint8_t kind = s.u8();
      if (!s.ok()) return fail_reader(s);
      std::string what = "import \"" + imp.module + "\" \"" + imp.name + "\": ";
      switch (kind) {
        case 0:
          imp.kind = ExternKind::func;
          imp.type_index = s.u32();
          if (s.ok() && imp.type_index >= m_.types.size()) return fail(what + "unknown type");
          m_.func_import_types.push_back(imp.type_index);
          break;
        case 1: return fail(what + "importing a table is not supported");
        case 2: return fail(what + "importing a memory is not supported");
        case 3: {
          imp.kind = ExternKind::global;
          if (!val_type(s, imp.global.type, what)) return false;
          uint8_t mut = s.u8();
          if (mut > 1) return fail(what + "invalid mutability");
          imp.global.mutable_ = mut == 1;
          ++m_.global_imports;
          break;
        }
        default: return fail(what + "invalid import kind");
      }
      m_.imports.push_back(std::move(imp));
    }
    return s.ok() || fail_reader(s);
  }

  bool functions(Reader& s, uint32_t& declared) {
    declared = s.count();
    for (uint32_t i = 0; i < declared && s.ok(); ++i) {
      FuncDesc f;
      f.type_index = s.u32();
      if (s.ok() && f.type_index >= m_.types.size()) return fail("function " + std::to_string(i) + ": unknown type");
      m_.funcs.push_back(f);
    }
    return s.ok() || fail_reader(s);
  }

  bool table(Reader& s) {
    uint32_t n = s.count();
    if (n > 1) return fail("multiple tables are not supported");
    if (n == 1) {
      uint8_t t = s.u8();
      if (t == 0x6f) return fail("externref tables (reference types) are not supported");
      if (t != 0x70) return fail("invalid table element type");
      Limits l;
      if (!limits(s, l, UINT32_MAX, "table")) return false;
      m_.table = l;
    }
    return s.ok() || fail_reader(s);
  }

  bool memory(Reader& s) {
    uint32_t n = s.count();
    if (n > 1) return fail("multiple memories are not supported");
    if (n == 1) {
      Limits l;
      if (!limits(s, l, max_pages, "memory")) return false;
      m_.memory = l;
    }
    return s.ok() || fail_reader(s);
  }

  bool const_expr(Reader& s, ValType expected, ConstExpr& out) {
    uint8_t op = s.u8();
    ValType got = ValType::i32;
    switch (op) {
      case 0x41: out.bits = static_cast<uint32_t>(s.s32()); got = ValType::i32; break;
      case 0x42: out.bits = static_cast<uint64_t>(s.s64()); got = ValType::i64; break;
      case 0x43: out.bits = s.fixed(4); got = ValType::f32; break;
      case 0x44: out.bits = s.fixed(8); got = ValType::f64; break;
      case 0x23: {
        out.is_global = true;
        out.global = s.u32();
        if (!s.ok()) return fail_reader(s);
        if (out.global >= m_.global_imports)
          return fail("constant expressions may only read imported globals");
        const GlobalDesc& g = m_.global(out.global);
        if (g.mutable_) return fail("constant expressions may not read a mutable global");
        got = g.type;
        break;
      }
      default:
        if (!s.ok()) return fail_reader(s);
        return fail("unsupported constant expression (opcode " + hex(op) + ")");
    }
    if (s.u8() != 0x0b) return s.ok() ? fail("constant expression is not a single instruction") : fail_reader(s);
    if (got != expected) return fail("constant expression has the wrong type");
    return true;
  }

  bool globals(Reader& s) {
    uint32_t n = s.count();
    for (uint32_t i = 0; i < n && s.ok(); ++i) {
      GlobalDesc g;
      if (!val_type(s, g.type)) return false;
      uint8_t mut = s.u8();
      if (mut > 1) return fail("invalid global mutability");
      g.mutable_ = mut == 1;
      if (!const_expr(s, g.type, g.init)) return false;
      m_.globals.push_back(g);
    }
    return s.ok() || fail_reader(s);
  }

  bool exports(Reader& s) {
    uint32_t n = s.count();
    std::unordered_set<std::string> names;
    for (uint32_t i = 0; i < n && s.ok(); ++i) {
      ExportDesc e;
      e.name = s.name();
      uint8_t kind = s.u8();
      e.index = s.u32();
      if (!s.ok()) return fail_reader(s);
      if (!names.insert(e.name).second) return fail("duplicate export \"" + e.name + "\"");
      if (kind > static_cast<uint8_t>(ExternKind::global)) return fail("invalid export kind");
      e.kind = static_cast<ExternKind>(kind);
      if (!m_.has_item(e.kind, e.index)) return fail("export \"" + e.name + "\" refers to nothing");
      m_.exports.push_back(std::move(e));
    }
    return s.ok() || fail_reader(s);
  }

  bool start(Reader& s) {
    uint32_t f = s.u32();
    if (!s.ok()) return fail_reader(s);
    if (f >= m_.func_count()) return fail("unknown start function");
    const FuncType& t = m_.types[m_.func_type_index(f)];
    if (!t.params.empty() || !t.results.empty()) return fail("the start function must take and return nothing");
    m_.start = f;
    return true;
  }

  bool elements(Reader& s) {
    uint32_t n = s.count();
    for (uint32_t i = 0; i < n && s.ok(); ++i) {
      uint32_t flag = s.u32();
      if (!s.ok()) return fail_reader(s);
      if (flag != 0) return fail("element segment forms beyond WebAssembly 1.0 (bulk memory, reference types) are not supported");
      if (!m_.table) return fail("element segment without a table");
      ElemSegment seg;
      if (!const_expr(s, ValType::i32, seg.offset)) return false;
      uint32_t k = s.count();
      for (uint32_t j = 0; j < k && s.ok(); ++j) {
        uint32_t f = s.u32();
        if (s.ok() && f >= m_.func_count()) return fail("element segment names an unknown function");
        seg.funcs.push_back(f);
      }
      m_.elems.push_back(std::move(seg));
    }
    return s.ok() || fail_reader(s);
  }

  bool data(Reader& s) {
    uint32_t n = s.count();
    for (uint32_t i = 0; i < n && s.ok(); ++i) {
      uint32_t flag = s.u32();
      if (!s.ok()) return fail_reader(s);
      if (flag != 0) return fail("passive or indexed data segments (bulk memory) are not supported");
      if (!m_.memory) return fail("data segment without a memory");
      DataSegment seg;
      if (!const_expr(s, ValType::i32, seg.offset)) return false;
      uint32_t len = s.u32();
      auto b = s.bytes(len);
      seg.bytes.assign(b.begin(), b.end());
      m_.datas.push_back(std::move(seg));
    }
    return s.ok() || fail_reader(s);
  }

  bool code(Reader& s, uint32_t declared) {
    uint32_t n = s.count();
    if (n != declared) return fail("function and code section counts differ");
    for (uint32_t i = 0; i < n && s.ok(); ++i) {
      uint32_t size = s.u32();
      if (!s.ok()) return fail_reader(s);
      if (size > s.remaining()) return fail("function body runs past the section");
      Reader body(s.pos(), s.pos() + size, wasm_.data());
      s.skip_to(s.pos() + size);
      if (!function_body(body, i)) return false;
    }
    return s.ok() || fail_reader(s);
  }

  // ---- function bodies ----

  bool function_body(Reader& r, uint32_t index) {
    uint32_t func_index = static_cast<uint32_t>(m_.func_import_types.size()) + index;
    FuncDesc& fd = m_.funcs[index];
    const FuncType& type = m_.types[fd.type_index];
    where_ = "function " + std::to_string(func_index) + ": ";
    locals_.assign(type.params.begin(), type.params.end());
    uint32_t groups = r.count();
    for (uint32_t g = 0; g < groups && r.ok(); ++g) {
      uint32_t n = r.u32();
      uint8_t b = r.u8();
      if (!r.ok()) return fail(where_ + r.error());
      auto v = decode_val_type(b);
      if (!v) return fail(where_ + val_type_refusal(b));
      if (locals_.size() + n > max_locals) return fail(where_ + "too many locals");
      locals_.insert(locals_.end(), n, *v);
    }
    if (!r.ok()) return fail(where_ + r.error());

    nlocals_ = static_cast<uint32_t>(locals_.size());
    base_ = nlocals_ + 2;
    vals_.clear();
    ctrl_.clear();
    max_height_ = 0;
    live_ = true;
    last_ = -1;
    fuel_pos_ = -1;
    fd.entry = static_cast<uint32_t>(m_.code.size());
    fd.locals = nlocals_;

    Ctrl f(Ctrl::func);
    if (!type.results.empty()) f.result = type.results[0];
    ctrl_.push_back(std::move(f));
    checkpoint();

    while (!ctrl_.empty()) {
      if (r.at_end()) return fail(where_ + "function body ends without its final end");
      if (!instruction(r)) return false;
    }
    if (!r.at_end()) return fail(where_ + "bytes after the function's final end");
    fd.max_slots = base_ + max_height_ + 2;
    return true;
  }

  // Type stack, with 0 as the unknown type of unreachable code.
  bool pop(uint8_t expected, uint8_t* got = nullptr) {
    Ctrl& c = ctrl_.back();
    uint8_t actual;
    if (vals_.size() == c.height) {
      if (!c.unreachable) return fail(where_ + "type mismatch: the stack is empty");
      actual = 0;
    } else {
      actual = vals_.back();
      vals_.pop_back();
    }
    if (expected && actual && actual != expected)
      return fail(where_ + "type mismatch: expected " + std::string(val_type_name(ValType(expected))) + ", got " +
                  std::string(val_type_name(ValType(actual))));
    if (got) *got = actual ? actual : expected;
    return true;
  }

  void push(uint8_t t) {
    vals_.push_back(t);
    if (live_ && vals_.size() > max_height_) max_height_ = static_cast<uint32_t>(vals_.size());
  }

  void set_unreachable() {
    Ctrl& c = ctrl_.back();
    vals_.resize(c.height);
    c.unreachable = true;
    live_ = false;
  }

  // ---- emission ----

  template <class... Imm>
  void emit(Op op, Imm... imm) {
    last_ = static_cast<int64_t>(m_.code.size());
    m_.code.push_back(op);
    (m_.code.push_back(static_cast<uint64_t>(imm)), ...);
  }

  Op last_op() const { return last_ >= 0 ? static_cast<Op>(m_.code[last_]) : OP_COUNT; }

  // Drops the last op and returns its immediates.
  std::array<uint64_t, 3> take_last() {
    std::array<uint64_t, 3> imm{};
    size_t n = m_.code.size() - static_cast<size_t>(last_) - 1;
    for (size_t i = 0; i < n && i < 3; ++i) imm[i] = m_.code[last_ + 1 + i];
    m_.code.resize(last_);
    last_ = -1;
    return imm;
  }

  // Every instruction but block, loop, else and end costs one unit of fuel,
  // charged by the FUEL (or CHECK) op that opens its basic block.
  void charge() {
    if (!config_.consume_fuel) return;
    if (fuel_pos_ < 0) open_metered(OP_FUEL);
    ++m_.code[fuel_pos_ + 1];
  }

  // Starts a basic block with `op`, whose immediate is the block's fuel.
  void open_metered(Op op) {
    fuel_pos_ = static_cast<int64_t>(m_.code.size());
    emit(op, 0);
    last_ = -1;  // nothing fuses with it
  }

  // Function entries and loop headers also poll the epoch deadline.
  void checkpoint() {
    if (config_.consume_fuel || config_.epoch_interruption) open_metered(OP_CHECK);
  }

  // A branch target or the path after a conditional branch starts here.
  void new_block() {
    fuel_pos_ = -1;
    last_ = -1;
  }

  uint32_t slots() const { return base_ + static_cast<uint32_t>(vals_.size()); }

  Ctrl& label(uint32_t depth) { return ctrl_[ctrl_.size() - 1 - depth]; }

  // Whether a branch to `target` must move the label's values down to its base.
  bool needs_adjust(const Ctrl& target) const { return slots() != base_ + target.height + target.label_arity(); }

  // Emits a branch to the label `depth` levels out: `plain`, or `adjusted`
  // when the stack must be cut back to the label's height first.
  void branch_to(uint32_t depth, Op plain, Op adjusted) {
    Ctrl& target = label(depth);
    if (needs_adjust(target))
      emit(adjusted, 0, (static_cast<uint64_t>(base_ + target.height) << 1) | target.label_arity());
    else
      emit(plain, 0);
    bind_target(target, static_cast<uint32_t>(last_ + 1));
  }

  void bind_target(Ctrl& target, uint32_t cell) {
    if (target.kind == Ctrl::loop) m_.code[cell] = target.loop_pc;
    else target.patches.push_back(cell);
  }

  bool label_types(uint32_t depth, bool then_push) {
    Ctrl& target = label(depth);
    if (target.label_arity()) {
      uint8_t t = static_cast<uint8_t>(*target.result);
      if (!pop(t)) return false;
      if (then_push) push(t);
    }
    return true;
  }

  // A call's arguments off the type stack, its results on.
  bool call_types(const FuncType& t) {
    for (size_t i = t.params.size(); i-- > 0;)
      if (!pop(static_cast<uint8_t>(t.params[i]))) return false;
    for (ValType v : t.results) push(static_cast<uint8_t>(v));
    return true;
  }

  bool block_type(Reader& r, std::optional<ValType>& result) {
    uint8_t b = r.u8();
    if (!r.ok()) return fail(where_ + r.error());
    if (b == 0x40) return true;
    if (auto v = decode_val_type(b)) { result = v; return true; }
    if (b < 0x40 || (b & 0x80)) return fail(where_ + "block types with parameters or several results (multi-value) are not supported");
    return fail(where_ + val_type_refusal(b));
  }

  bool memarg(Reader& r, uint32_t natural_align, uint32_t& offset) {
    uint32_t align = r.u32();
    offset = r.u32();
    if (!r.ok()) return fail(where_ + r.error());
    if (!m_.memory) return fail(where_ + "memory access without a memory");
    if (align > natural_align) return fail(where_ + "alignment larger than natural");
    return true;
  }

  bool numeric(const NumericInfo& n) {
    if (!pop(n.in2 ? n.in2 : n.in1)) return false;
    if (n.in2 && !pop(n.in1)) return false;
    push(n.out);
    if (!live_) return true;
    charge();
    if (is_noop_conversion(n.op)) return true;
    const FuseForms& f = fuse_tables().forms[n.op];
    if (f.c != OP_COUNT) {
      Op last = last_op();
      if (last == OP_CONST) { m_.code[last_] = f.c; return true; }
      if (last == OP_LOCAL_GET) { m_.code[last_] = f.l; return true; }
      if (last == OP_LOCAL_GET2) { m_.code[last_] = f.ll; return true; }
    }
    emit(n.op);
    return true;
  }

  // br_if: a preceding comparison or eqz fuses into the branch unless the
  // stack needs adjusting.
  void emit_br_if(uint32_t depth) {
    Ctrl& target = label(depth);
    if (needs_adjust(target)) {
      branch_to(depth, OP_BR_IF, OP_BR_IF_ADJ);
      return;
    }
    emit_conditional(true);
    bind_target(target, static_cast<uint32_t>(last_ + 1));
  }

  // A jump (target cell still open) taken when the popped i32 is nonzero
  // (`when`) or zero; a preceding comparison or eqz is folded into it.
  void emit_conditional(bool when) {
    Op last = last_op();
    const CmpOrigin& origin = fuse_tables().cmp[last];
    if (origin.form != Form::none) {
      fuse_cmp_branch(when ? origin.base : negate_cmp(origin.base), origin.form);
    } else if (last == OP_I32_EQZ) {
      take_last();
      emit(when ? OP_BR_UNLESS : OP_BR_IF, 0);
    } else {
      emit(when ? OP_BR_IF : OP_BR_UNLESS, 0);
    }
  }

  void fuse_cmp_branch(Op base, Form form) {
    const FuseForms& f = fuse_tables().forms[base];
    auto imm = take_last();
    switch (form) {
      case Form::plain: emit(f.br, 0); break;
      case Form::c: emit(f.br_c, 0, imm[0]); break;
      case Form::l: emit(f.br_l, 0, imm[0]); break;
      case Form::ll: emit(f.br_ll, 0, imm[0], imm[1]); break;
      case Form::none: break;
    }
  }

  // The jump of an `if` to its else (or end) when the condition is false.
  void emit_if_jump(Ctrl& c) {
    emit_conditional(false);
    c.else_patch = last_ + 1;
  }

  void patch_here(uint32_t cell) { m_.code[cell] = m_.code.size(); }

  void emit_return() { emit(ctrl_[0].result ? OP_RETURN1 : OP_RETURN0, nlocals_); }

  bool instruction(Reader& r) {
    size_t at = r.offset();
    uint8_t op = r.u8();
    if (!r.ok()) return fail(where_ + r.error());
    auto bad = [&](const std::string& what) { return fail(where_ + "at byte " + hex(at) + ": " + what); };

    switch (op) {
      case 0x00:  // unreachable
        if (live_) { charge(); emit(OP_UNREACHABLE); }
        set_unreachable();
        return true;
      case 0x01:  // nop
        if (live_) charge();
        return true;
      case 0x02:
      case 0x03: {  // block, loop
        Ctrl c(op == 0x02 ? Ctrl::block : Ctrl::loop);
        if (!block_type(r, c.result)) return false;
        c.height = static_cast<uint32_t>(vals_.size());
        c.live_entry = live_;
        if (op == 0x03 && live_) {
          new_block();
          c.loop_pc = static_cast<uint32_t>(m_.code.size());
          checkpoint();
        }
        ctrl_.push_back(std::move(c));
        return true;
      }
      case 0x04: {  // if
        Ctrl c(Ctrl::if_);
        if (!block_type(r, c.result)) return false;
        if (!pop(T_I32)) return false;
        c.height = static_cast<uint32_t>(vals_.size());
        c.live_entry = live_;
        if (live_) {
          charge();
          emit_if_jump(c);
          new_block();
        }
        ctrl_.push_back(std::move(c));
        return true;
      }
      case 0x05: {  // else
        Ctrl& c = ctrl_.back();
        if (c.kind != Ctrl::if_ || c.has_else) return bad("else without if");
        if (c.result && !pop(static_cast<uint8_t>(*c.result))) return false;
        if (vals_.size() != c.height) return bad("type mismatch: values left at else");
        if (live_) {
          emit(OP_BR, 0);
          c.patches.push_back(static_cast<uint32_t>(last_ + 1));
        }
        if (c.else_patch >= 0) patch_here(static_cast<uint32_t>(c.else_patch));
        c.else_patch = -1;
        c.has_else = true;
        c.unreachable = false;
        live_ = c.live_entry;
        new_block();
        return true;
      }
      case 0x0b: {  // end
        Ctrl& c = ctrl_.back();
        if (c.result && !pop(static_cast<uint8_t>(*c.result))) return false;
        if (vals_.size() != c.height) return bad("type mismatch: values left at the end of a block");
        if (c.kind == Ctrl::if_ && !c.has_else && c.result) return bad("type mismatch: if with a result needs an else");
        bool fallthrough = live_;
        bool targeted = !c.patches.empty() || c.else_patch >= 0;
        for (uint32_t cell : c.patches) patch_here(cell);
        if (c.else_patch >= 0) patch_here(static_cast<uint32_t>(c.else_patch));
        if (c.kind == Ctrl::func) {
          if (fallthrough || targeted) emit_return();
          ctrl_.pop_back();
          return true;
        }
        std::optional<ValType> result = c.result;
        ctrl_.pop_back();
        live_ = fallthrough || targeted;
        if (targeted) new_block();
        if (result) push(static_cast<uint8_t>(*result));
        return true;
      }
      case 0x0c: {  // br
        uint32_t depth = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (depth >= ctrl_.size()) return bad("unknown label");
        if (!label_types(depth, false)) return false;
        if (live_) {
          charge();
          if (depth == ctrl_.size() - 1) {
            emit_return();
          } else {
            // Values the label does not take stay below; the branch moves the result.
            Ctrl& target = label(depth);
            if (target.label_arity()) vals_.push_back(static_cast<uint8_t>(*target.result));
            branch_to(depth, OP_BR, OP_BR_ADJ);
          }
        }
        set_unreachable();
        return true;
      }
      case 0x0d: {  // br_if
        uint32_t depth = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (depth >= ctrl_.size()) return bad("unknown label");
        if (!pop(T_I32)) return false;
        if (!label_types(depth, true)) return false;
        if (live_) {
          charge();
          emit_br_if(depth);
          new_block();
        }
        return true;
      }
      case 0x0e: {  // br_table
        uint32_t n = r.count();
        std::vector<uint32_t> depths(n + 1);
        for (uint32_t i = 0; i <= n && r.ok(); ++i) depths[i] = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (!pop(T_I32)) return false;
        for (uint32_t d : depths)
          if (d >= ctrl_.size()) return bad("unknown label");
        uint32_t arity = label(depths[n]).label_arity();
        std::optional<ValType> type = label(depths[n]).result;
        for (uint32_t d : depths) {
          const Ctrl& t = label(d);
          if (t.label_arity() != arity) return bad("type mismatch: br_table labels differ in arity");
          if (arity && t.result != type) {
            // In unreachable code an unknown operand may satisfy labels of different types.
            if (!ctrl_.back().unreachable || vals_.size() > ctrl_.back().height)
              return bad("type mismatch: br_table labels differ in type");
          }
        }
        if (arity && !pop(static_cast<uint8_t>(*type))) return false;
        if (live_) {
          charge();
          if (arity) vals_.push_back(static_cast<uint8_t>(*type));
          emit(OP_BR_TABLE, n);
          size_t first = m_.code.size();
          for (uint32_t i = 0; i <= n; ++i) {
            Ctrl& t = label(depths[i]);
            m_.code.push_back(0);
            m_.code.push_back((static_cast<uint64_t>(base_ + t.height) << 1) | arity);
            if (depths[i] == ctrl_.size() - 1) {
              // To the function's end: the final RETURN.
              t.patches.push_back(static_cast<uint32_t>(first + 2 * i));
            } else {
              bind_target(t, static_cast<uint32_t>(first + 2 * i));
            }
          }
          last_ = -1;
        }
        set_unreachable();
        return true;
      }
      case 0x0f: {  // return
        if (!label_types(static_cast<uint32_t>(ctrl_.size() - 1), false)) return false;
        if (live_) {
          charge();
          emit_return();
        }
        set_unreachable();
        return true;
      }
      case 0x10: {  // call
        uint32_t f = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (f >= m_.func_count()) return bad("unknown function");
        if (!call_types(m_.types[m_.func_type_index(f)])) return false;
        if (live_) {
          charge();
          uint32_t imports = static_cast<uint32_t>(m_.func_import_types.size());
          if (f < imports) emit(OP_CALL_HOST, f);
          else emit(OP_CALL, f - imports);
        }
        return true;
      }
      case 0x11: {  // call_indirect
        uint32_t ti = r.u32();
        uint8_t reserved = r.u8();
        if (!r.ok()) return fail(where_ + r.error());
        if (reserved != 0) return bad("call_indirect on a table other than 0 (reference types) is not supported");
        if (!m_.table) return bad("call_indirect without a table");
        if (ti >= m_.types.size()) return bad("unknown type");
        if (!pop(T_I32)) return false;
        if (!call_types(m_.types[ti])) return false;
        if (live_) {
          charge();
          emit(OP_CALL_INDIRECT, m_.type_ids[ti]);
        }
        return true;
      }
      case 0x1a:  // drop
        if (!pop(0)) return false;
        if (live_) {
          charge();
          if (last_op() == OP_CONST || last_op() == OP_LOCAL_GET) take_last();
          else emit(OP_DROP);
        }
        return true;
      case 0x1b: {  // select
        uint8_t a = 0, b = 0;
        if (!pop(T_I32) || !pop(0, &b) || !pop(b, &a)) return false;
        if (a && b && a != b) return bad("type mismatch in select");
        push(b ? b : a);
        if (live_) { charge(); emit(OP_SELECT); }
        return true;
      }
      case 0x20:
      case 0x21:
      case 0x22: {  // local.get, local.set, local.tee
        uint32_t i = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (i >= nlocals_) return bad("unknown local");
        uint8_t t = static_cast<uint8_t>(locals_[i]);
        if (op == 0x20) {
          push(t);
          if (live_) {
            charge();
            if (last_op() == OP_LOCAL_GET) {
              m_.code[last_] = OP_LOCAL_GET2;
              m_.code.push_back(i);
            } else {
              emit(OP_LOCAL_GET, i);
            }
          }
        } else {
          if (!pop(t)) return false;
          if (op == 0x22) push(t);
          if (live_) { charge(); emit(op == 0x21 ? OP_LOCAL_SET : OP_LOCAL_TEE, i); }
        }
        return true;
      }
      case 0x23:
      case 0x24: {  // global.get, global.set
        uint32_t g = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (g >= m_.global_imports + m_.globals.size()) return bad("unknown global");
        const GlobalDesc& gd = m_.global(g);
        uint8_t t = static_cast<uint8_t>(gd.type);
        if (op == 0x23) {
          push(t);
        } else {
          if (!gd.mutable_) return bad("global.set of an immutable global");
          if (!pop(t)) return false;
        }
        if (live_) { charge(); emit(op == 0x23 ? OP_GLOBAL_GET : OP_GLOBAL_SET, g); }
        return true;
      }
      case 0x3f:
      case 0x40: {  // memory.size, memory.grow
        uint8_t reserved = r.u8();
        if (!r.ok()) return fail(where_ + r.error());
        if (reserved != 0) return bad("memory index other than 0 (multi-memory) is not supported");
        if (!m_.memory) return bad("memory instruction without a memory");
        if (op == 0x40 && !pop(T_I32)) return false;
        push(T_I32);
        if (live_) { charge(); emit(op == 0x3f ? OP_MEMORY_SIZE : OP_MEMORY_GROW); }
        return true;
      }
      case 0x41:
      case 0x42:
      case 0x43:
      case 0x44: {  // constants
        uint64_t bits = 0;
        uint8_t t = 0;
        switch (op) {
          case 0x41: bits = static_cast<uint32_t>(r.s32()); t = T_I32; break;
          case 0x42: bits = static_cast<uint64_t>(r.s64()); t = T_I64; break;
          case 0x43: bits = r.fixed(4); t = T_F32; break;
          case 0x44: bits = r.fixed(8); t = T_F64; break;
        }
        if (!r.ok()) return fail(where_ + r.error());
        push(t);
        if (live_) { charge(); emit(OP_CONST, bits); }
        return true;
      }
      default: break;
    }

    if (op >= 0x28 && op <= 0x3e) return memory_access(r, op);
    const NumericInfo& n = numeric_table()[op];
    if (n.op != OP_COUNT) return numeric(n);
    return bad(unsupported_opcode(op, r));
  }

  bool memory_access(Reader& r, uint8_t op) {
    struct Access { Op op; uint8_t type; uint32_t align; bool store; };
    static constexpr Access table[] = {
        {OP_I32_LOAD, T_I32, 2, false},     {OP_I64_LOAD, T_I64, 3, false},     {OP_F32_LOAD, T_F32, 2, false},
        {OP_F64_LOAD, T_F64, 3, false},     {OP_I32_LOAD8_S, T_I32, 0, false},  {OP_I32_LOAD8_U, T_I32, 0, false},
        {OP_I32_LOAD16_S, T_I32, 1, false}, {OP_I32_LOAD16_U, T_I32, 1, false}, {OP_I64_LOAD8_S, T_I64, 0, false},
        {OP_I64_LOAD8_U, T_I64, 0, false},  {OP_I64_LOAD16_S, T_I64, 1, false}, {OP_I64_LOAD16_U, T_I64, 1, false},
        {OP_I64_LOAD32_S, T_I64, 2, false}, {OP_I64_LOAD32_U, T_I64, 2, false}, {OP_I32_STORE, T_I32, 2, true},
        {OP_I64_STORE, T_I64, 3, true},     {OP_F32_STORE, T_F32, 2, true},     {OP_F64_STORE, T_F64, 3, true},
        {OP_I32_STORE8, T_I32, 0, true},    {OP_I32_STORE16, T_I32, 1, true},   {OP_I64_STORE8, T_I64, 0, true},
        {OP_I64_STORE16, T_I64, 1, true},   {OP_I64_STORE32, T_I64, 2, true},
    };
    const Access& a = table[op - 0x28];
    uint32_t offset = 0;
    if (!memarg(r, a.align, offset)) return false;
    if (a.store) {
      if (!pop(a.type) || !pop(T_I32)) return false;
    } else {
      if (!pop(T_I32)) return false;
      push(a.type);
    }
    if (!live_) return true;
    charge();
    if (a.op == OP_I32_LOAD && last_op() == OP_LOCAL_GET) {
      m_.code[last_] = OP_LOCAL_I32_LOAD;
      m_.code.push_back(offset);
      return true;
    }
    emit(a.op, offset);
    return true;
  }

  const EngineConfig& config_;
  std::span<const uint8_t> wasm_;
  ModuleDesc m_;
  std::string error_;

  // state of the function being translated
  std::string where_;
  std::vector<ValType> locals_;
  uint32_t nlocals_ = 0;
  uint32_t base_ = 0;
  std::vector<uint8_t> vals_;
  std::vector<Ctrl> ctrl_;
  uint32_t max_height_ = 0;
  bool live_ = true;
  int64_t last_ = -1;
  int64_t fuel_pos_ = -1;
};

}  // namespace

const GlobalDesc& ModuleDesc::global(uint32_t g) const {
  if (g >= global_imports) return globals[g - global_imports];
  for (const auto& imp : imports)
    if (imp.kind == ExternKind::global && g-- == 0) return imp.global;
  static const GlobalDesc none;
  return none;  // unreachable: callers check the index
}

bool ModuleDesc::has_item(ExternKind kind, uint32_t index) const {
  switch (kind) {
    case ExternKind::func: return index < func_count();
    case ExternKind::table: return table && index == 0;
    case ExternKind::memory: return memory && index == 0;
    case ExternKind::global: return index < global_imports + globals.size();
  }
  return false;
}

Result<ModuleDesc> translate(const EngineConfig& config, std::span<const uint8_t> wasm) {
  return Translator(config, wasm).run();
}

}  // namespace vantrel::wasm::detail
