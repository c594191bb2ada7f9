/*
 * Takes the JSON messages a page sends, runs the command each one names and turns answers into
 * text for the page. IpcRouter::handle checks the message's shape, then the window's permission,
 * then the arguments. Names starting with "plugin:" are served here by serve_toolkit, through the
 * event store, the app and the opener; others go to the commands_ handler along with the answer
 * callback, which may then be used later. answer_message wraps a result as "ok" or "err", and
 * ascii_message rewrites JSON text so that it holds only ASCII.
 */
#include "platform/ipc.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "platform/ascii_message.hpp"
#include "platform/opener.hpp"

namespace vantrel::platform {
namespace {

std::string bad_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A target is {"kind": "Any"}, {"kind": "AnyLabel", "label": ...} or a bare label.
std::expected<std::optional<std::string>, std::string> read_target(const Json& value) {
  // An empty result means no particular label, the same as for "Any".
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  if (value.is_object()) {
    auto kind = value.find("kind");
    if (kind != value.end() && *kind == "Any") return std::optional<std::string>();
    auto label = value.find("label");
    // An "AnyLabel" without a usable label falls through to the error; treating it as no label
    // would send the event to everyone.
    if (kind != value.end() && *kind == "AnyLabel" && label != value.end() && label->is_string()) {
      return std::optional<std::string>(label->get<std::string>());
    }
  }
  return std::unexpected(invalid_type(value, "an event target"));
}

}  // namespace

std::string answer_text(const AnswerValue& value) {
  // Passed on unchecked, so whoever makes a RawJson has to supply one complete JSON value.
  if (const auto* raw = std::get_if<RawJson>(&value)) return raw->text;
  // Handlers' texts may carry bytes from outside; write_json mends invalid
  // UTF-8, so the page always gets valid text.
  return write_json(std::get<Json>(value));
}

std::string answer_message(const CommandAnswer& answer) {
  if (!answer) return write_json(Json{{"err", answer.error()}});
  // The value is already text and is put in as it stands, which spares parsing it again: 5 becomes
  // {"ok":5}.
  return "{\"ok\":" + answer_text(*answer) + "}";
}

// JavaScriptCore keeps a string holding any character past U+00FF at two
// bytes a character, and so are the strings the page's JSON.parse cuts from
// it: one such character in the node registry's answer cost its 0.8 MB twice
// over, in this process and in the page's. Escaped, the text and nearly all
// of its strings stay at one byte a character.
std::string ascii_message(std::string_view json) {
  std::size_t ascii = 0;
  while (ascii < json.size() && static_cast<unsigned char>(json[ascii]) < 0x80) ++ascii;
  // Pure ASCII needs no change, and this is the cheap way out for it.
  if (ascii == json.size()) return std::string(json);
  std::string mended;
  // The loop below reads as many bytes as a lead byte announces, without a bounds check, so the
  // text has to be valid UTF-8 first. `ascii` is still used as an index afterwards, which relies
  // on the mending leaving the ASCII start as it was.
  if (!is_valid_utf8(json)) {
    mended = to_valid_utf8(json);
    json = mended;
  }
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  out.append(json.substr(0, ascii));
  // Writes one UTF-16 unit as a JSON escape. This keeps the meaning because JSON allows characters
  // beyond ASCII only inside strings.
  const auto escape = [&out](std::uint32_t unit) { fmt::format_to(std::back_inserter(out), "\\u{:04x}", unit); };
  for (std::size_t i = ascii; i < json.size();) {
    const auto lead = static_cast<unsigned char>(json[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Valid UTF-8 from here: the lead byte says how many bytes follow.
    const std::size_t more = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
    // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 following bytes, each
    // of which adds 6. For é, 0xc3 0xa9 gives 3, then (3 << 6) | 0x29 = 0xe9.
    std::uint32_t code = lead & (0x3f >> more);
    for (std::size_t k = 1; k <= more; ++k) code = (code << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3f);
    i += more + 1;
    if (code < 0x10000) {
      escape(code);
    } else {
      // JSON escapes hold 16 bits, so larger codes become a surrogate pair: U+1F600 leaves 0xf600,
      // which gives d83d and de00.
      code -= 0x10000;
      escape(0xd800 + (code >> 10));
      escape(0xdc00 + (code & 0x3ff));
    }
  }
  return out;
}

void IpcRouter::handle(std::string_view window, std::string_view message, std::function<void(CommandAnswer)> answer) {
  auto parsed = parse_json(message);
  // The order matters: contains and the lookup by key are reached only once the message is known
  // to be an object.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    answer(std::unexpected(std::string(kBadMessage)));
    return;
  }
  std::string name = (*parsed)["cmd"].get<std::string>();
  // Checked before the arguments are looked at, so a window without permission gets the same
  // refusal whatever it sent along.
  if (!permissions_.allowed(name, window)) {
    answer(std::unexpected(not_allowed_message(name)));
    return;
  }

  std::shared_ptr<const Json> args;
  if (auto it = parsed->find("args"); it != parsed->end() && it->is_object()) {
    args = std::make_shared<const Json>(std::move(*it));
  } else if (auto bytes = parsed->find("bytes"); bytes != parsed->end() && bytes->is_string()) {
    // Only checks that the text decodes. args stays null for such a message, and a command handler
    // has to expect that.
    if (!base64_decode(bytes->get<std::string>())) {
      answer(std::unexpected(std::string(kBadMessage)));
      return;
    }
  } else {
    answer(std::unexpected(std::string(kBadMessage)));
    return;
  }

  if (name.starts_with("plugin:")) {
    static const Json kEmpty = Json::object();
    auto served = serve_toolkit(window, name, args ? *args : kEmpty);
    // An unknown name with this prefix ends here and isn't offered to commands_.
    answer(served ? std::move(*served) : CommandAnswer(std::unexpected(not_found_message(name))));
    return;
  }

  CommandCall call{name, std::move(args), std::string(window), &app_, std::move(answer)};
  // A false return means the command wasn't taken, and the handler must then have left call.answer
  // in place, as it is used here.
  if (!commands_ || !commands_(call)) call.answer(std::unexpected(not_found_message(call.name)));
}

// Serves the built-in commands. No value means the name is unknown, whereas a refusal is an answer
// that holds an error. The small readers at the top each fetch one argument and word its error,
// and every command returns at the first one that fails, before it has changed anything.
std::optional<CommandAnswer> IpcRouter::serve_toolkit(std::string_view window, std::string_view name,
                                                      const Json& args) {
  using Refusal = std::unexpected<std::string>;
  auto text = [&](std::string_view key) -> std::expected<std::string, std::string> {
    auto it = args.find(key);
    if (it == args.end()) return Refusal(bad_args(name, key, fmt::format("missing field `{}`", key)));
    auto value = json_text(*it);
    if (!value) return Refusal(bad_args(name, key, value.error()));
    return value;
  };
  auto event_name = [&]() -> std::expected<std::string, std::string> {
    auto event = text("event");
    if (event && !valid_event_name(*event)) return Refusal(std::string(kBadEventName));
    return event;
  };
  auto listener = [&](std::string_view key) -> std::expected<std::uint64_t, std::string> {
    auto it = args.find(key);
    auto id = it == args.end() ? std::nullopt : json_u64(*it);
    if (!id) return Refusal(bad_args(name, key, "expected a listener number"));
    return *id;
  };
  auto target = [&]() -> std::expected<std::optional<std::string>, std::string> {
    auto it = args.find("target");
    // A missing target counts the same as null: no particular label.
    if (it == args.end()) return std::optional<std::string>();
    auto value = read_target(*it);
    if (!value) return Refusal(bad_args(name, "target", value.error()));
    return value;
  };
  auto payload = [&] {
    auto it = args.find("payload");
    // A missing payload is sent as null, so an event can be emitted without one.
    return it == args.end() ? Json() : *it;
  };

  if (name == "plugin:event|listen") {
    auto event = event_name();
    if (!event) return Refusal(event.error());
    auto to = target();
    if (!to) return Refusal(to.error());
    auto id = listener("handler");
    if (!id) return Refusal(id.error());
    events_.listen(window, *event, std::move(*to), *id);
    // The page's own handler number is returned as the event id, and it is what unlisten expects
    // in "eventId".
    return Json(*id);
  }
  if (name == "plugin:event|unlisten") {
    auto event = event_name();
    if (!event) return Refusal(event.error());
    auto id = listener("eventId");
    if (!id) return Refusal(id.error());
    events_.unlisten(window, *event, *id);
    return Json();
  }
  if (name == "plugin:event|emit") {
    auto event = event_name();
    if (!event) return Refusal(event.error());
    app_.emit(*event, payload());
    return Json();
  }
  if (name == "plugin:event|take") {
    // Payloads are JSON text already: they go into the answer as they stand.
    // A batch that ends in null tells the page that more wait.
    auto taken = events_.take(window);
    // Each event becomes [name, listeners, payload]. Two events with more waiting give
    // [[...],[...],null], and none with more waiting gives [null]; a size above 1 means something
    // already follows the bracket, so a comma is due.
    std::string batch = "[";
    for (const auto& posted : taken.events) {
      if (batch.size() > 1) batch += ',';
      batch += '[' + write_json(Json(posted.event)) + ',' + write_json(Json(posted.listeners)) + ',';
      batch += posted.payload;
      batch += ']';
    }
    if (taken.more) batch += batch.size() > 1 ? ",null" : "null";
    batch += ']';
    return AnswerValue(RawJson{std::move(batch)});
  }
  if (name == "plugin:event|emit_to") {
    auto event = event_name();
    if (!event) return Refusal(event.error());
    auto to = target();
    if (!to) return Refusal(to.error());
    if (*to) {
      app_.emit_to(**to, *event, payload());
    } else {
      app_.emit(*event, payload());
    }
    return Json();
  }
  if (name == "plugin:opener|open_url") {
    auto url = text("url");
    if (!url) return Refusal(url.error());
    // The scope is checked before the address reaches the desktop's opener.
    if (!opener_scope_allows(*url)) return Refusal(std::string(kOutsideOpenerScope));
    if (auto opened = app_.opener().open_url(*url); !opened) return Refusal(opened.error());
    return Json();
  }
  if (name == "plugin:opener|reveal_item_in_dir") {
    auto path = text("path");
    if (!path) return Refusal(path.error());
    // Works on the text alone: "/a/b/../c" becomes "/a/c" without looking at the disk or following
    // links.
    std::filesystem::path item = std::filesystem::path(*path).lexically_normal();
    if (!item.is_absolute()) return Refusal(std::string(kRevealNeedsFullPath));
    // "/a/b/" names the folder b itself.
    if (!item.has_filename() && item != item.root_path()) item = item.parent_path();
    std::error_code ec;
    // symlink_status doesn't follow a link, so a link whose target is gone can still be revealed.
    // Thanks to ec nothing is thrown, and an item whose status can't be read is refused like a
    // missing one.
    if (!std::filesystem::exists(std::filesystem::symlink_status(item, ec))) return Refusal(std::string(kNothingToReveal));
    if (auto shown = app_.opener().reveal_item(item); !shown) return Refusal(shown.error());
    return Json();
  }
  return std::nullopt;
}

}  // namespace vantrel::platform
