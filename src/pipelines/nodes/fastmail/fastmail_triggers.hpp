// The two Fastmail triggers are made from their e-mail account twins, so both
// families share one settings schema, one filter and one check interval.
#pragma once

#include <string>
#include <vector>

#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

enum class FastmailTriggerKind { new_email, flagged };

// The Fastmail form of a mail trigger record: its id and texts, the JMAP
// scope and provider, the Fastmail input and folder setting, keywords and
// suggestions that name Fastmail's own steps. Every other member is kept.
NodeSpec fastmail_twin_spec(NodeSpec record, std::string type_id, std::string name, std::string description);

// What the mail modules give each Fastmail trigger.
struct FastmailTriggerParts {
  RunOperation run = nullptr;
  MakeTriggerOperation make_trigger = nullptr;
  PollIntervalOperation poll_interval = nullptr;
  DescribeOperation describe = nullptr;
  std::vector<FieldDoc> output_fields;
};

// fastmail.trigger.new_email from mail.trigger.new_email, or
// fastmail.trigger.flagged from mail.trigger.flagged.
NodeSpec fastmail_trigger_spec(NodeSpec mail_record, FastmailTriggerKind which, FastmailTriggerParts parts);

}  // namespace vantrel::nodes
