/*
 * Runs espeak-ng as a child process, once for a text to speak and once for a listing of its
 * voices. A request to speak has its text tidied and a named voice looked up in a fresh listing
 * before the program-wide lock is taken; the text then goes to the child through its standard
 * input. Both kinds of run end in the same polling wait, which turns an exit, a failure or a
 * timeout into a result. Listing doesn't take the lock, so voices can be listed while a text is
 * being read.
 */
#include "platform/speech.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/helper_process.hpp"

namespace vantrel::platform {
namespace {

constexpr std::chrono::milliseconds kSpeechPoll{50};
constexpr std::size_t kSpeechErrorBytes = 4096;
constexpr std::size_t kVoiceListBytes = 1 << 20;

// One text at a time in the whole program; a second speech waits its turn.
std::mutex& speech_lock() {
  static std::mutex lock;
  return lock;
}

// Covers the characters below the space, delete, and 128 to 159; a name holding one is refused
// before a program is started.
bool is_voice_control_char(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Splits on spaces, tabs and carriage returns, and runs of them give no empty tokens. The tokens
// are views into `line`, so its text must outlive them.
std::vector<std::string_view> voice_line_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// Follows a started espeak-ng until it ends or `limit` passes on `clock`.
std::expected<void, std::string> wait_speech(HelperProcess& child, std::chrono::seconds limit,
                                             std::string_view voice, Clock& clock) {
  // The limit counts from here: time spent waiting for the lock or handing over the text isn't
  // part of it.
  const auto start = clock.monotonic();
  while (true) {
    auto ended = child.poll_exit();
    if (!ended) return std::unexpected(fmt::format(fmt::runtime(kVoiceNotFollowed), ended.error()));
    if (*ended) {
      if (exited_cleanly(**ended)) return {};
      const std::string said = read_to_end(child.errors().get(), kSpeechErrorBytes);
      diag("pipelines", "speech failed: " + std::string(trim_unicode_space(to_valid_utf8(said))));
      if (voice.empty()) return std::unexpected(std::string(kSystemCouldNotSpeak));
      return std::unexpected(fmt::format(fmt::runtime(kVoiceCouldNotSpeak), voice));
    }
    // Whole seconds are compared, rounded down: with a limit of 180, 179.9 s counts as 179 and
    // goes on, while 180.0 s stops the child.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - start) < limit) {
      clock.sleep_for(kSpeechPoll);
      continue;
    }
    child.kill_and_reap();
    return std::unexpected(std::string(kSpeechTookTooLong));
  }
}

class EspeakSpeech final : public Speech {
 public:
  EspeakSpeech(std::shared_ptr<Clock> clock, EspeakOptions options)
      : clock_(std::move(clock)), options_(std::move(options)) {}

  std::expected<void, std::string> speak(std::string_view text, std::string_view voice, SpeechRate rate) override {
    const std::string prepared = prepare_speech_text(text);
    if (trim_unicode_space(prepared).empty()) return std::unexpected(std::string(kNothingToSay));
    if (voice.size() > kVoiceNameMaxBytes) return std::unexpected(std::string(kVoiceNameInvalid));
    // Checked before trimming, so a tab or line break at either end of the name is refused, not
    // trimmed away.
    const std::u32string scalars = utf8_scalars(voice);
    if (std::any_of(scalars.begin(), scalars.end(), is_voice_control_char)) {
      return std::unexpected(std::string(kVoiceNameInvalid));
    }
    // A name made of spaces becomes empty here and, like an empty one, leads to no listing and no
    // -v argument.
    const std::string name(trim_unicode_space(voice));
    std::vector<std::string> argv{options_.program.string()};
    if (!name.empty()) {
      auto voices = list_voices();
      if (!voices) return std::unexpected(std::move(voices.error()));
      auto found = std::find_if(voices->begin(), voices->end(), [&](const Voice& v) { return v.name == name; });
      if (found == voices->end()) return std::unexpected(fmt::format(fmt::runtime(kVoiceNotInstalled), name));
      // The file, not the name: a name printed with underscores may hold real ones.
      argv.insert(argv.end(), {"-v", found->file});
    }
    // The normal rate adds no argument and leaves the speed to the program.
    if (rate == SpeechRate::slower) argv.insert(argv.end(), {"-s", "140"});
    if (rate == SpeechRate::faster) argv.insert(argv.end(), {"-s", "240"});
    if (options_.wav_file) argv.insert(argv.end(), {"-w", options_.wav_file->string()});
    argv.push_back("--stdin");

    // Taken after the listing, so a slow listing doesn't keep other speech waiting, and held until
    // wait_speech returns.
    std::lock_guard turn(speech_lock());
    auto child = HelperProcess::start(argv, {.input = true, .output = false, .errors = true});
    if (!child) return std::unexpected(fmt::format(fmt::runtime(kVoiceNotStarted), child.error()));
    child->write_input_and_close(prepared);
    return wait_speech(*child, kSpeechLimit, name, *clock_);
  }

  std::expected<std::vector<Voice>, std::string> list_voices() override {
    auto child = HelperProcess::start({options_.program.string(), "--voices"},
                                      {.input = false, .output = true, .errors = false});
    if (!child) return std::unexpected(fmt::format(fmt::runtime(kVoicesNotStarted), child.error()));
    struct Listing {
      std::string text;
    };
    auto listing = std::make_shared<Listing>();
    // The output is drained while the wait below polls: a listing larger than the pipe holds would
    // otherwise block the program until its time ran out. The shared Listing lets a detached
    // reader finish after this method has returned.
    std::thread reader([listing, fd = std::move(child->output())]() mutable {
      listing->text = read_to_end(fd.get(), kVoiceListBytes);
    });
    if (!wait_speech(*child, kVoiceListLimit, {}, *clock_)) {
      reader.detach();  // it ends with the killed program's pipe
      return std::unexpected(std::string(kVoicesNotListed));
    }
    // The text may be touched only after the join; until then the reader may still be writing it.
    reader.join();
    std::vector<Voice> voices;
    std::string_view rest = listing->text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      // Without a further newline `end` is npos and substr takes the whole remainder, so an
      // unterminated last line still counts.
      if (auto voice = parse_voice_line(rest.substr(0, end))) voices.push_back(std::move(*voice));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return voices;
  }

 private:
  std::shared_ptr<Clock> clock_;
  EspeakOptions options_;
};

}  // namespace

SpeechRate speech_rate_from(std::string_view word) {
  if (word == "slower") return SpeechRate::slower;
  if (word == "faster") return SpeechRate::faster;
  return SpeechRate::normal;
}

std::string prepare_speech_text(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  // `start` may equal the size: an empty text, or the part after a final newline, gives one empty
  // line, which is dropped below.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    std::string piece;
    for (char32_t c : utf8_scalars(text.substr(start, end - start))) {
      if (!is_unicode_space(c)) {
        piece += scalars_utf8(std::u32string_view(&c, 1));
        continue;
      }
      if (piece.empty()) continue;
      if (!line.empty()) line += ' ';
      // The exchange hands the word over and empties `piece` for the next one. "  a   b " followed
      // by a blank line and " c" comes out as "a b", a newline and "c".
      line += std::exchange(piece, {});
    }
    if (!piece.empty()) line += (line.empty() ? "" : " ") + piece;
    if (!line.empty()) joined += (joined.empty() ? "" : "\n") + line;
    start = end + 1;
  }
  const std::u32string scalars = utf8_scalars(joined);
  if (scalars.size() <= kSpeechMaxChars) return joined;
  // Cut by scalars rather than bytes, so no UTF-8 sequence is split.
  std::string first = scalars_utf8(std::u32string_view(scalars).substr(0, kSpeechMaxChars));
  const std::size_t space = first.find_last_of(" \n");
  // In plain ASCII, a last space at index 1990 ends the text there; a last space at 500 would lose
  // too much, so all 2000 characters stay even if a word is split.
  if (space != std::string::npos && space >= 1001) first.resize(space);
  return first;
}

// "5 en-us --/M English_(America) gmw/en-US" gives the name "English (America)", the language
// "en-us" and the file "gmw/en-US". The heading fails the digit test on its first column. Columns
// after the fifth are ignored.
std::optional<Voice> parse_voice_line(std::string_view line) {
  const auto tokens = voice_line_tokens(line);
  if (tokens.size() < 5) return std::nullopt;
  if (!std::all_of(tokens[0].begin(), tokens[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (tokens[2].find('/') == std::string_view::npos) return std::nullopt;
  std::string name(tokens[3]);
  std::replace(name.begin(), name.end(), '_', ' ');
  name = std::string(trim_unicode_space(name));
  if (name.empty()) return std::nullopt;
  return Voice{std::move(name), std::string(tokens[1]), std::string(tokens[4])};
}

std::shared_ptr<Speech> espeak_speech(std::shared_ptr<Clock> clock, EspeakOptions options) {
  return std::make_shared<EspeakSpeech>(std::move(clock), std::move(options));
}

}  // namespace vantrel::platform
