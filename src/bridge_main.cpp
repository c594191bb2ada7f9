// `vantrel --mcp` once the program has handed over: the relay on its own,
// without the desktop's libraries, so an AI app's bridge stays small.
#include "mcp_server/bridge.hpp"

int main() { return vantrel::mcp_server::run_mcp_bridge_mode(); }
