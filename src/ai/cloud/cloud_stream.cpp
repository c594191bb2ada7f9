/*
 * Turns a provider's streamed answer into common events. Bytes go into an SSE decoder that joins
 * them into lines and gives out whole events; each event's data goes to the provider's reader, and
 * apply_stream_events carries out the result in order. What must last between calls is held by the
 * caller: SseDecoder has the unfinished line and the open event, OpenAiReaderState the refusal
 * text so far. Data that a reader can't parse gives no events instead of an error. After the last
 * chunk, sse_finish brings out an event that no blank line closed.
 */
#include "ai/cloud/cloud_stream.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace vantrel::ai {
namespace {

// Works on a whole line, not on a chunk, so a character split between two chunks has been joined
// again before it is checked.
std::string line_text(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : to_valid_utf8(bytes);
}

// Closes the open event. Its data lines are joined by newlines, so "a" and "b" become one text of
// two lines. An event without data is dropped, and its name goes with it.
void dispatch(SseDecoder& decoder, std::vector<SseEvent>& out) {
  if (!decoder.data_lines.empty()) {
    std::string data = std::move(decoder.data_lines.front());
    for (std::size_t i = 1; i < decoder.data_lines.size(); ++i) data.append("\n").append(decoder.data_lines[i]);
    out.push_back({std::move(data), std::move(decoder.event_name)});
  }
  decoder.data_lines.clear();
  // Moving from an optional leaves it engaged, so without the reset the next event would seem to
  // have a name.
  decoder.event_name.reset();
}

// Expects the line without its ending; an empty one is the blank line that closes an event.
void process_line(SseDecoder& decoder, std::string_view bytes, std::vector<SseEvent>& out) {
  if (bytes.empty()) {
    dispatch(decoder, out);
    return;
  }
  // In SSE a leading colon marks a comment, which servers often send to keep the connection open.
  if (bytes.front() == ':') return;
  const std::string line = line_text(bytes);
  const std::string_view view(line);
  const auto colon = view.find(':');
  // With no colon, substr takes the whole line, so a bare "data" is a data line with an empty
  // value.
  const std::string_view field = view.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = view.substr(colon + 1);
    // One space belongs to the format and any more to the value: after "data:", two spaces and x
    // leave one space and x.
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    decoder.data_lines.emplace_back(value);
  } else if (field == "event") {
    // A second name within one event replaces the first. Fields other than data and event are
    // passed over.
    decoder.event_name = std::string(value);
  }
}

// The member at a path of names, or null when a step is missing or not an object.
const Json* at_path(const Json& value, std::initializer_list<const char*> path) {
  // The result points into the given value and must not outlive it. A JSON null at the end of the
  // path is still found, so callers check the type themselves.
  const Json* here = &value;
  for (const char* name : path) {
    if (!here->is_object()) return nullptr;
    const auto found = here->find(name);
    if (found == here->end()) return nullptr;
    here = &*found;
  }
  return here;
}

std::optional<std::string> text_at(const Json& value, std::initializer_list<const char*> path) {
  const Json* found = at_path(value, path);
  // get would throw on another type; a member of the wrong type counts as missing instead.
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> count_at(const Json& value, std::initializer_list<const char*> path) {
  const Json* found = at_path(value, path);
  return found ? json_u64(*found) : std::nullopt;
}

std::optional<Json> parse_data(std::string_view data) {
  auto parsed = parse_json(data, kCloudEventMaxDepth);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Anthropic reports cached input apart from input_tokens, so the three are added: 10 new, 200
// written to the cache and 3000 read from it give 3210. Without input_tokens the input stays
// unset, and the count from an earlier event is kept.
stream_event::Usage anthropic_usage(const Json* usage) {
  stream_event::Usage read;
  if (!usage) return read;
  if (auto input = count_at(*usage, {"input_tokens"})) {
    std::uint64_t total = *input;
    if (auto created = count_at(*usage, {"cache_creation_input_tokens"})) total += *created;
    if (auto cached = count_at(*usage, {"cache_read_input_tokens"})) total += *cached;
    read.input = total;
  }
  read.output = count_at(*usage, {"output_tokens"});
  return read;
}

stream_event::Usage response_usage(const Json& data) {
  return {count_at(data, {"response", "usage", "input_tokens"}), count_at(data, {"response", "usage", "output_tokens"})};
}

// Nearly every event of an Anthropic answer is one text piece, written by the
// API in a single fixed shape. That shape is read here without building a
// JSON value; anything else (an escape beyond the short ones, another member,
// white space, bytes the full reader would refuse) answers none, and the
// full reader decides.
constexpr std::string_view kTextDeltaHead = R"({"type":"content_block_delta","index":)";
constexpr std::string_view kTextDeltaMiddle = R"(,"delta":{"type":"text_delta","text":")";
constexpr std::string_view kTextDeltaTail = R"("}})";

// The three constants frame the index and the text: head, 0, middle, Hi and tail together give
// back "Hi".
std::optional<std::string> plain_text_delta(std::string_view data) {
  if (!data.starts_with(kTextDeltaHead)) return std::nullopt;
  data.remove_prefix(kTextDeltaHead.size());
  // A JSON integer: no leading zero, and short enough to be one.
  std::size_t digits = 0;
  while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9') ++digits;
  // So 0 and 12 pass, while 01 and a number of ten digits are left to the full reader.
  if (digits == 0 || digits > 9 || (digits > 1 && data[0] == '0')) return std::nullopt;
  data.remove_prefix(digits);
  if (!data.starts_with(kTextDeltaMiddle) || !data.ends_with(kTextDeltaTail)) return std::nullopt;
  data.remove_prefix(kTextDeltaMiddle.size());
  data.remove_suffix(kTextDeltaTail.size());
  std::string text;
  text.reserve(data.size());
  // Notes a byte outside ASCII, so the UTF-8 check at the end runs only for text that has one.
  bool wide = false;
  // Start of the stretch not yet copied. Text between escapes is appended in one piece, not byte
  // by byte.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      wide = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // A bare quote would end the string early, a control byte is refused.
    if (c != '\\' || i + 1 == data.size()) return std::nullopt;
    text.append(data.data() + plain, i - plain);
    char decoded = 0;
    switch (data[i + 1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: return std::nullopt;
    }
    text.push_back(decoded);
    // Steps over both bytes of the escape. In the four bytes a, backslash, n, b the backslash is
    // at 1: "a" is copied, a newline added, i becomes 2 and plain 3, and the loop goes on at b.
    plain = ++i + 1;
  }
  // Copies what follows the last escape, which is the whole text when there was none.
  text.append(data.data() + plain, data.size() - plain);
  if (wide && !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// Chunks may end anywhere. If one ends in "da" and the next starts with "ta: b" and a newline, the
// first leaves "da" in the buffer and the second completes the line "data: b". Events are appended
// to out, and what it already holds stays.
void sse_feed_into(SseDecoder& decoder, std::string_view chunk, std::vector<SseEvent>& out) {
  // Lines complete in the chunk are read in place; only the unfinished tail is kept.
  std::size_t newline = chunk.find('\n');
  if (newline == std::string_view::npos) {
    decoder.buffer.append(chunk);
    return;
  }
  std::size_t start = 0;
  if (!decoder.buffer.empty()) {
    decoder.buffer.append(chunk.substr(0, newline));
    std::string_view line(decoder.buffer);
    // Looked for after the join, because the carriage return may have ended the last chunk and the
    // newline begun this one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    process_line(decoder, line, out);
    // The line is a view into this buffer, so it can be cleared only once process_line is through
    // with it.
    decoder.buffer.clear();
    start = newline + 1;
    newline = chunk.find('\n', start);
  } else {
    // An empty buffer: the first line starts the chunk.
  }
  while (newline != std::string_view::npos) {
    std::string_view line = chunk.substr(start, newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    process_line(decoder, line, out);
    start = newline + 1;
    newline = chunk.find('\n', start);
  }
  // When the chunk ends in a newline, start equals its size; substr then gives an empty piece and
  // the buffer stays empty.
  decoder.buffer.append(chunk.substr(start));
}

std::vector<SseEvent> sse_feed(SseDecoder& decoder, std::string_view chunk) {
  std::vector<SseEvent> out;
  sse_feed_into(decoder, chunk, out);
  return out;
}

// Treats the end of the stream as both the missing newline and the missing blank line, so a last
// "data: x" still gives its event. One event at most can come out: the buffer never holds a
// newline, so the rest is a single line, and only the dispatch below closes an event.
std::optional<SseEvent> sse_finish(SseDecoder& decoder) {
  std::string rest = std::move(decoder.buffer);
  // A moved-from string has no promised content; clearing it leaves the decoder ready for another
  // stream.
  decoder.buffer.clear();
  std::string_view line(rest);
  while (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<SseEvent> out;
  if (!line.empty()) process_line(decoder, line, out);
  dispatch(decoder, out);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

std::vector<StreamEvent> anthropic_stream_events(std::string_view data) {
  std::vector<StreamEvent> events;
  if (auto text = plain_text_delta(data)) {
    events.emplace_back(stream_event::TextDelta{std::move(*text)});
    return events;
  }
  const auto value = parse_data(data);
  if (!value) return events;
  const auto type = text_at(*value, {"type"});
  if (!type) return events;
  if (*type == "message_start") {
    // Without a usage member the pointer is null and both counts stay unset, which changes nothing
    // when applied.
    events.emplace_back(anthropic_usage(at_path(*value, {"message", "usage"})));
  } else if (*type == "message_delta") {
    // The counts go in ahead of a refusal, because apply_stream_events stops there and would lose
    // anything after it.
    events.emplace_back(anthropic_usage(at_path(*value, {"usage"})));
    if (text_at(*value, {"delta", "stop_reason"}) == "refusal") {
      events.emplace_back(stream_event::Refused{
          text_at(*value, {"delta", "stop_details", "explanation"}).value_or("Claude declined to answer this question.")});
    }
  } else if (*type == "message_stop") {
    events.emplace_back(stream_event::Done{});
  } else if (*type == "content_block_delta") {
    if (text_at(*value, {"delta", "type"}) == "text_delta") {
      if (auto text = text_at(*value, {"delta", "text"})) events.emplace_back(stream_event::TextDelta{std::move(*text)});
    }
  } else if (*type == "error") {
    events.emplace_back(stream_event::Failed{text_at(*value, {"error", "message"}).value_or("Claude reported an error")});
  }
  return events;
}

std::vector<StreamEvent> openai_stream_events(std::string_view data, OpenAiReaderState& state) {
  std::vector<StreamEvent> events;
  const auto value = parse_data(data);
  if (!value) return events;
  const auto type = text_at(*value, {"type"});
  if (!type) return events;
  if (*type == "response.output_text.delta") {
    if (auto text = text_at(*value, {"delta"})) events.emplace_back(stream_event::TextDelta{std::move(*text)});
  } else if (*type == "response.refusal.delta") {
    // Collected instead of passed on as answer text, since a refusal is reported once and as a
    // whole.
    if (auto text = text_at(*value, {"delta"})) state.refusal_text += *text;
  } else if (*type == "response.refusal.done") {
    // The complete text in the event is preferred to the collected pieces. The argument of
    // value_or is evaluated either way, so the pieces are emptied even when they aren't used.
    std::string text = text_at(*value, {"refusal"}).value_or(std::exchange(state.refusal_text, {}));
    if (text.empty()) text = "The model declined to answer this question.";
    events.emplace_back(stream_event::Refused{std::move(text)});
  } else if (*type == "response.completed") {
    events.emplace_back(response_usage(*value));
    events.emplace_back(stream_event::Done{});
  } else if (*type == "response.incomplete") {
    events.emplace_back(response_usage(*value));
    if (text_at(*value, {"response", "incomplete_details", "reason"}) == "content_filter") {
      events.emplace_back(stream_event::Refused{"OpenAI's content filter stopped the answer."});
    } else {
      // An answer cut short for another reason, such as the token limit, counts as finished, and
      // the text so far stands.
      events.emplace_back(stream_event::Done{});
    }
  } else if (*type == "response.failed") {
    events.emplace_back(response_usage(*value));
    events.emplace_back(
        stream_event::Failed{text_at(*value, {"response", "error", "message"}).value_or("OpenAI couldn't answer")});
  } else if (*type == "error") {
    // The message is looked for at the top level first, then inside an error object.
    auto text = text_at(*value, {"message"});
    if (!text) text = text_at(*value, {"error", "message"});
    events.emplace_back(stream_event::Failed{text.value_or("OpenAI reported an error")});
  }
  return events;
}

// Gemini's chunks have no type to switch on, and one chunk can carry text, counts and the finish
// together. The order of the checks below is therefore the order of the events.
std::vector<StreamEvent> gemini_stream_events(std::string_view data) {
  std::vector<StreamEvent> events;
  const auto value = parse_data(data);
  if (!value) return events;
  // An error object without a text message doesn't end the reading here; the rest of the chunk is
  // still looked at.
  if (const Json* error = at_path(*value, {"error"}); error && error->is_object()) {
    if (auto message = text_at(*error, {"message"})) {
      events.emplace_back(stream_event::Failed{std::move(*message)});
      return events;
    }
  }
  if (auto reason = text_at(*value, {"promptFeedback", "blockReason"})) {
    events.emplace_back(stream_event::Refused{"Gemini blocked the question (" + *reason + ")."});
    return events;
  }
  const Json* candidates = at_path(*value, {"candidates"});
  // Only the first candidate is read; a missing, empty or non-array list gives null, and the
  // counts below are read all the same.
  const Json* first = candidates && candidates->is_array() && !candidates->empty() ? &(*candidates)[0] : nullptr;
  if (first) {
    if (const Json* parts = at_path(*first, {"content", "parts"}); parts && parts->is_array()) {
      for (const Json& part : *parts) {
        if (!part.is_object()) continue;
        const auto thought = part.find("thought");
        // These parts hold the model's thinking, which is not part of the answer.
        if (thought != part.end() && *thought == true) continue;
        if (auto text = text_at(part, {"text"})) events.emplace_back(stream_event::TextDelta{std::move(*text)});
      }
    }
  }
  if (const Json* meta = at_path(*value, {"usageMetadata"}); meta && meta->is_object()) {
    stream_event::Usage usage;
    usage.input = count_at(*meta, {"promptTokenCount"});
    // Thinking tokens are reported apart and added: 50 for the answer and 120 for thoughts give
    // 170. Without the answer's count the output stays unset, even if thoughts were counted.
    if (auto candidates_count = count_at(*meta, {"candidatesTokenCount"})) {
      usage.output = *candidates_count + count_at(*meta, {"thoughtsTokenCount"}).value_or(0);
    }
    events.emplace_back(usage);
  }
  // Comes after text and counts, because a refusal stops the applying and would cut off whatever
  // followed.
  if (first) {
    if (auto reason = text_at(*first, {"finishReason"})) {
      static constexpr std::string_view kBlocked[] = {"SPII", "SAFETY", "BLOCKLIST", "RECITATION",
                                                      "PROHIBITED_CONTENT"};
      if (std::find(std::begin(kBlocked), std::end(kBlocked), *reason) != std::end(kBlocked)) {
        events.emplace_back(stream_event::Refused{"Gemini stopped the answer (" + *reason + ")."});
      } else {
        events.emplace_back(stream_event::Done{});
      }
    }
  }
  return events;
}

std::vector<StreamEvent> openrouter_stream_events(std::string_view data) {
  std::vector<StreamEvent> events;
  std::string_view trimmed = data;
  while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.back())) trimmed.remove_suffix(1);
  // This end mark isn't JSON, so it must be caught before parsing. It is also the one thing here
  // that gives Done: a normal finish_reason doesn't, so a chunk with the counts can still follow.
  if (trimmed == "[DONE]") {
    events.emplace_back(stream_event::Done{});
    return events;
  }
  const auto value = parse_data(data);
  if (!value) return events;
  if (const Json* error = at_path(*value, {"error"}); error && error->is_object()) {
    if (auto message = text_at(*error, {"message"})) {
      events.emplace_back(stream_event::Failed{std::move(*message)});
      return events;
    }
  }
  const Json* choices = at_path(*value, {"choices"});
  const Json* choice = choices && choices->is_array() && !choices->empty() && (*choices)[0].is_object()
                           ? &(*choices)[0]
                           : nullptr;
  if (choice) {
    // Chunks that carry just a role or a finish often have empty content, and the callback isn't
    // bothered with those.
    if (auto text = text_at(*choice, {"delta", "content"}); text && !text->empty()) {
      events.emplace_back(stream_event::TextDelta{std::move(*text)});
    }
  }
  // Read whether or not there is a choice, since the chunk with the counts may come with an empty
  // choices list.
  if (const Json* usage = at_path(*value, {"usage"}); usage && usage->is_object()) {
    events.emplace_back(stream_event::Usage{count_at(*usage, {"prompt_tokens"}), count_at(*usage, {"completion_tokens"})});
    if (const Json* cost = at_path(*usage, {"cost"}); cost && cost->is_number()) {
      events.emplace_back(stream_event::Cost{cost->get<double>()});
    }
  }
  // After the counts: a filtered answer's chunk carries them too, and the
  // refusal ends the reading.
  if (choice && text_at(*choice, {"finish_reason"}) == "content_filter") {
    events.emplace_back(stream_event::Refused{"The model's provider filtered the answer."});
  }
  return events;
}

std::vector<StreamEvent> provider_stream_events(CloudProvider provider, std::string_view data,
                                                OpenAiReaderState& state) {
  // Only the OpenAI reader uses state, but the caller must pass the same one for the whole stream,
  // or collected refusal text is lost.
  switch (provider) {
    case CloudProvider::anthropic:
      return anthropic_stream_events(data);
    case CloudProvider::openai:
      return openai_stream_events(data, state);
    case CloudProvider::gemini:
      return gemini_stream_events(data);
    case CloudProvider::openrouter:
      return openrouter_stream_events(data);
  }
  return {};
}

// Carries out the events of one chunk in order and says whether to go on. It takes the list by
// value so that texts can be moved out to the callback.
StreamStep apply_stream_events(std::vector<StreamEvent> events, const CloudTextCallback& on_text, SendUsage& usage) {
  StreamGoOn go_on;
  for (StreamEvent& event : events) {
    if (auto* text = std::get_if<stream_event::TextDelta>(&event)) {
      if (on_text) on_text(std::move(text->text));
    } else if (auto* counts = std::get_if<stream_event::Usage>(&event)) {
      // Counts replace earlier ones and aren't added up: outputs of 5 and then 40 leave 40. An
      // unset count keeps what is there.
      if (counts->input) usage.input_tokens = *counts->input;
      if (counts->output) usage.output_tokens = *counts->output;
    } else if (auto* cost = std::get_if<stream_event::Cost>(&event)) {
      usage.reported_cost = cost->usd;
    } else if (std::holds_alternative<stream_event::Done>(event)) {
      // Doesn't return, so events after it in the same list are still applied.
      go_on.done = true;
    } else if (auto* refused = std::get_if<stream_event::Refused>(&event)) {
      // Returns at once: later events in the list are dropped, while text and counts before it
      // have already taken effect.
      return StreamStop{std::move(*refused)};
    } else if (auto* failed = std::get_if<stream_event::Failed>(&event)) {
      return StreamStop{std::move(*failed)};
    }
  }
  return go_on;
}

}  // namespace vantrel::ai
