#include "entry.hpp"

#include "base/diag.hpp"
#include "base/text.hpp"

namespace vantrel {

ProgramMode select_mode(int argc, const char* const* argv) {
  if (argc < 2 || !argv[1]) return ProgramMode::desktop;
  std::string_view first = argv[1];
  if (first == "--mcp") return ProgramMode::mcp_bridge;
  if (first == "--uninstall-cleanup") return ProgramMode::uninstall_cleanup;
  if (first.starts_with(kExtensionOriginPrefix) && is_valid_utf8(first)) return ProgramMode::browser_host;
  return ProgramMode::desktop;
}

int run_mcp_bridge_mode() {
  diag("vantrel", kMcpBridgeUnavailable);
  return 1;
}

int run_browser_host_mode(std::string_view) {
  diag("vantrel", kBrowserHostUnavailable);
  return 1;
}

}  // namespace vantrel
