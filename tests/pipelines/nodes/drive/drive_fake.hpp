// One Drive behind www.googleapis.com, as one model with state: files with
// their comments and replies, the change list every edit adds to (page tokens
// are positions in it), the signed-in user, and uploads over Google's
// resumable protocol (a session, then the whole file in one PUT). Answers
// carry the members Drive gives, whatever "fields" asks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/url.hpp"
#include "support/fake_service.hpp"
#include "support/request_query.hpp"

namespace vantrel::nodes::drive_test {

using testing::ReceivedRequest;
using testing::ServerReply;

// The content type is added after the caller's own headers, so a caller passes just the extra
// ones.
inline ServerReply drive_json(const Json& body, int status = 200, testing::HeaderPairs headers = {}) {
  headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  return ServerReply{status, std::move(headers), write_json(body)};
}

// The status goes both on the HTTP answer and into the body's code member, so code under test may
// read either one.
inline ServerReply drive_error(int status, const std::string& message) {
  return drive_json({{"error", {{"code", status}, {"message", message}, {"errors", {{{"message", message}, {"domain", "global"},
                                                                                      {"reason", "notFound"}}}}}}},
                    status);
}

// The handlers capture this and run against the members below, with mutex_ guarding the state they
// share with the test's own calls. The mutex also keeps the object from being copied or moved,
// which would leave the captured pointer behind. Routes for changes, the user and uploads exist
// from the start; those of a file come with edit_file, and those for replies with accept_replies.
class DriveFake {
 public:
  DriveFake() {
    const std::string base = "/drive/v3";
    service.on("GET", base + "/changes/startPageToken", [this](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      // Tokens count from 1, so this one names the change that has yet to come: after three
      // changes it is "4", and a client that starts there sees nothing of the first three.
      return drive_json({{"kind", "drive#startPageToken"}, {"startPageToken", std::to_string(changes_.size() + 1)}});
    });
    service.on("GET", base + "/changes", [this](const ReceivedRequest& r) { return change_page(r); });
    service.on("GET", base + "/about", [this](const ReceivedRequest&) {
      return drive_json({{"kind", "drive#about"}, {"user", me()}});
    });
    // Both halves of an upload share one path and are told apart by method: POST opens the
    // session, PUT brings the bytes.
    service.on("POST", "/upload/drive/v3/files", [this](const ReceivedRequest& r) { return start_upload(r); });
    service.on("PUT", "/upload/drive/v3/files", [this](const ReceivedRequest& r) { return finish_upload(r); });
  }

  // A file of someone else's, or of the user's own with `mine`; every call adds a change.
  void edit_file(const std::string& id, const std::string& name, const std::string& at, bool mine = false,
                 const std::string& mime = "application/vnd.google-apps.document") {
    {
      // The lock covers the record and its change together, so a reader can't see a change whose
      // file isn't there yet. change_page looks the file up with at() and would throw.
      std::lock_guard lock(mutex_);
      // The whole record is replaced, so a second edit of an id also changes what its earlier
      // entries in the change list show.
      files_[id] = Json{{"kind", "drive#file"},
                        {"id", id},
                        {"name", name},
                        {"mimeType", mime},
                        {"modifiedTime", at},
                        {"webViewLink", fmt::format("https://docs.google.com/document/d/{}/edit", id)},
                        {"trashed", false},
                        {"lastModifyingUser", mine ? me() : user("Ada Lovelace", "ada@example.com", false)}};
      // Nothing is merged here: two edits of one file give two changes, and it is up to the client
      // to report the file once.
      changes_.push_back({id, at});
    }
    route_file(id);
  }
  // A comment adds no change and leaves the file's modifiedTime alone. It can be listed once
  // edit_file has made the file's routes, and answered once accept_replies has been called for it.
  void add_comment(const std::string& file, const std::string& id, const std::string& text, const std::string& at) {
    std::lock_guard lock(mutex_);
    comments_[file].push_back(Json{{"kind", "drive#comment"},
                                   {"id", id},
                                   {"content", text},
                                   {"htmlContent", text},
                                   {"createdTime", at},
                                   {"modifiedTime", at},
                                   {"resolved", false},
                                   {"deleted", false},
                                   {"author", user("Ada Lovelace", "ada@example.com", false)},
                                   {"replies", Json::array()}});
  }

  // Hands out a copy taken under the lock, so a test can inspect it while requests go on. An
  // unknown comment gives a null Json, but a file with no comment list makes at() throw.
  Json comment(const std::string& file, const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const Json& c : comments_.at(file)) {
      if (c["id"] == id) return c;
    }
    return Json();
  }
  // Returns the bytes as the PUT brought them. Files made by edit_file alone have no contents, so
  // they give nullopt like an unknown id.
  std::optional<std::string> uploaded(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(id);
    return it == contents_.end() ? std::nullopt : std::optional(it->second);
  }
  // An id that was neither edited nor uploaded throws std::out_of_range, which fails the test at
  // once.
  Json file(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return files_.at(id);
  }

  // Change pages hold at most this many, whatever pageSize asks.
  std::size_t page_size = 1000;
  testing::FakeService service{"www.googleapis.com"};

 private:
  // Holds just the id and the time. The file's record is looked up when a page is built, so it is
  // the current one and not the one from the moment of the change.
  struct Change {
    std::string file;
    std::string time;
  };
  // What the POST announced, held until the PUT arrives: name and parents go into the finished
  // file, and length is what the body must measure.
  struct Upload {
    std::string name;
    Json parents;
    std::size_t length = 0;
  };

  static Json user(const std::string& name, const std::string& email, bool me) {
    return {{"kind", "drive#user"}, {"displayName", name}, {"emailAddress", email}, {"me", me},
            {"permissionId", fmt::format("{}", email.size())}};
  }
  static Json me() { return user("Ann Lee", "ann@example.com", true); }

  // The id is captured by value because the handlers run long after this call has returned.
  void route_file(const std::string& id) {
    const std::string base = "/drive/v3/files/" + id;
    service.on("GET", base, [this, id](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return drive_json(files_.at(id));
    });
    service.on("GET", base + "/comments", [this, id](const ReceivedRequest& r) {
      // A request without startModifiedTime gets the whole list. The bound is inclusive: a comment
      // modified exactly at that time is listed.
      const std::string since = testing::query_param(r, "startModifiedTime").value_or("");
      std::lock_guard lock(mutex_);
      Json listed = Json::array();
      // Indexing with [] gives a file without comments an empty list, where at() would throw
      // inside the handler.
      for (const Json& c : comments_[id]) {
        // ISO times of one form compare as text.
        if (since.empty() || c["modifiedTime"].get<std::string>() >= since) listed.push_back(c);
      }
      return drive_json({{"kind", "drive#commentList"}, {"comments", listed}});
    });
  }

  // The path names one comment, so each comment that is to take replies needs its own call.
  void route_comment_replies(const std::string& file, const std::string& comment) {
    service.on("POST", fmt::format("/drive/v3/files/{}/comments/{}/replies", file, comment),
               [this, file, comment](const ReceivedRequest& r) {
                 auto body = parse_json(r.body);
                 if (!body || !body->is_object()) return drive_error(400, "Invalid JSON payload received.");
                 std::lock_guard lock(mutex_);
                 for (Json& c : comments_[file]) {
                   if (c["id"] != comment) continue;
                   // The counter runs across the whole fake, so reply ids (R1, R2 and so on) don't
                   // repeat between comments or files.
                   Json reply = {{"kind", "drive#reply"},
                                 {"id", fmt::format("R{}", ++replies_made_)},
                                 {"content", body->value("content", "")},
                                 {"htmlContent", body->value("content", "")},
                                 {"createdTime", "2026-10-27T11:40:00.000Z"},
                                 {"modifiedTime", "2026-10-27T11:40:00.000Z"},
                                 {"deleted", false},
                                 {"author", me()}};
                   // The action is echoed back whatever it says, but just "resolve" changes the
                   // comment. A body with an action and no content is accepted and stored with
                   // empty text.
                   if (body->contains("action")) {
                     reply["action"] = (*body)["action"];
                     if ((*body)["action"] == "resolve") c["resolved"] = true;
                   }
                   // Stored after the action has been added, so the reply kept on the comment and
                   // the one sent back are the same.
                   c["replies"].push_back(reply);
                   return drive_json(reply);
                 }
                 // Reached when accept_replies was called for a comment that add_comment didn't
                 // make.
                 return drive_error(404, "Comment not found.");
               });
  }

 public:
  // Comments take replies once routed; the steps reply to these.
  void accept_replies(const std::string& file, const std::string& comment) { route_comment_replies(file, comment); }

 private:
  ServerReply change_page(const ReceivedRequest& r) {
    const auto token = testing::query_param(r, "pageToken");
    // A token is a decimal position, so this check has to come before std::stoul, which would
    // throw on letters.
    if (!token || token->empty() || token->find_first_not_of("0123456789") != std::string::npos) {
      return drive_error(400, "Invalid Value");
    }
    const std::size_t asked = std::stoul(testing::query_param(r, "pageSize").value_or("100"));
    // The smallest of the three wins: a client asking for 1000 gets two at a time once a test sets
    // page_size to 2. Without a pageSize the request counts as asking for 100.
    const std::size_t size = std::min({asked, page_size, std::size_t{1000}});
    std::lock_guard lock(mutex_);
    // Tokens count from 1 and the vector from 0, so token "1" starts at the first change.
    const std::size_t from = std::stoul(*token) - 1;
    Json listed = Json::array();
    std::size_t at = from;
    for (; at < changes_.size() && listed.size() < size; ++at) {
      const Change& c = changes_[at];
      listed.push_back({{"kind", "drive#change"},
                        {"changeType", "file"},
                        {"fileId", c.file},
                        {"removed", false},
                        {"time", c.time},
                        {"file", files_.at(c.file)}});
    }
    Json body = {{"kind", "drive#changeList"}, {"changes", listed}};
    // A page carries one of the two tokens, which tells the client whether to go on. With five
    // changes and pages of two, token "1" lists indexes 0 and 1 and answers nextPageToken "3";
    // token "5" lists the last one and answers newStartPageToken "6". That is also what
    // startPageToken would give, so nothing is skipped between checks.
    if (at < changes_.size()) body["nextPageToken"] = std::to_string(at + 1);
    else body["newStartPageToken"] = std::to_string(changes_.size() + 1);
    return drive_json(body);
  }

  // Opens a session and stores no file yet. The client has to announce the length in a header,
  // since finish_upload compares the body against it.
  ServerReply start_upload(const ReceivedRequest& r) {
    if (testing::query_param(r, "uploadType") != "resumable") return drive_error(400, "Unsupported upload type.");
    auto body = parse_json(r.body);
    const auto length = r.header("x-upload-content-length");
    if (!body || !body->is_object() || !length) return drive_error(400, "Bad resumable request.");
    std::lock_guard lock(mutex_);
    const std::string id = fmt::format("u{}", uploads_.size() + 1);
    uploads_[id] = Upload{body->value("name", "Untitled"), body->value("parents", Json::array()), std::stoul(*length)};
    // The session id travels in the Location address, and the client has to PUT to that address as
    // given: finish_upload finds the session by its upload_id.
    return ServerReply{200,
                       {{"Location", "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=" + id},
                        {"Content-Length", "0"}},
                       ""};
  }

  // Turns a session into a file in two stages: contents and answer under the lock, then the file
  // record, its change and its routes through edit_file.
  ServerReply finish_upload(const ReceivedRequest& r) {
    const std::string session = testing::query_param(r, "upload_id").value_or("");
    std::string id;
    Json made;
    {
      std::lock_guard lock(mutex_);
      auto it = uploads_.find(session);
      // A finished session is erased below, so sending the file a second time to the same address
      // also ends here.
      if (it == uploads_.end()) return drive_error(404, "Upload session not found.");
      // The session stays open after a wrong length, so the client can send the whole file to it
      // again.
      if (r.body.size() != it->second.length) return drive_error(400, "Wrong length.");
      id = fmt::format("N{}", files_.size() + 1);
      contents_[id] = r.body;
      // Name and parents are copied out of the session here, before the erase below makes the
      // iterator invalid.
      made = {{"kind", "drive#file"}, {"id", id}, {"name", it->second.name},
              {"mimeType", "application/octet-stream"}, {"parents", it->second.parents}};
      uploads_.erase(it);
    }
    // edit_file takes mutex_ itself and std::mutex can't be locked twice by one thread, so the
    // block above must have ended. Going through it also puts the upload on the change list as the
    // user's own edit, as a client watching its own uploads would see it.
    edit_file(id, made["name"], "2026-10-27T11:45:00.000Z", true, "application/octet-stream");
    return drive_json(made);
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, Json> files_;
  std::map<std::string, std::vector<Json>> comments_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, Upload> uploads_;
  // Entries are added at the end and not removed, which keeps a token handed out earlier pointing
  // at the same change.
  std::vector<Change> changes_;
  int replies_made_ = 0;
};

}  // namespace vantrel::nodes::drive_test
