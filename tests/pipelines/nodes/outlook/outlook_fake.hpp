// Microsoft Graph v1.0 mail on loopback behind graph.microsoft.com, with
// state: the signed-in mailbox, folders at the top level and inside Inbox,
// messages whose every change is numbered, folder message deltas that page
// by next links and end in a delta link (a token the test expires answers
// with the failure it chooses), the newest-first message list, a message's
// header fields, and the mail actions: sendMail, reply, replyAll, forward,
// drafts (new, createReply, createReplyAll), move, PATCH, and a message's
// attachments listed page by page and read by $value. What Outlook would
// send is kept in Sent Items with its conversation and attachments; a test
// can make chosen requests fail in the way it picks, or be carried out and
// their answer lost.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <limits>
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
#include "pipelines/kinds/text_helpers.hpp"
#include "support/fake_service.hpp"
#include "support/request_query.hpp"

namespace vantrel::testing {

inline std::optional<std::string> graph_fake_param(const std::string& target, std::string_view name) {
  return query_param(target, name);
}

// Puts the status after the body so that the usual 200 can be left out; the handlers that create a
// message pass 201.
inline ServerReply graph_json_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

// Nests code and message under a single "error" member, the shape Graph gives its failures, so a
// client reads them as it would read real ones.
inline ServerReply graph_error_reply(int status, std::string_view code, std::string_view message) {
  return graph_json_reply(Json{{"error", {{"code", code}, {"message", message}}}}, status);
}

// Graph wraps every sender and recipient in an "emailAddress" object; a name left out is sent as
// an empty string, not dropped.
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

// Handlers registered on `graph` and the calls a test makes share the mailbox state behind
// `mutex_`. The mutex isn't recursive: public methods and top-level handlers take it, while find,
// keep_made, failure_in, message_action and attachment_list expect it to be held already. The
// handlers capture `this`, so the object has to stay where it was built; the mutex member already
// rules out copying and moving.
class OutlookFake {
 public:
  OutlookFake() {
    graph.on("GET", "/v1.0/me", [this](const ReceivedRequest&) {
      return graph_json_reply(Json{{"mail", address}, {"userPrincipalName", address}});
    });
    // The list is bound by reference, so folders added later with add_folder show up in the next
    // answer.
    graph.on("GET", "/v1.0/me/mailFolders", [this](const ReceivedRequest& r) { return folders(r, top_); });
    graph.on("GET", "/v1.0/me/mailFolders/inbox/childFolders",
             [this](const ReceivedRequest& r) { return folders(r, inbox_children_); });
    // Message lists and deltas are routed for these names alone. A folder from add_folder is
    // listed and can be moved to, but reading its messages takes a name here as well. The names
    // are also the keys of `folders_`, so put has to use the same spelling.
    for (const char* path : {"inbox", "archive", "sentitems", "deleteditems", "junkemail", "drafts", "f-receipts",
                             "f-clients"}) {
      // Copied into a string because the lambdas keep it by value and outlive the loop.
      const std::string folder = path;
      const std::string base = "/v1.0/me/mailFolders/" + folder + "/messages";
      graph.on("GET", base + "/delta", [this, folder](const ReceivedRequest& r) { return delta(r, folder); });
      graph.on("GET", base, [this, folder](const ReceivedRequest& r) { return newest(r, folder); });
    }
    graph.on("POST", "/v1.0/me/sendMail", [this](const ReceivedRequest& r) { return send_mail(r); });
    // Message ids aren't known in advance, so whatever has no route of its own comes here and
    // message_action takes the path apart.
    graph.otherwise([this](const ReceivedRequest& r) { return message_route(r); });
  }

  // Adds or changes a message in a folder; either way it is a change now.
  void put(const std::string& folder, Json message) {
    std::lock_guard lock(mutex_);
    const std::string id = message["id"].get<std::string>();
    auto& list = folders_[folder];
    // Drops an earlier entry with this id, a removed one too, so a folder holds one entry for it
    // and a delta doesn't report both its old and its new state. Entries with the same id in other
    // folders are left alone.
    std::erase_if(list, [&](const Entry& e) { return e.message["id"] == id; });
    list.push_back(Entry{std::move(message), ++sequence_, false});
  }
  // Top-level members in `members` replace the old ones whole: {"flag": {...}} swaps the entire
  // flag object. The id has to be in this folder already. A message marked as removed comes back,
  // since put stores it as present.
  void change(const std::string& folder, const std::string& id, const Json& members) {
    Json message;
    {
      // The lock ends with this block because put takes the same mutex again and would deadlock
      // otherwise.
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
      // The entry stays as a marker with a new number, so the next delta can report the id as
      // removed; erasing it would make the message vanish without a trace.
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
    // Takes a number of its own so that old and new tokens fall on different sides. With the
    // counter at 7 this stores 8: token "7" is below it and fails, while a fresh round ends in
    // token "8" or higher and works.
    expired_before_ = ++sequence_;
    expired_reply_ = std::move(failure);
  }
  void add_folder(std::string id, std::string name, bool in_inbox) {
    std::lock_guard lock(mutex_);
    (in_inbox ? inbox_children_ : top_).push_back(Json{{"id", std::move(id)}, {"displayName", std::move(name)}});
  }
  // A file on a message, as Graph lists it; `bytes` are its contents.
  void attach(const std::string& id, const std::string& attachment_id, std::string_view name, std::string_view bytes,
              std::string_view type = "#microsoft.graph.fileAttachment", std::string_view content_type = "application/pdf",
              bool inline_part = false) {
    std::lock_guard lock(mutex_);
    Json attachment{{"@odata.type", type},
                    {"id", attachment_id},
                    {"name", name},
                    {"contentType", content_type},
                    {"size", bytes.size()},
                    {"isInline", inline_part},
                    {"lastModifiedDateTime", "2026-10-27T10:00:00Z"}};
    // Other attachment types carry no bytes, and reading their $value answers 404 for that reason.
    if (type == "#microsoft.graph.fileAttachment") attachment["contentBytes"] = base64_encode(bytes);
    attachments_[id].push_back(std::move(attachment));
  }
  // The message as it stands now, wherever it is; null once it's gone.
  Json message(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const Entry* entry = find(id);
    return entry != nullptr ? entry->message : Json();
  }
  // The folder the message is in now; empty once it's gone.
  std::string folder_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& [folder, list] : folders_) {
      for (const auto& entry : list) {
        if (!entry.removed && entry.message["id"] == id) return folder;
      }
    }
    return {};
  }
  // What Outlook sent, in order: sendMail's messages, replies and forwards.
  std::vector<Json> sent() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> messages;
    if (const auto found = folders_.find("sentitems"); found != folders_.end()) {
      for (const auto& entry : found->second) messages.push_back(entry.message);
    }
    return messages;
  }
  std::vector<Json> attachments_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = attachments_.find(id);
    return found == attachments_.end() ? std::vector<Json>() : found->second;
  }
  // From now on requests whose method is `method` and whose path holds
  // `path_part` get `reply`, `times` times.
  void fail(std::string method, std::string path_part, ServerReply reply,
            std::size_t times = std::numeric_limits<std::size_t>::max()) {
    std::lock_guard lock(mutex_);
    failures_.push_back(Failure{std::move(method), std::move(path_part), std::move(reply), times});
  }
  // The same, but each is carried out before its connection drops unanswered.
  void lose_answer(std::string method, std::string path_part, std::size_t times = 1) {
    std::lock_guard lock(mutex_);
    losses_.push_back(Failure{std::move(method), std::move(path_part), reset_reply(), times});
  }
  // Requests that change something (every method but GET), in order.
  std::vector<ReceivedRequest> writes() const {
    std::vector<ReceivedRequest> found;
    for (auto& r : graph.requests()) {
      if (r.method != "GET") found.push_back(std::move(r));
    }
    return found;
  }
  // One reply, replyAll or forward as it came in: the decoded id of the message it answers, the
  // full request target and the parsed body.
  struct Reply {
    std::string id;
    std::string path;
    Json body;
  };
  std::vector<Reply> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  // Looks at the whole target, query included, and counts requests of every method, unlike fail,
  // which matches the path alone.
  std::size_t requests_to(std::string_view path_part) const {
    std::size_t count = 0;
    for (const auto& r : graph.requests()) count += r.target.find(path_part) != std::string::npos ? 1 : 0;
    return count;
  }

  std::string address = "ann@contoso.com";
  // Messages in one delta page. This and the other page sizes are read at each request, so a small
  // value makes a short list span several pages.
  std::size_t page_size = 50;
  std::size_t folder_page_size = 100;
  std::size_t attachment_page_size = 100;
  // Folder and attachment lists that always have another page.
  bool endless_folders = false;
  // The next link is then sent even past the end of the list, where pages come back empty, so a
  // client that follows links without a limit of its own never finishes.
  bool endless_attachments = false;
  // Appended to every attachment's bytes as $value reads them.
  std::string extra_value_bytes;
  FakeService graph{"graph.microsoft.com"};

 private:
  // `sequence` is the number of the entry's latest change. One counter serves all folders, so
  // numbers are unique across the mailbox and a delta token is simply a point on that counter.
  // `removed` entries exist for deltas and are passed over by find.
  struct Entry {
    Json message;
    std::uint64_t sequence = 0;
    bool removed = false;
  };

  static std::string delta_address(const std::string& folder, std::string_view token_name, std::string_view token) {
    return fmt::format("https://graph.microsoft.com/v1.0/me/mailFolders/{}/messages/delta?{}", folder,
                       write_form_urlencoded({{std::string(token_name), std::string(token)}}));
  }

  // Pages by offset. With three folders and folder_page_size 2, the first answer holds two and
  // links to $skip=2; the second holds the last one and has no link, since 2 + 2 is not below 3.
  // An offset past the end gives an empty page.
  ServerReply folders(const ReceivedRequest& r, const std::vector<Json>& list) {
    std::lock_guard lock(mutex_);
    const std::size_t skip = std::stoull(graph_fake_param(r.target, "$skip").value_or("0"));
    Json value = Json::array();
    for (std::size_t i = skip; i < list.size() && i < skip + folder_page_size; ++i) value.push_back(list[i]);
    Json answer{{"value", value}};
    if (endless_folders || skip + folder_page_size < list.size()) {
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
    // Without a skip token the round covers everything up to this moment. The bound then travels
    // in the skip tokens, so a change made between two pages is left for the next round.
    std::uint64_t upto = sequence_;
    std::size_t offset = 0;
    bool initial = true;
    if (auto token = graph_fake_param(r.target, "$deltatoken")) {
      after = std::stoull(*token);
      initial = false;
      // Tokens made before the last expire_tokens call hold a lower number than `expired_before_`
      // and get the chosen failure; later ones carry on.
      if (after < expired_before_ && expired_reply_) return *expired_reply_;
    } else if (auto skip = graph_fake_param(r.target, "$skiptoken")) {
      if (std::sscanf(skip->c_str(), "%lu-%lu-%zu", &after, &upto, &offset) != 3) {
        return graph_error_reply(400, "BadRequest", "Invalid skip token.");
      }
      // A later page has to follow the same rule on removed messages as the first page did, or the
      // offsets would count into a different list.
      initial = after == 0;
    }
    std::vector<const Entry*> changed;
    for (const auto& entry : folders_[folder]) {
      // Keeps changes numbered above `after` and up to `upto`. A first round leaves out removed
      // messages, since the client has never heard of them; a later one reports them.
      if (entry.sequence <= after || entry.sequence > upto || (initial && entry.removed)) continue;
      changed.push_back(&entry);
    }
    // The offset in a skip token counts into this order, so it has to be the same for each page of
    // a round.
    std::ranges::sort(changed, {}, &Entry::sequence);
    Json value = Json::array();
    for (std::size_t i = offset; i < changed.size() && i < offset + page_size; ++i) {
      const Entry& entry = *changed[i];
      // A removed message is reduced to its id and the "@removed" mark, which is how Graph's delta
      // tells a deletion from a change.
      value.push_back(entry.removed ? Json{{"id", entry.message["id"]}, {"@removed", {{"reason", "deleted"}}}}
                                    : entry.message);
    }
    Json answer{{"value", value}};
    // With changes 1 to 120 and pages of 50, a first round links to "0-120-50", then "0-120-100",
    // and its third page ends in the delta token "120". An answer carries one kind of link, never
    // both.
    if (offset + page_size < changed.size()) {
      answer["@odata.nextLink"] =
          delta_address(folder, "$skiptoken", fmt::format("{}-{}-{}", after, upto, offset + page_size));
    } else {
      answer["@odata.deltaLink"] = delta_address(folder, "$deltatoken", std::to_string(upto));
    }
    return graph_json_reply(answer);
  }

  // Newest first; $filter only as "internetMessageId eq '…'".
  ServerReply newest(const ReceivedRequest& r, const std::string& folder) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> wanted;
    if (auto filter = graph_fake_param(r.target, "$filter")) {
      constexpr std::string_view kBy = "internetMessageId eq '";
      if (!filter->starts_with(kBy) || !filter->ends_with('\'')) {
        return graph_error_reply(400, "BadRequest", "Unsupported filter.");
      }
      wanted = filter->substr(kBy.size(), filter->size() - kBy.size() - 1);
      // OData doubles a quote inside a quoted string, so each pair becomes one. The search goes on
      // behind the quote that was kept; otherwise four quotes would shrink to one instead of two.
      for (auto at = wanted->find("''"); at != std::string::npos; at = wanted->find("''", at + 1)) wanted->erase(at, 1);
    }
    std::vector<Json> messages;
    for (const auto& entry : folders_[folder]) {
      if (!entry.removed && (!wanted || entry.message.value("internetMessageId", "") == *wanted)) {
        messages.push_back(entry.message);
      }
    }
    // ISO times in UTC and in one format sort as text in the order of time, so nothing needs
    // parsing.
    std::ranges::sort(messages, std::greater<>(),
                      [](const Json& m) { return m["receivedDateTime"].get<std::string>(); });
    return graph_json_reply(Json{{"value", messages}});
  }

  struct Failure {
    std::string method;
    std::string path_part;
    ServerReply reply;
    // Uses left; at 0 the rule stays in its list but no longer matches.
    std::size_t times = 0;
  };

  std::optional<ServerReply> failure_for(const ReceivedRequest& r) { return failure_in(failures_, r); }
  // A match uses up one of the rule's times, so this is to be called once per request and list.
  std::optional<ServerReply> failure_in(std::vector<Failure>& list, const ReceivedRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    for (auto& failure : list) {
      if (failure.times == 0 || failure.method != r.method || path.find(failure.path_part) == std::string::npos) {
        continue;
      }
      --failure.times;
      return failure.reply;
    }
    return std::nullopt;
  }

  // The pointer leads into a folder's vector: it holds only under the lock and until that vector
  // changes. Removed entries aren't found, so a moved or deleted id gives null.
  const Entry* find(const std::string& id) const {
    for (const auto& [folder, list] : folders_) {
      for (const auto& entry : list) {
        if (!entry.removed && entry.message["id"] == id) return &entry;
      }
    }
    return nullptr;
  }

  static ServerReply not_found() {
    return graph_error_reply(404, "ErrorItemNotFound", "The specified object was not found in the store.");
  }

  static std::string web_link(const std::string& id) {
    return "https://outlook.office365.com/owa/?ItemID=" + write_form_urlencoded({{"", id}}).substr(1) +
           "&exvsurl=1&viewmodel=ReadMessageItem";
  }

  // A message Outlook made from what it was sent, kept in `folder`.
  Json keep_made(const std::string& folder, Json message) {
    const std::string id = fmt::format("made-{}", ++made_);
    // Id, link, folder and draft mark are set here last, so whatever the request claimed for them
    // is overwritten.
    message["id"] = id;
    message["webLink"] = web_link(id);
    message["parentFolderId"] = folder;
    message["isDraft"] = folder == "drafts";
    message.erase("attachments");
    // Stores a copy, since the caller still needs the message with its new id for the answer or
    // for its attachments.
    folders_[folder].push_back(Entry{message, ++sequence_, false});
    return message;
  }

  // A comment that is missing or isn't a string becomes an empty text body.
  static Json text_body(const Json& body) {
    return Json{{"contentType", "text"}, {"content", body.is_string() ? body : Json("")}};
  }

  ServerReply send_mail(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    // Comes before anything is stored, so a request made to fail leaves Sent Items as it was.
    if (auto failure = failure_for(r)) return *failure;
    const Json body = parse_json(r.body).value_or(Json());
    Json message = body.value("message", Json::object());
    // keep_made counts up next, so the numbers agree: the first message made is "made-1" in
    // "conv-new-1". Replies and drafts use the same counter, so numbers can be missing from the
    // conversation ids.
    message["conversationId"] = fmt::format("conv-new-{}", made_ + 1);
    keep_made("sentitems", std::move(message));
    return ServerReply{202, {}, ""};
  }

  ServerReply message_route(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    // A chosen failure replaces the action altogether, and such a request doesn't use up a lost
    // answer.
    if (auto failure = failure_for(r)) return *failure;
    ServerReply reply = message_action(r);
    // Asked after the action, so the change stands while the client sees a dropped connection;
    // trying again then acts on the changed mailbox.
    if (auto lost = failure_in(losses_, r)) return *lost;
    return reply;
  }

  // Everything under /v1.0/me/messages: the id is one percent-encoded segment.
  ServerReply message_action(const ReceivedRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    constexpr std::string_view kMessages = "/v1.0/me/messages";
    if (!path.starts_with(kMessages)) return graph_error_reply(404, "BadRequest", "Resource not found for the segment.");
    // A body that is empty or isn't JSON becomes null; the GET branches never look at it.
    const Json body = parse_json(r.body).value_or(Json());
    if (path == kMessages && r.method == "POST") {
      Json draft = body;
      draft["conversationId"] = fmt::format("conv-new-{}", made_ + 1);
      return graph_json_reply(keep_made("drafts", std::move(draft)), 201);
    }
    if (!path.starts_with(std::string(kMessages) + "/")) return not_found();
    const std::string rest = path.substr(kMessages.size() + 1);
    const auto slash = rest.find('/');
    // The path is split before decoding, so an encoded slash in an id doesn't end the segment. The
    // made-up name "a" turns the segment into a form value that the parser can decode.
    const std::string id = parse_form_urlencoded("a=" + rest.substr(0, slash))[0].second;
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const Entry* entry = find(id);
    if (entry == nullptr) return not_found();
    // A copy, because keep_made and the move below append to folder vectors, which can leave
    // `entry` dangling.
    const Json original = entry->message;

    if (action.empty() && r.method == "GET") {
      // Asking for the header fields gives just the id and those fields, an empty array if the
      // test set none. Any other $select is ignored and the whole message comes back.
      const std::string select = graph_fake_param(r.target, "$select").value_or("");
      if (select.find("internetMessageHeaders") != std::string::npos) {
        const auto found = headers_.find(id);
        return graph_json_reply(Json{{"id", id},
                                     {"internetMessageHeaders", found == headers_.end() ? Json::array() : found->second}});
      }
      return graph_json_reply(original);
    }
    if (action.empty() && r.method == "PATCH") {
      Json changed = original;
      changed.update(body);
      for (auto& [folder, list] : folders_) {
        for (auto& kept : list) {
          if (!kept.removed && kept.message["id"] == id) {
            kept.message = changed;
            // A new number makes the change show in the folder's next delta.
            kept.sequence = ++sequence_;
          }
        }
      }
      return graph_json_reply(changed);
    }
    if (r.method == "POST" && (action == "reply" || action == "replyAll" || action == "forward")) {
      replies_.push_back(Reply{id, r.target, body});
      Json made = body.value("message", Json::object());
      // Recipients may stand beside "message" or inside it; those beside it win.
      if (body.contains("toRecipients")) made["toRecipients"] = body["toRecipients"];
      made["body"] = text_body(body.value("comment", Json("")));
      made["conversationId"] = original["conversationId"];
      // Null for a forward, which belongs to the conversation but answers no message.
      made["inReplyTo"] = action == "forward" ? Json() : original["internetMessageId"];
      const std::string kept_id = keep_made("sentitems", std::move(made))["id"];
      // A forward takes the original's files along under the new message's id; replies don't.
      if (action == "forward" && attachments_.contains(id)) attachments_[kept_id] = attachments_[id];
      return ServerReply{202, {}, ""};
    }
    if (r.method == "POST" && (action == "createReply" || action == "createReplyAll")) {
      Json made = body.value("message", Json::object());
      // The comment becomes the draft's body, in place of any body inside "message".
      made["body"] = text_body(body.value("comment", Json("")));
      made["conversationId"] = original["conversationId"];
      if (!made.contains("subject")) made["subject"] = "RE: " + original.value("subject", std::string());
      return graph_json_reply(keep_made("drafts", std::move(made)), 201);
    }
    if (r.method == "POST" && action == "move") {
      const std::string destination = body.value("destinationId", std::string());
      std::string folder;
      // The destination may be a well-known name or the id of a listed folder. An unknown one
      // leaves `folder` empty and is refused before anything changes.
      for (const char* known : {"inbox", "archive", "sentitems", "deleteditems", "junkemail", "drafts"}) {
        if (destination == known) folder = known;
      }
      for (const auto* list : {&top_, &inbox_children_}) {
        for (const auto& f : *list) {
          if (f["id"] == destination) folder = destination;
        }
      }
      if (folder.empty()) return graph_error_reply(404, "ErrorItemNotFound", "The folder was not found.");
      for (auto& [name, list] : folders_) {
        for (auto& kept : list) {
          if (!kept.removed && kept.message["id"] == id) {
            // A move looks like two changes: the old folder's delta reports this id as removed,
            // and the target's delta reports a message that is new there.
            kept.removed = true;
            kept.sequence = ++sequence_;
          }
        }
      }
      Json moved = original;
      // As in Graph, a move gives the message a new id: "m1" moved to archive becomes
      // "m1-in-archive", and requests for "m1" answer 404 from then on.
      const std::string moved_id = id + "-in-" + folder;
      moved["id"] = moved_id;
      moved["parentFolderId"] = folder;
      moved["webLink"] = web_link(moved_id);
      folders_[folder].push_back(Entry{moved, ++sequence_, false});
      if (attachments_.contains(id)) attachments_[moved_id] = attachments_[id];
      return graph_json_reply(moved, 201);
    }
    if (r.method == "GET" && action == "attachments") return attachment_list(r, id);
    constexpr std::string_view kValue = "/$value";
    if (r.method == "GET" && action.starts_with("attachments/") && action.ends_with(kValue)) {
      // Cuts off the 12 characters of "attachments/" in front and the 7 of "/$value" behind:
      // "attachments/a1/$value" has 21, which leaves the 2 of "a1".
      const std::string attachment_id =
          parse_form_urlencoded("a=" + action.substr(12, action.size() - 12 - kValue.size()))[0].second;
      for (const auto& attachment : attachments_[id]) {
        if (attachment["id"] != attachment_id || !attachment.contains("contentBytes")) continue;
        return ServerReply{200,
                           {{"Content-Type", attachment["contentType"].get<std::string>()}},
                           base64_decode(attachment["contentBytes"].get<std::string>()).value_or("") + extra_value_bytes};
      }
      return not_found();
    }
    return graph_error_reply(400, "BadRequest", "Unsupported request.");
  }

  ServerReply attachment_list(const ReceivedRequest& r, const std::string& id) {
    const std::size_t skip = std::stoull(graph_fake_param(r.target, "$skip").value_or("0"));
    const std::string select = graph_fake_param(r.target, "$select").value_or("");
    std::vector<std::string> wanted;
    // Splits $select at its commas, so "id,name" gives two names. An empty $select gives none, and
    // the attachments are then shown whole, contentBytes included.
    for (std::size_t at = 0; !select.empty() && at != std::string::npos;) {
      const auto comma = select.find(',', at);
      wanted.push_back(select.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? comma : comma + 1;
    }
    const auto& list = attachments_[id];
    Json value = Json::array();
    for (std::size_t i = skip; i < list.size() && i < skip + attachment_page_size; ++i) {
      Json shown = list[i];
      if (!wanted.empty()) {
        // The type is shown even when it wasn't asked for, and a name the attachment doesn't have
        // is left out, not sent as null.
        shown = Json{{"@odata.type", list[i]["@odata.type"]}};
        for (const auto& member : wanted) {
          if (list[i].contains(member)) shown[member] = list[i][member];
        }
      }
      value.push_back(std::move(shown));
    }
    Json answer{{"value", value}};
    if (endless_attachments || skip + attachment_page_size < list.size()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      // $select goes into the link so that later pages show the same members as the first.
      answer["@odata.nextLink"] = fmt::format("https://graph.microsoft.com{}?{}", path,
                                              write_form_urlencoded({{"$select", select},
                                                                     {"$skip", std::to_string(skip + attachment_page_size)}}));
    }
    return graph_json_reply(answer);
  }

  mutable std::mutex mutex_;
  // Rises with every change and with expire_tokens, and never goes back; delta tokens depend on
  // that.
  std::uint64_t sequence_ = 0;
  std::uint64_t expired_before_ = 0;
  std::optional<ServerReply> expired_reply_;
  // Keyed by the folder names in the routes, or by folder id after a move to a listed folder.
  // Entries stand in the order they were added, not by time received.
  std::map<std::string, std::vector<Entry>> folders_;
  std::map<std::string, Json> headers_;
  std::vector<Json> top_ = {Json{{"id", "f-inbox-id"}, {"displayName", "Inbox"}},
                            Json{{"id", "f-receipts"}, {"displayName", "Receipts"}}};
  std::vector<Json> inbox_children_ = {Json{{"id", "f-clients"}, {"displayName", "Clients"}}};
  std::vector<Reply> replies_;
  // Keyed by message id, apart from the messages, so a move or a forward has to copy the list to
  // the new id.
  std::map<std::string, std::vector<Json>> attachments_;
  std::vector<Failure> failures_;
  std::vector<Failure> losses_;
  std::uint64_t made_ = 0;
};

}  // namespace vantrel::testing
