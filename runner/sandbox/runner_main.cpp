#include "sandbox/runner_main.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "engine/run.hpp"
#include "protocol/frames.hpp"
#include "protocol/messages.hpp"
#include "sandbox/confine.hpp"
#include "sandbox/sanitizer_build.hpp"

#ifdef VANTREL_RUNNER_ASAN
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace vantrel::runner {

namespace {

constexpr int in_fd = 0;
constexpr int out_fd = 1;

void diagnose(std::string_view reason) {
  std::string line = "vantrel-runner: ";
  line += reason;
  line += '\n';
  (void)write_whole(2, line, false);
}

std::expected<void, std::string> send(const FromRunner& message) {
  auto frame = frame_bytes(encode(message));
  if (!frame) return std::unexpected(frame.error());
  return write_whole(out_fd, *frame, false);
}

// Asks the main program for a file on the run's behalf. Any answer but a
// file message for this run ends the process: the conversation is lost.
class PipeFileReader final : public FileReader {
 public:
  PipeFileReader(uint64_t id, FrameReader& in) : id_(id), in_(in) {}

  std::expected<std::string, std::string> read_file(std::string_view handle) override {
    if (auto sent = send(ReadFileMessage{id_, std::string(handle)}); !sent) return std::unexpected(sent.error());
    auto frame = in_.next();
    if (!frame || !*frame) ::_exit(exit_bad_file_answer);
    auto message = decode_to_runner(**frame);
    const auto* file = message ? std::get_if<FileMessage>(&*message) : nullptr;
    if (!file || file->id != id_) ::_exit(exit_bad_file_answer);
    if (file->text) return *file->text;
    if (file->error) return std::unexpected(*file->error);
    return std::unexpected(std::string(no_file_reader));
  }

 private:
  uint64_t id_;
  FrameReader& in_;
};

RunResult expected_a_run() {
  RunResult result;
  result.failure = FailureKind::internal;
  result.message = "expected a run";
  return result;
}

int serve_runs() {
  auto engine = build_engine();
  if (!engine) {
    diagnose(engine.error());
    return exit_no_engine;
  }
  if (!send(ReadyMessage{true})) return exit_ended;

  FrameReader in(in_fd);
  while (true) {
    auto frame = in.next();
    if (!frame || !*frame) return exit_ended;
    auto message = decode_to_runner(**frame);
    if (!message) return exit_ended;
    if (std::holds_alternative<FileMessage>(*message)) {
      (void)send(DoneMessage{0, expected_a_run()});
      continue;
    }
    auto& run = std::get<RunMessage>(*message);
    PipeFileReader reader(run.id, in);
    RunRequest request{std::move(run.source), std::move(run.input), run.files, run.limits};
    RunResult result = run_script(*engine, request, &reader);
    if (!send(DoneMessage{run.id, std::move(result)})) return exit_ended;
  }
}

}  // namespace

int runner_main() {
  // A closed pipe is a failed write, not a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  // One malloc arena for every thread: a thread's own arena reads /proc
  // when it shrinks, which the filter ends the process for.
  ::mallopt(M_ARENA_MAX, 1);
#ifdef VANTREL_RUNNER_ASAN
  // The leak check at exit stops the process with a new process and ptrace
  // and reads /proc, none of which the confined runner may: it runs now,
  // before confinement, in its place. Reports go to standard error, the one
  // file a confined runner still writes.
  __lsan_do_leak_check();
  __sanitizer_set_report_fd(reinterpret_cast<void*>(2));
#endif
  if (auto confined = confine_process(); !confined) {
    diagnose(confined.error());
    return exit_not_confined;
  }
  // Confined first, so the new thread is too. Guests run on a stack of our
  // own size, not on one as small as the user's shell may have set.
  auto served = wasm::run_on_native_stack(guest_stack_bytes, serve_runs);
  if (!served) {
    diagnose(served.error().message);
    return exit_no_engine;
  }
  return *served;
}

}  // namespace vantrel::runner
