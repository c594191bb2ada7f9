/*
 * Gives the embedded guests' symbols typed accessors. Each artifact's span runs from its start
 * symbol to its end symbol, so the size follows from the layout, and the bytes are viewed in
 * place, not copied.
 */
#include "engine/guests.hpp"

// Defined by the embedded artifacts (guests.S) and the compiled guests
// (native_guests.c).
extern "C" const uint8_t vantrel_plain_guest[], vantrel_plain_guest_end[];
extern "C" const uint8_t vantrel_files_guest[], vantrel_files_guest_end[];
extern "C" const vt_native_module vantrel_plain_native, vantrel_files_native;

namespace vantrel::runner {

std::span<const uint8_t> plain_guest_artifact() { return {vantrel_plain_guest, vantrel_plain_guest_end}; }
std::span<const uint8_t> files_guest_artifact() { return {vantrel_files_guest, vantrel_files_guest_end}; }
const vt_native_module* plain_guest_native() { return &vantrel_plain_native; }
const vt_native_module* files_guest_native() { return &vantrel_files_native; }

}  // namespace vantrel::runner
