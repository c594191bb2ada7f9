// The one object through which node code reaches everything outside itself.
// Every operation exists from the start; an operation whose service is not
// bound yet answers at once with its not-ready answer. Services are bound at
// start-up through set-once slots and never replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/kinds/answer_channel.hpp"
#include "pipelines/kinds/approval.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/kinds/set_once.hpp"
#include "pipelines/kinds/step_accounts.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/kinds/undo_records.hpp"
#include "pipelines/kinds/web_types.hpp"
#include "pipelines/store/email_lists.hpp"
#include "platform/clipboard.hpp"

namespace date {
class time_zone;
}

namespace vantrel {

class Clock;
class PipelinesStore;

// Answers before a service is bound.
inline constexpr char kMailboxNotReady[] = "accounts aren't ready yet";
inline constexpr char kLocalAiNotReady[] = "the local AI isn't ready yet";
inline constexpr char kLiveEventsNotReady[] = "Live events aren't ready yet";
inline constexpr char kMcpNotReady[] = "MCP servers aren't ready yet";
inline constexpr char kCloudModelsNotReady[] = "Cloud models aren't ready yet";
inline constexpr char kConnectionsNotReady[] = "Connections aren't ready yet";
inline constexpr char kFeedWindowsNotReady[] = "feed windows aren't ready yet";
inline constexpr char kNotificationsNotReady[] = "notifications aren't ready yet";
inline constexpr char kSpeechNotReady[] = "speech isn't ready yet";
inline constexpr char kSoundsNotReady[] = "sounds aren't ready yet";
inline constexpr char kClipboardNotReady[] = "the clipboard isn't ready yet";
inline constexpr char kWebNotReady[] = "web pages aren't ready yet";
inline constexpr char kSandboxNotReady[] = "the sandbox isn't ready yet";
// The store as the host's operations see it.
inline constexpr char kHostStoreUnavailable[] = "pipelines are unavailable";
inline constexpr char kSoundsMuted[] = "muted in Settings → Sounds";
inline constexpr char kSoundsMutedKey[] = "sounds.muted";
// A bridged task dropped because the program is ending.
inline constexpr char kWebShuttingDown[] = "Vantrel is shutting down.";
// Said once per pipeline whose trigger holds something back while the
// keyring withholds the run-history key.
inline constexpr char kTriggerStateUnsaved[] =
    "Vantrel can't save what this trigger holds back until the keyring is unlocked; it keeps it while it runs.";

// Asking the user.
inline constexpr char kApprovalNoticeTitle[] = "Approval needed";
inline constexpr char kApprovalNoticeBody[] = "{}: {}. Open Vantrel → Pipelines → Approvals.";
inline constexpr char kApprovalNoticeBodyAfterMark[] = "{}: {} Open Vantrel → Pipelines → Approvals.";
inline constexpr std::chrono::seconds kApprovalNoticeGap{10};
inline constexpr char kCloudNoticeTitle[] = "Send to a cloud model?";
inline constexpr char kCloudNoticeBody[] = "{} wants to send text to {}. Open Vantrel → Pipelines → Approvals.";
inline constexpr char kCloudApprovalTitle[] = "Send to {} ({})?";
inline constexpr char kCloudRefiltered[] = "Vantrel filtered your edit. This is what will be sent.";
inline constexpr char kCloudSendsWaiting[] = "{} sends of this pipeline are already waiting for you in Approvals.";
inline constexpr char kCloudCancelled[] = "You cancelled the send; nothing was sent.";
inline constexpr char kCloudNoAnswer[] = "No answer in 30 minutes, so nothing was sent.";
inline constexpr std::chrono::minutes kCloudConsentLimit{30};
inline constexpr std::size_t kCloudSendsAllowedWaiting = 2;

// The run a feed entry comes from.
struct FeedRunInfo {
  std::string pipeline_id;
  std::string trigger_type;
  // The trigger step that started the run, when the run knows it.
  std::optional<std::string> trigger_node_id;
};
// The named feeds and the feed tags, as the feed windows keep them.
struct FeedNames {
  std::vector<Json> feeds;
  std::vector<Json> tags;
};

struct LiveEventBatch {
  std::vector<Json> events;  // oldest first
  Json bot_identity;         // null until known
  std::uint64_t connect_count = 0;
};

// A tool of an outside MCP server as its stored list describes it.
struct ToolInfo {
  std::string name;
  Json input_schema;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::string hash;
  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

// A tool call that failed; `sent` when the call went out to the server
// (answered, timed out or failed after sending), so it may have acted.
struct McpCallFailure {
  std::string message;
  bool retryable = false;
  bool sent = false;
};

struct CloudSendRequest {
  std::string text;
  std::string model;  // the step's model setting
  std::string pipeline_id;
  std::string pipeline_name;
  std::string run_id;
  std::string node_id;
  bool dry_run = false;
  std::string system;
  std::vector<std::string> warnings;  // shown with the preview
};
struct CloudSent {
  Json answer;
  CloudPreview preview;
};
struct CloudNothingSent {
  std::string sentence;
};
struct CloudSendFailure {
  std::string sentence;  // never retryable
};
struct CloudPreviewOnly {
  CloudPreview preview;
};
using CloudSendOutcome = std::variant<CloudSent, CloudNothingSent, CloudSendFailure, CloudPreviewOnly>;

struct MailFailure {
  std::string message;
  bool retryable = false;
  std::uint16_t status = 0;               // 0: no answer from the server
  std::optional<std::uint64_t> wait_ms;   // what a busy server asked for
  bool may_have_acted = false;            // a change may have been made before it failed
};

using HttpAnswer = std::expected<nodes::HttpResponse, nodes::HttpError>;
using McpCallAnswer = std::expected<Json, McpCallFailure>;
using McpAnswer = std::expected<Json, nodes::StepError>;
using MailAnswer = std::expected<Json, MailFailure>;

// What each slot holds. Senders start their service's async task with the
// answering end of a channel and return at once; the host blocks the caller.
using RequestSender =
    std::function<void(std::string account, nodes::HttpRequest request, AnswerSender<HttpAnswer> answer)>;
using MailboxSender = std::function<void(std::string account, Json operation, AnswerSender<MailAnswer> answer)>;
using LocalAiFunction = std::function<std::expected<Json, std::string>(const Json& request)>;
struct LiveEventsService {
  std::function<std::expected<LiveEventBatch, std::string>(std::string_view account, std::string_view key)> subscribe;
  std::function<void(std::string_view key)> unsubscribe;
};
struct McpClientsService {
  std::function<std::optional<ToolInfo>(std::string_view server, std::string_view tool)> tool_info;
  std::function<void(std::string server, std::string tool, Json arguments, AnswerSender<McpCallAnswer> answer)> call;
};
// The newest monitor sample as machine-use triggers read it.
struct MachineSampleApp {
  std::string name;
  std::vector<std::uint32_t> pids;
  float cpu = 0;
  std::uint64_t memory = 0;
  // Bytes per second, read and written together; received and sent together.
  std::uint64_t disk = 0;
  std::uint64_t network = 0;
  friend bool operator==(const MachineSampleApp&, const MachineSampleApp&) = default;
};
struct MachineSample {
  std::vector<MachineSampleApp> apps;
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t disk = 0;
  std::uint64_t network = 0;
  float cpu = 0;
  friend bool operator==(const MachineSample&, const MachineSample&) = default;
};
using MachineSampleFunction = std::function<std::optional<MachineSample>()>;
// One internet address an app talks to, as connection triggers read it.
struct AppRemote {
  std::string app;
  std::string address;
  std::optional<std::string> host;
  std::optional<std::string> country;
  std::optional<std::string> country_name;
  std::optional<std::string> owner;
  std::optional<std::uint32_t> asn;
  friend bool operator==(const AppRemote&, const AppRemote&) = default;
};
// The cloud service as a send needs it: the model a step's setting names, as
// a maker of previews (the text through the privacy filter, with the words
// that identify this computer removed unless the settings keep them); the
// send of a previewed text; and its own desktop notice.
// The preview comes with the request it stands for, which only the cloud
// service reads: what leaves is exactly what the user approved.
struct PreparedCloudSend {
  CloudPreview preview;
  std::shared_ptr<const void> request;
};
using CloudPreviewMaker = std::function<PreparedCloudSend(std::string_view text)>;
struct CloudModelsService {
  std::function<std::expected<CloudPreviewMaker, std::string>(const CloudSendRequest& request)> resolve;
  std::function<std::expected<Json, std::string>(const PreparedCloudSend& prepared)> send;
  std::function<void(std::string_view title, std::string_view body)> notify;
};
// The remotes of the apps whose name contains the query.
using MonitorSnapshotFunction =
    std::function<std::expected<std::vector<AppRemote>, std::string>(std::string_view query)>;
struct FeedWindowsService {
  std::function<FeedNames()> names;
  std::function<std::expected<void, std::string>(const FeedRunInfo& run, std::string_view node_id,
                                                 const Json& settings, const Json& input, const Json& entry)>
      show;
};
// The local-AI work queue: a run's cancel mark (0 cancelled, 1 waited too
// long; none without one) and the end of a run's row.
struct AiQueueHandle {
  std::function<std::optional<std::uint8_t>(std::string_view run_id)> cancel_mark;
  std::function<void(std::string_view run_id, bool drop_done)> end_row;
};
// Starts one web fetch on the shared fetcher (web/fetcher.hpp: web_fetch_sender).
using WebFetchSender = std::function<void(WebRequest request, AnswerSender<WebFetchResult> answer)>;
using UndoRecorder = std::function<void(std::string_view run_id, std::string_view node_id, UndoPayload payload)>;
using SandboxRunner = std::function<SandboxOutcome(const SandboxRequest& request)>;
// The desktop's own services: notifications, speech, sounds and the clipboard.
struct DesktopServices {
  std::function<std::expected<void, std::string>(std::string_view title, std::string_view body)> notify;
  std::function<std::expected<void, std::string>(std::string_view text, std::string_view voice,
                                                 std::string_view rate)>
      speak;
  std::function<std::expected<void, std::string>(std::string_view name, std::string_view volume)> play_sound;
  std::function<std::int64_t()> clipboard_change_count;
  std::function<std::optional<std::string>()> clipboard_read;
  // The clipboard's new change count.
  std::function<std::expected<std::int64_t, std::string>(std::string_view text)> clipboard_write;
  // False where the desktop shows the clipboard to the focused window only; unset, true.
  std::function<bool()> clipboard_watchable;
  std::function<std::optional<platform::OutsideChange>()> clipboard_outside_change;
};

struct HostSlots {
  SetOnce<RequestSender> request_sender;
  SetOnce<MailboxSender> mailbox_sender;
  SetOnce<LocalAiFunction> local_ai;
  SetOnce<LiveEventsService> live_events;
  SetOnce<McpClientsService> mcp_clients;
  SetOnce<MachineSampleFunction> machine_sample;
  SetOnce<CloudModelsService> cloud_models;
  SetOnce<MonitorSnapshotFunction> monitor_snapshot;
  SetOnce<FeedWindowsService> feed_windows;
  SetOnce<AiQueueHandle> ai_queue;
  SetOnce<std::shared_ptr<PendingApprovals>> approvals;
  SetOnce<WebFetchSender> web_fetcher;
  SetOnce<UndoRecorder> undo;
  SetOnce<SandboxRunner> sandbox;
  SetOnce<DesktopServices> desktop;
};

class PipelineHost {
 public:
  PipelineHost(std::shared_ptr<PipelinesStore> store, Clock& clock, BuiltinClientLookup builtin_client = {});
  virtual ~PipelineHost() = default;
  PipelineHost(const PipelineHost&) = delete;
  PipelineHost& operator=(const PipelineHost&) = delete;

  HostSlots& slots() { return slots_; }
  // The host's clock: time limits of node code that spans several requests.
  Clock& host_clock() const { return clock_; }
  // A number no other host of this process had or will have: what is kept per
  // host under it never reaches a later host built at the same address.
  std::uint64_t serial() const { return serial_; }

  virtual std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body);
  virtual std::expected<void, std::string> show_in_feed(const FeedRunInfo& run, std::string_view node_id,
                                                        const Json& settings, const Json& input, const Json& entry);
  virtual FeedNames feed_state();
  virtual std::expected<void, std::string> speak(std::string_view text, std::string_view voice,
                                                 std::string_view rate);
  // A note instead of a sound when sounds are muted.
  virtual std::expected<std::optional<std::string>, std::string> play_sound(std::string_view name,
                                                                            std::string_view volume);
  // Blocks the calling thread for the whole duration.
  virtual void sleep(std::chrono::milliseconds duration);
  virtual std::int64_t clipboard_change_count();
  virtual std::optional<std::int64_t> own_clipboard_write();
  virtual std::optional<std::string> clipboard_read();
  virtual std::expected<void, std::string> clipboard_write(std::string_view text);
  virtual bool clipboard_watchable();
  // The newest change another program made, with its text as it was then.
  virtual std::optional<platform::OutsideChange> clipboard_outside_change();
  // Blocks until the user decides or the answer limit passes.
  virtual ApprovalAnswer request_approval(ApprovalRequest request);
  virtual void update_pending_entry(std::string_view run_id, std::string_view node_id,
                                    const PendingEntryUpdate& update);
  // Blocks until the accounts service answers.
  virtual HttpAnswer send_request(std::string_view account, nodes::HttpRequest request);
  // Trigger memory: texts kept between runs under a key.
  virtual std::optional<std::string> memory_get(std::string_view key);
  virtual void memory_put(std::string_view key, std::string_view value);
  // The zone local times are written in: the computer's own.
  virtual const date::time_zone* time_zone();
  virtual std::optional<MachineSample> machine_sample();
  virtual void record_undo(std::string_view run_id, std::string_view node_id, UndoPayload payload);
  virtual std::expected<Json, std::string> local_ai(const Json& request);
  virtual std::expected<LiveEventBatch, std::string> live_events_subscribe(std::string_view account,
                                                                           std::string_view key);
  virtual void live_events_unsubscribe(std::string_view key);
  // Blocks until the shared fetcher answers, with no limit of its own.
  virtual WebFetchResult web_fetch(WebRequest request);
  virtual std::optional<ToolInfo> mcp_tool_info(std::string_view server, std::string_view tool);
  virtual McpAnswer mcp_call(std::string_view server, std::string_view tool, Json arguments);
  virtual CloudSendOutcome cloud_send(const CloudSendRequest& request);
  virtual void watch_app(std::string_view key, std::string_view value);
  virtual void unwatch_app(std::string_view key);
  virtual std::expected<std::vector<AppRemote>, std::string> connections(std::string_view query);
  // One script in the sandbox runner; blocks while another runs.
  virtual SandboxOutcome sandbox_run(const SandboxRequest& request);
  // What a trigger has seen, kept sealed; without a run-history key, kept in
  // this process only.
  virtual std::optional<std::string> trigger_state_get(std::string_view key);
  virtual void trigger_state_put(std::string_view key, const std::optional<std::string>& value);
  // True the first time for a pipeline that the trigger under `trigger_key`
  // ("<pipeline id>/<node id>") holds something only in this process.
  bool first_unsaved_trigger_state(std::string_view pipeline_id, std::string_view trigger_key);
  virtual std::optional<EmailList> email_list(std::string_view id);
  virtual std::optional<AccountBrief> account(std::string_view id);
  // The sign-ins that share the account's address, itself included.
  virtual std::vector<AccountBrief> accounts(std::string_view id);
  virtual void carry_trigger_state(std::string_view middle, std::string_view old_ending,
                                   std::string_view new_ending);
  virtual MailAnswer mail_request(std::string_view account, Json operation);
  // 0 cancelled, 1 waited too long for the local AI, 2 no mark.
  virtual std::uint8_t run_cancel_mark(std::string_view run_id);
  virtual void ai_queue_end(std::string_view run_id, bool drop_done);

  // The one place where a change an attempt made outside this computer is
  // noted, whichever service made it: a changing web request that was
  // answered or may have arrived, a mail sent, an MCP tool called, a cloud
  // send. Called on the step's own thread while its attempt runs; the step is
  // then not tried again unless its kind is repeat-safe (attempt_changes.hpp).
  void note_attempt_change();

  // Watched apps as they stand (the connection triggers read them).
  std::map<std::string, std::string, std::less<>> watched_apps();

 private:
  std::shared_ptr<PipelinesStore> store_;
  Clock& clock_;
  BuiltinClientLookup builtin_client_;
  Guarded<std::map<std::string, std::string, std::less<>>> watched_apps_;
  Guarded<std::optional<std::int64_t>> own_clipboard_;
  // Trigger state while there is no run-history key: never on disk, since it
  // may hold what people wrote. Also the pipelines told so.
  struct UnsealedState {
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> told;
  };
  Guarded<UnsealedState> unsealed_;
  // When the last "Approval needed" notice was shown.
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_approval_notice_;
  HostSlots slots_;
  std::uint64_t serial_;
};

}  // namespace vantrel
