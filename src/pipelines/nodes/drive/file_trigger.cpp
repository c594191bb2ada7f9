// Changes to picked Drive files: Drive's change list followed by its page
// token, kept as plain text in trigger memory.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/docs/client.hpp"
#include "pipelines/nodes/drive/drive.hpp"
#include "pipelines/nodes/kit/check_deadline.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"
#include "pipelines/nodes/kit/polled_trigger.hpp"

namespace vantrel::nodes {
namespace {

// Follows Drive's change list from a stored page token and turns changes to picked files into
// records. The first check stores just a starting token; later ones read pages from it, keep the
// latest change per file, and store the token to go on from. A failed request returns before that
// token is written, so the next check reads the same pages again. The test run skips the change
// list and builds a record from the first picked file's present data. Both paths share
// drive_file_record, so a sample has the same keys as a real change.
constexpr char kChangeFields[] =
    "nextPageToken,newStartPageToken,changes(fileId,removed,time,file(id,name,mimeType,modifiedTime,webViewLink,"
    "trashed,lastModifyingUser(displayName,me)))";
constexpr char kFileFields[] = "id,name,mimeType,modifiedTime,webViewLink,trashed,lastModifyingUser(displayName,me)";

// Accepts a null object and returns null for a missing or non-string member, so lookups can be
// chained without tests in between.
const Json* text_at(const Json* object, std::string_view key) {
  const Json* found = object ? find_member(*object, key) : nullptr;
  return found && found->is_string() ? found : nullptr;
}

std::string text_or(const Json* object, std::string_view key, const std::string& fallback) {
  const Json* found = text_at(object, key);
  return found ? found->get<std::string>() : fallback;
}

bool bool_or_false(const Json* object, std::string_view key) {
  return object ? bool_member(*object, key).value_or(false) : false;
}

// Copies the member whatever its type; a missing object or member gives JSON null.
Json copy_or_null(const Json* object, std::string_view key) {
  const Json* found = object ? find_member(*object, key) : nullptr;
  return found ? *found : Json();
}

std::expected<Json, HttpError> get_drive(PipelineHost& host, const std::string& account, std::string url,
                                         TextPairs query) {
  HttpRequest request;
  request.url = std::move(url);
  request.query = std::move(query);
  return request_json(host, account, std::move(request));
}

class DriveFileTrigger final : public NodeTrigger {
 public:
  DriveFileTrigger(const Json& settings, const TriggerContext& context)
      : polled_("drive-changes", "Drive", kDrivePerCheck, settings, context) {}

  // Runs one poll. Missing account or files end it before the guard is asked, and without a log
  // line.
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (polled_.account.empty()) return std::unexpected(step_problem(kDriveNoAccount));
    const std::vector<ChosenFile> files = chosen_files(polled_.settings);
    if (files.empty()) return std::unexpected(step_problem(kNoFilesChosen));
    if (auto refused = polled_.guard.refuse(at_ms)) return std::unexpected(failed_line(*refused));
    PipelineHost& host = *polled_.host;

    const std::optional<std::string> stored = host.memory_get(polled_.key);
    // Drive's start token marks the present, so changes made before the first check are not
    // reported.
    if (!stored) {
      auto started = get_drive(host, polled_.account, fmt::format("{}/changes/startPageToken", kDriveBase), {});
      if (!started) return std::unexpected(failed_line(polled_.guard.failed(std::move(started.error()), at_ms)));
      polled_.guard.succeeded();
      // If the answer has no token, nothing is stored and the next check starts over here.
      if (const Json* token = text_at(&*started, "startPageToken")) host.memory_put(polled_.key, token->get<std::string>());
      // Drops records still waiting under this key, since a fresh start has nothing to carry over.
      polled_.cap.forget(host, polled_.key);
      return std::vector<Json>();
    }

    const bool ignore_mine = bool_member(polled_.settings, "ignoreMine").value_or(true);
    std::string token = *stored;
    // Kept apart from `token`, which is the page being asked for; this one is where the next check
    // resumes.
    std::string token_to_store = token;
    std::vector<std::pair<std::string, Json>> pending;
    std::size_t unwatched = 0;
    const CheckDeadline deadline(host.host_clock());
    for (std::size_t page = 1; page <= kChangePagesPerCheck; ++page) {
      // The first page is read even when time is short, so a slow check still gets ahead.
      if (page > 1 && deadline.passed()) break;
      auto answer = get_drive(host, polled_.account, fmt::format("{}/changes", kDriveBase),
                              {{"pageToken", token},
                               {"pageSize", "1000"},
                               {"spaces", "drive"},
                               {"includeRemoved", "true"},
                               {"fields", kChangeFields}});
      // Records collected so far are dropped, but the stored token hasn't moved, so they are read
      // again.
      if (!answer) return std::unexpected(failed_line(polled_.guard.failed(std::move(answer.error()), at_ms)));
      if (const Json* changes = find_member(*answer, "changes"); changes && changes->is_array()) {
        for (const Json& change : *changes) {
          const std::string file_id = text_or(&change, "fileId", "");
          auto chosen = std::ranges::find_if(files, [&](const ChosenFile& f) { return f.id == file_id; });
          if (chosen == files.end()) {
            // The change list covers more than the picked files; the others are just counted for
            // the log.
            ++unwatched;
            continue;
          }
          // A later change replaces an earlier one and moves to the end: changes to A, B, A leave
          // B, then the second A.
          std::erase_if(pending, [&](const auto& entry) { return entry.first == file_id; });
          pending.emplace_back(file_id, drive_file_record(*chosen, change));
        }
      }
      token_to_store = token;
      // Drive sends this token on the last page. Example: stored "10" leads to next page "20",
      // whose answer holds the new start "31", so "31" is stored. Had the deadline stopped the
      // loop before page "20", "20" would be stored.
      if (const Json* fresh = text_at(&*answer, "newStartPageToken")) {
        token_to_store = fresh->get<std::string>();
        break;
      }
      const Json* next = text_at(&*answer, "nextPageToken");
      // With neither token, the current page's own token is stored and that page is read again
      // next time.
      if (!next) break;
      token = next->get<std::string>();
      token_to_store = token;
    }
    polled_.guard.succeeded();

    if (unwatched != 0) {
      diag("pipelines", fmt::format("Drive listed {} changes to files this trigger doesn't watch", unwatched));
    }
    std::vector<Json> records;
    for (auto& [id, record] : pending) {
      // Tested after the collapse, so only a file's latest change decides whether it is the
      // account's own.
      if (ignore_mine && bool_member(record, "byMe") == std::optional(true)) continue;
      records.push_back(std::move(record));
    }
    // Waiting records are saved before the new token: should the second
    // write fail, the next check repeats records rather than losing them.
    std::vector<Json> now = polled_.cap.take(host, polled_.key, std::move(records));
    host.memory_put(polled_.key, token_to_store);
    return now;
  }

 private:
  // Logs the error and returns it unchanged for use in a return statement.
  static StepError failed_line(StepError error) {
    diag("pipelines", fmt::format("Drive changes check failed: {}", error.message));
    return error;
  }

  PolledTrigger polled_;
};

}  // namespace

// Prefers Drive's present data and falls back to what was stored when the file was picked. A
// change without file data, as for a removed file, thus still gives a name, url and type.
Json drive_file_record(const ChosenFile& file, const Json& change) {
  const Json* drive_file = nullptr;
  if (change.is_object()) {
    if (const Json* found = find_member(change, "file"); found && found->is_object()) drive_file = found;
  }
  const Json* user = drive_file ? find_member(*drive_file, "lastModifyingUser") : nullptr;
  // Anything but an object counts as no user, giving an empty "by" and a false "byMe".
  if (user && !user->is_object()) user = nullptr;
  Json record = Json::object();
  record["fileId"] = file.id;
  record["name"] = text_or(drive_file, "name", file.name);
  record["url"] = text_or(drive_file, "webViewLink", file.url);
  record["mimeType"] = text_or(drive_file, "mimeType", file.mime_type);
  record["modifiedTime"] = copy_or_null(drive_file, "modifiedTime");
  record["by"] = text_or(user, "displayName", "");
  record["byMe"] = bool_or_false(user, "me");
  record["trashed"] = bool_or_false(drive_file, "trashed");
  // Read from the change, not the file, so it is false in a test run.
  record["removed"] = change.is_object() ? bool_member(change, "removed").value_or(false) : false;
  record["changedAt"] = change.is_object() ? copy_or_null(&change, "time") : Json();
  return record;
}

std::unique_ptr<NodeTrigger> drive_file_trigger_new(const Json& settings, const TriggerContext& context) {
  return std::make_unique<DriveFileTrigger>(settings, context);
}

// Passes a given input through. Otherwise it samples the first picked file only, without looking
// for an actual change or touching the stored token.
std::expected<StepOutput, StepError> drive_file_trigger_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kDriveTestNoAccount));
  const std::vector<ChosenFile> files = chosen_files(settings);
  if (files.empty()) return std::unexpected(step_problem(kChooseFilesToWatch));
  const ChosenFile& first = files.front();
  auto answer = get_drive(*context.host, *context.account, fmt::format("{}/files/{}", kDriveBase, first.id),
                          {{"fields", kFileFields}});
  if (!answer) return std::unexpected(picked_file_error(first.name, std::move(answer.error())));
  // Wraps the file in a change with no other members, so "changedAt" is null here.
  return StepOutput{StepOutput::Output{drive_file_record(first, Json{{"file", std::move(*answer)}})}};
}

}  // namespace vantrel::nodes
