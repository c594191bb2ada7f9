// Diagnostics: single lines on standard error, each starting with the part
// that speaks ("pipelines: ", "background: ").
#pragma once

#include <functional>
#include <string_view>

namespace vantrel {

// Writes "<part>: <message>\n" in one write, so lines of threads never mix.
void diag(std::string_view part, std::string_view message);
// Writes `line` and a line feed as they stand.
void diag_line(std::string_view line);

// Sends lines elsewhere (tests read them); an empty function restores stderr.
void set_diag_sink(std::function<void(std::string_view line)> sink);

}  // namespace vantrel
