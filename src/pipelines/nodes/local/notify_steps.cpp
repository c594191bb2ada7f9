/*
 * Runs the steps that tell the user something: a desktop notification, a feed entry, spoken text
 * or a sound. Each run function reads its settings, falls back to a default or to the input where
 * a setting is blank or unknown, and then hands the result to the pipeline host. The notification,
 * feed and speech steps answer a dry run with what they would have done, before calling the host
 * to do it. The sound step first asks a process-wide table, guarded by a mutex, whether the same
 * step played too recently. The last functions list the sounds on offer and turn a stored sound
 * name into a label.
 */
#include "pipelines/nodes/local/notify_steps.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/safe_link.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/local/feed_settings.hpp"
#include "platform/sound.hpp"
#include "platform/speech.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kFeedFallbackLines = 6;
// Whole numbers this large are times in milliseconds, not worth a line.
constexpr double kFeedTimeLikeNumber = 100'000'000'000.0;
// A threshold for clearing out old turns, not a hard limit: entries still inside their gap are
// kept even above it.
constexpr std::size_t kSoundTurnsKept = 1000;

std::string notify_text_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool is_time_like(const Json& value) {
  // The unsigned test comes first because the JSON library also counts unsigned numbers as
  // integers. As an example, 1'700'000'000'000 is treated as a time, while 4200 is not.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 100'000'000'000ull;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 100'000'000'000ll;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // A float counts as a time only when it has no fractional part.
    return number == static_cast<double>(static_cast<std::int64_t>(number)) && number >= kFeedTimeLikeNumber;
  }
  return false;
}

// What an entry shows when the step names nothing: a heading and who it is
// from, else a few lines of the input's members, else the input as JSON.
std::string feed_text_from_input(const Json& input) {
  // Both pieces come back trimmed, so a subject "Invoice" with a from of "Ann" gives "Invoice" and
  // "Ann" on two lines. The sender is looked up only once a heading was found.
  if (auto heading = first_text_member({"subject", "title", "name", "summary", "text"}, input)) {
    if (auto who = first_text_member({"from", "fromName", "sender"}, input)) return *heading + "\n" + *who;
    return *heading;
  }
  // Arrays, plain strings, numbers and null have no members to list, so they are shown as JSON.
  if (!input.is_object()) return input.dump();
  std::vector<std::string> lines;
  for (const auto& [name, value] : input.items()) {
    if (lines.size() == kFeedFallbackLines) break;
    // Skipped times don't use up one of the six lines, because the limit counts the lines kept.
    if (is_time_like(value)) continue;
    // Strings are written bare, since dump would add quotes and escapes; other values, nested ones
    // included, appear as JSON.
    lines.push_back(fmt::format("{}: {}", name, value.is_string() ? value.get<std::string>() : value.dump()));
  }
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// A filled-in "open" setting takes over completely: if its template renders to blank, the entry
// has no link, and the input's own link members aren't tried. Whichever source is used, the text
// has to get through parse_safe_link.
std::optional<std::string> feed_link(const Json& settings, const Json& input) {
  const std::string open = notify_text_setting(settings, "open");
  if (!trim_unicode_space(open).empty()) {
    const std::string rendered = render_template(open, input);
    const std::string_view trimmed = trim_unicode_space(rendered);
    if (trimmed.empty()) return std::nullopt;
    return parse_safe_link(trimmed);
  }
  // Only the first member that holds a link counts.
  auto found = first_text_member({"link", "url", "postUrl", "permalink", "fileUrl", "compareUrl"}, input);
  if (!found) return std::nullopt;
  return parse_safe_link(*found);
}

// Gives the steps an object they can add their own members to; input of another kind is replaced
// by an empty one.
Json notify_input_object(const Json& input) { return input.is_object() ? input : Json::object(); }

Json link_or_null(const std::optional<std::string>& link) { return link ? Json(*link) : Json(); }

// When each sound step last played, by "<pipeline id>/<node id>".
class SoundTurns {
 public:
  // How long ago the step played when that was under the gap; otherwise
  // takes the turn (a failed or muted play still counts) and answers none.
  std::optional<std::uint64_t> take(const std::string& key, std::uint64_t now) {
    // Held for the lookup and the update together, so two runs of the same step can't both take
    // the turn.
    std::lock_guard lock(mutex_);
    if (auto found = played_.find(key); found != played_.end()) {
      const std::uint64_t since = now > found->second ? now - found->second : 0;
      // Leaves the stored time as it was, so the gap runs from the last turn taken and repeated
      // tries don't extend it.
      if (since < kSoundGapMs) return since;
    }
    if (played_.size() > kSoundTurnsKept) {
      // Removes only entries whose gap is over, which would no longer hold back a play, so
      // dropping them changes no answer. The first comparison keeps the unsigned subtraction from
      // wrapping when the clock has moved back.
      std::erase_if(played_, [now](const auto& entry) { return now >= entry.second && now - entry.second >= kSoundGapMs; });
    }
    played_[key] = now;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> played_;
};

// One table for the whole process, built on first use, so the gap holds across separate runs of a
// pipeline.
SoundTurns& sound_turns() {
  static SoundTurns turns;
  return turns;
}

// Whether the value a placeholder stands for would be heard.
bool says_something(const std::optional<Json>& value) {
  // Null is ruled out first because its dump is the word "null", which would count as something to
  // say. Zero and false do count, as "0" and "false".
  if (!value || value->is_null()) return false;
  if (value->is_string()) return !trim_unicode_space(value->get_ref<const std::string&>()).empty();
  return !trim_unicode_space(value->dump()).empty();
}

}  // namespace

// The order of names decides, not the order of members in the object. Members that are missing,
// not strings or blank are passed over, and the text returned is a trimmed copy.
std::optional<std::string> first_text_member(std::initializer_list<std::string_view> names, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    const Json* member = find_member(value, name);
    if (!member || !member->is_string()) continue;
    const std::string_view trimmed = trim_unicode_space(member->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::expected<StepOutput, StepError> run_notify_desktop(RunContext& context, const Json& settings,
                                                        const Json& input) {
  std::string title = render_template(notify_text_setting(settings, "title"), input);
  std::string body = render_template(notify_text_setting(settings, "body"), input);
  // Returns before the host is needed, so a dry run also works without one. The texts are moved
  // out here, which is fine only because this branch ends the function.
  if (context.dry_run) {
    return StepOutput{StepOutput::Output{
        Json{{"dryRun", true}, {"wouldShow", Json{{"title", std::move(title)}, {"body", std::move(body)}}}}}};
  }
  if (!context.host) return std::unexpected(StepError{std::nullopt, kNotificationsNotReady, true});
  if (auto shown = context.host->notify_desktop(title, body); !shown) {
    return std::unexpected(StepError{std::nullopt, std::move(shown.error()), true});
  }
  return StepOutput{StepOutput::Output{Json{{"shownAt", context.attempt_ms}}}};
}

std::expected<StepOutput, StepError> run_notify_feed(RunContext& context, const Json& settings, const Json& input) {
  const std::string text_template = notify_text_setting(settings, "text");
  // A blank template means the step names no text, so the entry is built from the input instead.
  const std::string text = trim_unicode_space(text_template).empty() ? feed_text_from_input(input)
                                                                       : render_template(text_template, input);
  const std::string feed = notify_text_setting(settings, "feed");
  const std::vector<std::string> tags = config_tag_ids(settings);
  const std::optional<std::string> link = feed_link(settings, input);

  if (context.dry_run) {
    // The settings hold ids, while a dry run shows names. Without a host the feed stays null and
    // the tag list empty, and an id that matches nothing is left out in the same way.
    const FeedNames names = context.host ? context.host->feed_state() : FeedNames{};
    Json feed_name;
    for (const auto& named : names.feeds) {
      if (!feed.empty() && named.value("id", "") == feed && named.contains("name")) feed_name = named["name"];
    }
    Json tag_names = Json::array();
    for (const auto& id : tags) {
      for (const auto& tag : names.tags) {
        if (tag.value("id", "") == id && tag.contains("name")) tag_names.push_back(tag["name"]);
      }
    }
    return StepOutput{StepOutput::Output{Json{
        {"dryRun", true},
        {"wouldAdd", Json{{"text", text}, {"feed", feed_name}, {"tags", tag_names}, {"link", link_or_null(link)}}}}}};
  }

  Json entry{{"text", text},
             {"title", notify_text_setting(settings, "title")},
             {"feed", feed},
             {"tags", tags},
             {"atMs", context.attempt_ms}};
  // The member is added only when there is a link, whereas the dry run writes null in its place.
  if (link) entry["link"] = *link;
  if (!context.host) return std::unexpected(StepError{std::nullopt, kFeedWindowsNotReady, true});
  const FeedRunInfo run{context.pipeline_id, "", context.trigger_node_id};
  if (auto added = context.host->show_in_feed(run, context.node_id, settings, input, entry); !added) {
    return std::unexpected(StepError{std::nullopt, std::move(added.error()), true});
  }
  // Passes the input's members on to the next step with the time added; an "addedAt" already in
  // the input is overwritten.
  Json output = notify_input_object(input);
  output["addedAt"] = context.attempt_ms;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::optional<std::string> feed_test_note(const Json&, const Json&) { return std::string(kFeedTestNote); }

std::expected<StepOutput, StepError> run_speak(RunContext& context, const Json& settings, const Json& input) {
  const std::string spoken_template = notify_text_setting(settings, "text");
  const std::vector<std::string> names = template_names(spoken_template);
  // A fixed text always has something to say; fields count only when one came.
  const bool nothing_came = !names.empty() && std::none_of(names.begin(), names.end(), [&](const std::string& name) {
                              return says_something(lookup_placeholder(input, name));
                            });
  const std::string spoken = platform::prepare_speech_text(render_template(spoken_template, input));
  const std::string voice(trim_unicode_space(notify_text_setting(settings, "voice")));
  const std::string speed_setting = notify_text_setting(settings, "speed");
  // Anything but the two known speeds, a missing setting included, becomes "normal".
  const std::string speed = speed_setting == "slower" || speed_setting == "faster" ? speed_setting : "normal";
  const bool nothing_to_say = nothing_came || spoken.empty();

  if (context.dry_run) {
    Json out{{"dryRun", true}, {"wouldSay", Json{{"text", spoken}, {"voice", voice}, {"speed", speed}}}};
    // A dry run reports that the step would stop instead of failing, and still shows the prepared
    // text.
    if (nothing_to_say) out["wouldStop"] = kNothingToSayStep;
    return StepOutput{StepOutput::Output{std::move(out)}};
  }
  if (nothing_to_say) return std::unexpected(step_problem(kNothingToSayStep));
  if (!context.host) return std::unexpected(step_problem(kSpeechNotReady));
  if (auto said = context.host->speak(spoken, voice, speed); !said) {
    return std::unexpected(step_problem(std::move(said.error())));
  }
  return StepOutput{StepOutput::Output{Json{{"spokenAt", context.attempt_ms}, {"spokenChars", scalar_count(spoken)}}}};
}

std::expected<StepOutput, StepError> run_sound(RunContext& context, const Json& settings, const Json& input) {
  std::string sound = notify_text_setting(settings, "sound");
  if (sound.empty()) sound = "chime";
  const std::string volume_setting = notify_text_setting(settings, "volume");
  const std::string volume = volume_setting == "loud" || volume_setting == "quiet" ? volume_setting : "normal";
  Json output = notify_input_object(input);
  const std::uint64_t now = context.attempt_ms;

  // The turn is taken before the host is checked or the sound played, so an attempt that fails
  // below still starts the gap. The key joins pipeline and node, so two sound steps in one
  // pipeline don't hold each other back.
  if (auto since = sound_turns().take(context.pipeline_id + "/" + context.node_id, now)) {
    // Rounds up to whole seconds and shows at least 1: 2001 ms gives 3, and 0 ms gives 1.
    const std::uint64_t seconds = std::max<std::uint64_t>(1, (*since + 999) / 1000);
    output["soundSkipped"] = fmt::format(fmt::runtime(kSoundSkippedRecently), seconds, kSoundGapMs / 1000);
    return StepOutput{StepOutput::Output{std::move(output)}};
  }
  if (!context.host) return std::unexpected(step_problem(kSoundsNotReady));
  auto played = context.host->play_sound(sound, volume);
  if (!played) return std::unexpected(step_problem(std::move(played.error())));
  // There are two layers here: the outer one failing ends the step with an error, while an inner
  // text means the sound was skipped and the step still succeeds, passing that text on.
  if (*played) {
    output["soundSkipped"] = std::move(**played);
  } else {
    output["playedAt"] = now;
  }
  return StepOutput{StepOutput::Output{std::move(output)}};
}

std::optional<std::string> sound_test_note(const Json&, const Json&) { return std::string(kSoundTestNote); }

std::vector<std::string> sound_choices() {
  std::vector<std::string> choices;
  for (const auto& own : platform::own_sounds()) choices.emplace_back(own.name);
  // The prefix sets system sounds apart from the program's own, and parse_sound_name relies on it
  // to tell them apart again.
  for (const auto& theme : platform::theme_sounds()) choices.push_back(platform::kSystemSoundPrefix + std::string(theme.name));
  for (std::string_view name : platform::windows_sound_names()) {
    choices.push_back(platform::kSystemSoundPrefix + std::string(name));
  }
  return choices;
}

std::string parse_sound_name(std::string_view name) {
  for (const auto& own : platform::own_sounds()) {
    if (own.name == name) return std::string(own.label);
  }
  const std::string_view prefix = platform::kSystemSoundPrefix;
  // The name has to be longer than the prefix, so a bare prefix falls through and is returned as
  // it stands.
  if (name.size() > prefix.size() && name.starts_with(prefix)) {
    const std::string_view rest = name.substr(prefix.size());
    for (const auto& theme : platform::theme_sounds()) {
      if (theme.name == rest) return std::string(theme.label) + kThisComputerSuffix;
    }
    // Reached by names with no theme label, such as those from windows_sound_names, which are
    // shown under their own name.
    return std::string(rest) + kThisComputerSuffix;
  }
  return std::string(name);
}

}  // namespace vantrel::nodes
