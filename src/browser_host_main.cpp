// `vantrel chrome-extension://<id>/` once the program has handed over: the
// host mode on its own, without the desktop's libraries.
#include <cstdlib>

#include "browser/host.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  // Ends at once: the relay thread may still be running.
  std::_Exit(vantrel::browser::run_browser_host_mode(argv[1]));
}
