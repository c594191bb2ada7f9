// New issues, pull requests and releases of one repository: a conditional
// list of the newest 30 each check, a remembered highest number (or release
// id), and GitHub's own poll interval honoured. The first check only sets
// the mark, so nothing from before the trigger was switched on starts a run.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/github/github_client.hpp"
#include "pipelines/nodes/github/github_operations.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kGitHubMemoryWord[] = "github";

bool listing_leaves_out(ItemKind kind, const Json& entry) {
  if (kind == ItemKind::issue) return find_member(entry, "pull_request") != nullptr;
  if (kind == ItemKind::release) return bool_member(entry, "draft").value_or(false);
  return false;
}

std::optional<std::uint64_t> item_ordering_key(ItemKind kind, const Json& entry) {
  const Json* key = find_member(entry, kind == ItemKind::release ? "id" : "number");
  if (key == nullptr) return std::nullopt;
  if (key->is_number_unsigned()) return key->get<std::uint64_t>();
  if (key->is_number_integer() && key->get<std::int64_t>() >= 0) return key->get<std::uint64_t>();
  return std::nullopt;
}

Json item_record(ItemKind kind, const Json& entry, std::string_view repo) {
  return kind == ItemKind::release ? release_record(entry, repo) : issue_record(entry, repo);
}

struct ItemMemory {
  std::string repo;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> last;
};

std::optional<ItemMemory> read_item_memory(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  ItemMemory memory;
  memory.repo = member_text(*json, "repo");
  if (const Json* etag = find_member(*json, "etag"); etag != nullptr && etag->is_string()) memory.etag = etag->get<std::string>();
  if (const Json* last = find_member(*json, "last");
      last != nullptr && (last->is_number_unsigned() || (last->is_number_integer() && *last >= 0))) {
    memory.last = last->get<std::uint64_t>();
  }
  return memory;
}

class GitHubItemTrigger final : public NodeTrigger {
 public:
  GitHubItemTrigger(ItemKind kind, Json settings, const TriggerContext& context)
      : kind_(kind),
        settings_(std::move(settings)),
        account_(context.account),
        host_(context.host),
        key_(trigger_memory_key(kGitHubMemoryWord, context)),
        guard_(kGitHubName, true),
        cap_(kGitHubName, kItemsPerCheck) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (!account_ || account_->empty()) return std::unexpected(step_problem(kGitHubTriggerNoAccount));
    if (poll_end_ && at_ms < *poll_end_) return std::vector<Json>();
    if (auto refused = guard_.refuse(at_ms)) return std::unexpected(*refused);
    auto repo = github_repo_name(member_text(settings_, "repo"));
    if (!repo) return std::unexpected(step_problem(std::move(repo.error())));

    std::optional<ItemMemory> memory = read_item_memory(host_->memory_get(key_));
    if (memory && memory->repo != *repo) {
      // Another repository: what waited from the old one goes with its mark.
      memory.reset();
      cap_.forget(*host_, key_);
    }
    HttpRequest request = item_list_request(kind_, *repo);
    if (memory && memory->etag) request = with_header(std::move(request), "If-None-Match", *memory->etag);
    auto answer = host_->send_request(*account_, std::move(request));
    if (!answer) {
      if (answer.error().status == 304) {
        guard_.succeeded();
        return cap_.take(*host_, key_, {});
      }
      return std::unexpected(guard_.failed(rate_limit_as_wait(std::move(answer.error())), at_ms));
    }
    guard_.succeeded();
    if (auto seconds = poll_interval_seconds(answer->headers)) {
      poll_end_ = at_ms + std::min(*seconds, kPollIntervalMaxSeconds) * 1000;
    } else {
      poll_end_.reset();
    }

    std::vector<std::pair<std::uint64_t, const Json*>> kept;
    std::optional<std::uint64_t> highest;
    if (answer->json.is_array()) {
      for (const Json& entry : answer->json) {
        if (listing_leaves_out(kind_, entry)) continue;
        auto key = item_ordering_key(kind_, entry);
        if (key) highest = std::max(highest.value_or(0), *key);
        kept.emplace_back(key.value_or(0), &entry);
      }
    }
    std::vector<Json> fresh;
    if (memory && memory->last) {
      std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, entry] : kept) {
        if (key > *memory->last && item_passes_filters(settings_, *entry)) {
          fresh.push_back(item_record(kind_, *entry, *repo));
        }
      }
    }
    // Past the cap the rest wait and go first next time, rather than being
    // dropped; they are saved before the new mark.
    std::vector<Json> now = cap_.take(*host_, key_, std::move(fresh));
    const std::uint64_t last = std::max(memory && memory->last ? *memory->last : 0, highest.value_or(0));
    auto etag = github_header(answer->headers, "etag");
    host_->memory_put(key_, write_json(Json{{"repo", *repo},
                                            {"etag", etag ? Json(*etag) : Json(nullptr)},
                                            {"last", last},
                                            {"at", at_ms}}));
    return now;
  }

  std::optional<std::uint64_t> wait_until() override {
    if (auto wait = guard_.wait_until()) return wait;
    return poll_end_;
  }

 private:
  ItemKind kind_;
  Json settings_;
  std::optional<std::string> account_;
  std::shared_ptr<PipelineHost> host_;
  std::string key_;
  SlowDownGuard guard_;
  DeliveryCap cap_;
  std::optional<std::uint64_t> poll_end_;
};

std::expected<StepOutput, StepError> github_item_test_run(ItemKind kind, RunContext& context, const Json& settings,
                                                   const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kGitHubTestNoAccount));
  auto repo = github_repo_name(member_text(settings, "repo"));
  if (!repo) return std::unexpected(step_problem(std::move(repo.error())));
  auto list = request_json(*context.host, *context.account, item_list_request(kind, *repo));
  if (!list) return std::unexpected(http_error_to_step_error(std::move(list.error())));
  if (list->is_array()) {
    for (const Json& entry : *list) {
      if (!listing_leaves_out(kind, entry) && item_passes_filters(settings, entry)) {
        return StepOutput{StepOutput::Output{item_record(kind, entry, *repo)}};
      }
    }
  }
  return std::unexpected(step_problem(kNothingMatchesYet));
}

}  // namespace

HttpRequest item_list_request(ItemKind kind, std::string_view repo) {
  HttpRequest request;
  const char* path = kind == ItemKind::issue ? "/issues" : kind == ItemKind::pull_request ? "/pulls" : "/releases";
  request.url = repo_api_url(repo) + path;
  request = with_query(std::move(request), "per_page", "30");
  if (kind == ItemKind::release) return request;
  request = with_query(std::move(request), "state", "all");
  request = with_query(std::move(request), "sort", "created");
  return with_query(std::move(request), "direction", "desc");
}

bool item_passes_filters(const Json& settings, const Json& item) {
  const std::string label = unicode_lower(trim_unicode_space(member_text(settings, "label")));
  if (!label.empty()) {
    const Json* labels = find_member(item, "labels");
    if (labels == nullptr || !labels->is_array()) return false;
    const bool found = std::any_of(labels->begin(), labels->end(), [&](const Json& entry) {
      const Json* name = find_member(entry, "name");
      return name != nullptr && name->is_string() && unicode_lower(name->get_ref<const std::string&>()) == label;
    });
    if (!found) return false;
  }
  const std::string wanted = unicode_lower(trim_unicode_space(member_text(settings, "titleContains")));
  if (wanted.empty()) return true;
  const Json* title = find_member(item, "title");
  if (title == nullptr || !title->is_string()) title = find_member(item, "name");
  const std::string text = title != nullptr && title->is_string() ? unicode_lower(title->get_ref<const std::string&>()) : "";
  return text.find(wanted) != std::string::npos;
}

std::optional<std::uint64_t> poll_interval_seconds(const TextPairs& headers) {
  auto value = github_header(headers, "x-poll-interval");
  if (!value) return std::nullopt;
  return parse_decimal_u64(*value);
}

std::unique_ptr<NodeTrigger> make_item_trigger(ItemKind kind, const Json& settings, const TriggerContext& context) {
  return std::make_unique<GitHubItemTrigger>(kind, settings, context);
}
std::unique_ptr<NodeTrigger> make_issue_trigger(const Json& settings, const TriggerContext& context) {
  return make_item_trigger(ItemKind::issue, settings, context);
}
std::unique_ptr<NodeTrigger> make_pull_request_trigger(const Json& settings, const TriggerContext& context) {
  return make_item_trigger(ItemKind::pull_request, settings, context);
}
std::unique_ptr<NodeTrigger> make_release_trigger(const Json& settings, const TriggerContext& context) {
  return make_item_trigger(ItemKind::release, settings, context);
}

std::expected<StepOutput, StepError> issue_trigger_test_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  return github_item_test_run(ItemKind::issue, context, settings, input);
}
std::expected<StepOutput, StepError> pull_request_trigger_test_run(RunContext& context, const Json& settings,
                                                                   const Json& input) {
  return github_item_test_run(ItemKind::pull_request, context, settings, input);
}
std::expected<StepOutput, StepError> release_trigger_test_run(RunContext& context, const Json& settings,
                                                              const Json& input) {
  return github_item_test_run(ItemKind::release, context, settings, input);
}

}  // namespace vantrel::nodes
