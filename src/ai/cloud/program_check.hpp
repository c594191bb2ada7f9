// The program check: four fixed questions about a running program, asked of
// a cloud model with the monitor's facts about it (its place on disk as a
// coarse class, never the path) after the same preview as the cloud chat.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/ai_settings.hpp"
#include "ai/cloud/prepared_requests.hpp"
#include "ai/descriptions.hpp"
#include "base/json.hpp"

namespace vantrel::collectors {
struct LatestSnapshot;
}
namespace vantrel::history {
struct History;
}

namespace vantrel::ai {

struct Ai;

inline constexpr char kUnknownQuestion[] = "unknown question";

struct CheckQuestion {
  std::string_view id;
  std::string_view text;
};
std::span<const CheckQuestion> check_questions();
RawJson cloud_check_questions();

std::string_view program_check_system_prompt();

// Where the program lives, as a class of folder; the path and home are
// compared in ASCII lower case and the first matching rule wins.
std::string location_class(std::string_view path, const std::optional<std::string>& home);

// HOME, when it is set and valid UTF-8.
std::optional<std::string> home_from_environment();
// The passwd entry's home folder of this user, for when HOME gives none.
std::optional<std::string> home_folder_fallback();
// Whether the path starts with the folder (trailing "/" cut), "/" and `sub`.
bool path_under_folder(std::string_view path, std::string_view folder, std::string_view sub);
// The local description's opinion as the check shows it.
Json description_check_facts(const Description& description);

std::expected<CloudPrepareAnswer, std::string> cloud_check_prepare(Ai& ai, collectors::LatestSnapshot& latest,
                                                                   history::History& history, const Subject& subject,
                                                                   std::string_view question_id,
                                                                   std::optional<CloudProvider> provider,
                                                                   std::uint64_t now_ms);

}  // namespace vantrel::ai
