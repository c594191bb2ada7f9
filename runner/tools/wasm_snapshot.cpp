// Build-time tool: runs a module's initialisation once and writes a module
// whose memory starts where that initialisation left it, so that every
// instance starts with the work already done. The initialisation functions
// are called with every import answering zero, their exports are dropped,
// and the memory below the stack pointer (the stack, unwound by then) is
// left out.
#include "wasm/wasm.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vantrel::wasm;

constexpr const char* usage =
    "usage: wasm_snapshot --init EXPORT [--init EXPORT...] INPUT.wasm -o OUTPUT.wasm\n"
    "  --init EXPORT  a function () -> () to call, in order, before the memory is taken\n";

// WebAssembly sizes memories in pages of 64 KiB; this turns the live memory's byte size into the
// page count its section needs.
constexpr uint64_t page_size = 65536;

// Thrown by the helpers at whatever depth a problem is found; main catches it, prints the message
// with the input's name and exits with 1.
struct Failure {
  std::string message;
};

// A bounds-checked cursor over bytes it does not own, so the buffer must outlive it. Running off
// the end throws Failure.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ == end_; }
  const uint8_t* pos() const { return p_; }
  uint8_t byte() {
    if (p_ == end_) throw Failure{"the module ends early"};
    return *p_++;
  }
  // Unsigned LEB128: seven bits a byte, lowest group first, with the top bit set on all but the
  // last byte. The bytes 0x80 0x02 give 0 | 2 << 7 = 256. Ten bytes without an end are refused.
  uint64_t leb() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = byte();
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
    throw Failure{"a number is too long"};
  }
  int64_t sleb32() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b;
    do {
      b = byte();
      v |= int64_t{b & 0x7f} << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 6 of the last byte is the sign and has to be spread over the bits above. The byte 0x7f
    // reads as 127 with shift 7, and or-ing in -128 makes it -1.
    if (shift < 64 && (b & 0x40)) v |= -(int64_t{1} << shift);
    return v;
  }
  std::string name() {
    uint64_t n = leb();
    // Comparing with the bytes left, instead of adding n to p_ first, keeps a huge length from
    // overflowing the pointer.
    if (n > static_cast<uint64_t>(end_ - p_)) throw Failure{"a name runs past its section"};
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  void skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - p_)) throw Failure{"a section runs past the module"};
    p_ += n;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The loop tests at its end so that zero still writes one byte. 300 becomes 0xac 0x02: the low
// seven bits with the continuation bit, then 2.
void put_leb(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

void put_sleb(std::vector<uint8_t>& out, int64_t v) {
  for (;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    // Stopping needs both that the rest is pure sign and that bit 6 agrees with it. 64 is written
    // as 0xc0 0x00, because 0x40 alone would read back as -64.
    bool last = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    out.push_back(last ? b : (b | 0x80));
    if (last) return;
  }
}

// The length comes before the body, so callers build the body in a buffer of its own first.
void put_section(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
  out.push_back(id);
  put_leb(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

void put_name(std::vector<uint8_t>& out, const std::string& s) {
  put_leb(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The body points into the module's bytes, so the vector given to sections_of must stay alive and
// unchanged while sections are in use.
struct Section {
  uint8_t id;
  const uint8_t* body;
  size_t size;
};

// Checks the header and that each section fits in the module, and keeps file order; the contents
// are left to later readers.
std::vector<Section> sections_of(const std::vector<uint8_t>& wasm) {
  static const uint8_t header[8] = {0, 'a', 's', 'm', 1, 0, 0, 0};
  if (wasm.size() < 8 || std::memcmp(wasm.data(), header, 8) != 0) throw Failure{"not a WebAssembly 1.0 module"};
  Reader r(wasm.data() + 8, wasm.size() - 8);
  std::vector<Section> out;
  while (!r.done()) {
    uint8_t id = r.byte();
    uint64_t size = r.leb();
    const uint8_t* body = r.pos();
    r.skip(size);
    out.push_back({id, body, size});
  }
  return out;
}

ValType val_type(uint8_t b) {
  switch (b) {
    case 0x7f: return ValType::i32;
    case 0x7e: return ValType::i64;
    case 0x7d: return ValType::f32;
    case 0x7c: return ValType::f64;
  }
  throw Failure{"an unknown value type"};
}

// Every imported function, answering zero.
Linker zero_imports(const std::vector<Section>& sections) {
  std::vector<FuncType> types;
  Linker linker;
  for (const Section& s : sections) {
    Reader r(s.body, s.size);
    // One pass is enough because the format puts the type section (1) before the import section
    // (2), so types is full when imports look up their signatures.
    if (s.id == 1) {
      for (uint64_t n = r.leb(); n; --n) {
        if (r.byte() != 0x60) throw Failure{"a type that isn't a function type"};
        FuncType t;
        for (uint64_t k = r.leb(); k; --k) t.params.push_back(val_type(r.byte()));
        for (uint64_t k = r.leb(); k; --k) t.results.push_back(val_type(r.byte()));
        types.push_back(std::move(t));
      }
    } else if (s.id == 2) {
      for (uint64_t n = r.leb(); n; --n) {
        std::string module = r.name(), name = r.name();
        if (r.byte() != 0x00) throw Failure{"only functions may be imported: " + module + " " + name};
        uint64_t type = r.leb();
        if (type >= types.size()) throw Failure{"an import names an unknown type"};
        auto defined = linker.define_func(
            module, name, types[type], [](Caller&, std::span<const Value>, std::span<Value> results) -> Result<void> {
              // Each result keeps its declared type and gets all-zero bits, which is 0 for
              // integers and +0.0 for floats.
              for (Value& v : results) v = Value::from_bits(v.type(), 0);
              return {};
            });
        if (!defined) throw Failure{defined.error().message};
      }
    }
  }
  return linker;
}

// The initial value of the module's one mutable global, the stack pointer.
uint32_t stack_pointer(const std::vector<Section>& sections) {
  std::optional<uint32_t> found;
  for (const Section& s : sections) {
    if (s.id != 6) continue;
    Reader r(s.body, s.size);
    for (uint64_t n = r.leb(); n; --n) {
      uint8_t type = r.byte();
      bool is_mutable = r.byte() == 1;
      uint8_t op = r.byte();
      int64_t value = 0;
      // The operand must be consumed whatever its type, or the reader would not land on the end
      // byte 0x0b and the next global. The i64 case can share sleb32 because it accumulates in 64
      // bits.
      if (op == 0x41) value = r.sleb32();
      else if (op == 0x42) value = r.sleb32();
      else if (op == 0x43) r.skip(4);
      else if (op == 0x44) r.skip(8);
      else throw Failure{"a global's initial value isn't a constant"};
      if (r.byte() != 0x0b) throw Failure{"a global's initial value isn't a constant"};
      // An immutable global cannot have changed during initialisation. A mutable one could have,
      // and since the global section is copied as it was, the change would be lost; only the stack
      // pointer, back at its start once the calls return, is acceptable.
      if (!is_mutable) continue;
      if (found || type != 0x7f || op != 0x41)
        throw Failure{"the module has mutable globals besides its stack pointer, which can't be kept"};
      // Constants are stored signed, so an address from 2 GiB up reads as negative; the cast
      // restores it.
      found = static_cast<uint32_t>(value);
    }
  }
  if (!found) throw Failure{"the module has no stack pointer"};
  return *found;
}

// Raises the minimum to the size the memory has now, since initialisation may have grown it and
// the data segments must fit when an instance starts. The old minimum is read only to step past
// it, and a maximum, present when bit 0 of the flags is set, is kept.
std::vector<uint8_t> memory_section(const Section& old, uint64_t pages) {
  Reader r(old.body, old.size);
  if (r.leb() != 1) throw Failure{"the module must have exactly one memory"};
  uint8_t flags = r.byte();
  r.leb();
  std::vector<uint8_t> out;
  put_leb(out, 1);
  out.push_back(flags);
  put_leb(out, pages);
  if (flags & 1) {
    uint64_t max = r.leb();
    if (max < pages) throw Failure{"the memory outgrew its maximum"};
    put_leb(out, max);
  }
  return out;
}

std::vector<uint8_t> export_section(const Section& old, const std::set<std::string>& dropped) {
  Reader r(old.body, old.size);
  std::vector<std::vector<uint8_t>> kept;
  for (uint64_t n = r.leb(); n; --n) {
    std::string name = r.name();
    uint8_t kind = r.byte();
    uint64_t index = r.leb();
    // Tested only after the kind and index are read, so that a dropped entry still moves the
    // reader to the next one. The function itself stays in the code section, so no index shifts.
    if (dropped.contains(name)) continue;
    std::vector<uint8_t> e;
    put_name(e, name);
    e.push_back(kind);
    put_leb(e, index);
    kept.push_back(std::move(e));
  }
  std::vector<uint8_t> out;
  put_leb(out, kept.size());
  for (const auto& e : kept) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Active segments for the non-zero parts of memory; zero runs shorter than
// a segment's own overhead stay inside a segment.
std::vector<uint8_t> data_section(const uint8_t* mem, uint64_t size, uint64_t from) {
  constexpr uint64_t min_gap = 16;
  // Half-open address ranges to write out. Zeros outside them need no segment because a new
  // instance's memory starts zeroed.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t i = from;
  while (i < size) {
    while (i < size && mem[i] == 0) ++i;
    if (i == size) break;
    uint64_t start = i, end = i;
    // Here end stays one past the last non-zero byte while i looks ahead. Non-zero bytes at 100
    // and 110 give the single run 100 to 111; at 100 and 120 the scan stops at 117, sixteen zeros
    // past 101, and 120 opens a second run.
    while (i < size) {
      if (mem[i] != 0) {
        end = ++i;
      } else if (i - end >= min_gap) {
        break;
      } else {
        ++i;
      }
    }
    runs.push_back({start, end});
  }
  std::vector<uint8_t> out;
  put_leb(out, runs.size());
  for (auto [start, end] : runs) {
    out.push_back(0x00);
    out.push_back(0x41);
    // The offset is an i32 constant, which is encoded signed, so addresses from 2 GiB up have to
    // go out as negative numbers.
    put_sleb(out, static_cast<int32_t>(static_cast<uint32_t>(start)));
    out.push_back(0x0b);
    put_leb(out, end - start);
    out.insert(out.end(), mem + start, mem + end);
  }
  return out;
}

// The name section without the names of data segments and globals, which
// no longer match.
std::vector<uint8_t> name_section(const Section& old) {
  Reader r(old.body, old.size);
  std::vector<uint8_t> out;
  put_name(out, r.name());
  while (!r.done()) {
    uint8_t id = r.byte();
    uint64_t size = r.leb();
    const uint8_t* body = r.pos();
    r.skip(size);
    // Subsections 0 to 2 name the module, its functions and their locals. These still hold because
    // the rewrite leaves function indexes alone.
    if (id > 2) continue;
    out.push_back(id);
    put_leb(out, size);
    out.insert(out.end(), body, body + size);
  }
  return out;
}

// The id is checked first because only a custom section's body starts with a name.
bool is_custom(const Section& s, const char* name) {
  if (s.id != 0) return false;
  Reader r(s.body, s.size);
  return r.name() == name;
}

// Runs the module in-process, then rebuilds it from the original bytes: the memory, export, data
// and name sections are rewritten and the others are copied byte for byte in their old order.
std::vector<uint8_t> snapshot(const std::vector<uint8_t>& wasm, const std::vector<std::string>& inits) {
  auto sections = sections_of(wasm);
  // Section 12 records the number of data segments, which the rewritten data section would no
  // longer match.
  for (const Section& s : sections)
    if (s.id == 12) throw Failure{"bulk memory isn't supported"};

  EngineConfig config;
  auto engine = Engine::create(config);
  if (!engine) throw Failure{engine.error().message};
  auto artifact = precompile(config, wasm);
  if (!artifact) throw Failure{artifact.error().message};
  auto module = Module::load(*engine, *artifact);
  if (!module) throw Failure{module.error().message};
  Linker linker = zero_imports(sections);
  Store store(*engine);
  auto instance = linker.instantiate(store, *module);
  if (!instance) throw Failure{instance.error().message};
  // The calls share one instance and run in command-line order, so each builds on the memory the
  // last one left. A trap in any of them abandons the snapshot.
  for (const std::string& name : inits) {
    auto f = typed_func<void()>(*instance, name);
    if (!f) throw Failure{f.error().message};
    auto called = f->call(store);
    if (!called) throw Failure{name + ": " + called.error().message};
  }
  auto memory = instance->memory("memory");
  if (!memory) throw Failure{"the module exports no memory"};

  uint64_t stack_top = stack_pointer(sections);
  std::set<std::string> dropped(inits.begin(), inits.end());
  // A module may have had no data section while its initialisation still wrote to memory; then one
  // has to be added, right after the code section, where the format expects it.
  bool has_data = std::any_of(sections.begin(), sections.end(), [](const Section& s) { return s.id == 11; });
  std::vector<uint8_t> out(wasm.begin(), wasm.begin() + 8);
  for (const Section& s : sections) {
    if (s.id == 5) put_section(out, 5, memory_section(s, memory->size() / page_size));
    else if (s.id == 7) put_section(out, 7, export_section(s, dropped));
    else if (s.id == 11) put_section(out, 11, data_section(memory->data(), memory->size(), stack_top));
    else if (is_custom(s, "name")) put_section(out, 0, name_section(s));
    else put_section(out, s.id, std::vector<uint8_t>(s.body, s.body + s.size));
    // Data follows the code.
    if (s.id == 10 && !has_data) put_section(out, 11, data_section(memory->data(), memory->size(), stack_top));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inits;
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its value falls through to the usage message, as does a second input
    // name, since input is then already set.
    if (a == "--init" && i + 1 < argc) inits.push_back(argv[++i]);
    else if (a == "-o" && i + 1 < argc) output = argv[++i];
    else if (!a.empty() && a[0] != '-' && input.empty()) input = a;
    else {
      std::cerr << usage;
      return 2;
    }
  }
  if (input.empty() || output.empty() || inits.empty()) {
    std::cerr << usage;
    return 2;
  }
  std::ifstream in(input, std::ios::binary);
  std::vector<uint8_t> wasm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The buffer iterators do not touch the stream's own flags, so what this catches is a file that
  // could not be opened.
  if (!in && !in.eof()) {
    std::cerr << "wasm_snapshot: cannot read " << input << "\n";
    return 1;
  }
  try {
    auto result = snapshot(wasm, inits);
    // Opened only once the snapshot has succeeded, so a failed run does not truncate an existing
    // output.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
    // Flushing here brings out write errors still held back by buffering, while they can still
    // change the exit code.
    if (!out.flush()) {
      std::cerr << "wasm_snapshot: cannot write " << output << "\n";
      return 1;
    }
  } catch (const Failure& f) {
    std::cerr << "wasm_snapshot: " << input << ": " << f.message << "\n";
    return 1;
  }
  return 0;
}
