// Node kinds for the checks, field-flow and step-test tests: a few kinds of
// each role with the account, field and example traits those read.
//   c.schedule        trigger (Schedule), no account
//   c.alone           trigger that stands alone
//   c.mail_trigger    trigger with output fields subject, from.name, from.address
//   c.billed_trigger  live trigger with a cost, billed by "Acme"
//   c.ask             action whose validate asks "Which one?" and "no stop"
//   c.pass            action that passes its input on, no own fields
//   c.fields          action with output field "id" and a foundFields setting
//   c.dry             action (provider slack) that answers {"dryRun":true,...}
//   c.note_only       action answering {"note": "nothing to do"}; testable example
//   c.describe        action needing slack, testable describes; choice setting "channel"
//   c.examples        action with x-example settings (a date, a group of two)
//   c.merge           logic.merge-like merging step ("logic.merge")
//   c.local_ai        local AI step; fails "The local AI couldn't answer ..." unless "answer"
//   c.cloud_ai        cloud AI step (sends out) answering {"wouldSend":{"why":...}}
//   c.private         trigger whose output holds other people's messages
//   c.marks           action answering the privacy marks and account it was given
//   c.render          action answering its "text" setting filled in from its input
//   core.note         note box
//   gmail.action.send / gmail.action.label / google.account: Google kinds with scopes
//   slack.account / slack.action.post
//   instagram.trigger.new / x.trigger.mention / c.other_trigger (provider "nowhere")
//   github.trigger.new_push, jira.action.comment, c.think (logic)
#pragma once

#include <memory>

#include "pipelines/kinds/catalogue.hpp"

namespace vantrel::testing {

std::shared_ptr<const nodes::NodeCatalogue> check_kinds();

}  // namespace vantrel::testing
