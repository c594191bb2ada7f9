// The readers of the WhatsApp, Instagram and X steps' texts: the input as a
// phone number, template values, a Graph API time, a direct message to
// split and a post to count. No part may pass 1,000 bytes or cut a character.
#include "fuzz_support.hpp"
#include "base/text.hpp"
#include "pipelines/nodes/instagram/instagram_replies.hpp"
#include "pipelines/nodes/instagram/instagram_trigger.hpp"
#include "pipelines/nodes/whatsapp/whatsapp_send.hpp"
#include "pipelines/nodes/x/x_text.hpp"

using namespace vantrel;
using namespace vantrel::nodes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  if (auto number = whatsapp_phone_number(text)) {
    FUZZ_CHECK(number->size() >= 8 && number->size() <= 16 && number->front() == '+');
  }
  if (auto parameters = template_parameters(text)) {
    FUZZ_CHECK(parameters->size() <= kWhatsappMaxValues);
    for (const auto& parameter : *parameters) FUZZ_CHECK(parameter.at("text").is_string());
  }
  (void)instagram_time_ms(Json(std::string(text)));

  if (is_valid_utf8(text)) {
    const auto parts = split_instagram_message(text);
    std::string joined;
    for (const auto& part : parts) {
      FUZZ_CHECK(part.size() <= kInstagramPartBytes);
      FUZZ_CHECK(is_valid_utf8(part));
      joined += part;
    }
    FUZZ_CHECK(joined == text);
    const auto problem = check_x_length(text);
    if (!problem) FUZZ_CHECK(x_weighted_length(text) <= kXMaxWeight);
  }
  return 0;
}
