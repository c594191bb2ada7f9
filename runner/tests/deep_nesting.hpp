// Scripts that nest deeply in every way a guest can: the engine's parsers,
// its recursive built-ins, eval inside eval, and plain recursion.
#pragma once

#include <string>
#include <vector>

namespace vantrel::runner {

inline std::vector<std::string> deep_nesting_scripts() {
  const std::string deep_value = "let v = []; for (let i = 0; i < 100000; i++) v = [v];";
  return {
      "JSON.parse('['.repeat(1e6))",
      deep_value + " JSON.stringify(v)",
      deep_value + " v.flat(Infinity)",
      "eval('('.repeat(1e5) + '1' + ')'.repeat(1e5))",
      "function f(n) { return eval('f(n + 1)') } f(0)",
      "function f(n) { return f(n + 1) + 1 } f(0)",
  };
}

}  // namespace vantrel::runner
