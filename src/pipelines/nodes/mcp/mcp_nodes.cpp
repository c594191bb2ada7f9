// The MCP tool step's record.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/mcp/mcp_tool_step.hpp"

namespace vantrel::nodes {
namespace {

// Builds one string property for the settings schema. Each inner pair starts with a string, so
// nlohmann::json reads the braces as an object; an entry of another shape would turn the whole
// result into an array.
Json mcp_text_field(const char* title, int max_length, const char* format) {
  return {{"type", "string"}, {"title", title}, {"maxLength", max_length}, {"format", format}};
}

// Sets the texts, ports and output fields first, builds the settings schema and its defaults side
// by side, and attaches the functions that run and check the step last.
NodeSpec mcp_tool_node_spec() {
  NodeSpec spec = build_node_spec("mcp.tool", "MCP tool", NodeKind::action);
  spec.description =
      "Runs one tool of an MCP server you added (Accounts → MCP servers). Its settings come from the tool's own "
      "description; use {{field}} to fill them from earlier steps. Asks you first, with the exact settings, unless "
      "you turn that off.";
  spec.category = "mcp";
  spec.icon = "mcp";
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "Result", PortType::json}};
  spec.suggest_next = {"local.notify.desktop", "telegram.action.notify_phone", "ai.summarize"};
  // Both names in braces are keys of the settings below, so renaming one there means renaming it
  // here.
  spec.summary = "{serverName}: {tool}";
  spec.keywords = {"mcp", "tool", "server", "model context protocol", "plugin", "connector"};
  spec.testable = Testable::describes();
  spec.more_fields = "the fields of the tool's structured answer, named by the tool";
  // These names must match the keys tool_result_fields writes. It writes text, server and tool for
  // every answer and the rest only when there is something to tell, hence may_be_empty. One audio
  // clip and no image gives images 0 and audio 1; with neither, both are absent.
  spec.output_fields = {
      {.name = "text", .about = "The tool's text answer", .example = "3 open pull requests: …",
       .kind = FieldKind::longText},
      {.name = "result", .about = "Its structured answer, when not fields", .example = "[…]",
       .kind = FieldKind::object, .may_be_empty = true},
      {.name = "links", .about = "Links it returned: uri, name", .example = "uri: file:///reports/week.pdf, name: week.pdf",
       .kind = FieldKind::list, .may_be_empty = true},
      {.name = "images", .about = "How many images it returned (not passed on)", .example = "0",
       .kind = FieldKind::number, .may_be_empty = true},
      {.name = "audio", .about = "How many audio clips it returned (not passed on)", .example = "0",
       .kind = FieldKind::number, .may_be_empty = true},
      {.name = "server", .about = "The MCP server", .example = "github", .kind = FieldKind::text},
      {.name = "tool", .about = "The tool", .example = "list_pull_requests", .kind = FieldKind::text},
  };

  // The step's code looks these keys up by name. serverName and toolHash have the format "hidden"
  // and stay out of "order".
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"server", mcp_text_field("Server", 100, "mcpServer")},
        {"serverName", mcp_text_field("Server name", 100, "hidden")},
        {"tool", mcp_text_field("Tool", 128, "mcpTool")},
        {"toolHash", mcp_text_field("Reviewed version", 64, "hidden")},
        {"arguments", {{"type", "object"}, {"title", "Settings for the tool"}, {"format", "mcpArguments"}}}}},
      {"order", {"server", "tool", "arguments"}},
  };
  // The empty server and tool make validate_mcp_tool_step complain until both are chosen.
  // arguments starts as an object because build_arguments passes over any other kind.
  Json defaults = {{"server", ""}, {"serverName", ""}, {"tool", ""}, {"toolHash", ""}, {"arguments", Json::object()}};
  with_confirm_and_practice(schema, defaults, "Ask me before each call (recommended)",
                            "Practice mode: log the call, send nothing");
  with_retries(schema, defaults, 0);
  // Moved only here, because the helpers above still need both objects whole.
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.run = run_mcp_tool_step;
  spec.validate = validate_mcp_tool_step;
  spec.test_note = mcp_tool_test_note;
  return spec;
}

}  // namespace

NodeSpecs mcp_tool_node_specs() {
  NodeSpecs specs;
  specs.push_back(mcp_tool_node_spec());
  return specs;
}

}  // namespace vantrel::nodes
