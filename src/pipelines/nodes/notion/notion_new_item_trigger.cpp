// New database item (Notion): each check asks the database for pages
// created (or edited) since the last check, with two minutes of overlap,
// and remembers which it reported so none comes twice. The page record made
// here is also what Create and Update database item hand on.
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::size_t kNotionNewItemsPerCheck = 25;
constexpr std::size_t kNotionNewItemRequests = 3;
constexpr std::int64_t kNotionNewItemOverlapMs = 120'000;

// Looked up once per trigger object and forgotten after any failure.
struct NotionNewItemCache {
  std::optional<std::string> data_source;
  bool own_user_known = false;
  std::optional<std::string> own_user;  // none: not wanted
};

bool notion_reports_edits(const Json& settings) { return notion_text(settings, "when") == "edited"; }

// The data source and the own user, from the cache or from Notion.
std::expected<void, HttpError> notion_look_up(NotionNewItemCache& cache, const CursorCall& call) {
  if (!cache.data_source) {
    auto source = notion_data_source(call.host, call.account, notion_text(call.settings, "database"));
    if (!source) return std::unexpected(std::move(source.error()));
    cache.data_source = std::move(*source);
  }
  if (!cache.own_user_known) {
    if (bool_member(call.settings, "onlyMine") == true) {
      auto user = notion_current_user(call.host, call.account);
      if (!user) return std::unexpected(std::move(user.error()));
      cache.own_user = std::move(*user);
    }
    cache.own_user_known = true;
  }
  return {};
}

void notion_forget(NotionNewItemCache& cache) { cache = NotionNewItemCache{}; }

std::expected<CursorFetch<SeenMemory>, HttpError> notion_new_items_since(NotionNewItemCache& cache,
                                                                         const CursorCall& call,
                                                                         const SeenMemory& memory) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  if (memory.link != *cache.data_source) {
    // Another database: start again from now.
    return CursorFetch<SeenMemory>{.records = {}, .memory = {*cache.data_source, now, {}}, .started_over = true};
  }
  const bool edits = notion_reports_edits(call.settings);
  const std::string stamp = edits ? "last_edited_time" : "created_time";
  const Json filter = {{"timestamp", stamp},
                       {stamp, {{"on_or_after", iso_time_from_ms(memory.at - kNotionNewItemOverlapMs)}}}};
  const Json sorts = Json::array({{{"timestamp", stamp}, {"direction", "ascending"}}});
  auto queried = notion_query_data_source(*cache.data_source, call.host, call.account, filter, sorts, kNotionNoLimit,
                                          kNotionNewItemRequests);
  if (!queried) return std::unexpected(std::move(queried.error()));

  SeenMemory next = memory;
  std::vector<Json> records;
  for (const Json& page : queried->results) {
    if (bool_member(page, "in_trash") == true || bool_member(page, "archived") == true) continue;
    std::string key = notion_text(page, "id");
    if (edits) key = fmt::format("{}@{}", key, notion_text(page, "last_edited_time"));
    if (!remember_seen(next, key)) continue;
    if (cache.own_user && !page_has_person(page, *cache.own_user)) continue;
    records.push_back(notion_page_record(page, edits ? "edited" : "new"));
  }
  next.at = now;
  return CursorFetch<SeenMemory>{.records = std::move(records), .memory = std::move(next)};
}

std::shared_ptr<const CursorService<SeenMemory>> notion_new_item_service() {
  auto cache = std::make_shared<NotionNewItemCache>();
  auto service = std::make_shared<CursorService<SeenMemory>>();
  service->service = "Notion";
  service->no_account = "No Notion account is connected to this trigger.";
  service->memory_word = "notion";
  service->per_check = kNotionNewItemsPerCheck;
  service->tell_scheduler = true;
  service->read = [](std::string_view text) { return read_seen_memory(std::string(text)); };
  service->write = seen_memory_json;
  service->start = [cache](const CursorCall& call) -> std::expected<SeenMemory, HttpError> {
    if (auto found = notion_look_up(*cache, call); !found) {
      notion_forget(*cache);
      return std::unexpected(std::move(found.error()));
    }
    return SeenMemory{*cache->data_source, static_cast<std::int64_t>(call.now_ms), {}};
  };
  service->fetch = [cache](const CursorCall& call,
                           const SeenMemory& memory) -> std::expected<CursorFetch<SeenMemory>, HttpError> {
    auto found = notion_look_up(*cache, call);
    auto fetched = found ? notion_new_items_since(*cache, call, memory)
                         : std::expected<CursorFetch<SeenMemory>, HttpError>(std::unexpected(std::move(found.error())));
    if (!fetched) notion_forget(*cache);
    return fetched;
  };
  service->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
  return service;
}

// The simple value of one property, by its type.
Json notion_simple_value(const Json& property) {
  const std::string type = notion_text(property, "type");
  const Json* v = find_member(property, type);
  const Json none;
  const Json& value = v != nullptr ? *v : none;
  if (type == "title" || type == "rich_text") return notion_plain_text(&value);
  if (type == "number" || type == "checkbox" || type == "url" || type == "email" || type == "phone_number" ||
      type == "created_time" || type == "last_edited_time") {
    return value;
  }
  if (type == "date") {
    const Json* start = find_member(value, "start");
    return start != nullptr ? *start : Json(nullptr);
  }
  if (type == "select" || type == "status") {
    const Json* name = find_member(value, "name");
    return name != nullptr ? *name : Json(nullptr);
  }
  if (type == "multi_select" || type == "people") {
    Json names = Json::array();
    if (value.is_array()) {
      for (const Json& entry : value) {
        if (const Json* name = find_member(entry, "name"); name != nullptr && name->is_string()) names.push_back(*name);
      }
    }
    return names;
  }
  if (type == "relation") return value.is_array() ? value.size() : 0;
  if (type == "formula") {
    const Json* inner = find_member(value, notion_text(value, "type"));
    return inner != nullptr ? *inner : Json(nullptr);
  }
  if (type == "unique_id") {
    const Json* prefix = find_member(value, "prefix");
    const Json* number = find_member(value, "number");
    std::string text = prefix != nullptr && prefix->is_string() ? prefix->get<std::string>() + "-" : "";
    return text + write_json(number != nullptr ? *number : Json(nullptr));
  }
  return nullptr;
}

Json notion_member_or_null(const Json& page, std::string_view key) {
  const Json* value = find_member(page, key);
  return value != nullptr ? *value : Json(nullptr);
}

}  // namespace

std::unique_ptr<NodeTrigger> make_new_item_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<CursorTrigger<SeenMemory>>(notion_new_item_service(), settings, context);
}

std::expected<StepOutput, StepError> new_item_sample(RunContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return pass_on_or_sample(input, nullptr);
  if (!context.account || context.account->empty()) {
    return std::unexpected(step_problem("Connect this trigger to a Notion account."));
  }
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  auto source = notion_data_source(host, account, notion_text(settings, "database"));
  if (!source) return std::unexpected(http_error_to_step_error(std::move(source.error())));
  std::optional<std::string> own;
  if (bool_member(settings, "onlyMine") == true) {
    auto user = notion_current_user(host, account);
    if (!user) return std::unexpected(http_error_to_step_error(std::move(user.error())));
    own = std::move(*user);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = *notion_url("data_sources", *source, "query");
  request.reads_only = true;
  request.body = JsonBody{Json{{"sorts", Json::array({{{"timestamp", "created_time"}, {"direction", "descending"}}})},
                               {"page_size", own ? 100 : 1}}};
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  if (const Json* results = find_member(*answer, "results"); results != nullptr && results->is_array()) {
    for (const Json& page : *results) {
      if (own && !page_has_person(page, *own)) continue;
      return pass_on_or_sample(input, notion_page_record(page, "new"));
    }
  }
  return std::unexpected(step_problem("This database has no items yet."));
}

std::vector<std::string> validate_new_item_trigger(const Json& settings) {
  if (!notion_id(notion_text(settings, "database"))) return {kNotionBadDatabase};
  return {};
}

Json notion_page_record(const Json& page, std::string_view change) {
  std::optional<std::string> title;
  Json properties = Json::object();
  if (const Json* all = find_member(page, "properties"); all != nullptr && all->is_object()) {
    for (const auto& [name, property] : all->items()) {
      if (!title && notion_text(property, "type") == "title") title = notion_plain_text(find_member(property, "title"));
      properties[name] = notion_simple_value(property);
    }
  }
  return {{"id", notion_member_or_null(page, "id")},
          {"title", title.value_or("")},
          {"name", title.value_or("")},
          {"url", notion_member_or_null(page, "url")},
          {"link", notion_member_or_null(page, "url")},
          {"properties", std::move(properties)},
          {"created", notion_member_or_null(page, "created_time")},
          {"edited", notion_member_or_null(page, "last_edited_time")},
          {"change", change},
          {"service", "notion"}};
}

bool page_has_person(const Json& page, std::string_view user_id) {
  const Json* properties = find_member(page, "properties");
  if (properties == nullptr || !properties->is_object()) return false;
  for (const auto& [name, property] : properties->items()) {
    if (notion_text(property, "type") != "people") continue;
    const Json* people = find_member(property, "people");
    if (people == nullptr || !people->is_array()) continue;
    for (const Json& person : *people) {
      if (notion_text(person, "id") == user_id) return true;
    }
  }
  return false;
}

}  // namespace vantrel::nodes
