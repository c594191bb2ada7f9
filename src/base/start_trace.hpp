// Marks along the way from the program's start to its first answered
// command, for the desktop benchmark and for profiling a slow start. With
// VANTREL_START_TRACE naming a file, the first mark of each name appends
// "<name> <wall ms>" to it; otherwise a mark costs one test.
#pragma once

#include <string_view>

namespace vantrel {

void start_mark(std::string_view name);

}  // namespace vantrel
