// Folds durable runtime events into per-run usage totals: a "tool_call"
// event counts one tool call, a "message_complete" event adds its detailed
// token usage, tool calls and cost (as whole millionths) to the run's ledger.
//
//   Aggregator agg(Ports{.usage_summaries = NewRepositoryUsageSummaryPort(runs)});
//   if (auto st = agg.ApplyEvent(ctx, event); !st) log.Warn(...);  // never fatal
//
// Thread-safety: thread-safe; the aggregator keeps no state besides its port.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "persistence/agent_run_repository.h"
#include "runtime/runtimeevents/durable_event_port.h"
#include "storage/runtime_event_repository.h"

namespace velmora::observability {

inline const base::Error ErrAgentRunUsageInvalidEvent =
    base::Error::New("agent run usage: invalid event");
inline const base::Error ErrAgentRunUsagePortUnavailable =
    base::Error::New("agent run usage: usage summaries port unavailable");

class UsageSummaryPort {
 public:
  virtual ~UsageSummaryPort() = default;
  // Counts the mutation once per event id.
  virtual base::Status AddUsageDelta(const base::Context& ctx,
                                     const persistence::UsageSummaryMutation& mutation) = 0;
};

// The agent run repository as the ledger; with no repository every delta
// fails with ErrAgentRunUsagePortUnavailable.
std::shared_ptr<UsageSummaryPort> NewRepositoryUsageSummaryPort(
    std::shared_ptr<persistence::AgentRunRepository> repo);

struct Ports {
  std::shared_ptr<UsageSummaryPort> usage_summaries;
};

class Aggregator {
 public:
  explicit Aggregator(Ports ports);

  // No error for events that carry no usage or no run; a payload that is not
  // JSON gives the decoder's error; ErrAgentRunUsageInvalidEvent for negative
  // figures or an event whose ids are blank or padded; the port's error as
  // it is.
  base::Status ApplyEvent(const base::Context& ctx, const storage::RuntimeEvent& event);
  // The same for a committed event as the turn pipeline projects it.
  base::Status ApplyEvent(const base::Context& ctx, const runtimeevents::DurableEvent& event);

 private:
  Ports ports_;
};

}  // namespace velmora::observability
