// The strict JSON reader, both object orders: whatever it accepts writes out
// as text it reads back to the same text.
#include "base/json.hpp"
#include "fuzz_support.hpp"

using namespace vantrel;

namespace {

template <class J, class Parse>
void read_and_write_again(std::string_view text, Parse parse) {
  auto value = parse(text, kMaxJsonDepth);
  if (!value) {
    FUZZ_CHECK(value.error().starts_with("invalid JSON"));
    return;
  }
  const std::string written = write_json(*value);
  auto again = parse(written, kMaxJsonDepth);
  FUZZ_CHECK(again);
  FUZZ_CHECK(write_json(*again) == written);
  // The stored files' layout reads back too.
  auto pretty = parse(write_json_pretty(*value), kMaxJsonDepth);
  FUZZ_CHECK(pretty && write_json(*pretty) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  read_and_write_again<Json>(text, [](std::string_view t, std::size_t d) { return parse_json(t, d); });
  read_and_write_again<OrderedJson>(text, [](std::string_view t, std::size_t d) { return parse_json_ordered(t, d); });
  // A shallow limit, as the readers of small records pass.
  (void)parse_json(text, 4);
  return 0;
}
