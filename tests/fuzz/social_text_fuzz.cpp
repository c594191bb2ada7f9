// The readers of the WhatsApp, Instagram and X steps' texts: the input as a
// phone number, template values, a Graph API time, a direct message to
// split and a post to count. No part may pass 1,000 bytes or cut a character.
#include <algorithm>

#include "fuzz_support.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/nodes/instagram/instagram_replies.hpp"
#include "pipelines/nodes/instagram/instagram_trigger.hpp"
#include "pipelines/nodes/whatsapp/whatsapp_send.hpp"
#include "pipelines/nodes/x/x_text.hpp"

using namespace vantrel;
using namespace vantrel::nodes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const bool utf8 = is_valid_utf8(text);

  if (auto number = whatsapp_phone_number(text)) {
    FUZZ_CHECK(number->size() >= 8 && number->size() <= 16 && number->front() == '+');
    FUZZ_CHECK(std::all_of(number->begin() + 1, number->end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
  if (auto parameters = template_parameters(text)) {
    FUZZ_CHECK(parameters->size() <= kWhatsappMaxValues);
    // One form for all: Meta refuses named and positional values mixed.
    const bool named = !parameters->empty() && parameters->front().contains("parameter_name");
    for (const auto& parameter : *parameters) {
      FUZZ_CHECK(parameter.at("text").is_string());
      FUZZ_CHECK(parameter.contains("parameter_name") == named);
      if (utf8) FUZZ_CHECK(is_valid_utf8(parameter.at("text").get_ref<const std::string&>()));
    }
  }
  (void)instagram_time_ms(Json(std::string(text)));
  if (auto value = parse_json(text)) (void)instagram_time_ms(*value);

  // Any bytes: parts stay within the limit and give back the whole text.
  const auto parts = split_instagram_message(text);
  FUZZ_CHECK(!parts.empty());
  std::string joined;
  for (const auto& part : parts) {
    FUZZ_CHECK(part.size() <= kInstagramPartBytes);
    FUZZ_CHECK(parts.size() == 1 || !part.empty());
    // UTF-8 in, UTF-8 out: no part ends or starts inside a character.
    if (utf8) FUZZ_CHECK(is_valid_utf8(part));
    joined += part;
  }
  FUZZ_CHECK(joined == text);

  if (utf8) {
    const auto problem = check_x_length(text);
    if (!problem) FUZZ_CHECK(x_weighted_length(text) <= kXMaxWeight && !trim_unicode_space(text).empty());
    const std::string price = x_post_price(text);
    FUZZ_CHECK(price == kXPlainPrice || price == kXLinkPrice);
  }
  return 0;
}
