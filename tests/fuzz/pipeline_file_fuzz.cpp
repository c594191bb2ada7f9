// A shared pipeline file as the program reads one: the size limit, the
// strict JSON reader, then the file's records. A file it reads writes out
// as a file it reads again, to the same text.
#include "fuzz_support.hpp"
#include "pipelines/exchange/pipeline_file.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxPipelineFileBytes) return 0;
  auto value = parse_json(fuzz::text_of(data, size));
  if (!value) return 0;
  auto file = read_pipeline_file(*value);
  if (!file) {
    FUZZ_CHECK(!file.error().empty());
    return 0;
  }
  if (file->nodes.size() > kMaxPipelineFileNodes) return 0;
  const std::string text = pipeline_file_text(*file);
  auto again = parse_json(text);
  FUZZ_CHECK(again);
  auto reread = read_pipeline_file(*again);
  FUZZ_CHECK(reread);
  FUZZ_CHECK(pipeline_file_text(*reread) == text);
  return 0;
}
