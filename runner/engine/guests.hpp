// The precompiled guests built into this program, and the same guests
// compiled to native code.
#pragma once

#include <cstdint>
#include <span>

#include "wasm/native.h"

namespace vantrel::runner {

std::span<const uint8_t> plain_guest_artifact();
std::span<const uint8_t> files_guest_artifact();

// Each runs in place of its artifact only when loaded from exactly it.
const vt_native_module* plain_guest_native();
const vt_native_module* files_guest_native();

}  // namespace vantrel::runner
