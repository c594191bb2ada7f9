// The frames on the sandbox runner's pipes: a stream of length-prefixed
// payloads, each read as the main program reads the runner's messages and
// as the runner reads the main program's. A message either side accepts
// writes out as a payload that reads back to the same text.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "protocol/frames.hpp"
#include "protocol/messages.hpp"

using namespace vantrel;
using namespace vantrel::runner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("runner-frames-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  FrameReader reader(fd);
  for (std::size_t frames = 0;; ++frames) {
    FUZZ_CHECK(frames <= size / 4 + 1);
    auto payload = reader.next(std::chrono::milliseconds(500));
    if (!payload || !*payload) break;
    FUZZ_CHECK((*payload)->size() <= max_frame_bytes);
    std::string why;
    if (auto from = decode_from_runner(**payload, &why)) {
      const std::string text = encode(*from);
      auto again = decode_from_runner(text);
      FUZZ_CHECK(again && encode(*again) == text);
    } else {
      FUZZ_CHECK(!why.empty());
    }
    if (auto to = decode_to_runner(**payload)) {
      const std::string text = encode(*to);
      auto again = decode_to_runner(text);
      FUZZ_CHECK(again && encode(*again) == text);
    }
  }
  ::close(fd);
  return 0;
}
