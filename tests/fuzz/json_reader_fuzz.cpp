// The strict JSON reader, both object orders: whatever it accepts writes out
// as text it reads back to the same text, and it answers as the library's
// own parser did, but for the faults that one got wrong.
#include <nlohmann/json.hpp>

#include "../support/json_reference_reader.hpp"
#include "base/json.hpp"
#include "fuzz_support.hpp"

using namespace vantrel;

namespace {

template <class J>
std::expected<J, std::string> reading(std::string_view text) {
  if constexpr (std::is_same_v<J, Json>) {
    return parse_json(text);
  } else {
    return parse_json_ordered(text);
  }
}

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

// The old answer with its known faults mended: a number too large for a
// double was quoted in the sentence, and a zero byte ended the text.
template <class J>
void answers_as_before(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  auto now = reading<J>(text);
  auto before = testing::reference_json::parse<J>(text, kMaxJsonDepth);
  FUZZ_CHECK(now.has_value() == before.has_value());
  if (now) {
    FUZZ_CHECK(write_json(*now) == write_json(*before));
    return;
  }
  std::string expected = before.error();
  if (auto at = expected.find("[json.exception.out_of_range.406]"); at != std::string::npos) {
    expected = expected.substr(0, at) + "number overflow";
  }
  FUZZ_CHECK(now.error() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  read_and_write_again<Json>(text, [](std::string_view t, std::size_t d) { return parse_json(t, d); });
  read_and_write_again<OrderedJson>(text, [](std::string_view t, std::size_t d) { return parse_json_ordered(t, d); });
  answers_as_before<Json>(text);
  answers_as_before<OrderedJson>(text);
  // A shallow limit, as the readers of small records pass.
  (void)parse_json(text, 4);
  return 0;
}
