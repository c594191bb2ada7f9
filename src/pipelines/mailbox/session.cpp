#include "pipelines/mailbox/session.hpp"

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel {
namespace {
namespace imap_session_detail {

// More names than any server announces; a server that floods the list can't
// grow the set past this.
constexpr std::size_t kMaxCapabilities = 1000;

MailError early_failure(const ImapFailure& failure, std::string_view other_sentence) {
  switch (failure.kind) {
    case ImapFailureKind::closed:
      return {kImapHungUp, MailErrorKind::connection_lost};
    case ImapFailureKind::io:
      return {fmt::format(kImapConnectionBroke, failure.text), MailErrorKind::connection_lost};
    case ImapFailureKind::timed_out:
      return {kMailStoppedAnswering, MailErrorKind::connection_lost};
    case ImapFailureKind::refused:
    case ImapFailureKind::other:
      break;
  }
  return {std::string(other_sentence), MailErrorKind::other};
}

void add_capabilities(std::set<std::string>& set, const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (set.size() >= kMaxCapabilities) return;
    set.insert(capability_name(word));
  }
}

std::expected<void, MailError> read_greeting(ImapCodec& codec, MailDeadline deadline) {
  auto greeting = codec.read_response(deadline);
  if (!greeting) return std::unexpected(early_failure(greeting.error(), kImapOddGreeting));
  if (greeting->kind == ImapResponse::Kind::status && greeting->status == ImapStatus::ok) return {};
  if (greeting->kind == ImapResponse::Kind::status && greeting->status == ImapStatus::bye) {
    return std::unexpected(
        MailError{fmt::format(kImapTurnedAway, answer_excerpt(greeting->text)), MailErrorKind::try_later});
  }
  return std::unexpected(MailError{kImapOddGreeting, MailErrorKind::other});
}

std::expected<std::set<std::string>, MailError> first_capabilities(ImapCodec& codec, MailDeadline deadline) {
  if (auto written = codec.write_raw_line("F1 CAPABILITY", deadline); !written) {
    if (written.error().kind == ImapFailureKind::timed_out) {
      return std::unexpected(MailError{kMailStoppedAnswering, MailErrorKind::connection_lost});
    }
    return std::unexpected(
        MailError{fmt::format(kImapConnectionBroke, written.error().text), MailErrorKind::connection_lost});
  }
  std::set<std::string> capabilities;
  for (;;) {
    auto answer = codec.read_response(deadline);
    if (!answer) return std::unexpected(early_failure(answer.error(), kImapNoCapabilities));
    if (answer->kind == ImapResponse::Kind::capability) {
      add_capabilities(capabilities, answer->words);
    } else if (answer->kind == ImapResponse::Kind::tagged && answer->tag == "F1") {
      if (answer->status == ImapStatus::ok) return capabilities;
      return std::unexpected(MailError{kImapNoCapabilities, MailErrorKind::other});
    }
  }
}

// RFC 4616 with an empty authorisation identity.
ImapCommand plain_login(std::string_view login, std::string_view password) {
  std::string message;
  message.push_back('\0');
  message += login;
  message.push_back('\0');
  message += password;
  return std::move(ImapCommand("AUTHENTICATE PLAIN")
                       .on_continuation([answer = base64_encode(message)](
                                            std::string_view text) -> std::expected<std::string, std::string> {
                         const std::string_view trimmed = trim_unicode_space(text);
                         if (!trimmed.empty() && !base64_decode(trimmed)) {
                           return std::unexpected("the server's challenge isn't base64");
                         }
                         return answer;
                       }));
}

MailError login_refusal(const ImapFailure& failure, std::string_view preset) {
  if (failure.kind == ImapFailureKind::timed_out) return {kMailStoppedAnswering, MailErrorKind::connection_lost};
  if (failure.kind != ImapFailureKind::refused || failure.status != ImapStatus::no) {
    return classify_imap_error(failure, kImapLoginFailed);
  }
  const std::string lower = ascii_lower(failure.said);
  for (std::string_view word : {"[unavailable]", "[limit]", "too many", "try again", "throttl"}) {
    if (lower.find(word) != std::string::npos) {
      return {fmt::format(kImapBusy, answer_excerpt(failure.said)), MailErrorKind::try_later};
    }
  }
  // Only a bare NO or [AUTHENTICATIONFAILED] certainly means the password was
  // refused, which forgets the stored one; [SERVERBUG], [CONTACTADMIN],
  // [EXPIRED] and the like say something else and keep it.
  if (lower.starts_with("[") && !lower.starts_with("[authenticationfailed]")) {
    return classify_imap_error(failure, kImapLoginFailed);
  }
  if (preset == "gmail") {
    const std::string excerpt = answer_excerpt(failure.said);
    return {excerpt.empty() ? std::string(kImapGmailHint) : excerpt + " " + kImapGmailHint,
            MailErrorKind::sign_in_refused};
  }
  return {kImapLoginRefused, MailErrorKind::sign_in_refused};
}

std::optional<std::uint32_t> code_u32(const ImapResponseCode& code) {
  auto n = code.number();
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

void read_code(FolderStatus& status, const ImapResponseCode& code) {
  if (code.name == "PERMANENTFLAGS") {
    status.permanent_flags = code.words();
  } else if (code.name == "UNSEEN") {
    status.unseen = code_u32(code);
  } else if (code.name == "UIDNEXT") {
    status.uid_next = code_u32(code);
  } else if (code.name == "UIDVALIDITY") {
    status.uid_validity = code_u32(code);
  } else if (code.name == "HIGHESTMODSEQ") {
    status.highest_modseq = code.number();
  }
}

}  // namespace imap_session_detail
}  // namespace

using namespace imap_session_detail;

std::string capability_name(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::expected<ImapSession, MailError> open_imap_session(const MailSettings& settings,
                                                        std::optional<std::string_view> pinned,
                                                        std::string_view password, const ImapLimits& limits) {
  auto stream = connect_mail_server(settings.imap, MailProtocol::imap, pinned, limits.connect);
  if (!stream) return std::unexpected(stream.error());
  const bool upgraded = stream->upgraded();
  ImapCodec codec(std::make_unique<MailStream>(std::move(*stream)));

  if (!upgraded) {
    if (auto greeted = read_greeting(codec, mail_deadline_after(limits.step)); !greeted) {
      return std::unexpected(greeted.error());
    }
  }
  auto capabilities = first_capabilities(codec, mail_deadline_after(limits.step));
  if (!capabilities) return std::unexpected(capabilities.error());
  if (!capabilities->empty() && capabilities->contains("LOGINDISABLED") && !capabilities->contains("AUTH=PLAIN")) {
    return std::unexpected(MailError{kImapLoginDisabled, MailErrorKind::other});
  }

  const ImapCommand login = capabilities->contains("AUTH=PLAIN")
                                ? plain_login(settings.imap_login, password)
                                : std::move(ImapCommand("LOGIN").quoted(settings.imap_login).quoted(password));
  if (auto logged_in = codec.run(login, mail_deadline_after(limits.step)); !logged_in) {
    return std::unexpected(login_refusal(logged_in.error(), settings.preset));
  }

  ImapSession session{std::move(codec), settings.preset, std::move(*capabilities), std::nullopt, std::nullopt};
  // Servers often announce more once logged in; without an answer the first
  // list stands.
  if (auto after = session.connection.run(ImapCommand("CAPABILITY"), mail_deadline_after(limits.step))) {
    std::set<std::string> fresh;
    for (const auto& response : after->responses) add_capabilities(fresh, response.words);
    session.capabilities = std::move(fresh);
  }
  return session;
}

std::expected<std::vector<MailFolderEntry>, MailError> list_mail_folders(ImapSession& session,
                                                                         const ImapLimits& limits) {
  auto folders = list_folders(session, limits.step);
  if (!folders) return std::unexpected(folders.error());
  std::vector<MailFolderEntry> entries;
  entries.reserve(folders->size());
  for (const auto& folder : *folders) entries.push_back({folder.display_name, folder.selectable, folder.special_use});
  return entries;
}

std::expected<FolderStatus, MailError> select_mail_folder(ImapSession& session, std::string_view folder,
                                                          bool writable, const ImapLimits& limits) {
  auto name = find_folder(session, folder, limits.step);
  if (!name) return std::unexpected(name.error());
  const MailDeadline deadline = mail_deadline_after(limits.step);
  auto reply = session.connection.run(ImapCommand(writable ? "SELECT" : "EXAMINE").quoted(*name), deadline);
  if (!reply) return std::unexpected(classify_imap_error(reply.error(), kImapSelectFailed));
  FolderStatus status;
  for (const auto& response : reply->responses) {
    switch (response.kind) {
      case ImapResponse::Kind::flags:
        status.flags = response.words;
        break;
      case ImapResponse::Kind::exists:
        status.exists = response.number;
        break;
      case ImapResponse::Kind::recent:
        status.recent = response.number;
        break;
      case ImapResponse::Kind::status:
        if (response.code) read_code(status, *response.code);
        break;
      default:
        break;
    }
  }
  if (reply->completion.code) read_code(status, *reply->completion.code);
  session.selected = SelectedFolder{*name, writable};
  return status;
}

void logout_imap_session(ImapSession session, const ImapLimits& limits) {
  const MailDeadline deadline = mail_deadline_after(limits.logout);
  (void)session.connection.run(ImapCommand("LOGOUT"), deadline);
  session.connection.transport().shutdown(deadline);
}

}  // namespace vantrel
