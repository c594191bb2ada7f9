// What keeps secrets and private text out of stored run history, and what
// keeps private data from leaving the computer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vantrel {

struct LoopGuard;
struct RunRecord;
namespace nodes {
struct NodeCatalogue;
struct NodeSpec;
}  // namespace nodes

inline constexpr char kNotSentIntro[] = "Not sent: the input holds {} ({}).";
inline constexpr char kLocalAiWaitedTooLong[] = "Waited more than 24 hours for the local AI";

// Members whose folded name holds "password", "token" and the like.
bool is_secret_name(std::string_view name);
bool is_private_text_name(std::string_view name);

Json hide_secrets(const Json& value, const std::vector<std::string>& hidden);
std::pair<std::string, Json> hide_secret_member(std::string_view name, const Json& value,
                                                const std::vector<std::string>& hidden);
Json hide_private_text(const Json& value);
std::pair<std::string, Json> hide_private_member(std::string_view name, const Json& value);

// A step value as history keeps it.
Json stored_step_value(const Json& value, const std::vector<std::string>& hidden, bool private_run);
// A step's error or retry note as history keeps it: the run's hidden texts masked.
std::string stored_step_text(std::string_view text, const std::vector<std::string>& hidden);

// Why a step that sends data out may not get this input, or nothing.
std::optional<std::string> private_data_refusal(std::uint8_t input_marks);
// The marks a step's output carries: its input's, and what its kind adds
// unless the output says the data stayed out.
std::uint8_t output_marks(const nodes::NodeSpec* kind, std::uint8_t input_marks, const Json& output);

void collect_long_texts(const Json& value, std::set<std::string>& texts);
// Remembers, for the loop guard, the texts a finished run's actions wrote.
void note_written_texts(LoopGuard& guard, const nodes::NodeCatalogue& catalogue, const RunRecord& run,
                        std::uint64_t now_ms);

}  // namespace vantrel
