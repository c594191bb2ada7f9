// What the engine's tests run pipelines on: a store in a private folder, a
// clock that moves only when told, the real host over them, a recording run
// store in front of the real one, and the fake node kinds.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "pipelines/engine/engine_handles.hpp"
#include "pipelines/engine/host.hpp"
#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/run_store.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_kinds.hpp"
#include "support/recording_run_store.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::testing {

class EngineFixture : public ::testing::Test {
 protected:
  EngineHandles handles(ConsoleSink console = nullptr) {
    return EngineHandles{host_, store_, fake_kinds(), turns_, loop_guard_, clock_, std::move(console)};
  }

  StoreFixture fixture_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<PipelineHost> host_ = std::make_shared<PipelineHost>(fixture_.shared(), *clock_);
  std::shared_ptr<RecordingRunStore> store_ =
      std::make_shared<RecordingRunStore>(std::make_shared<PipelinesRunStore>(fixture_.shared(), nullptr, *clock_));
  std::shared_ptr<TurnTable> turns_ = std::make_shared<TurnTable>();
  std::shared_ptr<LoopGuard> loop_guard_ = std::make_shared<LoopGuard>();
};

}  // namespace vantrel::testing
