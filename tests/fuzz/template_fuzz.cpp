// {{field}} templates: the text after the first NUL byte is the template,
// the JSON before it the step's input (a fixed record when it isn't JSON);
// the trigger's output is a fixed record.
#include "fuzz_support.hpp"
#include "pipelines/kinds/template.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [context_text, text] = fuzz::split_at(fuzz::text_of(data, size), '\0');
  if (text.empty()) std::swap(context_text, text);
  static const Json fixed = Json::parse(
      R"({"a":{"b":[1,{"c":"deep"}],"":"empty key"},"name":"Ann","n":null,"list":[true,false,0.5],"x.y":"dotted"})");
  auto parsed = parse_json(context_text);
  const Json& context = parsed ? *parsed : fixed;
  const Json trigger = Json{{"subject", "Hello {{name}}"}, {"items", Json::array({1, 2, 3})}};

  const std::string rendered = run_with_trigger_output(&trigger, [&] { return render_template(text, context); });
  // Without placeholders the text comes back as it is.
  if (template_names(text).empty()) FUZZ_CHECK(rendered == text);
  (void)render_template(text, context);
  for (const auto& name : template_names(text)) (void)lookup_placeholder(context, name);
  (void)refers_to_trigger(Json::array({std::string(text)}));
  return 0;
}
