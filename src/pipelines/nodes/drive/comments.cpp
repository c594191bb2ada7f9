// Comments and replies of one picked file, as the comment triggers read them.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/docs/client.hpp"
#include "pipelines/nodes/drive/drive.hpp"

namespace vantrel::nodes {
namespace {

// Reads the comments of a Drive file page by page and flattens each comment and its replies into
// separate items with an id, a creation time and a uniform record. The records are what the filter
// later tests, so comment_record and comment_matches_filter must agree on the keys "byMe", "text"
// and "mentions". Settings are first turned into a CommentFilter, whose reply switch acts during
// listing while its other members act on finished records. Nothing here keeps state between calls;
// the caller supplies the start time and removes repeats.
constexpr char kCommentFields[] =
    "nextPageToken,comments(id,content,author(displayName,me),createdTime,modifiedTime,resolved,deleted,"
    "quotedFileContent,mentionedEmailAddresses,replies(id,content,author(displayName,me),createdTime,action,deleted))";

std::string text_member(const Json& object, std::string_view key) { return member_text(object, key); }

// A missing step on the path or a value that isn't a string gives an empty string.
std::string text_at_path(const Json& object, std::initializer_list<std::string_view> path) {
  const Json* found = member_at(object, path);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// A missing "deleted" member counts as not deleted.
bool is_deleted(const Json& object) { return bool_member(object, "deleted") == std::optional(true); }

std::int64_t created_ms(const Json& object) {
  const Json* created = find_member(object, "createdTime");
  if (!created || !created->is_string()) return 0;
  // A missing or unreadable time becomes 0, which lies before any recent window, so a check
  // doesn't deliver such an item as new.
  return parse_timestamp_ms(created->get_ref<const std::string&>()).value_or(0);
}

std::string comment_link(const ChosenFile& file, std::string_view comment_id) {
  if (file.mime_type == kGoogleDocMimeType || file.mime_type == kGoogleSheetMimeType) {
    const std::string_view url = file.url;
    // Cuts the query and fragment so the comment id becomes the sole query: a url ending in
    // "edit?x=1#top" ends in "edit?disco=C1" for comment C1. Other file types, or a url with
    // nothing before the cut, keep the stored url.
    const std::string_view part = url.substr(0, url.find_first_of("#?"));
    if (!part.empty()) return fmt::format("{}?disco={}", part, comment_id);
  }
  return file.url;
}

}  // namespace

CommentFilter read_comment_filter(const Json& settings) {
  CommentFilter filter;
  // Trimmed and lowered once here, because the filter lowers only the comment's text. A search of
  // blanks becomes empty and so matches everything.
  filter.contains = unicode_lower(trim_unicode_space(member_text(settings, "contains")));
  const Json* include = find_member(settings, "include");
  filter.replies = include && *include == "replies";
  // A missing setting means the account's own comments are ignored.
  filter.ignore_mine = bool_member(settings, "ignoreMine").value_or(true);
  filter.mentions_me = bool_member(settings, "mentionsMe").value_or(false);
  return filter;
}

Json comment_record(const ChosenFile& file, const Json& comment, const Json* reply) {
  // Text, author and creation time come from the reply when there is one; the quote, resolved flag
  // and mentions come from the parent comment in both cases.
  const Json& own = reply ? *reply : comment;
  const std::string comment_id = text_member(comment, "id");
  Json record = Json::object();
  record["kind"] = reply ? "reply" : "comment";
  record["fileId"] = file.id;
  record["fileName"] = file.name;
  record["fileUrl"] = file.url;
  record["mimeType"] = file.mime_type;
  record["commentId"] = comment_id;
  const Json* reply_id = reply ? find_member(*reply, "id") : nullptr;
  // Null for a plain comment, so the key is present in both kinds of record.
  record["replyId"] = reply_id ? *reply_id : Json();
  record["text"] = text_member(own, "content");
  record["author"] = text_at_path(own, {"author", "displayName"});
  const Json* me = member_at(own, {"author", "me"});
  record["byMe"] = me && me->is_boolean() ? me->get<bool>() : false;
  record["quoted"] = text_at_path(comment, {"quotedFileContent", "value"});
  const Json* created = find_member(own, "createdTime");
  record["createdTime"] = created ? *created : Json();
  record["resolved"] = bool_member(comment, "resolved").value_or(false);
  const Json* mentions = find_member(comment, "mentionedEmailAddresses");
  // The filter needs an array here; an empty one matches no address.
  record["mentions"] = mentions ? *mentions : Json::array();
  // A reply links to its parent comment.
  record["link"] = comment_link(file, comment_id);
  // Only a reply record carries the parent's text and author.
  if (reply) {
    record["comment"] = Json{{"text", text_member(comment, "content")},
                             {"author", text_at_path(comment, {"author", "displayName"})}};
  }
  return record;
}

// Returns comments and, if asked, their replies, in Drive's order. An error on any page discards
// the pages already read, so the caller gets the whole result or an error.
std::expected<std::vector<CommentItem>, HttpError> list_drive_comments(PipelineHost& host, std::string_view account,
                                                                      const ChosenFile& file,
                                                                      std::optional<std::int64_t> since,
                                                                      bool include_replies) {
  std::vector<CommentItem> items;
  std::optional<std::string> page_token;
  // At 100 comments a page and 5 pages, one call reads at most 500 comments, not counting replies.
  for (std::size_t request_count = 1; request_count <= kCommentPagesPerFile; ++request_count) {
    HttpRequest request;
    request.url = fmt::format("{}/files/{}/comments", kDriveBase, file.id);
    request.query = {{"fields", kCommentFields}, {"pageSize", "100"}};
    // Drive compares this with the modification time, which a new reply also moves. That brings in
    // an old comment with a fresh reply, and is why callers must test each item's own creation
    // time.
    if (since) request.query.emplace_back("startModifiedTime", iso_time_from_ms(*since));
    if (page_token) request.query.emplace_back("pageToken", *page_token);
    auto answer = request_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json* comments = find_member(*answer, "comments"); comments && comments->is_array()) {
      for (const Json& comment : *comments) {
        // Skipping a deleted comment skips its replies as well.
        if (!comment.is_object() || is_deleted(comment)) continue;
        if (const Json* id = find_member(comment, "id"); id && id->is_string()) {
          items.push_back({id->get<std::string>(), created_ms(comment), comment_record(file, comment, nullptr)});
        }
        const Json* replies = find_member(comment, "replies");
        // The comment itself has already been added, so this leaves out just the replies.
        if (!include_replies || !replies || !replies->is_array()) continue;
        for (const Json& reply : *replies) {
          if (!reply.is_object() || is_deleted(reply)) continue;
          const Json* content = find_member(reply, "content");
          // Drive replies that merely resolve or reopen a comment can come without text; they
          // would give an empty record.
          if (!content || !content->is_string() || trim_unicode_space(content->get_ref<const std::string&>()).empty()) {
            continue;
          }
          const Json* id = find_member(reply, "id");
          if (!id || !id->is_string()) continue;
          items.push_back({id->get<std::string>(), created_ms(reply), comment_record(file, comment, &reply)});
        }
      }
    }
    const Json* next = find_member(*answer, "nextPageToken");
    // No further token means this was the last page.
    if (!next || !next->is_string()) break;
    page_token = next->get<std::string>();
  }
  return items;
}

std::expected<std::string, HttpError> drive_user_email(PipelineHost& host, std::string_view account) {
  HttpRequest request;
  request.url = fmt::format("{}/about", kDriveBase);
  request.query = {{"fields", "user(emailAddress)"}};
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An answer without the address gives an empty string, not an error.
  return text_at_path(*answer, {"user", "emailAddress"});
}

// Every active condition must hold. `email` is read only when the filter asks for mentions, so
// callers may pass an empty string otherwise.
bool comment_matches_filter(const CommentFilter& filter, const Json& record, std::string_view email) {
  if (filter.ignore_mine && bool_member(record, "byMe") == std::optional(true)) return false;
  if (!filter.contains.empty()) {
    // Finds the text anywhere, ignoring case: "invoice" matches "See INVOICE 7".
    if (unicode_lower(member_text(record, "text")).find(filter.contains) == std::string::npos) return false;
  }
  if (!filter.mentions_me) return true;
  const Json* mentions = find_member(record, "mentions");
  if (!mentions || !mentions->is_array()) return false;
  const std::string wanted = ascii_lower(email);
  for (const Json& mention : *mentions) {
    if (!mention.is_string()) continue;
    const std::string& text = mention.get_ref<const std::string&>();
    // The whole address must match, ignoring ASCII case; comparing lengths first avoids lowering
    // most entries that can't match.
    if (text.size() == email.size() && ascii_lower(text) == wanted) return true;
  }
  return false;
}

}  // namespace vantrel::nodes
