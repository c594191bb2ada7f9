/*
 * Assembles the node kinds from two tables and hands out one shared copy. build_node_catalogue
 * copies the category table, calls the build steps from first to last, moves the records each
 * returns onto the end of one vector, and runs finish_catalogue over the whole. The Azure and AWS
 * steps pass their records through with_cloud_examples on the way. node_catalogue keeps the
 * finished result in a static, so readers should call it rather than build again.
 * NodeCatalogue::find stops at the first match, so the order of the records matters as well as
 * their content.
 */
#include "pipelines/kinds/catalogue.hpp"

#include <array>
#include <iterator>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/final_pass.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

// The picker's categories in display order. The final pass removes jira.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kCategories = {{
    {"local", "This computer"},
    {"logic", "Logic"},
    {"ai", "AI"},
    {"google", "Google"},
    {"microsoft", "Microsoft"},
    {"mail", "Email accounts"},
    {"asana", "Asana"},
    {"slack", "Slack"},
    {"telegram", "Telegram"},
    {"discord", "Discord"},
    {"github", "GitHub"},
    {"notion", "Notion"},
    {"todoist", "Todoist"},
    {"trello", "Trello"},
    {"jira", "Jira"},
    {"linear", "Linear"},
    {"instagram", "Instagram"},
    {"whatsapp", "WhatsApp"},
    {"x", "X (Twitter)"},
    {"monitoring", "Cloud monitoring"},
    {"containers", "Containers"},
    {"websites", "Websites"},
    {"mcp", "MCP servers"},
    {"canvas", "Canvas"},
}};

// Every kind comes from one of these steps, in this order.
constexpr std::array<NodeSpecs (*)(), 62> kBuildSteps = {
    placeholder_node_specs,                         // 1
    local_node_specs,                               // 2
    machine_watch_node_specs,                       // 3
    connections_node_specs,                         // 4
    logic_node_specs,                               // 5
    google_node_specs,                              // 6
    gmail_node_specs,                               // 7
    gmail_auto_reply_node_specs,                    // 8
    drive_node_specs,                               // 9
    sheets_node_specs,                              // 10
    docs_node_specs,                                // 11
    calendar_trigger_node_specs,                    // 12
    calendar_starting_soon_node_specs,              // 13
    create_event_node_specs,                        // 14
    find_free_time_node_specs,                      // 15
    gcloud_node_specs,                              // 16
    [] { return with_cloud_examples(azure_node_specs(), "azure"); },  // 17
    [] { return with_cloud_examples(aws_node_specs(), "aws"); },      // 18
    registry_node_specs,                            // 19
    deploy_node_specs,                              // 20
    microsoft_account_node_specs,                   // 21
    microsoft_service_node_specs,                   // 22
    outlook_mail_node_specs,                        // 23
    outlook_auto_reply_node_specs,                  // 24
    outlook_calendar_node_specs,                    // 25
    mail_account_node_specs,                        // 26
    mail_trigger_node_specs,                        // 27
    mail_node_specs,                                // 28
    fastmail_node_specs,                            // 29
    fastmail_action_specs,                          // 30
    onedrive_node_specs,                            // 31
    todo_node_specs,                                // 32
    asana_node_specs,                               // 33
    [] { return followup_node_specs("asana"); },    // 34
    asana_set_status_specs,                         // 35
    slack_node_specs,                               // 36
    telegram_node_specs,                            // 37
    discord_node_specs,                             // 38
    github_node_specs,                              // 39
    notion_node_specs,                              // 40
    [] { return followup_node_specs("notion"); },   // 41
    notion_set_status_specs,                        // 42
    todoist_node_specs,                             // 43
    [] { return followup_node_specs("todoist"); },  // 44
    todoist_set_status_specs,                       // 45
    trello_node_specs,                              // 46
    trello_followup_node_specs,                     // 47
    jira_node_specs,                                // 48
    [] { return followup_node_specs("jira"); },     // 49
    jira_set_status_specs,                          // 50
    linear_node_specs,                              // 51
    linear_followup_node_specs,                     // 52
    instagram_node_specs,                           // 53
    whatsapp_node_specs,                            // 54
    x_node_specs,                                   // 55
    web_node_specs,                                 // 56
    mcp_tool_node_specs,                            // 57
    ai_node_specs,                                  // 58
    translate_node_specs,                           // 59
    cloud_ai_node_specs,                            // 60
    custom_node_specs,                              // 61
    canvas_node_specs,                              // 62
};

// One shared field name with its example text for each cloud. The views point at string literals,
// so the table can be constexpr and nothing in it can dangle.
struct CloudExample {
  std::string_view field;
  std::string_view azure;  // empty: left as it is
  // An empty cell counts here too: AWS kinds keep the `resourceType` and `location` examples that
  // aws_node_specs gave them.
  std::string_view aws;
};

// Names must equal FieldDoc::name exactly and appear once, because a later row with the same name
// would overwrite the earlier one. `link` has no row since its text is shortened first.
constexpr std::array<CloudExample, 5> kCloudExamples = {{
    {"cloud", "azure", "aws"},
    {"where", "Production (subscription)", "eu-central-1"},
    {"resourceType", "microsoft.app/containerapps", ""},
    {"resource", "checkout (Container App)", "/aws/lambda/checkout"},
    {"location", "westeurope", ""},
}};
constexpr std::string_view kAzurePortalLink =
    "https://portal.azure.com/#@contoso.onmicrosoft.com/resource/subscriptions/00000000-0000-0000-0000-000000000000/"
    "resourceGroups/prod/providers/Microsoft.App/containerApps/checkout";
// The log group is the `resource` example /aws/lambda/checkout, with each slash written as $252F,
// the form the CloudWatch console uses after the # of its addresses.
constexpr std::string_view kCloudWatchLink =
    "https://eu-central-1.console.aws.amazon.com/cloudwatch/home?region=eu-central-1#logsV2:log-groups/log-group/"
    "$252Faws$252Flambda$252Fcheckout";
// Both links above are longer than this, so the example shows a shortened address that is for
// reading, not for opening.
constexpr std::size_t kConsoleLinkExampleLength = 60;

}  // namespace

// Takes the records by value, rewrites the examples in place and returns the same vector, so a
// builder's result passes through without a copy of its records.
NodeSpecs with_cloud_examples(NodeSpecs specs, std::string_view cloud) {
  const bool azure = cloud == "azure";
  // Past this check a false `azure` can only mean AWS, which is why the choices below test that
  // one flag.
  if (!azure && cloud != "aws") return specs;
  const std::string link = truncate_with_ellipsis(azure ? kAzurePortalLink : kCloudWatchLink, kConsoleLinkExampleLength);
  for (NodeSpec& spec : specs) {
    for (FieldDoc& field : spec.output_fields) {
      if (field.name == "link") {
        field.example = link;
        continue;
      }
      for (const auto& row : kCloudExamples) {
        const std::string_view example = azure ? row.azure : row.aws;
        // For "aws" the `location` cell is empty and the builder's example stays; for "azure" the
        // field gets "westeurope". Only whole names match, so a dotted name that ends in
        // `location` is not touched.
        if (field.name == row.field && !example.empty()) field.example = std::string(example);
      }
    }
  }
  return specs;
}

// Does the full build on each call and caches nothing; node_catalogue is what makes it happen
// once.
NodeCatalogue build_node_catalogue() {
  NodeCatalogue catalogue;
  for (const auto& [id, label] : kCategories) {
    catalogue.categories.push_back({std::string(id), std::string(label), std::nullopt, std::nullopt});
  }
  // Each entry is a plain function pointer. The lambdas in the table capture nothing, which is
  // what lets them convert to one.
  for (auto step : kBuildSteps) {
    NodeSpecs specs = step();
    // `specs` is local to this turn of the loop, so its records can be moved out instead of
    // copied.
    catalogue.types.insert(catalogue.types.end(), std::make_move_iterator(specs.begin()),
                           std::make_move_iterator(specs.end()));
  }
  // Has to follow the loop, because it works on the complete catalogue, categories included. It
  // also comes before the shrink, so that room left by anything it removes can be given back too.
  finish_catalogue(catalogue);
  // Kept for the life of the program: the growth's spare room would be too.
  catalogue.types.shrink_to_fit();
  return catalogue;
}

// A function-local static: threads that arrive during the build wait for it,
// and later calls read it without a lock.
const std::shared_ptr<const NodeCatalogue>& node_catalogue() {
  // If the build throws, the static stays unset and the next caller tries again. A builder must
  // not call node_catalogue itself: entering this initialisation again on the same thread is
  // undefined behaviour.
  static const std::shared_ptr<const NodeCatalogue> catalogue =
      std::make_shared<const NodeCatalogue>(build_node_catalogue());
  return catalogue;
}

}  // namespace vantrel::nodes
