// Sending from a WhatsApp business number: a free text within the 24-hour
// window, or an approved template at any time. WhatsApp's answer only says it
// accepted the message; delivery is never followed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

// "/@phone/" is the business number's Phone number ID, put in by the accounts service.
inline constexpr char kWhatsappMessagesUrl[] = "https://graph.facebook.com/v25.0/@phone/messages";

inline constexpr char kWhatsappNeedsPlus[] = "Write “{}” with + and the country code, such as +90 532 123 45 67.";
inline constexpr char kWhatsappNotANumber[] = "“{}” isn't a phone number.";
inline constexpr char kWhatsappNoTemplate[] = "Name the template to send.";
inline constexpr char kWhatsappBadLanguage[] =
    "“{}” isn't a template language code. Use the one WhatsApp Manager shows, such as en_US or tr.";
inline constexpr char kWhatsappTooManyValues[] = "A template takes at most {} values here.";
inline constexpr char kWhatsappEmptyText[] = "There's nothing to send: the message is empty.";
inline constexpr char kWhatsappTextTooLong[] = "WhatsApp takes at most 4,096 characters in one message.";
inline constexpr char kWhatsappNoAccount[] =
    "Choose a WhatsApp business number in this step's settings, or link one with Sends as.";

inline constexpr std::size_t kWhatsappMaxValues = 20;
inline constexpr std::size_t kWhatsappValueLimit = 1024;
inline constexpr std::size_t kWhatsappTextLimit = 4096;

// "+" and digits, or the sentence for the user.
std::expected<std::string, std::string> whatsapp_phone_number(std::string_view text);
std::expected<std::string, std::string> template_language_code(std::string_view text);
// One body parameter per non-empty line: all "name=value" lines, or all positional.
std::expected<std::vector<Json>, std::string> template_parameters(std::string_view values);
std::optional<std::pair<std::string, std::string>> named_template_value(std::string_view line);

std::expected<StepOutput, StepError> whatsapp_send_template(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> whatsapp_send_text(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> whatsapp_template_problems(const Json& settings);
std::vector<std::string> whatsapp_text_problems(const Json& settings);

}  // namespace vantrel::nodes

namespace vantrel::nodes {
// One of the two sending kinds, with confirm, practice and retries added.
NodeSpec whatsapp_send_spec(std::string id, std::string title, std::string description, std::string icon,
                            Json schema, Json defaults);
}  // namespace vantrel::nodes
