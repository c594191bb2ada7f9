/*
 * Turns a step's settings and input into one POST to WhatsApp's messages address, either as an
 * approved template or as plain text. Both runs take the same path: fill in fields, check the
 * result, require an account, pass the confirm or practice gate, check again what the gate hands
 * back, then send. The second check matters because the data can be edited during approval. The
 * parsing helpers return plain sentences as errors, and the run functions wrap them as step
 * errors. No state is kept between runs.
 */
#include "pipelines/nodes/whatsapp/whatsapp_send.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/kit/gated_action.hpp"

namespace vantrel::nodes {
namespace {
namespace wa_send {

// Compares ranges directly instead of using std::isalpha, which depends on the locale and is
// undefined for negative char values. Bytes of letters outside ASCII, such as ü in UTF-8,
// therefore don't count as letters.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return render_template(member_text(settings, key), input);
}

StepError problem(std::string message) { return step_problem(std::move(message)); }

// The answer's first element of `array`'s `member`, null when any of it is missing.
Json first_member(const Json& answer, std::string_view array, std::string_view member) {
  const Json* list = find_member(answer, array);
  // The empty check has to come before front(), which is undefined on an empty array.
  if (!list || !list->is_array() || list->empty()) return Json();
  const Json* value = find_member(list->front(), member);
  return value ? *value : Json();
}

// Last step of both runs. The body must already hold to, and context.account must be set, because
// it is dereferenced here without a check; both callers test it before the gate.
std::expected<StepOutput, StepError> send(RunContext& context, const Json& input, Json body) {
  // The number as it went out, not as it was typed in Approvals.
  Json to = body["to"];
  HttpRequest request;
  request.method = "POST";
  request.url = kWhatsappMessagesUrl;
  // The body is given away here, which is why the number was copied out first.
  request.body = JsonBody{std::move(body)};
  auto answer = request_json(*context.host, *context.account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  Json output = output_with_input(input);
  // An id missing from the answer becomes null instead of an error. By now WhatsApp has accepted
  // the message, and a failed step would make it look unsent.
  output["sent"] = {{"to", std::move(to)},
                    {"messageId", first_member(*answer, "messages", "id")},
                    {"waId", first_member(*answer, "contacts", "wa_id")},
                    {"accepted", true}};
  return StepOutput{StepOutput::Output{std::move(output)}};
}

Json message_body(const std::string& to) {
  return {{"messaging_product", "whatsapp"}, {"recipient_type", "individual"}, {"to", to}};
}

// Template settings after checking: the number without separators, the name trimmed and not empty,
// the language code well formed, and one JSON parameter per value.
struct TemplateParts {
  std::string to;
  std::string name;
  std::string language;
  std::vector<Json> parameters;
};

// Checks number, name, language and values in that order and stops at the first problem, so the
// user sees one sentence at a time. It runs once on the filled-in settings and once on the
// approved data, which keeps both under the same rules.
std::expected<TemplateParts, StepError> checked_template(std::string_view to, std::string_view name,
                                                         std::string_view language, std::string_view values) {
  TemplateParts parts;
  auto number = whatsapp_phone_number(to);
  if (!number) return std::unexpected(problem(std::move(number.error())));
  parts.to = std::move(*number);
  parts.name = std::string(trim_unicode_space(name));
  if (parts.name.empty()) return std::unexpected(problem(kWhatsappNoTemplate));
  auto code = template_language_code(language);
  if (!code) return std::unexpected(problem(std::move(code.error())));
  parts.language = std::move(*code);
  auto parameters = template_parameters(values);
  if (!parameters) return std::unexpected(problem(std::move(parameters.error())));
  parts.parameters = std::move(*parameters);
  return parts;
}

}  // namespace wa_send
}  // namespace

// Drops spaces, brackets, hyphens and dots, then wants a plus followed by digits only. “+90 (532)
// 123-45.67” becomes “+905321234567”, while “+90/532 1234567” is refused because the slash stays
// in.
std::expected<std::string, std::string> whatsapp_phone_number(std::string_view text) {
  const std::string trimmed(trim_unicode_space(text));
  std::string number;
  for (char c : trimmed) {
    if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') continue;
    number.push_back(c);
  }
  // Testing for empty first keeps front() off an empty string, and the plus found here is what
  // lets the digit check start at the second character.
  if (number.empty() || number.front() != '+') return std::unexpected(fmt::format(kWhatsappNeedsPlus, trimmed));
  const bool digits = std::all_of(number.begin() + 1, number.end(), wa_send::is_digit);
  // The size includes the plus, so 8 to 16 characters means 7 to 15 digits: “+1234567” passes and
  // “+123456” doesn't.
  if (number.size() < 8 || number.size() > 16 || !digits) {
    return std::unexpected(fmt::format(kWhatsappNotANumber, trimmed));
  }
  return number;
}

// Checks the shape only, not whether the template exists in that language. “tr” and “en_US” pass;
// “EN” fails on its capitals and “pt-BR” on its hyphen. Nothing is corrected, so the code goes out
// as typed apart from the trimming.
std::expected<std::string, std::string> template_language_code(std::string_view text) {
  const std::string code(trim_unicode_space(text));
  const bool shape = code.size() >= 2 && code.size() <= 7 &&
                     std::all_of(code.begin(), code.end(), [](char c) { return wa_send::is_ascii_letter(c) || c == '_'; });
  if (shape && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z') return code;
  return std::unexpected(fmt::format(kWhatsappBadLanguage, code));
}

// Splits at the first equals sign, so “order_id=A=7” gives order_id and “A=7”. The name may hold
// lowercase letters, digits and underscores but can't start with a digit; “Name=Ada” and “1=Ada”
// therefore aren't named values. The value comes back untrimmed and may be empty.
std::optional<std::pair<std::string, std::string>> named_template_value(std::string_view line) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string name(trim_unicode_space(line.substr(0, equals)));
  if (name.empty() || wa_send::is_digit(name.front())) return std::nullopt;
  const bool word = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || wa_send::is_digit(c) || c == '_';
  });
  if (!word) return std::nullopt;
  return std::pair{name, std::string(line.substr(equals + 1))};
}

std::expected<std::vector<Json>, std::string> template_parameters(std::string_view values) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A start equal to the size is still valid for substr and yields an empty line, which is
  // skipped. This covers both empty text and text that ends in a newline.
  while (start <= values.size()) {
    auto end = values.find('\n', start);
    std::string_view line = values.substr(start, end == std::string_view::npos ? values.npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (!line.empty()) {
      // Checked before adding, so 20 values are accepted and the 21st non-empty line fails. Blank
      // lines neither count nor hold a position: “Ada”, a blank line and “7” give values one and
      // two.
      if (lines.size() == kWhatsappMaxValues) {
        return std::unexpected(fmt::format(kWhatsappTooManyValues, kWhatsappMaxValues));
      }
      lines.emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The lines count as named only if each of them parses. With “name=Ada” and “42” both are
  // positional, and the first is sent whole as “name=Ada”. The empty test is needed because all_of
  // is true for an empty list.
  const bool named =
      !lines.empty() && std::all_of(lines.begin(), lines.end(), [](const auto& l) { return named_template_value(l); });
  std::vector<Json> parameters;
  for (const auto& line : lines) {
    Json parameter = {{"type", "text"}};
    if (named) {
      // Dereferencing relies on named, which is true only when every line has parsed.
      auto [name, value] = *named_template_value(line);
      parameter["parameter_name"] = name;
      parameter["text"] = truncate_with_ellipsis(trim_unicode_space(value), kWhatsappValueLimit);
    } else {
      parameter["text"] = truncate_with_ellipsis(line, kWhatsappValueLimit);
    }
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

std::expected<StepOutput, StepError> whatsapp_send_template(RunContext& context, const Json& settings,
                                                            const Json& input) {
  using namespace wa_send;
  const std::string values = rendered(settings, "values", input);
  // Unlike the other three, language is read as it stands, so fields in it aren't filled in.
  auto parts = checked_template(rendered(settings, "to", input), rendered(settings, "template", input),
                                member_text(settings, "language"), values);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::string description = fmt::format("WhatsApp template “{}” to {}", parts->name, parts->to);
  Json would_do = {{"to", parts->to}, {"template", parts->name}, {"language", parts->language}, {"values", values}};
  // Tested before the gate, so nobody is asked to approve a message that has no number to go out
  // from. Practice mode needs an account too for the same reason.
  if (!context.account) return std::unexpected(problem(kWhatsappNoAccount));

  auto gate = confirm_or_practice(context, settings, true, "Send this WhatsApp template message? Meta may charge for it.",
                                  std::move(description), std::move(would_do));
  // A Stop already carries the step's result and is returned as it is. Only a GoAhead reaches the
  // request, and its data is read in place, so gate must outlive confirmed.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const Json& confirmed = std::get<ConfirmOutcome::GoAhead>(gate.value).data;
  // These keys must match the ones in would_do. Values travels through the gate as text and is
  // split into parameters again here, so edited lines take effect.
  auto final_parts = checked_template(member_text(confirmed, "to"), member_text(confirmed, "template"),
                                      member_text(confirmed, "language"), member_text(confirmed, "values"));
  if (!final_parts) return std::unexpected(std::move(final_parts.error()));

  Json template_object = {{"name", final_parts->name}, {"language", {{"code", final_parts->language}}}};
  // A template without values is sent with no components at all. Json::array makes sure the single
  // body component is wrapped in a list.
  if (!final_parts->parameters.empty()) {
    template_object["components"] = Json::array({{{"type", "body"}, {"parameters", final_parts->parameters}}});
  }
  Json body = message_body(final_parts->to);
  body["type"] = "template";
  body["template"] = std::move(template_object);
  return send(context, input, std::move(body));
}

std::expected<StepOutput, StepError> whatsapp_send_text(RunContext& context, const Json& settings, const Json& input) {
  using namespace wa_send;
  auto to = whatsapp_phone_number(rendered(settings, "to", input));
  if (!to) return std::unexpected(problem(std::move(to.error())));
  const std::string text = rendered(settings, "text", input);
  // Trimming is only for this test; the text goes out with its own spaces and line breaks.
  if (trim_unicode_space(text).empty()) return std::unexpected(problem(kWhatsappEmptyText));
  // Nobody is asked to approve a message WhatsApp would refuse.
  if (more_scalars_than(text, kWhatsappTextLimit)) return std::unexpected(problem(kWhatsappTextTooLong));
  // Taken from the settings and not shown to the gate, so editing the approval can't change it.
  const bool preview = bool_member(settings, "preview").value_or(false);
  std::string description = fmt::format("WhatsApp message to {}: “{}”", *to, truncate_with_ellipsis(text, 200));
  if (!context.account) return std::unexpected(problem(kWhatsappNoAccount));

  auto gate = confirm_or_practice(context, settings, true, "Send this WhatsApp message?", std::move(description),
                                  Json{{"to", *to}, {"text", text}});
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);
  const Json& confirmed = std::get<ConfirmOutcome::GoAhead>(gate.value).data;
  // Number, emptiness and length are tested again, since the approved data may differ from what
  // was checked above.
  auto final_to = whatsapp_phone_number(member_text(confirmed, "to"));
  if (!final_to) return std::unexpected(problem(std::move(final_to.error())));
  const std::string final_text = member_text(confirmed, "text");
  if (trim_unicode_space(final_text).empty()) return std::unexpected(problem(kWhatsappEmptyText));
  if (more_scalars_than(final_text, kWhatsappTextLimit)) return std::unexpected(problem(kWhatsappTextTooLong));

  Json body = message_body(*final_to);
  body["type"] = "text";
  body["text"] = {{"body", final_text}, {"preview_url", preview}};
  return send(context, input, std::move(body));
}

// Looks only for empty settings; an empty language is caught when the step runs.
std::vector<std::string> whatsapp_template_problems(const Json& settings) {
  return empty_setting_problems(settings, {{"to", "To"}, {"template", "Template"}});
}

std::vector<std::string> whatsapp_text_problems(const Json& settings) {
  return empty_setting_problems(settings, {{"to", "To"}, {"text", "Message"}});
}

}  // namespace vantrel::nodes
