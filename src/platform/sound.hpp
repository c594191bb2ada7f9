// Short sounds: Vantrel's own eight WAV files and the freedesktop sound
// theme's, played by the running sound server's player (pw-play or paplay),
// or by aplay without one. One sound plays at a time in the whole program.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {
class Clock;
}

namespace vantrel::platform {

inline constexpr std::chrono::seconds kSoundLimit{10};
inline constexpr char kSoundTheme[] = "/usr/share/sounds/freedesktop/stereo";
inline constexpr char kSoundsFolder[] = "sounds";
inline constexpr char kSystemSoundPrefix[] = "system:";

inline constexpr char kSoundNotHere[] = "this computer doesn't have the sound “{}”";
inline constexpr char kSoundOfOtherSystem[] = "“{}” is a sound on {}, not on this computer: choose another";
inline constexpr char kNotAComputerSound[] = "“{}” isn't one of this computer's sounds: choose another";
inline constexpr char kOwnSoundMissing[] = "Vantrel's sound “{}” is missing from its folder";
inline constexpr char kNotAVantrelSound[] = "“{}” isn't one of Vantrel's sounds: choose another";
inline constexpr char kSoundNotStarted[] = "couldn't start the sound: {}";
inline constexpr char kSoundNotFollowed[] = "couldn't follow the sound: {}";
inline constexpr char kSoundNotPlayed[] = "the sound couldn't be played";
inline constexpr char kSoundTookTooLong[] = "the sound took too long and was stopped";

struct NamedSound {
  std::string_view name;
  std::string_view label;
};
// chime … tick, each in "<name>.wav" of the sound folder.
std::span<const NamedSound> own_sounds();
// The theme's fourteen, each "<name>.oga" under the theme folder, with the
// label the user reads ("Alarm clock").
std::span<const NamedSound> theme_sounds();
// Sounds of other computers: known, kept in pipelines made there, never played here.
std::span<const std::string_view> macos_sound_names();
std::span<const std::string_view> windows_sound_names();

enum class SoundVolume { quiet, normal, loud };
// "quiet" and "loud" exactly; anything else is normal.
SoundVolume sound_volume_from(std::string_view word);

// The first of <program dir>/sounds and <program dir>/../share/vantrel/sounds
// whose chime.wav is a regular file.
std::optional<std::filesystem::path> find_sound_folder(const std::filesystem::path& program_dir);

// The theme file of a name (without "system:"), or the sentence that says
// why it can't be played here.
std::expected<std::filesystem::path, std::string> system_sound_path(const std::filesystem::path& theme,
                                                                    std::string_view name);

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Blocks while it plays. `name` is an own sound or "system:" and a theme name.
  virtual std::expected<void, std::string> play(std::string_view name, SoundVolume volume) = 0;
  virtual std::expected<std::filesystem::path, std::string> system_sound(std::string_view name) = 0;
};

struct SoundPlayerOptions {
  // None: every own sound is missing.
  std::optional<std::filesystem::path> folder;
  std::filesystem::path theme = kSoundTheme;
  // Where the sound servers' sockets are; none reads XDG_RUNTIME_DIR at each play.
  std::optional<std::filesystem::path> runtime_dir;
  std::filesystem::path pw_play = "/usr/bin/pw-play";
  std::filesystem::path paplay = "/usr/bin/paplay";
  std::filesystem::path aplay = "/usr/bin/aplay";
  // Put before the file when aplay plays (tests: "-D", "null").
  std::vector<std::string> aplay_args;
};

// The time limit is counted on `clock`.
std::shared_ptr<SoundPlayer> system_sound_player(std::shared_ptr<Clock> clock, SoundPlayerOptions options = {});

}  // namespace vantrel::platform
