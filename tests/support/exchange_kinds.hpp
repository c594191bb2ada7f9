// A small catalogue for the import, via-link and finishing tests:
//   <p>.provider / <p>.account   boxes of the providers google, slack, mail, telegram
//   mail.sender                  service box a mail step sends through ("via")
//   gmail.service                service box leading to gmail.action.label
//   slack.action.post            needs slack; channel pick, text, confirm (default true)
//   gmail.action.label           needs google; label pick ("x-choices" in the account)
//   mail.action.send             needs mail, sends through mail.sender
//   mail.trigger.new             needs mail, account port "account"
//   telegram.action.notify_phone / telegram.trigger.message / telegram.messages
//   local.notify.desktop, local.notify.sound (sounds "chime", "bell"), local.notify.feed
//   mcp.tool, mail.action.send_list, web.action.fetch, core.note, core.empty
//   x.trigger.mention            needs "x", whose catalogue has no account box
//   test.trigger                 count (integer >= 1), flag (boolean), data (object), label (text)
//   test.repo                    repo (text), which its own check wants without spaces and not empty
#pragma once

#include <memory>

#include "pipelines/kinds/catalogue.hpp"

namespace vantrel::testing {

std::shared_ptr<const nodes::NodeCatalogue> exchange_kinds();

}  // namespace vantrel::testing
