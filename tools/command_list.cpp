// Writes the page's copy of the command list. Usage: vantrel_command_list <output.ts>
#include <cstdio>

#include "base/files.hpp"
#include "commands/commands.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantrel_command_list <output.ts>\n");
    return 2;
  }
  auto written = vantrel::write_file_atomic(argv[1], vantrel::commands::command_list_typescript());
  if (!written) {
    std::fprintf(stderr, "vantrel_command_list: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
