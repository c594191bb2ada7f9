// The Linear side of the follow-up triggers. Open issues come with their
// first and last comment times in the same requests, so the engine asks for
// comments only for issues commented on after the time it cares about.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"
#include "pipelines/nodes/followup/followup_kinds.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/linear/linear_client.hpp"
#include "pipelines/nodes/linear/linear_operations.hpp"

namespace vantrel::nodes {
namespace {

// Turns Linear issues and comments into the items and comments the follow-up engine works with.
// Both listings build a filter from the settings, add a condition on the state, gather pages
// through linear_list_issues and convert each node with linear_issue_to_item; a single issue goes
// through the same conversion. Open listings also store a latest comment time on each item, which
// has_last_comment compares without a request, while last_comment pages through the comments
// themselves. The source holds no state, so its methods can be called in any order.
constexpr char kIssuesWithCommentTimes[] =
    "query($filter: IssueFilter!, $after: String) { issues(first: 50, after: $after, filter: $filter, orderBy: "
    "createdAt) { nodes { id identifier title url dueDate createdAt completedAt canceledAt assignee { id name "
    "displayName url } state { name type } team { name } project { name } head: comments(first: 1, orderBy: "
    "createdAt) { nodes { createdAt } } tail: comments(last: 1, orderBy: createdAt) { nodes { createdAt } } } "
    "pageInfo { hasNextPage endCursor } } }";
// The same without the comment aliases: two spaces where they stood.
constexpr char kIssuesWithoutCommentTimes[] =
    "query($filter: IssueFilter!, $after: String) { issues(first: 50, after: $after, filter: $filter, orderBy: "
    "createdAt) { nodes { id identifier title url dueDate createdAt completedAt canceledAt assignee { id name "
    "displayName url } state { name type } team { name } project { name }  } pageInfo { hasNextPage endCursor } } }";
// Asks for the fields of the listing plus trashed and the organization's urlKey, which item_by_ref
// needs to turn an issue down. The head and tail aliases must keep their names, since
// linear_issue_to_item looks them up.
constexpr char kOneIssueQuery[] =
    "query($id: String!) { issue(id: $id) { id identifier title url dueDate createdAt completedAt canceledAt assignee "
    "{ id name displayName url } state { name type } team { name } project { name } trashed head: comments(first: 1, "
    "orderBy: createdAt) { nodes { createdAt } } tail: comments(last: 1, orderBy: createdAt) { nodes { createdAt } } "
    "} organization { urlKey } }";
constexpr char kCommentsForward[] =
    "query($id: String!, $after: String) { issue(id: $id) { comments(first: 50, after: $after, orderBy: createdAt) { "
    "nodes { id createdAt user { id name displayName url } } pageInfo { hasNextPage endCursor } } } }";
// The mirror of the forward query: it starts from the far end of the same ordering and moves on
// with startCursor instead of endCursor.
constexpr char kCommentsBackward[] =
    "query($id: String!, $before: String) { issue(id: $id) { comments(last: 50, before: $before, orderBy: createdAt) "
    "{ nodes { id createdAt user { id name displayName url } } pageInfo { hasPreviousPage startCursor } } } }";
constexpr char kViewerQuery[] = "query { viewer { id } }";

constexpr char kLinearChooseTeamTrigger[] = "Choose a team in this trigger's settings.";
constexpr char kLinearTooManyIssues[] =
    "Linear has more than 1000 issues to read here. Pick a smaller team or project.";
constexpr char kLinearWhoAmI[] = "Linear didn't say which user this account is.";
// A threshold for stopping, not an exact size: it is tested after whole pages, so a list can come
// back longer than this.
constexpr std::size_t kLinearOpenCap = 150;
// 20 pages of 50 issues give the 1000 named in the message above; change the page size, this
// number and that text together.
constexpr int kLinearIssuePages = 20;
// At 50 comments a page, the search looks at no more than 200 comments of an issue.
constexpr int kLinearCommentPages = 4;

std::optional<std::int64_t> linear_time(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return parse_timestamp_ms(value->get_ref<const std::string&>());
}

// The aliases ask for one comment each, so the front node is the whole answer. No comments and an
// unreadable time both give no value.
std::optional<std::int64_t> first_comment_time(const Json& node, std::string_view alias) {
  const Json* nodes = linear_at(node, {alias, "nodes"});
  if (nodes == nullptr || !nodes->is_array() || nodes->empty()) return std::nullopt;
  return linear_time(find_member(nodes->front(), "createdAt"));
}

// Used with "nin" for open issues and with "in" for finished ones, so the two listings split on
// the same types. linear_issue_to_item tests these names too, and a type added here needs a place
// there.
Json finished_types() { return Json::array({"completed", "canceled", "duplicate"}); }

// The nodes pointer looks into the answer it was read from and is stale once that answer is
// replaced; the cursor is a copy and survives.
struct LinearPage {
  const Json* nodes = nullptr;
  std::optional<std::string> next;  // the cursor of the page after, in the page's direction
};

LinearPage comment_page(const Json& data, bool backward) {
  LinearPage page;
  const Json* comments = linear_at(data, {"issue", "comments"});
  if (comments == nullptr) return page;
  if (const Json* nodes = find_member(*comments, "nodes"); nodes != nullptr && nodes->is_array()) page.nodes = nodes;
  const Json* more = linear_at(*comments, {"pageInfo", backward ? "hasPreviousPage" : "hasNextPage"});
  const Json* cursor = linear_at(*comments, {"pageInfo", backward ? "startCursor" : "endCursor"});
  // Without both a true flag and a text cursor there is no next page, so an incomplete pageInfo
  // ends the paging instead of repeating a page.
  if (more != nullptr && *more == true && cursor != nullptr && cursor->is_string()) page.next = cursor->get<std::string>();
  return page;
}

class LinearFollowupSource final : public FollowupSource {
 public:
  std::string service_id() const override { return "linear"; }
  std::string display_name() const override { return "Linear"; }

  SourceAnswer<std::vector<FollowupItem>> open_items(PipelineHost& host, std::string_view account,
                                                     const Json& settings) const override {
    auto filter = linear_followup_scope(settings);
    if (!filter) return std::unexpected(std::move(filter.error()));
    (*filter)["state"] = {{"type", {{"nin", finished_types()}}}};
    // Asks for comment times and sets the cap, so a large team gives a partial list here where an
    // uncapped listing would end in an error.
    auto nodes = linear_list_issues(host, account, *filter, true, kLinearOpenCap);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    std::vector<FollowupItem> items;
    for (const Json& node : *nodes) items.push_back(linear_issue_to_item(node));
    return items;
  }

  SourceAnswer<FollowupItem> item_by_ref(PipelineHost& host, std::string_view account,
                                         std::string_view ref) const override {
    auto key = linear_issue_key(ref);
    if (!key) return std::unexpected(linear_refusal(400, kLinearNotAReference));
    auto data = linear_graphql(host, account, kOneIssueQuery, Json{{"id", key->key}});
    if (!data) return std::unexpected(std::move(data.error()));
    // Comes before the trash check, so a link to another workspace is refused as such, whatever
    // state the issue found under that key is in.
    if (auto same = linear_workspace_check(*key, *data); !same) return std::unexpected(std::move(same.error()));
    const Json* issue = find_member(*data, "issue");
    // A missing issue, a trashed one and one without a text id all end as the same 404.
    if (issue == nullptr || !issue->is_object() || bool_member(*issue, "trashed") == true ||
        !(find_member(*issue, "id") && (*issue)["id"].is_string())) {
      return std::unexpected(linear_refusal(404, kLinearInTrash));
    }
    return linear_issue_to_item(*issue);
  }

  // Finds the newest comment whose id isn't in seen. An empty optional is a normal answer, meaning
  // none was found in the pages examined; failed requests come back as errors.
  SourceAnswer<std::optional<FollowupComment>> last_comment(PipelineHost& host, std::string_view account,
                                                            const FollowupItem& item,
                                                            const std::set<std::string>& seen) const override {
    auto data = linear_graphql(host, account, kCommentsForward, Json{{"id", item.id}, {"after", nullptr}});
    if (!data) return std::unexpected(std::move(data.error()));
    bool backward = false;
    LinearPage page = comment_page(*data, false);
    if (page.nodes != nullptr && !page.nodes->empty()) {
      const auto first = linear_time(find_member(page.nodes->front(), "createdAt"));
      const auto last = linear_time(find_member(page.nodes->back(), "createdAt"));
      // The direction is worked out from the first page rather than assumed. With a first time of
      // 1000 and a last of 5000 the order is ascending, so reading restarts from the end. Equal or
      // unreadable times, or a single comment, keep the forward direction.
      if (first && last && *first < *last) {
        // Oldest first: the newest are at the far end, so start there.
        backward = true;
        data = linear_graphql(host, account, kCommentsBackward, Json{{"id", item.id}, {"before", nullptr}});
        if (!data) return std::unexpected(std::move(data.error()));
        page = comment_page(*data, true);
      }
    }
    // Pages now run from newest to oldest, so the first page with an unseen comment settles it.
    // Counting starts at the page in hand: after a switch to backward, the discarded forward page
    // doesn't count, and up to five requests can be sent.
    for (int examined = 1;; ++examined) {
      if (page.nodes != nullptr) {
        if (auto found = linear_newest_unseen_comment(*page.nodes, seen)) return found;
      }
      if (!page.next || examined >= kLinearCommentPages) return std::optional<FollowupComment>();
      // The cursor is copied into the variables before data is overwritten, and page is rebuilt
      // right after, so its old nodes pointer is never read.
      Json variables = {{"id", item.id}, {backward ? "before" : "after", *page.next}};
      data = linear_graphql(host, account, backward ? kCommentsBackward : kCommentsForward, std::move(variables));
      if (!data) return std::unexpected(std::move(data.error()));
      page = comment_page(*data, backward);
    }
  }

  SourceAnswer<std::vector<FollowupItem>> done_since(PipelineHost& host, std::string_view account,
                                                     const Json& settings, std::int64_t since) const override {
    auto filter = linear_followup_scope(settings);
    if (!filter) return std::unexpected(std::move(filter.error()));
    const std::string at = iso_time_from_ms(since);
    (*filter)["state"] = {{"type", {{"in", finished_types()}}}};
    (*filter)["or"] = Json::array({{{"completedAt", {{"gte", at}}}}, {{"canceledAt", {{"gte", at}}}}});
    // No cap here: more issues than the page limit allows must fail, because a shortened list
    // would silently miss finished ones. Comment times aren't requested, so these items carry
    // none.
    auto nodes = linear_list_issues(host, account, *filter, false, std::nullopt);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    std::vector<FollowupItem> items;
    for (const Json& node : *nodes) {
      FollowupItem item = linear_issue_to_item(node);
      // The filter accepts either date, but done_at follows the current state. With since at 5000,
      // an issue now completed at 3000 that also has a cancel time of 6000 passes the filter
      // through the latter and is dropped here.
      if (item.done_at && *item.done_at >= since) items.push_back(std::move(item));
    }
    return items;
  }

  // True when the listing shows nothing newer than t: a listed time of 4000 passes for t = 5000,
  // 6000 doesn't. An item without a listed time gives false, as nothing is known about its
  // comments.
  bool has_last_comment(const FollowupItem& item, std::int64_t t) const override {
    return item.listed_comment_at && *item.listed_comment_at <= t;
  }

  // Names the narrowest choice, project before cycle before team, although the filter applies a
  // project and a cycle together when both are set.
  std::string scope_noun(const Json& settings) const override {
    const std::string project = linear_setting(settings, "project");
    if (!project.empty() && project != "*") return "project";
    if (linear_text(settings, "cycle") == "current") return "cycle";
    return "team";
  }

  SourceAnswer<std::string> current_user(PipelineHost& host, std::string_view account) const override {
    auto data = linear_graphql(host, account, kViewerQuery, Json::object());
    if (!data) return std::unexpected(std::move(data.error()));
    const Json* id = linear_at(*data, {"viewer", "id"});
    // An empty id is refused like a missing one, so a caller that gets a value can compare it with
    // comment authors.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return std::unexpected(linear_refusal(502, kLinearWhoAmI));
    }
    return id->get<std::string>();
  }
};

}  // namespace

// Builds the part of the filter both listings share; they then add "state" and "or", so those keys
// must stay free here. A team is required, and "*" doesn't count as one, while an empty or "*"
// project simply adds no condition.
std::expected<Json, HttpError> linear_followup_scope(const Json& settings) {
  const std::string team = linear_setting(settings, "team");
  if (team.empty() || team == "*") return std::unexpected(linear_refusal(400, kLinearChooseTeamTrigger));
  Json filter = {{"team", {{"id", {{"eq", team}}}}}};
  const std::string project = linear_setting(settings, "project");
  if (!project.empty() && project != "*") filter["project"] = {{"id", {{"eq", project}}}};
  if (const Json* cycle = find_member(settings, "cycle"); cycle != nullptr && *cycle == "current") {
    filter["cycle"] = {{"isActive", {{"eq", true}}}};
  }
  return filter;
}

std::expected<std::vector<Json>, HttpError> linear_list_issues(PipelineHost& host, std::string_view account,
                                                               const Json& filter, bool with_comment_times,
                                                               std::optional<std::size_t> cap) {
  std::vector<Json> nodes;
  // A null cursor asks for the first page.
  Json after = nullptr;
  for (int page = 1;; ++page) {
    auto data = linear_graphql(host, account, with_comment_times ? kIssuesWithCommentTimes : kIssuesWithoutCommentTimes,
                               Json{{"filter", filter}, {"after", after}});
    if (!data) return std::unexpected(std::move(data.error()));
    const Json* issues = find_member(*data, "issues");
    // An answer without issues ends the listing with what was gathered so far, not with an error.
    if (issues == nullptr) return nodes;
    if (const Json* got = find_member(*issues, "nodes"); got != nullptr && got->is_array()) {
      nodes.insert(nodes.end(), got->begin(), got->end());
    }
    const Json* more = linear_at(*issues, {"pageInfo", "hasNextPage"});
    const Json* cursor = linear_at(*issues, {"pageInfo", "endCursor"});
    if (more == nullptr || *more != true || cursor == nullptr || !cursor->is_string()) return nodes;
    // Tested only when another page exists. With full pages and a cap of 150, three pages give
    // exactly 150, which isn't over it, so a fourth is read and 200 nodes are returned, untrimmed.
    if (cap && nodes.size() > *cap) return nodes;
    // Reached only if Linear reports still more after page 20, so exactly 1000 issues still
    // succeed.
    if (page >= kLinearIssuePages) return std::unexpected(linear_refusal(400, kLinearTooManyIssues));
    after = *cursor;
  }
}

FollowupItem linear_issue_to_item(const Json& node) {
  FollowupItem item{.id = linear_text(node, "id")};
  if (const Json* key = find_member(node, "identifier"); key != nullptr && key->is_string()) {
    item.key = key->get<std::string>();
  }
  item.title = linear_text(node, "title");
  item.link = linear_text(node, "url");
  const Json* project = linear_at(node, {"project", "name"});
  const Json* team = linear_at(node, {"team", "name"});
  // The team's name stands in when the issue has no project, and the text is empty when neither
  // has a name.
  item.project = project != nullptr && project->is_string() ? project->get<std::string>()
                 : team != nullptr && team->is_string()     ? team->get<std::string>()
                                                            : std::string();
  const Json* state_name = linear_at(node, {"state", "name"});
  item.status = state_name != nullptr && state_name->is_string() ? state_name->get<std::string>() : "";
  if (const Json* assignee = find_member(node, "assignee")) {
    if (auto person = linear_person(*assignee)) item.assignees.push_back(std::move(*person));
  }
  const std::string due = linear_setting(node, "dueDate");
  // The due date is kept as the day's text, and only if it parses; otherwise the item simply has
  // no due day.
  if (!due.empty() && parse_date_time(due)) item.due = DueDay{due};
  item.created_at = linear_time(find_member(node, "createdAt")).value_or(0);
  const Json* type_value = linear_at(node, {"state", "type"});
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
  item.done = type == "completed";
  item.cancelled = type == "canceled" || type == "duplicate";
  // Each state reads its own timestamp, and an open issue gets no done_at even if an old date is
  // still on the node.
  if (item.done) item.done_at = linear_time(find_member(node, "completedAt"));
  if (item.cancelled) item.done_at = linear_time(find_member(node, "canceledAt"));
  // The presence of head shows that the node came from a query with comment times. Without this
  // test, an item from the plain listing would seem to have been checked and found without
  // comments.
  if (find_member(node, "head") != nullptr) {
    const auto head = first_comment_time(node, "head");
    const auto tail = first_comment_time(node, "tail");
    if (head) {
      // Takes the later of the two ends, so the result is the same in either order: 1000 and 4000
      // give 4000, as do 4000 and 1000.
      item.listed_comment_at = tail && *tail >= *head ? *tail : *head;
    } else {
      // An issue without comments uses its creation time, so has_last_comment can answer for it
      // without a request.
      item.listed_comment_at = tail.value_or(item.created_at);
    }
  }
  return item;
}

// A comment needs a text id, to be matched against the seen set, and a readable time, to be
// ordered; without either it is dropped. The author may be missing.
std::optional<FollowupComment> linear_comment(const Json& node) {
  const Json* id = find_member(node, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const auto at = linear_time(find_member(node, "createdAt"));
  if (!at) return std::nullopt;
  FollowupComment comment{.id = id->get<std::string>(), .at = *at};
  if (const Json* user = find_member(node, "user")) comment.author = linear_person(*user);
  return comment;
}

std::optional<FollowupComment> linear_newest_unseen_comment(const Json& nodes, const std::set<std::string>& seen) {
  std::optional<FollowupComment> newest;
  if (!nodes.is_array()) return newest;
  for (const Json& node : nodes) {
    auto comment = linear_comment(node);
    if (!comment || seen.contains(comment->id)) continue;
    // Compares times instead of trusting the order within the page, so it works in both paging
    // directions. On a tie the later node wins: of 100, 300 and 300, the third is kept.
    if (!newest || comment->at >= newest->at) newest = std::move(comment);
  }
  return newest;
}

// Hands out one shared object that lives until the program ends, so callers must not delete it.
const FollowupSource* linear_followup_source() {
  static const LinearFollowupSource source;
  return &source;
}

// A target of a single issue needs only a readable reference and no team. Otherwise the scope
// builder doubles as the check, its own message replaced by a shorter one.
std::vector<std::string> linear_followup_validate(const Json& settings) {
  const FollowupTarget target = followup_target(settings);
  if (target.one) {
    if (target.one->empty()) return {kWatchOneEmpty};
    if (!linear_issue_key(*target.one)) return {"That isn't a Linear issue link or ID"};
    return {};
  }
  if (!linear_followup_scope(settings)) return {"Choose a team"};
  return {};
}

}  // namespace vantrel::nodes
