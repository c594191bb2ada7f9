#include "pipelines/kinds/requests.hpp"

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {

HttpError local_refusal(std::string message) {
  HttpError error;
  error.message = std::move(message);
  error.refused_locally = true;
  return error;
}

HttpError http_problem(std::uint16_t status, std::string message) {
  HttpError error;
  error.status = status;
  error.message = std::move(message);
  return error;
}

std::string unexpected_answer_message(std::string_view service) {
  return std::string(service) + " answered something Vantrel didn't expect.";
}

HttpError unexpected_answer(std::string_view service) { return http_problem(502, unexpected_answer_message(service)); }

std::expected<Json, HttpError> request_json(PipelineHost& host, std::string_view account, HttpRequest request) {
  auto answer = host.send_request(account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->json);
}

std::expected<Json, HttpError> request_json_within(PipelineHost& host, std::string_view account, HttpRequest request,
                                                   std::size_t limit) {
  request.max_answer_bytes = limit;
  auto answer = host.send_request(account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A capped answer comes as its bytes, read here into JSON once.
  if (!answer->json.is_null() || !answer->text) return std::move(answer->json);
  return parse_json(*answer->text).value_or(Json());
}

HttpRequest with_query(HttpRequest request, std::string_view name, std::string_view value) {
  request.query.emplace_back(std::string(name), std::string(value));
  return request;
}

HttpRequest with_header(HttpRequest request, std::string_view name, std::string_view value) {
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

HttpRequest form_post_request(std::string url, const TextPairs& pairs) {
  HttpRequest request;
  request.url = std::move(url);
  request.method = "POST";
  FormBody form;
  for (const auto& [name, value] : pairs) {
    if (!value.empty()) form.pairs.emplace_back(name, value);
  }
  request.body = std::move(form);
  return request;
}

StepError http_error_to_step_error(HttpError error) {
  const std::uint16_t s = error.status;
  const bool retryable =
      !error.refused_locally && !error.may_have_acted && (s == 0 || s == 408 || s == 429 || (s >= 500 && s <= 599));
  return StepError{error.wait, std::move(error.message), retryable};
}

std::expected<std::string, StepError> encode_path_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return std::unexpected(step_problem(kUnsafePathSegment));
  return percent_encode(text);
}

}  // namespace vantrel::nodes
