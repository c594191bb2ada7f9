/*
 * Takes back one recorded side effect of a pipeline run and offers this as two commands, one that
 * lists what can be undone and one that does it. The records sit in a locked map keyed by run id
 * and node id. The list command copies matching entries out and labels them; the undo command
 * removes the record first and only then acts on it. A clipboard payload goes to the host, while a
 * file payload must still match its recorded size and time before it moves to the Trash. Failures
 * come back as sentences in the error value.
 */
#include "pipelines/commands/undo_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/engine/engine_handles.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/local/file_steps.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/trash.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr char kNoRecord[] = "Undo isn't available for this step any more.";

// A payload that is neither a file nor a clipboard gets an empty label; undo_entries_of_run still
// lists it.
std::string undo_label(const UndoPayload& payload) {
  if (std::holds_alternative<UndoFile>(payload)) return "Move the file to the Trash";
  if (std::holds_alternative<UndoClipboard>(payload)) return "Put the previous clipboard back";
  return {};
}

// Moves the file into the Trash with its .trashinfo (the original path and
// `deleted_ms` as local time); answers the name it got there.
std::expected<std::string, std::string> move_to_trash(const fs::path& path, std::uint64_t deleted_ms) {
  auto trash = platform::home_trash_folder();
  if (!trash) return std::unexpected(std::string("Undo isn't available: no home folder."));
  const nodes::LocalTimeParts at = nodes::local_time_parts(static_cast<std::int64_t>(deleted_ms));
  // Zero-padded local time without a zone, such as 2024-03-05T07:08:09, which is the form a
  // .trashinfo file holds.
  const std::string date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", at.year, at.month, at.day, at.hour,
                                       at.minute, at.second);
  const std::string name = path.filename().native();
  // The first callback supplies numbered variants of the file name, and the second does the actual
  // move. An empty error_code from the second one means success.
  auto moved = platform::move_into_trash(
      *trash, path, [&](std::uint64_t n) { return nodes::numbered_file_name(name, n); }, date,
      [](const fs::path& from, const fs::path& to) {
        auto done = nodes::move_file(from, to);
        return done ? std::error_code() : done.error();
      });
  if (moved) return moved->name;
  if (moved.error().stage == platform::TrashFailure::Stage::open) {
    return std::unexpected("Can't open the Trash: " + moved.error().error.message());
  }
  return std::unexpected("Couldn't move it to the Trash: " + moved.error().error.message());
}

std::expected<std::string, std::string> undo_file(const UndoFile& record, std::uint64_t now_ms) {
  struct stat st;
  if (::stat(record.path.c_str(), &st) != 0) return std::unexpected(std::string("The file isn't there any more."));
  // Both values must match. An edit that keeps the length, say 120 bytes before and after, still
  // shows in the modification time. Without this check the user's later changes would go to the
  // Trash along with the file.
  if (static_cast<std::uint64_t>(st.st_size) != record.size || nodes::file_time_ms(st.st_mtim) != record.modified_ms) {
    return std::unexpected(std::string("The file changed after the pipeline wrote it, so Vantrel leaves it alone."));
  }
  const fs::path path(record.path);
  // Only used in the answer. Linux file names can hold bytes that aren't UTF-8, so the name is
  // converted before it goes into text, and a path without a usable last part is called "file".
  const std::string name = path.has_filename() && path.filename() != "." && path.filename() != ".."
                               ? to_valid_utf8(path.filename().native())
                               : std::string("file");
  auto moved = move_to_trash(path, now_ms);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return fmt::format("Moved {} to the Trash.", name);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> undo_entries_of_run(const UndoMap& records, std::string_view run_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, entry] : records) {
    if (key.first == run_id) out.emplace_back(key.second, undo_label(entry.payload));
  }
  return out;
}

std::expected<std::string, std::string> undo_step(UndoRecords& records, PipelineHost& host, std::string_view run_id,
                                                  std::string_view node_id) {
  UndoPayload payload = UndoNothing{};
  {
    // The lock covers just the lookup and the removal, so the slower file or clipboard work
    // doesn't hold up other users of the map. A second call for the same step finds nothing and
    // gets kNoRecord.
    auto map = records.lock();
    auto found = map->find(UndoKey{std::string(run_id), std::string(node_id)});
    if (found == map->end()) return std::unexpected(std::string(kNoRecord));
    // Moved out before the erase, which destroys the entry.
    payload = std::move(found->second.payload);
    map->erase(found);
  }
  if (const auto* clipboard = std::get_if<UndoClipboard>(&payload)) {
    if (auto written = host.clipboard_write(clipboard->text); !written) return std::unexpected(written.error());
    return std::string("Put the previous clipboard text back.");
  }
  if (const auto* file = std::get_if<UndoFile>(&payload)) return undo_file(*file, records.now_ms());
  // A payload of UndoNothing gets the same answer as a missing record.
  return std::unexpected(std::string(kNoRecord));
}

void bind_undo_commands(commands::CommandRegistry& registry) {
  const std::vector<commands::StateParam> state = {commands::state_param<Pipelines>("state")};
  registry.bind("pipelines_undo_list", {state, [](commands::CommandInput& input) -> commands::Answer {
                  auto& pipelines = input.state<Pipelines>(0);
                  OrderedJson list = OrderedJson::array();
                  // Without a record store the answer is an empty list, not an error.
                  if (!pipelines.undo_records) return raw_json(list);
                  const std::string run_id = input.text(0);
                  // The temporary lock lives until the end of this statement, so the entries are
                  // copied under it and sorted after it is released.
                  auto entries = undo_entries_of_run(*pipelines.undo_records->lock(), run_id);
                  // Sorts by node id, then by label.
                  std::sort(entries.begin(), entries.end());
                  for (auto& [node_id, label] : entries) {
                    list.push_back({{"runId", run_id}, {"nodeId", std::move(node_id)}, {"label", std::move(label)}});
                  }
                  return raw_json(list);
                }});
  // An asynchronous command: the file and clipboard work runs off the main thread.
  registry.bind("pipelines_undo", {state, [](commands::CommandInput& input) -> commands::Answer {
                  auto& pipelines = input.state<Pipelines>(0);
                  // Both are required up front, even for a file record, which doesn't use the
                  // host.
                  if (!pipelines.undo_records || !pipelines.engine.host) {
                    return std::unexpected(std::string(kNoRecord));
                  }
                  auto done = undo_step(*pipelines.undo_records, *pipelines.engine.host, input.text(0), input.text(1));
                  if (!done) return std::unexpected(std::move(done.error()));
                  return Json(std::move(*done));
                }});
}

}  // namespace vantrel
