// A 64-bit fingerprint of a pipeline's name, steps and links, so a change an
// AI app proposed against an older read of the pipeline is recognised.
#pragma once

#include <cstdint>
#include <string_view>

#include "pipelines/store/model.hpp"

namespace vantrel {

// Blind to node, edge and member order, to positions, kinds and edge ids.
std::uint64_t graph_fingerprint(const Workflow& workflow);

// SipHash-1-3 with a zero key over the bytes.
std::uint64_t siphash13_zero_key(std::string_view bytes);

}  // namespace vantrel
