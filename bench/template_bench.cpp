// Rendering a step setting with 20 placeholders against a mail trigger's output.
#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "pipelines/kinds/template.hpp"

namespace {

const char* const kInput = R"({
  "id": "18c2f4a9b7e0d311", "threadId": "18c2f4a9b7e0d300", "service": "gmail",
  "from": {"name": "Ana Lima", "address": "ana.lima@example.com"},
  "to": [{"name": "Support", "address": "support@shop.example"}, {"name": "Bo", "address": "bo@shop.example"}],
  "cc": [], "subject": "Order #48213 arrived damaged",
  "snippet": "Hi, the parcel came today but the lid of the blender is cracked. Could you send a replacement?",
  "text": "Hi,\n\nthe parcel came today but the lid of the blender is cracked. Could you send a replacement?\n\nThanks,\nAna",
  "receivedAt": 1793100600000, "when": "Tue 27 Oct, 14:30", "labels": ["INBOX", "UNREAD", "IMPORTANT"],
  "attachments": [{"name": "lid.jpg", "size": 482113, "mimeType": "image/jpeg"},
                  {"name": "receipt.pdf", "size": 90211, "mimeType": "application/pdf"}],
  "order": {"number": 48213, "total": 129.9, "currency": "EUR", "items": [{"sku": "BL-200", "qty": 1}]},
  "customer": {"id": "c_7781", "tier": "gold", "since": "2021-04-02", "orders": 14},
  "priority": true, "language": "en", "sentiment": -0.62, "link": "https://mail.google.com/mail/u/0/#inbox/18c2f4a9b7e0d311"
})";

// The 20 placeholders cover plain fields, nested ones, array elements by index as in
// order.items.0.sku, a whole array in labels, one name with spaces inside its braces, and
// order.coupon, which the input doesn't have. Changing a path here or a field in kInput changes
// what is measured.
const char* const kTemplate =
    "New mail from {{from.name}} <{{ from.address }}> about \"{{subject}}\" ({{when}}).\n"
    "Order {{order.number}}: {{order.total}} {{order.currency}}, first item {{order.items.0.sku}} x{{order.items.0.qty}}.\n"
    "Customer {{customer.id}} ({{customer.tier}}, {{customer.orders}} orders since {{customer.since}}).\n"
    "Attachments: {{attachments.0.name}}, {{attachments.1.name}}; labels {{labels}}.\n"
    "Priority: {{priority}}.\n"
    "Preview: {{snippet}}\nOpen: {{link}}\nMissing: [{{order.coupon}}]";

void BM_RenderTemplate(benchmark::State& state) {
  // Parsed before the loop, so only the rendering is timed.
  const vantrel::Json input = nlohmann::json::parse(kInput);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = vantrel::render_template(kTemplate, input);
    // Counts rendered bytes, so the throughput reported is that of the output and not of the
    // template.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderTemplate);

// The same with the trigger's output in the run thread's slot, as during a run.
void BM_RenderTemplateWithTriggerOutput(benchmark::State& state) {
  const vantrel::Json input = nlohmann::json::parse(kInput);
  std::string text = kTemplate;
  // Rewrites two placeholders to go through the trigger: {{subject}} becomes {{trigger.subject}}
  // and {{when}} becomes {{trigger.when}}, the rest stay. The step of 10 is the two braces plus
  // the eight characters of "trigger.", so the search goes on right behind an inserted prefix. It
  // also means that no placeholder may start within ten characters of the one before.
  for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 10)) {
    if (text.compare(at + 2, 3, "sub") == 0 || text.compare(at + 2, 4, "when") == 0) text.insert(at + 2, "trigger.");
  }
  // The timed loop runs inside the callback, so the trigger's output is set once and not per
  // iteration. It is passed by address, so input has to live until this call returns. The same
  // object is also the step's input, so both kinds of path lead to the same values.
  vantrel::run_with_trigger_output(&input, [&] {
    for (auto _ : state) {
      std::string out = vantrel::render_template(text, input);
      benchmark::DoNotOptimize(out);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderTemplateWithTriggerOutput);

}  // namespace

// Supplies the main function that runs both benchmarks registered above.
BENCHMARK_MAIN();
