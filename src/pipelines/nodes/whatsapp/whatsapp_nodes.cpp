// The four WhatsApp kinds, in the catalogue's order: the account tree and the
// two sends. WhatsApp hands incoming messages only to a public web address,
// so there is no trigger.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/mail/hosted_settings.hpp"
#include "pipelines/nodes/whatsapp/whatsapp_send.hpp"

namespace vantrel::nodes {
namespace {
namespace wa_records {

// Shared by the two account boxes and by each sending kind, so that all of them land in the same
// category.
constexpr char kCategory[] = "whatsapp";

}  // namespace wa_records
}  // namespace

// Fills in what the two sends have in common: ports, keywords, scope, output fields and the
// confirm, practice and retry settings. Summary, cost, run and validate are left unset, so the
// caller has to assign run and validate before it adds the kind to the list.
NodeSpec whatsapp_send_spec(std::string id, std::string title, std::string description, std::string icon,
                            Json schema, Json defaults) {
  // Both helpers work on schema and defaults together, and must do so before the two are moved
  // into the spec below. After those moves the local objects no longer hold the settings.
  with_confirm_and_practice(schema, defaults, "Ask me first", "Practice mode (only show what it would send)");
  with_retries(schema, defaults, 1);
  NodeSpec spec = build_node_spec(std::move(id), std::move(title), NodeKind::action);
  spec.description = std::move(description);
  spec.category = wa_records::kCategory;
  spec.icon = std::move(icon);
  spec.inputs = {{"in", "Input", PortType::any}};
  spec.outputs = {{"out", "Done", PortType::any}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.keywords = {"whatsapp", "send", "message", "phone", "notify"};
  spec.scopes = {"whatsapp:api"};
  // The names listed for sent follow the object that send() in whatsapp_send.cpp builds: to,
  // messageId, waId and accepted. A key renamed or added there has to be changed here too, or the
  // field picker describes something the step doesn't return.
  spec.output_fields = {
      plain_field("sent", "What was sent: to, messageId, waId, accepted", "to: +905551234567, accepted: true",
                  FieldKind::object),
      plain_field("input", "What it got, when that wasn't fields", "…", FieldKind::text, true)};
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  // Matches the run functions, whose output starts from the step's input and then gains sent.
  spec.passes_on = true;
  return spec;
}

NodeSpecs whatsapp_node_specs() {
  using namespace wa_records;
  // The suggestions form a chain by type id: provider leads to account, and account to the two
  // sends built below. These are plain strings, so an id changed in one place must be changed in
  // the others by hand.
  NodeSpecs specs = account_boxes(
      kCategory,
      {{.type_id = "whatsapp.provider",
        .name = "WhatsApp",
        .kind = NodeKind::provider,
        .icon = "whatsapp",
        .description = "Groups your WhatsApp business numbers. Vantrel can send from them, but can't see incoming "
                       "WhatsApp messages: WhatsApp only hands those to a public web address, which Vantrel doesn't "
                       "have. Add a number after it.",
        .provider = "whatsapp",
        .output = {"accounts", "Accounts"},
        .suggest_next = {"whatsapp.account"},
        .keywords = {"whatsapp", "message", "phone", "meta", "business"}},
       {.type_id = "whatsapp.account",
        .name = "WhatsApp business number",
        .kind = NodeKind::account,
        .icon = "account",
        .description = "One WhatsApp business number (not your personal WhatsApp), through your own Meta app. Its "
                       "token stays in the system keyring. Steps that send link to it with Sends as.",
        .provider = "whatsapp",
        .input = std::pair<std::string, std::string>{"provider", "Provider"},
        .output = {"account", "WhatsApp"},
        .suggest_next = {"whatsapp.action.template", "whatsapp.action.text"},
        .keywords = {"login", "token", "whatsapp", "phone number"}}});

  // Each key here is read by name in whatsapp_send_template and appears again in the order list
  // and the defaults. The keys to and template are also used by the summary, so renaming one means
  // changing every one of those places.
  Json template_properties = {
      {"to", text_setting("To", "A phone number with + and the country code, such as +90 532 000 00 00. Fields work.",
                          100)},
      {"template", text_setting("Template name", "As in WhatsApp Manager → Message templates, such as hello_world.",
                                512)},
      {"language", text_setting("Template language",
                                "The language code of the template's version to send, such as en_US or tr.", 10)},
      {"values", text_area_setting("Values for the template",
                              "One per line, in order for {{1}}, {{2}}…, or name=value for a template with named "
                              "values. Fields are filled in.",
                              8000)}};
  // Only language is listed as required, and it starts out as en_US. An empty to or template is
  // reported by whatsapp_template_problems instead, which gives the user a sentence for each.
  NodeSpec template_kind = whatsapp_send_spec(
      "whatsapp.action.template", "Send template message (WhatsApp)",
      "Sends one of your approved message templates from your business number. Templates are the only messages that "
      "reach someone who hasn't written to you in the last 24 hours, and Meta charges for them by country (utility "
      "templates are free within those 24 hours). Make them in WhatsApp Manager → Message templates. The person must "
      "have agreed to get messages from you. Vantrel sees that WhatsApp accepted the message, not that it arrived.",
      "whatsapp",
      Json{{"type", "object"},
           {"properties", std::move(template_properties)},
           {"required", {"language"}},
           {"order", {"to", "template", "language", "values"}}},
      Json{{"to", ""}, {"template", ""}, {"language", "en_US"}, {"values", ""}});
  // The names in braces are setting keys, so this must follow the properties above.
  template_kind.summary = "{template} to {to}";
  // Text for the user only: nothing in the sending code reads these prices or works out a charge.
  // The text kind below sets no cost, as its description already calls it free.
  template_kind.cost = Cost{
      "Meta, on your WhatsApp Business Account's payment method",
      {{"Marketing template", "charged per message, by the person's country"},
       {"Utility or authentication template", "charged per message, by country"},
       {"Utility template within 24 hours of their last message", "free"}},
      "Meta's rate card lists the price per country (Meta for Developers → WhatsApp → Pricing); WhatsApp Manager "
      "shows what you've spent. Send text is free but only reaches people who wrote to you in the last 24 hours."};
  // Validation looks only for empty settings. The number's form, the language code and the count
  // of values are checked when the step runs, because fields in to and values have no content
  // until there is an input.
  template_kind.run = whatsapp_send_template;
  template_kind.validate = whatsapp_template_problems;
  specs.push_back(std::move(template_kind));

  // The 4096 given for the message equals kWhatsappTextLimit. That limit is applied again when the
  // step runs, since filling in fields can make a short setting much longer than what was typed.
  Json text_properties = {
      {"to", text_setting("To",
                          "A phone number with + and the country code. It reaches them only within 24 hours of their "
                          "last message to you; otherwise use a template.",
                          100)},
      {"text", text_area_setting("Message", "Plain text, up to 4,096 characters. Fields are filled in.", 4096)},
      {"preview", {{"type", "boolean"}, {"title", "Show a preview of the first link"}}}};
  // No key is required here: an empty to or text is left to whatsapp_text_problems. The false
  // default for preview agrees with what whatsapp_send_text assumes when the setting is absent.
  NodeSpec text_kind = whatsapp_send_spec(
      "whatsapp.action.text", "Send text (WhatsApp)",
      "Sends a free text message from your business number. It only arrives if the person wrote to that number in the "
      "last 24 hours: otherwise WhatsApp drops it, and Vantrel can't tell (use Send template message instead). Free "
      "of charge.",
      "whatsapp",
      Json{{"type", "object"}, {"properties", std::move(text_properties)}, {"order", {"to", "text", "preview"}}},
      Json{{"to", ""}, {"text", ""}, {"preview", false}});
  text_kind.summary = "To {to}";
  text_kind.run = whatsapp_send_text;
  text_kind.validate = whatsapp_text_problems;
  // Moving leaves text_kind without its content, so anything set on it has to be set before this
  // line.
  specs.push_back(std::move(text_kind));
  return specs;
}

}  // namespace vantrel::nodes
