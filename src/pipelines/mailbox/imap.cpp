/*
 * Turns mailbox operations into IMAP commands on a logged-in session, and the answers into
 * messages, folders or sentences for the user. Each command runs through the session's codec under
 * one deadline, and codec failures pass through classify_imap_error. Folder lookups work on the
 * list cached in the session: the first successful LIST fills it, and later lookups reuse it
 * without asking the server. Callers build UID sets and flag lists with the text helpers first,
 * which check what goes into a command.
 */
#include "pipelines/mailbox/imap.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mailbox/utf7.hpp"

namespace vantrel {
namespace {
namespace imap_detail {

// Indexed by the numeric value of SpecialUse, so the order must stay that of the enum.
constexpr std::array<std::string_view, 8> kRoleNames = {"INBOX",    "\\Sent", "\\Drafts", "\\Archive",
                                                        "\\Trash",  "\\Junk", "\\All",    "\\Flagged"};

// Names servers without special-use attributes give their folders, tried
// after the preset's own.
const std::vector<std::string_view>& general_names(SpecialUse role) {
  // Also indexed by SpecialUse. The empty lists are inbox, all and flagged, which have no general
  // fallback name: they are found by the role set in folder_of or, for all, by a preset's names.
  static const std::array<std::vector<std::string_view>, 8> names = {{
      {},
      {"Sent", "Sent Items", "Sent Messages", "Sent Mail", "INBOX.Sent", "INBOX/Sent"},
      {"Drafts", "Draft", "INBOX.Drafts", "INBOX/Drafts"},
      {"Archive", "Archives", "INBOX.Archive", "INBOX/Archive"},
      {"Trash", "Deleted Items", "Deleted Messages", "INBOX.Trash", "INBOX/Trash"},
      {"Junk", "Spam", "Junk E-mail", "INBOX.Junk", "INBOX/Spam"},
      {},
      {},
  }};
  return names[static_cast<std::size_t>(role)];
}

// Inbox and flagged have no counterpart among the preset roles, so find_role_folder asks the
// preset for no names in those two cases.
std::optional<FolderRole> preset_role(SpecialUse role) {
  switch (role) {
    case SpecialUse::sent:
      return FolderRole::sent;
    case SpecialUse::drafts:
      return FolderRole::drafts;
    case SpecialUse::archive:
      return FolderRole::archive;
    case SpecialUse::trash:
      return FolderRole::trash;
    case SpecialUse::junk:
      return FolderRole::junk;
    case SpecialUse::all:
      return FolderRole::all_mail;
    case SpecialUse::inbox:
    case SpecialUse::flagged:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos`.
std::optional<int> digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  // Too short a text and a character that isn't a digit both give nullopt, so signs and spaces are
  // refused. Callers ask for at most four digits, which keeps the int from overflowing.
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// "17-Jul-1996 02:44:25 -0700" as ms since 1970; the day may also be one
// digit, or padded with a space as RFC 3501 writes it (" 7-Jul-2024 ...").
std::optional<std::int64_t> internal_date_ms(std::string_view s) {
  if (s.starts_with(' ')) s.remove_prefix(1);
  // The second character decides: "17-Jul" has a digit there and takes two, "7-Jul" has the dash
  // and takes one. With the day removed, every later field sits at a fixed position.
  const std::size_t day_digits = s.size() > 1 && is_digit(s[1]) ? 2 : 1;
  const auto day = digits_at(s, 0, day_digits);
  s.remove_prefix(day_digits);
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // What is left reads "-Jul-1996 02:44:25 -0700".
  if (!day || s.size() != 24 || s[0] != '-' || s[4] != '-' || s[9] != ' ' || s[12] != ':' || s[15] != ':' ||
      s[18] != ' ' || (s[19] != '+' && s[19] != '-')) {
    return std::nullopt;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), ascii_lower(s.substr(1, 3)));
  const auto year = digits_at(s, 5, 4);
  const auto hour = digits_at(s, 10, 2);
  const auto minute = digits_at(s, 13, 2);
  const auto second = digits_at(s, 16, 2);
  const auto zone_hours = digits_at(s, 20, 2);
  const auto zone_minutes = digits_at(s, 22, 2);
  // Second 60 is let through for leap seconds and simply adds up to the first second of the next
  // minute.
  if (month == kMonths.end() || !year || !hour || !minute || !second || !zone_hours || !zone_minutes || *hour > 23 ||
      *minute > 59 || *second > 60 || *zone_minutes > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month doesn't have, such as 31-Feb, and day 0.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The zone says how far local time is ahead of UTC, so it is subtracted. For "17-Jul-1996
  // 02:44:25 -0700" the offset is -25200 s, which moves the time to 09:44:25 UTC: day 9694 times
  // 86400 plus 35065 gives 837596665 s.
  const std::int64_t offset = (*zone_hours * 3600 + *zone_minutes * 60) * (s[19] == '-' ? -1 : 1);
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return seconds * 1000;
}

// The parser keeps numbers as text, so the range check happens here. A value past 32 bits counts
// as absent instead of being cut.
std::optional<std::uint32_t> u32_of(const ImapValue& value) {
  if (value.type != ImapValue::Type::number) return std::nullopt;
  auto n = parse_decimal_u64(value.text);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Builds a message from one FETCH response whatever order its items come in. The response isn't
// const because its body text is moved out, not copied.
std::optional<FetchedMessage> fetched_message(ImapResponse& response) {
  FetchedMessage message;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> size;
  std::string* whole = nullptr;
  std::string* header = nullptr;
  for (auto& item : response.fetch) {
    const bool has_data = item.value.type == ImapValue::Type::string;
    if (item.name == "UID") {
      uid = u32_of(item.value);
    } else if (item.name == "RFC822.SIZE") {
      size = u32_of(item.value);
    } else if (item.name == "INTERNALDATE" && item.value.type == ImapValue::Type::string) {
      if (auto ms = internal_date_ms(item.value.text)) {
        message.has_date = true;
        message.date = *ms;
      }
    } else if ((item.name == "BODY[]" || item.name == "RFC822") && has_data && !whole) {
      // The first body that holds data wins; a NIL body is passed over and leaves the header or an
      // empty raw.
      whole = &item.value.text;
    } else if ((item.name == "BODY[HEADER]" || item.name == "RFC822.HEADER") && has_data && !header) {
      header = &item.value.text;
    }
  }
  // A server may send flag changes of its own as FETCH responses without a UID. They can't be tied
  // to a message here, so uid_fetch leaves them out.
  if (!uid) return std::nullopt;
  message.uid = *uid;
  message.flags = flag_words(response.fetch);
  if (std::string* raw = whole ? whole : header) message.raw = std::move(*raw);
  // Without a usable RFC822.SIZE the length of raw stands in, capped at the largest 32-bit value.
  // After a header-only fetch that is the header's length.
  message.size = size ? *size : static_cast<std::uint32_t>(std::min<std::size_t>(message.raw.size(), UINT32_MAX));
  return message;
}

// `word` must be given in lower case, with its backslash; only the attribute is folded.
bool is_attribute(std::string_view attribute, std::string_view word) { return ascii_lower(attribute) == word; }

// A later role attribute replaces an earlier one. The name test comes last, so a folder called
// INBOX, in any letter case, is the inbox whatever its attributes say.
MailFolder folder_of(const ImapListEntry& entry) {
  MailFolder folder;
  folder.raw_name = entry.name;
  folder.display_name = decode_folder_name(entry.name);
  for (const auto& attribute : entry.attributes) {
    if (is_attribute(attribute, "\\noselect") || is_attribute(attribute, "\\nonexistent")) folder.selectable = false;
    if (auto role = special_use_of(attribute)) folder.special_use = role;
    if (is_attribute(attribute, "\\spam")) folder.special_use = SpecialUse::junk;
  }
  if (ascii_lower(entry.name) == "inbox") folder.special_use = SpecialUse::inbox;
  return folder;
}

// The pointer leads into `folders`, so it is good only while that vector lives unchanged. Folders
// that can't be selected are never returned.
const MailFolder* first_selectable(const std::vector<MailFolder>& folders, auto&& matches) {
  auto it = std::find_if(folders.begin(), folders.end(),
                         [&](const MailFolder& f) { return f.selectable && matches(f); });
  return it == folders.end() ? nullptr : &*it;
}

std::expected<std::string, MailError> find_role_folder(const ImapSession& session,
                                                       const std::vector<MailFolder>& folders, SpecialUse role) {
  // Gmail has no archive folder: archived mail stays in All Mail. From here on the role is "all",
  // also in the error text.
  if (session.preset == "gmail" && role == SpecialUse::archive) role = SpecialUse::all;
  // A role the server itself declared beats any guess by name.
  if (auto* hit = first_selectable(folders, [&](const MailFolder& f) { return f.special_use == role; })) {
    return hit->raw_name;
  }
  std::vector<std::string_view> candidates;
  auto add = [&](std::string_view name) {
    // Keeps the first place of a repeated name, so the preset's own names stay ahead of the
    // general ones.
    if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) candidates.push_back(name);
  };
  const MailPreset* preset = app_password_page(session.preset);
  if (auto folder_role = preset_role(role); preset && folder_role) {
    for (auto name : preset->folder_names(*folder_role)) add(name);
  }
  for (auto name : general_names(role)) add(name);
  // The order of the candidates decides, not that of the folder list: if both "Spam" and "Junk"
  // exist and only the general names apply, "Junk" is taken even when listed second. Letter case
  // is ignored here, unlike in find_folder.
  for (auto candidate : candidates) {
    const std::string wanted = ascii_lower(candidate);
    if (auto* hit = first_selectable(folders, [&](const MailFolder& f) { return ascii_lower(f.display_name) == wanted; })) {
      return hit->raw_name;
    }
  }
  std::string_view shown = special_use_name(role);
  while (shown.starts_with('\\')) shown.remove_prefix(1);
  return std::unexpected(MailError{fmt::format(kImapNoRoleFolder, shown), MailErrorKind::not_found});
}

}  // namespace imap_detail
}  // namespace

using namespace imap_detail;

// The first three kinds mean the connection is gone, so their sentences leave out `context`. Only
// refusals and the codec's own errors show which step failed.
MailError classify_imap_error(const ImapFailure& failure, std::string_view context) {
  switch (failure.kind) {
    case ImapFailureKind::io:
      return {fmt::format(kImapConnectionBroke, failure.text), MailErrorKind::connection_lost};
    case ImapFailureKind::closed:
      return {kImapHungUp, MailErrorKind::connection_lost};
    case ImapFailureKind::timed_out:
      return {kMailStoppedAnswering, MailErrorKind::connection_lost};
    case ImapFailureKind::refused: {
      const std::string lower = ascii_lower(failure.text);
      const auto holds_any = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != lower.npos; });
      };
      // Busy words first: a busy server's text may also name something missing.
      MailErrorKind kind = MailErrorKind::other;
      // The bracketed words match because the codec leaves codes outside its kKnownCodes in the
      // text, brackets included. If one of them were added to that table, its brackets would
      // vanish from this text and the match would fail. All words must be in lower case, like the
      // text searched.
      if (holds_any({"[unavailable]", "[limit]", "too many", "try again", "throttl"})) {
        kind = MailErrorKind::try_later;
      } else if (holds_any({"[nonexistent]", "doesn't exist", "does not exist", "no such", "not found"})) {
        kind = MailErrorKind::not_found;
      }
      return {fmt::format("{}: {}", context, answer_excerpt(failure.text)), kind};
    }
    case ImapFailureKind::other:
      break;
  }
  return {fmt::format("{}: {}", context, failure.text), MailErrorKind::other};
}

// Makes the UID set of a command from UIDs in any order. For {5, 3, 4, 9, 0, 4} the zero goes, as
// no message has UID 0, sorting and removing repeats leaves 3, 4, 5, 9, and the result joins the
// runs 3 to 5 and 9 to 9 with a comma.
std::expected<std::string, MailError> uid_set_text(std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> sorted;
  std::copy_if(uids.begin(), uids.end(), std::back_inserter(sorted), [](std::uint32_t uid) { return uid != 0; });
  if (sorted.empty()) return std::unexpected(MailError{kImapNoMessage, MailErrorKind::not_found});
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Counted after zeros and repeats are gone, so a longer input with at most 200 distinct UIDs
  // passes.
  if (sorted.size() > 200) return std::unexpected(MailError{kImapTooManyMessages, MailErrorKind::other});
  std::string text;
  for (std::size_t i = 0; i < sorted.size();) {
    // The run grows while the next UID is one higher. The largest 32-bit value can only stand
    // last, where nothing follows to compare, so the addition doesn't wrap.
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += uid_run_text(sorted[i], sorted[j]);
    i = j + 1;
  }
  return text;
}

// Joins the words with spaces and adds no parentheses. One unusable word fails the whole list, and
// an empty list gives an empty text.
std::expected<std::string, MailError> flag_list_text(std::span<const std::string> words) {
  static constexpr std::array<std::string_view, 5> kSystemFlags = {"\\seen", "\\draft", "\\flagged", "\\deleted",
                                                                   "\\answered"};
  // These characters leave out spaces, quotes, parentheses and line breaks, so a keyword can stand
  // in command text as it is. A backslash passes only through the system flags above, which is why
  // "\Recent", a flag clients can't set, is refused.
  const auto is_keyword = [](std::string_view word) {
    return !word.empty() && word.size() <= 64 && std::all_of(word.begin(), word.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '-' ||
             c == '.' || c == '_';
    });
  };
  std::string text;
  for (const auto& word : words) {
    const bool system = std::find(kSystemFlags.begin(), kSystemFlags.end(), ascii_lower(word)) != kSystemFlags.end();
    if (!system && !is_keyword(word)) {
      return std::unexpected(MailError{fmt::format(kImapBadFlag, answer_excerpt(word)), MailErrorKind::other});
    }
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// The result may be shorter than the set, as servers skip UIDs that no longer exist without an
// error. Match messages by uid, not by position.
std::expected<std::vector<FetchedMessage>, MailError> uid_fetch(ImapSession& session, std::string_view set,
                                                                std::string_view items,
                                                                std::chrono::milliseconds limit) {
  // The limit becomes one deadline for sending and for the whole answer, not for each read.
  auto reply = session.connection.run(ImapCommand(fmt::format("UID FETCH {} {}", set, items)),
                                      mail_deadline_after(limit));
  if (!reply) {
    return std::unexpected(classify_imap_error(reply.error(), reply.error().sending ? kImapFetchNotSent
                                                                                    : kImapFetchFailed));
  }
  std::vector<FetchedMessage> messages;
  for (auto& response : reply->responses) {
    if (auto message = fetched_message(response)) messages.push_back(std::move(*message));
  }
  return messages;
}

// Success means the server accepted the command, not that every UID in the set still existed. Any
// flags it sends back are dropped.
std::expected<void, MailError> uid_store(ImapSession& session, std::string_view set, std::string_view item,
                                         std::chrono::milliseconds limit) {
  auto reply = session.connection.run(ImapCommand(fmt::format("UID STORE {} {}", set, item)),
                                      mail_deadline_after(limit));
  if (!reply) {
    return std::unexpected(classify_imap_error(reply.error(), reply.error().sending ? kImapStoreNotSent
                                                                                    : kImapStoreFailed));
  }
  return {};
}

std::expected<std::vector<MailFolder>, MailError> list_folders(ImapSession& session, std::chrono::milliseconds limit) {
  if (session.folders) return *session.folders;
  auto reply = session.connection.run(ImapCommand(R"(LIST "" "*")"), mail_deadline_after(limit));
  if (!reply) {
    return std::unexpected(classify_imap_error(reply.error(), reply.error().sending ? kImapListNotSent
                                                                                    : kImapListFailed));
  }
  std::vector<MailFolder> folders;
  for (const auto& response : reply->responses) folders.push_back(folder_of(response.list));
  // Stored only after a successful LIST, so a failed one is tried again on the next call. Callers
  // get a copy and can't change the cache through it.
  session.folders = std::move(folders);
  return *session.folders;
}

// Tries the inbox, then a role word, then a readable name, and returns the server's raw name,
// which commands need.
std::expected<std::string, MailError> find_folder(ImapSession& session, std::string_view text,
                                                  std::chrono::milliseconds limit) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(MailError{kImapNoFolderGiven, MailErrorKind::not_found});
  // IMAP gives every account an INBOX and ignores its letter case, so this needs no LIST and works
  // even when listing would fail.
  if (ascii_lower(trimmed) == "inbox") return std::string("INBOX");
  auto folders = list_folders(session, limit);
  if (!folders) return std::unexpected(folders.error());

  if (trimmed.starts_with('\\')) {
    // A backslash word that isn't a role goes on to the name comparison, since a folder's name may
    // begin with one.
    if (auto role = special_use_of(trimmed)) return find_role_folder(session, *folders, *role);
  }
  // A name request: the readable name exactly, letter case included.
  auto it = std::find_if(folders->begin(), folders->end(),
                         [&](const MailFolder& f) { return f.display_name == trimmed; });
  if (it == folders->end()) {
    return std::unexpected(
        MailError{fmt::format(kImapFolderMissing, answer_excerpt(trimmed)), MailErrorKind::not_found});
  }
  // The folder exists but only as a parent of others, so the user gets a different sentence than
  // for a missing one.
  if (!it->selectable) {
    return std::unexpected(
        MailError{fmt::format(kImapFolderNotSelectable, answer_excerpt(trimmed)), MailErrorKind::not_found});
  }
  return it->raw_name;
}

std::optional<SpecialUse> special_use_of(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kWords = {"\\inbox", "\\sent", "\\drafts", "\\archive",
                                                             "\\trash", "\\junk", "\\all",    "\\flagged"};
  const auto it = std::find(kWords.begin(), kWords.end(), ascii_lower(word));
  if (it == kWords.end()) return std::nullopt;
  // The position in kWords becomes the enum value, so both must keep the same order.
  return static_cast<SpecialUse>(it - kWords.begin());
}

// There is no range check: `role` must be one of the eight enumerators.
std::string_view special_use_name(SpecialUse role) { return kRoleNames[static_cast<std::size_t>(role)]; }

}  // namespace vantrel
