// A peer's stream of newline-delimited messages as the MCP library's line
// reader takes it: the first byte sets the line limit, the rest is the
// stream. Lines over the limit are skipped as the server skips them; every
// line handed out fits the limit and holds no line feed.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/line_stream.hpp"

using namespace vantrel;
using namespace vantrel::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = 1 + data[0] % 128;
  const std::string_view stream = fuzz::text_of(data + 1, size - 1);
  UniqueFd fd(::memfd_create("line-reader-fuzz", MFD_CLOEXEC));
  FUZZ_CHECK(fd && ::write(fd.get(), stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);

  LineReader reader(fd.get());
  std::size_t handed_out = 0;
  for (std::size_t rounds = 0;; ++rounds) {
    FUZZ_CHECK(rounds <= stream.size() + 1);
    auto line = (data[0] & 0x80) ? reader.next(limit) : reader.next_message(limit);
    if (!line) {
      FUZZ_CHECK(line.error() == kMessageTooLarge);
      reader.skip_line();
      continue;
    }
    if (!*line) break;
    FUZZ_CHECK((*line)->size() <= limit && (*line)->find('\n') == std::string::npos);
    handed_out += (*line)->size();
    (void)decode_message(**line);
  }
  FUZZ_CHECK(handed_out <= stream.size());
  return 0;
}
