// An AWS XML answer as the AWS clients read it into JSON.
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "pipelines/accounts/aws_signing.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json value = aws_xml_to_json(fuzz::text_of(data, size));
  FUZZ_CHECK(value.is_null() || value.is_object());
  // What it read can be written as JSON the strict reader takes.
  if (!value.is_null()) FUZZ_CHECK(parse_json(write_json(value), SIZE_MAX));
  return 0;
}
