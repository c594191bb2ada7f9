/*
 * Builds one request for a cloud model from the step's settings and input, hands it to the host,
 * and turns the outcome into the step's output. The prompt is filled in from the input, and the
 * input itself follows between material tags. The outcome is a variant tried one alternative at a
 * time: failure, preview, nothing sent, and last an answer. Output starts from the input's
 * members, so later steps still see them beside the answer.
 */
#include "pipelines/nodes/ai/cloud_step.hpp"

#include <nlohmann/json.hpp>

#include "ai/cloud/cloud_models.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/nodes/ai/ai_steps.hpp"
#include "pipelines/nodes/ai/material.hpp"

namespace vantrel::nodes {
namespace {

// Looks the setting up in the list cloud_model_choices builds. A setting that matches no entry,
// such as a model since dropped from the list, gets the "not chosen" label instead of failing.
std::string chosen_label(const std::string& setting) {
  const auto [values, labels] = cloud_model_choices();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == setting) return labels[i];
  }
  return kModelNotChosen;
}

StepOutput with(Json output) { return StepOutput{StepOutput::Output{std::move(output)}}; }

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> cloud_model_choices() {
  std::vector<std::string> values{""};
  std::vector<std::string> labels{kModelFromSettings};
  for (const ai::CloudModel& model : ai::cloud_models()) {
    // The value joins provider and id with a colon and is what chosen_label compares, so changing
    // this form would leave settings saved in the old form unmatched. Both vectors must grow
    // together, since a label is found by its value's index.
    values.push_back(std::string(ai::cloud_provider_name(model.provider)) + ":" + std::string(model.id));
    labels.push_back(std::string(ai::provider_label(model.provider)) + " · " + std::string(model.label));
  }
  return {std::move(values), std::move(labels)};
}

std::vector<std::string> cloud_step_validate(const Json& settings) {
  if (trim_unicode_space(member_text(settings, "prompt")).empty()) return {kWriteWhatModelDoes};
  return {};
}

std::expected<StepOutput, StepError> cloud_step_run(RunContext& context, const Json& settings, const Json& input) {
  const std::string task = render_template(member_text(settings, "prompt"), input);
  CloudSendRequest request;
  request.pipeline_id = context.pipeline_id;
  request.pipeline_name = context.pipeline_name;
  request.run_id = context.run_id;
  request.node_id = context.node_id;
  request.model = member_text(settings, "model");
  request.system = std::string(kCloudStepSystem) + "\n\n" + kMaterialWarning;
  request.text = task + "\n\n<material>\n" + material_text(input) + "\n</material>";
  // The marks are a bit set, so this tests the one bit for server logs whatever else is marked.
  if (context.input_marks & private_bit(PrivateKind::serverLogs)) request.warnings = {kServerLogWarning};
  request.dry_run = context.dry_run;

  const CloudSendOutcome outcome = context.host->cloud_send(request);
  Json output = cloud_step_output_base(input);
  if (const auto* failed = std::get_if<CloudSendFailure>(&outcome)) {
    // A failure ends a real run. A test goes on and shows the failure as "why" beside what would
    // have been sent.
    if (!context.dry_run) return std::unexpected(StepError{std::nullopt, failed->sentence, false});
    output["answer"] = nullptr;
    output["wouldSend"] = Json{{"to", chosen_label(request.model)},
                               {"task", task},
                               {"with", kFilteredForTest},
                               {"note", kNothingSentInTest},
                               {"why", failed->sentence}};
    return with(std::move(output));
  }
  if (const auto* only = std::get_if<CloudPreviewOnly>(&outcome)) {
    output["answer"] = nullptr;
    output["wouldSend"] = Json{{"to", only->preview.company + " (" + only->preview.model_label + ")"},
                               {"text", only->preview.text},
                               {"filtered", only->preview.redactions},
                               {"warnings", only->preview.warnings},
                               {"note", kNothingSentInTest}};
    return with(std::move(output));
  }
  if (const auto* stopped = std::get_if<CloudNothingSent>(&outcome)) {
    // Nothing sent is a rejection with its own sentence, not an error.
    return StepOutput{StepOutput::Rejected{stopped->sentence}};
  }
  // The branches above have all returned, so this expects an answer; a further alternative without
  // its own branch would make std::get throw.
  const auto& sent = std::get<CloudSent>(outcome);
  // An answer that isn't a string counts as empty and ends in the error below. The conditional
  // makes a temporary string, so the trimmed text is copied out within this statement.
  const std::string answer(trim_unicode_space(sent.answer.is_string() ? sent.answer.get_ref<const std::string&>() : ""));
  if (answer.empty()) {
    return std::unexpected(StepError{
        std::nullopt, sent.preview.model_label + " (" + sent.preview.company + ") gave an empty answer.", false});
  }
  output["answer"] = answer;
  return with(std::move(output));
}

}  // namespace vantrel::nodes
