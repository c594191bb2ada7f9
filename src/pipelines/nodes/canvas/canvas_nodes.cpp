// The kinds that only live on the canvas: the step not chosen yet, the sticky
// note and the group frame. None of them runs.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {
namespace {

NodeSpec canvas_kind(std::string type_id, std::string name, NodeKind kind, std::string icon, std::string description) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), kind);
  spec.category = "canvas";
  spec.icon = std::move(icon);
  spec.description = std::move(description);
  return spec;
}

NodeSpec note_spec() {
  NodeSpec spec = canvas_kind("core.note", "Note", NodeKind::note, "note", "A sticky note on the canvas. Doesn't run.");
  spec.keywords = {"comment", "sticky", "text"};
  spec.config_schema["properties"]["text"] = {
      {"type", "string"},
      {"title", "Text"},
      {"description", "Shown on the canvas only. It never runs or goes into run history."},
      {"maxLength", 4000},
      {"format", "textarea"},
  };
  spec.default_config = {{"text", ""}};
  return spec;
}

// Width and height are the frame's size on the canvas, kept out of the form.
NodeSpec group_spec() {
  NodeSpec spec = canvas_kind("core.group", "Group", NodeKind::group, "group",
                              "A titled frame around steps that belong together. Doesn't run.");
  spec.hidden = true;
  auto& properties = spec.config_schema["properties"];
  properties["title"] = {
      {"type", "string"}, {"title", "Title"}, {"description", "Shown at the top of the frame."}, {"maxLength", 80}};
  properties["width"] = {
      {"type", "number"}, {"title", "Width"}, {"minimum", 120}, {"maximum", 6000}, {"format", "hidden"}};
  properties["height"] = {
      {"type", "number"}, {"title", "Height"}, {"minimum", 80}, {"maximum", 6000}, {"format", "hidden"}};
  spec.default_config = {{"title", "Group"}, {"width", 400.0}, {"height", 240.0}};
  return spec;
}

}  // namespace

NodeSpecs placeholder_node_specs() {
  NodeSpec spec = canvas_kind("core.empty", "New node", NodeKind::empty, "plus", "Pick what this node does.");
  spec.hidden = true;
  NodeSpecs specs;
  specs.push_back(std::move(spec));
  return specs;
}

NodeSpecs canvas_node_specs() {
  NodeSpecs specs;
  specs.push_back(note_spec());
  specs.push_back(group_spec());
  return specs;
}

}  // namespace vantrel::nodes
