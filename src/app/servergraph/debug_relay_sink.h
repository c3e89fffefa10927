// The runner gateway's debug and session-state sinks over the agents
// area's relay and publisher: the two areas stay apart, the composition
// root joins them.
//
//   options.debug_sink = RunnerDebugSinkOver(relay);
//   options.session_state_sink = RunnerSessionStateSinkOver(publisher);
//
// Thread-safety: as the relay, thread-safe.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "api/agents/acp_runner_debug_relay.h"
#include "api/agents/acp_session_state_publisher.h"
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

class RunnerSessionStatePublisherSink : public api::RunnerSessionStateSink {
 public:
  explicit RunnerSessionStatePublisherSink(std::shared_ptr<api::ACPSessionStatePublisher> p)
      : publisher_(std::move(p)) {}
  base::Status ClearRunnerSnapshots(const base::Context& ctx, std::string_view runner_id) override {
    return publisher_->ClearRunnerSnapshots(ctx, runner_id);
  }
  base::Status PublishRunnerSnapshot(const base::Context& ctx,
                                     const runnerproto::ACPSessionStateSnapshot& s) override {
    return publisher_->PublishRunnerSnapshot(ctx, s);
  }

 private:
  std::shared_ptr<api::ACPSessionStatePublisher> publisher_;
};

// None without a publisher.
inline std::shared_ptr<api::RunnerSessionStateSink> RunnerSessionStateSinkOver(
    std::shared_ptr<api::ACPSessionStatePublisher> publisher) {
  if (!publisher) return nullptr;
  return std::make_shared<RunnerSessionStatePublisherSink>(std::move(publisher));
}

}  // namespace velmora::servergraph
