/*
 * Follows one Outlook folder through Microsoft Graph and turns its messages into the email record
 * that the filters and later steps read. A check resolves the folder setting to a path id, walks
 * the folder's delta from the link stored in the host's memory, drops what is old, seen or
 * filtered out, and stores the new link last. The folder and the mailbox address are cached in the
 * trigger between checks, while the link, the start time and the seen ids live in the host's
 * memory. The test sample shares the folder lookup, record and filter but leaves that memory
 * alone. The remaining functions take a finished record and rebuild from it what approvals and
 * mailbox actions need.
 */
#include "pipelines/nodes/outlook/outlook_mail.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/gmail/gmail_trigger.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/html_text.hpp"
#include "pipelines/nodes/mail/raw_message.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"

namespace vantrel::nodes {
namespace {

// Both the delta and the test sample select these, and outlook_email_record reads them by name, so
// a member dropped here leaves its record field empty or at its default. Graph carries the
// selection along in the delta link, so a trigger with a stored link keeps the old list until it
// starts afresh.
constexpr char kOutlookMessageFields[] =
    "id,conversationId,subject,from,replyTo,toRecipients,ccRecipients,receivedDateTime,sentDateTime,bodyPreview,"
    "body,isRead,isDraft,hasAttachments,flag,parentFolderId,internetMessageId,webLink";
// With 100 folders asked per page this covers up to 500 at one place of the tree; a folder beyond
// them is reported as not existing.
constexpr std::size_t kOutlookFolderPages = 5;
// The settings' filter runs on these after they arrive, so a match older than the newest 25
// messages isn't found by a test.
constexpr std::size_t kOutlookSampleMessages = 25;

// One row joins the names a user may type to the name Graph takes in a path and the one shown as
// the email's label.
struct OutlookWellKnown {
  std::array<std::string_view, 3> names;  // lower case; empty texts pad the list
  std::string_view path_id;
  std::string_view shown;
};
// "Sent Items" is lowered to "sent items", found in the third row and asked for as "sentitems".
// The padding texts can't match, because outlook_folder answers an empty setting before it reads
// this table.
constexpr std::array<OutlookWellKnown, 5> kOutlookWellKnown = {{
    {{"inbox", "", ""}, "inbox", "Inbox"},
    {{"archive", "", ""}, "archive", "Archive"},
    {{"sent", "sent items", "sentitems"}, "sentitems", "Sent Items"},
    {{"deleted", "deleted items", "deleteditems"}, "deleteditems", "Deleted Items"},
    {{"junk", "junk email", "junkemail"}, "junkemail", "Junk Email"},
}};
// outlook_message_id accepts a web link on these hosts and no others.
constexpr std::array<std::string_view, 3> kOutlookWebHosts = {"outlook.office.com", "outlook.office365.com",
                                                               "outlook.live.com"};

// The pointer leads into `object`, so it must not outlive it or a change to it. A missing member
// and one that isn't text both give null.
const std::string* outlook_text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The path needs its leading slash, since it is joined straight to kGraphBase.
HttpRequest outlook_graph_get(std::string path, TextPairs query = {}) {
  HttpRequest request;
  request.url = std::string(kGraphBase) + path;
  request.query = std::move(query);
  return request;
}

// Graph wraps the name and address in an "emailAddress" object; without it both come back empty,
// and callers test the address to tell.
ParsedMailbox outlook_mailbox_of(const Json& recipient) {
  const Json* address = find_member(recipient, "emailAddress");
  if (address == nullptr) return {};
  return {member_text(*address, "name"), member_text(*address, "address")};
}

// Recipients without an address are left out, and a missing list gives an empty text.
std::string outlook_recipient_list(const Json& message, std::string_view key) {
  std::vector<ParsedMailbox> mailboxes;
  const Json* list = find_member(message, key);
  if (list == nullptr || !list->is_array()) return {};
  for (const auto& recipient : *list) {
    ParsedMailbox mailbox = outlook_mailbox_of(recipient);
    if (!mailbox.address.empty()) mailboxes.push_back(std::move(mailbox));
  }
  return format_address_list(mailboxes);
}

// HTML becomes plain text before the cut, so the length limit is spent on readable words and not
// on markup, and no tag is cut in half.
std::string outlook_body_text(const Json& message) {
  const Json* body = find_member(message, "body");
  if (body == nullptr) return {};
  const std::string content = member_text(*body, "content");
  if (ascii_lower(member_text(*body, "contentType")) == "html") return cut_message_text(html_to_text(content));
  return cut_message_text(content);
}

// The folders at one place of the tree, following Graph's next links.
std::expected<std::vector<Json>, HttpError> outlook_list_folders(PipelineHost& host, std::string_view account,
                                                         std::string path) {
  std::vector<Json> folders;
  HttpRequest request = outlook_graph_get(std::move(path), {{"$top", "100"}, {"$select", "id,displayName"}});
  // A failed page fails the whole listing, so a half-read tree isn't mistaken for a folder that
  // doesn't exist.
  for (std::size_t page = 0; page < kOutlookFolderPages; ++page) {
    auto answer = request_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json* value = find_member(*answer, "value"); value != nullptr && value->is_array()) {
      for (const auto& folder : *value) folders.push_back(folder);
    }
    const std::string* next = outlook_text_member(*answer, "@odata.nextLink");
    auto url = next != nullptr ? Url::parse(*next) : std::nullopt;
    // The request goes out with the account's sign-in, so a next link is followed only on Graph's
    // own origin. A missing, unreadable or foreign link ends the listing with the folders gathered
    // so far.
    if (!url || url->origin() != kGraphOrigin) break;
    // The next link already holds its query, so the request starts from nothing; keeping the old
    // query would send $top and $select twice.
    request = HttpRequest();
    request.url = *next;
  }
  return folders;
}

// `wanted` must already be lower case. If two folders differ only in case the first listed wins,
// and the name is returned as the mailbox spells it.
std::optional<OutlookFolder> outlook_named_folder(const std::vector<Json>& folders, const std::string& wanted) {
  for (const auto& folder : folders) {
    const std::string* id = outlook_text_member(folder, "id");
    const std::string* name = outlook_text_member(folder, "displayName");
    if (id != nullptr && name != nullptr && !id->empty() && unicode_lower(*name) == wanted) {
      return OutlookFolder{*id, *name};
    }
  }
  return std::nullopt;
}

// The selection is written into the address itself because graph_delta_pages is given one whole
// link, whether this first one or a stored one.
std::string outlook_delta_start(const OutlookFolder& folder) {
  return fmt::format("{}/me/mailFolders/{}/messages/delta?{}", kGraphBase, graph_path_encode(folder.path_id),
                     write_form_urlencoded({{"$select", kOutlookMessageFields}}));
}

// New mail of the delta: still there, not a draft, and received since the first check.
bool outlook_arrived_since(const Json& item, std::int64_t since) {
  // A delta also lists messages that were deleted or moved out of the folder, marked with
  // "@removed".
  if (find_member(item, "@removed") != nullptr || bool_member(item, "isDraft") == true) return false;
  const std::string* received = outlook_text_member(item, "receivedDateTime");
  const auto at = received != nullptr ? parse_timestamp_ms(*received) : std::nullopt;
  // A delta reports changes as well as arrivals, so an old email that was just marked read turns
  // up too and is dropped by its time. With `since` at 1000, an email received at 999 is dropped
  // and one at 1000 is kept; an unreadable time counts as not arrived.
  return at && *at >= since;
}

// The record has the same fields as a Gmail one, so the Gmail filter is reused and unreadOnly is
// added on top. A missing unreadOnly counts as off.
bool outlook_filter_matches(const Json& settings, const EmailRecord& record) {
  if (!gmail_filter_matches(gmail_filter_from_settings(settings), record)) return false;
  return bool_member(settings, "unreadOnly") != true || bool_member(record, "unread") == true;
}

}  // namespace

// Tries the cheap answers first: an empty setting is Inbox and a usual name comes from the table,
// both without a request. So " Sent " gives path id "sentitems" and the name "Sent Items", even if
// the user has a folder of their own called "Sent".
std::expected<OutlookFolder, HttpError> outlook_folder(PipelineHost& host, std::string_view account,
                                                       std::string_view setting) {
  const std::string trimmed(trim_unicode_space(setting));
  const std::string wanted = unicode_lower(trimmed);
  if (wanted.empty()) return OutlookFolder{"inbox", "Inbox"};
  for (const auto& known : kOutlookWellKnown) {
    if (std::ranges::find(known.names, std::string_view(wanted)) != known.names.end()) {
      return OutlookFolder{std::string(known.path_id), std::string(known.shown)};
    }
  }
  // Inbox's subfolders are listed only when no top-level folder has the name, so a top-level
  // folder wins over a subfolder of the same name.
  for (const char* place : {"/me/mailFolders", "/me/mailFolders/inbox/childFolders"}) {
    auto folders = outlook_list_folders(host, account, place);
    if (!folders) return std::unexpected(std::move(folders.error()));
    if (auto found = outlook_named_folder(*folders, wanted)) return std::move(*found);
  }
  // No request failed here, but the callers handle one error type, so the unknown name is reported
  // as a 400. The message quotes the setting as typed, not its lowered form.
  HttpError error;
  error.message = fmt::format(kOutlookNoFolder, trimmed);
  error.status = 400;
  return std::unexpected(std::move(error));
}

std::expected<std::string, HttpError> outlook_mailbox_address(PipelineHost& host, std::string_view account) {
  auto me = request_json(host, account, outlook_graph_get("/me", {{"$select", "mail,userPrincipalName"}}));
  if (!me) return std::unexpected(std::move(me.error()));
  const std::string mail = member_text(*me, "mail");
  // "mail" can be empty for an account, and the sign-in name then stands in for it.
  return mail.empty() ? member_text(*me, "userPrincipalName") : mail;
}

// Keeps to the members the other email records have and fills those Outlook gives no value for
// with empty texts or lists. The "service" member is what later marks the record as one whose id
// Graph understands.
EmailRecord outlook_email_record(const Json& message, std::string_view account, std::string_view folder) {
  static const Json none;
  const Json* from = find_member(message, "from");
  const ParsedMailbox sender = outlook_mailbox_of(from != nullptr ? *from : none);
  const Json* flag = find_member(message, "flag");
  const bool flagged = flag != nullptr && member_text(*flag, "flagStatus") == "flagged";
  const std::string* received = outlook_text_member(message, "receivedDateTime");
  // A missing or unreadable time becomes 0 here, unlike in outlook_arrived_since, where it
  // excludes the email.
  const std::int64_t received_ms = received != nullptr ? parse_timestamp_ms(*received).value_or(0) : 0;
  // A message without isRead counts as unread. "starred" repeats "flagged" for filters and steps
  // that know the shared name, so code that changes one must change both. "attachments" stays
  // empty even when hasAttachments is true; the files are listed by a step of their own.
  return Json{{"id", member_text(message, "id")},
              {"threadId", member_text(message, "conversationId")},
              {"account", account},
              {"from", sender.address.empty() ? std::string() : format_address_list({sender})},
              {"fromName", sender.name},
              {"fromAddress", sender.address},
              {"replyTo", outlook_recipient_list(message, "replyTo")},
              {"to", outlook_recipient_list(message, "toRecipients")},
              {"cc", outlook_recipient_list(message, "ccRecipients")},
              {"deliveredTo", ""},
              {"automated", ""},
              {"subject", member_text(message, "subject")},
              {"date", member_text(message, "sentDateTime")},
              {"receivedAt", std::max<std::int64_t>(received_ms, 0)},
              {"snippet", member_text(message, "bodyPreview")},
              {"text", outlook_body_text(message)},
              {"labels", Json::array({folder})},
              {"unread", bool_member(message, "isRead") != true},
              {"starred", flagged},
              {"hasAttachments", bool_member(message, "hasAttachments") == true},
              {"attachments", Json::array()},
              {"messageId", member_text(message, "internetMessageId")},
              {"references", ""},
              {"link", member_text(message, "webLink")},
              {"flagged", flagged},
              {"folderId", member_text(message, "parentFolderId")},
              {"service", "outlook"}};
}

// Sends nothing: the folder and address are looked up by the first check that needs them.
OutlookTrigger::OutlookTrigger(std::string memory_key, std::optional<std::string> account, Json settings,
                               std::shared_ptr<PipelineHost> host)
    : memory_key_(std::move(memory_key)),
      account_(std::move(account)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      cap_("Outlook", kOutlookPerCheck) {}

std::expected<std::vector<Json>, StepError> OutlookTrigger::check(std::uint64_t at_ms) {
  if (!account_ || account_->empty()) return std::unexpected(step_problem(kOutlookNoAccount));
  auto found = look(at_ms);
  if (!found) {
    // The folder may have been deleted or renamed, so the next check resolves the setting again
    // instead of repeating a request to a stale id. The mailbox address stays cached.
    folder_.reset();
    return std::unexpected(check_failed("Outlook", step_problem(std::move(found.error().message))));
  }
  return std::move(*found);
}

// Nothing is written to memory before the requests have succeeded, so a failed check leaves the
// stored link as it was and the next one walks the same changes again.
std::expected<std::vector<Json>, HttpError> OutlookTrigger::look(std::uint64_t at_ms) {
  PipelineHost& host = *host_;
  const std::string& account = *account_;
  // Resolved once and kept while checks succeed, which spares the folder listing on each check. A
  // setting that isn't text counts as empty and so means Inbox.
  if (!folder_) {
    const Json* setting = find_member(settings_, "folder");
    auto folder = outlook_folder(host, account, setting != nullptr && setting->is_string() ? setting->get<std::string>()
                                                                                           : std::string());
    if (!folder) return std::unexpected(std::move(folder.error()));
    folder_ = std::move(*folder);
  }
  auto memory = read_seen_memory(host.memory_get(memory_key_));
  // A delta link of another folder than the settings name now starts afresh.
  // Kept as plain memory: the sealed store can be out of reach (no key),
  // and then every check would start afresh and never report anything.
  const std::string folder_key = memory_key_ + "#folder";
  // If memory was made for "inbox" and the setting now leads to "archive", the two differ and the
  // stored link is not used.
  if (memory && host.memory_get(folder_key) != folder_->path_id) memory.reset();
  if (!memory) {
    // The first check only walks to where the folder stands now.
    auto walked = graph_delta_pages(host, account, outlook_delta_start(*folder_), kOutlookDeltaPrefer, kOutlookDeltaPages);
    if (!walked) return std::unexpected(std::move(walked.error()));
    cap_.forget(host, memory_key_);
    host.memory_put(folder_key, folder_->path_id);
    // The messages walked are ignored and only the link is kept, with this check's time as the
    // mark that outlook_arrived_since measures later mail against. Emails already in the folder
    // are therefore not reported.
    host.memory_put(memory_key_, seen_memory_json({walked->link, static_cast<std::int64_t>(at_ms), {}}));
    return std::vector<Json>();
  }
  auto walked = graph_delta_pages(host, account, memory->link, kOutlookDeltaPrefer, kOutlookDeltaPages);
  // Graph no longer accepts the stored link. That is answered with an empty result and not an
  // error, and mail that arrives before the next check sets a new starting point is not reported.
  if (!walked && is_graph_resync_error(walked.error())) {
    // An empty text reads as no memory: the next check starts again from now.
    host.memory_put(memory_key_, "");
    cap_.forget(host, memory_key_);
    return std::vector<Json>();
  }
  if (!walked) return std::unexpected(std::move(walked.error()));

  std::vector<Json> records;
  for (const auto& item : walked->items) {
    const std::string* id = outlook_text_member(item, "id");
    // remember_seen comes last because it records the id: deleted, draft and older items must not
    // take up room in memory. An email that changes after it was reported comes back in the delta
    // and is stopped here.
    if (id == nullptr || !outlook_arrived_since(item, memory->at) || !remember_seen(*memory, *id)) continue;
    // Asked for only once there is an email to report. If it fails, the ids just remembered are
    // lost with the local memory, so these emails are found again on the next check.
    if (!address_) {
      auto address = outlook_mailbox_address(host, account);
      if (!address) return std::unexpected(std::move(address.error()));
      address_ = std::move(*address);
    }
    EmailRecord record = outlook_email_record(item, *address_, folder_->name);
    // The id is already remembered at this point, so an email that doesn't match now isn't
    // reported later if a change makes it match.
    if (outlook_filter_matches(settings_, record)) records.push_back(std::move(record));
  }
  DeliveryCap::Split split = cap_.split(host, memory_key_, std::move(records));
  // The emails held for later are stored before the link moves on. A stop between the two writes
  // makes the next check walk the old link again, which may repeat mail but doesn't skip it.
  cap_.keep(host, memory_key_, std::move(split.later));
  memory->link = walked->link;
  host.memory_put(memory_key_, seen_memory_json(*memory));
  return std::move(split.now);
}

std::unique_ptr<NodeTrigger> outlook_trigger_factory(const Json& settings, const TriggerContext& context) {
  return std::make_unique<OutlookTrigger>(trigger_memory_key("outlook", context), context.account, settings,
                                          context.host);
}

// An input handed to the test is passed on unchanged, before the account is even looked at.
// Otherwise the newest matching email is read directly from the folder, without the delta or the
// trigger's memory.
std::expected<StepOutput, StepError> outlook_trigger_sample(RunContext& context, const Json& settings,
                                                            const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kOutlookTestNoAccount));
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  const Json* setting = find_member(settings, "folder");
  auto folder =
      outlook_folder(host, account, setting != nullptr && setting->is_string() ? setting->get<std::string>() : "");
  if (!folder) return std::unexpected(http_error_to_step_error(std::move(folder.error())));
  auto address = outlook_mailbox_address(host, account);
  if (!address) return std::unexpected(http_error_to_step_error(std::move(address.error())));
  auto newest = request_json(host, account,
                             outlook_graph_get(fmt::format("/me/mailFolders/{}/messages", graph_path_encode(folder->path_id)),
                                       {{"$top", std::to_string(kOutlookSampleMessages)},
                                        {"$orderby", "receivedDateTime desc"},
                                        {"$select", kOutlookMessageFields}}));
  if (!newest) return std::unexpected(http_error_to_step_error(std::move(newest.error())));
  const Json* messages = find_member(*newest, "value");
  if (messages != nullptr && messages->is_array()) {
    for (const auto& message : *messages) {
      // Drafts are skipped because the trigger doesn't report them either.
      if (bool_member(message, "isDraft") == true) continue;
      EmailRecord record = outlook_email_record(message, *address, folder->name);
      if (outlook_filter_matches(settings, record)) return StepOutput{StepOutput::Output{std::move(record)}};
    }
  }
  return std::unexpected(step_problem(kOutlookNoMatch));
}

// What comes back is the web link, not an id. It is given only if the record is Outlook's, the
// link is on a known host and its query names this same message.
std::optional<std::string> outlook_message_id(const EmailRecord& record) {
  const std::string* service = outlook_text_member(record, "service");
  const std::string* id = outlook_text_member(record, "id");
  const std::string* link = outlook_text_member(record, "link");
  if (service == nullptr || *service != "outlook" || id == nullptr || id->empty() || link == nullptr) {
    return std::nullopt;
  }
  if (!parse_service_link(*link, {kOutlookWebHosts.begin(), kOutlookWebHosts.end()})) return std::nullopt;
  auto url = Url::parse(*link);
  if (!url || !url->query()) return std::nullopt;
  const std::string wanted = ascii_lower(*id);
  for (const auto& [name, value] : parse_form_urlencoded(*url->query())) {
    // For id "abc" a link with "ItemID=abc" among its parameters passes; one naming another item,
    // or none, gives nothing.
    if (ascii_lower(name) == "itemid" && ascii_lower(value) == wanted) return *link;
  }
  return std::nullopt;
}

std::shared_ptr<const ApprovalLink> outlook_approval_link(const EmailRecord& record) {
  auto web = outlook_message_id(record);
  if (!web) return nullptr;
  // The link is fixed when this is made, and the value the callback is handed later plays no part.
  return std::make_shared<const ApprovalLink>([web = std::move(*web)](const Json&) { return std::optional(web); });
}

// A text that yields no address gives an empty array, so a caller that needs a recipient must
// check for that itself.
Json graph_recipients(std::string_view addresses) {
  Json recipients = Json::array();
  for (const auto& address : parse_address_list(addresses)) {
    recipients.push_back(Json{{"emailAddress", {{"address", address}}}});
  }
  return recipients;
}

// The service is tested as well as the id, because a record of another mail service also has an
// "id" and Graph would be asked for a message it doesn't know.
std::expected<std::string, StepError> outlook_email_id_from_input(const EmailRecord& record) {
  const std::string* service = outlook_text_member(record, "service");
  const std::string* id = outlook_text_member(record, "id");
  if (service == nullptr || *service != "outlook" || id == nullptr || id->empty()) {
    return std::unexpected(step_problem(kNoOutlookEmail));
  }
  return *id;
}

std::expected<HttpRequest, StepError> outlook_message_request(std::string method, std::string_view id,
                                                             std::string_view tail) {
  // An id that isn't one would change which address is asked.
  auto segment = encode_path_segment(id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  HttpRequest request;
  request.method = std::move(method);
  // `tail` is added as it stands, so the caller gives its leading slash and encodes any id inside
  // it: id "abc" with "/move" asks for "/me/messages/abc/move".
  request.url = fmt::format("{}/me/messages/{}{}", kGraphBase, *segment, tail);
  return request;
}

}  // namespace vantrel::nodes
