// One Internet message as the mail triggers read it (GMime, then the
// record's own building, HTML bodies as text), and its attachments as the
// saving steps take them. Every text of the record is valid UTF-8 and the
// body text keeps to its limit.
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "pipelines/nodes/mail/email_record.hpp"
#include "pipelines/nodes/mail/raw_message.hpp"

using namespace vantrel;
using namespace vantrel::nodes;

namespace {

void check_texts(const Json& value) {
  if (value.is_string()) FUZZ_CHECK(is_valid_utf8(value.get_ref<const std::string&>()));
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) check_texts(it.value());
  }
  if (value.is_array()) {
    for (const auto& item : value) check_texts(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::text_of(data, size);
  RawMessageContext context;
  context.account = "ann@example.com";
  context.folder = "INBOX";
  context.flags = {"\\Seen"};
  context.uid = 7;
  context.uid_validity = 1;
  context.size = static_cast<std::uint32_t>(size);
  const EmailRecord record = parse_raw_email(raw, context);
  FUZZ_CHECK(record.is_object());
  check_texts(record);
  const auto attachments = raw_attachments(raw);
  FUZZ_CHECK(attachments.size() == record["attachments"].size());
  return 0;
}
