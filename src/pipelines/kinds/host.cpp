/*
 * Carries out what pipeline steps and triggers ask of the world around them: desktop, approvals,
 * HTTP, mail, AI, tools and stored trigger state. Most methods fetch a service from slots_ and,
 * while it is absent, return a "not ready" error or a neutral value. Requests to accounts, the web
 * and tools hand over an answer channel and block until it is answered or dropped. Calls that may
 * have changed something outside note this for the running attempt, so it isn't blindly repeated.
 * State kept here sits behind locks, and a poisoned lock is mostly treated as having nothing to
 * give.
 */
#include "pipelines/kinds/host.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/attempt_changes.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/history_crypt.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {
namespace {

// Methods that change nothing at the service, so a request that failed
// half-way may be sent again.
bool unchanging_method(std::string_view method) {
  // Lower-cased first, so "GET" and "get" count the same. A method that isn't listed, even an
  // empty one, counts as changing.
  const std::string m = ascii_lower(method);
  return m == "get" || m == "head" || m == "options" || m == "trace";
}

// A failure after which the service may already have done what a changing
// request asked: no answer came, or a server error other than the service's
// plain refusal (503). A Retry-After on a 500 or a gateway's 504 says when to
// come back, not that nothing was done.
bool failed_after_acting(const nodes::HttpError& error) {
  // The request never left this computer, so the service can't have acted on it.
  if (error.refused_locally || error.unsent) return false;
  // Status 0 stands for no answer. For example 0, 500 and 504 give true, while 404 and 503 give
  // false.
  return error.status == 0 || (error.status >= 500 && error.status <= 599 && error.status != 503);
}

}  // namespace

PipelineHost::PipelineHost(std::shared_ptr<PipelinesStore> store, Clock& clock, BuiltinClientLookup builtin_client)
    : store_(std::move(store)), clock_(clock), builtin_client_(std::move(builtin_client)), serial_([] {
        // One counter for all hosts of the process: the first gets 1 and no two share a number,
        // even when built on different threads.
        static std::atomic<std::uint64_t> last{0};
        return ++last;
      }()) {}

// A missing desktop service and one without a notify function give the same error; a failure of
// the notification itself is passed on as it came.
std::expected<void, std::string> PipelineHost::notify_desktop(std::string_view title, std::string_view body) {
  const auto* desktop = slots_.desktop.get();
  if (!desktop || !desktop->notify) return std::unexpected(std::string(kNotificationsNotReady));
  return desktop->notify(title, body);
}

std::expected<void, std::string> PipelineHost::show_in_feed(const FeedRunInfo& run, std::string_view node_id,
                                                            const Json& settings, const Json& input,
                                                            const Json& entry) {
  const auto* feeds = slots_.feed_windows.get();
  if (!feeds || !feeds->show) return std::unexpected(std::string(kFeedWindowsNotReady));
  return feeds->show(run, node_id, settings, input, entry);
}

// Without feed windows the result is an empty FeedNames, so a caller can't tell "none" from "not
// ready".
FeedNames PipelineHost::feed_state() {
  const auto* feeds = slots_.feed_windows.get();
  if (!feeds || !feeds->names) return {};
  return feeds->names();
}

std::expected<void, std::string> PipelineHost::speak(std::string_view text, std::string_view voice,
                                                     std::string_view rate) {
  const auto* desktop = slots_.desktop.get();
  if (!desktop || !desktop->speak) return std::unexpected(std::string(kSpeechNotReady));
  return desktop->speak(text, voice, rate);
}

// Has three outcomes: an error when the sound couldn't be played, a text saying why it was
// skipped, or an empty optional when it was played. Being muted is thus no failure.
std::expected<std::optional<std::string>, std::string> PipelineHost::play_sound(std::string_view name,
                                                                                std::string_view volume) {
  {
    // The block ends the store access before the sound starts, so the store isn't held while it
    // plays.
    auto access = store_->access();
    if (!access) {
      // The poisoned state keeps its own text; other reasons are replaced by one general message.
      return std::unexpected(std::string(access.error() == kStorePoisoned ? kStorePoisoned : kHostStoreUnavailable));
    }
    auto muted = get_cursor(access->db(), kSoundsMutedKey);
    // The presence of a stored value is what mutes, whatever the value says.
    if (muted && *muted) return std::optional<std::string>(kSoundsMuted);  // a read error lets the sound play
  }
  const auto* desktop = slots_.desktop.get();
  if (!desktop || !desktop->play_sound) return std::unexpected(std::string(kSoundsNotReady));
  auto played = desktop->play_sound(name, volume);
  if (!played) return std::unexpected(std::move(played.error()));
  return std::optional<std::string>();
}

void PipelineHost::sleep(std::chrono::milliseconds duration) {
  // Zero and negative durations return at once without reaching the clock.
  if (duration.count() <= 0) return;
  clock_.sleep_for(duration);
}

std::int64_t PipelineHost::clipboard_change_count() {
  const auto* desktop = slots_.desktop.get();
  if (!desktop || !desktop->clipboard_change_count) return 0;
  return desktop->clipboard_change_count();
}

// The counterpart of clipboard_write: it takes the same lock, so it waits for a write in progress
// and then sees that write's count.
std::optional<std::int64_t> PipelineHost::own_clipboard_write() {
  auto lock = own_clipboard_.lock();
  if (lock.poisoned()) return std::nullopt;
  return *lock;
}

bool PipelineHost::clipboard_watchable() {
  const auto* desktop = slots_.desktop.get();
  // Counts as watchable unless the desktop service is there and says otherwise.
  return !desktop || !desktop->clipboard_watchable || desktop->clipboard_watchable();
}

std::optional<platform::OutsideChange> PipelineHost::clipboard_outside_change() {
  const auto* desktop = slots_.desktop.get();
  if (!desktop || !desktop->clipboard_outside_change) return std::nullopt;
  return desktop->clipboard_outside_change();
}

std::optional<std::string> PipelineHost::clipboard_read() {
  const auto* desktop = slots_.desktop.get();
  if (!desktop || !desktop->clipboard_read) return std::nullopt;
  return desktop->clipboard_read();
}

std::expected<void, std::string> PipelineHost::clipboard_write(std::string_view text) {
  const auto* desktop = slots_.desktop.get();
  if (!desktop || !desktop->clipboard_write) return std::unexpected(std::string(kClipboardNotReady));
  // Held over the write: a trigger that sees the write's count before it is
  // kept here waits for it instead of taking the write for another program's.
  auto lock = own_clipboard_.lock();
  // A failed write returns before the kept count is touched, so the count still belongs to the
  // last write that worked.
  auto count = desktop->clipboard_write(text);
  if (!count) return std::unexpected(std::move(count.error()));
  // With a poisoned lock the text has still been written, so the call succeeds and only the count
  // isn't kept.
  if (!lock.poisoned()) *lock = *count;
  return {};
}

// Asks the user and blocks the calling thread until the registry has an answer. A notification may
// be shown first, but the question is asked with or without it.
ApprovalAnswer PipelineHost::request_approval(ApprovalRequest request) {
  // A run that waits for the user gives up its place in the local AI's queue.
  ai_queue_end(request.run_id, false);
  const auto* approvals = slots_.approvals.get();
  // Without the registry nobody can answer: nothing is approved.
  if (!approvals || !*approvals) return ApprovalNoAnswer{};
  PendingApprovals& registry = **approvals;
  // No notice for a question that is already waiting or was restored: it isn't new.
  if (request.notify && !registry.is_approval_waiting(request.run_id, request.node_id) &&
      !registry.is_approval_restored(request.run_id, request.node_id)) {
    bool show = false;
    // The lock covers only the decision and is released before the notification is shown. With a
    // poisoned lock no notice appears.
    if (auto last = last_approval_notice_.lock(); !last.poisoned()) {
      // Monotonic time, so setting the computer's clock neither stretches nor shortens the gap
      // between notices.
      const auto now = clock_.monotonic();
      // The time is taken before the notice is shown, so when two steps ask together only one of
      // them notifies, and a notice that then fails still starts the gap.
      if (!*last || now - **last >= kApprovalNoticeGap) {
        *last = now;
        show = true;
      }
    }
    if (show) {
      // A title that ends in its own mark ("Send this email?") takes no full stop after it.
      std::string_view body = kApprovalNoticeBody;
      if (request.title.ends_with('?') || request.title.ends_with('!') || request.title.ends_with('.')) {
        body = kApprovalNoticeBodyAfterMark;
      }
      auto shown =
          notify_desktop(kApprovalNoticeTitle, fmt::format(fmt::runtime(body), request.pipeline_name, request.title));
      // A failed notice is only logged, as the question itself can still be answered.
      if (!shown) diag("pipelines", "approval notification failed: " + shown.error());
    }
  }
  const StepQuestionHooks& hooks = step_question_hooks();
  // The two hooks bracket the wait, and either may be unset.
  if (hooks.asking) hooks.asking();
  // Moves the request away, so whatever needs its title or ids must come before this.
  ApprovalAnswer answer = registry.wait_for_approval(std::move(request), clock_.now_ms());
  if (hooks.answered) hooks.answered();
  return answer;
}

void PipelineHost::update_pending_entry(std::string_view run_id, std::string_view node_id,
                                        const PendingEntryUpdate& update) {
  const auto* approvals = slots_.approvals.get();
  // Without a registry the update is dropped, and the caller isn't told.
  if (approvals && *approvals) (*approvals)->finish_decided(run_id, node_id, update);
}

// Sends through the account's request sender, waits for the answer and records whether the service
// may have been changed.
HttpAnswer PipelineHost::send_request(std::string_view account, nodes::HttpRequest request) {
  const auto* sender = slots_.request_sender.get();
  if (!sender) return std::unexpected(nodes::local_refusal(nodes::kAccountsNotReady));
  // Must be worked out before the request is moved into the sender. reads_only covers requests
  // that only read although their method, such as POST, would count as changing.
  const bool changing = !request.reads_only && !unchanging_method(request.method);
  auto [answer_to, answer] = answer_channel<HttpAnswer>();
  (*sender)(std::string(account), std::move(request), std::move(answer_to));
  auto got = answer.wait();
  // An empty result means that the channel closed without an answer, which is reported as shutting
  // down.
  if (!got) return std::unexpected(nodes::local_refusal(nodes::kShuttingDown));
  if (changing) {
    // Answered, the change was made; refused (4xx, 503) nothing was;
    // anything else may have arrived.
    if (*got) {
      note_attempt_change();
    } else if (failed_after_acting(got->error())) {
      // Tells the caller too, through the error. A POST answered with 500 gets the flag and is
      // noted; one answered with 404 gets neither.
      got->error().may_have_acted = true;
      note_attempt_change();
    }
  }
  return std::move(*got);
}

// The note belongs to the current thread. It must therefore be made on the thread that runs the
// attempt, which is why the methods here call it after their wait and not from the answering side.
void PipelineHost::note_attempt_change() { AttemptChanges::note_on_this_thread(); }

// An absent key, an unavailable store and a read error all look the same to the caller: no value.
std::optional<std::string> PipelineHost::memory_get(std::string_view key) {
  auto access = store_->access();
  if (!access) return std::nullopt;
  auto value = get_cursor(access->db(), key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void PipelineHost::memory_put(std::string_view key, std::string_view value) {
  auto access = store_->access();
  if (!access) return;
  // A failed save is logged and not returned, so the caller goes on as if the position were kept.
  if (auto ok = put_cursor(access->db(), key, std::string(value), clock_.now_ms()); !ok) {
    diag("pipelines", "can't save a trigger position: " + ok.error());
  }
}

std::optional<MachineSample> PipelineHost::machine_sample() {
  const auto* sample = slots_.machine_sample.get();
  if (!sample) return std::nullopt;
  return (*sample)();
}

void PipelineHost::record_undo(std::string_view run_id, std::string_view node_id, UndoPayload payload) {
  const auto* undo = slots_.undo.get();
  // Without an undo recorder the payload is dropped and the step goes on.
  if (undo) (*undo)(run_id, node_id, std::move(payload));
}

std::expected<Json, std::string> PipelineHost::local_ai(const Json& request) {
  const auto* local = slots_.local_ai.get();
  if (!local) return std::unexpected(std::string(kLocalAiNotReady));
  return (*local)(request);
}

std::expected<LiveEventBatch, std::string> PipelineHost::live_events_subscribe(std::string_view account,
                                                                               std::string_view key) {
  const auto* live = slots_.live_events.get();
  if (!live || !live->subscribe) return std::unexpected(std::string(kLiveEventsNotReady));
  return live->subscribe(account, key);
}

// Does nothing when live events aren't there, so it can be called during clean-up without a check.
void PipelineHost::live_events_unsubscribe(std::string_view key) {
  const auto* live = slots_.live_events.get();
  if (live && live->unsubscribe) live->unsubscribe(key);
}

// Blocks for the answer in the way send_request does. Not being ready and shutting down both
// arrive as WebErrorKind::Failed and differ only in their text.
WebFetchResult PipelineHost::web_fetch(WebRequest request) {
  const auto* fetcher = slots_.web_fetcher.get();
  if (!fetcher) return std::unexpected(WebFetchError{kWebNotReady, WebErrorKind::Failed});
  auto [answer_to, answer] = answer_channel<WebFetchResult>();
  (*fetcher)(std::move(request), std::move(answer_to));
  auto got = answer.wait();
  if (!got) return std::unexpected(WebFetchError{kWebShuttingDown, WebErrorKind::Failed});
  return std::move(*got);
}

std::optional<ToolInfo> PipelineHost::mcp_tool_info(std::string_view server, std::string_view tool) {
  const auto* mcp = slots_.mcp_clients.get();
  if (!mcp || !mcp->tool_info) return std::nullopt;
  return mcp->tool_info(server, tool);
}

// Calls a tool and waits. Two layers come back: the outer one is empty when the channel closed
// unanswered, the inner one holds the tool's result or its error.
McpAnswer PipelineHost::mcp_call(std::string_view server, std::string_view tool, Json arguments) {
  const auto* mcp = slots_.mcp_clients.get();
  if (!mcp || !mcp->call) return std::unexpected(nodes::step_problem(kMcpNotReady));
  auto [answer_to, answer] = answer_channel<McpCallAnswer>();
  mcp->call(std::string(server), std::string(tool), std::move(arguments), std::move(answer_to));
  auto got = answer.wait();
  if (!got) return std::unexpected(nodes::step_problem(nodes::kShuttingDown));
  // A tool that was called may have acted: such a step is never made twice.
  if (*got || got->error().sent) note_attempt_change();
  // Turned into a StepError that keeps the tool's message and its retryable flag.
  if (!*got) return std::unexpected(nodes::StepError{std::nullopt, std::move(got->error().message), got->error().retryable});
  return std::move(**got);
}

// Prepares the text, gets the user's consent to exactly that text and only then sends it.
// CloudSendFailure reports a problem, CloudNothingSent that the user declined or didn't answer,
// and CloudPreviewOnly a dry run.
CloudSendOutcome PipelineHost::cloud_send(const CloudSendRequest& request) {
  const auto* cloud = slots_.cloud_models.get();
  if (!cloud) return CloudSendFailure{kCloudModelsNotReady};
  // resolve gives a function and not a finished preview, because the text has to be prepared again
  // after each edit by the user.
  auto make_preview = cloud->resolve(request);
  if (!make_preview) return CloudSendFailure{std::move(make_preview.error())};
  PreparedCloudSend prepared = (*make_preview)(request.text);
  // A dry run ends here, before anyone is asked and before anything is sent.
  if (request.dry_run) return CloudPreviewOnly{std::move(prepared.preview)};
  // Refers to the preview inside `prepared`, so when the loop assigns a new one this name shows
  // the new text without being set again.
  const CloudPreview& preview = prepared.preview;

  const auto* approvals = slots_.approvals.get();
  if (!approvals || !*approvals) return CloudNothingSent{kCloudNoAnswer};  // nobody can answer
  PendingApprovals& registry = **approvals;
  const auto waiting = registry.list_waiting_approvals();
  // Counts only cloud questions of the same pipeline; other approvals and other pipelines don't
  // use up its places.
  const auto sends_waiting = static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), [&](const ApprovalInfo& a) {
    return a.cloud && a.workflow_id == request.pipeline_id;
  }));
  // This send isn't in the count yet. With a limit of 3, three waiting sends still let it through
  // and a fourth makes it fail.
  if (sends_waiting > kCloudSendsAllowedWaiting) {
    return CloudSendFailure{fmt::format(fmt::runtime(kCloudSendsWaiting), sends_waiting)};
  }

  // A fixed point in time and not a duration, so that repeated questions share one limit.
  const std::uint64_t deadline =
      clock_.now_ms() + static_cast<std::uint64_t>(std::chrono::milliseconds(kCloudConsentLimit).count());
  // A step whose question is already waiting doesn't notify a second time.
  if (!registry.is_approval_waiting(request.run_id, request.node_id) && cloud->notify) {
    cloud->notify(kCloudNoticeTitle, fmt::format(fmt::runtime(kCloudNoticeBody), request.pipeline_name, preview.company));
  }
  // Asked again, within the same 30 minutes, whenever the privacy filter
  // changed what the user edited.
  for (;;) {
    // Each round gives the question only the time that is left: if the first answer took 10 of 30
    // minutes, the next question has 20. The check comes first because the unsigned subtraction
    // below would wrap round once the deadline has passed.
    const std::uint64_t now = clock_.now_ms();
    if (now >= deadline) return CloudNothingSent{kCloudNoAnswer};
    ApprovalRequest ask;
    ask.run_id = request.run_id;
    ask.pipeline_id = request.pipeline_id;
    ask.pipeline_name = request.pipeline_name;
    ask.node_id = request.node_id;
    ask.title = fmt::format(fmt::runtime(kCloudApprovalTitle), preview.company, preview.model_label);
    // Explains a repeated question; the first round has no message unless the preview came already
    // marked.
    ask.message = preview.refiltered ? kCloudRefiltered : "";
    ask.data = Json{{"text", preview.text}};
    ask.answer_limit = std::chrono::milliseconds(deadline - now);
    ask.cloud = preview;
    ApprovalAnswer answer = registry.wait_for_approval(std::move(ask), now);
    if (std::holds_alternative<ApprovalDeclined>(answer)) return CloudNothingSent{kCloudCancelled};
    if (std::holds_alternative<ApprovalNoAnswer>(answer)) return CloudNothingSent{kCloudNoAnswer};
    // Declined and unanswered questions have returned above, so only an approval gets here.
    const Json& edited = std::get<ApprovalApproved>(answer).data;
    const Json* text = nullptr;
    if (edited.is_object()) {
      if (auto it = edited.find("text"); it != edited.end()) text = &*it;
    }
    // Approved without an edit, or without a usable text: what was shown is what goes out.
    if (!text || !text->is_string() || text->get_ref<const std::string&>() == preview.text) break;
    const std::string wanted = text->get<std::string>();
    // An edit passes through the same preparation as the original text. If it comes out as typed,
    // the user's approval already covers it; if not, the changed text is shown again, so the loop
    // ends only on a text the user has seen or typed.
    prepared = (*make_preview)(wanted);
    if (prepared.preview.text == wanted) break;
    // Set after the assignment above, which replaced the whole preview together with this flag.
    prepared.preview.refiltered = true;
  }

  // Once it went out, the provider may have acted on it, whatever came back.
  auto answer = cloud->send(prepared);
  note_attempt_change();
  if (!answer) return CloudSendFailure{std::move(answer.error())};
  return CloudSent{std::move(*answer), std::move(prepared.preview)};
}

// A second call with the same key replaces its value. Surrounding space is trimmed before it is
// kept.
void PipelineHost::watch_app(std::string_view key, std::string_view value) {
  auto lock = watched_apps_.lock();
  if (lock.poisoned()) return;
  lock->insert_or_assign(std::string(key), std::string(trim_unicode_space(value)));
}

void PipelineHost::unwatch_app(std::string_view key) {
  auto lock = watched_apps_.lock();
  if (lock.poisoned()) return;
  // A key that isn't watched is ignored.
  if (auto it = lock->find(key); it != lock->end()) lock->erase(it);
}

// Returns a copy, so the caller can go through it without holding the lock.
std::map<std::string, std::string, std::less<>> PipelineHost::watched_apps() {
  auto lock = watched_apps_.lock();
  if (lock.poisoned()) return {};
  return *lock;
}

// An error means that the monitor isn't ready, which keeps it apart from an empty list of
// connections.
std::expected<std::vector<AppRemote>, std::string> PipelineHost::connections(std::string_view query) {
  const auto* snapshot = slots_.monitor_snapshot.get();
  if (!snapshot) return std::unexpected(std::string(kConnectionsNotReady));
  return (*snapshot)(query);
}

SandboxOutcome PipelineHost::sandbox_run(const SandboxRequest& request) {
  const auto* sandbox = slots_.sandbox.get();
  if (!sandbox) return std::unexpected(std::string(kSandboxNotReady));
  return (*sandbox)(request);
}

// Reads what trigger_state_put kept. Where it looks depends on the history key: without one, only
// the values in memory; with one, only the store.
std::optional<std::string> PipelineHost::trigger_state_get(std::string_view key) {
  auto access = store_->access();
  if (!access) return std::nullopt;
  const HistoryKey* history_key = access->key();
  if (!history_key) {
    // Taken while the store access is held. trigger_state_put uses the same order, store first and
    // then unsealed_; the reverse order elsewhere could make two threads wait for each other.
    auto unsealed = unsealed_.lock();
    if (unsealed.poisoned()) return std::nullopt;
    auto it = unsealed->values.find(key);
    if (it == unsealed->values.end()) return std::nullopt;
    return it->second;
  }
  auto value = get_cursor(access->db(), key);
  if (!value || !*value) return std::nullopt;
  // A value without the sealed prefix was stored as plain text and is returned as it is.
  if (!std::string_view(**value).starts_with(kSealedPrefix)) return std::move(**value);
  return decrypt_stored(*history_key, **value);
}

// Keeps a trigger's state, or clears it when `value` is empty. With a history key the value is
// stored encrypted; without one it stays in memory and is gone when this host is.
void PipelineHost::trigger_state_put(std::string_view key, const std::optional<std::string>& value) {
  auto access = store_->access();
  if (!access) return;
  const std::uint64_t now = clock_.now_ms();
  const HistoryKey* history_key = access->key();
  std::optional<std::string> stored;
  if (value) {
    if (!history_key) {
      // What a trigger holds back (items past its cap, what it has learnt)
      // would be lost at the next check if it were dropped here: the
      // trigger's plain position has already moved past it.
      auto unsealed = unsealed_.lock();
      if (!unsealed.poisoned()) unsealed->values.insert_or_assign(std::string(key), *value);
      return;
    }
    auto sealed = encrypt_stored(*history_key, *value);
    // When encryption fails nothing is saved; the plain text isn't written in its place.
    if (!sealed) return;
    stored = std::move(*sealed);
  } else if (!history_key) {
    // Clearing without a key removes the value from memory and then goes on to the store, where
    // one from an earlier time may still lie.
    auto unsealed = unsealed_.lock();
    if (!unsealed.poisoned()) {
      if (auto it = unsealed->values.find(key); it != unsealed->values.end()) unsealed->values.erase(it);
    }
  }
  if (auto ok = put_cursor(access->db(), key, stored, now); !ok) {
    diag("pipelines", "can't save what a trigger has seen: " + ok.error());
  }
}

// Tells whether this trigger has state held only in memory, and says so once for each pipeline;
// later calls for the same pipeline give false.
bool PipelineHost::first_unsaved_trigger_state(std::string_view pipeline_id, std::string_view trigger_key) {
  auto unsealed = unsealed_.lock();
  if (unsealed.poisoned() || unsealed->values.empty() || unsealed->told.contains(pipeline_id)) return false;
  // The trigger's keys hold "<pipeline id>/<node id>" as whole parts, between
  // a service word or prefix and an ending such as the sign-in or "#waiting".
  const auto names_trigger = [&](std::string_view key) {
    // Goes through all occurrences, as an early one may be part of a longer id. For "p1/n1", the
    // key "gmail/p1/n1/me" matches at 6 and ends at 11 on a slash, while "gmail/p1/n12/me" fails
    // because a "2" follows.
    for (std::size_t at = key.find(trigger_key); at != std::string_view::npos; at = key.find(trigger_key, at + 1)) {
      const std::size_t end = at + trigger_key.size();
      const bool starts = at == 0 || key[at - 1] == '/';
      const bool ends = end == key.size() || key[end] == '/' || key[end] == '#';
      if (starts && ends) return true;
    }
    return false;
  };
  const bool holds = std::any_of(unsealed->values.begin(), unsealed->values.end(),
                                 [&](const auto& entry) { return names_trigger(entry.first); });
  // Recorded only on a hit, so a pipeline without such state now can still be reported later.
  if (holds) unsealed->told.emplace(pipeline_id);
  return holds;
}

// An unknown id and a store that can't be read both give nothing.
std::optional<EmailList> PipelineHost::email_list(std::string_view id) {
  auto access = store_->access();
  if (!access) return std::nullopt;
  auto lists = list_email_lists(access->db());
  if (!lists) return std::nullopt;
  for (auto& list : *lists) {
    if (list.id == id) return std::move(list);
  }
  return std::nullopt;
}

std::optional<AccountBrief> PipelineHost::account(std::string_view id) {
  auto access = store_->access();
  if (!access) return std::nullopt;
  auto found = query_account_by_id(access->db(), id);
  if (!found || !*found) return std::nullopt;
  // fill_account_states works on a list, so the single account is wrapped in one.
  std::vector<Account> one{std::move(**found)};
  // If the states can't be filled in, no account is returned rather than one with gaps.
  if (auto ok = fill_account_states(access->db(), one, builtin_client_); !ok) return std::nullopt;
  return account_brief(one.front());
}

// Finds the account with this id and returns it together with those that share its address key. An
// unknown id gives an empty list.
std::vector<AccountBrief> PipelineHost::accounts(std::string_view id) {
  auto access = store_->access();
  if (!access) return {};
  auto all = query_accounts(access->db());
  if (!all) return {};
  if (auto ok = fill_account_states(access->db(), *all, builtin_client_); !ok) return {};
  const auto named = std::find_if(all->begin(), all->end(), [&](const Account& a) { return a.id == id; });
  if (named == all->end()) return {};
  const std::string address_key = named->address_key;
  std::vector<AccountBrief> out;
  for (const auto& a : *all) {
    if (a.address_key == address_key) out.push_back(account_brief(a));
  }
  return out;
}

// Moves trigger state to a new key ending, first in the store and then among the values in memory.
void PipelineHost::carry_trigger_state(std::string_view middle, std::string_view old_ending,
                                       std::string_view new_ending) {
  // The qualification is needed: inside the class the plain name means this method, not the
  // function that works on the store.
  vantrel::carry_trigger_state(*store_, middle, old_ending, new_ending);
  auto unsealed = unsealed_.lock();
  if (unsealed.poisoned()) return;
  // With middle "p1/n1", old ending "a" and new ending "b", the key "gmail/p1/n1/a" ends in this
  // suffix; cutting it off leaves "gmail", which gives "gmail/p1/n1/b".
  const std::string suffix = fmt::format("/{}/{}", middle, old_ending);
  // Collected first, because adding entries inside the loop would change the container being
  // walked. The entries under the old keys stay.
  std::vector<std::pair<std::string, std::string>> carried;
  for (const auto& [key, value] : unsealed->values) {
    if (!key.ends_with(suffix)) continue;
    carried.emplace_back(fmt::format("{}/{}/{}", std::string_view(key).substr(0, key.size() - suffix.size()), middle,
                                     new_ending),
                         value);
  }
  // As on disk, a value already under the new key stays.
  for (auto& [key, value] : carried) unsealed->values.try_emplace(std::move(key), std::move(value));
}

// Hands one mailbox operation to the sender and waits for its answer, noting a change in the way
// send_request does.
MailAnswer PipelineHost::mail_request(std::string_view account, Json operation) {
  const auto* sender = slots_.mailbox_sender.get();
  if (!sender) return std::unexpected(MailFailure{kMailboxNotReady, false});
  // Sending, storing and moving change the mailbox: done, or perhaps done
  // before the connection failed, the attempt made a change; a refusal made none.
  const Json& kind = operation.is_object() && operation.contains("kind") ? operation["kind"] : Json();
  // Worked out before the operation is moved away. An operation without a "kind" compares as null
  // and counts as not changing.
  const bool changing = kind == "send" || kind == "append" || kind == "move";
  auto [answer_to, answer] = answer_channel<MailAnswer>();
  (*sender)(std::string(account), std::move(operation), std::move(answer_to));
  auto got = answer.wait();
  if (!got) return std::unexpected(MailFailure{nodes::kShuttingDown, false});
  // A failure is noted only when the mailbox side reports that it may have acted.
  if (changing && (*got || got->error().may_have_acted)) note_attempt_change();
  return std::move(*got);
}

const date::time_zone* PipelineHost::time_zone() { return nodes::local_time_zone(); }

std::uint8_t PipelineHost::run_cancel_mark(std::string_view run_id) {
  const auto* queue = slots_.ai_queue.get();
  // 2 is the answer both when there is no queue and when the queue has no mark for the run, so
  // callers needn't tell the two apart.
  if (!queue || !queue->cancel_mark) return 2;
  return queue->cancel_mark(run_id).value_or(2);
}

// Does nothing without a queue, so request_approval can call it for each question, whether or not
// the run uses the local AI.
void PipelineHost::ai_queue_end(std::string_view run_id, bool drop_done) {
  const auto* queue = slots_.ai_queue.get();
  if (queue && queue->end_row) queue->end_row(run_id, drop_done);
}

}  // namespace vantrel
