// The Google Drive kinds: the file trigger over Drive's change list, the
// upload into a picked folder, the comment triggers and the reply and
// resolve actions. Every request goes through the host with the step's
// Google account, which holds only the drive.file permission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/drive/picked_files.hpp"

namespace vantrel {
// Gives the Drive sources one shared set of user messages, limits and entry points. For comments
// the path is read_comment_filter, then list_drive_comments, which yields CommentItem values, then
// comment_matches_filter on each item's record. The polled trigger and the test run both follow
// that path, so a change to the record's keys or to the filter affects both. Most entry points
// report failure through std::expected with either an HTTP error or a step error.
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kDriveUploadBase[] = "https://www.googleapis.com/upload/drive/v3";
inline constexpr char kDriveFileLinkBase[] = "https://drive.google.com";

// Used by the polled checks; the test runs use kDriveTestNoAccount for the same condition.
inline constexpr char kDriveNoAccount[] = "No Google account is connected to this trigger.";
inline constexpr char kDriveTestNoAccount[] = "Connect this trigger to a Google account's Drive, Docs and Sheets.";
// The polled checks' wording; the test runs answer with kChooseFilesToWatch instead.
inline constexpr char kNoFilesChosen[] = "No files chosen. Open its settings and choose some.";
inline constexpr char kChooseFilesToWatch[] = "Choose the files to watch in this trigger's settings.";
inline constexpr char kDriveActionNoAccount[] =
    "Choose an account in this step's settings, or put it after a \u201cNew comment\u201d trigger.";
inline constexpr char kChooseDriveFolder[] = "Choose a Drive folder in this step's settings.";
inline constexpr char kChooseDriveFolderProblem[] = "Choose a Drive folder";
inline constexpr char kNoFileHere[] =
    "There's no file here. Connect this after a folder watcher or another step that gives a file.";
inline constexpr char kFileNeedsName[] = "The file needs a name.";
inline constexpr char kNoUploadAddress[] = "Drive didn't start the upload (no upload address came back).";
inline constexpr char kNoCommentHere[] = "There's no comment here. Connect this after a \u201cNew comment\u201d trigger.";
inline constexpr char kReplyEmpty[] =
    "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the reply here.";
inline constexpr char kReplyLeftEmpty[] = "The reply was left empty; nothing was posted";
inline constexpr char kNoMatchingComment[] =
    "None of the chosen files has a comment that matches these settings yet.";

// 100 * 1024 * 1024.
inline constexpr std::uint64_t kDriveUploadLimit = 104'857'600;
// Both the file trigger and the comment trigger hand this to their PolledTrigger.
inline constexpr std::size_t kDrivePerCheck = 25;
// With 1000 changes asked for per page, a check covers at most 10000; the saved page token lets
// the next check go on from there.
inline constexpr std::size_t kChangePagesPerCheck = 10;
// With 100 comments asked for per page, this allows 500 comments per file and call.
inline constexpr std::size_t kCommentPagesPerFile = 5;
// Two minutes. The comment trigger uses it both for how far back it lists and for how long it
// keeps seen ids; the two must stay equal, or repeats could slip through.
inline constexpr std::int64_t kCommentOverlapMs = 120'000;

// --- file trigger ---
Json drive_file_record(const ChosenFile& file, const Json& change);
std::unique_ptr<NodeTrigger> drive_file_trigger_new(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> drive_file_trigger_run(RunContext& context, const Json& settings,
                                                            const Json& input);

// --- upload ---
// The first "location" header, names compared without regard to ASCII case.
std::optional<std::string> location_header(const TextPairs& headers);
// Whether the address is on the Drive upload base.
bool is_drive_upload_address(std::string_view address);
StepError no_upload_address_error();
std::expected<StepOutput, StepError> drive_upload_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> drive_upload_validate(const Json& settings);
// The name a file gets in a cloud drive: control characters dropped, at
// most `limit` characters.
std::string drive_clean_name(std::string_view name, std::size_t limit);

// --- comment reading ---
struct CommentFilter {
  // Empty switches the text condition off.
  std::string contains;  // trimmed, lower case
  // Acts while listing: without it, replies don't become items at all.
  bool replies = false;
  // Drops records whose "byMe" is true.
  bool ignore_mine = true;
  // Needs the account's address, which the caller must fetch before matching.
  bool mentions_me = false;
};
// One comment or one reply; the record's "kind" tells which.
struct CommentItem {
  std::string id;
  // Creation time in milliseconds, or 0 if Drive's value was missing or unreadable.
  std::int64_t time = 0;
  Json record;
};
CommentFilter read_comment_filter(const Json& settings);
// A null `reply` gives a record for the comment itself.
Json comment_record(const ChosenFile& file, const Json& comment, const Json* reply);
// Without `since`, comments of any age are listed, up to the page limit.
std::expected<std::vector<CommentItem>, HttpError> list_drive_comments(PipelineHost& host, std::string_view account,
                                                                      const ChosenFile& file,
                                                                      std::optional<std::int64_t> since,
                                                                      bool include_replies);
// Costs one request per call, so the polled trigger keeps the result.
std::expected<std::string, HttpError> drive_user_email(PipelineHost& host, std::string_view account);
bool comment_matches_filter(const CommentFilter& filter, const Json& record, std::string_view email);

// --- comment triggers ---
NodeSpec drive_comment_trigger_spec(std::string type_id, std::string title, std::string last_keyword,
                                    std::string_view mime_type);
std::unique_ptr<NodeTrigger> drive_comment_trigger_factory(const Json& settings, const TriggerContext& context);
// A non-null `input` is returned as the output without any request.
std::expected<StepOutput, StepError> drive_comment_test_run(RunContext& context, const Json& settings,
                                                            const Json& input);

// --- comment actions ---
std::optional<std::string> drive_id_from_input(const Json& input, std::string_view member);
std::optional<std::string> approval_link_for_comment(const Json& input, std::string_view file_id,
                                                     std::string_view comment_id);
std::expected<StepOutput, StepError> drive_reply_comment_run(RunContext& context, const Json& settings,
                                                             const Json& input);
std::expected<StepOutput, StepError> drive_resolve_comment_run(RunContext& context, const Json& settings,
                                                               const Json& input);

}  // namespace vantrel::nodes
