// Reading text aloud with espeak-ng, and the voices it has. One text is
// spoken at a time in the whole program.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {
class Clock;
}

namespace vantrel::platform {

inline constexpr std::size_t kSpeechMaxChars = 2000;
inline constexpr std::size_t kVoiceNameMaxBytes = 200;
inline constexpr std::chrono::seconds kSpeechLimit{180};
inline constexpr std::chrono::seconds kVoiceListLimit{10};
inline constexpr char kEspeakProgram[] = "/usr/bin/espeak-ng";

inline constexpr char kNothingToSay[] = "there's nothing to say";
inline constexpr char kVoiceNameInvalid[] = "that voice name isn't valid";
inline constexpr char kVoiceNotInstalled[] =
    "the voice “{}” isn't installed on this computer: choose another in Talk's settings";
inline constexpr char kVoiceNotStarted[] = "couldn't start the voice: {}";
inline constexpr char kVoiceNotFollowed[] = "couldn't follow the voice: {}";
inline constexpr char kVoiceCouldNotSpeak[] = "the voice “{}” couldn't speak (is it still installed?)";
inline constexpr char kSystemCouldNotSpeak[] = "the system couldn't speak the text";
inline constexpr char kSpeechTookTooLong[] = "speaking took too long and was stopped";
inline constexpr char kVoicesNotListed[] = "couldn't list the voices";
inline constexpr char kVoicesNotStarted[] = "couldn't list the voices: {}";

// One voice of `espeak-ng --voices`: its name with underscores read as
// spaces ("English (America)"), its language as printed ("en-us"), and the
// voice file it names, which is how it is asked for.
struct Voice {
  std::string name;
  std::string language;
  std::string file;
  friend bool operator==(const Voice&, const Voice&) = default;
};

enum class SpeechRate { slower, normal, faster };
// "slower" and "faster" exactly; anything else is normal.
SpeechRate speech_rate_from(std::string_view word);

// White space runs made single spaces, blank lines dropped, at most 2,000
// characters (cut at a space in the second half when there is one).
std::string prepare_speech_text(std::string_view text);

// One line of `espeak-ng --voices`; none for the heading and for lines that
// don't have its columns.
std::optional<Voice> parse_voice_line(std::string_view line);

class Speech {
 public:
  virtual ~Speech() = default;
  // Blocks until the text was spoken; an empty voice is the system's own.
  virtual std::expected<void, std::string> speak(std::string_view text, std::string_view voice,
                                                 SpeechRate rate) = 0;
  virtual std::expected<std::vector<Voice>, std::string> list_voices() = 0;
};

struct EspeakOptions {
  std::filesystem::path program = kEspeakProgram;
  // Tests: the speech goes into this WAV file instead of the sound card.
  std::optional<std::filesystem::path> wav_file;
};

// The time limits are counted on `clock`.
std::shared_ptr<Speech> espeak_speech(std::shared_ptr<Clock> clock, EspeakOptions options = {});

}  // namespace vantrel::platform
