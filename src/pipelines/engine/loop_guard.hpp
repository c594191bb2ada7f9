// What the loop guard remembers of each pipeline: the texts its runs' actions
// wrote lately, so a trigger that sees one again can tell the pipeline is
// feeding itself, and how often each trigger did so in a row.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "pipelines/kinds/set_once.hpp"

namespace vantrel {

struct WrittenText {
  std::string text;
  std::string writer;  // the writing step's name
  std::uint64_t at_ms = 0;
};

struct GuardHit {
  std::uint32_t count = 0;
  std::uint64_t last_ms = 0;
};

struct PipelineGuard {
  std::deque<WrittenText> written;                      // oldest first
  std::map<std::string, GuardHit, std::less<>> hits;  // by trigger node id
};

// Switches a pipeline off, with the guard's explanation as its note.
using SwitchOffLoopingPipeline = std::function<void(std::string_view pipeline_id, std::string_view note)>;

struct LoopGuard {
  Guarded<std::map<std::string, PipelineGuard, std::less<>>> pipelines;
  SetOnce<SwitchOffLoopingPipeline> switch_off;
};

inline constexpr std::uint64_t kWrittenTextKeepMs = 1'800'000;
inline constexpr std::size_t kWrittenTextsPerPipeline = 500;
// Checks in a row that bring back the pipeline's own writing before it is switched off.
inline constexpr std::uint32_t kLoopHitsToSwitchOff = 3;

}  // namespace vantrel
