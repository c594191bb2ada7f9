// Build-time tool: makes wasm2c 1.0.32's C output keep the sandbox's limits.
// It charges fuel at the start of every straight-line segment (one unit per
// statement, about one per WebAssembly instruction), checks fuel and the
// epoch deadline at every loop head and function entry, counts the call
// depth at every entry and exit and bounds the native stack at every entry,
// and splits call_indirect's one trap into its three.
// It refuses output whose shape it does not know, so a changed wasm2c fails
// the build instead of building guests that run unmetered.
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string_view trimmed(std::string_view s) {
  auto at = s.find_first_not_of(' ');
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

bool starts_with_word(std::string_view s, std::string_view what) { return trimmed(s).starts_with(what); }

struct Failure {
  std::string why;
};

class Instrumenter {
 public:
  explicit Instrumenter(std::string header) : header_(std::move(header)) {}

  std::vector<std::string> run(const std::vector<std::string>& lines) {
    out_.reserve(lines.size() * 5 / 4);
    for (size_t i = 0; i < lines.size(); ++i) i = line(lines, i);
    check(lines);
    return std::move(out_);
  }

 private:
  // Guest functions (w2c_*) and the export wrappers (Z_<module>Z_*).
  inline static const std::regex func_head{R"(^(static )?[A-Za-z0-9_]+\** (w2c_|Z_[A-Za-z0-9]+Z_)[A-Za-z0-9_]*\()"};
  inline static const std::regex loop_label{R"(^ *w2c_L\d+: *$)"};
  inline static const std::regex block_label{R"(^ *w2c_B\d+:;$)"};
  inline static const std::regex cond_goto{R"(^ *if \(.*\) \{goto w2c_[BL]\d+;\}$)"};
  inline static const std::regex opens{R"(^ *(if \(.*\) \{|\} else \{)$)"};
  inline static const std::regex decl{R"(^ *(u32|u64|f32|f64|s32|s64) )"};

  // Handles lines[i] (and any it continues onto); returns the last one used.
  size_t line(const std::vector<std::string>& lines, size_t i) {
    const std::string& l = lines[i];
    if (!in_func_) return outside(lines, i);
    std::string_view t = trimmed(l);
    // wasm2c's own call depth or unwinding: code this pass does not know.
    if (l.find("wasm_rt_call_stack_depth") != std::string::npos || l.find("WASM_RT_UNWIND") != std::string::npos ||
        l.find("wasm_rt_set_unwind_target") != std::string::npos)
      throw Failure{"a function uses wasm2c's call depth or unwinding"};
    if (l == "}") {
      close();
      if (in_guest_func_ && epilogues_ != 1) throw Failure{"a function leaves other than through one epilogue"};
      in_func_ = in_guest_func_ = false;
      out_.push_back(l);
      return i;
    }
    // The epilogue takes the frame off the depth count: every return must
    // come right after it.
    if (in_guest_func_ && starts_with_word(l, "return") && (out_.empty() || out_.back() != "  VT_EPILOGUE;"))
      throw Failure{"a function returns without its epilogue"};
    if (t == "FUNC_PROLOGUE;") {
      out_.push_back("  VT_PROLOGUE;");
      ++prologues_;
      seg_at_ = static_cast<long>(out_.size());
      seg_n_ = 0;
      return i;
    }
    if (t == "FUNC_EPILOGUE;") {
      out_.push_back("  VT_EPILOGUE;");
      ++epilogues_;
      return i;
    }
    if (in_switch_) {
      out_.push_back(l);
      if (t == "}") in_switch_ = false;
      return i;
    }
    if (std::regex_match(l, loop_label)) {
      close();
      out_.push_back(l);
      out_.push_back("  VT_LOOP();");
      ++loops_;
      seg_at_ = static_cast<long>(out_.size());
      return i;
    }
    if (std::regex_match(l, block_label)) {
      close();
      out_.push_back(l);
      seg_at_ = static_cast<long>(out_.size());
      return i;
    }
    if (starts_with_word(l, "switch ")) {
      count();
      close();
      out_.push_back(l);
      in_switch_ = true;
      return i;
    }
    bool starts_segment = std::regex_match(l, cond_goto) || std::regex_match(l, opens);
    if (starts_segment || starts_with_word(l, "goto ") || starts_with_word(l, "return") || t == "}" ||
        starts_with_word(l, "UNREACHABLE")) {
      count();
      close();
      out_.push_back(l);
      if (starts_segment) seg_at_ = static_cast<long>(out_.size());
      return i;
    }
    if (!t.empty() && !std::regex_search(l, decl)) count();
    out_.push_back(l);
    return i;
  }

  size_t outside(const std::vector<std::string>& lines, size_t i) {
    const std::string& l = lines[i];
    if (!included_ && l == "#include \"" + header_ + "\"") {
      out_.push_back(l);
      out_.push_back("#include \"wasm/native_guard.h\"");
      included_ = true;
      return i;
    }
    if (l.starts_with("#define CALL_INDIRECT(")) {
      while (i < lines.size() && lines[i].ends_with("\\")) ++i;
      out_.push_back("#define CALL_INDIRECT(table, t, ft, x, ...) \\");
      out_.push_back("  (VT_CHECK_INDIRECT(table, func_types[ft], x), ((t)table.data[x].func)(__VA_ARGS__))");
      replaced_indirect_ = true;
      return i;
    }
    std::smatch m;
    if (std::regex_search(l, m, func_head)) {
      // A long parameter list wraps onto further lines; a declaration ends
      // with ";", a definition with ") {".
      size_t end = i;
      while (end + 1 < lines.size() && !lines[end].ends_with(";") && !lines[end].ends_with(") {")) ++end;
      if (lines[end].ends_with(") {")) {
        while (i < end) out_.push_back(lines[i++]);
        out_.push_back(lines[i]);
        in_func_ = true;
        in_guest_func_ = m[2] == "w2c_";
        epilogues_ = 0;
        if (in_guest_func_) ++guest_functions_;
        seg_at_ = -1;
        seg_n_ = 0;
        return i;
      }
    }
    out_.push_back(l);
    return i;
  }

  // Charges the open segment's statements at its start.
  void close() {
    if (seg_at_ >= 0 && seg_n_) out_.insert(out_.begin() + seg_at_, "  VT_FUEL(" + std::to_string(seg_n_) + ");");
    seg_at_ = -1;
    seg_n_ = 0;
  }

  void count() {
    if (seg_at_ < 0) seg_at_ = static_cast<long>(out_.size());
    ++seg_n_;
  }

  void check(const std::vector<std::string>& lines) const {
    // Counted loosely, so that a head in a form the pass skipped shows.
    static const std::regex any_loop_label{R"(\bw2c_L\d+:)"};
    static const std::regex any_prologue{R"(^\s*FUNC_PROLOGUE\b)"};
    long loop_labels = 0, prologue_lines = 0;
    for (const auto& l : lines) {
      if (std::regex_search(l, any_loop_label)) ++loop_labels;
      if (std::regex_search(l, any_prologue)) ++prologue_lines;
    }
    if (!included_) throw Failure{"no #include \"" + header_ + "\""};
    if (!replaced_indirect_) throw Failure{"no CALL_INDIRECT definition"};
    if (in_func_) throw Failure{"the last function does not end"};
    if (loops_ != loop_labels) throw Failure{"some loop heads were not instrumented"};
    if (guest_functions_ == 0 || prologues_ != guest_functions_ || prologue_lines != prologues_)
      throw Failure{"some function entries were not instrumented"};
  }

  std::string header_;
  std::vector<std::string> out_;
  bool included_ = false, in_func_ = false, in_guest_func_ = false, in_switch_ = false, replaced_indirect_ = false;
  long seg_at_ = -1, seg_n_ = 0, prologues_ = 0, guest_functions_ = 0, loops_ = 0, epilogues_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: wasm_instrument INPUT.c HEADER.h OUTPUT.c\n"
                 "  HEADER.h  the header wasm2c wrote beside INPUT.c, as it includes it\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw Failure{std::string("cannot read ") + argv[1]};
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
    auto out = Instrumenter(argv[2]).run(lines);
    std::ofstream o(argv[3]);
    for (const auto& l : out) o << l << '\n';
    if (!o.flush()) throw Failure{std::string("cannot write ") + argv[3]};
  } catch (const Failure& f) {
    std::cerr << "wasm_instrument: " << f.why << "\n";
    return 1;
  }
  return 0;
}
