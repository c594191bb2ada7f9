/*
 * Turns the pushes of one branch into the record a run receives. build_push_record takes the range
 * from the first push's start to the last push's end, asks GitHub to compare the two and hands the
 * answer to apply_commits_and_files, which filters the commits, sums up the files and, if wanted,
 * writes the patches out as text. The count in words, the title and the text are made last,
 * because they are read from the finished record. Pushes and commits are expected oldest first.
 * Nothing is kept between calls: the record is passed along and filled in place.
 */
#include "pipelines/nodes/github_push/push_record.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/github/github_client.hpp"

namespace vantrel::nodes {
namespace {

// Compared with the whole last part of the path, case included, so docs/go.sum matches and
// my-go.sum doesn't.
constexpr std::array<std::string_view, 9> kLockNames = {
    "go.sum",       "bun.lockb",         "yarn.lock",          "Cargo.lock",         "Pipfile.lock",
    "pnpm-lock.yaml", "package-lock.json", "packages.lock.json", "npm-shrinkwrap.json"};
constexpr std::array<std::string_view, 9> kGeneratedEndings = {
    ".lock", ".min.js", ".min.css", ".map", ".snap", ".pb.go", "_pb2.py", ".g.dart", ".freezed.dart"};
// Compared with whole parts of the path: web/dist/app.js matches through dist, while
// distance/app.js doesn't.
constexpr std::array<std::string_view, 6> kGeneratedFolders = {"dist",         "vendor",        "generated",
                                                               "node_modules", "__generated__", "__snapshots__"};

const Json* record_at(const Json& value, std::initializer_list<std::string_view> path) { return member_at(value, path); }

// Missing values and values that aren't text both give empty text, so a caller that must tell them
// from real empty text has to look at the member itself, as commit_record does.
std::string record_text_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* found = member_at(value, path);
  return found != nullptr && found->is_string() ? found->get<std::string>() : "";
}

// A missing key becomes null, so the record built from it still has the key.
Json record_copy(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : Json(nullptr);
}

// Tests the file name first, against exact names, endings and the two generated markers, then the
// parts of the path. api/user_generated.go matches by its marker, web/vendor/a.js by its folder.
bool is_lock_or_generated(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (std::find(kLockNames.begin(), kLockNames.end(), last) != kLockNames.end()) return true;
  for (std::string_view ending : kGeneratedEndings) {
    if (last.ends_with(ending)) return true;
  }
  if (last.find(".generated.") != std::string_view::npos || last.find("_generated.") != std::string_view::npos) {
    return true;
  }
  std::size_t start = 0;
  // Cuts the path at each slash without copying. The last part has no slash after it and ends the
  // loop through the break, after it has been compared as well.
  while (start <= name.size()) {
    const auto end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (std::find(kGeneratedFolders.begin(), kGeneratedFolders.end(), part) != kGeneratedFolders.end()) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\f' || text.back() == '\v')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string left_out_count(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string github_web_url(std::string_view repo, std::string_view rest) {
  return fmt::format("{}/{}/{}", kGitHubWeb, repo, rest);
}

std::int64_t record_integer(const Json* value) {
  return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

}  // namespace

// An answer without a usable default_branch is turned into an HttpError too, so callers have one
// kind of failure to handle.
std::expected<std::string, HttpError> repo_default_branch(PipelineHost& host, std::string_view account,
                                                          std::string_view repo) {
  HttpRequest request;
  request.url = repo_api_url(repo);
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* branch = find_member(*answer, "default_branch");
  if (branch == nullptr || !branch->is_string()) {
    return std::unexpected(http_problem(400, fmt::format("GitHub didn't say what {}'s main branch is.", repo)));
  }
  return branch->get<std::string>();
}

// Gives one activity entry the shape that build_push_record reads and that the payload stores,
// which is why a replay can use stored pushes directly. An activity_type of pr_merge gives the
// kind pr_merge with forced false; a missing type counts as a plain push.
Json push_from_activity(const Json& activity) {
  const Json* type = find_member(activity, "activity_type");
  const Json* login = record_at(activity, {"actor", "login"});
  return Json{{"pusher", login != nullptr ? *login : Json(nullptr)},
              {"at", record_copy(activity, "timestamp")},
              {"before", record_copy(activity, "before")},
              {"after", record_copy(activity, "after")},
              {"forced", type != nullptr && *type == "force_push"},
              {"kind", type != nullptr && type->is_string() ? *type : Json("push")}};
}

// True means the commit is dropped. Both settings count as on when they are missing.
bool commit_filter(const Json& settings, const Json& commit) {
  if (bool_member(settings, "skipMergeCommits").value_or(true)) {
    // A merge commit is known by having more than one parent.
    const Json* parents = find_member(commit, "parents");
    if (parents != nullptr && parents->is_array() && parents->size() > 1) return true;
  }
  if (bool_member(settings, "skipBots").value_or(true)) {
    // Both names are tested because GitHub gives no login when it can't tie the commit to an
    // account; the name in the commit itself may then still end in [bot].
    for (const Json* name : {record_at(commit, {"author", "login"}), record_at(commit, {"commit", "author", "name"})}) {
      if (name != nullptr && name->is_string() && name->get_ref<const std::string&>().ends_with("[bot]")) return true;
    }
  }
  return false;
}

Json commit_record(const Json& commit, std::string_view repo) {
  const std::string sha = record_text_at(commit, {"sha"});
  std::string author = record_text_at(commit, {"author", "login"});
  // The test is on the login's type, not on the text being empty, and the name written in the
  // commit stands in when there is no login.
  if (const Json* login = record_at(commit, {"author", "login"}); login == nullptr || !login->is_string()) {
    author = record_text_at(commit, {"commit", "author", "name"});
  }
  const Json* html = find_member(commit, "html_url");
  const Json* date = record_at(commit, {"commit", "author", "date"});
  return Json{{"sha", sha},
              {"short", sha.substr(0, 7)},
              {"message", truncate_with_ellipsis(record_text_at(commit, {"commit", "message"}), kCommitMessageChars)},
              {"author", std::move(author)},
              {"at", date != nullptr ? *date : Json(nullptr)},
              {"url", html != nullptr && html->is_string() ? html->get<std::string>() : github_web_url(repo, "commit/" + sha)}};
}

// The counts cover the whole list, while names stops at kFileNamesLimit and can be shorter than
// changed. Three files, one added, one removed and one modified, give changed 3, added 1 and
// removed 1. Input that isn't an array gives zeros.
Json files_summary(const Json& files) {
  std::int64_t changed = 0, added = 0, removed = 0;
  Json names = Json::array();
  if (files.is_array()) {
    for (const Json& file : files) {
      ++changed;
      const std::string status = record_text_at(file, {"status"});
      added += status == "added";
      removed += status == "removed";
      const Json* name = find_member(file, "filename");
      if (name != nullptr && name->is_string() && names.size() < kFileNamesLimit) names.push_back(*name);
    }
  }
  return Json{{"changed", changed}, {"added", added}, {"removed", removed}, {"names", std::move(names)}};
}

// Joins the patches of the files worth reading, up to a limit, and ends with a note of how many
// were left out and why.
std::string code_changes_text(const Json& files) {
  std::string out;
  std::size_t written = 0, generated = 0, too_long = 0, binary = 0;
  if (files.is_array()) {
    for (const Json& file : files) {
      const std::string name = record_text_at(file, {"filename"});
      // Tested before the patch, so a lock file that has no patch is counted once, as a lock file.
      if (is_lock_or_generated(name)) {
        ++generated;
        continue;
      }
      const Json* patch = find_member(file, "patch");
      // GitHub leaves the patch out for binary files and for very large changes, hence the wording
      // of the note.
      if (patch == nullptr || !patch->is_string()) {
        ++binary;
        continue;
      }
      const Json* status = find_member(file, "status");
      const std::string piece =
          fmt::format("--- {} ({})\n{}\n", name, status != nullptr && status->is_string() ? status->get<std::string>() : "modified",
                      trim_trailing_space(patch->get_ref<const std::string&>()));
      const std::size_t chars = scalar_count(piece);
      // A piece goes in whole or not at all, and a later, shorter one may still fit. Were the
      // limit 100, pieces of 60, 50 and 30 would give the first and the third, 90 in total. The
      // length is counted in characters, not bytes.
      if (written + chars > kCodeChangesChars) {
        ++too_long;
        continue;
      }
      out += piece;
      written += chars;
    }
  }
  std::vector<std::string> notes;
  if (generated > 0) notes.push_back(left_out_count(generated, "lock or generated file", "lock or generated files"));
  if (too_long > 0) notes.push_back(left_out_count(too_long, "file too long to include", "files too long to include"));
  if (binary > 0) notes.push_back(left_out_count(binary, "binary or very large file", "binary or very large files"));
  // The note isn't counted against the limit, so the text can end up slightly longer than
  // kCodeChangesChars.
  if (!notes.empty()) out += fmt::format("(Left out: {}.)", fmt::join(notes, ", "));
  return std::string(trim_trailing_space(out));
}

std::string commit_words(const Json& count) {
  const std::int64_t n = count.is_number_integer() ? count.get<std::int64_t>() : 0;
  return n == 1 ? "1 commit" : fmt::format("{} commits", n);
}

// Two pushes with five commits give "2 pushes to main in acme/web: 5 commits".
std::string push_title(const Json& record) {
  const std::int64_t pushes = record_integer(find_member(record, "pushCount"));
  const std::int64_t commits = record_integer(find_member(record, "commitCount"));
  return fmt::format("{} to {} in {}: {} commit{}", pushes == 1 ? "1 push" : fmt::format("{} pushes", pushes),
                     member_text(record, "branch"), member_text(record, "repo"), commits, commits == 1 ? "" : "s");
}

std::string commit_line(const Json& commit) {
  const Json* message = find_member(commit, "message");
  std::string_view first;
  if (message != nullptr && message->is_string()) first = message->get_ref<const std::string&>();
  // Just the subject line is shown. Without a line break find gives npos and the whole message
  // stays; a carriage return left by a Windows line ending is cut off next.
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return fmt::format("- {} ({})", first, member_text(commit, "author"));
}

// Puts the line breaks between lines, so the text has none at its end. The notice about further
// pushes comes last, after the commits.
std::string push_text(const Json& record) {
  std::string text;
  bool first = true;
  auto add = [&](std::string_view line) {
    if (!first) text += '\n';
    first = false;
    text += line;
  };
  if (const Json* commits = find_member(record, "commits"); commits != nullptr && commits->is_array()) {
    for (const Json& commit : *commits) add(commit_line(commit));
  }
  if (const Json* more = find_member(record, "more"); more != nullptr && more->is_object()) {
    if (const Json* line = find_member(*more, "text"); line != nullptr && line->is_string()) {
      add(line->get_ref<const std::string&>());
    }
  }
  return text;
}

// Works on a compare answer as well as on an object that holds just commits; without files the
// counts are zero and the diff is empty.
void apply_commits_and_files(Json& record, const Json& answer, const Json& settings) {
  const std::string repo = member_text(record, "repo");
  Json commits = Json::array();
  // Counts the commits that pass the filter before the list is shortened, so commitCount can be
  // higher than the number of commits listed.
  std::int64_t made = 0;
  if (const Json* list = find_member(answer, "commits"); list != nullptr && list->is_array()) {
    for (const Json& commit : *list) {
      if (commit_filter(settings, commit)) continue;
      commits.push_back(commit_record(commit, repo));
      ++made;
    }
  }
  if (commits.size() > kPushCommitsLimit) {
    // The oldest stand first, so cutting at the front keeps the newest. Were the limit 50, 60
    // commits would lose the first 10 and commitCount would still say 60.
    commits.erase(commits.begin(), commits.begin() + static_cast<std::ptrdiff_t>(commits.size() - kPushCommitsLimit));
  }
  record["commits"] = std::move(commits);
  record["commitCount"] = made;
  const Json none;
  const Json* files = find_member(answer, "files");
  record["files"] = files_summary(files != nullptr ? *files : none);
  // Diverged means the old head isn't part of the new history, as after a force push. behind_by is
  // then the number of commits the branch no longer has.
  if (member_text(answer, "status") == "diverged") record["replaced"] = record_copy(answer, "behind_by");
  if (bool_member(settings, "includeCode").value_or(false)) {
    record["diff"] = code_changes_text(files != nullptr ? *files : none);
  }
}

// Expects the pushes oldest first, since the range is read from both ends of the list. A
// comparison GitHub can't make still gives a record; other failures of the compare or commit
// requests are returned to the caller.
std::expected<Json, HttpError> build_push_record(PipelineHost& host, std::string_view account, const Json& settings,
                                                 std::string_view repo, std::string_view branch,
                                                 const std::vector<Json>& pushes, const Json& more, bool first_check) {
  // The zero id stands for a branch that didn't exist before. It is also what remains when the
  // first push has no before.
  std::string before = kZeroSha;
  std::string after;
  if (!pushes.empty()) {
    if (const Json* first = find_member(pushes.front(), "before"); first != nullptr && first->is_string()) before = first->get<std::string>();
    if (const Json* last = find_member(pushes.back(), "after"); last != nullptr && last->is_string()) after = last->get<std::string>();
  }
  Json pushers = Json::array();
  bool forced = false;
  for (const Json& push : pushes) {
    // Names are listed once, in the order they first appear; a push without a known pusher adds
    // none.
    if (const Json* pusher = find_member(push, "pusher");
        pusher != nullptr && pusher->is_string() && std::find(pushers.begin(), pushers.end(), *pusher) == pushers.end()) {
      pushers.push_back(*pusher);
    }
    forced = forced || bool_member(push, "forced").value_or(false);
  }
  const std::string compare = github_web_url(repo, fmt::format("compare/{}...{}", before, after));
  // The commit and file members start out empty so that a record whose comparison fails still has
  // them, for the title and text as well as for later steps.
  Json record = {{"service", "github"},
                 {"repo", repo},
                 {"branch", branch},
                 {"pushes", pushes},
                 {"pushCount", pushes.size()},
                 {"pushers", std::move(pushers)},
                 {"forced", forced},
                 {"commits", Json::array()},
                 {"commitCount", 0},
                 {"files", files_summary(Json())},
                 {"compareUrl", compare},
                 {"link", compare},
                 {"more", more},
                 {"firstCheck", first_check}};

  auto compare_answer = [&](std::string_view base, std::string_view head) {
    HttpRequest request;
    // Both ends go through github_path_segment as one piece, because a branch name used as the
    // base may contain a slash.
    request.url = fmt::format("{}/compare/{}", repo_api_url(repo), github_path_segment(fmt::format("{}...{}", base, head)));
    return request_json(host, account, std::move(request));
  };

  bool done = false;
  if (before == kZeroSha) {
    auto main_branch = repo_default_branch(host, account, repo);
    // A new branch has no earlier commit to compare with, so the default branch is the base. That
    // doesn't work when the new branch is itself the default one; then, or when the default can't
    // be read, the commit list below is used.
    if (main_branch && *main_branch != branch) {
      auto answer = compare_answer(*main_branch, after);
      if (answer) {
        apply_commits_and_files(record, *answer, settings);
        // Here behind_by counts commits the default branch has gained, not commits a push
        // replaced, so it must not stay in the record.
        record.erase("replaced");
        const std::string link = github_web_url(repo, fmt::format("compare/{}...{}", *main_branch, after));
        record["compareUrl"] = link;
        record["link"] = link;
        done = true;
      } else if (answer.error().status != 404 && answer.error().status != 422) {
        // Statuses 404 and 422 mean there is nothing to compare and lead to the commit list;
        // others, such as 403 or 500, end the build.
        return std::unexpected(std::move(answer.error()));
      }
    }
    if (!done) {
      HttpRequest request;
      request.url = repo_api_url(repo) + "/commits";
      request = with_query(std::move(request), "sha", after);
      // One page is read, so a branch started this way shows at most its latest 100 commits.
      request = with_query(std::move(request), "per_page", "100");
      auto listed = request_json(host, account, std::move(request));
      if (!listed) return std::unexpected(std::move(listed.error()));
      Json oldest_first = listed->is_array() ? *listed : Json::array();
      // This list comes newest first, unlike a compare answer. Without the reversal,
      // apply_commits_and_files would cut away the newest commits.
      std::reverse(oldest_first.begin(), oldest_first.end());
      apply_commits_and_files(record, Json{{"commits", std::move(oldest_first)}}, settings);
      record["compareError"] = kBranchStarted;
      const std::string link = github_web_url(repo, "commits/" + after);
      record["link"] = link;
      record["compareUrl"] = link;
    }
  } else {
    auto answer = compare_answer(before, after);
    if (answer) {
      apply_commits_and_files(record, *answer, settings);
    } else if (answer.error().status == 404 || answer.error().status == 422) {
      // This happens when a commit is no longer there to compare. The run still goes ahead with
      // the pushes, no commits and this explanation.
      record["compareError"] = fmt::format("GitHub couldn't compare these pushes ({}). The compare page may still show them.",
                                           answer.error().message);
    } else {
      return std::unexpected(std::move(answer.error()));
    }
  }
  // The words and title read the counts and the text reads the commits, so these lines have to
  // follow the branches above.
  record["commitWords"] = commit_words(record["commitCount"]);
  record["title"] = push_title(record);
  record["text"] = push_text(record);
  return record;
}

}  // namespace vantrel::nodes
