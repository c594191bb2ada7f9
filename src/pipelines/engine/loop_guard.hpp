// What the loop guard remembers of each pipeline: the texts its runs' actions
// wrote lately, so a trigger that sees one again can tell the pipeline is
// feeding itself.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/guarded.hpp"

namespace vantrel {

struct WrittenText {
  std::string text;
  std::string writer;  // the writing step's name
  std::uint64_t at_ms = 0;
};

struct PipelineGuard {
  std::deque<WrittenText> written;  // oldest first
};

struct LoopGuard {
  Guarded<std::map<std::string, PipelineGuard, std::less<>>> pipelines;
};

inline constexpr std::uint64_t kWrittenTextKeepMs = 1'800'000;
inline constexpr std::size_t kWrittenTextsPerPipeline = 500;

}  // namespace vantrel
