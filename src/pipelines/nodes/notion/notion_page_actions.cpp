// The four Notion page actions. Each reads what it needs first (the
// database or the page), checks every line it was given, and only then
// writes; append_text and comment ask the user before they write.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kNotionBlocksPerRequest = 100;
constexpr std::size_t kNotionDetailLimit = 120;
constexpr char kNotionNoTextToAdd[] = "There's no text to add.";
constexpr char kNotionNoCommentToAdd[] = "There's no comment to add.";
constexpr char kNotionNoOneMentioned[] = "No one is assigned, so no one was mentioned.";
constexpr char kNotionCantAddComments[] =
    "This Notion connection can't add comments. In Notion, open the integration's Capabilities and turn on Insert "
    "comments.";

StepOutput notion_output_of(Json value) { return StepOutput{StepOutput::Output{std::move(value)}}; }

std::unexpected<StepError> notion_failed(HttpError error) {
  return std::unexpected(http_error_to_step_error(std::move(error)));
}

std::expected<std::string, StepError> notion_need_account(const RunContext& context) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kNotionNoAccountStep));
  return *context.account;
}

std::string notion_rendered(const Json& settings, std::string_view key, const Json& input) {
  return render_template(notion_text(settings, key), input);
}

// A page id the input names for Notion; one that isn't a Notion id names none.
std::optional<std::expected<std::string, StepError>> notion_routed_page(const Json& input) {
  auto routed = find_task_in_input(input, "notion");
  if (!routed) return std::nullopt;
  if (!notion_id(*routed)) {
    return std::expected<std::string, StepError>(std::unexpected(step_problem(kNotionNoPageHere)));
  }
  return std::expected<std::string, StepError>(std::move(*routed));
}

std::shared_ptr<const ApprovalLink> notion_page_link(const Json& settings, const Json& input, std::string_view page) {
  auto link = notion_link_for_page(page, task_ref_candidates(settings, "page", input));
  if (!link) return nullptr;
  return std::make_shared<const ApprovalLink>([found = *link](const Json&) { return std::optional(found); });
}

std::string notion_approval_detail(const Json& input, std::string_view text) {
  if (auto push = push_comment_text(input)) return std::move(*push);
  return truncate_with_ellipsis(trim_unicode_space(text), kNotionDetailLimit);
}

// A later request failed after earlier ones added paragraphs: the change is
// made in part, so the step says how far it got and isn't tried again.
StepError notion_partly_added(std::size_t added, std::size_t total, const HttpError& error, bool made_page) {
  return step_problem(fmt::format("{}{} of {} paragraphs were added, then Notion failed: {}",
                                  made_page ? "The item was made and " : "", added, total, error.message));
}

// Appends blocks[from..] to the page, at most 100 a request, in order.
std::expected<void, StepError> notion_append_blocks(PipelineHost& host, std::string_view account, std::string_view page,
                                                    const Json& blocks, std::size_t from, bool made_page) {
  auto url = notion_url("blocks", page, "children");
  if (!url && made_page) {
    return std::unexpected(notion_partly_added(from, blocks.size(), notion_refusal(502, kNotionOddId), true));
  }
  if (!url) return std::unexpected(step_problem(kNotionNoPageHere));
  for (std::size_t at = from; at < blocks.size(); at += kNotionBlocksPerRequest) {
    Json chunk(Json::value_t::array);
    for (std::size_t i = at; i < std::min(blocks.size(), at + kNotionBlocksPerRequest); ++i) chunk.push_back(blocks[i]);
    HttpRequest request;
    request.method = "PATCH";
    request.url = *url;
    request.body = JsonBody{Json{{"children", std::move(chunk)}}};
    auto answer = request_json(host, account, std::move(request));
    if (answer) continue;
    if (at == 0 && !made_page) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
    return std::unexpected(notion_partly_added(at, blocks.size(), answer.error(), made_page));
  }
  return {};
}

}  // namespace

std::expected<std::string, StepError> notion_page_target(const Json& settings, const Json& input) {
  if (!trim_unicode_space(notion_rendered(settings, "page", input)).empty()) {
    return notion_page_from_step(settings, "page", input);
  }
  const Json* id = lookup_path(input, "id");
  if (id != nullptr && id->is_string() && notion_text(input, "service") == "notion" &&
      notion_id(id->get_ref<const std::string&>())) {
    return id->get<std::string>();
  }
  return std::unexpected(step_problem(kNotionNoPageHere));
}

std::expected<StepOutput, StepError> notion_create_item(RunContext& context, const Json& settings, const Json& input) {
  auto account = notion_need_account(context);
  if (!account) return std::unexpected(std::move(account.error()));
  const std::string title = notion_rendered(settings, "title", input);
  const std::vector<PropertyLine> lines = parse_property_lines(notion_rendered(settings, "properties", input));
  const std::string text = notion_rendered(settings, "text", input);
  if (context.dry_run) {
    return notion_output_of(
        {{"dryRun", true},
         {"wouldCreate", {{"title", title}, {"properties", property_lines_json(lines)}, {"text", text}}}});
  }
  PipelineHost& host = *context.host;
  auto source = notion_data_source(host, *account, notion_text(settings, "database"));
  if (!source) return notion_failed(std::move(source.error()));
  auto data = notion_get(host, *account, *notion_url("data_sources", *source));
  if (!data) return notion_failed(std::move(data.error()));
  const PropertyList properties = property_list(*data);
  auto values = build_property_values(lines, properties);
  if (!values) return std::unexpected(step_problem(std::move(values.error())));
  auto title_property = std::find_if(properties.begin(), properties.end(),
                                     [](const auto& property) { return property.second == "title"; });
  if (title_property == properties.end()) return std::unexpected(step_problem("This database has no title property."));
  (*values)[title_property->first] = {{"title", rich_text_pieces(trim_unicode_space(title))}};

  Json body = {{"parent", {{"type", "data_source_id"}, {"data_source_id", *source}}},
               {"properties", std::move(*values)}};
  Json blocks = Json::array();
  if (!trim_unicode_space(text).empty()) {
    blocks = paragraph_blocks(text);
    Json first = Json::array();
    for (std::size_t i = 0; i < std::min(blocks.size(), kNotionBlocksPerRequest); ++i) first.push_back(blocks[i]);
    body["children"] = std::move(first);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = notion_api_base() + "/pages";
  request.body = JsonBody{std::move(body)};
  auto made = request_json(host, *account, std::move(request));
  if (!made) return notion_failed(std::move(made.error()));
  if (blocks.size() > kNotionBlocksPerRequest) {
    // Notion takes at most 100 blocks with a new page: the rest follow it.
    auto appended =
        notion_append_blocks(host, *account, notion_text(*made, "id"), blocks, kNotionBlocksPerRequest, true);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  return notion_output_of(notion_page_record(*made, "new"));
}

std::expected<StepOutput, StepError> notion_append_text(RunContext& context, const Json& settings, const Json& input) {
  auto account = notion_need_account(context);
  if (!account) return std::unexpected(std::move(account.error()));
  auto routed = notion_routed_page(input);
  auto page = routed ? std::move(*routed) : notion_page_target(settings, input);
  if (!page) return std::unexpected(std::move(page.error()));
  const std::string text = notion_rendered(settings, "text", input);
  if (trim_unicode_space(text).empty()) return std::unexpected(step_problem(kNotionNoTextToAdd));
  if (context.dry_run) return notion_output_of({{"dryRun", true}, {"wouldAdd", text}, {"page", *page}});

  ConfirmOutcome gate = confirm_or_practice(context, settings, false, "Add this text to the Notion page?",
                                            notion_approval_detail(input, text), Json{{"text", text}},
                                            notion_page_link(settings, input, *page));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const std::string approved = notion_text(std::get<ConfirmOutcome::GoAhead>(gate.value).data, "text");
  if (trim_unicode_space(approved).empty()) return std::unexpected(step_problem(kNotionNoTextToAdd));

  const Json blocks = paragraph_blocks(approved);
  if (auto added = notion_append_blocks(*context.host, *account, *page, blocks, 0, false); !added) {
    return std::unexpected(std::move(added.error()));
  }
  Json out = input.is_object() ? input : Json::object();
  out["appended"] = blocks.size();
  out["pageId"] = *page;
  return notion_output_of(std::move(out));
}

std::expected<StepOutput, StepError> notion_update_item(RunContext& context, const Json& settings, const Json& input) {
  auto account = notion_need_account(context);
  if (!account) return std::unexpected(std::move(account.error()));
  auto page = notion_page_target(settings, input);
  if (!page) return std::unexpected(std::move(page.error()));
  const std::vector<PropertyLine> lines = parse_property_lines(notion_rendered(settings, "properties", input));
  if (lines.empty()) return std::unexpected(step_problem("Name at least one property, such as Status: Done."));
  if (context.dry_run) return notion_output_of({{"dryRun", true}, {"wouldSet", property_lines_json(lines)}});

  PipelineHost& host = *context.host;
  const std::string url = *notion_url("pages", *page);
  auto current = notion_get(host, *account, url);
  if (!current) return notion_failed(std::move(current.error()));
  auto values = build_property_values(lines, property_list(*current));
  if (!values) return std::unexpected(step_problem(std::move(values.error())));
  HttpRequest request;
  request.method = "PATCH";
  request.url = url;
  request.body = JsonBody{Json{{"properties", std::move(*values)}}};
  auto changed = request_json(host, *account, std::move(request));
  if (!changed) return notion_failed(std::move(changed.error()));
  return notion_output_of(notion_page_record(*changed, "edited"));
}

std::expected<StepOutput, StepError> notion_comment(RunContext& context, const Json& settings, const Json& input) {
  auto account = notion_need_account(context);
  if (!account) return std::unexpected(std::move(account.error()));
  std::expected<std::string, StepError> page = std::unexpected(step_problem(kNotionNoPageHere));
  if (!trim_unicode_space(notion_text(settings, "page")).empty()) {
    page = notion_page_target(settings, input);
  } else if (auto routed = notion_routed_page(input)) {
    page = std::move(*routed);
  } else {
    page = notion_page_from_step(settings, "page", input);
  }
  if (!page) return std::unexpected(std::move(page.error()));
  const std::string text = notion_rendered(settings, "text", input);
  if (trim_unicode_space(text).empty()) return std::unexpected(step_problem(kNotionNoCommentToAdd));

  ConfirmOutcome gate = confirm_or_practice(context, settings, true, "Add this comment to the Notion page?",
                                            notion_approval_detail(input, text), Json{{"text", text}, {"page", *page}},
                                            notion_page_link(settings, input, *page));
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const std::string approved = notion_text(std::get<ConfirmOutcome::GoAhead>(gate.value).data, "text");
  if (trim_unicode_space(approved).empty()) return std::unexpected(step_problem(kNotionNoCommentToAdd));

  PipelineHost& host = *context.host;
  const std::string mention = notion_text(settings, "mention");
  const bool wants_mention = !mention.empty() && mention != "none";
  std::vector<TaskPerson> mentioned;
  if (wants_mention) {
    const Json* people = find_member(input, "peopleProperty");
    auto assignees = page_assignees(
        host, *account, *page,
        people != nullptr && people->is_string() ? std::optional(people->get<std::string>()) : std::nullopt);
    if (!assignees) return notion_failed(std::move(assignees.error()));
    mentioned = pick_mentions(mention, *assignees);
  }
  Json rich = Json::array();
  if (mentioned.empty()) {
    rich = rich_text_pieces(approved);
  } else {
    for (std::size_t i = 0; i < mentioned.size(); ++i) {
      if (i > 0) rich.push_back({{"type", "text"}, {"text", {{"content", " "}}}});
      rich.push_back({{"type", "mention"},
                      {"mention", {{"type", "user"}, {"user", {{"object", "user"}, {"id", mentioned[i].id}}}}}});
    }
    for (Json& piece : rich_text_pieces(" " + approved)) rich.push_back(std::move(piece));
  }
  HttpRequest request;
  request.method = "POST";
  request.url = notion_api_base() + "/comments";
  request.body = JsonBody{Json{{"parent", {{"page_id", *page}}}, {"rich_text", std::move(rich)}}};
  auto posted = request_json(host, *account, std::move(request));
  if (!posted) return std::unexpected(comment_error(std::move(posted.error())));
  if (const Json* id = find_member(*posted, "id"); id != nullptr && id->is_string()) {
    remember_own_comment(host, "notion", *account, id->get_ref<const std::string&>());
  }

  Json out = input.is_object() ? input : Json::object();
  out["commented"] = true;
  out["pageId"] = *page;
  Json names = Json::array();
  for (const TaskPerson& person : mentioned) names.push_back(person.name.empty() ? person.id : person.name);
  out["mentioned"] = std::move(names);
  if (wants_mention && mentioned.empty()) out["mentionNote"] = kNotionNoOneMentioned;
  return notion_output_of(std::move(out));
}

std::expected<std::vector<TaskPerson>, HttpError> page_assignees(PipelineHost& host, std::string_view account,
                                                                 std::string_view page,
                                                                 const std::optional<std::string>& property) {
  auto url = notion_url("pages", page);
  if (!url) return std::vector<TaskPerson>();
  auto answer = notion_get(host, account, std::move(*url));
  if (!answer) {
    if (answer.error().status == 404) return std::vector<TaskPerson>();
    return std::unexpected(std::move(answer.error()));
  }
  const Json* properties = find_member(*answer, "properties");
  if (properties == nullptr || !properties->is_object()) return std::vector<TaskPerson>();
  const Json* chosen = nullptr;
  for (const auto& [name, value] : properties->items()) {
    if (notion_text(value, "type") != "people") continue;
    if (chosen == nullptr) chosen = &value;
    if (property && (notion_text(value, "id") == *property || name == *property)) {
      chosen = &value;
      break;
    }
  }
  if (chosen == nullptr) return std::vector<TaskPerson>();
  NotionNameCache names;
  return notion_people(host, account, *chosen, names);
}

StepError comment_error(HttpError error) {
  if (error.status == 403) return step_problem(kNotionCantAddComments);
  return http_error_to_step_error(std::move(error));
}

std::vector<std::string> validate_create_item(const Json& settings) {
  std::vector<std::string> problems;
  if (!notion_id(notion_text(settings, "database"))) problems.emplace_back(kNotionBadDatabase);
  if (notion_setting(settings, "title").empty()) problems.emplace_back("Title is empty");
  return problems;
}

std::vector<std::string> validate_append_text(const Json& settings) {
  return empty_setting_problems(settings, {{"text", "Text"}});
}

std::vector<std::string> validate_update_item(const Json& settings) {
  return empty_setting_problems(settings, {{"properties", "Properties"}});
}

std::vector<std::string> validate_comment(const Json& settings) {
  return empty_setting_problems(settings, {{"text", "Comment"}});
}

NodeSpec finish_notion_action_spec(NodeSpec spec, Json schema, Json defaults) {
  with_retries(schema, defaults, 1);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  spec.inputs = {{"in", "Data", PortType::any}};
  spec.outputs = {{"out", "The item", PortType::json}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.scopes = {"notion:api"};
  spec.category = "notion";
  return spec;
}

}  // namespace vantrel::nodes
