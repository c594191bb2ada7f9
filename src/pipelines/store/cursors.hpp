// The cursors table: where triggers got to, what steps keep between runs, a
// few switches and the note on a pipeline switched off for starting itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/store/sqlite.hpp"

namespace vantrel {

class PipelinesStore;

inline constexpr char kLoopSwitchOffTitle[] = "Vantrel switched a pipeline off";
inline constexpr char kLoopSwitchOffText[] = "“{}” kept starting itself. Open it to see why.";

// The caller holds the store lock. No value removes the key.
sql::Status put_cursor(sql::Database& db, std::string_view key, const std::optional<std::string>& value,
                       std::uint64_t now_ms);
std::expected<std::optional<std::string>, std::string> get_cursor(sql::Database& db, std::string_view key);

// "looped/<pipeline id>/why"
std::string loop_note_key(std::string_view pipeline_id);

// Every key that holds the pipeline id as a whole segment (its triggers'
// places and its loop note). Ids are matched as plain text: an id read from an
// imported file can hold pattern characters.
sql::Status delete_pipeline_cursors(sql::Database& db, std::string_view pipeline_id);
// The places of one step: keys ending "/<pipeline>/<node>" or continuing below
// it, except the mail auto-reply and connection-trigger families.
sql::Status clear_node_cursors(sql::Database& db, std::string_view pipeline_id, std::string_view node_id);
// The same for each step in order; the first failure ends it, the steps
// before it staying cleared.
sql::Status clear_trigger_memory(sql::Database& db, std::string_view pipeline_id,
                                 const std::vector<std::string>& step_ids);
// False for the follow-up, due-soon, starting-soon, new-push and
// new-error-kind triggers, whose memory is what they watch over time.
bool forgets_memory_on_switch_on(std::string_view type_id);

// Copies a trigger's cursors from its old sign-in signature to its new one,
// never overwriting; takes the store lock itself and reports only on stderr.
void carry_trigger_state(PipelinesStore& store, std::string_view scope, std::string_view old_signature,
                         std::string_view new_signature);

// What switching off a looping pipeline does after it is saved.
struct LoopSwitchOffHooks {
  std::function<void()> reschedule;
  std::function<void(std::string_view payload)> emit_changed;  // "pipelines_changed"
  std::function<void(std::string_view title, std::string_view text)> notify;
};

// Saves the pipeline switched off with the note as its loop note, then
// reschedules, announces and notifies. Any failure ends it silently.
void switch_off_looping_pipeline(PipelinesStore& store, std::string_view pipeline_id, std::string_view note,
                                 std::uint64_t now_ms, const LoopSwitchOffHooks& hooks);

}  // namespace vantrel
