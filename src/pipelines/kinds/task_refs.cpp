/*
 * Supports steps that work on tasks: it recognises task references, turns a GitHub push input into
 * comment text, adds mentions and remembers the ids of posted comments. The push functions first
 * pass the same is_push_input test and answer nothing for other inputs. The comment memory lives
 * in the host as JSON lists of ids, which remember_own_comment writes and the other own-comment
 * functions read. Writer and readers build the same keys separately, so a key's format has to
 * change in both places.
 */
#include "pipelines/kinds/task_refs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kPushCommentCommits = 10;
constexpr std::size_t kCommitSummaryChars = 100;

bool is_key_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_key_digit(char c) { return c >= '0' && c <= '9'; }

// A member's text, or "" when it is missing or not text.
std::string push_member_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_push_input(const Json& input) {
  return input.is_object() && push_member_text(input, "service") == "github";
}

// Uses the first line of the message, so "Fix login\n\nDetails" by ann becomes "Fix login (ann)"
// after the bullet. Missing members leave their place empty instead of dropping the line.
std::string commit_line(const Json& commit) {
  std::string message = push_member_text(commit, "message");
  if (auto cut = message.find('\n'); cut != std::string::npos) {
    message.resize(cut);
    if (!message.empty() && message.back() == '\r') message.pop_back();
  }
  const std::string summary = truncate_with_ellipsis(trim_unicode_space(message), kCommitSummaryChars);
  return fmt::format("\u2022 {} ({})", summary, push_member_text(commit, "author"));
}

// Memory that is missing, doesn't parse or isn't an array reads as an empty list, so bad contents
// never stop a step.
std::vector<std::string> remembered_ids(PipelineHost& host, const std::string& key) {
  std::vector<std::string> ids;
  const auto stored = host.memory_get(key);
  if (!stored) return ids;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& id : *parsed) {
    if (!id.is_string()) return {};  // not a list of texts: start afresh
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

// Splits at the first dash and takes the text as it stands, without trimming. "ab_1-42" gives
// "AB_1-42", while "A-B-3" is refused because "B-3" isn't all digits.
std::optional<std::string> parse_issue_key(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = text.substr(0, dash);
  const std::string_view number = text.substr(dash + 1);
  if (prefix.empty() || prefix.size() > 255 || !is_key_letter(prefix.front())) return std::nullopt;
  for (char c : prefix) {
    if (!is_key_letter(c) && !is_key_digit(c) && c != '_') return std::nullopt;
  }
  // Eighteen digits still fit a signed 64-bit integer. The leading zero test refuses both "ABC-0"
  // and "ABC-012".
  if (number.empty() || number.size() > 18 || number.front() == '0') return std::nullopt;
  for (char c : number) {
    if (!is_key_digit(c)) return std::nullopt;
  }
  std::string key(text);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// The task's "tool" must equal `service` exactly, so a push that links another service's task
// gives none rather than an id that means nothing here.
std::optional<std::string> find_task_in_input(const Json& input, std::string_view service) {
  if (!is_push_input(input)) return std::nullopt;
  auto task = input.find("task");
  if (task == input.end() || !task->is_object()) return std::nullopt;
  auto tool = task->find("tool");
  if (tool == task->end() || !tool->is_string() || tool->get_ref<const std::string&>() != service) {
    return std::nullopt;
  }
  auto id = task->find("id");
  if (id == task->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Needs a "pushes" member besides the GitHub mark. With a commitCount of 14 and 12 commits listed,
// the text has a heading for 14 commits, a line for 4 earlier ones, then the last 10 commits.
std::optional<std::string> push_comment_text(const Json& input) {
  if (!is_push_input(input) || !input.contains("pushes")) return std::nullopt;

  const Json* commits = nullptr;
  if (auto it = input.find("commits"); it != input.end() && it->is_array()) commits = &*it;
  std::uint64_t count = commits ? commits->size() : 0;
  // A readable commitCount wins over the length of the list, which may hold only part of the
  // commits.
  if (auto it = input.find("commitCount"); it != input.end()) {
    if (auto n = json_u64(*it)) count = *n;
  }
  const std::string count_text = count == 1 ? "1 commit" : fmt::format("{} commits", count);

  std::string link_text;
  if (auto task = input.find("task"); task != input.end() && task->is_object()) {
    if (auto link = task->find("link"); link != task->end() && link->is_string()) {
      link_text = " that link " + link->get<std::string>();
    }
  }
  // A linked task takes precedence; "unlinked" is looked at only without one, and only a JSON true
  // counts.
  if (link_text.empty()) {
    if (auto unlinked = input.find("unlinked"); unlinked != input.end() && *unlinked == true) {
      link_text = " that link no task";
    }
  }

  std::vector<std::string> lines;
  lines.push_back(fmt::format("From {} on {} ({}){}:", count_text, push_member_text(input, "repo"),
                              push_member_text(input, "branch"), link_text));
  std::size_t taken = 0;
  if (commits) {
    // Keeps the end of the list: with 12 commits the loop starts at index 2. The size test comes
    // first because the unsigned subtraction would wrap for a shorter list.
    const std::size_t first = commits->size() > kPushCommentCommits ? commits->size() - kPushCommentCommits : 0;
    for (std::size_t i = first; i < commits->size(); ++i) lines.push_back(commit_line((*commits)[i]));
    taken = commits->size() - first;
  }
  if (count > taken) lines.insert(lines.begin() + 1, fmt::format("\u2026{} earlier, then:", count - taken));
  if (auto error = input.find("compareError"); error != input.end() && error->is_string()) {
    lines.push_back(error->get<std::string>());
  }

  return fmt::format("{}", fmt::join(lines, "\n"));
}

// pick_mentions compares with these "enum" values, so both must change together. The labels belong
// to the values by position.
Json mention_setting() {
  return Json{
      {"type", "string"},
      {"title", "Mention the assignee"},
      {"description",
       "Starts the comment with a mention, so they get a notification. With no one assigned, the comment goes out "
       "without one."},
      {"enum", Json::array({"none", "first", "everyone"})},
      {"enumLabels", Json::array({"No", "Yes, the first person", "Yes, everyone on it"})},
  };
}

// Any setting other than "everyone" and "first", an unknown one included, mentions no one.
std::vector<Assignee> pick_mentions(std::string_view setting, const std::vector<Assignee>& assignees) {
  if (setting == "everyone") return assignees;
  if (setting == "first" && !assignees.empty()) return {assignees.front()};
  return {};
}

// People without a handle are skipped. Handles "@ann" and "@bob" before "Done" give "@ann @bob
// Done"; with no handles the text comes back unchanged.
std::string prefix_mentions(std::string_view text, const std::vector<Assignee>& mentioned) {
  std::string out;
  for (const auto& person : mentioned) {
    if (person.handle && !person.handle->empty()) out += *person.handle + " ";
  }
  out += text;
  return out;
}

// The rendered setting is always the first entry, even when it is empty, so the list is never
// empty and callers must be ready for a blank candidate.
std::vector<std::string> task_ref_candidates(const Json& settings, std::string_view key, const Json& input) {
  std::vector<std::string> candidates{render_template(member_text(settings, key), input)};
  if (const Json* link = member_at(input, {"task", "link"}); link != nullptr && link->is_string()) {
    candidates.push_back(link->get<std::string>());
  }
  for (const char* member : {"url", "link"}) {
    if (const Json* value = find_member(input, member); value != nullptr && value->is_string()) {
      candidates.push_back(value->get<std::string>());
    }
  }
  return candidates;
}

// Stores the id twice: in a list for this service and item, and in one for the whole service.
// own_comment_ids puts its `account` where `item` stands in the key, so both calls must be given
// the same value to meet.
void remember_own_comment(PipelineHost& host, std::string_view service, std::string_view item,
                          std::string_view comment_id) {
  for (const std::string& key :
       {fmt::format("followup-own/{}/{}", service, item), fmt::format("own-comments/{}", service)}) {
    std::vector<std::string> ids = remembered_ids(host, key);
    if (remember_newest(ids, comment_id, kRememberedCommentsLimit)) host.memory_put(key, write_json(Json(ids)));
  }
}

std::vector<std::string> own_comment_ids(PipelineHost& host, std::string_view service, std::string_view account) {
  return remembered_ids(host, fmt::format("followup-own/{}/{}", service, account));
}

std::vector<std::string> all_own_comment_ids(PipelineHost& host, std::string_view service) {
  return remembered_ids(host, fmt::format("own-comments/{}", service));
}

// Reads and parses the whole list on each call; to test many comments, fetch all_own_comment_ids
// once.
bool is_own_comment(PipelineHost& host, std::string_view service, std::string_view comment_id) {
  const std::vector<std::string> ids = all_own_comment_ids(host, service);
  return std::find(ids.begin(), ids.end(), comment_id) != ids.end();
}

}  // namespace vantrel::nodes
