// An answer of the local AI server as the client reads it: the first line
// names the call ("tags", "show" or "chat") and the HTTP status, the rest is
// the body.
#include <charconv>

#include "fuzz_support.hpp"
#include "ai/ollama_client.hpp"

using namespace vantrel;
using namespace vantrel::ai;

namespace {

template <typename Read>
void check_failure(const Read& read, int status) {
  if (read) return;
  const OllamaError& error = read.error();
  // A failed status is the server's own word (or its status line); a body
  // that doesn't read is always named as such.
  if (status == 404) FUZZ_CHECK(error.kind == OllamaErrorKind::model_not_found);
  else FUZZ_CHECK(error.kind == OllamaErrorKind::other);
  if (status >= 200 && status <= 299 && error.text.starts_with("unexpected response: ")) {
    FUZZ_CHECK(error.text.size() > std::string_view("unexpected response: ").size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [head, body] = fuzz::split_at(fuzz::text_of(data, size), '\n');
  const auto [call, status_text] = fuzz::split_at(head, ' ');
  int status = 200;
  std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
  if (call == "tags") {
    auto tags = read_tags_answer(status, body);
    check_failure(tags, status);
    if (tags) {
      for (const auto& model : tags->models) FUZZ_CHECK(model.name.size() <= body.size());
    }
  } else if (call == "show") {
    check_failure(read_show_answer(status, body), status);
  } else {
    auto text = read_chat_answer(status, body);
    check_failure(text, status);
    if (text) FUZZ_CHECK(text->size() <= body.size());
  }
  return 0;
}
