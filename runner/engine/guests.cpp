#include "engine/guests.hpp"

// Defined by the embedded artifacts (guests.S).
extern "C" const uint8_t vantrel_plain_guest[], vantrel_plain_guest_end[];
extern "C" const uint8_t vantrel_files_guest[], vantrel_files_guest_end[];

namespace vantrel::runner {

std::span<const uint8_t> plain_guest_artifact() { return {vantrel_plain_guest, vantrel_plain_guest_end}; }
std::span<const uint8_t> files_guest_artifact() { return {vantrel_files_guest, vantrel_files_guest_end}; }

}  // namespace vantrel::runner
