/*
 * Posts to X and replies to posts, both through send_x_post, which checks the length, states the
 * price, passes the confirm gate and makes the request. Replies carry an extra rule: a post is
 * answered once. That rests on a stored list of answered ids and on a lock per post, held from the
 * last look at the list until the new id is written. x_reply_run works out which post to answer
 * and insists on approval; x_post_run leaves that to the settings.
 */
#include "pipelines/nodes/x/x_actions.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/kit/gated_action.hpp"
#include "pipelines/nodes/x/x_text.hpp"

namespace vantrel::nodes {
namespace {
namespace x_send {

// One reply per post across every run of the program: a run holds its post's
// lock from the last look at the replied list until the list holds the reply.
class PostLocks {
 public:
  // Holding one of these means holding the post's lock, and destroying it gives the lock back,
  // including on early returns. It can't be copied, as a second copy would release the same lock
  // twice. It must be destroyed on the thread that called hold, because a std::mutex may only be
  // unlocked by the thread that locked it.
  class Held {
   public:
    Held(PostLocks& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { owner_.release(id_); }

   private:
    PostLocks& owner_;
    std::string id_;
  };

  std::unique_ptr<Held> hold(const std::string& id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard guard(mutex_);
      auto& slot = entries_[id];
      if (!slot) slot = std::make_shared<Entry>();
      // Counted before waiting, so the entry can't be erased while this run is still queued for
      // it.
      ++slot->users;
      entry = slot;
    }
    // Waits outside mutex_. Waiting inside would block runs for other posts, and would deadlock,
    // since release needs mutex_ to free this very lock.
    entry->lock.lock();
    return std::make_unique<Held>(*this, id);
  }

 private:
  // The count covers the holder and those waiting, and is changed only under mutex_.
  struct Entry {
    std::mutex lock;
    std::size_t users = 0;
  };
  void release(const std::string& id) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Unlocks before the entry may be erased, because destroying a locked mutex is undefined. The
    // last user removes the entry, so the map holds only posts in use.
    it->second->lock.unlock();
    if (--it->second->users == 0) entries_.erase(it);
  }
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

PostLocks& post_locks() {
  static PostLocks locks;
  return locks;
}

// A missing record, or one that isn't a JSON array, reads as an empty list. A single entry that
// isn't a string empties the whole result, not just that entry.
std::vector<std::string> replied_list(PipelineHost& host) {
  std::vector<std::string> ids;
  const auto stored = host.memory_get(kXRepliedKey);
  if (!stored) return ids;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& entry : *parsed) {
    if (!entry.is_string()) return {};
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

bool holds_id(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The list is one record for every run: replies to different posts each read,
// add to and write it back, and must not write over one another.
std::mutex& replied_list_lock() {
  static std::mutex lock;
  return lock;
}

// The list is read again under the lock, so an id added by another run since the earlier check is
// kept. The caller already holds the post's lock; this one is taken second and never the other way
// round.
void remember_reply(PipelineHost& host, const std::string& id) {
  std::lock_guard guard(replied_list_lock());
  std::vector<std::string> ids = replied_list(host);
  remember_newest(ids, id, kXRepliedLimit);
  host.memory_put(kXRepliedKey, write_json(Json(ids)));
}

// Empty text is refused explicitly, as all_of would accept it. x_reply_run relies on this when no
// target was found.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// “/ada/status/12” gives ada, status and 12. A trailing slash adds an empty last piece, which
// changes the count that x_reply_link compares. The pieces are views into path, which must outlive
// them.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace x_send
}  // namespace

// Gives the input's link only when it leads to the post being answered. The target can come from
// the step's own setting, and then the input's url may belong to a different post.
std::optional<std::string> x_reply_link(const Json& input, const std::string& target) {
  const Json* url = lookup_path(input, "url");
  if (!url || !url->is_string()) return std::nullopt;
  auto link = parse_service_link(url->get_ref<const std::string&>(), {"x.com", "twitter.com"});
  if (!link) return std::nullopt;
  auto parsed = parse_url(*link);
  if (!parsed || parsed->query) return std::nullopt;
  std::string_view path = parsed->path;
  // The fragment is cut for the comparison only; the link returned is the one parse_service_link
  // gave.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  const auto segments = x_send::path_segments(path);
  // Accepts two forms: for target 12, either /ada/status/12 or /i/web/status/12.
  const bool user_form = segments.size() == 3 && !segments[0].empty() && segments[1] == "status" &&
                         segments[2] == target;
  const bool web_form = segments.size() == 4 && segments[0] == "i" && segments[1] == "web" &&
                        segments[2] == "status" && segments[3] == target;
  if (!user_form && !web_form) return std::nullopt;
  return link;
}

// Shared by both kinds: a target makes it a reply, no target a new post. The proposal must hold
// text, which is checked before the gate and again after it.
std::expected<StepOutput, StepError> send_x_post(RunContext& context, const Json& settings, const Json& input,
                                                 std::string question, Json proposal,
                                                 std::optional<std::string> target) {
  using namespace x_send;
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kXNoAccount));
  std::string text = member_text(proposal, "text");
  if (auto problem = check_x_length(text)) return std::unexpected(step_problem(std::move(*problem)));
  const std::string price = x_post_price(text);
  question += fmt::format(" It costs {} from your X credits.", price);
  std::string description = fmt::format("X {}: “{}” ({}{})", target ? "reply" : "post",
                                        truncate_with_ellipsis(text, 200), price,
                                        price == kXLinkPrice ? ", it has a link" : "");
  std::shared_ptr<const ApprovalLink> link;
  if (target) {
    if (auto found = x_reply_link(input, *target)) {
      // Ignores the approval data because editing the text doesn't change which post is answered.
      // The link is captured by value, so it stays valid after this function returns.
      link = std::make_shared<const ApprovalLink>([found](const Json&) { return std::optional<std::string>(found); });
    }
  }
  auto gate = confirm_or_practice(context, settings, true, std::move(question), std::move(description),
                                  std::move(proposal), std::move(link));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const Json& confirmed = std::get<ConfirmOutcome::GoAhead>(gate.value).data;
  // Only a string replaces the text; otherwise the proposed one stands.
  if (const Json* edited = find_member(confirmed, "text"); edited && edited->is_string()) text = edited->get<std::string>();
  if (auto problem = check_x_length(text)) return std::unexpected(step_problem(std::move(*problem)));

  Json body = {{"text", text}};
  std::unique_ptr<PostLocks::Held> held;
  if (target) {
    body["reply"] = {{"in_reply_to_tweet_id", *target}};
    // Another run may have answered this post while this one waited for its approval.
    held = post_locks().hold(*target);
    // The lock comes first and the look second. A run that waited for another's reply then finds
    // the id in the list and stops instead of answering twice.
    if (holds_id(replied_list(*context.host), *target)) return std::unexpected(step_problem(kXAlreadyReplied));
  }
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(kXApiBase) + "/tweets";
  request.body = JsonBody{std::move(body)};
  auto answer = request_json(*context.host, *context.account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  // Written only after X accepted the reply, so a failed request leaves the post open for another
  // try. It must come before the lock is released, or a waiting run could read the old list.
  if (target) remember_reply(*context.host, *target);
  held.reset();

  const Json* id = member_at(*answer, {"data", "id"});
  // A missing id leaves postId empty and doesn't fail the step, since the post is already out.
  const std::string post_id = id && id->is_string() ? id->get<std::string>() : std::string();
  Json output = output_with_input(input);
  // The price is worked out again from the final text, because an edit may have added or removed a
  // link.
  output["posted"] = {{"postId", post_id},
                      {"url", fmt::format("{}/i/web/status/{}", kXWebBase, post_id)},
                      {"text", text},
                      {"price", x_post_price(text)}};
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::expected<StepOutput, StepError> x_post_run(RunContext& context, const Json& settings, const Json& input) {
  const std::string text = render_template(member_text(settings, "text"), input);
  return send_x_post(context, settings, input, "Post this on X?", Json{{"text", text}}, std::nullopt);
}

std::expected<StepOutput, StepError> x_reply_run(RunContext& context, const Json& settings, const Json& input) {
  using namespace x_send;
  // The to setting wins once its fields are filled in; only if that is empty does the input's
  // postId count. Either one must then be digits only.
  std::string target(trim_unicode_space(render_template(member_text(settings, "to"), input)));
  if (target.empty()) {
    const Json* post = lookup_path(input, "postId");
    if (post && post->is_string()) target = post->get<std::string>();
  }
  if (!all_digits(target)) return std::unexpected(step_problem(kXNoTarget));
  // An early look without the lock, which spares the user a pointless question. The deciding look
  // is in send_x_post, after approval.
  if (holds_id(replied_list(*context.host), target)) return std::unexpected(step_problem(kXAlreadyReplied));

  // Works on a copy in which confirm is forced on, so a reply is put to the gate as needing
  // approval whatever the setting says. Settings that aren't an object become an empty one, since
  // assigning by key needs an object.
  Json always_asks = settings.is_object() ? settings : Json::object();
  always_asks["confirm"] = true;
  std::string question = "Reply to";
  if (const Json* name = lookup_path(input, "fromUsername"); name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    question += " @" + name->get<std::string>();
  }
  question += " on X?";
  const std::string text = render_template(member_text(always_asks, "text"), input);
  return send_x_post(context, always_asks, input, std::move(question), Json{{"text", text}}, std::move(target));
}

std::vector<std::string> x_post_validate(const Json& settings) {
  return empty_setting_problems(settings, {{"text", "Post"}});
}

// An empty to isn't reported, because the run can fall back on the input's postId.
std::vector<std::string> x_reply_validate(const Json& settings) {
  return empty_setting_problems(settings, {{"text", "Reply"}});
}

}  // namespace vantrel::nodes
