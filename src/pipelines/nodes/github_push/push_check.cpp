/*
 * Watches a GitHub repository for pushes and turns new ones into JSON payloads, grouped by branch
 * or one push at a time. A check reads the settings, loads the position remembered in host memory
 * and walks the repository's activity list; if GitHub answers 403 or 404 there, it compares the
 * head commit of one branch instead and stays with that for a day. Both paths build on the same
 * memory record. When there are payloads to send, the record is written after they have been
 * built, so a failure on the way leaves the old position to start from again. Failures get a
 * clearer message and then pass through a guard that can delay the next check.
 */
#include "pipelines/nodes/github_push/push_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/github/github_client.hpp"
#include "pipelines/nodes/github/github_operations.hpp"
#include "pipelines/nodes/github_push/push_record.hpp"
#include "pipelines/nodes/github_push/task_links.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {
namespace {

// Returned when the activity list is refused and the branch setting is a pattern: the fallback
// asks for one branch by name, and a pattern doesn't name one.
constexpr char kOneBranchOnly[] =
    "This GitHub token can't read the repository's activity, so the trigger can watch one branch only. Write a branch "
    "name without * or ?.";
// How far back a check reads when it has a remembered id. The cast comes before the multiplication
// so that the product is worked out in 64 bits.
constexpr std::uint64_t kCatchUpMs = static_cast<std::uint64_t>(kCatchUpDays) * kDayMs;

// Takes a pointer so that a find_member result can be passed in unchecked. A missing member, a
// negative number, a fraction or a string gives nullopt, while a zero or positive number is
// accepted whether it is stored as signed or unsigned.
std::optional<std::uint64_t> whole_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

// A missing key becomes JSON null, so the result can be stored in a record or notice without a
// test.
Json entry_copy(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : Json(nullptr);
}

std::optional<std::int64_t> activity_time(const Json& value) {
  return value.is_string() ? parse_timestamp_ms(value.get_ref<const std::string&>()) : std::nullopt;
}

// An unreadable time gives an empty string, which then leaves a gap in the notice text instead of
// failing the check.
std::string day_of_time(const Json& value) {
  auto ms = activity_time(value);
  return ms ? day_text(*ms) : "";
}

HttpRequest github_get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

std::string github_branch_url(std::string_view repo, std::string_view branch) {
  return fmt::format("{}/branches/{}", repo_api_url(repo), github_path_segment(branch));
}

// Comes back with an error on both paths, so callers read error() straight away. The repository is
// asked for first: if that fails, its own error is returned, and the branch gets the blame only
// when the repository itself can be read.
std::expected<void, HttpError> missing_branch_error(PipelineHost& host, std::string_view account,
                                                    std::string_view repo, std::string_view branch) {
  auto answer = request_json(host, account, github_get(repo_api_url(repo)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::unexpected(http_problem(400, fmt::format("There's no branch \u201c{}\u201d in {}.", branch, repo)));
}

// Compares whole comma-separated entries after trimming, so "gist, repo" matches and "public_repo"
// doesn't.
bool has_classic_repo_scope(std::string_view scopes) {
  std::size_t start = 0;
  while (start <= scopes.size()) {
    const auto comma = scopes.find(',', start);
    if (trim_unicode_space(scopes.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)) ==
        "repo") {
      return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The position in the push history lives in host memory under key_, not in this object, so a new
// instance with the same key carries on from it. The poll delay in not_before_ is held here and is
// lost with the instance.
class PushTrigger final : public NodeTrigger {
 public:
  PushTrigger(Json settings, const TriggerContext& context)
      : settings_(std::move(settings)),
        account_(context.account),
        host_(context.host),
        key_(trigger_memory_key("github", context)),
        guard_(kGitHubName, true) {}

  // Tests run from cheapest to dearest: account, poll delay, guard, then the network. Coming too
  // early gives an empty list, which counts neither as a success nor as a failure for the guard.
  std::expected<std::vector<Json>, StepError> check(std::uint64_t now) override {
    if (!account_ || account_->empty()) return std::unexpected(step_problem(kGitHubTriggerNoAccount));
    if (not_before_ && now < *not_before_) return std::vector<Json>();
    const std::string repo_text(trim_unicode_space(member_text(settings_, "repo")));
    if (auto refused = guard_.refuse(now)) return std::unexpected(*refused);
    auto items = check_pushes(now);
    if (items) {
      guard_.succeeded();
      return std::move(*items);
    }
    // The order matters: rate_limit_as_wait sees the raw error first, explain_access_error then
    // rewrites the message and may send one more request, and the guard records the final form.
    HttpError failure = explain_access_error(*host_, *account_, rate_limit_as_wait(std::move(items.error())), repo_text);
    return std::unexpected(guard_.failed(std::move(failure), now));
  }

  // A wait set by the guard wins over the poll delay, even if it is the shorter one.
  std::optional<std::uint64_t> wait_until() override {
    if (auto wait = guard_.wait_until()) return wait;
    return not_before_;
  }

 private:
  // Settles what both reading paths need, namely settings, remembered state and branch name, and
  // then picks the path. Bad settings come back as a 400, so they take the same error route as a
  // GitHub failure.
  std::expected<std::vector<Json>, HttpError> check_pushes(std::uint64_t now) {
    auto read = read_push_settings(settings_);
    if (!read) return std::unexpected(http_problem(400, std::move(read.error())));
    PushSettings settings = std::move(*read);
    PipelineHost& host = *host_;
    const std::string& account = *account_;
    settings.keys = refresh_task_keys(host, settings.task_links, settings.task_account, key_, now);

    Json old = nullptr;
    // Memory that is absent or can't be parsed leaves old as null, and the check then runs as a
    // first one.
    if (auto text = host.memory_get(key_)) {
      if (auto parsed = parse_json(*text)) old = std::move(*parsed);
    }
    std::string resolved = settings.branch;
    const Json* old_resolved = find_member(old, "resolved");
    // An empty branch setting means the default branch. The name found earlier is reused while the
    // repo and branch settings stay the same, which saves a request at each check and keeps the
    // trigger on that branch.
    if (settings.branch.empty()) {
      if (old.is_object() && member_text(old, "repo") == settings.repo && member_text(old, "branch") == settings.branch &&
          old_resolved != nullptr && old_resolved->is_string()) {
        resolved = old_resolved->get<std::string>();
      } else {
        auto main_branch = repo_default_branch(host, account, settings.repo);
        if (!main_branch) return std::unexpected(std::move(main_branch.error()));
        resolved = std::move(*main_branch);
      }
    }
    // With nothing remembered, a branch written by name is looked up first, so a misspelt name
    // gives an error instead of a trigger that waits in silence. Nothing is stored on failure, so
    // the lookup is repeated next time. An empty setting or a pattern skips this step.
    if (old.is_null() && !settings.branch.empty() && !has_wildcard(settings.branch)) {
      auto found = request_json(host, account, github_get(github_branch_url(settings.repo, settings.branch)));
      if (!found && found.error().status == 404) {
        auto missing = missing_branch_error(host, account, settings.repo, settings.branch);
        return std::unexpected(std::move(missing.error()));
      }
      if (!found) return std::unexpected(std::move(found.error()));
    }
    // Built from scratch and not copied from old, so what isn't set again is dropped. A successful
    // activity walk therefore loses mode and head, which ends the fallback, and a branch-head
    // check loses lastId.
    Json fresh = {{"repo", settings.repo}, {"branch", settings.branch}, {"resolved", resolved}, {"at", now}};
    // Stays with the branch head until kDayMs after modeAt and then tries the activity list again,
    // in case the token has gained access. A missing modeAt also leads to the activity list.
    if (member_text(old, "mode") == "commits") {
      auto since = whole_number(find_member(old, "modeAt"));
      if (since && now < *since + kDayMs) return check_branch_head(now, settings, resolved, old, std::move(fresh));
    }
    return walk_activity(now, settings, resolved, old, std::move(fresh));
  }

  // Reads the list from newest to oldest until it meets the remembered id, the time limit, the
  // page limit or the end of the list, then reports what it kept from oldest to newest. The flag
  // complete records whether the walk reached known ground; window_end records where it stopped
  // short.
  std::expected<std::vector<Json>, HttpError> walk_activity(std::uint64_t now, const PushSettings& settings,
                                                            const std::string& resolved, const Json& old, Json fresh) {
    PipelineHost& host = *host_;
    const std::string& account = *account_;
    const auto last_id = whole_number(find_member(old, "lastId"));
    const bool has_head = find_member(old, "head") != nullptr;
    std::optional<std::uint64_t> cutoff;
    int pages = 1;
    bool baseline = false;
    if (!last_id) {
      // A stored head means the branch-head fallback ran before this, and pushes up to that head
      // were dealt with there. Like a first check with first_days at 0, this one just notes the
      // newest id and reports nothing.
      if (has_head || settings.first_days == 0) {
        baseline = true;
      } else {
        const std::uint64_t span = static_cast<std::uint64_t>(settings.first_days) * kDayMs;
        // Unsigned subtraction would wrap round if the span were larger than now, so the limit
        // stops at 0. With first_days at 3, entries older than three days are left out.
        cutoff = now > span ? now - span : 0;
        pages = kActivityPages;
      }
    } else {
      cutoff = now > kCatchUpMs ? now - kCatchUpMs : 0;
      pages = kActivityPages;
    }

    HttpRequest request = activity_request(settings, resolved, "100");
    // The ETag belongs to the first page, so it goes with the first request and not with the ones
    // for later pages.
    if (const Json* etag = find_member(old, "etag"); etag != nullptr && etag->is_string()) {
      request = with_header(std::move(request), "If-None-Match", etag->get_ref<const std::string&>());
    }
    // Holds entries before any filtering, newest first. The front one supplies the new lastId even
    // if its branch or kind isn't wanted; otherwise unwanted entries would be read again at the
    // next check.
    std::vector<Json> kept_entries;
    std::optional<std::string> etag;
    std::optional<std::uint64_t> poll_seconds;
    bool complete = false;
    std::optional<std::int64_t> window_end;
    for (int page = 1;; ++page) {
      auto answer = host.send_request(account, std::move(request));
      if (!answer) {
        // Not modified means nothing new since the stored ETag. Memory is left as it is, because
        // the remembered position still holds.
        if (page == 1 && answer.error().status == 304) return std::vector<Json>();
        HttpError failure = rate_limit_as_wait(std::move(answer.error()));
        // Tested after rate_limit_as_wait has had its chance to change the error. What is still
        // 403 or 404 is taken as no access to the activity list, and modeAt starts the day spent
        // on the branch head.
        if (failure.status == 403 || failure.status == 404) {
          fresh["mode"] = "commits";
          fresh["modeAt"] = now;
          return check_branch_head(now, settings, resolved, old, std::move(fresh));
        }
        return std::unexpected(std::move(failure));
      }
      if (page == 1) {
        etag = github_header(answer->headers, "etag");
        poll_seconds = poll_interval_seconds(answer->headers);
      }
      bool stopped = false;
      if (answer->json.is_array()) {
        for (const Json& entry : answer->json) {
          if (last_id) {
            auto id = whole_number(find_member(entry, "id"));
            // Depends on the newest-first order: with a last id of 50 and entries 53, 52, 50, the
            // first two are kept and the walk ends as complete. An entry without a usable id also
            // ends it.
            if (!id || *id <= *last_id) {
              complete = true;
              stopped = true;
              break;
            }
          }
          if (cutoff) {
            auto at = activity_time(entry_copy(entry, "timestamp"));
            // An entry whose time can't be read passes this test and is kept. Stopping here leaves
            // complete false, so a check with a remembered id will mention the unread stretch.
            if (at && *at < static_cast<std::int64_t>(*cutoff)) {
              window_end = static_cast<std::int64_t>(*cutoff);
              stopped = true;
              break;
            }
          }
          kept_entries.push_back(entry);
        }
      }
      if (stopped) break;
      const ActivityNextPage next = next_activity_page(answer->headers, settings.repo);
      if (!next.named) {
        // The list ended before the last id turned up. That is no gap if there was no id or it was
        // 0, the value stored when an earlier check found no entries; with any other id, older
        // activity has dropped off the list.
        complete = !last_id || *last_id == 0;
        break;
      }
      // Stops at the page limit, or when a next page is named but its address wasn't accepted. The
      // time of the oldest kept entry then marks where the unread stretch ends.
      if (page >= pages || !next.url) {
        if (!kept_entries.empty()) window_end = activity_time(entry_copy(kept_entries.back(), "timestamp"));
        break;
      }
      request = github_get(*next.url);
    }
    // Seconds become milliseconds here: a header of 60 holds checks back until now + 60000.
    if (poll_seconds) not_before_ = now + std::min(*poll_seconds, kPollIntervalMaxSeconds) * 1000;

    const Json* first_id = kept_entries.empty() ? nullptr : find_member(kept_entries.front(), "id");
    // With no entries the old id is kept, or 0 is stored if there was none. A stored 0 still
    // counts as a remembered id next time, so the next check reports new entries instead of taking
    // another baseline.
    fresh["lastId"] = whole_number(first_id) ? *whole_number(first_id) : last_id.value_or(0);
    fresh["lastAt"] = kept_entries.empty() ? entry_copy(old, "lastAt") : entry_copy(kept_entries.front(), "timestamp");
    fresh["etag"] = etag ? Json(*etag) : Json(nullptr);
    if (baseline) {
      host.memory_put(key_, write_json(fresh));
      return std::vector<Json>();
    }

    std::vector<Json> pushes;
    for (const Json& entry : kept_entries) {
      if (keeps_activity(settings, entry, resolved)) pushes.push_back(entry);
    }
    // Oldest first from here on, which sets the order of the payloads and puts the pushes to drop
    // at the front.
    std::reverse(pushes.begin(), pushes.end());
    Json notice = nullptr;
    // Keeps the newest kPushesPerCheck pushes. With five too many, the five oldest go, and the
    // notice says 5 and gives the time of the oldest; it is read before the erase because that
    // push is about to disappear.
    if (pushes.size() > kPushesPerCheck) {
      const std::size_t left = pushes.size() - kPushesPerCheck;
      const Json since = entry_copy(pushes.front(), "timestamp");
      notice = {{"pushes", left}, {"since", since}, {"text", fmt::format("\u2026and {} more pushes since {}", left, day_of_time(since))}};
      pushes.erase(pushes.begin(), pushes.begin() + static_cast<std::ptrdiff_t>(left));
    }
    // Known ground wasn't reached, so this notice replaces the one about dropped pushes but
    // carries its count over. A set window_end means the walk stopped at its own limit; without
    // it, GitHub's list ended too early.
    if (last_id && !complete) {
      const std::string from = day_of_time(entry_copy(old, "lastAt"));
      std::string text =
          window_end ? fmt::format("\u2026and older pushes from {} to {} weren't read (catch-up reads {} days at most).",
                                   from, day_text(*window_end), kCatchUpDays)
                     : fmt::format("\u2026GitHub no longer lists activity back to the last check ({}); some pushes may "
                                   "be missing.",
                                   from);
      notice = {{"pushes", notice.is_object() ? notice["pushes"] : Json(0)},
                {"since", entry_copy(old, "lastAt")},
                {"unread", true},
                {"text", std::move(text)}};
      // With no push to carry the notice, the gap is reported as an error. Memory is written first
      // so that the next check goes on from what was just read.
      if (!window_end && pushes.empty()) {
        host.memory_put(key_, write_json(fresh));
        return std::unexpected(http_problem(
            400, fmt::format("GitHub no longer lists activity back to the last check ({}). Vantrel started again from "
                             "now; pushes in between may be missing.",
                             from)));
      }
    }
    if (!pushes.empty()) fresh["lastAfter"] = entry_copy(pushes.back(), "after");
    // Runs before memory_put on purpose: if building a payload fails, the old lastId stays in
    // memory and the same pushes are read again next time.
    auto payloads = group_pushes(host, *account_, settings, pushes, notice, !last_id);
    if (!payloads) return std::unexpected(std::move(payloads.error()));
    host.memory_put(key_, write_json(fresh));
    return std::move(*payloads);
  }

  // Compares the branch's current head with the remembered one and reports any difference as a
  // single push, however many pushes lie between the two. Used when the activity list can't be
  // read.
  std::expected<std::vector<Json>, HttpError> check_branch_head(std::uint64_t now, const PushSettings& settings,
                                                                const std::string& resolved, const Json& old,
                                                                Json fresh) {
    if (has_wildcard(settings.branch)) return std::unexpected(http_problem(400, kOneBranchOnly));
    PipelineHost& host = *host_;
    const std::string& account = *account_;
    // walk_activity sets mode itself when it falls back. Arriving from check_pushes, the old
    // modeAt is kept, so the day runs from the refusal and isn't extended by each check.
    if (!fresh.contains("mode")) {
      fresh["mode"] = "commits";
      fresh["modeAt"] = entry_copy(old, "modeAt");
    }
    // Uses the resolved name, since the branch setting is empty when the default branch is
    // watched.
    HttpRequest request = github_get(github_branch_url(settings.repo, resolved));
    if (const Json* etag = find_member(old, "headEtag"); etag != nullptr && etag->is_string()) {
      request = with_header(std::move(request), "If-None-Match", etag->get_ref<const std::string&>());
    }
    auto answer = host.send_request(account, std::move(request));
    if (!answer) {
      // A 404 may mean the branch or the whole repository, and missing_branch_error finds out
      // which.
      if (answer.error().status == 404) {
        auto missing = missing_branch_error(host, account, settings.repo, resolved);
        return std::unexpected(std::move(missing.error()));
      }
      if (answer.error().status == 304) return std::vector<Json>();
      return std::unexpected(std::move(answer.error()));
    }
    const Json* sha = member_at(answer->json, {"commit", "sha"});
    const std::string head = sha != nullptr && sha->is_string() ? sha->get<std::string>() : "";
    fresh["head"] = head;
    auto etag = github_header(answer->headers, "etag");
    fresh["headEtag"] = etag ? Json(*etag) : Json(nullptr);
    const Json* old_head = find_member(old, "head");
    std::string previous;
    if (old_head != nullptr && old_head->is_string()) {
      previous = old_head->get<std::string>();
    } else if (settings.first_days == 0) {
      host.memory_put(key_, write_json(fresh));
      return std::vector<Json>();
    } else {
      // Makes up a previous head by asking for the one newest commit up to first_days ago. With
      // first_days at 2, the push covers what the branch gained in the last two days; if there is
      // no commit that old, kZeroSha takes its place.
      HttpRequest list = github_get(repo_api_url(settings.repo) + "/commits");
      list = with_query(std::move(list), "sha", resolved);
      const std::uint64_t span = static_cast<std::uint64_t>(settings.first_days) * kDayMs;
      list = with_query(std::move(list), "until", iso_time_from_ms(static_cast<std::int64_t>(now > span ? now - span : 0)));
      list = with_query(std::move(list), "per_page", "1");
      auto listed = request_json(host, account, std::move(list));
      if (!listed) return std::unexpected(std::move(listed.error()));
      const Json* first = listed->is_array() && !listed->empty() ? find_member((*listed)[0], "sha") : nullptr;
      previous = first != nullptr && first->is_string() ? first->get<std::string>() : kZeroSha;
    }
    // The head is the same, but the record is still stored to keep the new ETag and mode.
    if (previous == head) {
      host.memory_put(key_, write_json(fresh));
      return std::vector<Json>();
    }
    // Built in the shape build_push_record takes. The branch answer names no pusher and no push
    // time, so pusher is null and the time is that of this check.
    const Json entry = {{"pusher", nullptr}, {"at", iso_time_from_ms(static_cast<std::int64_t>(now))},
                        {"before", previous}, {"after", head}, {"forced", false}, {"kind", "push"}};
    // True for the look-back as well, because its previous head came from the commit list and not
    // from memory.
    const bool first_check = old_head == nullptr || !old_head->is_string();
    auto record = build_push_record(host, account, settings.raw, settings.repo, resolved, {entry}, nullptr, first_check);
    if (!record) return std::unexpected(std::move(record.error()));
    // The branch head alone doesn't show a forced push, so the mark is added once the built record
    // contains replaced. It goes on both the record and its one push, before the split makes
    // payloads from them.
    if (record->contains("replaced")) {
      (*record)["forced"] = true;
      (*record)["pushes"][0]["forced"] = true;
    }
    (*record)["fromBranchHead"] = true;
    auto payloads = split_push_by_task(host, account, settings.raw, settings.keys, *record);
    if (!payloads) return std::unexpected(std::move(payloads.error()));
    host.memory_put(key_, write_json(fresh));
    return std::move(*payloads);
  }

  Json settings_;
  std::optional<std::string> account_;
  std::shared_ptr<PipelineHost> host_;
  std::string key_;
  SlowDownGuard guard_;
  // Set by walk_activity from GitHub's poll interval, in milliseconds on the same clock as now.
  std::optional<std::uint64_t> not_before_;
};

}  // namespace

// Only * and ? make a pattern; a name with square brackets is treated as one branch.
bool has_wildcard(std::string_view branch) { return branch.find_first_of("*?") != std::string_view::npos; }

// Other refs pass through unchanged, so refs/tags/v1 can't be mistaken for a branch called v1. The
// 11 is the length of the prefix.
std::string branch_of_ref(std::string_view ref) {
  while (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
  return std::string(ref);
}

// Only a bad repository name makes this fail. Other values that are missing or not understood fall
// back to a default.
std::expected<PushSettings, std::string> read_push_settings(const Json& settings) {
  auto repo = github_repo_name(member_text(settings, "repo"));
  if (!repo) return std::unexpected(std::move(repo.error()));
  PushSettings read;
  read.repo = std::move(*repo);
  read.branch = branch_of_ref(trim_unicode_space(member_text(settings, "branch")));
  read.force_pushes = bool_member(settings, "forcePushes").value_or(true);
  read.pr_merges = bool_member(settings, "prMerges").value_or(true);
  read.skip_bots = bool_member(settings, "skipBots").value_or(true);
  read.per_push = bool_member(settings, "perPush").value_or(false);
  const std::string days = member_text(settings, "firstDays");
  std::string_view digits = days;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // "12" gives 7, "-3" gives 0 and "+3" gives 3, while text such as "abc" or "++3" leaves the
  // default of PushSettings in place.
  if (auto n = parse_decimal_u64(digits); n && !digits.empty() && digits.front() != '+') {
    read.first_days = negative ? 0 : static_cast<int>(std::min<std::uint64_t>(*n, 7));
  }
  const std::string links = member_text(settings, "taskLinks");
  // Takes a service name on an exact match, so unknown text leaves task_links at its default.
  for (const char* service : {"asana", "todoist", "trello", "notion", "jira", "linear"}) {
    if (links == service) read.task_links = links;
  }
  const std::string task_account = member_text(settings, "_taskAccount");
  if (!task_account.empty() && bool_member(settings, "linksOnly") != true) read.task_account = task_account;
  // The record builders get the settings unparsed; the swap to an empty object means they can
  // count on an object.
  read.raw = settings.is_object() ? settings : Json::object();
  return read;
}

// The newest-first direction is what lets walk_activity stop at the first known id. A pattern
// can't be sent as a ref, so in that case activity for the whole repository comes back and
// keeps_activity sorts it out.
HttpRequest activity_request(const PushSettings& settings, std::string_view resolved, std::string_view page_size) {
  HttpRequest request = github_get(repo_api_url(settings.repo) + "/activity");
  request = with_query(std::move(request), "direction", "desc");
  request = with_query(std::move(request), "per_page", page_size);
  if (!has_wildcard(settings.branch)) {
    request = with_query(std::move(request), "ref", fmt::format("refs/heads/{}", resolved));
  }
  return request;
}

bool keeps_activity(const PushSettings& settings, const Json& entry, std::string_view resolved) {
  const Json* ref = find_member(entry, "ref");
  if (ref == nullptr || !ref->is_string()) return false;
  const std::string branch = branch_of_ref(ref->get_ref<const std::string&>());
  // Without a pattern the comparison is with resolved, because the branch setting may be empty.
  const bool matches = has_wildcard(settings.branch) ? wildcard_match(settings.branch, branch) : branch == resolved;
  if (!matches) return false;
  const Json* login = member_at(entry, {"actor", "login"});
  const bool bot = login != nullptr && login->is_string() && login->get_ref<const std::string&>().size() >= 5 &&
                   login->get_ref<const std::string&>().ends_with("[bot]");
  const bool bot_left_out = settings.skip_bots && bot;
  const std::string type = member_text(entry, "activity_type");
  if (type == "push" || type == "branch_creation") return !bot_left_out;
  if (type == "force_push") return settings.force_pushes && !bot_left_out;
  if (type == "pr_merge") return settings.pr_merges && !bot_left_out;
  // Not subject to skip_bots, unlike pr_merge: a merge from the queue is kept even if its actor's
  // login ends in [bot]. Activity types not listed here, such as a branch deletion, are dropped.
  if (type == "merge_queue_merge") return settings.pr_merges;
  return false;
}

// Expects entries oldest first. Pushes to main, dev, main give two groups, main with two pushes
// and dev with one; with per_push they give three. The same notice goes into the record of each
// group, and one failure discards the whole result.
std::expected<std::vector<Json>, HttpError> group_pushes(PipelineHost& host, std::string_view account,
                                                         const PushSettings& settings,
                                                         const std::vector<Json>& entries, const Json& notice,
                                                         bool first_check) {
  // A vector and not a map, so groups keep the order in which their branches first appear.
  std::vector<std::pair<std::string, std::vector<Json>>> groups;
  for (const Json& entry : entries) {
    const std::string branch = branch_of_ref(member_text(entry, "ref"));
    if (settings.per_push) {
      groups.push_back({branch, {push_from_activity(entry)}});
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == branch; });
    if (group == groups.end()) group = groups.insert(groups.end(), {branch, {}});
    group->second.push_back(push_from_activity(entry));
  }
  std::vector<Json> payloads;
  for (const auto& [branch, pushes] : groups) {
    auto record = build_push_record(host, account, settings.raw, settings.repo, branch, pushes, notice, first_check);
    if (!record) return std::unexpected(std::move(record.error()));
    const bool only_creation = std::all_of(pushes.begin(), pushes.end(), [](const Json& push) {
      return push.is_object() && member_text(push, "kind") == "branch_creation";
    });
    // A new branch without commits of its own produces no payload. Other kinds of push are
    // reported even with a commit count of 0.
    if ((*record)["commitCount"] == 0 && only_creation) continue;
    auto split = split_push_by_task(host, account, settings.raw, settings.keys, *record);
    if (!split) return std::unexpected(std::move(split.error()));
    for (Json& payload : *split) payloads.push_back(std::move(payload));
  }
  return payloads;
}

// Replaces the message and keeps the status. Errors other than 404 and 403 come back untouched, as
// does a 403 that mentions a rate limit, since access isn't the problem there.
HttpError explain_access_error(PipelineHost& host, std::string_view account, HttpError failure, std::string_view repo) {
  const bool forbidden = failure.status == 403 && ascii_lower(failure.message).find("rate limit") == std::string::npos;
  if (failure.status != 404 && !forbidden) return failure;
  auto user = host.send_request(account, github_get(std::string(kGitHubApiBase) + "/user"));
  // GitHub sends x-oauth-scopes for classic tokens and not for fine-grained ones, so its presence
  // decides which advice fits. If this extra request fails, the advice for fine-grained tokens is
  // used.
  const std::optional<std::string> scopes = user ? github_header(user->headers, "x-oauth-scopes") : std::nullopt;
  if (failure.status == 404) {
    if (!scopes) {
      failure.message = fmt::format(
          "GitHub has no repository {} that this token can read. If it exists, edit the fine-grained token on GitHub "
          "(Settings \u2192 Developer settings \u2192 Fine-grained tokens) so its Repository access includes {}, with "
          "Contents: read. The same token keeps working; no new token or classic scope is needed.",
          repo, repo);
    } else if (has_classic_repo_scope(*scopes)) {
      failure.message = fmt::format(
          "GitHub has no repository {} that this token can read. The token may read every repository your account can "
          "see, so check the name (owner/name) and that your account has access; an organization may also block "
          "classic tokens.",
          repo);
    } else {
      failure.message = fmt::format(
          "GitHub has no repository {} that this token can read. If it's private, the token needs the repo scope: add "
          "it on GitHub (Settings \u2192 Developer settings \u2192 Personal access tokens), or use a fine-grained token "
          "with Contents: read for {}.",
          repo, repo);
    }
  } else if (!scopes) {
    failure.message = fmt::format(
        "This GitHub token isn't allowed to read {}. Give it Contents: read for this repository; an organization may "
        "also have to approve the token.",
        repo);
  } else {
    failure.message = fmt::format(
        "This GitHub token isn't allowed to read {}. If an organization owns it, it may block classic tokens or need "
        "you to authorize this one for single sign-on (GitHub \u2192 Settings \u2192 Developer settings \u2192 Personal "
        "access tokens \u2192 Configure SSO).",
        repo);
  }
  return failure;
}

// The first ten characters of the ISO form are the day, YYYY-MM-DD.
std::string day_text(std::int64_t ms) { return iso_time_from_ms(ms).substr(0, 10); }

// Separates two answers that walk_activity treats differently: named is false when the list has
// ended, while named without a url means there are more pages but the address wasn't accepted.
ActivityNextPage next_activity_page(const TextPairs& headers, std::string_view repo) {
  ActivityNextPage next;
  auto link = github_header(headers, "link");
  if (!link) return next;
  std::string_view rest = *link;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semicolon = piece.find(';');
    if (semicolon == std::string_view::npos || piece.substr(semicolon + 1).find("rel=\"next\"") == std::string_view::npos) {
      continue;
    }
    std::string_view address = trim_unicode_space(piece.substr(0, semicolon));
    while (address.starts_with('<')) address.remove_prefix(1);
    while (address.ends_with('>')) address.remove_suffix(1);
    next.named = true;
    auto parsed = parse_url(address);
    const std::string host = std::string(kGitHubApiBase).substr(8);
    // The next request goes out under the user's account, so the address has to be https on the
    // API host, with no port or login, and its path must be this repository's activity list. The
    // query isn't compared, as it differs from page to page.
    if (parsed && parsed->scheme == "https" && parsed->host == host && !parsed->port && !parsed->has_user &&
        !parsed->has_password && parsed->path == fmt::format("/repos/{}/activity", repo)) {
      next.url = parsed->text;
    }
    return next;
  }
  return next;
}

// The new trigger keeps its own copy of the settings, so the caller's Json may go away afterwards.
std::unique_ptr<NodeTrigger> push_trigger_new(const Json& settings, const TriggerContext& context) {
  return std::make_unique<PushTrigger>(settings, context);
}

}  // namespace vantrel::nodes
