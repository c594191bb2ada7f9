/*
 * Runs one call of an MCP tool, from saved settings to output fields. The settings and the tool's
 * current info are checked first, then the arguments are built from the settings and the step's
 * input, checked against the tool's schema, shown to the user through the confirm gate and checked
 * again before the host makes the call. A failed check or a failed call ends the step with an
 * error, while a stop at the gate ends it with the gate's own output. The answer is then flattened
 * into one object whose text, server and tool keys are written by the step itself.
 */
#include "pipelines/nodes/mcp/mcp_tool_step.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/mcp/tool_arguments.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kCutMark[] = "\n[… cut]";

// A missing key, a value that isn't text and settings that aren't an object all give "", so
// callers need only one test for "not chosen".
std::string mcp_text_setting(const Json& settings, const char* key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Not the opposite of is_true_member: a member that is missing or isn't a boolean makes both
// return false.
bool is_false_member(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

bool is_true_member(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Looks for fromOwner in the input itself and in its "message" object. Only an explicit false
// counts; input without the flag is not taken for someone else's message.
bool others_message(const Json& input) {
  if (is_false_member(input, "fromOwner")) return true;
  if (!input.is_object()) return false;
  auto message = input.find("message");
  return message != input.end() && is_false_member(*message, "fromOwner");
}

// Only text can be blank: 0, false and an empty list are real values and are kept.
bool blank_text(const Json& value) { return value.is_string() && trim_unicode_space(value.get_ref<const std::string&>()).empty(); }

// Gives null for a setting the schema doesn't describe, which convert_tool_setting treats as
// having no type.
Json property_schema(const Json& input_schema, const std::string& key) {
  if (!input_schema.is_object()) return Json();
  auto properties = input_schema.find("properties");
  if (properties == input_schema.end() || !properties->is_object()) return Json();
  auto it = properties->find(key);
  return it == properties->end() ? Json() : *it;
}

Json build_arguments(const Json& settings, const Json& input_schema, const Json& input) {
  Json arguments = Json::object();
  auto given = settings.is_object() ? settings.find("arguments") : settings.end();
  if (!settings.is_object() || given == settings.end() || !given->is_object()) return arguments;
  for (const auto& [key, value] : given->items()) {
    // A setting left blank counts as not given, so a required one is reported as missing instead
    // of being sent as "".
    if (value.is_null() || blank_text(value)) continue;
    Json converted = convert_tool_setting(property_schema(input_schema, key), value, input);
    // Tested again after the placeholders are filled: "{{title}}" with an empty title is left out
    // too. Blanks nested inside lists or objects stay.
    if (blank_text(converted)) continue;
    arguments[key] = std::move(converted);
  }
  return arguments;
}

std::string joined_problems(const std::vector<std::string>& problems) {
  std::string text;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) text += "; ";
    text += problems[i];
  }
  return text;
}

// Makes lines such as "github: list_pull_requests (the server says it only reads)". Without notes
// the brackets are left out.
std::string details_line(const std::string& server_name, const std::string& tool, const std::optional<ToolInfo>& info) {
  std::vector<std::string> notes;
  if (info && info->read_only == true) notes.emplace_back(kReadsOnlyNote);
  if (info && info->destructive == true) notes.emplace_back(kDestructiveNote);
  std::string line = fmt::format("{}: {}", server_name, tool);
  if (!notes.empty()) line += fmt::format(" ({})", joined_problems(notes));
  return line;
}

}  // namespace

std::string tool_result_text(const Json& answer) {
  std::string text;
  auto add = [&text](const Json& piece) {
    if (!piece.is_string()) return;
    if (!text.empty()) text += '\n';
    text += piece.get_ref<const std::string&>();
  };
  auto content = answer.is_object() ? answer.find("content") : answer.end();
  if (answer.is_object() && content != answer.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      // An item without a type yields null here, which equals none of the names below, so the item
      // is skipped.
      const Json type = item.value("type", Json());
      if (type == "text") {
        if (auto it = item.find("text"); it != item.end()) add(*it);
      } else if (type == "resource") {
        auto resource = item.find("resource");
        if (resource != item.end() && resource->is_object()) {
          if (auto it = resource->find("text"); it != resource->end()) add(*it);
        }
      }
    }
  }
  // The limit counts Unicode scalars, not bytes, so the cut can't split a UTF-8 sequence. The mark
  // comes on top: a longer text ends up as 50,000 scalars plus the 8 of kCutMark.
  if (!more_scalars_than(text, kToolTextChars)) return text;
  std::u32string scalars = utf8_scalars(text);
  scalars.resize(kToolTextChars);
  return scalars_utf8(scalars) + kCutMark;
}

Json tool_result_fields(const Json& answer, const std::string& server_name, const std::string& tool) {
  Json fields = Json::object();
  const Json structured = answer.is_object() ? answer.value("structuredContent", Json()) : Json();
  // The members of a structured object become fields of their own, while a list or a plain value
  // goes under "result" whole.
  if (structured.is_object()) {
    for (const auto& [key, value] : structured.items()) fields[key] = value;
  } else if (!structured.is_null()) {
    fields["result"] = structured;
  }
  // Written after the structured members, so the step's own keys win: {"count": 3, "text": "x"}
  // keeps count, but its text is replaced. server and tool are set last for the same reason.
  fields["text"] = tool_result_text(answer);
  Json links = Json::array();
  std::int64_t images = 0;
  std::int64_t audio = 0;
  const Json content = answer.is_object() ? answer.value("content", Json()) : Json();
  if (content.is_array()) {
    for (const auto& item : content) {
      if (!item.is_object()) continue;
      const Json type = item.value("type", Json());
      if (type == "resource_link") {
        links.push_back({{"uri", item.value("uri", Json())}, {"name", item.value("name", Json())}});
      } else if (type == "image") {
        ++images;
      } else if (type == "audio") {
        ++audio;
      }
    }
  }
  if (!links.empty()) fields["links"] = std::move(links);
  // Both counts are written as soon as one isn't zero, so a later step that finds one finds the
  // other.
  if (images + audio > 0) {
    fields["images"] = images;
    fields["audio"] = audio;
  }
  fields["server"] = server_name;
  fields["tool"] = tool;
  return fields;
}

std::expected<StepOutput, StepError> run_mcp_tool_step(RunContext& context, const Json& settings, const Json& input) {
  const std::string server = mcp_text_setting(settings, "server");
  const std::string tool = mcp_text_setting(settings, "tool");
  const std::string server_name = mcp_text_setting(settings, "serverName");
  if (server.empty() || tool.empty()) return std::unexpected(step_problem(kChooseServerAndTool));

  PipelineHost& host = *context.host;
  const std::optional<ToolInfo> info = host.mcp_tool_info(server, tool);
  // The hash passed on is the one the host reports now, or none when it has no info on the tool.
  if (auto problem = check_mcp_tool_step(settings, info ? std::optional(info->hash) : std::nullopt)) {
    return std::unexpected(step_problem(std::move(*problem)));
  }
  if (others_message(input)) return std::unexpected(step_problem(kOthersDiscordMessage));

  const Json input_schema = info ? info->input_schema : Json();
  Json arguments = build_arguments(settings, input_schema, input);
  // Checked before the gate, so the user isn't asked about a call that would be refused anyway.
  if (auto problems = check_tool_arguments(input_schema, arguments); !problems.empty()) {
    return std::unexpected(step_problem(fmt::format(kSettingsDontFit, tool, joined_problems(problems))));
  }

  // Holds a copy of arguments; the original is still needed when the gate hands back no edited
  // ones.
  Json would_do = {{"server", server_name}, {"tool", tool}, {"arguments", arguments}};
  ConfirmOutcome gate = confirm_or_practice(context, settings, true, kRunThisTool,
                                            details_line(server_name, tool, info), std::move(would_do));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  // A reference into gate, which must stay alive and unmoved until the edited arguments are copied
  // out.
  const Json& approved = std::get<ConfirmOutcome::GoAhead>(gate.value).data;
  if (approved.is_object()) {
    if (auto edited = approved.find("arguments"); edited != approved.end() && edited->is_object()) {
      // Edited arguments replace the built ones whole. They are neither merged nor converted
      // again, so a placeholder typed at this point is not filled.
      arguments = *edited;
    }
  }
  // The first check says nothing about edits made at the gate, hence a second one on what is
  // really sent.
  if (auto problems = check_tool_arguments(input_schema, arguments); !problems.empty()) {
    return std::unexpected(step_problem(fmt::format(kEditedSettingsDontFit, tool, joined_problems(problems))));
  }

  auto answer = host.mcp_call(server, tool, std::move(arguments));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The call itself worked, but the tool reports a failure in its answer; that fails the step,
  // with the tool's own text if it gave one.
  if (is_true_member(*answer, "isError")) {
    const std::string text = tool_result_text(*answer);
    return std::unexpected(step_problem(text.empty() ? fmt::format(kToolReportedError, tool)
                                                     : fmt::format(kToolSaidError, tool, text)));
  }
  return StepOutput{StepOutput::Output{tool_result_fields(*answer, server_name, tool)}};
}

// An empty list means the settings are complete. Arguments are not checked here, since that takes
// the tool's schema from the host.
std::vector<std::string> validate_mcp_tool_step(const Json& settings) {
  if (!mcp_text_setting(settings, "server").empty() && !mcp_text_setting(settings, "tool").empty()) return {};
  return {kChooseServerAndToolShort};
}

std::optional<std::string> mcp_tool_test_note(const Json& settings, const Json&) {
  std::string tool = mcp_text_setting(settings, "tool");
  return fmt::format(kToolTestNote, tool.empty() ? std::string("the tool") : tool);
}

}  // namespace vantrel::nodes
