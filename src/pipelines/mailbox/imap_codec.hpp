// The IMAP client codec: writes commands under its own tags, with quoted
// strings and synchronising literals, and reads the server's answers into
// parsed responses. What to send and what the answers mean for the user is
// decided by the mail layer above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mailbox/transport.hpp"

namespace vantrel {

// Bounds on what one answer may hold, so a hostile server can't make the
// codec buffer without end. A whole message of 40 MiB fits in a literal.
inline constexpr std::size_t kImapMaxLineBytes = 16u << 20;      // one line between literals
inline constexpr std::size_t kImapMaxLiteralBytes = 48u << 20;   // one literal
inline constexpr std::size_t kImapMaxResponseBytes = 64u << 20;  // one response, lines and literals
inline constexpr std::size_t kImapMaxUnsolicited = 1000;         // kept for the session, newest last
// What one command collects from its untagged answers: far above a real
// folder list or a fetch of 200 whole messages, far below what a server that
// never stops answering would make of it.
inline constexpr std::size_t kImapMaxReplyResponses = 50'000;
inline constexpr std::size_t kImapMaxReplyBytes = 256u << 20;

enum class ImapStatus { ok, no, bad, preauth, bye };

// A value of FETCH data, a response code's argument and the like.
struct ImapValue {
  enum class Type { nil, atom, number, string, list };
  Type type = Type::nil;
  std::string text;            // atom, number (its digits) or string
  std::vector<ImapValue> items;  // list

  bool is_nil() const { return type == Type::nil; }
};

// A bracketed response code the codec knows ("UIDNEXT", "TRYCREATE", ...).
struct ImapResponseCode {
  std::string name;      // upper case
  std::string argument;  // as sent, without the brackets; may be empty

  std::optional<std::uint64_t> number() const;
  // The words of a parenthesised list (PERMANENTFLAGS) or of a plain one (CAPABILITY).
  std::vector<std::string> words() const;
};

struct ImapListEntry {
  std::vector<std::string> attributes;  // as sent ("\HasNoChildren")
  std::optional<char> delimiter;
  std::string name;                     // as sent
};

// One data item of a FETCH answer. `name` is upper case ("UID", "FLAGS",
// "BODY[HEADER]", "RFC822.SIZE").
struct ImapFetchItem {
  std::string name;
  ImapValue value;
};

struct ImapResponse {
  enum class Kind {
    status,        // untagged OK, NO, BAD, PREAUTH or BYE
    capability,    // words
    flags,         // words
    list,          // list (LIST and LSUB)
    search,        // numbers
    exists,        // number
    recent,        // number
    expunge,       // number
    fetch,         // number (sequence number), fetch
    other,         // anything else untagged; name says what
    continuation,  // "+ ...": text
    tagged,        // completion: tag, status, code, text
  };
  Kind kind = Kind::other;
  std::string name;  // the untagged word in upper case ("LIST", "LSUB", "ENABLED", "OK"...)
  std::string tag;
  ImapStatus status = ImapStatus::ok;
  std::optional<ImapResponseCode> code;  // only codes the codec knows; others stay in `text`
  std::string text;                      // human-readable text, as sent
  std::uint32_t number = 0;
  std::vector<std::string> words;
  std::vector<std::uint64_t> numbers;
  ImapListEntry list;
  std::vector<ImapFetchItem> fetch;
};

// How a NO or BAD completion reads: the known code's name, then the text.
std::string completion_description(const ImapResponse& completion);

enum class ImapFailureKind {
  io,         // the connection broke, or the server said BYE
  closed,     // the connection ended unexpectedly
  refused,    // a NO or BAD completion; text is its description
  timed_out,  // the deadline passed
  other,      // an answer the codec can't read, an argument it won't send
};

struct ImapFailure {
  ImapFailureKind kind = ImapFailureKind::other;
  std::string text;  // never holds a command's arguments
  bool sending = false;  // the command was not written in full
  // For refused: NO or BAD, and the completion's text as sent, its
  // bracketed code included.
  ImapStatus status = ImapStatus::bad;
  std::string said;
};

// What the server answers to a continuation request (AUTHENTICATE): the line
// to send, or a failure text.
using ImapContinuation = std::function<std::expected<std::string, std::string>(std::string_view text)>;

// A command without its tag: the text, then arguments added in order.
class ImapCommand {
 public:
  // The command word and any plain arguments: "UID FETCH 1:3 (FLAGS)".
  explicit ImapCommand(std::string_view text);
  ImapCommand& quoted(std::string_view value);
  // Plain words added as they stand; `words` brings its own leading space.
  ImapCommand& text(std::string_view words);
  ImapCommand& literal(std::string_view bytes);
  ImapCommand& on_continuation(ImapContinuation answer);

 private:
  friend class ImapCodec;
  struct Piece {
    enum class Kind { text, quoted, literal };
    Kind kind;
    std::string bytes;
  };
  std::vector<Piece> pieces_;
  ImapContinuation continuation_;
};

// The untagged answers of one command and its OK completion.
struct ImapReply {
  std::vector<ImapResponse> responses;
  ImapResponse completion;
};

class ImapCodec {
 public:
  explicit ImapCodec(std::unique_ptr<MailTransport> transport);
  ImapCodec(ImapCodec&&) noexcept;
  ImapCodec& operator=(ImapCodec&&) noexcept;
  ~ImapCodec();

  // A line written as it stands (CR LF added), under a tag of the caller's
  // own; no tag is used up.
  std::expected<void, ImapFailure> write_raw_line(std::string_view line, MailDeadline deadline);
  // The next answer, whatever it is. The deadline is checked on every line,
  // so a server that never pauses can't hold the caller past it.
  std::expected<ImapResponse, ImapFailure> read_response(MailDeadline deadline);

  // Writes `command` under the next tag and reads up to its completion. The
  // command gets the untagged answers that belong to it, at most
  // kImapMaxReplyResponses of them and kImapMaxReplyBytes in all; others wait
  // in unsolicited(), the oldest dropped past kImapMaxUnsolicited. A BYE fails
  // it as an I/O error.
  std::expected<ImapReply, ImapFailure> run(const ImapCommand& command, MailDeadline deadline);

  std::deque<ImapResponse>& unsolicited();
  MailTransport& transport();

 private:
  // Also gives the answer's size as received.
  std::expected<ImapResponse, ImapFailure> read_response(MailDeadline deadline, std::size_t& size);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel
