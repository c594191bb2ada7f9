// One OneDrive behind graph.microsoft.com, as one model with state: the
// folder "Docs" and its files, the delta feed every change adds to (tokens
// are positions in it, pages of `page_size` linked by next links, a delta
// link at the end), uploads by path, and /content answered as Graph does,
// with a redirect to a pre-signed address on acme-my.sharepoint.com.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/url.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "support/fake_service.hpp"
#include "support/request_query.hpp"

namespace vantrel::nodes::onedrive_test {

using testing::ReceivedRequest;
using testing::ServerReply;

// Keeps a log of changed item ids, changes_, beside the items and their bytes; a delta token is
// the number of log entries a client has already seen. put_file updates all three under mutex_ and
// then adds the item's download routes, and an accepted upload goes through put_file too, so it
// shows up in the delta like any other change. The request handlers read the state when a request
// arrives, not when they are registered.
inline ServerReply graph_json(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json;odata.metadata=minimal"}}, write_json(body)};
}

class OneDriveFake {
 public:
  static constexpr char kFolder[] = "FOLDER";

  OneDriveFake() {
    graph.on("GET", "/v1.0/me/drive/root:/Docs", [this](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return graph_json({{"id", kFolder},
                         {"name", "Docs"},
                         {"folder", {{"childCount", items_.size()}}},
                         {"parentReference", {{"driveId", "d1"}, {"driveType", "business"}, {"path", "/drive/root:"}}},
                         {"createdDateTime", "2026-10-01T09:00:00Z"},
                         {"lastModifiedDateTime", "2026-10-01T09:00:00Z"}});
    });
    graph.on("GET", "/v1.0/me/drive/root/delta", [this](const ReceivedRequest& r) { return delta(r); });
  }

  // A file in Docs, made or changed at `at` (ISO); each call is one change.
  std::string put_file(const std::string& name, std::string bytes, const std::string& at) {
    std::string id;
    {
      // The lock ends with this block, so mutex_ isn't held while route_item calls into the two
      // services.
      std::lock_guard lock(mutex_);
      // A known name keeps its id, which makes the call a change to that file and not a second
      // file.
      for (const auto& [known, item] : items_) {
        if (item["name"] == name) id = known;
      }
      // Items are never removed, so the count plus one is always a free id.
      if (id.empty()) id = fmt::format("ITEM{}", items_.size() + 1);
      Json& item = items_[id];
      // operator[] has just made a null entry if the id is new; only then is the creation time
      // set, and later changes keep it.
      if (item.is_null()) item["createdDateTime"] = at;
      item["id"] = id;
      item["name"] = name;
      item["size"] = bytes.size();
      item["lastModifiedDateTime"] = at;
      item["file"] = {{"mimeType", "application/pdf"}};
      item["parentReference"] = {{"id", kFolder}, {"driveId", "d1"}, {"driveType", "business"}, {"path", "/drive/root:/Docs"}};
      item["webUrl"] = "https://acme-my.sharepoint.com/personal/ann/Documents/Docs/" + percent_encode(name);
      // The number is this change's place in the log, taken before the push below. If ITEM1 is the
      // third change, the tag reads "{ITEM1},3", quotes included.
      item["eTag"] = fmt::format("\"{{{}}},{}\"", id, changes_.size() + 1);
      contents_[id] = std::move(bytes);
      changes_.push_back(id);
    }
    route_item(id);
    return id;
  }

  // Uploads by path land in Docs under `name`.
  void accept_upload(const std::string& name) {
    graph.on("PUT", fmt::format("/v1.0/me/drive/root:/Docs/{}:/content", name), [this, name](const ReceivedRequest& r) {
      // put_file locks mutex_ itself and a std::mutex can't be locked twice by one thread, so the
      // handler takes the lock only afterwards.
      const std::string id = put_file(name, r.body, "2026-10-27T12:00:00Z");
      std::lock_guard lock(mutex_);
      return graph_json(items_.at(id), 201);
    });
  }

  // Throws std::out_of_range for an id that was never put.
  std::string content(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return contents_.at(id);
  }

  // Must stay above zero: at 0 a next link would carry the same skip as the request that got it,
  // and paging would never end.
  std::size_t page_size = 100;
  testing::FakeService graph{"graph.microsoft.com"};
  testing::FakeService files{"acme-my.sharepoint.com"};

 private:
  // The handlers capture id by value because they outlive this call.
  void route_item(const std::string& id) {
    graph.on("GET", fmt::format("/v1.0/me/drive/items/{}/content", id), [id](const ReceivedRequest&) {
      return ServerReply{302, {{"Location", fmt::format("https://acme-my.sharepoint.com/download/{}?tempauth=t1", id)}}, ""};
    });
    files.on("GET", fmt::format("/download/{}", id), [this, id](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return ServerReply{200, {{"Content-Type", "application/octet-stream"}}, contents_.at(id)};
    });
  }

  ServerReply delta(const ReceivedRequest& r) {
    const std::string token = testing::query_param(r, "token").value_or("");
    const std::string skip = testing::query_param(r, "skip").value_or("");
    std::lock_guard lock(mutex_);
    const std::string link = "https://graph.microsoft.com/v1.0/me/drive/root/delta";
    // No items, only a link at the log's present end, so the client hears of later changes alone.
    if (token == "latest") {
      return graph_json({{"value", Json::array()}, {"@odata.deltaLink", fmt::format("{}?token={}", link, changes_.size())}});
    }
    // A missing token is refused as well, and letters never reach the std::stoul below, which
    // would throw on them.
    if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) {
      return graph_json({{"error", {{"code", "invalidRequest"}, {"message", "Invalid token."}}}}, 400);
    }
    // Each item once, as it stands now, in the order of its last change.
    std::vector<std::string> order;
    std::set<std::string> listed;
    // Walking back from the newest entry, the first sight of an id is its last change. With token
    // 0 and the log A, B, A, it takes A, puts B in front and skips the older A, giving B, A.
    for (std::size_t i = changes_.size(); i > std::stoul(token); --i) {
      if (listed.insert(changes_[i - 1]).second) order.insert(order.begin(), changes_[i - 1]);
    }
    const std::size_t from = skip.empty() ? 0 : std::stoul(skip);
    Json value = Json::array();
    for (std::size_t i = from; i < order.size() && i < from + page_size; ++i) value.push_back(items_.at(order[i]));
    Json body = {{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#Collection(driveItem)"}, {"value", value}};
    // With 250 items and pages of 100 the next links carry skip 100 and 200; the third page, from
    // 200, reaches the end and gets the delta link.
    if (from + page_size < order.size()) {
      body["@odata.nextLink"] = fmt::format("{}?token={}&skip={}", link, token, from + page_size);
    } else {
      body["@odata.deltaLink"] = fmt::format("{}?token={}", link, changes_.size());
    }
    return graph_json(body);
  }

  // Mutable so that content(), a const method, can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Json> items_;
  std::map<std::string, std::string> contents_;
  std::vector<std::string> changes_;
};

}  // namespace vantrel::nodes::onedrive_test
