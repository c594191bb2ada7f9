// Scripted task services for the follow-up and status-move engines: a
// FollowupSource and a StatusTarget that answer from plain members and count
// what they were asked, and a way to put them in front of the services'
// table so the kinds' own operations find them by service id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"

namespace vantrel::testing {

class ScriptedFollowupSource final : public nodes::FollowupSource {
 public:
  std::string id = "todoist";
  std::string display = "Todoist";
  std::vector<nodes::FollowupItem> open;
  std::map<std::string, nodes::FollowupItem> by_ref;  // a ref not here answers 404
  std::map<std::string, std::vector<nodes::FollowupComment>> comments;  // by item id, newest first
  std::vector<nodes::FollowupItem> done;  // done_since answers those done at or after the time
  std::optional<nodes::HttpError> failure;  // every service call fails with it while set
  std::string user = "me";
  std::size_t max_open = 150;
  std::uint32_t min_poll = 30;
  Json people = Json::object();

  // Every service call, by operation name.
  mutable std::vector<std::string> asked;
  mutable std::vector<std::set<std::string>> comment_leave_outs;

  std::string service_id() const override { return id; }
  std::string display_name() const override { return display; }
  nodes::SourceAnswer<std::vector<nodes::FollowupItem>> open_items(PipelineHost&, std::string_view,
                                                                   const Json&) const override;
  nodes::SourceAnswer<nodes::FollowupItem> item_by_ref(PipelineHost&, std::string_view,
                                                       std::string_view ref) const override;
  nodes::SourceAnswer<std::optional<nodes::FollowupComment>> last_comment(
      PipelineHost&, std::string_view, const nodes::FollowupItem& item,
      const std::set<std::string>& leave_out) const override;
  nodes::SourceAnswer<std::vector<nodes::FollowupItem>> done_since(PipelineHost&, std::string_view, const Json&,
                                                                   std::int64_t since) const override;
  std::size_t max_open_items() const override { return max_open; }
  std::uint32_t min_poll_minutes() const override { return min_poll; }
  // Jira's rule: "sprint" when one is chosen, else "project".
  std::string scope_noun(const Json& settings) const override;
  Json people_setting(const Json&) const override { return people; }
  nodes::SourceAnswer<std::string> current_user(PipelineHost&, std::string_view) const override;

 private:
  bool fails(std::string operation) const;
};

class ScriptedStatusTarget final : public nodes::StatusTarget {
 public:
  std::string id = "todoist";
  std::string noun = "task";
  std::vector<nodes::StatusEntry> statuses;
  // What current_status answers, in turn; the last one repeats.
  std::vector<nodes::StatusEntry> current;
  std::optional<std::string> link;                 // fetch_item's link
  std::optional<std::string> step_link;            // item_link's
  std::optional<std::string> elsewhere_why;        // same_container_check's answer
  std::optional<nodes::HttpError> container_failure;
  std::optional<nodes::HttpError> move_failure;

  mutable std::vector<std::string> asked;
  mutable std::vector<std::string> moved_to;  // keys

  std::string service_id() const override { return id; }
  std::string item_noun() const override { return noun; }
  nodes::TargetAnswer<std::vector<nodes::StatusEntry>> container_check(PipelineHost&, std::string_view,
                                                                       const Json&) const override;
  nodes::TargetAnswer<nodes::StatusEntry> current_status(PipelineHost&, std::string_view, std::string_view,
                                                         const Json&) const override;
  nodes::TargetAnswer<void> move_to(PipelineHost&, std::string_view, std::string_view, const Json&,
                                    const nodes::StatusEntry& target) const override;
  // The "task" setting, else the input's "id"; neither is a problem.
  std::expected<std::string, nodes::StepError> item_from_input(const Json& settings,
                                                               const Json& input) const override;
  nodes::TargetAnswer<std::optional<std::string>> same_container_check(PipelineHost&, std::string_view,
                                                                       std::string_view, const Json&,
                                                                       const nodes::StatusEntry&,
                                                                       const nodes::StatusEntry&) const override;
  nodes::TargetAnswer<nodes::FetchedStatusItem> fetch_item(PipelineHost&, std::string_view, std::string_view,
                                                           const Json&) const override;
  std::optional<std::string> item_link(std::string_view, const Json&, const Json&) const override {
    return step_link;
  }

 private:
  mutable std::size_t reads_ = 0;
  nodes::StatusEntry next_current() const;
};

// A service's failure as a test scripts it.
nodes::HttpError http_error(std::uint16_t status, std::string message, std::optional<std::uint64_t> wait = std::nullopt);

// While one lives, the kinds' operations find `source` (or `target`) under its service id.
class UseFollowupSource {
 public:
  explicit UseFollowupSource(const ScriptedFollowupSource& source);
  ~UseFollowupSource();
  UseFollowupSource(const UseFollowupSource&) = delete;
  UseFollowupSource& operator=(const UseFollowupSource&) = delete;

 private:
  std::string id_;
};

class UseStatusTarget {
 public:
  explicit UseStatusTarget(const ScriptedStatusTarget& target);
  ~UseStatusTarget();
  UseStatusTarget(const UseStatusTarget&) = delete;
  UseStatusTarget& operator=(const UseStatusTarget&) = delete;

 private:
  std::string id_;
};

}  // namespace vantrel::testing
