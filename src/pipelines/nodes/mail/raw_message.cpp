/*
 * Turns the raw bytes of one message into a JSON email record, or into the list of its
 * attachments. Both entry points call parse_message, which lets GMime build the part tree, notes
 * where each top-level header lies in the input, sorts the parts into body and attachment lists
 * and maps parts to their parents. Header values are then taken from the raw bytes through those
 * positions. The parsed data borrows from the input and from the GMime tree, so both must outlive
 * its use.
 */
#include "pipelines/nodes/mail/raw_message.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/nodes/mail/addresses.hpp"
#include "pipelines/nodes/mail/html_text.hpp"

namespace vantrel::nodes {
namespace {

// Deeper parts are not looked at: a hostile sender must not exhaust a run thread's stack.
constexpr int kMaxPartDepth = 64;

// GMime has to be initialised before its first use; call_once makes that happen once even when
// several threads parse their first message together.
void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// For references this code owns, such as new streams and parsers. Pointers got from inside a
// message are borrowed and stay raw, since releasing them here would free them under the message.
template <typename T>
struct Unref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeText>;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// The bytes after the colon of the field that starts at `offset`, up to the
// end of its last folded line; none when they don't lie in the input.
std::optional<std::string_view> field_raw_value(std::string_view raw, gint64 offset) {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= raw.size()) return std::nullopt;
  const auto start = static_cast<std::size_t>(offset);
  // The colon must lie on the field's first line; a line without one would otherwise borrow the
  // colon of a later header.
  const auto colon = raw.find(':', start);
  const auto line_end = raw.find('\n', start);
  if (colon == std::string_view::npos || (line_end != std::string_view::npos && colon > line_end)) {
    return std::nullopt;
  }
  std::size_t end = colon + 1;
  // A line starting with a space or tab continues the field: for "Subject: a", " b", "To: c" on
  // three lines the result runs to the end of " b", line break included.
  while (true) {
    const auto newline = raw.find('\n', end);
    if (newline == std::string_view::npos) {
      end = raw.size();
      break;
    }
    end = newline + 1;
    if (end >= raw.size() || (raw[end] != ' ' && raw[end] != '\t')) break;
  }
  return raw.substr(colon + 1, end - colon - 1);
}

// Split at CR and LF, pieces trimmed, empty ones dropped, joined with spaces.
std::string header_list_value(std::string_view value) {
  const std::string text = to_valid_utf8(value);
  std::string out;
  std::size_t start = 0;
  // CR LF yields an empty piece between its two characters, which is dropped, so "a", CR LF, tab,
  // "b" comes out as "a b".
  while (start <= text.size()) {
    auto end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const auto piece = trim_unicode_space(std::string_view(text).substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(piece);
    }
    start = end + 1;
  }
  return out;
}

// RFC 5322 unfolding, for the typed readers.
std::string unfold(std::string_view value) {
  // Takes out just the line breaks and keeps the white space that began a folded line. The bytes
  // aren't made valid UTF-8 here, since encoded words and addresses are still to be decoded.
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

bool is_utf8_charset(std::string_view charset) {
  const std::string lower = ascii_lower(charset);
  return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii";
}

// Encoded-word bytes in `charset` as UTF-8; invalid sequences made U+FFFD.
std::string charset_to_utf8(const std::string& bytes, std::string charset) {
  if (const auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
  if (!is_utf8_charset(charset)) {
    gsize written = 0;
    GText converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset.c_str(), nullptr,
                              &written, nullptr));
    // g_convert gives null for an unknown charset or bytes it can't convert; the bytes are then
    // read as UTF-8. The length is passed on because the result may hold a NUL.
    if (converted) return to_valid_utf8(std::string_view(converted.get(), written));
  }
  return to_valid_utf8(bytes);
}

struct EncodedWord {
  std::string charset;
  std::string bytes;
  std::size_t end = 0;  // just after "?="
};

// Reads a word that starts exactly at `at`, or gives none so that the caller keeps the characters
// as text. In "=?utf-8?q?a=20b?=" charset_end is 7, the encoding letter sits at 8 and the payload
// starts at 10.
std::optional<EncodedWord> read_encoded_word(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "=?") return std::nullopt;
  const auto charset_end = text.find('?', at + 2);
  if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() || text[charset_end + 2] != '?') {
    return std::nullopt;
  }
  const char encoding = lower_ascii(text[charset_end + 1]);
  const auto payload_start = charset_end + 3;
  // The search starts after the "?" before the payload; otherwise a Q payload beginning with "=41"
  // would look like the closing "?=".
  const auto payload_end = text.find("?=", payload_start);
  if ((encoding != 'b' && encoding != 'q') || payload_end == std::string_view::npos) return std::nullopt;
  const std::string payload(text.substr(payload_start, payload_end - payload_start));
  if (payload.find_first_of(" \t") != std::string::npos) return std::nullopt;
  EncodedWord word{std::string(text.substr(at + 2, charset_end - at - 2)), {}, payload_end + 2};
  if (encoding == 'b') {
    gsize length = 0;
    std::unique_ptr<guchar, void (*)(gpointer)> decoded(g_base64_decode(payload.c_str(), &length), g_free);
    word.bytes.assign(reinterpret_cast<const char*>(decoded.get()), length);
    return word;
  }
  // In Q encoding "_" is a space and "=E9" is the byte 233; a "=" without two hex digits after it
  // is kept as it is.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      word.bytes.push_back(' ');
    } else if (c == '=' && i + 2 < payload.size() && g_ascii_isxdigit(payload[i + 1]) && g_ascii_isxdigit(payload[i + 2])) {
      word.bytes.push_back(static_cast<char>(g_ascii_xdigit_value(payload[i + 1]) * 16 + g_ascii_xdigit_value(payload[i + 2])));
      i += 2;
    } else {
      word.bytes.push_back(c);
    }
  }
  return word;
}

// RFC 2047 text. Each encoded word is decoded on its own (GMime 3.2 joins
// the base64 of neighbouring words first and loses what follows a padded
// one); the bytes of neighbours in one charset are joined before conversion,
// so a character split between two words still reads; white space between
// two encoded words is dropped.
std::string decode_header_text(std::string_view text) {
  std::string out;
  // Bytes of the words read so far, not yet converted; flush has to run before other text is
  // appended or the order would change.
  std::string pending;
  std::string pending_charset;
  auto flush = [&] {
    if (!pending.empty()) out += charset_to_utf8(pending, pending_charset);
    pending.clear();
  };
  std::size_t at = 0;
  bool after_word = false;
  while (at < text.size()) {
    if (auto word = read_encoded_word(text, at)) {
      if (!pending.empty() && g_ascii_strcasecmp(word->charset.c_str(), pending_charset.c_str()) != 0) flush();
      pending_charset = word->charset;
      pending += word->bytes;
      at = word->end;
      after_word = true;
      continue;
    }
    // Searching from at + 1 steps past a "=?" that turned out to be no encoded word, so the loop
    // moves on.
    const auto next = text.find("=?", at + 1);
    const auto literal = text.substr(at, (next == std::string_view::npos ? text.size() : next) - at);
    const bool blank = literal.find_first_not_of(" \t") == std::string_view::npos;
    // A gap is skipped when it is blank and a valid word stands on either side: two words "a" and
    // "b" give "ab", but a word "a" followed by plain " b" gives "a b".
    if (!(after_word && blank && next != std::string_view::npos && read_encoded_word(text, next))) {
      flush();
      out += to_valid_utf8(literal);
      after_word = false;
    }
    at += literal.size();
  }
  flush();
  return out;
}

// raw points into the caller's input and is unset when the field couldn't be located there.
struct TopField {
  std::string name;
  std::optional<std::string_view> raw;
};

// The last field of that name decides, even when it couldn't be located; an earlier one isn't
// tried. found tells a header with an empty value from one that is missing.
std::string last_raw(const std::vector<TopField>& fields, std::string_view name, bool& found) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (!ascii_iequal(it->name, name)) continue;
    found = it->raw.has_value();
    return found ? unfold(*it->raw) : std::string();
  }
  found = false;
  return {};
}

// Groups are flattened: their members join the list and the group's own name is lost. A null name
// or address becomes empty text.
void collect_mailboxes(InternetAddressList* list, std::vector<ParsedMailbox>& out) {
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      // Groups inside groups are not allowed; their members are read at one level only.
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      const int member_count = members != nullptr ? internet_address_list_length(members) : 0;
      for (int m = 0; m < member_count; ++m) {
        InternetAddress* member = internet_address_list_get_address(members, m);
        if (!INTERNET_ADDRESS_IS_MAILBOX(member)) continue;
        const char* name = internet_address_get_name(member);
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(member));
        out.push_back({to_valid_utf8(name != nullptr ? name : ""), to_valid_utf8(addr != nullptr ? addr : "")});
      }
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* name = internet_address_get_name(address);
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      out.push_back({to_valid_utf8(name != nullptr ? name : ""), to_valid_utf8(addr != nullptr ? addr : "")});
    }
  }
}

std::string address_field(const std::vector<TopField>& fields, std::string_view name) {
  bool found = false;
  const std::string value = last_raw(fields, name, found);
  if (!found) return {};
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
  if (!list) return {};
  std::vector<ParsedMailbox> mailboxes;
  collect_mailboxes(list.get(), mailboxes);
  return format_address_list(mailboxes);
}

std::string lower_or(const char* text, std::string_view fallback) {
  return text != nullptr ? ascii_lower(text) : std::string(fallback);
}

// A part with no type counts as text/plain, the MIME default. The result is lower case and has a
// "/", which the comparisons and the split in body_lists rely on.
std::string media_type(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr) return "text/plain";
  return lower_or(g_mime_content_type_get_media_type(type), "text") + "/" +
         lower_or(g_mime_content_type_get_media_subtype(type), "plain");
}

// Looks for the header itself, so a type or disposition that exists without one isn't taken for
// something the sender wrote.
bool has_field(GMimeObject* part, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  return headers != nullptr && g_mime_header_list_contains(headers, name);
}

// The "filename" of Content-Disposition, else the "name" of Content-Type; none when neither.
std::optional<std::string> part_file_name(GMimeObject* part) {
  if (has_field(part, "Content-Disposition")) {
    if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part)) {
      if (const char* name = g_mime_content_disposition_get_parameter(disposition, "filename")) {
        return to_valid_utf8(name);
      }
    }
  }
  if (has_field(part, "Content-Type")) {
    if (GMimeContentType* type = g_mime_object_get_content_type(part)) {
      if (const char* name = g_mime_content_type_get_parameter(type, "name")) return to_valid_utf8(name);
    }
  }
  return std::nullopt;
}

bool is_inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

// The pointers are borrowed from the message. One part may stand in several lists: unnamed plain
// text in a multipart/mixed is in both text and html.
struct BodyLists {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> attachments;
};

// The text-body, HTML-body and attachment lists of RFC 8621 section 4.1.4,
// walked with a stack of our own and no deeper than kMaxPartDepth.
BodyLists body_lists(GMimeObject* root) {
  BodyLists lists;
  if (root == nullptr) return lists;
  // One multipart being walked. The two lengths are the list sizes on entry, which show at the end
  // what it added; text_on and html_on say which lists still take its parts.
  struct Frame {
    std::vector<GMimeObject*> parts;
    std::size_t index = 0;
    std::string multipart_type;
    bool in_alternative = false;
    bool text_on = true;
    bool html_on = true;
    std::size_t text_length = 0;
    std::size_t html_length = 0;
    int depth = 0;
  };
  std::vector<Frame> stack;
  // The root is wrapped in a made-up mixed multipart, so a message of one part takes the same path
  // as the rest.
  stack.push_back({.parts = {root}, .multipart_type = "mixed"});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.index == frame.parts.size()) {
      // An alternative that offered one form lends it to the other list: with HTML alone, the HTML
      // part also joins the text list.
      if (frame.multipart_type == "alternative" && frame.text_on && frame.html_on) {
        if (lists.text.size() == frame.text_length && lists.html.size() != frame.html_length) {
          lists.text.insert(lists.text.end(), lists.html.begin() + static_cast<std::ptrdiff_t>(frame.html_length),
                            lists.html.end());
        } else if (lists.html.size() == frame.html_length && lists.text.size() != frame.text_length) {
          lists.html.insert(lists.html.end(), lists.text.begin() + static_cast<std::ptrdiff_t>(frame.text_length),
                            lists.text.end());
        }
      }
      stack.pop_back();
      continue;
    }
    const std::size_t i = frame.index++;
    GMimeObject* part = frame.parts[i];
    const std::string type = media_type(part);
    if (GMIME_IS_MULTIPART(part)) {
      if (frame.depth + 1 > kMaxPartDepth) continue;
      Frame child;
      child.multipart_type = type.substr(type.find('/') + 1);
      child.in_alternative = frame.in_alternative || child.multipart_type == "alternative";
      child.text_on = frame.text_on;
      child.html_on = frame.html_on;
      child.text_length = lists.text.size();
      child.html_length = lists.html.size();
      child.depth = frame.depth + 1;
      const int count = g_mime_multipart_get_count(GMIME_MULTIPART(part));
      for (int c = 0; c < count; ++c) child.parts.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(part), c));
      // Growing the stack can move its frames, so `frame` must not be used after this.
      stack.push_back(std::move(child));
      continue;
    }
    const char* disposition = g_mime_object_get_disposition(part);
    const bool attachment_disposition =
        disposition != nullptr && ascii_lower(disposition) == "attachment" && has_field(part, "Content-Disposition");
    const bool body_type = type == "text/plain" || type == "text/html" || is_inline_media(type);
    // Unless marked as an attachment, a first part of a body type is inline whatever its name.
    // Later ones depend: in multipart/mixed an unnamed text is body and one with a file name is an
    // attachment, while in multipart/related later parts are attachments.
    const bool is_inline =
        !attachment_disposition && body_type &&
        (i == 0 || (frame.multipart_type != "related" && (is_inline_media(type) || !part_file_name(part))));
    if (!is_inline) {
      lists.attachments.push_back(part);
      continue;
    }
    // Direct children of an alternative are versions of one content, so text and HTML each go to
    // their own list alone.
    if (frame.multipart_type == "alternative") {
      if (type == "text/plain") {
        lists.text.push_back(part);
      } else if (type == "text/html") {
        lists.html.push_back(part);
      } else {
        lists.attachments.push_back(part);
      }
      continue;
    }
    // Deeper inside an alternative, a plain-text part closes the HTML list for itself and the
    // parts after it in this multipart, and an HTML part closes the text list.
    if (frame.in_alternative) {
      if (type == "text/plain") frame.html_on = false;
      if (type == "text/html") frame.text_on = false;
    }
    if (frame.text_on) lists.text.push_back(part);
    if (frame.html_on) lists.html.push_back(part);
    // An image kept out of one of the two lists is also listed as an attachment, so it isn't lost
    // for readers of that version.
    if ((!frame.text_on || !frame.html_on) && is_inline_media(type)) lists.attachments.push_back(part);
  }
  return lists;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Latin-1 byte values equal their code points: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// The part's contents after transfer decoding, converted from `charset` when one is given.
std::optional<std::string> decoded_contents(GMimePart* part, const char* charset) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  // No content is an empty text; none is kept for a charset GMime has no converter for, so
  // part_text can fall back.
  if (content == nullptr) return std::string();
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  GPtr<GMimeStream> filtered;
  GMimeStream* target = memory.get();
  if (charset != nullptr) {
    GPtr<GMimeFilter> filter(g_mime_filter_charset_new(charset, "UTF-8"));
    if (!filter) return std::nullopt;
    filtered.reset(g_mime_stream_filter_new(memory.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter.get());
    target = filtered.get();
  }
  g_mime_data_wrapper_write_to_stream(content, target);
  // The charset filter may hold back bytes until it is flushed, so this has to come before the
  // buffer is read. The array belongs to the stream, hence the copy.
  g_mime_stream_flush(target);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}


// A plain-text or HTML part as UTF-8 text.
std::string part_text(GMimePart* part) {
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  // The bytes 63 61 66 E9 give "café" when no charset is declared; declared as UTF-8, the E9
  // becomes U+FFFD.
  if (charset == nullptr || is_utf8_charset(charset)) {
    auto bytes = decoded_contents(part, nullptr).value_or("");
    // Undeclared 8-bit text is most often Latin-1.
    if (!is_valid_utf8(bytes)) return charset == nullptr ? latin1_to_utf8(bytes) : to_valid_utf8(bytes);
    return bytes;
  }
  if (auto converted = decoded_contents(part, charset)) return to_valid_utf8(*converted);
  return to_valid_utf8(decoded_contents(part, nullptr).value_or(""));
}

// An attached message exactly as it stands in the input: from its first
// header to the parent's next boundary line.
std::string attached_message_bytes(std::string_view raw, GMimeMessagePart* part, GMimeObject* parent) {
  GMimeMessage* message = g_mime_message_part_get_message(part);
  if (message == nullptr) return {};
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const gint64 start = headers != nullptr && g_mime_header_list_get_count(headers) > 0
                           ? g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0))
                           : -1;
  if (start >= 0 && static_cast<std::uint64_t>(start) < raw.size()) {
    std::size_t end = raw.size();
    if (parent != nullptr && GMIME_IS_MULTIPART(parent)) {
      if (const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(parent))) {
        const std::string line = "\n--" + std::string(boundary);
        const auto found = raw.find(line, static_cast<std::size_t>(start));
        // The line break before a boundary belongs to the boundary, so the cut falls before its
        // LF, and before the CR if there is one.
        if (found != std::string_view::npos) end = found > 0 && raw[found - 1] == '\r' ? found - 1 : found;
      }
    }
    if (end > static_cast<std::size_t>(start)) return std::string(raw.substr(static_cast<std::size_t>(start), end - start));
  }
  // Not in the input as it stands (a transfer-encoded message): written out again.
  GText text(g_mime_object_to_string(GMIME_OBJECT(message), nullptr));
  return text ? std::string(text.get()) : std::string();
}

// bytes is UTF-8 for text, transfer-decoded for binary, the whole message for message and empty
// for multipart.
struct Contents {
  enum class Kind { text, binary, message, multipart } kind = Kind::binary;
  std::string bytes;
};

Contents part_contents(std::string_view raw, GMimeObject* part, const std::unordered_map<GMimeObject*, GMimeObject*>& parents) {
  if (GMIME_IS_MULTIPART(part)) return {Contents::Kind::multipart, {}};
  if (GMIME_IS_MESSAGE_PART(part)) {
    const auto parent = parents.find(part);
    return {Contents::Kind::message,
            attached_message_bytes(raw, GMIME_MESSAGE_PART(part), parent != parents.end() ? parent->second : nullptr)};
  }
  if (!GMIME_IS_PART(part)) return {Contents::Kind::binary, {}};
  const std::string type = media_type(part);
  if (type == "text/plain" || type == "text/html") return {Contents::Kind::text, part_text(GMIME_PART(part))};
  return {Contents::Kind::binary, decoded_contents(GMIME_PART(part), nullptr).value_or("")};
}

// Owns the message that lists and parents point into; moving the struct leaves those pointers
// valid. The views in fields need the raw input to stay alive.
struct ParsedMessage {
  GPtr<GMimeMessage> message;
  std::vector<TopField> fields;
  BodyLists lists;
  std::unordered_map<GMimeObject*, GMimeObject*> parents;
};

std::optional<ParsedMessage> parse_message(std::string_view raw) {
  // GMime itself stops nesting at 1,024 levels, which a run thread's stack bears.
  if (raw.empty()) return std::nullopt;
  ensure_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  ParsedMessage parsed;
  parsed.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!parsed.message) return std::nullopt;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(parsed.message.get()));
  const int count = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    // The stream starts at the first byte of raw, so GMime's header offsets are indexes into it.
    parsed.fields.push_back({to_valid_utf8(name != nullptr ? name : ""), field_raw_value(raw, g_mime_header_get_offset(header))});
  }
  GMimeObject* root = g_mime_message_get_mime_part(parsed.message.get());
  parsed.lists = body_lists(root);
  // Parents of attached messages, for the boundary that ends them.
  std::vector<std::pair<GMimeObject*, int>> pending;
  if (root != nullptr) pending.emplace_back(root, 0);
  while (!pending.empty()) {
    // The pair is copied out before pop_back removes it. Attached messages aren't entered; one
    // that is itself the root gets no parent, so its bytes run to the end of the input.
    auto [object, depth] = pending.back();
    pending.pop_back();
    if (!GMIME_IS_MULTIPART(object) || depth >= kMaxPartDepth) continue;
    const int children = g_mime_multipart_get_count(GMIME_MULTIPART(object));
    for (int c = 0; c < children; ++c) {
      GMimeObject* child = g_mime_multipart_get_part(GMIME_MULTIPART(object), c);
      parsed.parents[child] = object;
      pending.emplace_back(child, depth + 1);
    }
  }
  return parsed;
}

std::string attachment_name(GMimeObject* part) {
  if (auto name = part_file_name(part)) return std::move(*name);
  return GMIME_IS_MESSAGE_PART(part) ? "message.eml" : "attachment";
}

std::string attachment_type(GMimeObject* part) {
  return has_field(part, "Content-Type") ? media_type(part) : "application/octet-stream";
}

// Whether anything is left after trimming white space, without walking a
// long text to its end.
bool has_visible_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // From the first non-ASCII byte on, trimming decides, since the character may be a Unicode
    // space.
    if (static_cast<unsigned char>(c) >= 0x80) return !trim_unicode_space(text.substr(i)).empty();
    if (std::string_view(" \t\n\v\f\r").find(c) == std::string_view::npos) return true;
  }
  return false;
}

// Step 6 of reading: the first text-body part that gives something, else
// the first HTML-body part as text.
std::string body_text(std::string_view raw, const ParsedMessage& parsed) {
  std::optional<std::string> candidate;
  for (GMimeObject* part : parsed.lists.text) {
    const std::string type = media_type(part);
    // body_lists can put HTML parts in the text list; they are left for the HTML path below.
    if (GMIME_IS_MULTIPART(part) || type == "text/html") continue;
    auto contents = part_contents(raw, part, parsed.parents);
    if (contents.kind == Contents::Kind::text || is_valid_utf8(contents.bytes)) {
      candidate = std::move(contents.bytes);
      break;
    }
  }
  // A blank text part counts as nothing, so a message with an empty plain version still shows its
  // HTML.
  if (candidate && has_visible_text(*candidate)) return std::move(*candidate);
  if (parsed.lists.html.empty()) return {};
  GMimeObject* first = parsed.lists.html.front();
  if (!GMIME_IS_PART(first)) return {};
  const std::string type = media_type(first);
  if (type == "text/html") return html_to_text(part_text(GMIME_PART(first)));
  if (type != "text/plain") return {};
  // Plain text from the HTML list goes through the same converter: "<" is escaped so it isn't read
  // as a tag, and CR is dropped so CR LF gives one break.
  std::string html = "<html><body>";
  for (const char c : part_text(GMIME_PART(first))) {
    if (c == '\r') continue;
    if (c == '\n') {
      html += "<br/>";
    } else if (c == '<') {
      html += "&lt;";
    } else {
      html.push_back(c);
    }
  }
  html += "</body></html>";
  return html_to_text(html);
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::ranges::any_of(flags, [&](const std::string& f) { return ascii_iequal(f, flag); });
}

}  // namespace

std::string format_address_list(const std::vector<ParsedMailbox>& mailboxes) {
  std::string out;
  for (const auto& mailbox : mailboxes) {
    const auto address = trim_unicode_space(mailbox.address);
    if (address.empty()) continue;
    const auto name = trim_unicode_space(mailbox.name);
    if (!out.empty()) out += ", ";
    if (name.empty()) {
      out.append(address);
      continue;
    }
    // Characters that would confuse a reader of the list put the name in quotes; double quotes
    // inside it become apostrophes, as they would end it early.
    if (name.find_first_of(",<>\";@") != std::string_view::npos) {
      std::string quoted(name);
      std::ranges::replace(quoted, '"', '\'');
      out += '"' + quoted + "\" <";
    } else {
      out.append(name);
      out += " <";
    }
    out.append(address);
    out += '>';
  }
  return out;
}

// The fields from the context are set first, so bytes that can't be parsed still give a record
// with its id, folder and flags, and with empty subject and text.
EmailRecord parse_raw_email(std::string_view raw, const RawMessageContext& context) {
  EmailRecord record = Json::object();
  // UID validity 7, UID 42 and folder INBOX give "7:42:INBOX"; the folder comes last, so a colon
  // in its name leaves the first two numbers readable.
  record["id"] = std::to_string(context.uid_validity) + ":" + std::to_string(context.uid) + ":" + context.folder;
  record["threadId"] = "";
  record["account"] = context.account;
  record["receivedAt"] = context.received_at && *context.received_at >= 0 ? *context.received_at : 0;
  record["labels"] = Json::array({context.folder});
  record["folder"] = context.folder;
  record["unread"] = !has_flag(context.flags, "\\Seen");
  record["starred"] = has_flag(context.flags, "\\Flagged");
  record["uid"] = context.uid;
  record["uidValidity"] = context.uid_validity;
  record["size"] = context.size;
  record["link"] = "";

  const auto parsed = parse_message(raw);
  const std::vector<TopField> no_fields;
  const auto& fields = parsed ? parsed->fields : no_fields;

  HeaderList headers = Json::array();
  for (const auto& field : fields) {
    headers.push_back({{"name", field.name}, {"value", field.raw ? header_list_value(*field.raw) : std::string()}});
  }
  // Takes the first value, whereas last_raw, used for the addresses, Subject and Message-ID, takes
  // the last.
  auto first_value = [&](std::string_view name) {
    const auto values = header_values(headers, name);
    return values.empty() ? std::string() : values.front();
  };

  const std::string from = address_field(fields, "From");
  const auto display = split_display_address(from);
  record["from"] = from;
  record["fromName"] = display.name;
  record["fromAddress"] = display.address;
  record["replyTo"] = address_field(fields, "Reply-To");
  record["to"] = address_field(fields, "To");
  record["cc"] = address_field(fields, "Cc");

  auto delivered = header_values(headers, "Delivered-To");
  std::ranges::move(header_values(headers, "X-Original-To"), std::back_inserter(delivered));
  record["deliveredTo"] = join_addresses(delivered);
  record["automated"] = automated_mail_reason(headers);
  record["date"] = first_value("Date");
  record["references"] = first_value("References");
  record["inReplyTo"] = first_value("In-Reply-To");

  bool found = false;
  std::string subject;
  if (const auto value = last_raw(fields, "Subject", found); found) {
    subject = std::string(trim_unicode_space(decode_header_text(value)));
  }
  record["subject"] = subject;
  std::string message_id;
  if (const auto value = last_raw(fields, "Message-ID", found); found) {
    GText decoded(g_mime_utils_decode_message_id(value.c_str()));
    // The decoder returns the id without angle brackets, so they are put back; an unreadable id
    // leaves messageId empty.
    if (decoded && *decoded.get() != '\0') message_id = "<" + to_valid_utf8(decoded.get()) + ">";
  }
  record["messageId"] = message_id;

  Json attachments = Json::array();
  std::string text;
  if (parsed) {
    text = body_text(raw, *parsed);
    // "part" is the index in this list. raw_attachments walks the same list in the same order, so
    // the index also finds the bytes there. "size" counts decoded bytes, for text after conversion
    // to UTF-8.
    for (std::size_t i = 0; i < parsed->lists.attachments.size(); ++i) {
      GMimeObject* part = parsed->lists.attachments[i];
      attachments.push_back({{"name", attachment_name(part)},
                             {"mimeType", attachment_type(part)},
                             {"size", part_contents(raw, part, parsed->parents).bytes.size()},
                             {"part", i}});
    }
  }
  record["text"] = cut_message_text(text);
  record["snippet"] = message_snippet(text);
  // Has to be read before attachments is moved away in the next step.
  record["hasAttachments"] = !attachments.empty();
  record["attachments"] = std::move(attachments);
  return record;
}

std::vector<RawAttachment> raw_attachments(std::string_view raw) {
  std::vector<RawAttachment> out;
  const auto parsed = parse_message(raw);
  if (!parsed) return out;
  for (GMimeObject* part : parsed->lists.attachments) {
    out.push_back({attachment_name(part), part_contents(raw, part, parsed->parents).bytes});
  }
  return out;
}

}  // namespace vantrel::nodes
