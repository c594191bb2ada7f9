// A Drive comments answer as the comment triggers read it: any JSON turns
// into records without a crash, each with text members where the triggers
// expect text and a link that is the file's own.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "pipelines/nodes/drive/drive.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_json(fuzz::text_of(data, size));
  if (!parsed) return 0;
  static const nodes::ChosenFile doc{"D1", "Plan", "https://docs.google.com/document/d/D1/edit#x",
                                     "application/vnd.google-apps.document"};
  const Json comments = parsed->is_array() ? *parsed : Json::array({*parsed});
  for (const Json& comment : comments) {
    const Json record = nodes::comment_record(doc, comment, nullptr);
    FUZZ_CHECK(record["text"].is_string() && record["author"].is_string() && record["commentId"].is_string());
    FUZZ_CHECK(record["link"].get<std::string>().starts_with("https://docs.google.com/document/d/D1/edit"));
    const Json* replies = comment.is_object() && comment.contains("replies") ? &comment["replies"] : nullptr;
    if (!replies || !replies->is_array()) continue;
    for (const Json& reply : *replies) {
      const Json answer = nodes::comment_record(doc, comment, &reply);
      FUZZ_CHECK(answer["kind"] == "reply" && answer["comment"].is_object());
    }
    (void)nodes::comment_matches_filter(nodes::read_comment_filter(comment), record, "me@example.com");
  }
  return 0;
}
