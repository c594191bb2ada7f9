// The precompiled guests built into this program.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel::runner {

std::span<const uint8_t> plain_guest_artifact();
std::span<const uint8_t> files_guest_artifact();

}  // namespace vantrel::runner
