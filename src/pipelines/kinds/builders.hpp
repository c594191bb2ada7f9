// The builders the catalogue calls, one per step of its build, each defined
// in its service's folder. A builder returns its kinds in their fixed order,
// every record started with build_node_spec. A builder whose service is not
// built yet returns nothing.
#pragma once

#include <string_view>
#include <vector>

#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

using NodeSpecs = std::vector<NodeSpec>;

// canvas/
NodeSpecs placeholder_node_specs();  // core.empty
NodeSpecs canvas_node_specs();       // core.note, core.group

// local/
NodeSpecs local_node_specs();
NodeSpecs machine_watch_node_specs();  // local.machine.use, local.app.opened
NodeSpecs connections_node_specs();    // local.connections.new

// logic/
NodeSpecs logic_node_specs();

// google/, microsoft/: the account trees
NodeSpecs google_node_specs();
NodeSpecs microsoft_account_node_specs();
NodeSpecs microsoft_service_node_specs();

// gmail/, outlook/
NodeSpecs gmail_node_specs();
NodeSpecs outlook_mail_node_specs();

// mail/
NodeSpecs gmail_auto_reply_node_specs();
NodeSpecs outlook_auto_reply_node_specs();
NodeSpecs mail_account_node_specs();  // mail.provider, mail.account
NodeSpecs mail_trigger_node_specs();  // mail.trigger.new_email, mail.trigger.flagged
NodeSpecs mail_node_specs();

// fastmail/
NodeSpecs fastmail_node_specs();  // provider, account and the two triggers
NodeSpecs fastmail_action_specs();

// files/
NodeSpecs drive_node_specs();
NodeSpecs onedrive_node_specs();
// sheets/, docs/
NodeSpecs sheets_node_specs();
NodeSpecs docs_node_specs();

// calendar/
NodeSpecs calendar_trigger_node_specs();
NodeSpecs calendar_starting_soon_node_specs();
NodeSpecs create_event_node_specs();
NodeSpecs find_free_time_node_specs();
NodeSpecs outlook_calendar_node_specs();
NodeSpecs todo_node_specs();

// cloud/
NodeSpecs gcloud_node_specs();
NodeSpecs azure_node_specs();
NodeSpecs aws_node_specs();
NodeSpecs registry_node_specs();
NodeSpecs deploy_node_specs();

// Task services and their follow-up kinds. `service` is the typeId's first word.
NodeSpecs followup_node_specs(std::string_view service);
NodeSpecs asana_node_specs();
NodeSpecs asana_set_status_specs();
NodeSpecs notion_node_specs();
NodeSpecs notion_set_status_specs();
NodeSpecs todoist_node_specs();
NodeSpecs todoist_set_status_specs();
NodeSpecs trello_node_specs();
NodeSpecs trello_followup_node_specs();
NodeSpecs jira_node_specs();
NodeSpecs jira_set_status_specs();
NodeSpecs linear_node_specs();
NodeSpecs linear_followup_node_specs();
NodeSpecs github_node_specs();

// Chat and social services.
NodeSpecs slack_node_specs();
NodeSpecs telegram_node_specs();
NodeSpecs discord_node_specs();
NodeSpecs instagram_node_specs();
NodeSpecs whatsapp_node_specs();
NodeSpecs x_node_specs();

// web/, mcp/, ai/, custom/
NodeSpecs web_node_specs();
NodeSpecs mcp_tool_node_specs();
NodeSpecs ai_node_specs();
NodeSpecs translate_node_specs();
NodeSpecs cloud_ai_node_specs();
NodeSpecs custom_node_specs();

}  // namespace vantrel::nodes
