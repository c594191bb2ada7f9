// The catalogue's final pass: what kinds have in common, added once every
// builder has run. finish_catalogue runs the stages in this order, each over
// all kinds in catalogue order; the stages are apart so each can be tried on
// a few stand-in kinds.
#pragma once

#include "pipelines/kinds/catalogue.hpp"

namespace vantrel::nodes {

// 1. A suggested desktop notification is followed by the phone notification.
void suggest_phone_notification(NodeSpec& kind);
// 2. Triggers suggest a feed window, after the notifications when they have them.
void suggest_feed_window(NodeSpec& kind);
// 3. Kinds private by default get "privateText", on by default.
void add_private_text_setting(NodeSpec& kind);
// 4. Actions of an online service get the "via" input and the kind it links from.
void link_sending_account(NodeSpec& kind);
// 5. Text settings whose emptiness the kind's own validate complains about get
//    "x-required". Runs the kind's validate operation.
void infer_required_settings(NodeSpec& kind);
// 6. Shared settings get their shared help text.
void add_shared_help_texts(NodeSpec& kind);
// 7. Wanted text settings of actions and AI steps get an example for tests.
void add_test_examples(NodeSpec& kind);
// 8. Kinds with restricted output mark every output field.
void mark_restricted_fields(NodeSpec& kind);
// 9. The own-Google-client flag and the e-mail account version of Gmail kinds.
void set_client_and_email_version(NodeSpec& kind);
// 10. Jira is switched off: its category goes, its kinds are hidden and task
//     link choices lose it.
void switch_jira_off(NodeCatalogue& catalogue);

void finish_catalogue(NodeCatalogue& catalogue);

}  // namespace vantrel::nodes
