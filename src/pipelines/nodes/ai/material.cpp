/*
 * Turns a step's input into plain text for a prompt. The shape of the input is told by which
 * members it has, and pushes and comments have writers of their own, while other known shapes are
 * written in place and the rest becomes JSON. The small readers at the top give an empty or null
 * result for missing or wrongly typed members, so the writers needn't check each one. The finished
 * text is cut to the limit and then cleared of closing material tags.
 */
#include "pipelines/nodes/ai/material.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace vantrel::nodes {
namespace {

bool has(const Json& input, std::string_view key) { return input.contains(key); }

// The member, or null when it is missing.
const Json& member(const Json& object, std::string_view key) {
  // Static, because the function returns a reference that must outlive the call. It also lets
  // lookups be nested: a missing outer member gives null, and looking inside null gives null
  // again.
  static const Json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Empty means missing or not readable as a whole number, which lets callers tell an absent count
// from a real 0.
std::optional<std::uint64_t> whole_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return json_u64(*found);
}

// "2026-10-27T11:30:00Z" becomes "2026-10-27".
std::string date_cut(const std::string& text) {
  // Cuts only when an eleventh byte exists and doesn't continue a UTF-8 character, so the cut
  // can't split one. A plain "2026-10-27" has 10 bytes and comes back unchanged.
  if (text.size() >= 11 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) return text.substr(0, 10);
  return text;
}

std::string trimmed_text(std::string_view text) { return std::string(trim_unicode_space(text)); }

// True for commit trailer lines such as "Co-authored-by: Ann" or "Change-Id: I12", whose key has
// no space and, in lower case, ends in "-by" or is "change-id". "Fixes: #12" is not matched and
// stays in the material.
bool is_trailer(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string key(line.substr(0, colon));
  if (key.size() <= 2 || key.find(' ') != std::string::npos) return false;
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key.ends_with("-by") || key == "change-id";
}

// Gives at least one line, even for empty text, and push_material relies on that when it takes
// lines.front(). "a\r\nb" gives "a" and "b", and a final newline adds an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::vector<std::string> texts_of(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string push_material(const Json& input) {
  std::string out = fmt::format("Commits pushed to {} ({})", text_of(input, "repo"), text_of(input, "branch"));
  const Json& pushers_value = member(input, "pushers");
  auto pushers = texts_of(pushers_value);
  if (!pushers.empty()) out += " by " + fmt::format("{}", fmt::join(pushers, ", "));
  const Json& commits = member(input, "commits");
  if (commits.is_array() && !commits.empty()) {
    std::string first = date_cut(text_of(commits.front(), "at"));
    // Without a time on the first commit the dates are left out altogether. Commits of one day
    // read "on" that day, others "between" the first and last entries' days.
    if (!text_of(commits.front(), "at").empty()) {
      std::string last = date_cut(text_of(commits.back(), "at"));
      out += first == last ? " on " + first : " between " + first + " and " + last;
    }
  }
  out += ":\n";
  // Counts the commits really listed, for comparison with the push's own total below.
  std::size_t written = 0;
  if (commits.is_array()) {
    for (const auto& commit : commits) {
      auto lines = lines_of(text_of(commit, "message"));
      out += fmt::format("- {} ({}, {})\n", trimmed_text(lines.front()), text_of(commit, "author"),
                         date_cut(text_of(commit, "at")));
      // The first line is already in the bullet. The rest of the message is indented under it,
      // without blank lines and trailers, which would use up the limit.
      for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string line = trimmed_text(lines[i]);
        if (line.empty() || is_trailer(line)) continue;
        out += "  " + line + "\n";
      }
      ++written;
    }
  }
  // With 20 commits listed and a commitCount of 50, this writes "(The newest 20 of 50 commits.)".
  if (auto count = whole_of(input, "commitCount"); count && *count > written) {
    out += fmt::format("(The newest {} of {} commits.)\n", written, *count);
  }
  if (written == 0) out += "(GitHub couldn't list these commits.)\n";
  if (auto replaced = whole_of(input, "replaced"); replaced && *replaced > 0) {
    out += fmt::format("A force push replaced {} earlier commit{}.\n", *replaced, *replaced == 1 ? "" : "s");
  }
  if (std::string more = text_of(member(input, "more"), "text"); !more.empty()) out += more + "\n";
  const Json& files = member(input, "files");
  if (files.is_object()) {
    auto names = texts_of(member(files, "names"));
    if (!names.empty()) {
      auto number = [&](std::string_view key) { return whole_of(files, key).value_or(0); };
      // At most 30 names are written. With 40 names and "changed" at 45, the line lists 30 and
      // ends "and 15 more"; a missing "changed" reads as 0 and adds no such ending.
      std::size_t shown = std::min<std::size_t>(names.size(), 30);
      names.resize(shown);
      out += fmt::format("Changed files ({} changed; {} added, {} removed): {}", number("changed"), number("added"),
                         number("removed"), fmt::join(names, ", "));
      if (number("changed") > shown) out += fmt::format(" and {} more", number("changed") - shown);
      if (auto newest = whole_of(files, "fromNewest")) out += fmt::format(" (in the newest {} commits)", *newest);
      out += "\n";
    }
  }
  if (std::string diff = text_of(input, "diff"); !diff.empty()) {
    const std::size_t n = scalar_count(out);
    // The 60 leaves room for the heading and the closing note, 54 characters together, so that
    // material_text's own cut doesn't remove the note. With 500 characters written so far, 11,440
    // remain for the diff. The comparison comes first because the subtraction is unsigned and
    // would wrap.
    const std::size_t budget = kMaterialLimit > n + 60 ? kMaterialLimit - n - 60 : 0;
    out += "\nCode changes:\n";
    out += scalar_count(diff) <= budget ? diff : first_chars(diff, budget) + "\n(The rest of the code changes is cut.)";
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

std::string comment_material(const Json& input) {
  std::string out = "File: " + text_of(input, "fileName") + "\n";
  if (std::string quoted = text_of(input, "quoted"); !quoted.empty()) out += "Commented on: \"" + quoted + "\"\n";
  // For a reply, the outer author and text are the reply's, and the comment it answers sits under
  // "comment".
  if (text_of(input, "kind") == "reply") {
    const Json& comment = member(input, "comment");
    out += "Comment by " + text_of(comment, "author") + ": " + text_of(comment, "text") + "\n";
    out += "Reply by " + text_of(input, "author") + ": " + text_of(input, "text");
  } else {
    out += "Comment by " + text_of(input, "author") + ": " + text_of(input, "text");
  }
  return out;
}

// The first match wins, so the order matters: an input with "subject", "path" and "text" is
// written as an e-mail, not a file. The has tests accept a member of any type, even null, which
// then reads as empty text, while a transcript must be a string.
std::string shaped(const Json& input) {
  if (input.is_object()) {
    if (has(input, "pushes") && has(input, "commits")) return push_material(input);
    if (has(input, "commentId") && has(input, "text")) return comment_material(input);
    if (member(input, "transcript").is_string()) {
      return "Slack channel #" + text_of(input, "channelName") + " (oldest first):\n" + text_of(input, "transcript");
    }
    if (has(input, "channelType") && has(input, "text")) {
      return "Slack message from " + text_of(input, "userName") + " in #" + text_of(input, "channelName") + ":\n" +
             text_of(input, "text");
    }
    if (has(input, "subject") && has(input, "text")) {
      return "From: " + text_of(input, "from") + "\nTo: " + text_of(input, "to") + "\nSubject: " +
             text_of(input, "subject") + "\nDate: " + text_of(input, "date") + "\n\n" + text_of(input, "text");
    }
    if (has(input, "path") && has(input, "text")) return "File: " + text_of(input, "name") + "\n\n" + text_of(input, "text");
  }
  if (input.is_string()) return input.get<std::string>();
  if (input.is_null()) return "";
  return write_json(input);
}

}  // namespace

// Counts scalar values, not bytes, so a cut never splits a UTF-8 character. Text within the limit
// is returned as it came.
std::string first_chars(std::string_view text, std::size_t limit) {
  auto scalars = utf8_scalars(text);
  if (scalars.size() <= limit) return std::string(text);
  return scalars_utf8(std::u32string_view(scalars).substr(0, limit));
}

std::string material_text(const Json& input) {
  std::string text = first_chars(shaped(input), kMaterialLimit);
  constexpr std::string_view kClose = "</material>";
  // Runs after the cut, on the text that is handed on. The added space keeps the replacement from
  // matching again, so the search can go on from the next character and ends.
  for (auto at = text.find(kClose); at != std::string::npos; at = text.find(kClose, at + 1)) {
    text.replace(at, kClose.size(), "</ material>");
  }
  return text;
}

}  // namespace vantrel::nodes
