/*
 * Carries out one mailbox request over IMAP or SMTP, and converts requests and replies to and from
 * JSON. run_mailbox_request sends mail over SMTP and answers an address request or an empty fetch
 * at once; the other requests go through the IMAP session held in the caller's PoolSlot, which is
 * reused or replaced first. Operations on existing messages select their folder before any UID
 * command, because a UID means something only inside the selected folder. Mail failures come back
 * as MailError values, while a malformed JSON request yields a plain text reason.
 */
#include "pipelines/mailbox/operations.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/unicode.hpp"
#include "pipelines/mailbox/smtp.hpp"

namespace vantrel {
namespace {
namespace mailbox_operations_detail {

using namespace mailbox;

MailError operation_stopped() { return {kMailStoppedAnswering, MailErrorKind::connection_lost}; }

// A command of the operations' own, with the failure worded by context.
std::expected<ImapReply, MailError> run_command(ImapSession& session, const ImapCommand& command,
                                                std::chrono::milliseconds limit, std::string_view context,
                                                std::string_view not_sent_context = {}) {
  // The deadline is fixed here, once, so the limit covers writing the command and reading all its
  // answers together.
  auto reply = session.connection.run(command, mail_deadline_after(limit));
  if (reply) return std::move(*reply);
  // A timeout gets the same sentence whichever command it hit; the context wording is not used for
  // it.
  if (reply.error().kind == ImapFailureKind::timed_out) return std::unexpected(operation_stopped());
  // The second wording applies only when the command was not written in full and the caller
  // supplied one, as move does for its last step.
  const bool unsent = reply.error().sending && !not_sent_context.empty();
  return std::unexpected(classify_imap_error(reply.error(), unsent ? not_sent_context : context));
}

// Returns the matching UIDs in ascending order without duplicates, which new_mail relies on when
// it cuts the list to its limit. No match is a success with an empty list.
std::expected<std::vector<std::uint32_t>, MailError> uid_search(ImapSession& session, std::string_view criterion,
                                                                const ImapLimits& limits) {
  auto reply = run_command(session, ImapCommand(fmt::format("UID SEARCH {}", criterion)), limits.step,
                           kMailSearchFailed);
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::uint32_t> uids;
  for (const auto& response : reply->responses) {
    for (auto n : response.numbers) {
      // A UID is a non-zero 32-bit number, so other values are dropped before the cast could wrap
      // them. Answers 7, 3, 7, 0 end up as 3, 7.
      if (n > 0 && n <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(n));
    }
  }
  std::sort(uids.begin(), uids.end());
  // unique removes only neighbouring duplicates, so the sort has to come first.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// Gives a pointer into the slot, valid until the slot's session is replaced or reset. A held
// session is reused only if the settings and password still give the same fingerprint and
// last_used lies less than kSessionReuse before now; a slot with no last_used gets a fresh login.
std::expected<ImapSession*, MailError> acquire_session(PoolSlot& slot, const MailboxContext& context) {
  const auto fingerprint = session_fingerprint(context.settings, context.password);
  if (slot.session && slot.fingerprint == fingerprint && slot.last_used &&
      context.now - *slot.last_used < kSessionReuse) {
    return &*slot.session;
  }
  if (slot.session) {
    // The session is moved out and the slot emptied before logging out, so if the new login fails
    // the slot holds nothing rather than a session already logged out.
    auto old = std::move(*slot.session);
    slot.session.reset();
    logout_imap_session(std::move(old), context.limits);
  }
  auto opened = open_imap_session(context.settings, context.pinned, context.password, context.limits);
  if (!opened) return std::unexpected(opened.error());
  slot.session = std::move(*opened);
  // Set together with the session, and only after a successful login, so the fingerprint describes
  // the session in the slot. The login count likewise leaves out failed attempts.
  slot.fingerprint = fingerprint;
  ++slot.logins;
  return &*slot.session;
}

// The ID is later placed between double quotes without escaping. A quote or backslash would change
// where the quoted string ends, and a CR or LF would end the command line, so IDs with these or
// other control characters are refused. The length is counted in bytes.
bool message_id_searchable(std::string_view id) {
  if (id.empty() || id.size() > 998) return false;
  for (char32_t c : utf8_scalars(id)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\') return false;
  }
  return true;
}

std::expected<MailboxReply, MailError> new_mail(ImapSession& session, const NewMail& request,
                                                const ImapLimits& limits) {
  auto status = select_mail_folder(session, request.folder, false, limits);
  if (!status) return std::unexpected(status.error());
  // UIDs can be compared with an earlier since_uid only while UIDVALIDITY stays the same, so a
  // folder that reports none can't be followed.
  if (!status->uid_validity) return std::unexpected(MailError{kMailNoUidValidity, MailErrorKind::unsupported});
  NewMailReply reply;
  reply.highest_modseq = status->highest_modseq;
  reply.uid_validity = *status->uid_validity;
  reply.uid_next = status->uid_next.value_or(0);
  reply.exists = status->exists;
  // The folder's state is already filled in, so a limit of 0 serves to ask for the counters alone;
  // more stays false then.
  if (status->exists == 0 || request.limit == 0) return reply;
  // Adding 1 to 4294967295 would wrap to 0, which is not a valid UID, so the highest value is used
  // as it is.
  const std::uint32_t from = request.since_uid == UINT32_MAX ? UINT32_MAX : request.since_uid + 1;
  auto uids = uid_search(session, fmt::format("UID {}:*", from), limits);
  if (!uids) return std::unexpected(uids.error());
  for (auto uid : *uids) {
    // In IMAP the range "51:*" also matches the highest UID when that is below 51. With since_uid
    // 50 and 50 the newest message, the server answers 50, which this test drops.
    if (uid > request.since_uid) reply.uids.push_back(uid);
  }
  // The list is ascending, so the cut keeps the lowest UIDs and a caller can go on from the last
  // one. UIDs 11, 12, 13 with limit 2 give 11, 12 and more set; asking again with since_uid 12
  // gives 13.
  if (reply.uids.size() > request.limit) {
    reply.more = true;
    reply.uids.resize(request.limit);
  }
  return reply;
}

std::expected<MailboxReply, MailError> fetch(ImapSession& session, const Fetch& request, const ImapLimits& limits) {
  if (request.uids.empty()) return MessagesReply{};
  // The set is built before the folder is selected, so a list that can't be written as a set fails
  // without a command being sent.
  auto set = uid_set_text(request.uids);
  if (!set) return std::unexpected(set.error());
  if (auto status = select_mail_folder(session, request.folder, false, limits); !status) {
    return std::unexpected(status.error());
  }
  std::vector<FetchedMessage> messages;
  if (!request.full) {
    auto got = uid_fetch(session, *set, kFetchHeader, limits.fetch);
    if (!got) return std::unexpected(got.error());
    messages = std::move(*got);
  } else {
    // A full fetch takes two rounds: the summary gives the sizes, from which the batches are
    // planned, and the whole messages then replace their summary entries. A failure in either
    // round fails the request, with no partial result.
    auto summary = uid_fetch(session, *set, kFetchSummary, limits.fetch);
    if (!summary) return std::unexpected(summary.error());
    std::map<std::uint32_t, FetchedMessage> by_uid;
    // The map keeps UIDs in ascending order and holds one entry for each; if the server answers
    // twice for a UID, the later answer wins.
    for (auto& message : *summary) by_uid[message.uid] = std::move(message);
    // Batches of whole messages whose sizes add up to at most the batch limit.
    std::vector<std::vector<std::uint32_t>> batches;
    std::uint64_t batch_size = 0;
    for (const auto& [uid, message] : by_uid) {
      // An oversized message is not requested whole, but its summary entry stays in the reply, so
      // the caller still learns of it and its size.
      if (message.size > kWholeMessageLimit) continue;
      // With a batch limit of 10 and sizes 4, 5, 3, the first two share a batch (9) and the third
      // starts another, since 9 + 3 is over the limit. A single message larger than the batch
      // limit gets a batch to itself.
      if (batches.empty() || batch_size + message.size > kWholeFetchBatch) {
        batches.emplace_back();
        batch_size = 0;
      }
      batches.back().push_back(uid);
      batch_size += message.size;
    }
    for (const auto& batch : batches) {
      auto batch_set = uid_set_text(batch);
      if (!batch_set) return std::unexpected(batch_set.error());
      auto whole = uid_fetch(session, *batch_set, kFetchWhole, limits.fetch);
      if (!whole) return std::unexpected(whole.error());
      for (auto& message : *whole) {
        // Answers for UIDs that the summary did not name are ignored, and a message that does not
        // come back whole keeps its summary entry.
        if (by_uid.contains(message.uid)) by_uid[message.uid] = std::move(message);
      }
    }
    for (auto& [uid, message] : by_uid) messages.push_back(std::move(message));
  }
  // Header fetches arrive in the server's order, so they need the sort; being stable, it leaves
  // repeated answers for one UID in the order received.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const FetchedMessage& a, const FetchedMessage& b) { return a.uid < b.uid; });
  return MessagesReply{std::move(messages)};
}

std::expected<MailboxReply, MailError> search(ImapSession& session, const Search& request,
                                              const ImapLimits& limits) {
  // Without a Message-ID the search looks for flagged messages.
  std::string criterion = "FLAGGED";
  if (request.message_id) {
    // Checked before the folder is selected, because the ID goes into the criterion as it stands.
    if (!message_id_searchable(*request.message_id)) {
      return std::unexpected(MailError{kMailBadMessageId, MailErrorKind::other});
    }
    criterion = fmt::format("HEADER Message-ID \"{}\"", *request.message_id);
  }
  if (auto status = select_mail_folder(session, request.folder, false, limits); !status) {
    return std::unexpected(status.error());
  }
  auto uids = uid_search(session, criterion, limits);
  if (!uids) return std::unexpected(uids.error());
  return UidsReply{std::move(*uids)};
}

std::expected<MailboxReply, MailError> set_flags(ImapSession& session, const SetFlags& request,
                                                 const ImapLimits& limits) {
  auto set = uid_set_text(request.uids);
  if (!set) return std::unexpected(set.error());
  auto flags = flag_list_text(request.flags);
  if (!flags) return std::unexpected(flags.error());
  // Operations that change messages in the selected folder pass true here, while those that only
  // read pass false.
  if (auto status = select_mail_folder(session, request.folder, true, limits); !status) {
    return std::unexpected(status.error());
  }
  // With add set and a flag text of \Seen this becomes "+FLAGS.SILENT (\Seen)"; otherwise the sign
  // is a minus and the flags are removed. SILENT asks the server not to send the new flags back.
  if (auto stored = uid_store(session, *set, fmt::format("{}FLAGS.SILENT ({})", request.add ? '+' : '-', *flags),
                              limits.step);
      !stored) {
    return std::unexpected(stored.error());
  }
  return Done{};
}

// Uses the server's MOVE when it has one, and otherwise copies, marks and expunges by UID. The
// arguments and the destination are settled before the source folder is selected.
std::expected<MailboxReply, MailError> move(ImapSession& session, const Move& request, const ImapLimits& limits) {
  auto set = uid_set_text(request.uids);
  if (!set) return std::unexpected(set.error());
  auto destination = find_folder(session, request.destination, limits.step);
  if (!destination) return std::unexpected(destination.error());
  if (auto status = select_mail_folder(session, request.folder, true, limits); !status) {
    return std::unexpected(status.error());
  }
  if (session.capabilities.contains("MOVE")) {
    auto moved = run_command(session, ImapCommand(fmt::format("UID MOVE {}", *set)).quoted(*destination),
                             limits.step, kMailMoveFailed);
    if (!moved) return std::unexpected(moved.error());
    return Done{};
  }
  // Without UIDPLUS only a plain EXPUNGE is left, which would remove every message marked deleted
  // in the folder, not just these. The test comes before the copy, so a refusal changes nothing.
  if (!session.capabilities.contains("UIDPLUS")) {
    return std::unexpected(MailError{kMailNoSafeMove, MailErrorKind::unsupported});
  }
  // The copy must succeed before the originals are marked, or a failure could lose messages.
  // Stopping after this step leaves them in both folders.
  auto copied = run_command(session, ImapCommand(fmt::format("UID COPY {}", *set)).quoted(*destination), limits.step,
                            kMailCopyFailed);
  if (!copied) return std::unexpected(copied.error());
  if (auto stored = uid_store(session, *set, "+FLAGS.SILENT (\\Deleted)", limits.step); !stored) {
    return std::unexpected(stored.error());
  }
  // Naming the UIDs again limits the removal to the moved messages. This step has a wording of its
  // own for a command that was not written in full, when the expunge can't have taken place.
  auto expunged = run_command(session, ImapCommand(fmt::format("UID EXPUNGE {}", *set)), limits.step,
                              kMailExpungeFailed, kMailExpungeNotSent);
  if (!expunged) return std::unexpected(expunged.error());
  return Done{};
}

// APPEND names its folder itself, so no folder is selected and the session's current selection is
// left alone.
std::expected<MailboxReply, MailError> append(ImapSession& session, const Append& request,
                                              const ImapLimits& limits) {
  auto folder = find_folder(session, request.folder, limits.step);
  if (!folder) return std::unexpected(folder.error());
  auto flags = flag_list_text(request.flags);
  if (!flags) return std::unexpected(flags.error());
  ImapCommand command("APPEND");
  command.quoted(*folder);
  // The flag list is optional in APPEND and is left out when empty. It has to stand between the
  // folder and the message, and command parts are sent in the order added.
  if (!flags->empty()) command.text(fmt::format(" ({})", *flags));
  command.literal(request.message);
  // The whole message travels with this command, so it gets the limit used for fetching messages
  // rather than the one for a plain step.
  auto stored = run_command(session, command, limits.fetch, kMailAppendFailed);
  if (!stored) return std::unexpected(stored.error());
  return Done{};
}

// JSON helpers: a missing member is refused by the caller's wording.
const Json& member(const Json& object, const char* name) {
  static const Json kNull;
  // find gives end() for a value that is not an object, so any JSON may be passed in. An absent
  // member and an explicit null look the same to callers.
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::expected<std::string, std::string> text_of(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_string()) return std::unexpected(fmt::format("{} must be text", name));
  return value.get<std::string>();
}

// A whole number of zero or more, however the JSON holds it.
std::optional<std::uint64_t> whole_of(const Json& value) {
  // The library keeps parsed non-negative integers as unsigned, but a value built from a C++ int
  // as signed, so both forms are tried. A 5 of either form passes; -1 and 5.0 give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::expected<std::vector<std::uint32_t>, std::string> uids_of(const Json& object) {
  const Json& value = member(object, "uids");
  if (!value.is_array()) return std::unexpected("uids must be a list of numbers");
  std::vector<std::uint32_t> uids;
  for (const auto& item : value) {
    const auto uid = whole_of(item);
    // One bad item refuses the whole list. 4294967296 is refused here rather than cut to 0 by the
    // cast below.
    if (!uid || *uid > UINT32_MAX) return std::unexpected("uids must be a list of numbers");
    uids.push_back(static_cast<std::uint32_t>(*uid));
  }
  return uids;
}

std::expected<std::vector<std::string>, std::string> texts_of(const Json& object, const char* name) {
  const Json& value = member(object, name);
  // Unlike uids, a list of texts may be absent or null and then counts as empty, so flags and
  // recipients can be left out of a request.
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return std::unexpected(fmt::format("{} must be a list of texts", name));
  std::vector<std::string> texts;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(fmt::format("{} must be a list of texts", name));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Accepts a binary value or a string, whose bytes are taken as they stand; no transfer encoding is
// undone.
std::expected<std::string, std::string> bytes_of(const Json& object) {
  const Json& value = member(object, "message");
  if (value.is_binary()) return std::string(value.get_binary().begin(), value.get_binary().end());
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected("message must be bytes");
}

// Message bytes need not be valid UTF-8, which a JSON string must be when it is dumped, so they
// are carried as a binary value.
Json binary_of(std::string_view bytes) { return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

Json uid_list(const std::vector<std::uint32_t>& uids) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json list = Json::array();
  for (auto uid : uids) list.push_back(uid);
  return list;
}

}  // namespace mailbox_operations_detail
}  // namespace

using namespace mailbox_operations_detail;

// Lets acquire_session notice changed settings or a changed password while the slot holds only a
// hash, not the password itself.
std::array<unsigned char, 32> session_fingerprint(const MailSettings& settings, std::string_view password) {
  std::string input;
  try {
    input = mail_settings_json(settings).dump();
  } catch (const std::exception&) {
    input.clear();
  }
  // The zero byte marks where the settings end: dump() escapes control characters, so it can't
  // occur in the JSON. Without it, "ab" with "c" and "a" with "bc" would hash alike.
  input.push_back('\0');
  input += password;
  const std::string digest = sha256(input);
  std::array<unsigned char, 32> out{};
  std::copy_n(digest.begin(), std::min<std::size_t>(digest.size(), 32), out.begin());
  return out;
}

std::expected<MailboxReply, MailError> run_mailbox_request(const MailboxRequest& request, PoolSlot& slot,
                                                           const MailboxContext& context) {
  // Handled before a session is acquired, so sending neither needs an IMAP login nor touches the
  // slot.
  if (const auto* send = std::get_if<Send>(&request)) {
    auto sent = send_mail_message(context.settings, context.password, context.pinned, send->from, send->recipients,
                                  send->message, context.smtp);
    if (!sent) return std::unexpected(sent.error());
    return Done{};
  }
  if (std::holds_alternative<Address>(request)) return AddressReply{context.settings.address};
  // A fetch of nothing asks nothing, not even for a session.
  if (const auto* f = std::get_if<Fetch>(&request); f && f->uids.empty()) return MessagesReply{};
  auto session = acquire_session(slot, context);
  if (!session) return std::unexpected(session.error());
  // The first star unwraps the expected, the second follows the pointer into the slot, which must
  // keep its session until the visit returns.
  ImapSession& s = **session;
  const ImapLimits& limits = context.limits;
  return std::visit(
      [&](const auto& r) -> std::expected<MailboxReply, MailError> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ListFolders>) {
          auto folders = list_mail_folders(s, limits);
          if (!folders) return std::unexpected(folders.error());
          return FoldersReply{std::move(*folders)};
        } else if constexpr (std::is_same_v<T, NewMail>) {
          return new_mail(s, r, limits);
        } else if constexpr (std::is_same_v<T, Fetch>) {
          return fetch(s, r, limits);
        } else if constexpr (std::is_same_v<T, Search>) {
          return search(s, r, limits);
        } else if constexpr (std::is_same_v<T, SetFlags>) {
          return set_flags(s, r, limits);
        } else if constexpr (std::is_same_v<T, Move>) {
          return move(s, r, limits);
        } else if constexpr (std::is_same_v<T, Append>) {
          return append(s, r, limits);
        } else {
          // visit needs a result for each alternative, and this branch takes those already
          // answered above. A new request type without a branch of its own would also land here
          // and report success without doing anything.
          return Done{};
        }
      },
      request);
}

// Never fails: JSON that is not an object, or whose kind is absent or not text, gives an empty
// string.
std::string mailbox_request_kind(const Json& json) {
  if (!json.is_object()) return {};
  const Json& kind = member(json, "kind");
  return kind.is_string() ? kind.get<std::string>() : std::string();
}

// Kinds are matched in groups by what they need: first those without a folder, then those with
// one, then those that also need uids. An unknown kind is therefore named only once folder and
// uids have passed; {"kind": "x"} alone is refused for its folder.
std::expected<MailboxRequest, std::string> read_mailbox_request(const Json& json) {
  const std::string kind = mailbox_request_kind(json);
  auto wrap = [](std::string reason) { return std::unexpected(fmt::format(kMailBadRequest, reason)); };
  if (kind == "address") return Address{};
  if (kind == "listFolders") return ListFolders{};
  if (kind == "send") {
    auto from = text_of(json, "from");
    auto to = texts_of(json, "recipients");
    auto message = bytes_of(json);
    if (!from) return wrap(from.error());
    if (!to) return wrap(to.error());
    if (!message) return wrap(message.error());
    return Send{std::move(*from), std::move(*to), std::move(*message)};
  }
  auto folder = text_of(json, "folder");
  // Tested before the folder's error, so JSON that is not an object is refused for its kind.
  if (kind.empty()) return wrap("kind must be text");
  if (!folder) return wrap(folder.error());
  if (kind == "newMail") {
    const auto limit = whole_of(member(json, "limit"));
    // sinceUid is required; 0 asks from the first message on, as new_mail then searches from UID
    // 1.
    const auto since = whole_of(member(json, "sinceUid"));
    if (!limit) return wrap("limit must be a number");
    if (!since || *since > UINT32_MAX) return wrap("sinceUid must be a number");
    return NewMail{std::move(*folder), *limit, static_cast<std::uint32_t>(*since)};
  }
  if (kind == "search") {
    const Json& id = member(json, "messageId");
    if (!id.is_null() && !id.is_string()) return wrap("messageId must be text");
    return Search{std::move(*folder), id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt};
  }
  if (kind == "append") {
    auto flags = texts_of(json, "flags");
    auto message = bytes_of(json);
    if (!flags) return wrap(flags.error());
    if (!message) return wrap(message.error());
    return Append{std::move(*folder), std::move(*flags), std::move(*message)};
  }
  auto uids = uids_of(json);
  if (!uids) return wrap(uids.error());
  if (kind == "fetch") {
    const Json& full = member(json, "full");
    // An absent member reads as null and is refused too, so the caller has to choose between
    // headers and whole messages.
    if (!full.is_boolean()) return wrap("full must be true or false");
    return Fetch{std::move(*folder), std::move(*uids), full.get<bool>()};
  }
  if (kind == "setFlags") {
    auto flags = texts_of(json, "flags");
    const Json& add = member(json, "add");
    if (!flags) return wrap(flags.error());
    if (!add.is_boolean()) return wrap("add must be true or false");
    return SetFlags{std::move(*folder), std::move(*uids), std::move(*flags), add.get<bool>()};
  }
  if (kind == "move") {
    auto destination = text_of(json, "destination");
    if (!destination) return wrap(destination.error());
    return Move{std::move(*folder), std::move(*uids), std::move(*destination)};
  }
  // The kind is the caller's own text, so it is reduced to a short single line before being quoted
  // back.
  return wrap(fmt::format("no kind “{}”", answer_excerpt(kind)));
}

// The counterpart of read_mailbox_request: kinds and member names must stay the same in both, or a
// written request can't be read back.
Json mailbox_request_json(const MailboxRequest& request) {
  return std::visit(
      [](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Address>) {
          return {{"kind", "address"}};
        } else if constexpr (std::is_same_v<T, ListFolders>) {
          return {{"kind", "listFolders"}};
        } else if constexpr (std::is_same_v<T, NewMail>) {
          return {{"kind", "newMail"}, {"folder", r.folder}, {"limit", r.limit}, {"sinceUid", r.since_uid}};
        } else if constexpr (std::is_same_v<T, Fetch>) {
          return {{"kind", "fetch"}, {"folder", r.folder}, {"uids", uid_list(r.uids)}, {"full", r.full}};
        } else if constexpr (std::is_same_v<T, Search>) {
          Json j = {{"kind", "search"}, {"folder", r.folder}};
          // Left out when not set, which the reader takes as a search for flagged messages.
          if (r.message_id) j["messageId"] = *r.message_id;
          return j;
        } else if constexpr (std::is_same_v<T, SetFlags>) {
          return {{"kind", "setFlags"}, {"folder", r.folder}, {"uids", uid_list(r.uids)},
                  {"flags", r.flags},   {"add", r.add}};
        } else if constexpr (std::is_same_v<T, Move>) {
          return {{"kind", "move"}, {"folder", r.folder}, {"uids", uid_list(r.uids)}, {"destination", r.destination}};
        } else if constexpr (std::is_same_v<T, Append>) {
          return {{"kind", "append"}, {"folder", r.folder}, {"flags", r.flags}, {"message", binary_of(r.message)}};
        } else {
          return {{"kind", "send"}, {"from", r.from}, {"recipients", r.recipients}, {"message", binary_of(r.message)}};
        }
      },
      request);
}

// Takes the reply by value because message bodies are released while they are converted.
Json mailbox_reply_json(MailboxReply reply) {
  return std::visit(
      [](auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, NewMailReply>) {
          Json j = {{"uids", uid_list(r.uids)}, {"uidValidity", r.uid_validity}, {"uidNext", r.uid_next},
                    {"exists", r.exists},       {"more", r.more}};
          // The member is present even when the server gave no value, and is null then.
          j["highestModseq"] = r.highest_modseq ? Json(*r.highest_modseq) : Json();
          return j;
        } else if constexpr (std::is_same_v<T, AddressReply>) {
          return {{"address", r.address}};
        } else if constexpr (std::is_same_v<T, FoldersReply>) {
          Json list = Json::array();
          for (const auto& f : r.folders) {
            list.push_back({{"name", f.name},
                            {"selectable", f.selectable},
                            {"specialUse", f.special_use ? Json(std::string(special_use_name(*f.special_use)))
                                                         : Json()}});
          }
          return {{"folders", std::move(list)}};
        } else if constexpr (std::is_same_v<T, MessagesReply>) {
          Json list = Json::array();
          for (auto& m : r.messages) {
            Json entry = {{"flags", m.flags}, {"raw", binary_of(m.raw)}, {"uid", m.uid}, {"size", m.size}};
            entry["date"] = m.has_date ? Json(m.date) : Json();
            list.push_back(std::move(entry));
            // The bytes have just been copied into the JSON. Freeing them here means that only one
            // message at a time is held twice, not the whole reply; clear() alone would keep the
            // memory.
            m.raw.clear();
            m.raw.shrink_to_fit();
          }
          return {{"messages", std::move(list)}};
        } else if constexpr (std::is_same_v<T, UidsReply>) {
          return {{"uids", uid_list(r.uids)}};
        } else {
          return {{"done", true}};
        }
      },
      reply);
}

}  // namespace vantrel
