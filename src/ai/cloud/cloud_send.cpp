/*
 * Posts a prepared request, decodes the streamed answer while it arrives, and boils each way it
 * can end down to one CloudError or none. In stream_cloud_answer the chunk callback checks the
 * limits, feeds the decoder and passes text on; what it finds is kept in shared locals. After the
 * send returns, those locals and the transport's result settle the outcome. An error set during
 * the stream takes precedence over the transport's, since stopping the transfer makes the send
 * itself fail too. Credentials are masked last, whatever the error's source.
 */
#include "ai/cloud/cloud_send.hpp"

#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace vantrel::ai {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  // The search resumes behind the inserted mask, so a secret that matches part of the mask can't
  // loop for ever.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::strlen(kCredentialMask))) {
    text.replace(at, secret.size(), kCredentialMask);
  }
}

std::optional<std::string> message_text(const Json& value) {
  if (value.is_object()) {
    // The nested error.message wins over a top-level "message"; when "error" is not an object, the
    // top level is still tried.
    if (auto error = value.find("error"); error != value.end() && error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        return message->get<std::string>();
      }
    }
    if (auto message = value.find("message"); message != value.end() && message->is_string()) {
      return message->get<std::string>();
    }
  }
  return std::nullopt;
}

bool key_reported_invalid(const Json& value) {
  if (!value.is_object()) return false;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return false;
  const auto details = error->find("details");
  if (details == error->end() || !details->is_array()) return false;
  // A 400 alone doesn't tell a bad key from a bad request, so the structured reason in the details
  // decides.
  for (const Json& detail : *details) {
    if (!detail.is_object()) continue;
    const auto reason = detail.find("reason");
    if (reason != detail.end() && *reason == "API_KEY_INVALID") return true;
  }
  return false;
}

bool successful(int status) { return status >= 200 && status <= 299; }

}  // namespace

CloudError cloud_error_from(const OllamaError& error) {
  // Converts by number, so the first five CloudErrorKind values must stay in the order of
  // OllamaErrorKind. fmt_cloud_error casts back the same way.
  return {static_cast<CloudErrorKind>(static_cast<int>(error.kind)), error.text};
}

std::string fmt_cloud_error(const CloudError& error) {
  switch (error.kind) {
    case CloudErrorKind::unreachable:
    case CloudErrorKind::busy:
    case CloudErrorKind::model_not_found:
    case CloudErrorKind::stopped:
      return fmt_ollama_error({static_cast<OllamaErrorKind>(static_cast<int>(error.kind)), error.text});
    case CloudErrorKind::other:
    case CloudErrorKind::refused:
    case CloudErrorKind::limit:
      return error.text;
    case CloudErrorKind::auth:
      return "the API key was rejected (" + error.text + ")";
    case CloudErrorKind::rate_limited:
      return "rate limited: " + error.text;
  }
  return error.text;
}

std::string_view cloud_error_kind_name(CloudErrorKind kind) {
  switch (kind) {
    case CloudErrorKind::unreachable:
      return "unreachable";
    case CloudErrorKind::busy:
    case CloudErrorKind::other:
    case CloudErrorKind::limit:
      return "failed";
    case CloudErrorKind::model_not_found:
      return "modelMissing";
    case CloudErrorKind::stopped:
      return "cancelled";
    case CloudErrorKind::refused:
      return "refused";
    case CloudErrorKind::auth:
      return "auth";
    case CloudErrorKind::rate_limited:
      return "rateLimited";
  }
  return "failed";
}

CloudError classify_error_response(std::uint16_t status, std::string_view body) {
  Json value = parse_json(body).value_or(Json(nullptr));
  // Some error bodies are a list; its first element is used. A body that isn't JSON becomes null
  // and yields the bare status, such as "HTTP 502", while [{"error":{"message":"quota"}}] with 429
  // gives rate_limited and "quota".
  if (value.is_array()) value = value.empty() ? Json(nullptr) : Json(value[0]);
  std::string message = message_text(value).value_or("HTTP " + std::to_string(status));
  switch (status) {
    case 401:
    case 403:
      return {CloudErrorKind::auth, std::move(message)};
    case 400:
      return {key_reported_invalid(value) ? CloudErrorKind::auth : CloudErrorKind::other, std::move(message)};
    case 404:
      return {CloudErrorKind::model_not_found, std::move(message)};
    case 429:
      return {CloudErrorKind::rate_limited, std::move(message)};
    default:
      return {CloudErrorKind::other, std::move(message)};
  }
}

std::string mask_credentials(std::string text, const HttpHeaders& credential) {
  for (const auto& [name, value] : credential) {
    replace_all(text, value);
    // The server may echo the token without its scheme, so for "Bearer abc" both the whole value
    // and "abc" are masked. More than 7 characters are required so that an empty token is not
    // searched for.
    if (value.size() > 7 && ascii_iequals(std::string_view(value).substr(0, 7), "bearer ")) {
      replace_all(text, std::string_view(value).substr(7));
    }
  }
  return text;
}

CloudSendOutcome stream_cloud_answer(const HttpClient& http, const CloudRequest& request,
                                     const HttpHeaders& credential, const std::atomic<bool>* cancel,
                                     const CloudTextCallback& on_text, std::chrono::milliseconds idle_limit,
                                     const CloudStreamLimits& limits) {
  CloudSendOutcome outcome;
  const auto started = std::chrono::steady_clock::now();
  const auto over_time = [&] { return std::chrono::steady_clock::now() - started >= limits.time; };
  const auto limit_error = [&](const char* sentence) {
    return CloudError{CloudErrorKind::limit, fmt::format(fmt::runtime(sentence), request.company)};
  };
  std::size_t stream_bytes = 0;
  std::size_t answer_bytes = 0;
  bool answer_full = false;
  // Text past the bound is not handed on, and the stream stops at the next chunk.
  const CloudTextCallback bounded_text = [&](std::string piece) {
    if (answer_full) return;
    // Compared by subtraction, which can't wrap because answer_bytes never passes the limit. A
    // piece that doesn't fit is dropped whole: with 10 bytes left, an 11-byte piece hands on
    // nothing and sets answer_full.
    if (piece.size() > limits.answer_bytes - answer_bytes) {
      answer_full = true;
      return;
    }
    answer_bytes += piece.size();
    on_text(std::move(piece));
  };
  HttpRequest post;
  post.method = "POST";
  post.url = request.url;
  // The credential joins the headers here, in the outgoing copy; `request` itself stays without
  // it.
  post.headers = credential;
  bool has_type = false;
  for (const auto& pair : request.headers) {
    has_type = has_type || ascii_iequals(pair.first, "content-type");
    post.headers.push_back(pair);
  }
  if (!has_type) post.headers.emplace_back("Content-Type", "application/json");
  post.body = write_json(request.body);
  post.cancel = cancel;
  post.idle_timeout = idle_limit;
  // A backstop: the chunks check the time themselves.
  post.timeout = limits.time + std::chrono::seconds(1);

  SseDecoder decoder;
  OpenAiReaderState reader;
  std::vector<SseEvent> events;
  bool finished = false;
  int status = 0;
  std::string error_body;
  bool error_body_cut = false;

  // Applies the decoded events in order and returns false once one of them ends the answer with a
  // refusal or failure, leaving the error in the outcome. Used by the chunk callback and once more
  // after the stream's end; `reader` carries the provider's state from one event to the next.
  auto read_events = [&]() -> bool {
    for (SseEvent& event : events) {
      const StreamStep step =
          apply_stream_events(provider_stream_events(request.provider, event.data, reader), bounded_text, outcome.usage);
      if (const auto* stop = std::get_if<StreamStop>(&step)) {
        if (const auto* refused = std::get_if<stream_event::Refused>(stop)) {
          outcome.error = CloudError{CloudErrorKind::refused, refused->text};
        } else {
          outcome.error = CloudError{CloudErrorKind::other, std::get<stream_event::Failed>(*stop).text};
        }
        return false;
      }
      finished = finished || std::get<StreamGoOn>(step).done;
    }
    events.clear();
    return true;
  };

  post.on_chunk = [&](int chunk_status, const HttpHeaders&, std::string_view chunk) {
    // Kept outside the callback because a failed send returns no response; a nonzero value later
    // shows that the answer had begun.
    status = chunk_status;
    stream_bytes += chunk.size();
    if (over_time()) {
      outcome.error = limit_error(kCloudAnswerTooSlow);
      return false;
    }
    if (stream_bytes > limits.stream_bytes) {
      outcome.error = limit_error(kCloudStreamTooLong);
      return false;
    }
    if (!successful(chunk_status)) {
      // Error pages are collected up to the bound, not decoded as events. With 6 bytes of room, a
      // 10-byte chunk adds 6 and stops the transfer; stopping as soon as the room is used up keeps
      // this subtraction from wrapping.
      const std::size_t room = kCloudErrorBodyMaxBytes - error_body.size();
      error_body.append(chunk.substr(0, room));
      error_body_cut = chunk.size() >= room;
      return !error_body_cut;
    }
    sse_feed_into(decoder, chunk, events);
    if (!read_events()) return false;
    if (answer_full) {
      outcome.error = limit_error(kCloudAnswerTooLong);
      return false;
    }
    // Counts what the decoder still holds for an unfinished event, so an event that never ends
    // can't grow memory up to the larger stream limit.
    std::size_t pending = decoder.buffer.size();
    for (const std::string& line : decoder.data_lines) pending += line.size();
    if (pending > kCloudLineMaxBytes) {
      outcome.error = CloudError{CloudErrorKind::other, kCloudLineTooLong};
      return false;
    }
    return true;
  };

  auto sent = http.send(post);
  if (!outcome.error) {
    if (sent && !successful(sent->status)) {
      // Cutting at a byte count can split a character, so the body is made valid UTF-8 before it
      // is parsed.
      outcome.error = classify_error_response(static_cast<std::uint16_t>(sent->status), to_valid_utf8(error_body));
    } else if (!sent && error_body_cut) {
      // The transfer was stopped here on purpose with the error page full, so the saved status is
      // classified instead of the transport's failure.
      outcome.error = classify_error_response(static_cast<std::uint16_t>(status), to_valid_utf8(error_body));
    } else if (!sent) {
      const HttpFailure& failure = sent.error();
      // Counts as the user's stop only when the caller's own flag is set.
      if (failure.kind == HttpFailureKind::cancelled && cancel && cancel->load()) {
        outcome.error = CloudError{CloudErrorKind::stopped, {}};
      } else if (failure.kind == HttpFailureKind::timeout && over_time()) {
        outcome.error = limit_error(kCloudAnswerTooSlow);
      } else if (status != 0 || (failure.kind == HttpFailureKind::timeout && !failure.before_connect)) {
        // The answer had begun, or the provider went quiet after the connection was made.
        outcome.error = CloudError{CloudErrorKind::other, failure.message};
      } else {
        // Nothing had come back, so this is treated as a connection problem.
        outcome.error = cloud_error_from(describe_http_error(failure));
      }
    } else {
      // The stream may end with an event still held in the decoder; it is read before judging
      // whether the provider's end signal came. Without that signal, even a successful status
      // counts as unfinished.
      if (auto last = sse_finish(decoder)) events.push_back(std::move(*last));
      if (read_events() && !finished) outcome.error = CloudError{CloudErrorKind::other, kCloudAnswerUnfinished};
      // Checked last because that final event may be the one that overflows, with no further chunk
      // to notice it.
      if (answer_full) outcome.error = limit_error(kCloudAnswerTooLong);
    }
  }
  if (outcome.error) {
    outcome.error->text = mask_credentials(std::move(outcome.error->text), credential);
  }
  return outcome;
}

}  // namespace vantrel::ai
