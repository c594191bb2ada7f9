/*
 * Polls one IMAP folder for new or newly flagged emails and turns those that pass the step's
 * filter into JSON records, and picks one such email as a sample. A check compares what the server
 * reports with a small JSON memory kept by the host, caps the resulting UIDs in share_mail_check
 * and passes them to read_mail_records. When emails are read, the memory is written only after
 * that succeeds, so a failed check meets the same UIDs again next time. UIDs hold only under one
 * UIDVALIDITY, so a changed value makes the trigger take a new baseline instead of comparing.
 * Sample runs use the same reading path but leave the memory alone.
 */
#include "pipelines/nodes/mail/mail_trigger.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"
#include "pipelines/nodes/mail/email_filter.hpp"
#include "pipelines/nodes/mail/mailbox_calls.hpp"
#include "pipelines/nodes/mail/raw_message.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::string_view kMailMemoryWord = "mail";
constexpr std::array<std::string_view, 6> kMailEveryChoices = {"2", "5", "10", "15", "30", "60"};

// IMAP flag names ignore case, so "\Deleted" and "\DELETED" must count as the same flag.
bool has_mail_flag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return ascii_lower(f) == ascii_lower(flag); });
}

// The list's UIDs (whole numbers above 0), ascending, each once.
std::vector<std::uint32_t> mail_memory_uids(const Json& memory, std::string_view key) {
  std::vector<std::uint32_t> uids;
  const Json* list = find_member(memory, key);
  if (!list || !list->is_array()) return uids;
  for (const Json& item : *list) {
    // Entries that aren't whole numbers, are 0 or don't fit 32 bits are skipped one by one, so a
    // damaged entry doesn't cost the rest of the list.
    const auto uid = json_u64(item);
    if (uid && *uid > 0 && *uid <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(*uid));
  }
  std::sort(uids.begin(), uids.end());
  // unique removes only neighbours that are equal, so the sort has to come first; callers also
  // rely on the order for binary searches.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

Json mail_uid_json(const std::vector<std::uint32_t>& uids) {
  Json list = Json::array();
  for (auto uid : uids) list.push_back(uid);
  return list;
}

// The UIDs read now, oldest first, and the ones that wait for later checks.
struct MailCheckShare {
  std::vector<std::uint32_t> now;
  std::vector<std::uint32_t> later;
};

// Candidates must come with the longest waiting first, because the front is both what gets dropped
// and what is read now. With a share of 50 and a waiting limit of 500, for example, 560 candidates
// lose the first 10, the next 50 are read and 500 wait.
MailCheckShare share_mail_check(std::vector<std::uint32_t> candidates, std::string_view folder) {
  const std::size_t most = kMailPerCheck + kWaitingLimit;
  if (candidates.size() > most) {
    const std::size_t dropped = candidates.size() - most;
    candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(dropped));
    diag("pipelines", fmt::format("mail folder {}: more new emails came in than Vantrel keeps waiting ({}), so the {} "
                                  "oldest {} left out",
                                  folder, kWaitingLimit, dropped, dropped == 1 ? "was" : "were"));
  }
  MailCheckShare share;
  const std::size_t now = std::min(candidates.size(), kMailPerCheck);
  share.now.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(now));
  share.later.assign(candidates.begin() + static_cast<std::ptrdiff_t>(now), candidates.end());
  return share;
}

// Holds references and a view, so it must not outlive the caller's variables. The account is what
// mailbox calls are made with, while the address is what goes into the records.
struct MailReading {
  PipelineHost& host;
  std::string_view account;
  const std::string& folder;
  const std::string& address;
  std::uint32_t uid_validity = 0;
  const Json& settings;
};

RawMessageContext mail_message_context(const MailReading& reading, const MailMessage& message) {
  return RawMessageContext{.received_at = message.date,
                           .account = reading.address,
                           .folder = reading.folder,
                           .flags = message.flags,
                           .uid = message.uid,
                           .uid_validity = reading.uid_validity,
                           .size = message.size};
}

// Headers first, so only emails that pass the filter are downloaded whole,
// and those in groups of at most 64 MiB, each read before the next comes.
MailResult<std::vector<Json>> read_mail_records(const MailReading& reading, std::vector<std::uint32_t> uids) {
  const EmailFilter filter = email_filter_from_settings(reading.settings);
  // The last argument chooses between headers (false) and whole messages (true).
  auto headers = mail_fetch(reading.host, reading.account, reading.folder, std::move(uids), false);
  if (!headers) return std::unexpected(std::move(headers.error()));
  std::vector<MailMessage> kept;
  for (auto& header : *headers) {
    // Unfinished drafts and emails marked for deletion stay in a folder until they are removed,
    // but must not start a run.
    if (has_mail_flag(header.flags, "\\Draft") || has_mail_flag(header.flags, "\\Deleted")) continue;
    if (email_matches_filter(filter, parse_raw_email(header.bytes(), mail_message_context(reading, header)))) {
      kept.push_back(std::move(header));
    }
  }

  std::vector<Json> records;
  for (std::size_t start = 0; start < kept.size();) {
    std::vector<std::uint32_t> group;
    std::uint64_t total = 0;
    std::size_t end = start;
    for (; end < kept.size(); ++end) {
      // Messages the mail layer won't download come without bytes.
      const std::uint64_t counted = kept[end].size > kWholeMessageLimit ? 0 : kept[end].size;
      // The first message joins its group whatever its size, so every round moves forward. With
      // sizes of 40, 20 and 10 MiB, all below the single-message limit, the first two make a group
      // of 60 and the third would make 70, so it starts the next one.
      if (!group.empty() && total + counted > kWholeFetchBatch) break;
      group.push_back(kept[end].uid);
      total += counted;
    }
    auto whole = mail_fetch(reading.host, reading.account, reading.folder, std::move(group), true);
    if (!whole) return std::unexpected(std::move(whole.error()));
    for (std::size_t i = start; i < end; ++i) {
      // Matched by UID rather than by position, because a message deleted since the header fetch
      // would shift all that follow it.
      auto found = std::find_if(whole->begin(), whole->end(),
                                [&](const MailMessage& m) { return m.uid == kept[i].uid; });
      if (found == whole->end()) continue;  // gone from the folder meanwhile
      EmailRecord record;
      if (!found->raw.empty()) {
        record = parse_raw_email(found->bytes(), mail_message_context(reading, *found));
      } else {
        // Without a body the record is built from the headers fetched earlier, but with the flags
        // and size of the later answer.
        record = parse_raw_email(kept[i].bytes(), mail_message_context(reading, *found));
        // Shifting by 20 turns bytes into whole MiB, rounded down: 31457280 becomes 30.
        if (found->size > kWholeMessageLimit) record["text"] = fmt::format(kMailTooBigText, found->size >> 20);
      }
      // The record is all that is used from here on, so the bytes of a group don't pile up while
      // its other messages are parsed.
      found->raw = {};
      // The first pass saw headers alone, so the filter runs again on the full record, and the
      // attachment condition is tested on what parsing found.
      const bool attachments_ok = !filter.has_attachment || bool_member(record, "hasAttachments") == true;
      if (attachments_ok && email_matches_filter(filter, record)) records.push_back(std::move(record));
    }
    start = end;
  }
  return records;
}

// Both modes keep a JSON object under key_: "v" is the folder's UIDVALIDITY and "w" the UIDs still
// waiting. New-email mode adds "u", the highest UID already taken in; flagged mode adds "m", the
// folder's last modification sequence, and "f", the UIDs flagged at the last search.
class ImapTrigger final : public NodeTrigger {
 public:
  ImapTrigger(MailTriggerMode mode, Json settings, const TriggerContext& context)
      : mode_(mode),
        account_(context.account),
        settings_(std::move(settings)),
        key_(trigger_memory_key(kMailMemoryWord, context)),
        host_(context.host),
        guard_(kMailSlowDownService) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    // Asked before anything else, so a check refused by the guard makes no mailbox call and leaves
    // the memory as it was.
    if (auto refused = guard_.refuse(at_ms)) return std::unexpected(check_failed(kMailMemoryWord, std::move(*refused)));
    // The private methods dereference account_ and host_ without testing them, so this has to come
    // before any of them is called.
    if (!account_ || account_->empty() || !host_) return std::unexpected(step_problem(kMailCheckNoAccount));
    const std::string folder = mail_trigger_folder(settings_);
    auto found = mode_ == MailTriggerMode::new_email ? check_new_mail(folder) : check_flagged(folder);
    if (!found) {
      // The guard sees the failure first, together with the time of the check, and what it returns
      // becomes the step's error.
      return std::unexpected(check_failed(kMailMemoryWord, guard_.failed(mail_http_error(std::move(found.error())), at_ms)));
    }
    guard_.succeeded();
    return std::move(*found);
  }

 private:
  // None when there is no memory or it isn't JSON.
  std::optional<Json> memory() const {
    auto text = host_->memory_get(key_);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  void remember(const Json& memory) const { host_->memory_put(key_, write_json(memory)); }

  // A known address is asked for once and then kept. While the account has none, records get an
  // empty one and the next read asks again.
  MailResult<std::string> address() {
    if (address_) return *address_;
    auto asked = mail_account_address(*host_, *account_);
    if (!asked) return std::unexpected(std::move(asked.error()));
    if (*asked) address_ = **asked;
    return asked->value_or("");
  }

  MailResult<std::vector<Json>> read(const std::string& folder, std::uint32_t uid_validity,
                                     std::vector<std::uint32_t> uids) {
    auto own = address();
    if (!own) return std::unexpected(std::move(own.error()));
    return read_mail_records(MailReading{*host_, *account_, folder, *own, uid_validity, settings_}, std::move(uids));
  }

  // Sets the starting point without running anything, so mail already in the folder doesn't set
  // off a flood of runs.
  MailResult<std::vector<Json>> first_check(const std::string& folder) {
    auto state = mail_folder_state(*host_, *account_, folder, 0, false);
    if (!state) return std::unexpected(std::move(state.error()));
    // UIDNEXT is the number the next email will get: 120 means that everything up to 119 counts as
    // seen.
    std::uint32_t last = state->uid_next > 0 ? state->uid_next - 1 : 0;
    // 0 means the server gave no UIDNEXT, so the whole folder is listed and its last UID taken; an
    // empty folder starts at 0.
    if (state->uid_next == 0) {
      auto listed = mail_folder_state(*host_, *account_, folder, 0, true);
      if (!listed) return std::unexpected(std::move(listed.error()));
      last = listed->uids.empty() ? 0 : listed->uids.back();
    }
    remember(Json{{"v", state->uid_validity}, {"u", last}});
    return std::vector<Json>{};
  }

  MailResult<std::vector<Json>> check_new_mail(const std::string& folder) {
    const auto stored = memory();
    if (!stored) return first_check(folder);
    const std::uint32_t seen = u32_member(*stored, "u").value_or(0);
    auto state = mail_folder_state(*host_, *account_, folder, seen, true);
    if (!state) return std::unexpected(std::move(state.error()));
    const std::uint32_t validity = state->uid_validity;
    const std::uint32_t listed_top = state->uids.empty() ? 0 : state->uids.back();
    // Memory without a readable "v" also differs here and gets a new baseline. The waiting UIDs
    // are dropped with the old memory, since under the new UIDVALIDITY they could name other
    // emails.
    if (u32_member(*stored, "v") != validity) {
      diag("pipelines", fmt::format("mail folder {} was rebuilt (UIDVALIDITY); starting again", folder));
      const std::uint32_t next_top = state->uid_next > 0 ? state->uid_next - 1 : 0;
      remember(Json{{"v", validity}, {"u", std::max(next_top, listed_top)}, {"rebuilt", true}});
      return std::vector<Json>{};
    }
    std::vector<std::uint32_t> candidates = mail_memory_uids(*stored, "w");
    // UIDs above the seen mark are left to the server's listing, so no email becomes a candidate
    // twice.
    std::erase_if(candidates, [&](std::uint32_t uid) { return uid > seen; });
    if (state->uids.empty() && candidates.empty()) {
      remember(Json{{"v", validity}, {"u", seen}});
      return std::vector<Json>{};
    }
    // Waiting emails go in front of the new ones, so they are read first.
    candidates.insert(candidates.end(), state->uids.begin(), state->uids.end());
    MailCheckShare share = share_mail_check(std::move(candidates), folder);
    auto records = read(folder, validity, std::move(share.now));
    if (!records) return records;
    // When only waiting emails are left, listed_top is 0, and max keeps the mark from falling back
    // and running old mail again. The mark may pass emails not read yet because those are carried
    // in "w".
    Json next = {{"v", validity}, {"u", std::max(seen, listed_top)}};
    if (!share.later.empty()) next["w"] = mail_uid_json(share.later);
    remember(next);
    return records;
  }

  // Compares the flagged UIDs with those of the last search. The folder state is read before the
  // search, so a flag set in between leaves an older "m" in memory and the next check searches
  // again.
  MailResult<std::vector<Json>> check_flagged(const std::string& folder) {
    auto state = mail_folder_state(*host_, *account_, folder, 0, false);
    if (!state) return std::unexpected(std::move(state.error()));
    const std::uint32_t validity = state->uid_validity;
    // Stays null when the server reports no modification sequence; the shortcut below is then
    // never taken and each check searches.
    const Json modseq = state->highest_modseq ? Json(*state->highest_modseq) : Json();
    const auto stored = memory();
    const bool valid = stored && stored->is_object() && u32_member(*stored, "v") == validity;
    std::vector<std::uint32_t> waiting = valid ? mail_memory_uids(*stored, "w") : std::vector<std::uint32_t>{};

    const Json* kept_modseq = valid ? find_member(*stored, "m") : nullptr;
    const auto old_modseq = kept_modseq ? json_u64(*kept_modseq) : std::nullopt;
    if (old_modseq && state->highest_modseq && *old_modseq == *state->highest_modseq) {
      // Nothing in the folder changed since the last search.
      if (waiting.empty()) return std::vector<Json>{};
      MailCheckShare share = share_mail_check(std::move(waiting), folder);
      auto records = read(folder, validity, std::move(share.now));
      if (!records) return records;
      // No search was made, so the flagged list is carried over as it was; leaving it out would
      // make every flagged email look new at the next search.
      Json next = {{"v", validity}, {"m", modseq}, {"f", mail_uid_json(mail_memory_uids(*stored, "f"))}};
      if (!share.later.empty()) next["w"] = mail_uid_json(share.later);
      remember(next);
      return records;
    }

    auto searched = mail_flagged_uids(*host_, *account_, folder);
    if (!searched) return std::unexpected(std::move(searched.error()));
    std::vector<std::uint32_t> flagged = std::move(*searched);
    // Keeps the highest UIDs, which are at the end. The binary searches below need this list in
    // ascending order.
    if (flagged.size() > kMailFlaggedKept) {
      flagged.erase(flagged.begin(), flagged.end() - static_cast<std::ptrdiff_t>(kMailFlaggedKept));
    }
    Json next = {{"v", validity}, {"m", modseq}, {"f", mail_uid_json(flagged)}};
    // With no usable memory, emails flagged already become the baseline and none of them runs.
    if (!valid) {
      remember(next);
      return std::vector<Json>{};
    }
    const std::vector<std::uint32_t> old = mail_memory_uids(*stored, "f");
    // A full list may have been cut, so nothing is known about UIDs below its first one, and they
    // count as flagged before. With a limit of 3 and {20, 30, 40} remembered, unflagging 30 brings
    // an older flagged 10 back into the list; without this rule it would run as newly flagged.
    const bool old_full = old.size() >= kMailFlaggedKept;
    auto is_flagged = [&](std::uint32_t uid) { return std::binary_search(flagged.begin(), flagged.end(), uid); };
    // An email unflagged while it waited no longer counts.
    std::erase_if(waiting, [&](std::uint32_t uid) { return !is_flagged(uid); });
    // The order is waiting emails first, then newly flagged ones, not by UID: waiting {40} and a
    // newly flagged 12 give {40, 12}.
    std::vector<std::uint32_t> candidates = waiting;
    for (auto uid : flagged) {
      const bool was_flagged = std::binary_search(old.begin(), old.end(), uid) || (old_full && uid <= old.front());
      if (!was_flagged && !std::binary_search(waiting.begin(), waiting.end(), uid)) candidates.push_back(uid);
    }
    if (candidates.empty()) {
      remember(next);
      return std::vector<Json>{};
    }
    MailCheckShare share = share_mail_check(std::move(candidates), folder);
    auto records = read(folder, validity, std::move(share.now));
    // Returning before remember keeps the old "f", so the newly flagged emails still count as new
    // at the next check.
    if (!records) return records;
    if (!share.later.empty()) next["w"] = mail_uid_json(share.later);
    remember(next);
    return records;
  }

  MailTriggerMode mode_;
  std::optional<std::string> account_;
  Json settings_;
  std::string key_;
  std::shared_ptr<PipelineHost> host_;
  std::optional<std::string> address_;
  SlowDownGuard guard_;
};

// Input that was handed in is passed on untouched; otherwise a recent email that matches the
// filter is read from the folder.
std::expected<StepOutput, StepError> mail_trigger_sample(RunContext& context, const Json& settings, const Json& input,
                                                         MailTriggerMode mode) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  if (!context.account || context.account->empty() || !context.host) {
    return std::unexpected(step_problem(kMailSampleNoAccount));
  }
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  const std::string folder = mail_trigger_folder(settings);
  auto state = mail_folder_state(host, account, folder, 0, false);
  if (!state) return std::unexpected(mail_step_error(std::move(state.error())));
  std::vector<std::uint32_t> candidates;
  if (mode == MailTriggerMode::new_email) {
    // Limits the listing to about the last 200 UIDs: a UIDNEXT of 1000 gives 799. With a small or
    // missing UIDNEXT the lower bound is 0. Gaps left by deleted mail mean fewer emails may come
    // back.
    const std::uint32_t since = state->uid_next > 201 ? state->uid_next - 201 : 0;
    auto listed = mail_folder_state(host, account, folder, since, true);
    if (!listed) return std::unexpected(mail_step_error(std::move(listed.error())));
    candidates = std::move(listed->uids);
  } else {
    auto flagged = mail_flagged_uids(host, account, folder);
    if (!flagged) return std::unexpected(mail_step_error(std::move(flagged.error())));
    candidates = std::move(*flagged);
  }
  std::sort(candidates.begin(), candidates.end());
  // The sort put the oldest at the front, so trimming there leaves the newest candidates to read.
  if (candidates.size() > kMailSampleCandidates) {
    candidates.erase(candidates.begin(), candidates.end() - static_cast<std::ptrdiff_t>(kMailSampleCandidates));
  }
  auto address = mail_account_address(host, account);
  if (!address) return std::unexpected(mail_step_error(std::move(address.error())));
  const std::string own = address->value_or("");
  auto records = read_mail_records(MailReading{host, account, folder, own, state->uid_validity, settings}, std::move(candidates));
  if (!records) return std::unexpected(mail_step_error(std::move(records.error())));
  if (records->empty()) return std::unexpected(no_matching_email_error());
  // The candidates went in ascending, and the last record that passed the filter is the one shown.
  return StepOutput{StepOutput::Output{std::move(records->back())}};
}

}  // namespace

// A missing or blank setting means INBOX; spaces around a name are cut off.
std::string mail_trigger_folder(const Json& settings) {
  const std::string text = member_text(settings, "folder");
  const std::string_view folder = trim_unicode_space(text);
  return folder.empty() ? std::string("INBOX") : std::string(folder);
}

// Gives milliseconds, or none when the setting isn't one of the offered strings: "5" becomes
// 300000, while "7" or the number 5 gives none. Checking the list first also means stoull only
// ever gets digits.
std::optional<std::uint64_t> mail_trigger_poll_interval(const Json& settings) {
  const Json* every = find_member(settings, "every");
  if (!every || !every->is_string()) return std::nullopt;
  const std::string& text = every->get_ref<const std::string&>();
  if (std::find(kMailEveryChoices.begin(), kMailEveryChoices.end(), text) == kMailEveryChoices.end()) return std::nullopt;
  return std::stoull(text) * 60'000;
}

// None when no node has this id. Every type other than mail.trigger.flagged gets the new-mail
// wording.
std::optional<std::string> describe_mail_trigger(const std::vector<Node>& nodes, std::string_view node_id) {
  const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == node_id; });
  if (node == nodes.end()) return std::nullopt;
  const std::string folder = mail_trigger_folder(node->config);
  const std::string first =
      node->type_id == "mail.trigger.flagged"
          ? fmt::format("It checks which emails in \u201c{}\u201d are flagged, over IMAP", folder)
          : fmt::format("It checks \u201c{}\u201d for new mail over IMAP; old mail moved into the folder runs too, "
                        "because the server numbers it anew; when the server rebuilds the folder (a new UIDVALIDITY) "
                        "Vantrel starts again from that check, so mail that came in between doesn't run",
                        folder);
  return first + "; reading never marks mail as read; " + kImapTroubleText;
}

std::unique_ptr<NodeTrigger> make_mail_new_email_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<ImapTrigger>(MailTriggerMode::new_email, settings, context);
}

std::unique_ptr<NodeTrigger> make_mail_flagged_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<ImapTrigger>(MailTriggerMode::flagged, settings, context);
}

std::expected<StepOutput, StepError> mail_new_email_sample(RunContext& context, const Json& settings,
                                                           const Json& input) {
  return mail_trigger_sample(context, settings, input, MailTriggerMode::new_email);
}

std::expected<StepOutput, StepError> mail_flagged_sample(RunContext& context, const Json& settings,
                                                         const Json& input) {
  return mail_trigger_sample(context, settings, input, MailTriggerMode::flagged);
}

StepError no_matching_email_error() { return step_problem(kNoMatchingEmail); }

}  // namespace vantrel::nodes
