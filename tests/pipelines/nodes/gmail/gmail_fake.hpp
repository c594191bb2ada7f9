// The Gmail API v1 on loopback behind gmail.googleapis.com, with state: a
// profile whose history id moves on with every change, labels (listed and
// made), messages in Gmail's "full", "minimal" and "raw" formats with their
// attachments, a history of messages added and labels added that pages as
// Gmail pages it (an id older than the history kept answers 404), searches
// the test answers, deletions, label changes, drafts and messages/send (a
// send or draft into the thread of a deleted message answers 404).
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
#include "base/text.hpp"
#include "base/url.hpp"
#include "pipelines/nodes/mail/outgoing.hpp"
#include "support/fake_service.hpp"
#include "support/request_query.hpp"

namespace vantrel::testing {

// Serves Gmail REST routes from in-memory state, so a test can set up a mailbox, run code against
// it and then read back what was asked for. The free functions build replies and message JSON; the
// class registers fixed routes on construction and further ones as messages and attachments are
// added. Test calls and request handlers meet in the same private state, guarded by one
// non-recursive mutex that each locks for itself, while the private helpers without a lock rely on
// their caller holding it. A message has to be added before it can be fetched, modified or listed
// without a query.
inline std::optional<std::string> gmail_fake_param(const std::string& target, std::string_view name) {
  return query_param(target, name);
}

inline ServerReply gmail_json_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

// The HTTP status is repeated as the body's "code", while `state` is the symbolic name such as
// NOT_FOUND that goes under "status".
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
  // The thread id is derived from the message id, so "m1" lies in thread "t-m1"; message_ref and
  // search rebuild it by the same rule. The date is given as a string because Gmail's JSON carries
  // 64-bit integers that way, and body data is base64url, not plain base64.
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

struct GmailFile {
  std::string name;
  std::string type;
  std::string bytes;
};

// A message with a text and files in Gmail's full format, each file's body
// naming its attachment id "<id>-a<n>".
inline Json gmail_files_message(const std::string& id, std::vector<std::string> labels, const Json& headers,
                                std::string_view text, const std::vector<GmailFile>& files) {
  // Starts from the plain message and turns its payload into a multipart one, so ids, labels,
  // headers and snippet are made in one place only.
  Json message = gmail_plain_message(id, std::move(labels), headers, text);
  Json& payload = message["payload"];
  // The text body is copied into part "0" here, before the payload's own body is overwritten
  // below; the other way round the text would be lost.
  Json parts = Json::array({{{"partId", "0"},
                             {"mimeType", "text/plain"},
                             {"filename", ""},
                             {"headers", Json::array()},
                             {"body", payload["body"]}}});
  std::size_t size = text.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Part ids count from 1 because the text is part "0", but attachment ids count from 0: the
    // first file of "m1" is part "1" with attachment "m1-a0". add_with_files builds the same ids,
    // so both formats must change together.
    parts.push_back({{"partId", std::to_string(i + 1)},
                     {"mimeType", files[i].type},
                     {"filename", files[i].name},
                     {"headers", Json::array()},
                     {"body", {{"attachmentId", fmt::format("{}-a{}", id, i)}, {"size", files[i].bytes.size()}}}});
    size += files[i].bytes.size();
  }
  // The container itself holds no data, hence the size of 0; text and files are reachable through
  // the parts alone.
  payload["mimeType"] = "multipart/mixed";
  payload["body"] = {{"size", 0}};
  payload["parts"] = std::move(parts);
  // Sums the decoded bytes of text and files: a text of 10 bytes with files of 20 and 30 gives 60.
  // It replaces the fixed estimate of the plain message.
  message["sizeEstimate"] = size;
  return message;
}

// The same message as RFC 5322 text: multipart/mixed, files in base64.
inline std::string gmail_files_raw(const Json& headers, std::string_view text, const std::vector<GmailFile>& files) {
  std::string raw;
  for (const auto& header : headers) {
    raw += header["name"].get<std::string>() + ": " + header["value"].get<std::string>() + "\r\n";
  }
  // The empty line ends the message headers. The boundary named here has to match the "--b1"
  // separators below and the closing "--b1--", or a parser would not find the parts.
  raw += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
  raw += "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(text) + "\r\n";
  for (const auto& file : files) {
    raw += fmt::format("--b1\r\nContent-Type: {}\r\nContent-Disposition: attachment; filename=\"{}\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n{}\r\n",
                       file.type, file.name, nodes::base64_lines(file.bytes));
  }
  return raw + "--b1--\r\n";
}

class GmailFake {
 public:
  // The handlers capture `this`, so the fake must stay at one address; its mutex already rules out
  // copying and moving. Handlers take the lock when a request comes in, not here.
  GmailFake() {
    const std::string base = "/gmail/v1/users/me";
    gmail.on("GET", base + "/profile", [this](const ReceivedRequest&) { return profile(); });
    gmail.on("GET", base + "/labels", [this](const ReceivedRequest&) { return label_list(); });
    gmail.on("GET", base + "/history", [this](const ReceivedRequest& r) { return history(r); });
    gmail.on("GET", base + "/messages", [this](const ReceivedRequest& r) { return search(r); });
    gmail.on("POST", base + "/messages/send", [this](const ReceivedRequest& r) { return send(r); });
    gmail.on("POST", base + "/labels", [this](const ReceivedRequest& r) { return create_label(r); });
    gmail.on("POST", base + "/drafts", [this](const ReceivedRequest& r) { return draft(r); });
  }

  // Adds a user label under an id the test chooses, in the same list that create_label appends to,
  // so it also moves the number of the next label made.
  void label(std::string id, std::string name) {
    std::lock_guard lock(mutex_);
    labels_.push_back(Json{{"id", std::move(id)}, {"name", std::move(name)}, {"type", "user"}});
  }

  // A message arrives: it is stored and the history records it as added.
  void add(Json message) {
    std::lock_guard lock(mutex_);
    // The message needs a string "id"; without one this throws before anything is stored.
    const std::string id = message["id"].get<std::string>();
    messages_[id] = message;
    order_.push_back(id);
    // The counter is raised before it is used, so the first record after construction has id 1001
    // and a client that starts from the profile's 1000 sees it.
    history_.push_back(Entry{++history_id_, "messageAdded", id, {}});
    const std::string path = "/gmail/v1/users/me/messages/" + id;
    // The id is captured by value because the handler outlives this call. The routes stay
    // registered after remove(), and the handlers then answer 404 by finding no stored message.
    gmail.on("GET", path, [this, id](const ReceivedRequest& r) { return get(id, r); });
    gmail.on("POST", path + "/modify", [this, id](const ReceivedRequest& r) { return modify(id, r); });
  }
  // A message with files: its full format, its raw text and each file.
  void add_with_files(const std::string& id, std::vector<std::string> labels, const Json& headers, std::string_view text,
                      const std::vector<GmailFile>& files) {
    // The calls here lock one after another, so this method must not hold the mutex itself: it is
    // not recursive and a second lock on the same thread would be undefined behaviour.
    add(gmail_files_message(id, std::move(labels), headers, text, files));
    raw(id, gmail_files_raw(headers, text, files));
    for (std::size_t i = 0; i < files.size(); ++i) attach(id, fmt::format("{}-a{}", id, i), files[i].bytes);
  }
  // The message's RFC 5322 text, which its "raw" format gives; without one
  // the headers and the text of its full format stand for it.
  void raw(const std::string& id, std::string text) {
    std::lock_guard lock(mutex_);
    raws_[id] = std::move(text);
  }
  // A file of the message, fetched by its attachment id.
  void attach(const std::string& id, const std::string& attachment, std::string bytes) {
    std::lock_guard lock(mutex_);
    // Stored under the attachment id alone, without the message id, so ids must differ between
    // messages or the later bytes replace the earlier ones. The "<id>-a<n>" form ensures that for
    // distinct message ids like "m1" and "m2".
    attachments_[attachment] = std::move(bytes);
    gmail.on("GET", "/gmail/v1/users/me/messages/" + id + "/attachments/" + attachment,
             [this, attachment](const ReceivedRequest&) { return attachment_data(attachment); });
  }
  // Gives a copy of the current state, label changes included. An id that was never added or has
  // been removed throws std::out_of_range.
  Json message(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return messages_.at(id);
  }
  // What label changes, drafts and labels were asked for, in order.
  std::vector<Json> modified() const {
    // Holds the request bodies of accepted changes as they came in, without the message id; a
    // refused change leaves no entry.
    std::lock_guard lock(mutex_);
    return modified_;
  }
  std::vector<Json> drafts() const {
    std::lock_guard lock(mutex_);
    return drafts_;
  }
  // Lists labels set by the test and labels made through the API; the built-in system labels
  // appear only in the API's answer.
  std::vector<Json> labels() const {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  // Requests with this method whose path ends with `tail`.
  std::size_t asked(std::string_view method, std::string_view tail) const {
    std::size_t count = 0;
    for (const auto& r : gmail.requests()) {
      // The query is cut off before the comparison; with no '?' the find gives npos and substr
      // keeps the whole target. As a suffix match, "/messages" does not count a request for
      // "/messages/m1".
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (r.method == method && path.ends_with(tail)) ++count;
    }
    return count;
  }
  // Requests that ask Gmail to change something.
  std::size_t writes() const {
    std::size_t count = 0;
    for (const auto& r : gmail.requests()) count += r.method != "GET";
    return count;
  }
  // The history holds the same message twice, as Gmail's does when it is moved around.
  void repeat_added(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Only the history grows: the message keeps its single place in order_, so a search lists it
    // no more often than before, while history gives it under two record ids.
    history_.push_back(Entry{++history_id_, "messageAdded", id, {}});
  }
  void add_labels(const std::string& id, std::vector<std::string> added) {
    std::lock_guard lock(mutex_);
    // The message must already be there, since operator[] would create an empty one for an unknown
    // id. Labels are appended without a check for duplicates, unlike in modify.
    auto& ids = messages_[id]["labelIds"];
    for (const auto& label : added) ids.push_back(label);
    // The list is moved into the record, so this has to follow the loop that reads it.
    history_.push_back(Entry{++history_id_, "labelAdded", id, std::move(added)});
  }
  // Gone before the trigger reads it: its history stays, the message answers 404.
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto found = messages_.find(id); found != messages_.end()) {
      // Labels and thread are saved before the erase, which invalidates `found`. history needs the
      // labels to go on filtering by label, and thread_gone needs the thread to refuse replies
      // into it. An unknown id changes nothing.
      gone_labels_[id] = found->second["labelIds"];
      gone_threads_.insert(found->second["threadId"].get<std::string>());
      messages_.erase(found);
    }
  }
  // History before now is forgotten: earlier ids answer 404.
  void forget_history() {
    std::lock_guard lock(mutex_);
    // history refuses ids below this value, so the current one still works: at 1005, a start of
    // 1004 answers 404 and 1005 gives an empty history. The records themselves stay in history_,
    // out of reach.
    oldest_ = history_id_;
  }
  // The query is matched as a whole string, not interpreted, so it must equal the "q" the request
  // carries. A second call for the same query replaces the first answer.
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
  void clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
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
  // Lower this to make a short history span several pages; it must stay above 0, or the next page
  // token would never advance.
  std::size_t history_page = 500;  // records a history page holds
  // While set, history requests get this reply before their parameters are looked at; reset it to
  // return to the real history. fail_labels does the same for listing labels, but not for creating
  // them.
  std::optional<ServerReply> fail_history;
  std::optional<ServerReply> fail_labels;
  FakeService gmail{"gmail.googleapis.com"};

 private:
  // The type is spelled as in Gmail's historyTypes parameter, because history compares the two
  // directly. The labels are filled for "labelAdded" records only.
  struct Entry {
    std::uint64_t id = 0;
    std::string type;
    std::string message;
    std::vector<std::string> labels;
  };

  ServerReply profile() {
    std::lock_guard lock(mutex_);
    // Threads are counted as messages, in line with gmail_plain_message giving each message a
    // thread of its own.
    return gmail_json_reply(Json{{"emailAddress", address},
                                 {"messagesTotal", messages_.size()},
                                 {"threadsTotal", messages_.size()},
                                 {"historyId", std::to_string(history_id_)}});
  }

  // Takes no lock, so the caller must hold the mutex. The system labels come first and exist
  // without any setup, which lets modify accept UNREAD or STARRED at once.
  Json all_labels() const {
    Json all = Json::array({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                            {{"id", "STARRED"}, {"name", "STARRED"}, {"type", "system"}},
                            {{"id", "UNREAD"}, {"name", "UNREAD"}, {"type", "system"}}});
    for (const auto& label : labels_) all.push_back(label);
    return all;
  }

  ServerReply label_list() {
    std::lock_guard lock(mutex_);
    if (fail_labels) return *fail_labels;
    return gmail_json_reply(Json{{"labels", all_labels()}});
  }

  ServerReply create_label(const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    // On an object without "name", operator[] yields null, which fails the string test and ends in
    // the 400 as well.
    if (!body || !(*body)["name"].is_string()) return gmail_error_reply(400, "Invalid label name", "INVALID_ARGUMENT");
    std::lock_guard lock(mutex_);
    const std::string name = (*body)["name"];
    for (const auto& label : all_labels()) {
      // Names are compared without regard to ASCII case and against the system labels too, so
      // "inbox" conflicts with INBOX.
      if (ascii_lower(label["name"].get<std::string>()) == ascii_lower(name)) {
        return gmail_error_reply(409, "Label name exists or conflicts", "ALREADY_EXISTS");
      }
    }
    // The number comes from the labels held so far: with two in the list, the next is Label_102.
    // The list never shrinks, so made ids do not repeat among themselves.
    Json made{{"id", fmt::format("Label_{}", 100 + labels_.size())},
              {"name", name},
              {"messageListVisibility", "show"},
              {"labelListVisibility", "labelShow"},
              {"type", "user"}};
    labels_.push_back(made);
    return gmail_json_reply(made);
  }

  ServerReply modify(const std::string& id, const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object()) return gmail_error_reply(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
    std::lock_guard lock(mutex_);
    const auto found = messages_.find(id);
    if (found == messages_.end()) return gmail_error_reply(404, "Requested entity was not found.", "NOT_FOUND");
    const Json known = all_labels();
    auto& ids = found->second["labelIds"];
    // Both lists are checked in full before the message is touched, so one unknown label answers
    // 400 and leaves the message as it was.
    for (const char* key : {"addLabelIds", "removeLabelIds"}) {
      for (const auto& label : body->value(key, Json::array())) {
        const bool exists = std::any_of(known.begin(), known.end(), [&](const Json& k) { return k["id"] == label; });
        if (!exists) return gmail_error_reply(400, fmt::format("Invalid label: {}", label.get<std::string>()), "INVALID_ARGUMENT");
      }
    }
    // Removal comes before adding, so a label named in both lists ends up on the message.
    for (const auto& label : body->value("removeLabelIds", Json::array())) {
      ids.erase(std::remove(ids.begin(), ids.end(), label), ids.end());
    }
    for (const auto& label : body->value("addLabelIds", Json::array())) {
      // A label the message already has is not added twice, which makes repeating the same request
      // harmless to its label list.
      if (std::find(ids.begin(), ids.end(), label) == ids.end()) ids.push_back(label);
    }
    modified_.push_back(*body);
    return gmail_json_reply(Json{{"id", id}, {"threadId", found->second["threadId"]}, {"labelIds", ids}});
  }

  ServerReply draft(const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || !(*body)["message"]["raw"].is_string()) {
      return gmail_error_reply(400, "Missing draft message", "INVALID_ARGUMENT");
    }
    std::lock_guard lock(mutex_);
    const Json& message = (*body)["message"];
    // A draft outside a thread gets the fixed thread "t-draft". The draft is only recorded, not
    // stored as a message, so it turns up in no search or history.
    const std::string thread = message.contains("threadId") ? message["threadId"].get<std::string>() : "t-draft";
    if (thread_gone(thread)) return gmail_error_reply(404, "Requested entity was not found.", "NOT_FOUND");
    drafts_.push_back(*body);
    // Ids are numbered after the append, so the first draft is "r-1" and holds message "d1".
    return gmail_json_reply(Json{{"id", fmt::format("r-{}", drafts_.size())},
                                 {"message", {{"id", fmt::format("d{}", drafts_.size())}, {"threadId", thread}, {"labelIds", {"DRAFT"}}}}});
  }

  // A thread whose messages were all deleted.
  bool thread_gone(const std::string& thread) const {
    // Needs both conditions: a thread nobody deleted from is not gone, merely unknown, and one
    // with a remaining message is still open. With "m1" and "m2" both in "t-m1", removing "m1"
    // alone leaves the thread usable. The caller holds the mutex.
    return gone_threads_.contains(thread) &&
           std::none_of(messages_.begin(), messages_.end(), [&](const auto& kept) { return kept.second["threadId"] == thread; });
  }

  ServerReply attachment_data(const std::string& attachment) {
    std::lock_guard lock(mutex_);
    // The lookup finds its entry because attach stores the bytes before it registers the route
    // that leads here, and entries are never erased.
    const std::string& bytes = attachments_.at(attachment);
    return gmail_json_reply(Json{{"size", bytes.size()}, {"data", base64url_encode(bytes)}});
  }

  // The raw text Gmail gives for a message the test gave none.
  static std::string raw_of(const Json& message) {
    std::string text;
    for (const auto& header : message["payload"]["headers"]) {
      text += header["name"].get<std::string>() + ": " + header["value"].get<std::string>() + "\r\n";
    }
    const Json& data = message["payload"]["body"]["data"];
    return text + "\r\n" + (data.is_string() ? base64url_decode(data.get<std::string>()).value_or("") : std::string());
  }

  Json message_ref(const std::string& id) const {
    auto found = messages_.find(id);
    // The thread id is derived rather than looked up, so a removed message can still be named;
    // only its labels are left out. Labels shown are the current ones, not those at the time of
    // the record. The caller holds the mutex.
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
    // A start equal to the oldest id passes, since records after it are all still available.
    if (from < oldest_) return gmail_error_reply(404, "Requested entity was not found.", "NOT_FOUND");
    const auto types = gmail_fake_param(r.target, "historyTypes");
    const auto label = gmail_fake_param(r.target, "labelId");
    // The page token is an offset into the filtered list, not a record id, so a client has to
    // repeat the same start and filters on each page.
    const std::size_t offset = std::stoull(gmail_fake_param(r.target, "pageToken").value_or("0"));
    // The pointers into history_ stay valid because the lock is held until the reply is built and
    // nothing is appended meanwhile.
    std::vector<const Entry*> matching;
    for (const auto& entry : history_) {
      // The start id is exclusive: a client passing the last id it saw does not get that record
      // again.
      if (entry.id <= from || (types && *types != entry.type)) continue;
      // Filters by the labels a message has now, or had when it was removed, not by those at the
      // time of the record. A message that has since lost the label drops out, and one that was
      // never stored is skipped.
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
    // With 5 matches and a page of 2, offset 0 gives two records and token "2", offset 2 gives two
    // and token "4", and offset 4 gives the last one with no token.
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
    // The newest id is given on every page, even when nothing matched, so a client can move its
    // start forward past records its filter left out.
    Json answer{{"historyId", std::to_string(history_id_)}};
    // The key is left out when there are no records, so a client must cope with its absence
    // instead of expecting an empty array.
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
      // The test's ids are used as given, in their order and without checking that the messages
      // exist; the label filter is not applied either. An unknown query finds nothing.
      ids = searches_[*query];
    } else {
      // Walks arrivals backwards to list the newest first. order_ keeps the ids of removed
      // messages, hence the lookup that skips them.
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
    // The estimate counts the messages returned, after the maxResults cap, and has to be read
    // before the array is moved into the answer.
    Json answer{{"resultSizeEstimate", messages.size()}};
    if (!messages.empty()) answer["messages"] = std::move(messages);
    return gmail_json_reply(answer);
  }

  ServerReply get(const std::string& id, const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    const auto found = messages_.find(id);
    if (found == messages_.end()) return gmail_error_reply(404, "Requested entity was not found.", "NOT_FOUND");
    const std::string format = gmail_fake_param(r.target, "format").value_or("full");
    if (format == "full") return gmail_json_reply(found->second);
    // Works on a copy, so dropping fields for one request leaves the stored message complete for
    // the next.
    Json message = found->second;
    message.erase("payload");
    // This is the mailbox's current history id, not the id of the record that added the message.
    message["historyId"] = std::to_string(history_id_);
    if (format == "raw") {
      const auto raw = raws_.find(id);
      message["raw"] = base64url_encode(raw != raws_.end() ? raw->second : raw_of(found->second));
    } else {
      // Any format other than "full" and "raw" lands here and is answered as "minimal": ids,
      // labels, date and size without payload or snippet.
      message.erase("snippet");
    }
    return gmail_json_reply(message);
  }

  ServerReply send(const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object() || !(*body)["raw"].is_string()) {
      return gmail_error_reply(400, "'raw' RFC822 payload message string or uploading message via /upload/* URL required",
                               "INVALID_ARGUMENT");
    }
    std::lock_guard lock(mutex_);
    // Without a thread id the message starts the fixed thread "t-new". The check below runs before
    // recording, so a refused send does not appear in sent().
    const std::string thread = body->contains("threadId") ? (*body)["threadId"].get<std::string>() : "t-new";
    if (thread_gone(thread)) return gmail_error_reply(404, "Requested entity was not found.", "NOT_FOUND");
    sent_.push_back(*body);
    // Numbered after the append, so the first is "sent1"; clear_sent starts the count again. The
    // sent message is not added to the mailbox.
    return gmail_json_reply(Json{{"id", fmt::format("sent{}", sent_.size())}, {"threadId", thread}, {"labelIds", {"SENT"}}});
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::uint64_t history_id_ = 1000;
  // At 0 no start id is too old until forget_history raises it.
  std::uint64_t oldest_ = 0;
  std::vector<Json> labels_;
  std::map<std::string, Json> messages_;
  std::map<std::string, Json> gone_labels_;  // the history still lists them under their labels
  std::set<std::string> gone_threads_;
  // Ids in order of arrival, kept apart from messages_ because that map sorts by id; removed
  // messages stay listed here.
  std::vector<std::string> order_;
  std::vector<Entry> history_;
  std::map<std::string, std::vector<std::string>> searches_;
  std::vector<Json> sent_;
  std::map<std::string, std::string> raws_;
  std::map<std::string, std::string> attachments_;
  std::vector<Json> modified_;
  std::vector<Json> drafts_;
};

}  // namespace vantrel::testing
