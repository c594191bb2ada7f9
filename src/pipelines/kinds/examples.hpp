// What a step would give without running it for real: example outputs built
// from a kind's field descriptions, with every example date kept at its
// distance from today; a step's settings described in words; and the host
// and run store that test runs use, so a test reaches no feed window, no
// speech, no account that isn't chosen and no run history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/store/run_store.hpp"

namespace date {
class time_zone;
}

namespace vantrel::nodes {

// The account a test or example run gives a step whose account isn't chosen.
inline constexpr char kAccountNotChosen[] = "(account not chosen)";
inline constexpr char kNoAccountChosen[] = "No account is chosen for this step yet";
inline constexpr char kNoFeedWindowsHere[] = "feed windows aren't available here";
inline constexpr char kNoReadingAloudHere[] = "reading aloud isn't available here";
inline constexpr char kNotChosen[] = "(not chosen)";
// The day every example in the catalogue is written for.
inline constexpr std::int64_t kExampleYear = 2026;
inline constexpr std::uint32_t kExampleMonth = 10;
inline constexpr std::uint32_t kExampleDay = 27;

// Days from the reference day to the local date of `now_ms`.
std::int64_t example_day_offset(std::uint64_t now_ms, const date::time_zone* zone);
std::int64_t example_day_offset(std::uint64_t now_ms);

Json example_values_text(const std::vector<FieldDoc>& fields, std::uint64_t now_ms);
void shift_example_dates(Json& value, std::int64_t offset);
// None when the text is not a date or date-time beginning YYYY-MM-DD.
std::optional<std::string> shift_iso_date_text(std::string_view text, std::int64_t offset);
// Moves a leading YYYY-MM-DD whatever follows it; none without one.
std::optional<std::string> shift_example_date(std::string_view text, std::int64_t offset);

// A step's own note, else the text of an output that holds nothing but "note".
std::optional<std::string> example_note(const std::optional<std::string>& note, const Json& output);
// Members of `source` fill the target's missing, null, "" and 0 members.
void fill_empty_members(Json& target, const Json& source);

// The properties of a settings schema in display order: those its "order"
// names first, then the rest in key order.
std::vector<std::pair<std::string, const Json*>> ordered_properties(const Json& schema);

// {"dryRun": true, "wouldDo": {label: text}, "account": "(account not chosen)"}
Json settings_in_words(const NodeSpec& kind, const std::vector<std::string>& not_chosen, const Json& settings,
                       const Json& input, bool has_account);

// The host of a test run: the real host, except that nothing reaches a feed
// window, speech or an account that isn't chosen, and trigger state isn't carried.
class TestHost final : public PipelineHost {
 public:
  TestHost(std::shared_ptr<PipelineHost> real, std::shared_ptr<PipelinesStore> store, Clock& clock);

  std::expected<void, std::string> notify_desktop(std::string_view title, std::string_view body) override;
  std::expected<void, std::string> show_in_feed(const FeedRunInfo& run, std::string_view node_id,
                                                const Json& settings, const Json& input, const Json& entry) override;
  FeedNames feed_state() override;
  std::expected<void, std::string> speak(std::string_view text, std::string_view voice,
                                         std::string_view rate) override;
  std::expected<std::optional<std::string>, std::string> play_sound(std::string_view name,
                                                                    std::string_view volume) override;
  void sleep(std::chrono::milliseconds duration) override;
  std::int64_t clipboard_change_count() override;
  std::optional<std::int64_t> own_clipboard_write() override;
  std::optional<std::string> clipboard_read() override;
  std::optional<platform::OutsideChange> clipboard_outside_change() override;
  std::expected<void, std::string> clipboard_write(std::string_view text) override;
  ApprovalAnswer request_approval(ApprovalRequest request) override;
  void update_pending_entry(std::string_view run_id, std::string_view node_id,
                            const PendingEntryUpdate& update) override;
  HttpAnswer send_request(std::string_view account, HttpRequest request) override;
  std::optional<std::string> memory_get(std::string_view key) override;
  void memory_put(std::string_view key, std::string_view value) override;
  const date::time_zone* time_zone() override;
  std::optional<MachineSample> machine_sample() override;
  void record_undo(std::string_view run_id, std::string_view node_id, UndoPayload payload) override;
  std::expected<Json, std::string> local_ai(const Json& request) override;
  std::expected<LiveEventBatch, std::string> live_events_subscribe(std::string_view account,
                                                                   std::string_view key) override;
  void live_events_unsubscribe(std::string_view key) override;
  WebFetchResult web_fetch(WebRequest request) override;
  std::optional<ToolInfo> mcp_tool_info(std::string_view server, std::string_view tool) override;
  McpAnswer mcp_call(std::string_view server, std::string_view tool, Json arguments) override;
  CloudSendOutcome cloud_send(const CloudSendRequest& request) override;
  void watch_app(std::string_view key, std::string_view value) override;
  void unwatch_app(std::string_view key) override;
  std::expected<std::vector<AppRemote>, std::string> connections(std::string_view query) override;
  SandboxOutcome sandbox_run(const SandboxRequest& request) override;
  std::optional<std::string> trigger_state_get(std::string_view key) override;
  void trigger_state_put(std::string_view key, const std::optional<std::string>& value) override;
  std::optional<EmailList> email_list(std::string_view id) override;
  std::optional<AccountBrief> account(std::string_view id) override;
  std::vector<AccountBrief> accounts(std::string_view id) override;
  void carry_trigger_state(std::string_view middle, std::string_view old_ending,
                           std::string_view new_ending) override;
  MailAnswer mail_request(std::string_view account, Json operation) override;
  std::uint8_t run_cancel_mark(std::string_view run_id) override;
  void ai_queue_end(std::string_view run_id, bool drop_done) override;

 private:
  std::shared_ptr<PipelineHost> real_;
};

// Keeps nothing: a test leaves no run history and no parked run.
class NullRunStore final : public RunStore {
 public:
  void record_run(const RunRecord&) override {}
  void park_run(const Parked&) override {}
  void remove_parked_run(std::string_view) override {}
};

}  // namespace vantrel::nodes
