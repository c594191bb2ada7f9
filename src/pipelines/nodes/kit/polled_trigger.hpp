// What every hand-written polling trigger keeps: its memory key, the step's
// account, a copy of its settings, the host, the slow-down guard and the
// per-check cap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"
#include "pipelines/nodes/kit/delivery_cap.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {

struct PolledTrigger {
  // Memory lives under "<word>/<step key>/<account id>"; `service` names the
  // service in sentences and diagnostics.
  PolledTrigger(std::string_view word, const std::string& service, std::size_t per_check, const Json& step_settings,
                const TriggerContext& context)
      : key(trigger_memory_key(word, context)),
        account(context.account.value_or("")),
        settings(step_settings),
        host(context.host),
        guard(service),
        cap(service, per_check) {}

  std::string key;
  std::string account;  // empty when the step has none
  Json settings;
  std::shared_ptr<PipelineHost> host;
  SlowDownGuard guard;
  DeliveryCap cap;
};

}  // namespace vantrel::nodes
