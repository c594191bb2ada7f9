// Steps that tell the user something on this computer: a desktop
// notification, a feed-window entry, a text read aloud and a short sound.
// Everything they show, say or play goes through the host.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kFeedTestNote[] = "Shows what it would add. No window opens while testing.";
inline constexpr char kSoundTestNote[] = "Test this node plays the sound, as a run does.";
inline constexpr char kNothingToSayStep[] =
    "there's nothing to say: none of the fields in What to say came with the input";
inline constexpr char kSoundSkippedRecently[] = "skipped: this step played {} s ago (one sound every {} s)";
inline constexpr std::uint64_t kSoundGapMs = 2000;
inline constexpr char kThisComputerSuffix[] = " (this computer)";

std::expected<StepOutput, StepError> run_notify_desktop(RunContext& context, const Json& settings,
                                                        const Json& input);
std::expected<StepOutput, StepError> run_notify_feed(RunContext& context, const Json& settings, const Json& input);
std::optional<std::string> feed_test_note(const Json& settings, const Json& input);

// The first of the members that is a text not blank after trimming, trimmed.
std::optional<std::string> first_text_member(std::initializer_list<std::string_view> names, const Json& value);

std::expected<StepOutput, StepError> run_speak(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> run_sound(RunContext& context, const Json& settings, const Json& input);
std::optional<std::string> sound_test_note(const Json& settings, const Json& input);

// The forty values the sound setting offers, in order.
std::vector<std::string> sound_choices();
// The label of a sound setting: "Chime", "Alarm clock (this computer)",
// "Basso (this computer)"; the empty text and other texts unchanged.
std::string parse_sound_name(std::string_view name);

}  // namespace vantrel::nodes
