// A loopback Notion behind api.notion.com that keeps a small workspace
// (databases with their data sources, pages, page text, comments, users)
// and answers the published API of version 2025-09-03 over it: queries with
// timestamp and does_not_equal filters, sorts and cursors, page writes,
// 100-block appends, comments. It refuses a request without that version
// header or without the account's token. Steps reach it through the real
// accounts road: a Notion account in a private store and keyring.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "platform/keychain.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"
#include "support/request_query.hpp"
#include "notion_fixtures.hpp"

namespace vantrel::nodes::notion_test {

using testing::ReceivedRequest;
using testing::ServerReply;

// Stands in for Notion on a local TLS server and answers from JSON held in memory. A request from
// host() goes through the AccountService, which finds the account row and the stored token, and
// arrives in answer(). That checks the headers, then looks for a scripted reply, and only then
// splits the path and picks a handler. Handlers read and change the same maps and vectors that
// tests fill and inspect, guarded by one mutex. A data source must be added before its pages,
// because a page takes its database id from it.
inline constexpr char kAccount[] = "notion-1";
// Stored in the keyring by the constructor and compared in answer(), so a request passes only if
// the accounts road attached it.
inline constexpr char kToken[] = "ntn_loopback_token";

inline ServerReply notion_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}
// The status goes both into the JSON body and onto the HTTP reply, so the two agree.
inline ServerReply notion_error(int status, const std::string& code, const std::string& message) {
  return notion_reply({{"object", "error"}, {"status", status}, {"code", code}, {"message", message}}, status);
}

// The value of `name` in a target's query, percent-decoded; "" when absent.
inline std::string query_of(const std::string& target, std::string_view name) {
  // Absent and empty look the same to callers; list_comments relies on this to start from the
  // beginning in both cases.
  return testing::query_param(target, name).value_or("");
}

// The server's handler holds a pointer to this object. The mutex member makes the class impossible
// to copy or move, which keeps that pointer valid.
class NotionFake {
 public:
  NotionFake()
      : server_([this](const ReceivedRequest& request) { return answer(request); },
                {.tls = true, .dns_names = {"api.notion.com"}}) {
    testing::route_host("api.notion.com", server_);
    // Assigned here and not in the initializer list: accounts is declared before store_ and
    // backend_, so an initializer would run before they exist. The lambda offers no built-in
    // client for any provider.
    accounts = std::make_shared<AccountService>(
        store_.shared(), SecretStore(std::make_shared<Keychain>(backend_)), find_provider,
        [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; }, keep_alive_client());
    OAuthCredential token;
    token.client_id = kPersonalAccessToken;
    token.access_token = kToken;
    // The row and the keyring item below must use the same account id, and both carry
    // kPersonalAccessToken as client id. EXPECT is used because ASSERT returns from the function,
    // which gtest doesn't allow in a constructor.
    EXPECT_TRUE(store_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
        "updated_ms) VALUES ('{}', 'notion', 'sub-notion', 'Ann', '', 'notion:api', 'connected', '{}', 1, 1)",
        kAccount, kPersonalAccessToken)));
    backend_->put(kKeychainService, account_item_name(kAccount), oauth_credential_json(token));
    // By default the bot belongs to a person. Tests replace this field to try another kind of
    // owner.
    me = bot_user({{"type", "user"}, {"user", person(kMe, "Ann Lee")}});
  }
  // The body runs before the members are destroyed, so the route goes while the server still
  // exists.
  ~NotionFake() { testing::clear_routes(); }

  // A host whose requests take the accounts road to this fake.
  std::shared_ptr<testing::FakePipelineHost> host() {
    // Every call makes a new host with its own record of sent requests, but they share this fake's
    // accounts.
    auto host = std::make_shared<testing::FakePipelineHost>();
    host->slots().request_sender.set(account_request_sender(accounts));
    host->use_request_sender();
    return host;
  }

  // A database with one data source of these properties.
  void add_database(const std::string& database_id, const std::string& source_id, const std::string& title,
                    Json properties) {
    std::lock_guard lock(mutex);
    // Adding an id again replaces the earlier object.
    databases[database_id] = database(database_id, title, {source_id});
    sources[source_id] = data_source(source_id, database_id, title, std::move(properties));
  }
  // A page of a data source; answers its id.
  std::string add_page(const std::string& source_id, Json properties, std::int64_t created,
                       std::optional<std::int64_t> edited = std::nullopt) {
    std::lock_guard lock(mutex);
    // The counter is raised first, so the first page is 00000001-0000-4000-8000-b00000000001.
    const std::string id = nid(static_cast<std::uint32_t>(++made_), 'b');
    // at() throws std::out_of_range when the data source hasn't been added.
    const std::string database_id = sources.at(source_id)["parent"]["database_id"];
    pages.push_back(page(id, source_id, database_id, std::move(properties), created, edited.value_or(created)));
    return id;
  }
  // The pointer leads into the pages vector, so adding another page may invalidate it. No lock is
  // taken here: handlers already hold the mutex, and a test must hold it itself while requests may
  // be running.
  Json* find_page(const std::string& id) {
    for (Json& p : pages) {
      if (p["id"] == id) return &p;
    }
    return nullptr;
  }

  // Answers a coming request whose method and path start so, before the
  // workspace does: the next one, or the one after `skip` such requests.
  void then(std::string method, std::string path_prefix, ServerReply reply, std::size_t skip = 0) {
    std::lock_guard lock(mutex);
    // Replies are kept in the order they were scripted, and each is used once. With skip = 1 the
    // first matching request goes to the workspace and the second gets the reply.
    queued_.push_back({std::move(method), std::move(path_prefix), std::move(reply), skip});
  }

  // "METHOD /v1/path" of every request that reached the fake, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
    return out;
  }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  // A body that doesn't parse gives a null Json, while an index past the last request throws.
  Json body_of(std::size_t i) const { return parse_json(server_.requests().at(i).body).value_or(Json()); }
  std::uint16_t port() const { return server_.port(); }
  const std::string& ca_pem() const { return server_.ca_pem(); }

  std::shared_ptr<AccountService> accounts;
  // Held for the whole of a request once its headers have passed. It is recursive so that a test
  // which already holds it can still call add_page or then.
  std::recursive_mutex mutex;
  std::map<std::string, Json> databases;
  std::map<std::string, Json> sources;
  // In order of creation, which is also the order of query results when no sort is asked for.
  std::vector<Json> pages;
  // Appended paragraphs by page id. No route lists them, so tests read them here.
  std::map<std::string, std::vector<Json>> blocks;
  std::vector<Json> comments;  // oldest first; listed so
  std::map<std::string, Json> users;
  Json me;
  // Applies to data source queries only. Below 100 it also refuses queries that name no page size,
  // since those count as 100.
  std::size_t page_size_limit = 100;

 private:
  struct Queued {
    std::string method, prefix;
    ServerReply reply;
    std::size_t skip = 0;
  };

  // Headers are checked before anything else, so a request without the version or token doesn't
  // use up a scripted reply.
  ServerReply answer(const ReceivedRequest& request) {
    if (request.header("notion-version") != "2025-09-03") {
      return notion_error(400, "missing_version", "Notion-Version header failed validation: should be 2025-09-03.");
    }
    if (request.header("authorization") != fmt::format("Bearer {}", kToken)) {
      return notion_error(401, "unauthorized", "API token is invalid.");
    }
    std::lock_guard lock(mutex);
    const std::string path = request.target.substr(0, request.target.find('?'));
    // The first entry that fits decides. If it still has requests to skip, the count drops and the
    // workspace answers, even when a later entry would fit as well.
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (it->method == request.method && path.starts_with(it->prefix)) {
        if (it->skip > 0) {
          --it->skip;
          break;
        }
        // Moved out first, because erase destroys the entry.
        ServerReply reply = std::move(it->reply);
        queued_.erase(it);
        return reply;
      }
    }
    std::vector<std::string> parts;
    // Starts at 1 to pass the leading slash: "/v1/users/me" gives v1, users, me. A trailing slash
    // adds an empty last part, so "/v1/pages/" asks for the page with an empty id and gets a 404.
    for (std::size_t at = 1; at <= path.size();) {
      const auto slash = path.find('/', at);
      parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    if (parts.empty() || parts[0] != "v1") return not_found(path);
    parts.erase(parts.begin());
    // GET requests have no body; reading that as {} lets them through the same parse.
    auto body = parse_json(request.body.empty() ? "{}" : request.body);
    if (!body) return notion_error(400, "invalid_json", "Error parsing JSON body.");
    const std::string& m = request.method;
    const std::size_t n = parts.size();
    if (m == "GET" && n == 2 && parts[0] == "databases") return found(databases, parts[1]);
    if (m == "GET" && n == 2 && parts[0] == "data_sources") return found(sources, parts[1]);
    if (m == "POST" && n == 3 && parts[0] == "data_sources" && parts[2] == "query") return query(parts[1], *body);
    if (m == "GET" && n == 2 && parts[0] == "pages") {
      Json* p = find_page(parts[1]);
      return p ? notion_reply(*p) : not_found(parts[1]);
    }
    if (m == "PATCH" && n == 2 && parts[0] == "pages") return update_page(parts[1], *body);
    if (m == "POST" && n == 1 && parts[0] == "pages") return create_page(*body);
    // The block id must be that of a page. A body without children turns into null here, which
    // append refuses.
    if (m == "PATCH" && n == 3 && parts[0] == "blocks" && parts[2] == "children") {
      return append(parts[1], (*body)["children"]);
    }
    if (m == "GET" && n == 1 && parts[0] == "comments") return list_comments(request.target);
    if (m == "POST" && n == 1 && parts[0] == "comments") return add_comment(*body);
    // Must come before the general users route, which would look for a user with the id "me".
    if (m == "GET" && n == 2 && parts[0] == "users" && parts[1] == "me") return notion_reply(me);
    if (m == "GET" && n == 2 && parts[0] == "users") return found(users, parts[1]);
    return notion_error(400, "invalid_request_url", "Invalid request URL.");
  }

  static ServerReply not_found(const std::string& what) {
    return notion_error(404, "object_not_found",
                        fmt::format("Could not find object with ID: {}. Make sure the relevant pages and databases "
                                    "are shared with your integration.",
                                    what));
  }
  static ServerReply found(const std::map<std::string, Json>& objects, const std::string& id) {
    auto it = objects.find(id);
    return it != objects.end() ? notion_reply(it->second) : not_found(id);
  }

  // Finds the property by id or by name. A property that is missing or has no choice gives "", so
  // a "does not equal Done" filter lets such a page through.
  static std::string chosen_name(const Json& page, const std::string& property) {
    for (auto& [name, value] : page["properties"].items()) {
      if (value["id"] != property && name != property) continue;
      const Json& chosen = value[value["type"].get<std::string>()];
      return chosen.is_object() ? chosen.value("name", "") : "";
    }
    return "";
  }

  static bool matches(const Json& page, const Json& filter) {
    if (filter.is_null()) return true;
    if (filter.contains("and")) {
      // An empty "and" matches every page.
      return std::all_of(filter["and"].begin(), filter["and"].end(), [&](const Json& f) { return matches(page, f); });
    }
    if (filter.contains("timestamp")) {
      // The same word, for example "last_edited_time", names the field of the page and the key of
      // the condition. The bound is inclusive, and a time that doesn't parse makes the page not
      // match.
      const std::string stamp = filter["timestamp"];
      const auto at = parse_timestamp_ms(page[stamp].get<std::string>());
      const auto from = parse_timestamp_ms(filter[stamp]["on_or_after"].get<std::string>());
      return at && from && *at >= *from;
    }
    for (const char* type : {"status", "select"}) {
      if (filter.contains(type)) {
        return chosen_name(page, filter["property"]) != filter[type]["does_not_equal"].get<std::string>();
      }
    }
    return true;
  }

  ServerReply query(const std::string& source, const Json& body) {
    if (!sources.contains(source)) return not_found(source);
    const std::size_t size = body.value("page_size", 100);
    if (size > page_size_limit) return notion_error(400, "validation_error", "body.page_size should be ≤ `100`.");
    // Filtering and sorting come before the cut into pages, so a cursor counts matching pages and
    // not stored ones.
    std::vector<Json> hits;
    for (const Json& p : pages) {
      if (p["parent"]["data_source_id"] == source && matches(p, body.value("filter", Json()))) hits.push_back(p);
    }
    if (body.contains("sorts")) {
      // Only the first sort is used, and it must name a timestamp. The sort is stable, so pages
      // with equal times stay in order of creation in both directions.
      const std::string stamp = body["sorts"][0]["timestamp"];
      const bool down = body["sorts"][0]["direction"] == "descending";
      std::stable_sort(hits.begin(), hits.end(), [&](const Json& a, const Json& b) {
        const auto x = *parse_timestamp_ms(a[stamp].get<std::string>());
        const auto y = *parse_timestamp_ms(b[stamp].get<std::string>());
        return down ? x > y : x < y;
      });
    }
    // The cursor is a plain offset in decimal. With 250 hits and a size of 100 the replies carry
    // "100", then "200", then null.
    const std::size_t from = body.contains("start_cursor") ? std::stoul(body["start_cursor"].get<std::string>()) : 0;
    Json results = Json::array();
    for (std::size_t i = from; i < hits.size() && i < from + size; ++i) results.push_back(hits[i]);
    // Strictly less, so exactly 200 hits end after two replies without an empty third.
    const bool more = from + size < hits.size();
    return notion_reply(
        list_of(std::move(results), "page_or_data_source", more ? Json(std::to_string(from + size)) : Json()));
  }

  // A page property value from what a client sends for it.
  static Json written_value(const Json& schema, const Json& sent) {
    // The type comes from the schema, and the sent value is read under that key. Types without a
    // branch below are stored as sent.
    const std::string type = schema["type"];
    Json inner = sent[type];
    if (type == "title" || type == "rich_text") {
      Json pieces = Json::array();
      // Clients send only the content; rich_text adds the annotations and plain text that a stored
      // page has.
      for (const Json& piece : inner) pieces.push_back(rich_text(piece["text"]["content"].get<std::string>()));
      inner = std::move(pieces);
    } else if (type == "status" || type == "select") {
      // A client may name the option by id or by name, and the stored value gets id, name and
      // color from the schema. A null value has neither key, so it stays null and clears the
      // choice.
      for (const Json& o : schema[type]["options"]) {
        if ((inner.contains("id") && o["id"] == inner["id"]) ||
            (inner.contains("name") && o["name"] == inner["name"])) {
          inner = {{"id", o["id"]}, {"name", o["name"]}, {"color", o["color"]}};
        }
      }
    } else if (type == "multi_select") {
      for (Json& o : inner) {
        // The id is made from the name and not looked up: "Urgent" becomes "opt-Urgent".
        o = {{"id", "opt-" + o["name"].get<std::string>()}, {"name", o["name"]}, {"color", "default"}};
      }
    } else if (type == "date") {
      inner = {{"start", inner["start"]}, {"end", inner.value("end", Json())}, {"time_zone", nullptr}};
    }
    return {{"id", schema["id"]}, {"type", type}, {type, std::move(inner)}};
  }

  // Empty means success; otherwise the caller must return the reply it gets. Properties are looked
  // up by name here, not by id.
  std::optional<ServerReply> write_properties(Json& page, const Json& sent) {
    const Json& schema = sources.at(page["parent"]["data_source_id"].get<std::string>())["properties"];
    for (auto& [name, value] : sent.items()) {
      if (!schema.contains(name)) {
        return notion_error(400, "validation_error", fmt::format("{} is not a property that exists.", name));
      }
      page["properties"][name] = written_value(schema[name], value);
    }
    return std::nullopt;
  }

  ServerReply update_page(const std::string& id, const Json& body) {
    Json* p = find_page(id);
    if (!p) return not_found(id);
    // Only the properties change. last_edited_time stays as it was, so a test that filters by it
    // has to set it.
    if (auto refused = write_properties(*p, body["properties"])) return *refused;
    return notion_reply(*p);
  }

  ServerReply create_page(const Json& body) {
    const std::string source = body["parent"].value("data_source_id", "");
    if (!sources.contains(source)) return not_found(source);
    // Checked before the page is made, so a call with too many blocks leaves nothing behind.
    if (body.contains("children") && body["children"].size() > 100) {
      return notion_error(400, "validation_error", "body.children.length should be ≤ `100`.");
    }
    const std::string id = nid(static_cast<std::uint32_t>(++made_), 'b');
    Json properties = Json::object();
    // The title property is present from the start, if only empty; others appear when the client
    // sends them.
    for (auto& [name, schema] : sources[source]["properties"].items()) {
      if (schema["type"] == "title") properties[name] = title_value("");
    }
    pages.push_back(
        page(id, source, sources[source]["parent"]["database_id"], std::move(properties), kCreated, kCreated));
    if (auto refused = write_properties(pages.back(), body["properties"])) return *refused;
    pages.back()["url"] = page_url(id, "");
    if (body.contains("children")) append(id, body["children"]);
    return notion_reply(pages.back());
  }

  ServerReply append(const std::string& id, const Json& children) {
    if (!find_page(id)) return not_found(id);
    // Null and other values that aren't arrays are refused along with lists of more than 100.
    if (!children.is_array() || children.size() > 100) {
      return notion_error(400, "validation_error", "body.children.length should be ≤ `100`.");
    }
    Json made = Json::array();
    for (const Json& child : children) {
      // Only the rich text of a paragraph is kept from what was sent; the rest of the block is
      // built anew.
      made.push_back(
          paragraph_block(nid(static_cast<std::uint32_t>(++made_), 'f'), id, child["paragraph"]["rich_text"]));
      blocks[id].push_back(made.back());
    }
    return notion_reply(list_of(std::move(made), "block"));
  }

  ServerReply list_comments(const std::string& target) {
    const std::string block = query_of(target, "block_id");
    // A missing page_size counts as 100.
    const std::size_t size = std::stoul(query_of(target, "page_size").empty() ? "100" : query_of(target, "page_size"));
    const std::string cursor = query_of(target, "start_cursor");
    std::vector<Json> on_page;
    for (const Json& c : comments) {
      if (c["parent"]["page_id"] == block) on_page.push_back(c);
    }
    const std::size_t from = cursor.empty() ? 0 : std::stoul(cursor);
    Json results = Json::array();
    for (std::size_t i = from; i < on_page.size() && i < from + size; ++i) results.push_back(on_page[i]);
    const bool more = from + size < on_page.size();
    return notion_reply(list_of(std::move(results), "comment", more ? Json(std::to_string(from + size)) : Json()));
  }

  ServerReply add_comment(const Json& body) {
    const std::string page_id = body["parent"].value("page_id", "");
    if (!find_page(page_id)) return not_found(page_id);
    Json rich = Json::array();
    for (const Json& piece : body["rich_text"]) {
      if (piece["type"] == "text") {
        rich.push_back(rich_text(piece["text"]["content"].get<std::string>()));
        continue;
      }
      // Starts from a text piece to get its annotations, plain text and href, then swaps the text
      // part for the mention. Of the mentioned user only the id is kept.
      Json mention = rich_text("@someone");
      mention.erase("text");
      mention["type"] = "mention";
      mention["mention"] = {{"type", "user"}, {"user", partial_user(piece["mention"]["user"]["id"])}};
      rich.push_back(std::move(mention));
    }
    // Made with empty text, which is replaced below by the converted pieces. The time is kCreated
    // for each new comment, so their order rests on their place in the vector.
    Json made = comment(nid(static_cast<std::uint32_t>(++made_), 'e'), page_id, kCreated, kBot, "Vantrel", "");
    made["rich_text"] = std::move(rich);
    comments.push_back(made);
    return notion_reply(made);
  }

  testing::StoreFixture store_;
  // Kept here as well as in the Keychain, so that the constructor can put the token into the same
  // backend the accounts read from.
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  testing::LoopbackServer server_;
  std::deque<Queued> queued_;
  // Counts pages, blocks and comments together; the letter passed to nid tells them apart. A first
  // page gets 1 with 'b', and its first block 2 with 'f'.
  std::size_t made_ = 0;
};

}  // namespace vantrel::nodes::notion_test
