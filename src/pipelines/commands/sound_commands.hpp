// The sound and voice commands of the Play a sound and Talk steps' settings:
// list and try the sounds, list the voices and hear one, and mute the steps'
// sounds. Playing and speaking block, so each runs as an asynchronous command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/speech.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kVoicePreviewDefault[] = "This is how Vantrel will sound.";
inline constexpr char kVoicePreview[] = "This is {}.";

// Sorted by their lowercase names; a name equal to the one kept before it goes.
std::vector<platform::Voice> voices_for_choosing(std::vector<platform::Voice> voices);
// "This is English." for "English (America)"; the default for a blank voice.
std::string voice_preview_text(std::string_view voice);

void bind_sound_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
