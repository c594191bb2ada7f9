/*
 * Takes a built node record by value, sets the parts that depend on the service in one branch,
 * then the polling and operations both services share, and returns it.
 */
#include "pipelines/nodes/mail/auto_reply_kinds.hpp"

#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {

NodeSpec complete_auto_reply(NodeSpec record, AutoReplyVariant variant, AutoReplyOperations operations) {
  PollCost cost;
  cost.item = "email answered";
  // Any variant but gmail gets the Outlook values, so a third one needs a branch of its own.
  if (variant == AutoReplyVariant::gmail) {
    record.suggest_next = {"local.notify.desktop", "gmail.action.label", "gmail.action.archive"};
    // Checks need to read mail and runs need to send it, hence two scopes.
    record.scopes = {std::string(kGoogleScopePrefix) + "gmail.readonly",
                     std::string(kGoogleScopePrefix) + "gmail.send"};
    cost.service = "Gmail";
    cost.unit = "quota units";
    cost.per_check = 2;
    cost.per_item = 120;
    cost.free_per_day = 80'000'000;
  } else {
    record.suggest_next = {"local.notify.desktop", "outlook.action.move"};
    record.scopes = {"Mail.Read", "Mail.Send"};
    cost.service = "Outlook";
    cost.unit = "requests";
    cost.per_check = 1;
    cost.per_item = 0;
    cost.free_per_day = 1'440'000;
  }
  record.poll_cost = std::move(cost);
  record.poll_interval = poll_interval_from_every;
  record.make_trigger = operations.make_trigger;
  record.run = operations.run;
  record.checks_service = true;
  record.listens = false;
  return record;
}

}  // namespace vantrel::nodes
