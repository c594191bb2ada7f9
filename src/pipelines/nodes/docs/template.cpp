/*
 * Makes a new doc from a template doc: copies it in Drive, reads the copy's text, finds the
 * {{placeholders}} in it and replaces them with one Docs batch update. Values come from the step's
 * fill lines first and from the input's fields second. The copy's id goes into the host's memory,
 * marked with the run's id, before anything is filled in, so a later attempt of the same run can
 * take up that copy. A practice or dry run does the same scan and match on the template itself and
 * only reports the result.
 */
#include "pipelines/nodes/docs/template.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/docs/client.hpp"
#include "pipelines/nodes/docs/docs_kinds.hpp"

namespace vantrel::nodes {
namespace {

// Where a run keeps the copy it made, so that a retry fills that copy
// instead of making another.
constexpr std::string_view kCopyMemoryWord = "docs-copy";

// Letters and numbers of any script pass, and the dot allows a path such as {{customer.name}}.
// Braces, colons, tabs and line breaks don't, so other text between double braces is rarely taken
// for a name.
bool is_placeholder_char(char32_t c) {
  if (c == U' ' || c == U'.' || c == U'_' || c == U'-') return true;
  const auto point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(point);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The limit counts UTF-8 bytes, not characters: 100 ASCII letters fit, but only 50 two-byte ones.
// Empty is tested apart because all_of is true for it, and {{ }} would pass.
bool is_placeholder_name(std::string_view name) {
  if (name.empty() || name.size() > kMostPlaceholderBytes) return false;
  const std::u32string scalars = utf8_scalars(name);
  return std::ranges::all_of(scalars, is_placeholder_char);
}

// Lets a fill line start with either name: or {{name}}: and mean the same.
std::string_view strip_braces(std::string_view name) {
  while (name.starts_with("{{")) name.remove_prefix(2);
  while (name.ends_with("}}")) name.remove_suffix(2);
  return name;
}

Json names_of(const std::vector<std::string>& names) { return Json(names); }

Json filled_names(const std::vector<FilledPlaceholder>& filled) {
  Json names = Json::array();
  for (const auto& f : filled) names.push_back(std::string(trim_unicode_space(f.raw)));
  return names;
}

// The copy made by an earlier attempt of this run, when there is one.
struct KeptCopy {
  std::string id;
  std::string name;
  Json url;
};

// The run's id isn't in the key, so each step has one slot that a newer copy overwrites; kept_copy
// compares the stored runId to tell whose it is.
std::string copy_memory_key(const RunContext& context) {
  return fmt::format("{}/{}/{}", kCopyMemoryWord, context.pipeline_id, context.node_id);
}

// The copy's id goes into addresses, so it is read as strictly as a picked file's.
std::optional<std::string> copy_id(const Json* id) {
  if (!id) return std::nullopt;
  // Wraps the id in the settings shape chosen_files reads; an id it drops leaves the list empty.
  auto files = chosen_files(Json{{"files", Json::array({Json{{"id", *id}}})}});
  if (files.empty()) return std::nullopt;
  return std::move(files.front().id);
}

// Memory that is missing, unreadable, another run's or without a usable id gives nothing, and the
// caller makes a fresh copy instead of failing.
std::optional<KeptCopy> kept_copy(PipelineHost& host, const RunContext& context) {
  if (context.run_id.empty()) return std::nullopt;
  const auto text = host.memory_get(copy_memory_key(context));
  if (!text) return std::nullopt;
  auto kept = parse_json(*text);
  if (!kept || !kept->is_object() || member_text(*kept, "runId") != context.run_id) return std::nullopt;
  auto id = copy_id(find_member(*kept, "id"));
  if (!id) return std::nullopt;
  const Json* url = find_member(*kept, "url");
  return KeptCopy{std::move(*id), member_text(*kept, "name"), url && url->is_string() ? *url : Json()};
}

void keep_copy(PipelineHost& host, const RunContext& context, const KeptCopy& copy) {
  // Without this, two runs with no id would both carry an empty runId and look like the same run.
  if (context.run_id.empty()) return;
  host.memory_put(copy_memory_key(context),
                  write_json(Json{{"runId", context.run_id}, {"id", copy.id}, {"name", copy.name}, {"url", copy.url}}));
}

// A usable id is required, as the read and the fill both address the copy by it. A missing name
// falls back to the one asked for and a missing link to null.
std::expected<KeptCopy, StepError> copy_template(RunContext& context, const ChosenFile& doc_template,
                                                 const std::string& name) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/files/{}/copy", kDriveBase, doc_template.id);
  request.query = {{"fields", "id,name,mimeType,webViewLink"}};
  request.body = JsonBody{Json{{"name", name}}};
  auto answer = request_json(*context.host, *context.account, std::move(request));
  if (!answer) return std::unexpected(picked_file_error(doc_template.name, std::move(answer.error())));
  auto id = copy_id(find_member(*answer, "id"));
  if (!id) return std::unexpected(step_problem(kDriveReturnedNoCopy));
  const Json* made_name = find_member(*answer, "name");
  const Json* url = find_member(*answer, "webViewLink");
  return KeptCopy{std::move(*id), made_name && made_name->is_string() ? made_name->get<std::string>() : name,
                  url ? *url : Json()};
}

}  // namespace

// Splits at the first colon only, so time: 10:30 gives the name time and the value 10:30. Lines
// with no colon or no name are skipped without an error; one with nothing after the colon keeps an
// empty value, which blanks its placeholder.
std::vector<FillLine> parse_fill_lines(std::string_view fill, const Json& input) {
  std::vector<FillLine> lines;
  for (const std::string_view line : lines_of(fill)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_unicode_space(strip_braces(trim_unicode_space(line.substr(0, colon))));
    if (name.empty()) continue;
    lines.push_back(FillLine{std::string(name), render_template(trim_unicode_space(line.substr(colon + 1)), input)});
  }
  return lines;
}

// {{name}} and {{ name }} become two entries with the same name, since each needs a replacement
// that matches its exact text.
std::vector<Placeholder> scan_placeholders(std::string_view text) {
  std::vector<Placeholder> found;
  std::size_t at = 0;
  while (found.size() < kMostPlaceholders) {
    const auto open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view raw = text.substr(open + 2, close - open - 2);
    // Moves past the pair before the checks below, or a rejected or repeated one would be found
    // again without end.
    at = close + 2;
    const std::string_view name = trim_unicode_space(raw);
    if (!is_placeholder_name(name)) continue;
    if (std::ranges::any_of(found, [&](const Placeholder& p) { return p.raw == raw; })) continue;
    found.push_back(Placeholder{std::string(raw), std::string(name)});
  }
  return found;
}

// A fill line beats an input field, even with an empty value. Lines match with ASCII case ignored
// and the first one wins: with Name: A above name: B, {{NAME}} gets A.
PlaceholderMatch match_placeholders(const std::vector<Placeholder>& placeholders, const std::vector<FillLine>& lines,
                                    const Json& input) {
  PlaceholderMatch match;
  for (const auto& placeholder : placeholders) {
    const std::string folded = ascii_lower(placeholder.name);
    const auto line = std::ranges::find_if(lines, [&](const FillLine& l) { return ascii_lower(l.name) == folded; });
    if (line != lines.end()) {
      match.filled.push_back(FilledPlaceholder{placeholder.raw, line->value});
      continue;
    }
    const Json* value = lookup_path(input, placeholder.name);
    // A null field counts as missing, so its placeholder stays in the doc instead of turning into
    // the word null.
    if (!value || value->is_null()) {
      match.unfilled.push_back(placeholder.name);
    } else {
      match.filled.push_back(
          FilledPlaceholder{placeholder.raw, value->is_string() ? value->get<std::string>() : write_json(*value)});
    }
  }
  return match;
}

Json replace_all_text_requests(const std::vector<FilledPlaceholder>& filled) {
  Json requests = Json::array();
  for (const auto& f : filled) {
    // The braces go back round the untrimmed raw text because the search is for that literal
    // string. Case has to match, as {{Name}} and {{name}} are separate entries with a request
    // each.
    requests.push_back(Json{{"replaceAllText",
                             {{"containsText", {{"text", "{{" + f.raw + "}}"}, {"matchCase", true}}},
                              {"replaceText", f.value}}}});
  }
  return requests;
}

// Checks the account, the chosen doc and the new name before the first request, so a bad setting
// leaves no copy behind in Drive.
std::expected<StepOutput, StepError> docs_from_template_run(RunContext& context, const Json& settings,
                                                            const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kGoogleFileNoAccount));
  auto doc_template = choose_doc(settings, input, false);
  if (!doc_template) return std::unexpected(std::move(doc_template.error()));
  const std::string name(trim_unicode_space(render_template(member_text(settings, "name"), input)));
  if (name.empty()) return std::unexpected(step_problem(kNewDocNameEmpty));
  const auto lines = parse_fill_lines(member_text(settings, "fill"), input);
  PipelineHost& host = *context.host;

  if (context.dry_run || bool_member(settings, "practice") == true) {
    // Reads the template in place of a copy; a new copy would start with the same text, so the
    // match is the same.
    auto read = fetch_doc_text(host, *context.account, doc_template->id, doc_template->name);
    if (!read) return std::unexpected(std::move(read.error()));
    const auto match = match_placeholders(scan_placeholders(read->text), lines, input);
    Json fill = Json::array();
    for (const auto& f : match.filled) {
      fill.push_back(Json{{"placeholder", std::string(trim_unicode_space(f.raw))}, {"value", f.value}});
    }
    return StepOutput{StepOutput::Output{Json{{"dryRun", context.dry_run},
                                              {"practice", !context.dry_run},
                                              {"wouldCreate", name},
                                              {"fill", std::move(fill)},
                                              {"unfilled", names_of(match.unfilled)}}}};
  }

  std::optional<KeptCopy> copy = kept_copy(host, context);
  if (!copy) {
    auto made = copy_template(context, *doc_template, name);
    if (!made) return std::unexpected(std::move(made.error()));
    copy = std::move(*made);
    // Kept before the read and the fill, since either can fail: stored later, a retry would find
    // nothing and copy the template again.
    keep_copy(host, context, *copy);
  }

  auto read = fetch_doc_text(host, *context.account, copy->id, name);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto match = match_placeholders(scan_placeholders(read->text), lines, input);
  // With nothing to fill, no update is sent and the step still succeeds, listing the unfilled
  // names.
  if (!match.filled.empty()) {
    HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/documents/{}:batchUpdate", kDocsBase, copy->id);
    request.body = JsonBody{Json{{"requests", replace_all_text_requests(match.filled)}}};
    auto answer = request_json(host, *context.account, std::move(request));
    if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  }
  return StepOutput{StepOutput::Output{Json{{"created", true},
                                            {"docId", copy->id},
                                            {"name", copy->name},
                                            {"url", copy->url},
                                            {"filled", filled_names(match.filled)},
                                            {"unfilled", names_of(match.unfilled)}}}};
}

// Sees the name before its fields are filled in: {{subject}} passes here, so the run tests the
// rendered name again.
std::vector<std::string> docs_from_template_validate(const Json& settings) {
  std::vector<std::string> problems = validate_chosen_files(settings);
  if (trim_unicode_space(member_text(settings, "name")).empty()) problems.emplace_back(kNewDocNeedsName);
  return problems;
}

}  // namespace vantrel::nodes
