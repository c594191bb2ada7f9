// The body of vantrel-sandbox: confine, build the engine, say ready, then
// serve runs from standard input one after the other until it ends.
#pragma once

namespace vantrel::runner {

// Exit statuses.
inline constexpr int exit_ended = 0;            // input ended, a bad request, or a reply not written
inline constexpr int exit_not_confined = 3;     // confinement failed
inline constexpr int exit_bad_file_answer = 4;  // the answer to a file read wasn't one
inline constexpr int exit_no_engine = 5;        // the engine, or the thread that runs it, couldn't be made

int runner_main();

}  // namespace vantrel::runner
