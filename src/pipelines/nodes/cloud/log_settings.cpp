/*
 * Builds the JSON descriptions of settings and the output field list that cloud log steps share,
 * and reads the chosen severity back out of a step's settings. Nothing is kept between calls: a
 * step composes its own form from the returned values, and a bad severity falls back to the
 * caller's choice instead of failing.
 */
#include "pipelines/nodes/cloud/log_settings.hpp"

#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {

// Both lists go in as given, with no check of their lengths, so the caller keeps each label at the
// same index as its value.
Json severity_choice_setting(const std::vector<std::string>& values, const std::vector<std::string>& labels) {
  return Json{{"type", "string"},
              {"title", "At least"},
              {"description", "The lowest level that counts, read from each line's text (ERROR, WARN\u2026)."},
              {"enum", values},
              {"enumLabels", labels}};
}

Json text_contains_setting() {
  return Json{{"type", "string"},
              {"title", "Text contains"},
              {"maxLength", 200},
              {"description", "Only lines with this text (upper or lower case)."}};
}

// No values are listed here, unlike the severity setting: the "x-choices" member only names the
// list and the settings it hangs on.
Json aws_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string>& after) {
  return Json{{"type", "string"},
              {"title", title},
              {"maxLength", 512},
              {"needed", true},
              {"x-choices", {{"source", "aws"}, {"what", what}, {"after", after}}}};
}

std::vector<FieldDoc> read_logs_output_fields(std::vector<FieldDoc> extra) {
  auto field = [](std::string name, std::string about, std::string example, FieldKind kind) {
    FieldDoc doc;
    doc.name = std::move(name);
    doc.about = std::move(about);
    doc.example = std::move(example);
    doc.kind = kind;
    return doc;
  };
  std::vector<FieldDoc> fields = {
      field("cloud", "The cloud: google, azure or aws", "google", FieldKind::text),
      field("resource", "What it's about", "checkout (Cloud Run)", FieldKind::text),
      field("count", "How many lines were read", "40", FieldKind::number),
      field("truncated", "There were more lines than were read", "false", FieldKind::yesNo),
      field("entries", "The lines: time, severity, text", "11:29:12 ERROR TypeError: \u2026", FieldKind::list),
      field("text", "The lines as one text, oldest first", "11:29:12 ERROR TypeError: \u2026\n\u2026",
            FieldKind::longText),
      field("link", "Opens these logs in the cloud's console", "https://console.cloud.google.com/logs/query",
            FieldKind::link),
  };
  // Index 4 is "entries" in the list above. A field put in before it would move this sample onto
  // the wrong field.
  fields[4].example_json =
      R"([{"time": "2026-10-27T11:29:12Z", "severity": "ERROR", "text": "TypeError: Cannot read properties of undefined"}])";
  // The extra fields go last, so they never shift the index used above.
  fields.insert(fields.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return fields;
}

// The match is exact, so "error" or " ERROR" gives the fallback, as a missing or non-text member
// does. The fallback itself is returned unchecked.
std::string severity_setting(const Json& settings, std::string_view fallback) {
  const Json* value = find_member(settings, "severity");
  if (value && value->is_string()) {
    const std::string& level = value->get_ref<const std::string&>();
    for (std::string_view known : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
      if (level == known) return level;
    }
  }
  return std::string(fallback);
}

// Duplicates stay: {a, b} and {b, c} give {a, b, b, c}.
std::vector<std::string> join_kind_lists(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  return joined;
}

}  // namespace vantrel::nodes
