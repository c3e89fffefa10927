// The runner gateway's debug sink over the agents area's debug relay: the
// two areas stay apart, the composition root joins them.
//
//   options.debug_sink = RunnerDebugSinkOver(relay);
//
// Thread-safety: as the relay, thread-safe.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "api/agents/acp_runner_debug_relay.h"
#include "api/gateway/runner_registry.h"

namespace velmora::servergraph {

class RunnerDebugRelaySink : public api::RunnerDebugSink {
 public:
  explicit RunnerDebugRelaySink(std::shared_ptr<api::ACPRunnerDebugRelay> relay)
      : relay_(std::move(relay)) {}
  base::Status ClearRunnerDebug(const base::Context& ctx, std::string_view runner_id) override {
    return relay_->ClearRunnerDebug(ctx, runner_id);
  }
  base::Status PublishRunnerDebug(const base::Context& ctx,
                                  const runnerproto::ACPDebugEvent& e) override {
    return relay_->PublishRunnerDebug(ctx, e);
  }
  base::Status PublishRunnerProcessState(const base::Context& ctx,
                                         const runnerproto::ACPProcessState& s) override {
    return relay_->PublishRunnerProcessState(ctx, s);
  }

 private:
  std::shared_ptr<api::ACPRunnerDebugRelay> relay_;
};

// None without a relay.
inline std::shared_ptr<api::RunnerDebugSink> RunnerDebugSinkOver(
    std::shared_ptr<api::ACPRunnerDebugRelay> relay) {
  if (!relay) return nullptr;
  return std::make_shared<RunnerDebugRelaySink>(std::move(relay));
}

}  // namespace velmora::servergraph
