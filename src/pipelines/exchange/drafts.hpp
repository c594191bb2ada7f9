// Drafts: a pipeline from a template, a file or an AI app's proposal that
// waits for the user to fill its slots before it is added, the view the
// set-up sheet shows of it, and the short in-memory list drafts wait in.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "pipelines/exchange/pipeline_file.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/set_once.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

class PipelinesStore;
struct Pipelines;

inline constexpr char kDraftGone[] = "That pipeline isn't waiting any more. Open it again.";
inline constexpr char kDraftsPoisoned[] = "drafts poisoned";
inline constexpr std::size_t kKeptDrafts = 4;

struct PendingDraft {
  std::string id;
  Workflow workflow;
  std::vector<Slot> slots;
  std::vector<std::string> notes;
  std::optional<std::string> template_id;
  std::optional<std::string> from_app;
  std::map<std::string, NodeLabels> feed_labels;  // by step id
};

struct TemplateOption {
  std::string id;
  std::string label;
  bool needs_own_client = false;
};

struct TemplateChoice {
  std::string label;  // "Email" or "Task tool"
  std::string current;
  std::vector<TemplateOption> options;
};

struct DraftGraph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  bool layout = false;
};

struct DraftSlotView {
  Slot slot;
  bool desktop = false;
};

// What the set-up sheet shows of a pending draft.
struct DraftView {
  std::string id;
  std::string name;
  std::uint64_t node_count = 0;
  std::vector<DraftSlotView> slots;
  std::vector<std::string> notes;
  std::optional<TemplateChoice> choice;
  std::optional<std::string> from_app;
  std::optional<DraftGraph> graph;
};

// The drafts waiting for the user, oldest first, under their own lock (never
// the store's); and what marks an AI app's proposal added once its draft is.
struct PendingDrafts {
  Guarded<std::vector<PendingDraft>> list;
  // Called with the draft id and the stored pipeline's name.
  SetOnce<std::function<void(std::string_view draft_id, std::string_view pipeline_name)>> proposal_added;
};

struct MailService {
  std::string_view id;
  std::string_view label;
  std::string_view provider_type;
  std::string_view account_type;
  std::string_view new_mail_trigger;
  std::optional<std::string_view> service_type;
  std::optional<std::string_view> service_port;
  std::optional<std::string_view> starred_trigger;
  bool needs_own_client = false;
};

struct TaskTool {
  std::string_view id;
  std::string_view label;
  std::string_view provider_type;
  std::string_view account_type;
  std::string_view link_action;
  std::string_view item_noun;
  std::string_view item_label;
  std::string_view quiet_trigger;
  std::string_view past_due_trigger;
  std::string_view done_trigger;
  std::string_view set_status_action;
  std::string_view comment_action;
  std::string_view container_key;
  std::string_view item_hint;
  std::string_view item_placeholder;
  std::string_view container_placeholder;
};

const std::array<MailService, 4>& mail_services();
const std::array<TaskTool, 6>& task_tools();

struct MailTemplate {
  std::string name;
  const MailService* service;
};
struct TaskTemplate {
  std::string name;
  const TaskTool* tool;
};
// A template id is "<template>" or "<template>:<service>"; none when the
// template or the service isn't one of the table's.
std::optional<MailTemplate> template_mail_service(std::string_view template_id);
std::optional<TaskTemplate> template_task_service(std::string_view template_id);
const TaskTool* template_push_service(std::string_view template_id);

// True when the user's own Google client can be used for pipelines; false
// also when the store can't be read.
bool has_own_google_client(PipelinesStore* store);

// The slot asks for a Telegram account and every step needing Telegram (at
// least one) is a phone notification: a desktop notice may stand in.
bool slot_allows_desktop(const std::vector<Node>& nodes, const Slot& slot, const nodes::NodeCatalogue& catalogue);

DraftView build_draft(Pipelines& pipelines, const PendingDraft& draft);
// Keeps at most four, dropping the oldest; a broken lock drops the draft.
void keep_recent_draft(Pipelines& pipelines, PendingDraft draft);
// Every draft with this id goes; nothing happens on a broken lock.
void remove_draft(Pipelines& pipelines, std::string_view draft_id);
// A copy of the first draft with this id; "drafts poisoned" or kDraftGone.
std::expected<PendingDraft, std::string> copy_draft(Pipelines& pipelines, std::string_view draft_id);

OrderedJson draft_json(const DraftView& view);
void write_draft_json(const DraftView& view, std::string& out);

}  // namespace vantrel
