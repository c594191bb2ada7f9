/*
 * Speaks the IMAP protocol over a mail transport: it turns a command into bytes, sends them and
 * parses what the server answers. ImapCodec::run checks the whole command, sends its first part
 * under a new tag, then reads responses until the one with that tag arrives. On the way in, State
 * collects lines and literals into the raw bytes of one response, and Parser takes them apart.
 * Untagged answers the command asked for go into its reply; the others wait in unsolicited().
 * Buffer, tag counter and that queue are shared by all calls, so one command must end before the
 * next starts.
 */
#include "pipelines/mailbox/imap_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "pipelines/mailbox/mail_error.hpp"

namespace vantrel {
namespace {

// The step in which read_exact grows its output.
constexpr std::size_t kLiteralReadChunk = std::size_t{64} << 10;
namespace imap_codec_detail {

constexpr char kUnreadable[] = "the server sent an answer Vantrel can't read";
constexpr char kEnded[] = "the connection ended";
// Parser::value calls itself for each nested list, so this bounds the stack a server's answer can
// use.
constexpr std::size_t kMaxNesting = 100;

// Response codes of RFC 3501 and the extensions the mail layer meets; other
// bracketed codes stay at the front of the text.
constexpr std::array<std::string_view, 18> kKnownCodes = {
    "ALERT",     "APPENDUID",      "BADCHARSET", "CAPABILITY", "CLOSED",    "COPYUID",
    "HIGHESTMODSEQ", "MODIFIED",   "NOMODSEQ",   "PARSE",      "PERMANENTFLAGS", "READ-ONLY",
    "READ-WRITE", "TRYCREATE",     "UIDNEXT",    "UIDNOTSTICKY", "UIDVALIDITY", "UNSEEN"};
constexpr char kTooLarge[] = "the server sent an answer larger than Vantrel accepts";
constexpr char kRefusedSilently[] = "the server refused it without saying why";

// Folds ASCII letters only and ignores the locale; other bytes, such as UTF-8 in a name, stay as
// they are.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// `sending` marks failures met while checking or writing a command, as opposed to reading its
// answer; callers choose their wording by it.
ImapFailure failure(ImapFailureKind kind, std::string text, bool sending = false) {
  return ImapFailure{kind, std::move(text), sending};
}

ImapFailure deadline_failure() { return failure(ImapFailureKind::timed_out, "the deadline passed"); }

bool deadline_passed(MailDeadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// The explicit length 3 brings the zero byte into the search; a plain string literal would end
// before it.
bool holds_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Reads one response's bytes as the server sent them: each literal's bytes
// follow its "{N}" and CR LF, so the parser meets them where they belong.
class Parser {
 public:
  // Keeps only a view, and word() and rest() return views into it, so the response bytes must
  // outlive the parser and those results.
  explicit Parser(std::string_view s) : s_(s) {}

  bool done() const { return pos_ >= s_.size(); }
  // The zero byte at the end of input matches none of the characters the grammar asks for, so
  // eat() needs no end check of its own.
  char peek() const { return done() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_spaces() {
    while (eat(' ')) {
    }
  }
  std::string_view rest() {
    const std::string_view out = s_.substr(std::min(pos_, s_.size()));
    pos_ = s_.size();
    return out;
  }

  // A run of atom characters; flags and attributes keep their backslash.
  // `bracket` lets "]" in, as mailbox names may hold it.
  std::string_view word(bool bracket = false) {
    // An empty result means nothing was consumed. Callers whose loops need a word treat that as an
    // error, which keeps those loops from running forever.
    const std::size_t start = pos_;
    while (!done()) {
      // As a signed char, bytes from 0x80 up would be negative and pass for control characters;
      // unsigned, they belong to the word.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c <= 0x20 || c == 0x7F || c == '(' || c == ')' || c == '"' || c == '{' || (c == ']' && !bracket)) break;
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  std::optional<std::uint64_t> number() {
    const std::size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    auto value = parse_decimal_u64(s_.substr(start, pos_ - start));
    // A failed read gives its digits back, so the position is as it was before the call.
    if (!value) pos_ = start;
    return value;
  }

  // A backslash makes the next character plain, so "a\"b" yields a"b. Input that ends before the
  // closing quote gives nullopt.
  std::optional<std::string> quoted() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (!done()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) return std::nullopt;
        c = s_[pos_++];
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

  // Reads "{3}", CR LF and then exactly 3 bytes, whatever they are, quotes and line breaks
  // included. The "+" some literals carry is accepted and ignored.
  std::optional<std::string> literal() {
    if (!eat('{')) return std::nullopt;
    auto size = number();
    eat('+');
    // The size is compared with what is left, not added to the position, so a huge number can't
    // overflow the check.
    if (!size || !eat('}') || !eat('\r') || !eat('\n') || *size > s_.size() - pos_) return std::nullopt;
    std::string out(s_.substr(pos_, *size));
    pos_ += *size;
    return out;
  }

  std::optional<std::string> string() { return peek() == '"' ? quoted() : literal(); }

  // An atom (with "]"), a quoted string or a literal.
  std::optional<std::string> astring() {
    // NIL has no special meaning here, so a folder of that name is read as a name.
    if (peek() == '"' || peek() == '{') return string();
    const std::string_view w = word(true);
    if (w.empty()) return std::nullopt;
    return std::string(w);
  }

  std::optional<ImapValue> value(std::size_t depth = 0) {
    ImapValue v;
    if (peek() == '(') {
      // The outermost list has depth 0, so 100 levels are read and the next one fails the whole
      // response.
      if (depth >= kMaxNesting) return std::nullopt;
      ++pos_;
      v.type = ImapValue::Type::list;
      skip_spaces();
      while (!eat(')')) {
        // At the end of input this finds no value and fails, so a list without its ")" doesn't
        // loop.
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        skip_spaces();
      }
      return v;
    }
    if (peek() == '"' || peek() == '{') {
      auto text = string();
      if (!text) return std::nullopt;
      v.type = ImapValue::Type::string;
      v.text = std::move(*text);
      return v;
    }
    const std::string_view w = word();
    if (w.empty()) return std::nullopt;
    // Only the bare word is NIL and leaves the value at its default; a quoted "NIL" was already
    // read as a string above.
    if (ascii_upper(w) == "NIL") return v;
    // A number stays text, so one too large for an integer isn't lost here; whoever uses it checks
    // the range.
    const bool digits = std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    v.type = digits ? ImapValue::Type::number : ImapValue::Type::atom;
    v.text = std::string(w);
    return v;
  }

  // "(" words ")": flags, attributes.
  std::optional<std::vector<std::string>> word_list() {
    // Holds plain words only: a quoted string or an inner list makes the whole list unreadable.
    if (!eat('(')) return std::nullopt;
    std::vector<std::string> out;
    skip_spaces();
    while (!eat(')')) {
      const std::string_view w = word();
      if (w.empty()) return std::nullopt;
      out.emplace_back(w);
      skip_spaces();
    }
    return out;
  }

  // A FETCH item's name: "UID", "BODY[HEADER.FIELDS (FROM)]", "BODY[]<0>".
  std::optional<std::string> fetch_name() {
    const std::size_t start = pos_;
    while (!done() && peek() != ' ' && peek() != '(' && peek() != ')') {
      // Spaces and parentheses inside brackets belong to the name, so the position jumps to the
      // "]" and the step below passes it. Whatever follows directly, such as "<0>", is still part
      // of the name.
      if (peek() == '[') {
        const auto close = s_.find(']', pos_);
        if (close == s_.npos) return std::nullopt;
        pos_ = close;
      }
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    // Upper case here lets users of the items compare names exactly, as with "BODY[]".
    return ascii_upper(s_.substr(start, pos_ - start));
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<ImapStatus> status_of(std::string_view word) {
  const std::string upper = ascii_upper(word);
  if (upper == "OK") return ImapStatus::ok;
  if (upper == "NO") return ImapStatus::no;
  if (upper == "BAD") return ImapStatus::bad;
  if (upper == "PREAUTH") return ImapStatus::preauth;
  if (upper == "BYE") return ImapStatus::bye;
  return std::nullopt;
}

// The text after a status word: a known response code is taken out; the
// rest is the human-readable text as sent.
void read_status_text(Parser& p, ImapResponse& r) {
  p.skip_spaces();
  const std::string_view text = p.rest();
  // The full text is stored first, so each early return below leaves it whole, brackets included.
  r.text = std::string(text);
  if (!text.starts_with('[')) return;
  const auto close = text.find(']');
  if (close == text.npos) return;
  const std::string_view inside = text.substr(1, close - 1);
  const auto space = inside.find(' ');
  std::string name = ascii_upper(inside.substr(0, space));
  // classify_imap_error looks for some bracketed codes in the text, so adding a name to the table
  // also changes what it finds.
  if (std::find(kKnownCodes.begin(), kKnownCodes.end(), name) == kKnownCodes.end()) return;
  // "[UIDVALIDITY 38505] UIDs valid" becomes the name UIDVALIDITY, the argument "38505" and the
  // text "UIDs valid". A code without a space gets an empty argument.
  r.code = ImapResponseCode{std::move(name), space == inside.npos ? std::string() : std::string(inside.substr(space + 1))};
  std::string_view after = text.substr(close + 1);
  if (after.starts_with(' ')) after.remove_prefix(1);
  r.text = std::string(after);
}

// Reads the attributes, the delimiter and the name, as in (\HasNoChildren) "/" "Sent". LSUB has
// the same form.
bool read_list(Parser& p, ImapResponse& r) {
  r.kind = ImapResponse::Kind::list;
  p.skip_spaces();
  auto attributes = p.word_list();
  if (!attributes || !p.eat(' ')) return false;
  r.list.attributes = std::move(*attributes);
  if (p.peek() == '"') {
    auto delimiter = p.quoted();
    // A delimiter is one character or none; an empty one leaves the field at its default, as NIL
    // does.
    if (!delimiter || delimiter->size() > 1) return false;
    if (!delimiter->empty()) r.list.delimiter = (*delimiter)[0];
  } else if (ascii_upper(p.word()) != "NIL") {
    return false;
  }
  if (!p.eat(' ')) return false;
  auto name = p.astring();
  if (!name) return false;
  r.list.name = std::move(*name);
  return true;  // extended data after the name is not used
}

// Keeps the items in the order sent, repeats included; fetched_message decides which of them
// count. The number before FETCH is already in r.number.
bool read_fetch(Parser& p, ImapResponse& r) {
  r.kind = ImapResponse::Kind::fetch;
  p.skip_spaces();
  if (!p.eat('(')) return false;
  p.skip_spaces();
  while (!p.eat(')')) {
    auto name = p.fetch_name();
    if (!name || !p.eat(' ')) return false;
    p.skip_spaces();
    auto value = p.value();
    if (!value) return false;
    r.fetch.push_back(ImapFetchItem{std::move(*name), std::move(*value)});
    p.skip_spaces();
  }
  return true;
}

bool read_untagged(Parser& p, ImapResponse& r) {
  if (p.peek() >= '0' && p.peek() <= '9') {
    auto number = p.number();
    // IMAP message numbers and counts have 32 bits, so a larger one makes the response unreadable.
    if (!number || *number > UINT32_MAX || !p.eat(' ')) return false;
    r.number = static_cast<std::uint32_t>(*number);
    r.name = ascii_upper(p.word());
    if (r.name == "EXISTS") r.kind = ImapResponse::Kind::exists;
    if (r.name == "RECENT") r.kind = ImapResponse::Kind::recent;
    if (r.name == "EXPUNGE") r.kind = ImapResponse::Kind::expunge;
    if (r.name == "FETCH") return read_fetch(p, r);
    // Another word after the number is no error; the response is still told apart by its name.
    return !r.name.empty();
  }
  r.name = ascii_upper(p.word());
  if (r.name.empty()) return false;
  if (auto status = status_of(r.name)) {
    r.kind = ImapResponse::Kind::status;
    r.status = *status;
    read_status_text(p, r);
    return true;
  }
  if (r.name == "CAPABILITY" || r.name == "SEARCH") {
    r.kind = r.name == "SEARCH" ? ImapResponse::Kind::search : ImapResponse::Kind::capability;
    // Stops at "(" because a SEARCH answer may end with a group such as "(MODSEQ 917)", which
    // isn't a hit. A search without hits gives no numbers and is still valid.
    for (p.skip_spaces(); !p.done() && p.peek() != '('; p.skip_spaces()) {
      const std::string_view w = p.word();
      if (w.empty()) return false;
      if (r.kind == ImapResponse::Kind::capability) {
        r.words.emplace_back(w);
      } else if (auto n = parse_decimal_u64(w)) {
        r.numbers.push_back(*n);
      } else {
        return false;
      }
    }
    return true;
  }
  if (r.name == "FLAGS") {
    r.kind = ImapResponse::Kind::flags;
    p.skip_spaces();
    auto words = p.word_list();
    if (!words) return false;
    r.words = std::move(*words);
    return true;
  }
  if (r.name == "LIST" || r.name == "LSUB") return read_list(p, r);
  r.kind = ImapResponse::Kind::other;
  p.skip_spaces();
  // Answers such as STATUS, NAMESPACE and ID keep their text unparsed; belongs_to knows them by
  // name.
  r.text = std::string(p.rest());
  return true;
}

// The first character decides: "+" asks for more input, "*" starts an untagged response, and
// anything else must be a tag.
std::optional<ImapResponse> parse_response(std::string_view raw) {
  Parser p(raw);
  ImapResponse r;
  if (p.eat('+')) {
    r.kind = ImapResponse::Kind::continuation;
    p.eat(' ');
    r.text = std::string(p.rest());
    return r;
  }
  if (p.eat('*')) {
    if (!p.eat(' ') || !read_untagged(p, r)) return std::nullopt;
    return r;
  }
  r.kind = ImapResponse::Kind::tagged;
  r.tag = std::string(p.word());
  if (r.tag.empty() || !p.eat(' ')) return std::nullopt;
  auto status = status_of(p.word());
  // A tagged response can only end a command with OK, NO or BAD; PREAUTH and BYE exist untagged
  // only.
  if (!status || *status == ImapStatus::preauth || *status == ImapStatus::bye) return std::nullopt;
  r.status = *status;
  read_status_text(p, r);
  return r;
}

// Whether an untagged answer is one that `verb` asks for.
bool belongs_to(const std::string& verb, const ImapResponse& r) {
  using K = ImapResponse::Kind;
  if (verb == "CAPABILITY") return r.kind == K::capability;
  if (verb == "LIST" || verb == "LSUB") return r.kind == K::list && r.name == verb;
  if (verb == "SELECT" || verb == "EXAMINE") {
    return r.kind == K::flags || r.kind == K::exists || r.kind == K::recent ||
           (r.kind == K::status && (r.status == ImapStatus::ok || r.status == ImapStatus::no));
  }
  // Takes every FETCH response, also a flag change the server reports unasked while the command
  // runs.
  if (verb == "FETCH" || verb == "STORE") return r.kind == K::fetch;
  if (verb == "SEARCH") return r.kind == K::search || r.name == "ESEARCH";
  if (verb == "STATUS" || verb == "NAMESPACE" || verb == "ID") return r.kind == K::other && r.name == verb;
  if (verb == "ENABLE") return r.kind == K::other && r.name == "ENABLED";
  // For a verb not named above, such as NOOP, run() puts each untagged response into the
  // unsolicited queue.
  return false;
}

// The command word, or the one after UID.
std::string verb_of(std::string_view text) {
  // "UID FETCH 3:5 (FLAGS)" gives FETCH, because the server names its answers after the inner
  // command.
  std::string first = ascii_upper(text.substr(0, text.find(' ')));
  if (first != "UID") return first;
  text.remove_prefix(std::min(text.size(), first.size() + 1));
  return ascii_upper(text.substr(0, text.find(' ')));
}

// "{N}" at the end of a line announces a literal of N bytes.
std::optional<std::uint64_t> trailing_literal(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const auto open = line.rfind('{');
  if (open == line.npos) return std::nullopt;
  // In "* 1 FETCH (BODY[] {310}" the digits lie between the last "{" and the final "}", giving
  // 310. Empty braces or other characters announce nothing.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parse_decimal_u64(digits);
}

}  // namespace imap_codec_detail
}  // namespace

using namespace imap_codec_detail;

std::optional<std::uint64_t> ImapResponseCode::number() const {
  // Only the first word counts: "38505 3955" gives 38505.
  return parse_decimal_u64(std::string_view(argument).substr(0, argument.find(' ')));
}

std::vector<std::string> ImapResponseCode::words() const {
  std::string_view rest = argument;
  // Takes the outer parentheses off a list such as "(\Seen \Deleted)"; an argument without them is
  // split just the same.
  if (rest.starts_with('(') && rest.ends_with(')')) rest = rest.substr(1, rest.size() - 2);
  std::vector<std::string> out;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    // A space at the very front means a doubled one, which adds no empty word.
    if (space != 0) out.emplace_back(rest.substr(0, space));
    if (space == rest.npos) break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

// Joins code and text without brackets and leaves out the code's argument: TRYCREATE with "No such
// mailbox" gives "TRYCREATE No such mailbox".
std::string completion_description(const ImapResponse& completion) {
  if (!completion.code) return completion.text;
  if (completion.text.empty()) return completion.code->name;
  return completion.code->name + " " + completion.text;
}

// This first piece must hold the command word, and the one after UID, because run() reads the verb
// from it alone.
ImapCommand::ImapCommand(std::string_view text) { pieces_.push_back({Piece::Kind::text, std::string(text)}); }

// Added exactly as given, without a space before it, unlike quoted() and literal().
ImapCommand& ImapCommand::text(std::string_view words) {
  pieces_.push_back({Piece::Kind::text, std::string(words)});
  return *this;
}

// Takes the plain value; run() adds the space, the quotes and the escapes.
ImapCommand& ImapCommand::quoted(std::string_view value) {
  pieces_.push_back({Piece::Kind::quoted, std::string(value)});
  return *this;
}

// Holds bytes that quotes can't carry, such as line breaks. They go out only after the server has
// agreed to take them.
ImapCommand& ImapCommand::literal(std::string_view bytes) {
  pieces_.push_back({Piece::Kind::literal, std::string(bytes)});
  return *this;
}

// Called with the server's text at each request for more once all segments are sent; it returns
// the line to send, or an error that ends the command.
ImapCommand& ImapCommand::on_continuation(ImapContinuation answer) {
  continuation_ = std::move(answer);
  return *this;
}

// Buffer layout: the bytes before `start` are used up, and the next `scanned` bytes are unread but
// known to hold no line feed.
struct ImapCodec::State {
  std::unique_ptr<MailTransport> transport;
  std::string buffer;
  std::size_t start = 0;    // where the unread part of buffer begins
  std::size_t scanned = 0;  // unread bytes already known to hold no line feed
  std::uint32_t counter = 1;
  std::deque<ImapResponse> unsolicited;

  std::expected<void, ImapFailure> fill(MailDeadline deadline) {
    if (deadline_passed(deadline)) return std::unexpected(deadline_failure());
    // Used bytes are dropped only once they make up at least half the buffer, so the moving costs
    // no more than the bytes already read. `scanned` counts from `start` and stays right.
    if (start > 0 && start >= buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
    const std::size_t old = buffer.size();
    buffer.resize(old + 65536);
    auto n = transport->read_some(std::span<char>(buffer.data() + old, 65536), deadline);
    // Cuts the buffer back to what arrived, also on failure, so that filler is never taken for
    // input.
    buffer.resize(old + (n ? *n : 0));
    if (!n) {
      const auto kind = n.error().kind == StreamFailure::Kind::timed_out ? ImapFailureKind::timed_out
                                                                           : ImapFailureKind::io;
      return std::unexpected(failure(kind, n.error().text));
    }
    // A read of zero bytes means the server closed the stream.
    if (*n == 0) return std::unexpected(failure(ImapFailureKind::closed, kEnded));
    return {};
  }

  // One line without its line end; a lone LF also ends a line.
  std::expected<std::string, ImapFailure> read_line(MailDeadline deadline) {
    // Buffered lines too: a server that never pauses never makes a read wait.
    if (deadline_passed(deadline)) return std::unexpected(deadline_failure());
    for (;;) {
      // Starts after the bytes already searched, so a long line arriving in small parts isn't
      // scanned again each time.
      const auto lf = buffer.find('\n', start + scanned);
      if (lf != buffer.npos) {
        std::string_view line(buffer.data() + start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Copied, because the next fill() may move or erase the buffer under the view.
        std::string out(line);
        start = lf + 1;
        scanned = 0;
        return out;
      }
      scanned = buffer.size() - start;
      // Without this limit a server that never ends its line would make the buffer grow until the
      // deadline.
      if (scanned > kImapMaxLineBytes) {
        return std::unexpected(failure(ImapFailureKind::other, "the server sent a line longer than Vantrel accepts"));
      }
      if (auto more = fill(deadline); !more) return std::unexpected(more.error());
    }
  }

  // Takes what is buffered first and reads the remainder straight into `out`. If anything remains,
  // the buffer is used up, so the order of bytes holds.
  std::expected<void, ImapFailure> read_exact(std::string& out, std::size_t size, MailDeadline deadline) {
    const std::size_t have = std::min(size, buffer.size() - start);
    out.append(buffer, start, have);
    start += have;
    scanned = 0;
    std::size_t left = size - have;
    while (left > 0) {
      if (deadline_passed(deadline)) return std::unexpected(deadline_failure());
      // Room for what arrives, not for what the server announced: an
      // announcement alone must not cost the whole literal's memory.
      const std::size_t room = std::min(left, kLiteralReadChunk);
      const std::size_t old = out.size();
      out.resize(old + room);
      auto n = transport->read_some(std::span<char>(out.data() + old, room), deadline);
      out.resize(old + (n ? *n : 0));
      if (!n) {
        const auto kind = n.error().kind == StreamFailure::Kind::timed_out ? ImapFailureKind::timed_out
                                                                             : ImapFailureKind::io;
        return std::unexpected(failure(kind, n.error().text));
      }
      if (*n == 0) return std::unexpected(failure(ImapFailureKind::closed, kEnded));
      left -= *n;
    }
    return {};
  }

  // Joins one response from its lines and literals. With "* 1 FETCH (BODY[] {5}" it reads 5 more
  // bytes and then another line, here ")"; that line announces no literal, so the response ends.
  std::expected<std::string, ImapFailure> read_raw(MailDeadline deadline) {
    std::string raw;
    for (;;) {
      auto line = read_line(deadline);
      if (!line) return std::unexpected(line.error());
      raw += *line;
      if (raw.size() > kImapMaxResponseBytes) return std::unexpected(failure(ImapFailureKind::other, kTooLarge));
      const auto literal = trailing_literal(*line);
      if (!literal) return raw;
      // Checked before any byte of the literal is read. The first test bounds the number, so the
      // sum in the second can't overflow.
      if (*literal > kImapMaxLiteralBytes || raw.size() + *literal > kImapMaxResponseBytes) {
        return std::unexpected(failure(ImapFailureKind::other, kTooLarge));
      }
      // read_line() removed the line end, but Parser::literal() expects it between "}" and the
      // bytes.
      raw += "\r\n";
      if (auto read = read_exact(raw, static_cast<std::size_t>(*literal), deadline); !read) {
        return std::unexpected(read.error());
      }
    }
  }

  void keep_unsolicited(ImapResponse response) {
    unsolicited.push_back(std::move(response));
    // Past the limit the oldest goes, so a session that never empties the queue can't grow without
    // end.
    if (unsolicited.size() > kImapMaxUnsolicited) unsolicited.pop_front();
  }

  std::expected<void, ImapFailure> write(std::string_view bytes, MailDeadline deadline) {
    auto written = transport->write_all(bytes, deadline);
    if (written) return {};
    const auto kind =
        written.error().kind == StreamFailure::Kind::timed_out ? ImapFailureKind::timed_out : ImapFailureKind::io;
    // The `true` marks the failure as one of sending.
    return std::unexpected(failure(kind, written.error().text, true));
  }
};

ImapCodec::ImapCodec(std::unique_ptr<MailTransport> transport) : state_(std::make_unique<State>()) {
  state_->transport = std::move(transport);
}
// Move and destructor are defined here because State is complete only in this place. A codec that
// was moved from has no state and must not be used.
ImapCodec::ImapCodec(ImapCodec&&) noexcept = default;
ImapCodec& ImapCodec::operator=(ImapCodec&&) noexcept = default;
ImapCodec::~ImapCodec() = default;

std::deque<ImapResponse>& ImapCodec::unsolicited() { return state_->unsolicited; }
MailTransport& ImapCodec::transport() { return *state_->transport; }

// Sends a line without a tag and reads nothing; the caller fetches the answer with
// read_response().
std::expected<void, ImapFailure> ImapCodec::write_raw_line(std::string_view line, MailDeadline deadline) {
  if (holds_line_break(line)) {
    return std::unexpected(failure(ImapFailureKind::other, "a command can't hold a line break", true));
  }
  return state_->write(std::string(line) + "\r\n", deadline);
}

std::expected<ImapResponse, ImapFailure> ImapCodec::read_response(MailDeadline deadline) {
  std::size_t size = 0;
  return read_response(deadline, size);
}

std::expected<ImapResponse, ImapFailure> ImapCodec::read_response(MailDeadline deadline, std::size_t& size) {
  auto raw = state_->read_raw(deadline);
  if (!raw) return std::unexpected(raw.error());
  // Set before parsing, so the size is known even when the response can't be read; a failed read
  // leaves it untouched.
  size = raw->size();
  auto response = parse_response(*raw);
  if (!response) return std::unexpected(failure(ImapFailureKind::other, kUnreadable));
  return std::move(*response);
}

std::expected<ImapReply, ImapFailure> ImapCodec::run(const ImapCommand& command, MailDeadline deadline) {
  // The whole command is checked before a tag is used or a byte is sent; the
  // texts say what is wrong, never what the argument was.
  std::vector<std::string> segments(1);
  // Points into `command`, which outlives the call. There is one segment more than there are
  // literals: segment i + 1 follows literal i.
  std::vector<const std::string*> literals;
  for (const auto& piece : command.pieces_) {
    // Taken anew for each piece, because adding a segment may move the vector.
    std::string& segment = segments.back();
    switch (piece.kind) {
      case ImapCommand::Piece::Kind::text:
        if (holds_line_break(piece.bytes)) {
          return std::unexpected(failure(ImapFailureKind::other, "a command can't hold a line break", true));
        }
        segment += piece.bytes;
        break;
      case ImapCommand::Piece::Kind::quoted:
        if (holds_line_break(piece.bytes)) {
          return std::unexpected(
              failure(ImapFailureKind::other, "a quoted argument can't hold a line break or a zero byte", true));
        }
        segment += " \"";
        for (char c : piece.bytes) {
          // Only the quote and the backslash need an escape inside a quoted string.
          if (c == '"' || c == '\\') segment.push_back('\\');
          segment.push_back(c);
        }
        segment += '"';
        break;
      case ImapCommand::Piece::Kind::literal:
        // Writes " {N}" and ends the segment, since the server must answer "+" before the N bytes
        // may follow. APPEND with the quoted name Sent and a 310-byte literal gives the segments
        // APPEND "Sent" {310} and an empty one, each with its line end.
        segment += fmt::format(" {{{}}}\r\n", piece.bytes.size());
        literals.push_back(&piece.bytes);
        segments.emplace_back();
        break;
    }
  }
  segments.back() += "\r\n";

  // Tags run from A0001 to A9999, then A0000, and repeat after 10000 commands. The counter moves
  // on even if sending fails, so a late answer doesn't match the next command.
  const std::string tag = fmt::format("A{:04}", state_->counter % 10000);
  ++state_->counter;
  const std::string verb = verb_of(command.pieces_.front().bytes);

  std::size_t next_segment = 0;
  auto send_segment = [&]() -> std::expected<void, ImapFailure> {
    // The first part carries the tag; each later one is a literal followed by the command text
    // after it.
    std::string bytes = next_segment == 0 ? tag + " " + segments[0] : *literals[next_segment - 1] + segments[next_segment];
    ++next_segment;
    return state_->write(bytes, deadline);
  };
  if (auto sent = send_segment(); !sent) return std::unexpected(sent.error());

  ImapReply reply;
  std::size_t collected = 0;
  for (;;) {
    std::size_t size = 0;
    auto response = read_response(deadline, size);
    if (!response) return std::unexpected(response.error());
    switch (response->kind) {
      case ImapResponse::Kind::tagged:
        // Leaves only the switch: the loop goes on to read the next response.
        if (response->tag != tag) break;  // a late answer to something abandoned
        if (response->status == ImapStatus::ok) {
          reply.completion = std::move(*response);
          return reply;
        }
        {
          // A refusal may come before all segments are sent; the rest then stays unsent, as the
          // server has stopped waiting for it. `text` is the joined description, while `said` puts
          // the known code back in brackets as the server wrote it.
          std::string why = completion_description(*response);
          ImapFailure refused = failure(ImapFailureKind::refused, why.empty() ? std::string(kRefusedSilently) : std::move(why));
          refused.status = response->status;
          refused.said = response->text;
          if (response->code) {
            const auto& code = *response->code;
            const std::string bracket = "[" + code.name + (code.argument.empty() ? "" : " " + code.argument) + "]";
            refused.said = response->text.empty() ? bracket : bracket + " " + response->text;
          }
          return std::unexpected(std::move(refused));
        }
      case ImapResponse::Kind::continuation:
        // Outstanding segments come first; only when none is left does the request go to the
        // command's own answer function.
        if (next_segment < segments.size()) {
          if (auto sent = send_segment(); !sent) return std::unexpected(sent.error());
        } else if (command.continuation_) {
          auto line = command.continuation_(response->text);
          if (!line) return std::unexpected(failure(ImapFailureKind::other, line.error(), true));
          if (holds_line_break(*line)) {
            return std::unexpected(failure(ImapFailureKind::other, "a command can't hold a line break", true));
          }
          if (auto sent = state_->write(*line + "\r\n", deadline); !sent) return std::unexpected(sent.error());
        } else {
          return std::unexpected(failure(ImapFailureKind::other, "the server asked for more than the command holds"));
        }
        break;
      case ImapResponse::Kind::status:
        // BYE means the server is closing, so it ends whichever command is running, and its io
        // kind makes classify_imap_error report a lost connection.
        if (response->status == ImapStatus::bye) {
          const std::string said = answer_excerpt(response->text);
          return std::unexpected(failure(ImapFailureKind::io, said.empty() ? "the server said goodbye"
                                                                         : "the server said goodbye: " + said));
        }
        [[fallthrough]];
      default:
        if (belongs_to(verb, *response)) {
          // The parsed form costs about as much again as the bytes, plus its own fields.
          collected += 2 * size + sizeof(ImapResponse);
          // Both limits cover the whole reply, since many small responses could use up memory
          // while each stays within its own limit. A 1000-byte response counts as 2000 plus the
          // size of the struct.
          if (reply.responses.size() >= kImapMaxReplyResponses || collected > kImapMaxReplyBytes) {
            return std::unexpected(failure(ImapFailureKind::other, kTooLarge));
          }
          reply.responses.push_back(std::move(*response));
        } else {
          // Kept in order of arrival for whoever reads unsolicited(), such as an EXISTS that comes
          // during a FETCH.
          state_->keep_unsolicited(std::move(*response));
        }
    }
  }
}

}  // namespace vantrel
