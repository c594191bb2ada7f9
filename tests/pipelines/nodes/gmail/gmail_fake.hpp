// The Gmail API v1 on loopback behind gmail.googleapis.com, with state: a
// profile whose history id moves on with every change, labels, messages in
// Gmail's "full" format, a history of messages added and labels added that
// pages as Gmail pages it (an id older than the history kept answers 404),
// searches the test answers, deletions, and messages/send.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "support/fake_service.hpp"
#include "support/request_query.hpp"

namespace vantrel::testing {

inline std::optional<std::string> gmail_fake_param(const std::string& target, std::string_view name) {
  return query_param(target, name);
}

inline ServerReply gmail_json_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

inline ServerReply gmail_error_reply(int status, std::string_view message, std::string_view state) {
  return gmail_json_reply(Json{{"error",
                                {{"code", status},
                                 {"message", message},
                                 {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "notFound"}}})},
                                 {"status", state}}}},
                          status);
}

// A text/plain message as Gmail's full format gives it.
inline Json gmail_plain_message(std::string id, std::vector<std::string> labels, const Json& headers,
                                std::string_view text, std::uint64_t internal_date = 1'792'000'000'000) {
  return Json{{"id", id},
              {"threadId", "t-" + id},
              {"labelIds", std::move(labels)},
              {"snippet", std::string(text.substr(0, 40))},
              {"internalDate", std::to_string(internal_date)},
              {"sizeEstimate", 400},
              {"payload",
               {{"partId", ""},
                {"mimeType", "text/plain"},
                {"filename", ""},
                {"headers", headers},
                {"body", {{"size", text.size()}, {"data", base64url_encode(text)}}}}}};
}

class GmailFake {
 public:
  GmailFake() {
    const std::string base = "/gmail/v1/users/me";
    gmail.on("GET", base + "/profile", [this](const ReceivedRequest&) { return profile(); });
    gmail.on("GET", base + "/labels", [this](const ReceivedRequest&) { return label_list(); });
    gmail.on("GET", base + "/history", [this](const ReceivedRequest& r) { return history(r); });
    gmail.on("GET", base + "/messages", [this](const ReceivedRequest& r) { return search(r); });
    gmail.on("POST", base + "/messages/send", [this](const ReceivedRequest& r) { return send(r); });
  }

  void label(std::string id, std::string name) {
    std::lock_guard lock(mutex_);
    labels_.push_back(Json{{"id", std::move(id)}, {"name", std::move(name)}, {"type", "user"}});
  }

  // A message arrives: it is stored and the history records it as added.
  void add(Json message) {
    std::lock_guard lock(mutex_);
    const std::string id = message["id"].get<std::string>();
    messages_[id] = message;
    order_.push_back(id);
    history_.push_back(Entry{++history_id_, "messageAdded", id, {}});
    gmail.on("GET", "/gmail/v1/users/me/messages/" + id, [this, id](const ReceivedRequest&) { return get(id); });
  }
  // The history holds the same message twice, as Gmail's does when it is moved around.
  void repeat_added(const std::string& id) {
    std::lock_guard lock(mutex_);
    history_.push_back(Entry{++history_id_, "messageAdded", id, {}});
  }
  void add_labels(const std::string& id, std::vector<std::string> added) {
    std::lock_guard lock(mutex_);
    auto& ids = messages_[id]["labelIds"];
    for (const auto& label : added) ids.push_back(label);
    history_.push_back(Entry{++history_id_, "labelAdded", id, std::move(added)});
  }
  // Gone before the trigger reads it: its history stays, the message answers 404.
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto found = messages_.find(id); found != messages_.end()) {
      gone_labels_[id] = found->second["labelIds"];
      messages_.erase(found);
    }
  }
  // History before now is forgotten: earlier ids answer 404.
  void forget_history() {
    std::lock_guard lock(mutex_);
    oldest_ = history_id_;
  }
  void answer_search(std::string query, std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    searches_[std::move(query)] = std::move(ids);
  }
  std::uint64_t history_id() const {
    std::lock_guard lock(mutex_);
    return history_id_;
  }
  std::vector<Json> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // GET requests whose path ends with `tail`.
  std::size_t gets(std::string_view tail) const {
    std::size_t count = 0;
    for (const auto& r : gmail.requests()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (r.method == "GET" && path.ends_with(tail)) ++count;
    }
    return count;
  }

  std::string address = "ann@example.com";
  std::size_t history_page = 500;  // records a history page holds
  std::optional<ServerReply> fail_history;
  std::optional<ServerReply> fail_labels;
  FakeService gmail{"gmail.googleapis.com"};

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::string type;
    std::string message;
    std::vector<std::string> labels;
  };

  ServerReply profile() {
    std::lock_guard lock(mutex_);
    return gmail_json_reply(Json{{"emailAddress", address},
                                 {"messagesTotal", messages_.size()},
                                 {"threadsTotal", messages_.size()},
                                 {"historyId", std::to_string(history_id_)}});
  }

  ServerReply label_list() {
    std::lock_guard lock(mutex_);
    if (fail_labels) return *fail_labels;
    Json all = Json::array({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                            {{"id", "STARRED"}, {"name", "STARRED"}, {"type", "system"}},
                            {{"id", "UNREAD"}, {"name", "UNREAD"}, {"type", "system"}}});
    for (const auto& label : labels_) all.push_back(label);
    return gmail_json_reply(Json{{"labels", all}});
  }

  Json message_ref(const std::string& id) const {
    auto found = messages_.find(id);
    Json ref{{"id", id}, {"threadId", "t-" + id}};
    if (found != messages_.end()) ref["labelIds"] = found->second["labelIds"];
    return ref;
  }

  ServerReply history(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    if (fail_history) return *fail_history;
    const auto start = gmail_fake_param(r.target, "startHistoryId");
    if (!start) return gmail_error_reply(400, "Missing startHistoryId", "INVALID_ARGUMENT");
    const std::uint64_t from = std::stoull(*start);
    if (from < oldest_) return gmail_error_reply(404, "Requested entity was not found.", "NOT_FOUND");
    const auto types = gmail_fake_param(r.target, "historyTypes");
    const auto label = gmail_fake_param(r.target, "labelId");
    const std::size_t offset = std::stoull(gmail_fake_param(r.target, "pageToken").value_or("0"));
    std::vector<const Entry*> matching;
    for (const auto& entry : history_) {
      if (entry.id <= from || (types && *types != entry.type)) continue;
      if (label) {
        const auto found = messages_.find(entry.message);
        const auto gone = gone_labels_.find(entry.message);
        if (found == messages_.end() && gone == gone_labels_.end()) continue;
        const auto& ids = found != messages_.end() ? found->second["labelIds"] : gone->second;
        if (std::find(ids.begin(), ids.end(), Json(*label)) == ids.end()) continue;
      }
      matching.push_back(&entry);
    }
    Json records = Json::array();
    for (std::size_t i = offset; i < matching.size() && i < offset + history_page; ++i) {
      const Entry& entry = *matching[i];
      Json record{{"id", std::to_string(entry.id)}, {"messages", Json::array({message_ref(entry.message)})}};
      if (entry.type == "messageAdded") {
        record["messagesAdded"] = Json::array({{{"message", message_ref(entry.message)}}});
      } else {
        record["labelsAdded"] = Json::array({{{"message", message_ref(entry.message)}, {"labelIds", entry.labels}}});
      }
      records.push_back(std::move(record));
    }
    Json answer{{"historyId", std::to_string(history_id_)}};
    if (!records.empty()) answer["history"] = std::move(records);
    if (offset + history_page < matching.size()) answer["nextPageToken"] = std::to_string(offset + history_page);
    return gmail_json_reply(answer);
  }

  ServerReply search(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    const auto query = gmail_fake_param(r.target, "q");
    const auto label = gmail_fake_param(r.target, "labelIds");
    const std::size_t most = std::stoull(gmail_fake_param(r.target, "maxResults").value_or("100"));
    std::vector<std::string> ids;
    if (query) {
      ids = searches_[*query];
    } else {
      for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        const auto found = messages_.find(*it);
        if (found == messages_.end()) continue;
        const auto& labels = found->second["labelIds"];
        if (label && std::find(labels.begin(), labels.end(), Json(*label)) == labels.end()) continue;
        ids.push_back(*it);
      }
    }
    Json messages = Json::array();
    for (std::size_t i = 0; i < ids.size() && i < most; ++i) messages.push_back({{"id", ids[i]}, {"threadId", "t-" + ids[i]}});
    Json answer{{"resultSizeEstimate", messages.size()}};
    if (!messages.empty()) answer["messages"] = std::move(messages);
    return gmail_json_reply(answer);
  }

  ServerReply get(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = messages_.find(id);
    if (found == messages_.end()) return gmail_error_reply(404, "Requested entity was not found.", "NOT_FOUND");
    return gmail_json_reply(found->second);
  }

  ServerReply send(const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object() || !(*body)["raw"].is_string()) {
      return gmail_error_reply(400, "'raw' RFC822 payload message string or uploading message via /upload/* URL required",
                               "INVALID_ARGUMENT");
    }
    std::lock_guard lock(mutex_);
    sent_.push_back(*body);
    const std::string thread = body->contains("threadId") ? (*body)["threadId"].get<std::string>() : "t-new";
    return gmail_json_reply(Json{{"id", fmt::format("sent{}", sent_.size())}, {"threadId", thread}, {"labelIds", {"SENT"}}});
  }

  mutable std::mutex mutex_;
  std::uint64_t history_id_ = 1000;
  std::uint64_t oldest_ = 0;
  std::vector<Json> labels_;
  std::map<std::string, Json> messages_;
  std::map<std::string, Json> gone_labels_;  // the history still lists them under their labels
  std::vector<std::string> order_;
  std::vector<Entry> history_;
  std::map<std::string, std::vector<std::string>> searches_;
  std::vector<Json> sent_;
};

}  // namespace vantrel::testing
