/*
 * Tells from a message's header fields whether a machine or a list sent it, and gives the reason
 * as a short phrase, or an empty text when nothing points that way. Fields come as a JSON array of
 * objects with "name" and "value". Names match in any ASCII case, and a list or entry of another
 * shape is passed over, not reported.
 */
#include "pipelines/nodes/mail/automated.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::nodes {
namespace {

bool name_is(const Json& entry, std::string_view name) {
  if (!entry.is_object()) return false;
  const auto found = entry.find("name");
  if (found == entry.end() || !found->is_string()) return false;
  const auto& text = found->get_ref<const std::string&>();
  return text.size() == name.size() && ascii_lower(text) == ascii_lower(name);
}

// Call it only on an entry name_is accepted, as it doesn't check for an object itself.
std::string value_of(const Json& entry) {
  const auto found = entry.find("value");
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The first field of that name, trimmed; none when it is missing.
std::optional<std::string> first_trimmed(const HeaderList& headers, std::string_view name) {
  if (!headers.is_array()) return std::nullopt;
  for (const auto& entry : headers) {
    if (name_is(entry, name)) return std::string(trim_unicode_space(value_of(entry)));
  }
  return std::nullopt;
}

// Expects lower case. "dr, autoreply" splits into "dr", an empty piece and "autoreply", and the
// last one matches.
bool suppresses_replies(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find_first_of(", ", start);
    if (end == std::string_view::npos) end = value.size();
    const auto piece = trim_unicode_space(value.substr(start, end - start));
    if (piece == "all" || piece == "autoreply" || piece == "oof") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// A missing field and a blank one both give an empty text.
std::string header_value_lower(const HeaderList& headers, std::string_view name) {
  return ascii_lower(first_trimmed(headers, name).value_or(""));
}

// Keeps every match in order, untrimmed and in its own case.
std::vector<std::string> header_values(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> values;
  if (!headers.is_array()) return values;
  for (const auto& entry : headers) {
    if (!name_is(entry, name)) continue;
    const auto found = entry.find("value");
    if (found != entry.end() && found->is_string()) values.push_back(found->get<std::string>());
  }
  return values;
}

// The first sign found decides the phrase, so the order of the tests matters.
std::string automated_mail_reason(const HeaderList& headers) {
  auto lower = [&](std::string_view name) { return ascii_lower(first_trimmed(headers, name).value_or("")); };
  auto present = [&](std::string_view name) { return !first_trimmed(headers, name).value_or("").empty(); };

  // "no" marks mail written by a person.
  if (const auto value = lower("Auto-Submitted"); !value.empty() && value != "no") return "sent automatically";
  static constexpr std::array<std::string_view, 4> kBulk = {"bulk", "junk", "list", "auto_reply"};
  if (const auto value = lower("Precedence"); std::ranges::find(kBulk, value) != kBulk.end()) return "bulk mail";
  if (present("List-ID") || present("List-Unsubscribe")) return "a mailing list";
  if (suppresses_replies(lower("X-Auto-Response-Suppress"))) return "asks for no automatic replies";
  // Delivery reports carry an empty return path, written "<>"; a missing field doesn't match.
  if (header_value_lower(headers, "Return-Path") == "<>") return "a delivery report";
  if (!header_value_lower(headers, "X-Autoreply").empty() || !header_value_lower(headers, "X-Autorespond").empty()) {
    return "an automatic reply";
  }
  return {};
}

}  // namespace vantrel::nodes
