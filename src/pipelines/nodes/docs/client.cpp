/*
 * Reads the text of a Google Doc and adds text to its end, as two step runs. Both need an account
 * and pick their doc through choose_doc; only reading may fall back to the file named by the
 * input. Reading fetches the document and flattens its nested content to plain text, with
 * doc_content_text and table_text calling each other for tables inside tables. Appending fills in
 * a template, goes through confirmation, and sends only the text that comes back from it.
 */
#include "pipelines/nodes/docs/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/ai/material.hpp"
#include "pipelines/nodes/docs/docs_kinds.hpp"

namespace vantrel::nodes {
namespace {

Json doc_member_or_null(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value ? *value : Json();
}

const Json* member_path(const Json& object, std::string_view first, std::string_view second) {
  const Json* outer = find_member(object, first);
  return outer ? find_member(*outer, second) : nullptr;
}

// Elements without a text run, or whose content isn't text, add nothing.
void paragraph_text(const Json& paragraph_elements, std::string& text) {
  for (const auto& element : paragraph_elements) {
    if (const Json* content = member_path(element, "textRun", "content"); content && content->is_string()) {
      text += content->get_ref<const std::string&>();
    }
  }
}

// Each cell ends with a tab and each row with a newline, so cells reading A and B give A, tab, B,
// tab, newline, besides any line breaks in the cells' own text. A row without a cell list still
// gives its newline.
void table_text(const Json& rows, std::string& text) {
  for (const auto& row : rows) {
    if (const Json* cells = find_member(row, "tableCells"); cells && cells->is_array()) {
      for (const auto& cell : *cells) {
        if (const Json* content = find_member(cell, "content")) doc_content_text(*content, text);
        text += '\t';
      }
    }
    text += '\n';
  }
}

}  // namespace

// A doc chosen in the settings wins over the input. The two error texts differ because only one
// caller can be helped by a trigger.
std::expected<ChosenFile, StepError> choose_doc(const Json& settings, const Json& input, bool may_use_input) {
  auto files = chosen_files(settings);
  if (!files.empty()) return std::move(files.front());
  if (!may_use_input) return std::unexpected(step_problem(kChooseTheDoc));
  const Json* mime = find_member(input, "mimeType");
  const Json* file_id = find_member(input, "fileId");
  // The input's file counts only when its type is exactly a Google Doc, so another kind of file
  // isn't sent to the Docs service.
  if (mime && *mime == kGoogleDocMimeType && file_id && file_id->is_string()) {
    Json entry{{"id", *file_id},
               {"name", doc_member_or_null(input, "fileName")},
               {"url", doc_member_or_null(input, "fileUrl")},
               {"mimeType", kGoogleDocMimeType}};
    // Wrapped in the shape of the settings so that chosen_files reads it by the same rules as a
    // picked file.
    const Json from_input{{"files", Json::array({std::move(entry)})}};
    files = chosen_files(from_input);
    if (!files.empty()) return std::move(files.front());
  }
  return std::unexpected(step_problem(kChooseTheDocOrTrigger));
}

// fallback_name stands in when the answer has no text title, and names the file in a request
// error. A document without body content gives empty text, not an error.
std::expected<DocText, StepError> fetch_doc_text(PipelineHost& host, std::string_view account,
                                                 std::string_view doc_id, std::string_view fallback_name) {
  HttpRequest request;
  request.url = fmt::format("{}/documents/{}", kDocsBase, doc_id);
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(picked_file_error(fallback_name, std::move(answer.error())));
  // Read as an empty doc, a proxy's page would be handed on, or a copy left
  // unfilled, as if nothing were wrong.
  if (!answer->is_object()) {
    HttpError unreadable;
    unreadable.message = kDocsAnswerUnreadable;
    return std::unexpected(http_error_to_step_error(std::move(unreadable)));
  }
  DocText doc;
  const Json* title = find_member(*answer, "title");
  doc.title = title && title->is_string() ? title->get<std::string>() : std::string(fallback_name);
  if (const Json* content = member_path(*answer, "body", "content")) doc_content_text(*content, doc.text);
  return doc;
}

// The answer's nesting is bounded by the JSON reader, so the recursion is too.
void doc_content_text(const Json& content, std::string& text) {
  if (!content.is_array()) return;
  for (const auto& element : content) {
    // Tested between elements, so the text can pass the limit by the size of the last one.
    // docs_read_run makes the exact cut afterwards.
    if (text.size() > kDocTextStopBytes) return;
    if (!element.is_object()) continue;
    if (const Json* runs = member_path(element, "paragraph", "elements"); runs && runs->is_array()) {
      paragraph_text(*runs, text);
    }
    if (const Json* rows = member_path(element, "table", "tableRows"); rows && rows->is_array()) {
      table_text(*rows, text);
    }
    if (const Json* contents = member_path(element, "tableOfContents", "content")) doc_content_text(*contents, text);
  }
}

std::expected<StepOutput, StepError> docs_append_run(RunContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kGoogleFileNoAccount));
  // The input isn't used to pick the doc, only to fill in the text, so a step can't write to
  // whichever file set it off.
  auto doc = choose_doc(settings, input, false);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const std::string text = render_template(member_text(settings, "text"), input);
  // Tested before asking, so nobody is asked to confirm an empty addition.
  if (trim_unicode_space(text).empty()) return std::unexpected(step_problem(kTextToAddEmpty));

  std::shared_ptr<const ApprovalLink> link;
  // The link is offered only when the address names this same file; otherwise the confirmation
  // goes ahead without one.
  if (auto found = link_if_names_file(doc->url, doc->id)) {
    link = std::make_shared<const ApprovalLink>([found = *found](const Json&) { return std::optional(found); });
  }
  ConfirmOutcome outcome =
      confirm_or_practice(context, settings, true, "Add this to the doc?",
                          fmt::format("At the end of \u201c{}\u201d", doc->name),
                          Json{{"doc", doc->name}, {"text", text}}, std::move(link));
  // A stop carries its own finished output, which is returned before anything is sent.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&outcome.value)) return std::move(stop->output);
  const std::string approved = member_text(std::get<ConfirmOutcome::GoAhead>(outcome.value).data, "text");
  // The text is taken from the confirmation's data, not from the rendered template, so it must be
  // tested again. An empty one ends the step as rejected, not as an error.
  if (trim_unicode_space(approved).empty()) return StepOutput{StepOutput::Rejected{kTextLeftEmpty}};

  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/documents/{}:batchUpdate", kDocsBase, doc->id);
  // An empty end-of-segment location means the end of the document's body. The newline starts a
  // new paragraph, so the text doesn't run on from the last line; the output below reports the
  // text without it.
  Json insert{{"endOfSegmentLocation", Json::object()}, {"text", "\n" + approved}};
  request.body = JsonBody{Json{{"requests", Json::array({Json{{"insertText", std::move(insert)}}})}}};
  auto answer = request_json(*context.host, *context.account, std::move(request));
  if (!answer) return std::unexpected(picked_file_error(doc->name, std::move(answer.error())));
  return StepOutput{StepOutput::Output{Json{{"added", true}, {"docId", doc->id}, {"doc", doc->name}, {"text", approved}}}};
}

std::expected<StepOutput, StepError> docs_read_run(RunContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kGoogleFileNoAccount));
  auto doc = choose_doc(settings, input, true);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto read = fetch_doc_text(*context.host, *context.account, doc->id, doc->name);
  if (!read) return std::unexpected(std::move(read.error()));
  // The input's members are carried along, and docTitle, docText and docId replace any of the same
  // name. Input that isn't an object is dropped.
  Json output = input.is_object() ? input : Json::object();
  output["docTitle"] = std::move(read->title);
  output["docText"] = first_chars(read->text, kDocTextChars);
  output["docId"] = doc->id;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

}  // namespace vantrel::nodes
