// Builds Trello's authorization address for the key given, prints it, and
// opens it with the desktop's default handler, as pipelines_trello_authorize
// does. Exits 1 when the key is refused or nothing could open it.
#include <cstdio>
#include <string>

#include "pipelines/auth/account_commands.hpp"
#include "platform/opener.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trello_opener_probe KEY\n");
    return 2;
  }
  auto address = vantrel::trello_authorize_address(argv[1]);
  if (!address) {
    std::fprintf(stderr, "%s\n", address.error().c_str());
    return 1;
  }
  std::printf("%s\n", address->c_str());
  std::fflush(stdout);
  if (auto opened = vantrel::platform::system_opener().open_url(*address); !opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  return 0;
}
