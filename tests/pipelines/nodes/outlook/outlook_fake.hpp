// Microsoft Graph v1.0 mail on loopback behind graph.microsoft.com, with
// state: the signed-in mailbox, folders at the top level and inside Inbox,
// messages whose every change is numbered, folder message deltas that page
// by next links and end in a delta link (a token the test expires answers
// with the failure it chooses), the newest-first message list, a message's
// header fields, and replies.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

namespace vantrel::testing {

inline std::optional<std::string> graph_fake_param(const std::string& target, std::string_view name) {
  return query_param(target, name);
}

inline ServerReply graph_json_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

inline ServerReply graph_error_reply(int status, std::string_view code, std::string_view message) {
  return graph_json_reply(Json{{"error", {{"code", code}, {"message", message}}}}, status);
}

inline Json graph_address(std::string_view address, std::string_view name = "") {
  return Json{{"emailAddress", {{"name", name}, {"address", address}}}};
}

// A message as Graph's select gives it, received at `received` (ISO, UTC).
inline Json outlook_message(const std::string& id, std::string_view from, std::string_view subject,
                            std::string_view received, std::vector<std::string> to = {"ann@contoso.com"}) {
  Json recipients = Json::array();
  for (const auto& address : to) recipients.push_back(graph_address(address));
  return Json{{"id", id},
              {"conversationId", "conv-" + id},
              {"subject", subject},
              {"from", graph_address(from, "Sender")},
              {"replyTo", Json::array()},
              {"toRecipients", recipients},
              {"ccRecipients", Json::array()},
              {"receivedDateTime", received},
              {"sentDateTime", received},
              {"bodyPreview", "Hello from " + id},
              {"body", {{"contentType", "html"}, {"content", "<p>Hello from " + id + "</p>"}}},
              {"isRead", false},
              {"isDraft", false},
              {"hasAttachments", false},
              {"flag", {{"flagStatus", "notFlagged"}}},
              {"parentFolderId", "f-inbox-id"},
              {"internetMessageId", "<" + id + "@contoso.com>"},
              {"webLink", "https://outlook.office365.com/owa/?ItemID=" +
                              write_form_urlencoded({{"", id}}).substr(1) + "&exvsurl=1&viewmodel=ReadMessageItem"}};
}

class OutlookFake {
 public:
  OutlookFake() {
    graph.on("GET", "/v1.0/me", [this](const ReceivedRequest&) {
      return graph_json_reply(Json{{"mail", address}, {"userPrincipalName", address}});
    });
    graph.on("GET", "/v1.0/me/mailFolders", [this](const ReceivedRequest& r) { return folders(r, top_); });
    graph.on("GET", "/v1.0/me/mailFolders/inbox/childFolders",
             [this](const ReceivedRequest& r) { return folders(r, inbox_children_); });
    for (const char* path : {"inbox", "archive", "sentitems", "f-receipts", "f-clients"}) {
      const std::string folder = path;
      const std::string base = "/v1.0/me/mailFolders/" + folder + "/messages";
      graph.on("GET", base + "/delta", [this, folder](const ReceivedRequest& r) { return delta(r, folder); });
      graph.on("GET", base, [this, folder](const ReceivedRequest& r) { return newest(r, folder); });
    }
  }

  // Adds or changes a message in a folder; either way it is a change now.
  void put(const std::string& folder, Json message) {
    std::lock_guard lock(mutex_);
    const std::string id = message["id"].get<std::string>();
    auto& list = folders_[folder];
    std::erase_if(list, [&](const Entry& e) { return e.message["id"] == id; });
    list.push_back(Entry{std::move(message), ++sequence_, false});
    const std::string encoded = nodes::percent_encode(id);
    graph.on("GET", "/v1.0/me/messages/" + encoded, [this, id](const ReceivedRequest&) { return headers_of(id); });
    graph.on("POST", "/v1.0/me/messages/" + encoded + "/reply",
             [this, id](const ReceivedRequest& r) { return reply(id, r); });
  }
  void change(const std::string& folder, const std::string& id, const Json& members) {
    Json message;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : folders_[folder]) {
        if (entry.message["id"] == id) message = entry.message;
      }
    }
    message.update(members);
    put(folder, std::move(message));
  }
  void remove(const std::string& folder, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto& entry : folders_[folder]) {
      if (entry.message["id"] != id) continue;
      entry.removed = true;
      entry.sequence = ++sequence_;
    }
  }
  void set_headers(const std::string& id, Json headers) {
    std::lock_guard lock(mutex_);
    headers_[id] = std::move(headers);
  }
  // Every delta token handed out so far answers this from now on.
  void expire_tokens(ServerReply failure) {
    std::lock_guard lock(mutex_);
    expired_before_ = ++sequence_;
    expired_reply_ = std::move(failure);
  }
  void add_folder(std::string id, std::string name, bool in_inbox) {
    std::lock_guard lock(mutex_);
    (in_inbox ? inbox_children_ : top_).push_back(Json{{"id", std::move(id)}, {"displayName", std::move(name)}});
  }
  struct Reply {
    std::string id;
    std::string path;
    Json body;
  };
  std::vector<Reply> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::size_t requests_to(std::string_view path_part) const {
    std::size_t count = 0;
    for (const auto& r : graph.requests()) count += r.target.find(path_part) != std::string::npos ? 1 : 0;
    return count;
  }

  std::string address = "ann@contoso.com";
  std::size_t page_size = 50;
  std::size_t folder_page_size = 100;
  FakeService graph{"graph.microsoft.com"};

 private:
  struct Entry {
    Json message;
    std::uint64_t sequence = 0;
    bool removed = false;
  };

  static std::string delta_address(const std::string& folder, std::string_view token_name, std::string_view token) {
    return fmt::format("https://graph.microsoft.com/v1.0/me/mailFolders/{}/messages/delta?{}", folder,
                       write_form_urlencoded({{std::string(token_name), std::string(token)}}));
  }

  ServerReply folders(const ReceivedRequest& r, const std::vector<Json>& list) {
    std::lock_guard lock(mutex_);
    const std::size_t skip = std::stoull(graph_fake_param(r.target, "$skip").value_or("0"));
    Json value = Json::array();
    for (std::size_t i = skip; i < list.size() && i < skip + folder_page_size; ++i) value.push_back(list[i]);
    Json answer{{"value", value}};
    if (skip + folder_page_size < list.size()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      answer["@odata.nextLink"] =
          fmt::format("https://graph.microsoft.com{}?$top=100&$skip={}", path, skip + folder_page_size);
    }
    return graph_json_reply(answer);
  }

  // Delta tokens are "<after>"; skip tokens "<after>-<upto>-<offset>".
  ServerReply delta(const ReceivedRequest& r, const std::string& folder) {
    std::lock_guard lock(mutex_);
    std::uint64_t after = 0;
    std::uint64_t upto = sequence_;
    std::size_t offset = 0;
    bool initial = true;
    if (auto token = graph_fake_param(r.target, "$deltatoken")) {
      after = std::stoull(*token);
      initial = false;
      if (after < expired_before_ && expired_reply_) return *expired_reply_;
    } else if (auto skip = graph_fake_param(r.target, "$skiptoken")) {
      if (std::sscanf(skip->c_str(), "%lu-%lu-%zu", &after, &upto, &offset) != 3) {
        return graph_error_reply(400, "BadRequest", "Invalid skip token.");
      }
      initial = after == 0;
    }
    std::vector<const Entry*> changed;
    for (const auto& entry : folders_[folder]) {
      if (entry.sequence <= after || entry.sequence > upto || (initial && entry.removed)) continue;
      changed.push_back(&entry);
    }
    std::ranges::sort(changed, {}, &Entry::sequence);
    Json value = Json::array();
    for (std::size_t i = offset; i < changed.size() && i < offset + page_size; ++i) {
      const Entry& entry = *changed[i];
      value.push_back(entry.removed ? Json{{"id", entry.message["id"]}, {"@removed", {{"reason", "deleted"}}}}
                                    : entry.message);
    }
    Json answer{{"value", value}};
    if (offset + page_size < changed.size()) {
      answer["@odata.nextLink"] =
          delta_address(folder, "$skiptoken", fmt::format("{}-{}-{}", after, upto, offset + page_size));
    } else {
      answer["@odata.deltaLink"] = delta_address(folder, "$deltatoken", std::to_string(upto));
    }
    return graph_json_reply(answer);
  }

  ServerReply newest(const ReceivedRequest&, const std::string& folder) {
    std::lock_guard lock(mutex_);
    std::vector<Json> messages;
    for (const auto& entry : folders_[folder]) {
      if (!entry.removed) messages.push_back(entry.message);
    }
    std::ranges::sort(messages, std::greater<>(),
                      [](const Json& m) { return m["receivedDateTime"].get<std::string>(); });
    return graph_json_reply(Json{{"value", messages}});
  }

  ServerReply headers_of(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = headers_.find(id);
    return graph_json_reply(Json{{"id", id},
                                 {"internetMessageHeaders", found == headers_.end() ? Json::array() : found->second}});
  }

  ServerReply reply(const std::string& id, const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    replies_.push_back(Reply{id, r.target, parse_json(r.body).value_or(Json())});
    return ServerReply{202, {}, ""};
  }

  mutable std::mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::uint64_t expired_before_ = 0;
  std::optional<ServerReply> expired_reply_;
  std::map<std::string, std::vector<Entry>> folders_;
  std::map<std::string, Json> headers_;
  std::vector<Json> top_ = {Json{{"id", "f-inbox-id"}, {"displayName", "Inbox"}},
                            Json{{"id", "f-receipts"}, {"displayName", "Receipts"}}};
  std::vector<Json> inbox_children_ = {Json{{"id", "f-clients"}, {"displayName", "Clients"}}};
  std::vector<Reply> replies_;
};

}  // namespace vantrel::testing
