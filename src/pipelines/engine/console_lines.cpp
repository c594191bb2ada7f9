/*
 * Turns successive reports of a run into console lines by comparing each step with the StepWatch
 * kept from the report before. console_run_update gathers the lines under the console's lock,
 * refreshes the watches that the stall ticker reads, and pushes the lines after unlocking. A
 * finished run gets a closing line and its watch is dropped.
 */
#include "pipelines/engine/console_lines.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace vantrel {
namespace {

// Workflow and run id are left out, since all lines of one report share them.
struct PendingConsoleLine {
  std::string text;
  std::optional<std::string> node_id;
  ConsoleLevel level;
  std::uint64_t at;
};

std::uint64_t console_gap_ms(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

// One line of the error: its white space runs made single spaces, cut at 300 characters.
std::string console_error_text(const std::optional<std::string>& error) {
  if (!error) return "no reason given";
  std::u32string out;
  bool space = false;
  for (char32_t c : utf8_scalars(*error)) {
    if (is_unicode_space(c)) {
      // Only notes the gap; the space is written before the next visible character. Leading and
      // trailing white space thus vanishes: " a \n b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(U' ');
    space = false;
    out.push_back(c);
  }
  // Counts code points, not bytes, so the cut can't split a UTF-8 character. The ellipsis comes on
  // top of the 300.
  if (out.size() > kConsoleErrorChars) {
    out.resize(kConsoleErrorChars);
    return scalars_utf8(out) + "…";
  }
  return scalars_utf8(out);
}

// `m` is the step as last reported, or null at first sight. `level` is set only when a text is
// returned.
std::optional<std::string> step_line_text(const StepLog& s, const StepWatch* m, ConsoleLevel& level) {
  const std::string& name = s.name;
  const std::uint64_t time = s.finished_at.value_or(s.started_at);
  switch (s.status) {
    case StepStatus::running:
      // The order of these tests matters: an announced wait wins over a new attempt, and a new
      // attempt over a plain start. With none of them, such as when only `retry_at` was cleared,
      // no line is due.
      if (s.retry_at) {
        level = ConsoleLevel::wait;
        // Counts from the later of start and finish: finished at 10 000 with a retry at 40 000
        // reads "30 s". The attempt named is the coming one.
        const std::uint64_t wait = console_gap_ms(std::max(s.started_at, time), *s.retry_at);
        return fmt::format("{}: the service asked to wait; trying again in {} (attempt {})", name,
                           duration_text(wait), s.attempts + 1);
      }
      if (s.attempts >= 2 && (!m || m->attempt != s.attempts)) {
        level = ConsoleLevel::stall;
        return fmt::format("{}: trying again (attempt {})", name, s.attempts);
      }
      // Also true when a step goes back to running, for example after waiting for approval.
      if (!m || m->status != StepStatus::running) {
        level = ConsoleLevel::info;
        return name + "…";
      }
      return std::nullopt;
    case StepStatus::waiting:
      level = ConsoleLevel::approval;
      return name + ": waiting for your approval (Approvals)";
    case StepStatus::succeeded:
      level = ConsoleLevel::ok;
      // Without a finish time `time` equals the start, so the duration reads "0 ms".
      return fmt::format("{}: done in {}{}", name, short_duration_text(console_gap_ms(s.started_at, time)),
                         s.port ? fmt::format(" (took “{}”)", *s.port) : std::string());
    case StepStatus::failed:
      level = ConsoleLevel::error;
      return fmt::format("{} failed: {}", name, console_error_text(s.error));
    case StepStatus::skipped: return std::nullopt;
    case StepStatus::rejected:
      level = ConsoleLevel::stall;
      return name + ": you turned it down; the run stops here";
    case StepStatus::expired:
      level = ConsoleLevel::stall;
      // Only this exact error text tells the two kinds of expiry apart; rewording it where it is
      // set would bring the general line below.
      if (s.error && *s.error == "Waited more than 24 hours for the local AI") {
        return name + ": waited more than 24 hours for the local AI; Run again is in run history";
      }
      return name + ": nobody answered in time; Run again is in run history";
    case StepStatus::interrupted:
      level = ConsoleLevel::error;
      return name + ": interrupted (Vantrel quit while it ran)";
    case StepStatus::cancelled:
      level = ConsoleLevel::stall;
      return name + ": cancelled in the Work Queue; the run stops here";
  }
  return std::nullopt;
}

// Call only with `finished_at` set, as it is read unchecked.
PendingConsoleLine run_end_line(const RunRecord& run) {
  const std::uint64_t end = *run.finished_at;
  const std::string d = short_duration_text(console_gap_ms(run.started_at, end));
  switch (run.status) {
    case RunStatus::running:
    // A record that has an end but still an open status gets a neutral line without a duration.
    case RunStatus::waiting: return {"Run ended", std::nullopt, ConsoleLevel::info, end};
    case RunStatus::succeeded: return {"Run finished in " + d, std::nullopt, ConsoleLevel::ok, end};
    case RunStatus::failed: return {"Run failed after " + d, std::nullopt, ConsoleLevel::error, end};
    case RunStatus::rejected: return {"Run stopped after " + d, std::nullopt, ConsoleLevel::stall, end};
    case RunStatus::expired: return {"Run expired after " + d, std::nullopt, ConsoleLevel::stall, end};
    case RunStatus::interrupted: return {"Run interrupted", std::nullopt, ConsoleLevel::error, end};
    case RunStatus::cancelled: return {"Run cancelled after " + d, std::nullopt, ConsoleLevel::stall, end};
  }
  return {"Run ended", std::nullopt, ConsoleLevel::info, end};
}

}  // namespace

std::string short_duration_text(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60'000) {
    // Rounds to the nearest tenth: 1 249 ms gives 12, "1.2 s", and 1 250 ms gives 13, "1.3 s".
    const std::uint64_t tenths = (ms + 50) / 100;
    return fmt::format("{}.{} s", tenths / 10, tenths % 10);
  }
  return duration_text(ms);
}

void console_run_update(RunConsole& console, const RunRecord& run) {
  std::vector<PendingConsoleLine> pending;
  {
    auto state = console.state().lock();
    if (state.poisoned()) return;
    auto it = state->watched.find(run.id);
    // A run that isn't watched counts as new, so its first report opens with the start line even
    // if steps have already moved on.
    if (it == state->watched.end()) {
      it = state->watched.emplace(run.id, RunWatch{run.workflow_id, {}}).first;
      pending.push_back({"Run started", run.trigger_node_id, ConsoleLevel::info, run.started_at});
    }
    std::vector<StepWatch>& steps = it->second.steps;
    for (const StepLog& s : run.steps) {
      auto m = std::find_if(steps.begin(), steps.end(), [&](const StepWatch& w) { return w.node_id == s.node_id; });
      const bool known = m != steps.end();
      // Only these three values make a change; a report that differs just in the label, say, adds
      // no line and leaves the watch as it was.
      if (known && m->status == s.status && m->attempt == s.attempts && m->retry_at == s.retry_at) continue;
      ConsoleLevel level = ConsoleLevel::info;
      // Must come before the watch is updated below, since it compares with the old values.
      if (auto text = step_line_text(s, known ? &*m : nullptr, level)) {
        pending.push_back({std::move(*text), s.node_id, level, s.finished_at.value_or(s.started_at)});
      }
      // Steps that gave no line, such as skipped ones, are remembered too. Adding may move the
      // vector's storage, so `m` is taken afresh.
      if (!known) {
        steps.push_back(StepWatch{s.node_id, {}, {}, {}, 0, 0, false, StepStatus::running, {}});
        m = std::prev(steps.end());
      }
      // Never turns the flag on, only keeps it while the step goes on running; any other status
      // clears it.
      m->awaiting_approval = known && s.status == StepStatus::running && m->awaiting_approval;
      m->finished_at = s.finished_at;
      m->label = s.name;
      m->started_at = s.started_at;
      m->attempt = s.attempts;
      m->status = s.status;
      m->retry_at = s.retry_at;
    }
    if (run.finished_at) {
      // Ends the stall lines for this run. `steps` refers into the erased entry, so this must stay
      // after the loop.
      state->watched.erase(it);
      pending.push_back(run_end_line(run));
    }
  }
  // push_console_entry locks the state itself, so the lines wait until the block above has
  // released it. Each carries the time of its event, not of the report.
  for (auto& line : pending) {
    push_console_entry(console, run.workflow_id, line.level, std::move(line.node_id), run.id, std::move(line.text),
                       line.at);
  }
}

RunSavedListener console_run_listener(std::shared_ptr<RunConsole> console, RawEventSender send) {
  // The listener shares ownership, so the console and its ticker live at least as long as it does.
  return [console = std::move(console), announce = run_announcer(std::move(send))](const SavedRun& saved) {
    if (console) console_run_update(*console, saved.run);
    announce(saved);
  };
}

}  // namespace vantrel
