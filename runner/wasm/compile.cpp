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

// The other forms of an operator (see fused.def), and back from a comparison
// in either of its value forms to the comparison itself.
struct Forms {
  Op with_const = OP_COUNT;    // X_C
  Op branch = OP_COUNT;        // BR_IF_X
  Op branch_const = OP_COUNT;  // BR_IF_X_C
  Op branch_high = OP_COUNT;   // BR_IF_X_HC
  bool wide = false;           // a 64-bit constant
};

// Filled explicitly: g++ 12 mis-initialises `{}` arrays of structs with
// default member initialisers at -O1 and above.
struct FuseTables {
  std::array<Forms, OP_COUNT + 1> forms;
  std::array<Op, OP_COUNT + 1> comparison;  // indexable by OP_COUNT, "no op"
};

const FuseTables& fuse_tables() {
  static const FuseTables tables = [] {
    FuseTables t;
    t.forms.fill(Forms{OP_COUNT, OP_COUNT, OP_COUNT, OP_COUNT, false});
    t.comparison.fill(OP_COUNT);
#define FUSE(name, width, expr) t.forms[OP_##name].with_const = OP_##name##_C; t.forms[OP_##name].wide = width == 64;
#define FUSE_CMP(name, width, expr) FUSE(name, width, expr) t.forms[OP_##name].branch = OP_BR_IF_##name; \
  t.forms[OP_##name].branch_const = OP_BR_IF_##name##_C; \
  t.comparison[OP_##name] = OP_##name; t.comparison[OP_##name##_C] = OP_##name;
#define HIGH_CMP(name, expr) t.forms[OP_##name].branch_high = OP_BR_IF_##name##_HC;
#include "fused.def"
#undef FUSE
#undef FUSE_CMP
#undef HIGH_CMP
    return t;
  }();
  return tables;
}

// The comparison that holds exactly when `op` does not.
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
    case OP_I64_EQ: return OP_I64_NE;
    case OP_I64_NE: return OP_I64_EQ;
    case OP_I64_LT_S: return OP_I64_GE_S;
    case OP_I64_GE_S: return OP_I64_LT_S;
    case OP_I64_LT_U: return OP_I64_GE_U;
    case OP_I64_GE_U: return OP_I64_LT_U;
    case OP_I64_GT_S: return OP_I64_LE_S;
    case OP_I64_LE_S: return OP_I64_GT_S;
    case OP_I64_GT_U: return OP_I64_LE_U;
    case OP_I64_LE_U: return OP_I64_GT_U;
    default: return OP_COUNT;
  }
}

// The operator that gives the same result with its operands swapped, or
// OP_COUNT: lets a constant on the left use the constant form.
Op swapped(Op op) {
  switch (op) {
    case OP_I32_ADD: case OP_I32_MUL: case OP_I32_AND: case OP_I32_OR: case OP_I32_XOR:
    case OP_I32_EQ: case OP_I32_NE:
    case OP_I64_ADD: case OP_I64_MUL: case OP_I64_AND: case OP_I64_OR: case OP_I64_XOR:
    case OP_I64_EQ: case OP_I64_NE:
      return op;
    case OP_I32_LT_S: return OP_I32_GT_S;
    case OP_I32_GT_S: return OP_I32_LT_S;
    case OP_I32_LT_U: return OP_I32_GT_U;
    case OP_I32_GT_U: return OP_I32_LT_U;
    case OP_I32_LE_S: return OP_I32_GE_S;
    case OP_I32_GE_S: return OP_I32_LE_S;
    case OP_I32_LE_U: return OP_I32_GE_U;
    case OP_I32_GE_U: return OP_I32_LE_U;
    case OP_I64_LT_S: return OP_I64_GT_S;
    case OP_I64_GT_S: return OP_I64_LT_S;
    case OP_I64_LT_U: return OP_I64_GT_U;
    case OP_I64_GT_U: return OP_I64_LT_U;
    case OP_I64_LE_S: return OP_I64_GE_S;
    case OP_I64_GE_S: return OP_I64_LE_S;
    case OP_I64_LE_U: return OP_I64_GE_U;
    case OP_I64_GE_U: return OP_I64_LE_U;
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

uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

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
  std::vector<uint32_t> patches;  // target fields of the branches to the end
  int64_t else_patch = -1;
  // Locals written on every path to the end so far (empty: no path yet),
  // and at an if's entry, for its else.
  std::vector<uint64_t> assigned_at_end;
  std::vector<uint64_t> assigned_at_entry;

  uint32_t label_arity() const { return kind == loop ? 0 : (result ? 1 : 0); }
};

// Where a value on the operand stack is: written to its own slot (the one
// for its stack height), still only in a local, or a constant not written
// anywhere yet. Ops read locals and constants where they are, which saves
// the moves of a stack machine.
struct Loc {
  enum Kind : uint8_t { own, local, constant };
  Kind kind = own;
  uint32_t local_index = 0;
  uint64_t bits = 0;
};

// A value taken off the operand stack: where it is, and its height.
struct Operand {
  Loc loc;
  uint32_t pos = 0;
};

// A branch condition: an i32 in a slot, or a comparison (or eqz) whose op
// was taken back out of the code so the branch can do it.
struct Condition {
  Op cmp = OP_COUNT;
  uint32_t a = 0;  // the slot, or the comparison's left operand
  uint32_t b = 0;  // the right operand's slot, unless with_const
  bool with_const = false;
  uint64_t k = 0;
  bool high = false;  // an i32 comparison of a's high half
};

// Values read lazily from locals and constants at most; beyond, they are
// written to their slots at once, which bounds every scan of them.
constexpr size_t max_lazy = 64;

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
    assigned_.assign((nlocals_ + 63) / 64, 0);
    for (uint32_t p = 0; p < type.params.size(); ++p) assign(p);
    read_early_.assign(nlocals_, false);
    vals_.clear();
    locs_.clear();
    lazy_.clear();
    ctrl_.clear();
    max_height_ = 0;
    live_ = true;
    forget_last();
    fuel_field_ = -1;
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
    // Branch targets are 32-bit offsets.
    if (m_.code.size() > INT32_MAX) return fail(where_ + "the translated code is too large");
    charge_on_jumps(fd.entry);
    fd.zeroed = zeroed_first(fd.entry, static_cast<uint32_t>(type.params.size()));
    fd.max_slots = base_ + max_height_ + 2;
    return true;
  }

  // ---- locals that may be read before they are written ----

  // Only those need zeroing on entry. Each path tracks the locals written
  // on it; where paths join, a local counts as written if it is on all.
  void assign(uint32_t x) { assigned_[x / 64] |= uint64_t{1} << (x % 64); }
  bool assigned(uint32_t x) const { return assigned_[x / 64] >> (x % 64) & 1; }

  static void meet(std::vector<uint64_t>& into, const std::vector<uint64_t>& path) {
    if (into.empty()) {
      into = path;
      return;
    }
    for (size_t i = 0; i < into.size(); ++i) into[i] &= path[i];
  }

  // A branch to a label: its path joins the label's end, unless the label
  // is a loop's (its start: the loop adds writes, never removes them) or
  // the function's.
  void branch_joins(uint32_t depth) {
    if (!is_function_label(depth) && label(depth).kind != Ctrl::loop) meet(label(depth).assigned_at_end, assigned_);
  }

  // Lays the locals out with those that need zeroing first, after the
  // parameters, and renames them in the function's code; returns where the
  // zeroed ones end.
  uint32_t zeroed_first(size_t begin, uint32_t params) {
    std::vector<uint32_t> slot(nlocals_);
    uint32_t next = params;
    for (uint32_t x = 0; x < nlocals_; ++x) slot[x] = x < params ? x : read_early_[x] ? next++ : 0;
    const uint32_t zeroed = next;
    for (uint32_t x = params; x < nlocals_; ++x)
      if (!read_early_[x]) slot[x] = next++;
    auto rename = [&](uint32_t& s) {
      if (s < nlocals_) s = slot[s];
    };
    auto& code = m_.code;
    for (size_t i = begin; i < code.size();) {
      auto op = static_cast<Op>(code[i]);
      size_t at = i + 2;
      for (const char* k = op_info[op].fields; *k; at += field_words(*k), ++k)
        if (*k == 'd' || *k == 's') rename(code[at]);
      if (op == OP_BR_TABLE) {
        for (size_t e = i + op_words(op); e < i + br_table_words(code[i + 3]); e += br_table_entry_words)
          rename(code[e + 1]);
        i += br_table_words(code[i + 3]);
      } else {
        i += op_words(op);
      }
    }
    return zeroed;
  }

  // ---- the operand stack: types for validation, places for translation ----

  // Pops a value of type `expected` (0: any); `got` is its type, `operand`
  // where it is. Below an unreachable point the stack yields unknown values.
  bool pop(uint8_t expected, uint8_t* got = nullptr, Operand* operand = nullptr) {
    Ctrl& c = ctrl_.back();
    uint8_t actual;
    Operand o;
    if (vals_.size() == c.height) {
      if (!c.unreachable) return fail(where_ + "type mismatch: the stack is empty");
      actual = 0;
      o.pos = c.height;
    } else {
      actual = vals_.back();
      o.pos = static_cast<uint32_t>(vals_.size() - 1);
      o.loc = locs_.back();
      vals_.pop_back();
      locs_.pop_back();
      if (!lazy_.empty() && lazy_.back() == o.pos) lazy_.pop_back();
    }
    if (expected && actual && actual != expected)
      return fail(where_ + "type mismatch: expected " + std::string(val_type_name(ValType(expected))) + ", got " +
                  std::string(val_type_name(ValType(actual))));
    if (got) *got = actual ? actual : expected;
    if (operand) *operand = o;
    return true;
  }

  // Pushes a value the last op wrote to its own slot (or none, when dead).
  void push(uint8_t t) {
    vals_.push_back(t);
    locs_.push_back(Loc{});
    if (live_ && vals_.size() > max_height_) max_height_ = static_cast<uint32_t>(vals_.size());
  }

  // Pushes a value that stays where `loc` says until something needs it
  // in its own slot.
  void push_lazy(uint8_t t, Loc loc) {
    push(t);
    if (!live_) return;
    uint32_t pos = static_cast<uint32_t>(vals_.size() - 1);
    locs_.back() = loc;
    if (lazy_.size() < max_lazy) lazy_.push_back(pos);
    else materialize(pos);
  }

  // Puts a popped value back where it was.
  void push_back(uint8_t t, const Operand& o) {
    if (o.loc.kind == Loc::own) push(t);
    else push_lazy(t, o.loc);
  }

  void set_unreachable() {
    Ctrl& c = ctrl_.back();
    vals_.resize(c.height);
    locs_.resize(c.height);
    while (!lazy_.empty() && lazy_.back() >= c.height) lazy_.pop_back();
    c.unreachable = true;
    live_ = false;
    forget_last();
  }

  uint32_t own_slot(uint32_t pos) const { return base_ + pos; }

  // ---- emission ----

  // Emits an op: its number, the second handler word, then its field words.
  void emit(Op op, std::initializer_list<uint32_t> fields) {
    merge_adds();
    prev_ = last_;
    prev_result_field_ = result_field_;
    last_ = static_cast<int64_t>(m_.code.size());
    m_.code.push_back(op);
    m_.code.push_back(0);
    m_.code.insert(m_.code.end(), fields);
    result_field_ = -1;
  }

  // Two adds of constants in a row become one op, once nothing after them
  // can fold the second in.
  void merge_adds() {
    if (last_op() != OP_I32_ADD_C || prev_ < 0 || m_.code[prev_] != OP_I32_ADD_C ||
        prev_ + op_words(OP_I32_ADD_C) != last_ || static_cast<size_t>(last_) + op_words(OP_I32_ADD_C) != m_.code.size())
      return;
    m_.code[prev_] = OP_I32_ADD_C2;
    m_.code.erase(m_.code.begin() + last_, m_.code.begin() + last_ + 2);
    forget_last();
  }

  // Records that the last op wrote the value now on top to its own slot:
  // a local.set may then make the op write the local instead.
  void produced() { result_field_ = last_ + field_offset(last_op(), 'd'); }

  // Whether the last op computed this operand: the op may then be taken
  // back out and done by the op that uses the value.
  bool just_computed(const Operand& o) const {
    return o.loc.kind == Loc::own && result_field_ >= 0 && m_.code[result_field_] == own_slot(o.pos);
  }

  // Takes the last op out of the code, which makes the one before it the
  // last again; returns its fields.
  std::vector<uint32_t> take_last() {
    std::vector<uint32_t> fields(m_.code.begin() + last_ + 2, m_.code.end());
    m_.code.resize(last_);
    last_ = prev_;
    result_field_ = prev_result_field_;
    prev_ = -1;
    prev_result_field_ = -1;
    return fields;
  }

  // Whether the last op is `op` and computed the value in slot `s`, which
  // nothing else reads: that of the operand at height `pos`.
  bool last_computed(Op op, uint32_t s, uint32_t pos) const {
    return last_op() == op && s == own_slot(pos) && result_field_ >= 0 && m_.code[result_field_] == s;
  }

  // An i32 operand as a slot plus a constant: an add of a constant that
  // computed it just before is folded in.
  std::pair<uint32_t, uint32_t> slot_plus_const(const Operand& o) {
    if (just_computed(o) && last_op() == OP_I32_ADD_C) {
      auto f = take_last();  // d, a, k
      return {f[1], f[2]};
    }
    return {slot_of(o), 0};
  }

  void forget_last() {
    last_ = prev_ = -1;
    result_field_ = prev_result_field_ = -1;
  }

  Op last_op() const { return last_ >= 0 ? static_cast<Op>(m_.code[last_]) : OP_COUNT; }

  // A copy or constant after a copy or constant joins it in one op.
  bool join_move(Op second, std::initializer_list<uint32_t> fields) {
    Op joined = OP_COUNT;
    if (last_op() == OP_COPY) joined = second == OP_COPY ? OP_COPY2 : OP_COPY_CONST;
    else if (last_op() == OP_CONST && second == OP_CONST) joined = OP_CONST2;
    if (joined == OP_COUNT || static_cast<size_t>(last_) + op_words(last_op()) != m_.code.size()) return false;
    m_.code[last_] = joined;
    m_.code.insert(m_.code.end(), fields);
    result_field_ = -1;
    return true;
  }

  void emit_const(uint32_t to, uint64_t bits) {
    if (!join_move(OP_CONST, {to, lo(bits), hi(bits)})) emit(OP_CONST, {to, lo(bits), hi(bits)});
  }

  void emit_copy(uint32_t to, uint32_t from) {
    if (!join_move(OP_COPY, {to, from})) emit(OP_COPY, {to, from});
  }

  // Emits what writes the operand's value to slot `to`, unless it is there.
  void place(const Operand& o, uint32_t to) {
    switch (o.loc.kind) {
      case Loc::own:
        if (own_slot(o.pos) != to) emit_copy(to, own_slot(o.pos));
        break;
      case Loc::local:
        if (o.loc.local_index != to) emit_copy(to, o.loc.local_index);
        break;
      case Loc::constant: emit_const(to, o.loc.bits); break;
    }
  }

  // A slot holding the operand's value; a constant is written to the
  // operand's own slot first.
  uint32_t slot_of(const Operand& o) {
    if (o.loc.kind == Loc::local) return o.loc.local_index;
    if (o.loc.kind == Loc::constant) emit_const(own_slot(o.pos), o.loc.bits);
    return own_slot(o.pos);
  }

  // Writes the value at stack height `pos` to its own slot.
  void materialize(uint32_t pos) {
    place(Operand{locs_[pos], pos}, own_slot(pos));
    locs_[pos] = Loc{};
  }

  // Before control flow splits or joins, every value on the stack is in its
  // own slot, so all paths agree on where values are.
  void materialize_all() {
    for (uint32_t pos : lazy_) materialize(pos);
    lazy_.clear();
  }

  // Writes the value on top to its own slot.
  void materialize_top() {
    uint32_t pos = static_cast<uint32_t>(vals_.size() - 1);
    if (!lazy_.empty() && lazy_.back() == pos) {
      materialize(pos);
      lazy_.pop_back();
    }
  }

  // Before local `x` changes, values still read from it get their own copy.
  void materialize_reads_of(uint32_t x) {
    size_t kept = 0;
    for (uint32_t pos : lazy_) {
      if (locs_[pos].kind == Loc::local && locs_[pos].local_index == x) materialize(pos);
      else lazy_[kept++] = pos;
    }
    lazy_.resize(kept);
  }

  bool reads_local(uint32_t x) const {
    for (uint32_t pos : lazy_)
      if (locs_[pos].kind == Loc::local && locs_[pos].local_index == x) return true;
    return false;
  }

  // local.set and local.tee: the op that computed the value writes the local
  // directly when it can.
  void set_local(uint32_t x, const Operand& v) {
    bool retarget = v.loc.kind == Loc::own && result_field_ >= 0 && m_.code[result_field_] == own_slot(v.pos) &&
                    !reads_local(x);
    if (retarget) {
      m_.code[result_field_] = x;
      result_field_ = -1;
      return;
    }
    materialize_reads_of(x);
    place(v, x);
  }

  // Every instruction but block, loop, else and end costs one unit of fuel,
  // charged on entry to its basic block: by the FUEL (or CHECK) op that
  // opens it, or by the conditional branch it follows. A body is under
  // 4 GiB, so the count fits its 32-bit field.
  void charge() {
    if (!config_.consume_fuel) return;
    if (fuel_field_ < 0) open_metered(OP_FUEL);
    ++m_.code[fuel_field_];
  }

  // Starts a basic block with `op`, whose field is the block's fuel.
  void open_metered(Op op) {
    fuel_field_ = static_cast<int64_t>(m_.code.size()) + 2;
    emit(op, {0});
    forget_last();  // nothing fuses with it
  }

  // Branches to a block that opens with FUEL charge it themselves and jump
  // past it; branches to a loop header do its CHECK the same way (a br by
  // becoming BR_LOOP, the others by the poll flag on their fuel). Done once
  // the function is translated, when every block's count is final.
  void charge_on_jumps(size_t begin) {
    auto& code = m_.code;
    auto fold = [&](size_t target_field, size_t fuel_field) {
      size_t target = target_field + static_cast<int32_t>(code[target_field]);
      uint32_t count = code[target + 2];
      if (code[target] == OP_FUEL) code[fuel_field] = count;
      else if (code[target] == OP_CHECK && count < poll_epoch) code[fuel_field] = count | poll_epoch;
      else return;
      code[target_field] = relative(target_field, target + op_words(static_cast<Op>(code[target])));
    };
    for (size_t i = begin; i < code.size();) {
      auto op = static_cast<Op>(code[i]);
      if (op == OP_BR_TABLE) {
        size_t entries = code[i + 3] + 1;
        for (size_t k = i + op_words(OP_BR_TABLE); entries--; k += br_table_entry_words) fold(k, k + 2);
        i += br_table_words(code[i + 3]);
        continue;
      }
      if (uint32_t t = field_offset(op, 't')) {
        size_t target = i + t + static_cast<int32_t>(code[i + t]);
        if ((op == OP_BR || op == OP_BR_MOVE) && code[target] == OP_CHECK) {  // without the flag's test
          code[i] = op == OP_BR ? OP_BR_LOOP : OP_BR_MOVE_LOOP;
          code[i + field_offset(op, 'j')] = code[target + 2];
          code[i + t] = relative(i + t, target + op_words(OP_CHECK));
        } else {
          fold(i + t, i + field_offset(op, 'j'));
        }
      }
      i += op_words(op);
    }
  }

  // Function entries and loop headers also poll the epoch deadline.
  void checkpoint() {
    if (config_.consume_fuel || config_.epoch_interruption) open_metered(OP_CHECK);
  }

  // A branch target or the path after a conditional branch starts here;
  // after one, `fallthrough_fuel` is the branch's field that charges it.
  void new_block(int64_t fallthrough_fuel = -1) {
    fuel_field_ = fallthrough_fuel;
    forget_last();
  }

  Ctrl& label(uint32_t depth) { return ctrl_[ctrl_.size() - 1 - depth]; }
  bool is_function_label(uint32_t depth) const { return depth == ctrl_.size() - 1; }

  // The slot where a label's result goes: its stack height's.
  uint32_t label_slot(const Ctrl& target) const { return own_slot(target.height); }

  static uint32_t relative(uint64_t field, uint64_t to) {
    return static_cast<uint32_t>(static_cast<int64_t>(to) - static_cast<int64_t>(field));
  }

  void bind_target(Ctrl& target, uint64_t field) {
    if (target.kind == Ctrl::loop) m_.code[field] = relative(field, target.loop_pc);
    else target.patches.push_back(static_cast<uint32_t>(field));
  }

  void patch_here(uint32_t field) { m_.code[field] = relative(field, m_.code.size()); }

  // Pops the value a branch to `depth` carries, if the label takes one.
  bool label_value(uint32_t depth, Operand* v) {
    Ctrl& target = label(depth);
    if (!target.label_arity()) return true;
    return pop(static_cast<uint8_t>(*target.result), nullptr, v);
  }

  // The condition a conditional branch tests: a comparison or eqz that
  // computed it just before is taken back out of the code and done by the
  // branch instead.
  Condition take_condition(const Operand& cond) {
    Condition c;
    Op last = last_op();
    bool test = fuse_tables().comparison[last] != OP_COUNT || last == OP_I32_EQZ || last == OP_I32_AND_C;
    if (just_computed(cond) && test) {
      auto f = take_last();  // d, a, then b or the constant
      c.cmp = fuse_tables().comparison[last] != OP_COUNT ? fuse_tables().comparison[last] : last;
      c.a = f[1];
      c.with_const = last != c.cmp || last == OP_I32_AND_C;
      if (c.with_const) c.k = fuse_tables().forms[c.cmp].wide ? (f[2] | uint64_t{f[3]} << 32) : f[2];
      else if (last != OP_I32_EQZ) c.b = f[2];
      // An i64's high half, shifted down just before, is compared in place.
      if (c.with_const && fuse_tables().forms[c.cmp].branch_high != OP_COUNT &&
          last_computed(OP_I64_SHR_U_C, c.a, cond.pos) && m_.code[last_ + 4] == 32 && m_.code[last_ + 5] == 0) {
        c.a = take_last()[1];
        c.high = true;
      }
      return c;
    }
    c.a = slot_of(cond);
    return c;
  }

  // A condition as an i32 in a slot: a taken-out comparison goes back in.
  uint32_t condition_slot(const Condition& c, uint32_t pos) {
    if (c.cmp == OP_COUNT) return c.a;
    uint32_t d = own_slot(pos);
    if (c.high) {
      emit(OP_I64_SHR_U_C, {d, c.a, 32, 0});
      emit(fuse_tables().forms[c.cmp].with_const, {d, d, lo(c.k)});
      return d;
    }
    if (c.cmp == OP_I32_EQZ) emit(OP_I32_EQZ, {d, c.a});
    else if (c.cmp == OP_I32_AND_C) emit(OP_I32_AND_C, {d, c.a, lo(c.k)});
    else if (!c.with_const) emit(c.cmp, {d, c.a, c.b});
    else if (fuse_tables().forms[c.cmp].wide) emit(fuse_tables().forms[c.cmp].with_const, {d, c.a, lo(c.k), hi(c.k)});
    else emit(fuse_tables().forms[c.cmp].with_const, {d, c.a, lo(c.k)});
    return d;
  }

  // A jump taken when the condition holds (`when`) or fails, target open.
  void emit_jump_if(const Condition& c, bool when) {
    if (c.cmp == OP_COUNT || c.cmp == OP_I32_EQZ) {
      bool nonzero = when == (c.cmp == OP_COUNT);
      emit(nonzero ? OP_BR_IF : OP_BR_UNLESS, {c.a, 0, 0, 0});
    } else if (c.cmp == OP_I32_AND_C) {
      emit(when ? OP_BR_IF_AND_C : OP_BR_UNLESS_AND_C, {c.a, lo(c.k), 0, 0, 0});
    } else {
      Op cmp = when ? c.cmp : negate_cmp(c.cmp);
      const Forms& f = fuse_tables().forms[cmp];
      if (c.high) emit(f.branch_high, {c.a, lo(c.k), 0, 0, 0});
      else if (!c.with_const) emit(f.branch, {c.a, c.b, 0, 0, 0});
      else if (f.wide) emit(f.branch_const, {c.a, lo(c.k), hi(c.k), 0, 0, 0});
      else emit(f.branch_const, {c.a, lo(c.k), 0, 0, 0});
    }
  }

  // Fields of the last op.
  uint64_t last_field(char kind) const { return last_ + field_offset(last_op(), kind); }

  void emit_return(const Operand& v) {
    if (ctrl_[0].result) emit(OP_RETURN1, {nlocals_, slot_of(v)});
    else emit(OP_RETURN0, {nlocals_});
  }

  // br: the value the label takes goes to the label's slot on the way.
  void emit_br(uint32_t depth, const Operand& v) {
    if (is_function_label(depth)) {
      emit_return(v);
      return;
    }
    Ctrl& target = label(depth);
    uint32_t to = label_slot(target);
    bool moves = target.label_arity() && !(v.loc.kind == Loc::own && own_slot(v.pos) == to);
    if (moves && v.loc.kind != Loc::constant) {
      emit(OP_BR_MOVE, {0, to, slot_of(v), 0});
    } else if (!moves && last_op() == OP_COPY) {
      auto f = take_last();  // a copy just before the branch moves with it
      emit(OP_BR_MOVE, {0, f[0], f[1], 0});
    } else {
      if (moves) emit_const(to, v.loc.bits);
      emit(OP_BR, {0, 0});
    }
    bind_target(target, last_field('t'));
  }

  // br_if: the value stays on the stack, and goes to the label's slot when
  // the branch is taken.
  void emit_br_if(uint32_t depth, const Operand& cond, const Operand& v) {
    Ctrl& target = label(depth);
    uint32_t to = label_slot(target);
    Condition c = take_condition(cond);
    bool moves = target.label_arity() && !(v.loc.kind == Loc::own && own_slot(v.pos) == to);
    if (!moves) {
      emit_jump_if(c, true);
    } else {
      if (v.loc.kind == Loc::constant) materialize_top();
      uint32_t from = v.loc.kind == Loc::local ? v.loc.local_index : own_slot(v.pos);
      emit(OP_BR_IF_MOVE, {condition_slot(c, cond.pos), 0, to, from, 0, 0});
    }
    bind_target(target, last_field('t'));
  }

  // Calls: the arguments in their own slots, where the callee's frame
  // begins; its first slot also takes the result unless a local.set after
  // the call names another.
  bool call_operands(const FuncType& t, uint32_t& frame) {
    std::vector<Operand> args(t.params.size());
    for (size_t i = t.params.size(); i-- > 0;)
      if (!pop(static_cast<uint8_t>(t.params[i]), nullptr, &args[i])) return false;
    frame = own_slot(static_cast<uint32_t>(vals_.size()));
    if (live_)
      for (const Operand& a : args) place(a, own_slot(a.pos));
    return true;
  }

  void push_results(const FuncType& t) {
    for (ValType v : t.results) push(static_cast<uint8_t>(v));
    if (live_ && !t.results.empty()) produced();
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
    Operand a, b;
    if (n.in2 && !pop(n.in2, nullptr, &b)) return false;
    if (!pop(n.in1, nullptr, &a)) return false;
    if (!live_) {
      push(n.out);
      return true;
    }
    charge();
    if (is_noop_conversion(n.op)) {
      // The same bits, read as the other type: every reader truncates.
      if (n.op == OP_I32_WRAP_I64 && a.loc.kind == Loc::constant) a.loc.bits = lo(a.loc.bits);
      push_back(n.out, a);
      return true;
    }
    uint32_t d = own_slot(a.pos);
    if (!n.in2) {
      emit(n.op, {d, slot_of(a)});
    } else {
      Op op = n.op;
      if (a.loc.kind == Loc::constant && b.loc.kind != Loc::constant && swapped(op) != OP_COUNT) {
        op = swapped(op);
        std::swap(a, b);
      }
      if ((op == OP_I32_SUB || op == OP_I64_SUB) && b.loc.kind == Loc::constant) {
        op = op == OP_I32_SUB ? OP_I32_ADD : OP_I64_ADD;
        b.loc.bits = op == OP_I32_ADD ? lo(0 - b.loc.bits) : 0 - b.loc.bits;
      }
      const Forms& f = fuse_tables().forms[op];
      if (op == OP_I32_ADD && b.loc.kind == Loc::constant && just_computed(a) && last_op() == OP_GLOBAL_GET) {
        auto g = take_last();  // d, g
        emit(OP_GLOBAL_GET_ADD_C, {d, g[1], lo(b.loc.bits)});
      } else if (f.with_const != OP_COUNT && b.loc.kind == Loc::constant) {
        uint64_t k = b.loc.bits;
        if (f.wide) emit(f.with_const, {d, slot_of(a), lo(k), hi(k)});
        else emit(f.with_const, {d, slot_of(a), lo(k)});
      } else {
        uint32_t sa = slot_of(a);
        emit(op, {d, sa, slot_of(b)});
      }
    }
    push(n.out);
    produced();
    return true;
  }

  bool instruction(Reader& r) {
    size_t at = r.offset();
    uint8_t op = r.u8();
    if (!r.ok()) return fail(where_ + r.error());
    auto bad = [&](const std::string& what) { return fail(where_ + "at byte " + hex(at) + ": " + what); };

    switch (op) {
      case 0x00:  // unreachable
        if (live_) { charge(); emit(OP_UNREACHABLE, {}); }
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
        if (live_) materialize_all();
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
        Operand cond;
        if (!pop(T_I32, nullptr, &cond)) return false;
        c.height = static_cast<uint32_t>(vals_.size());
        c.live_entry = live_;
        if (live_) {
          c.assigned_at_entry = assigned_;
          charge();
          Condition test = take_condition(cond);
          materialize_all();
          emit_jump_if(test, false);
          c.else_patch = static_cast<int64_t>(last_field('t'));
          new_block(static_cast<int64_t>(last_field('u')));
        }
        ctrl_.push_back(std::move(c));
        return true;
      }
      case 0x05: {  // else
        Ctrl& c = ctrl_.back();
        if (c.kind != Ctrl::if_ || c.has_else) return bad("else without if");
        Operand v;
        if (c.result && !pop(static_cast<uint8_t>(*c.result), nullptr, &v)) return false;
        if (vals_.size() != c.height) return bad("type mismatch: values left at else");
        if (live_) {
          if (c.result) place(v, label_slot(c));
          emit(OP_BR, {0, 0});
          c.patches.push_back(static_cast<uint32_t>(last_field('t')));
          meet(c.assigned_at_end, assigned_);
        }
        if (c.live_entry) assigned_ = c.assigned_at_entry;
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
        Operand v;
        if (c.result && !pop(static_cast<uint8_t>(*c.result), nullptr, &v)) return false;
        if (vals_.size() != c.height) return bad("type mismatch: values left at the end of a block");
        if (c.kind == Ctrl::if_ && !c.has_else && c.result) return bad("type mismatch: if with a result needs an else");
        bool fallthrough = live_;
        bool targeted = !c.patches.empty() || c.else_patch >= 0;
        if (c.kind == Ctrl::func) {
          if (fallthrough) emit_return(v);
          if (targeted) {
            for (uint32_t field : c.patches) patch_here(field);
            if (c.result) emit(OP_RETURN1, {nlocals_, label_slot(c)});
            else emit(OP_RETURN0, {nlocals_});
          }
          ctrl_.pop_back();
          return true;
        }
        // The fallthrough's value goes to the label's slot before the join.
        if (fallthrough && c.result) place(v, label_slot(c));
        if (fallthrough) meet(c.assigned_at_end, assigned_);
        if (c.kind == Ctrl::if_ && !c.has_else && c.live_entry) meet(c.assigned_at_end, c.assigned_at_entry);
        if (!c.assigned_at_end.empty()) assigned_ = c.assigned_at_end;
        for (uint32_t field : c.patches) patch_here(field);
        if (c.else_patch >= 0) patch_here(static_cast<uint32_t>(c.else_patch));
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
        Operand v;
        if (!label_value(depth, &v)) return false;
        if (live_) {
          charge();
          emit_br(depth, v);
          branch_joins(depth);
        }
        set_unreachable();
        return true;
      }
      case 0x0d: {  // br_if
        uint32_t depth = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (depth >= ctrl_.size()) return bad("unknown label");
        Operand cond, v;
        if (!pop(T_I32, nullptr, &cond)) return false;
        if (!label_value(depth, &v)) return false;
        if (label(depth).label_arity()) push_back(static_cast<uint8_t>(*label(depth).result), v);
        if (live_) {
          charge();
          emit_br_if(depth, cond, v);
          new_block(static_cast<int64_t>(last_field('u')));
          branch_joins(depth);
        }
        return true;
      }
      case 0x0e: {  // br_table
        uint32_t n = r.count();
        std::vector<uint32_t> depths(n + 1);
        for (uint32_t i = 0; i <= n && r.ok(); ++i) depths[i] = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        Operand index, v;
        if (!pop(T_I32, nullptr, &index)) return false;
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
        if (arity && !pop(static_cast<uint8_t>(*type), nullptr, &v)) return false;
        if (live_) {
          charge();
          // Without a value, each entry copies a slot onto itself.
          uint32_t from = arity ? slot_of(v) : base_;
          auto [selector, k] = slot_plus_const(index);
          emit(OP_BR_TABLE, {selector, n, k, from});
          for (uint32_t i = 0; i <= n; ++i) {
            Ctrl& t = label(depths[i]);
            size_t entry = m_.code.size();
            m_.code.insert(m_.code.end(), {0, arity ? label_slot(t) : base_, 0});
            if (is_function_label(depths[i])) t.patches.push_back(static_cast<uint32_t>(entry));  // the final return
            else bind_target(t, entry);
            branch_joins(depths[i]);
          }
        }
        set_unreachable();
        return true;
      }
      case 0x0f: {  // return
        Operand v;
        if (!label_value(static_cast<uint32_t>(ctrl_.size() - 1), &v)) return false;
        if (live_) {
          charge();
          emit_return(v);
        }
        set_unreachable();
        return true;
      }
      case 0x10: {  // call
        uint32_t f = r.u32();
        if (!r.ok()) return fail(where_ + r.error());
        if (f >= m_.func_count()) return bad("unknown function");
        const FuncType& type = m_.types[m_.func_type_index(f)];
        if (live_) charge();
        uint32_t frame;
        if (!call_operands(type, frame)) return false;
        if (live_) {
          uint32_t imports = static_cast<uint32_t>(m_.func_import_types.size());
          if (f < imports) emit(OP_CALL_HOST, {f, frame, frame});
          else emit(OP_CALL, {f - imports, frame, frame});
        }
        push_results(type);
        return true;
      }
      case 0x11: {  // call_indirect
        uint32_t ti = r.u32();
        uint8_t reserved = r.u8();
        if (!r.ok()) return fail(where_ + r.error());
        if (reserved != 0) return bad("call_indirect on a table other than 0 (reference types) is not supported");
        if (!m_.table) return bad("call_indirect without a table");
        if (ti >= m_.types.size()) return bad("unknown type");
        Operand index;
        if (!pop(T_I32, nullptr, &index)) return false;
        if (live_) charge();
        uint32_t selector = live_ ? slot_of(index) : 0;
        uint32_t frame;
        if (!call_operands(m_.types[ti], frame)) return false;
        if (live_) emit(OP_CALL_INDIRECT, {m_.type_ids[ti], selector, frame, frame});
        push_results(m_.types[ti]);
        return true;
      }
      case 0x1a:  // drop
        if (!pop(0)) return false;
        if (live_) charge();
        return true;
      case 0x1b: {  // select
        uint8_t a = 0, b = 0;
        Operand oc, ob, oa;
        if (!pop(T_I32, nullptr, &oc) || !pop(0, &b, &ob) || !pop(b, &a, &oa)) return false;
        if (a && b && a != b) return bad("type mismatch in select");
        if (live_) {
          charge();
          uint32_t sa = slot_of(oa), sb = slot_of(ob), sc = slot_of(oc);
          emit(OP_SELECT, {own_slot(oa.pos), sa, sb, sc});
        }
        push(b ? b : a);
        if (live_) produced();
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
          if (live_) {
            charge();
            if (!assigned(i)) read_early_[i] = true;
          }
          push_lazy(t, Loc{Loc::local, i, 0});
          return true;
        }
        Operand v;
        if (!pop(t, nullptr, &v)) return false;
        if (live_) {
          charge();
          set_local(i, v);
          assign(i);
        }
        if (op == 0x22) {
          if (v.loc.kind == Loc::constant) push_lazy(t, v.loc);
          else push_lazy(t, Loc{Loc::local, i, 0});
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
          if (live_) {
            charge();
            emit(OP_GLOBAL_GET, {own_slot(static_cast<uint32_t>(vals_.size())), g});
          }
          push(t);
          if (live_) produced();
          return true;
        }
        if (!gd.mutable_) return bad("global.set of an immutable global");
        Operand v;
        if (!pop(t, nullptr, &v)) return false;
        if (live_) {
          charge();
          auto [from, k] = slot_plus_const(v);
          if (k) emit(OP_GLOBAL_SET_ADD_C, {g, from, k});
          else emit(OP_GLOBAL_SET, {g, from});
        }
        return true;
      }
      case 0x3f:
      case 0x40: {  // memory.size, memory.grow
        uint8_t reserved = r.u8();
        if (!r.ok()) return fail(where_ + r.error());
        if (reserved != 0) return bad("memory index other than 0 (multi-memory) is not supported");
        if (!m_.memory) return bad("memory instruction without a memory");
        Operand delta;
        if (op == 0x40 && !pop(T_I32, nullptr, &delta)) return false;
        if (live_) {
          charge();
          uint32_t d = own_slot(static_cast<uint32_t>(vals_.size()));
          if (op == 0x3f) emit(OP_MEMORY_SIZE, {d});
          else emit(OP_MEMORY_GROW, {d, slot_of(delta)});
        }
        push(T_I32);
        if (live_) produced();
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
        if (live_) charge();
        push_lazy(t, Loc{Loc::constant, 0, bits});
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
    Operand address, value;
    if (a.store) {
      if (!pop(a.type, nullptr, &value) || !pop(T_I32, nullptr, &address)) return false;
      if (!live_) return true;
      charge();
      if (a.op == OP_I32_STORE && fold_increment(address, value, offset)) return true;
      auto [at, k] = slot_plus_const(address);
      if (value.loc.kind == Loc::constant && a.op == OP_I32_STORE)
        emit(OP_I32_STORE_K, {at, k, offset, lo(value.loc.bits)});
      else if (value.loc.kind == Loc::constant && a.op == OP_I64_STORE)
        emit(OP_I64_STORE_K, {at, k, offset, lo(value.loc.bits), hi(value.loc.bits)});
      else
        emit(a.op, {at, slot_of(value), k, offset});
      return true;
    }
    if (!pop(T_I32, nullptr, &address)) return false;
    if (live_) {
      charge();
      auto [at, k] = slot_plus_const(address);
      uint32_t d = own_slot(address.pos);
      if (a.op == OP_I32_LOAD && last_computed(OP_I32_SHL_C, at, address.pos)) {
        auto f = take_last();  // d, a, shift
        emit(OP_I32_LOAD_SCALED, {d, f[1], f[2], k, offset});
      } else {
        emit(a.op, {d, at, k, offset});
      }
    }
    push(a.type);
    if (live_) produced();
    return true;
  }

  // `*p += k` on an i32 through a local: the load, the add and the store
  // just emitted become one op.
  bool fold_increment(const Operand& address, const Operand& value, uint32_t offset) {
    if (address.loc.kind != Loc::local || !last_computed(OP_I32_ADD_C, own_slot(value.pos), value.pos)) return false;
    const uint32_t* add = &m_.code[last_];
    if (add[3] != own_slot(value.pos) || prev_ < 0 || prev_ + op_words(OP_I32_LOAD) != last_) return false;
    const uint32_t* load = &m_.code[prev_];
    if (load[0] != OP_I32_LOAD || load[2] != own_slot(value.pos) || load[3] != address.loc.local_index ||
        load[4] != 0 || load[5] != offset)
      return false;
    uint32_t k = add[4];
    m_.code.resize(prev_);
    forget_last();
    emit(OP_I32_ADD_TO_MEM_C, {address.loc.local_index, 0, offset, k});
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
  std::vector<uint64_t> assigned_;  // locals written on every path to here
  std::vector<bool> read_early_;    // locals that may be read before written
  uint32_t base_ = 0;
  std::vector<uint8_t> vals_;  // the operand stack's types (0: unknown)
  std::vector<Loc> locs_;      // and where each value is
  std::vector<uint32_t> lazy_;  // heights of the values not in their own slots, ascending
  std::vector<Ctrl> ctrl_;
  uint32_t max_height_ = 0;
  bool live_ = true;
  int64_t last_ = -1;          // the last op, while later ones may fuse with it
  int64_t result_field_ = -1;  // its result field, while it holds the value on top
  int64_t prev_ = -1;          // the op before it, and the same for that op
  int64_t prev_result_field_ = -1;
  int64_t fuel_field_ = -1;    // the count of the block being translated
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
