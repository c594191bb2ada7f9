// AWS XML answers as JSON. The converter keeps its own stack and stops at the
// JSON reader's depth, so no answer makes a value that writing it out, which
// recurses, can't survive; it reads no document type and expands only the
// five predefined entities and character references.
#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/aws_signing.hpp"

namespace vantrel {
namespace {
namespace xml_detail {

struct Open {
  std::string qualified;  // as written, to match the end tag
  std::string local;
  std::string text;
  Json children = Json::object();
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string local_name(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
}

void add_child(Json& children, const std::string& name, Json value) {
  auto it = children.find(name);
  if (it == children.end()) {
    children[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    *it = Json::array({std::move(*it), std::move(value)});
  }
}

void append_utf8(std::string& out, char32_t c) {
  out += scalars_utf8(std::u32string_view(&c, 1));
}

// Decodes one reference starting after "&"; false for a malformed one. An
// unknown entity or a character that doesn't exist adds nothing.
bool decode_reference(std::string_view body, std::string& out) {
  if (body.empty()) return false;
  if (body.front() == '#') {
    std::string_view digits = body.substr(1);
    int base = 10;
    if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never overflows
    }
    const bool valid = value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    if (valid) append_utf8(out, static_cast<char32_t>(value));
    return true;
  }
  for (char c : body) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
    if (!name_char) return false;
  }
  if (body == "lt") out += '<';
  if (body == "gt") out += '>';
  if (body == "amp") out += '&';
  if (body == "apos") out += '\'';
  if (body == "quot") out += '"';
  return true;
}

bool decode_text(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const auto semi = text.find(';', i + 1);
    if (semi == std::string_view::npos) return false;
    if (!decode_reference(text.substr(i + 1, semi - i - 1), out)) return false;
    i = semi;
  }
  return true;
}

// The end of a markup construct that may hold ">" inside quotes or, for a
// document type, inside its internal subset.
std::size_t construct_end(std::string_view xml, std::size_t from) {
  char quote = 0;
  int brackets = 0;
  for (std::size_t i = from; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace xml_detail
}  // namespace

std::expected<Json, AwsXmlFault> aws_xml_read(std::string_view answer) {
  using namespace xml_detail;
  const auto malformed = std::unexpected(AwsXmlFault::malformed);
  // Bytes that aren't UTF-8 become U+FFFD first: two names that differ only
  // there would otherwise be written as one member twice.
  const std::string repaired = is_valid_utf8(answer) ? std::string() : to_valid_utf8(answer);
  const std::string_view xml = repaired.empty() ? answer : std::string_view(repaired);
  std::vector<Open> stack(1);
  bool seen_element = false;
  std::size_t i = 0;
  while (i < xml.size()) {
    if (xml[i] != '<') {
      const auto next = xml.find('<', i);
      const std::string_view text = xml.substr(i, next == std::string_view::npos ? xml.npos : next - i);
      if (!decode_text(text, stack.back().text)) return malformed;
      i = next == std::string_view::npos ? xml.size() : next;
      continue;
    }
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      const auto end = xml.find("-->", i + 4);
      if (end == std::string_view::npos) return malformed;
      i = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const auto end = xml.find("]]>", i + 9);
      if (end == std::string_view::npos) return malformed;
      stack.back().text.append(xml.substr(i + 9, end - i - 9));
      i = end + 3;
    } else if (rest.starts_with("<?")) {
      const auto end = xml.find("?>", i + 2);
      if (end == std::string_view::npos) return malformed;
      i = end + 2;
    } else if (rest.starts_with("<!")) {
      const auto end = construct_end(xml, i + 2);
      if (end == std::string_view::npos) return malformed;
      i = end + 1;
    } else if (rest.starts_with("</")) {
      const auto end = xml.find('>', i + 2);
      if (end == std::string_view::npos) return malformed;
      std::string_view name = xml.substr(i + 2, end - i - 2);
      while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
      if (stack.size() < 2 || name != stack.back().qualified) return malformed;
      Open done = std::move(stack.back());
      stack.pop_back();
      Json value = done.children.empty() ? Json(std::string(trim_unicode_space(done.text))) : std::move(done.children);
      add_child(stack.back().children, done.local, std::move(value));
      i = end + 1;
    } else {
      const auto end = construct_end(xml, i + 1);
      if (end == std::string_view::npos) return malformed;
      std::string_view tag = xml.substr(i + 1, end - i - 1);
      const bool empty_element = tag.ends_with('/');
      if (empty_element) tag.remove_suffix(1);
      std::size_t name_end = 0;
      while (name_end < tag.size() && !is_xml_space(tag[name_end]) && tag[name_end] != '/') ++name_end;
      const std::string_view name = tag.substr(0, name_end);
      if (name.empty()) return malformed;
      seen_element = true;
      if (empty_element) {
        add_child(stack.back().children, local_name(name), Json(""));
      } else {
        // The innermost element becomes a string, so this many elements make
        // as many nested objects as the JSON reader takes, the document's included.
        if (stack.size() > kMaxJsonDepth) return std::unexpected(AwsXmlFault::too_deep);
        stack.push_back(Open{std::string(name), local_name(name), {}, Json::object()});
      }
      i = end + 1;
    }
  }
  if (!seen_element || stack.size() != 1) return malformed;
  return std::move(stack.front().children);
}

Json aws_xml_to_json(std::string_view xml) { return aws_xml_read(xml).value_or(Json()); }

}  // namespace vantrel
