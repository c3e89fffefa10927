// RuntimeEventProjector: fans one committed durable turn event out, in a
// fixed order, to the turn's stream, the workspace event hub, an optional
// observer and the agent-run usage aggregator.
//
//   RuntimeEventProjector p{.turns = turns, .workspaces = hub};
//   VM_RETURN_IF_ERROR(p.Project(stored_event));  // the hub's error, if any
//
// Projecting one event twice delivers it once: the turn manager and the hub
// drop numbers that are not above the last they accepted. For that rule to
// never drop a committed event, callers project a workspace's events in
// workspace-sequence order and a turn's events in turn-sequence order; the
// turn event writer does so by appending and projecting under one
// per-workspace lock (WorkspaceWriteLocks) and through the turn's sequence
// reservation.
//
// Thread-safety: holds no lock; set the members before sharing it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/turns/events/chat_turn_manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "runtime/runtimeevents/durable_event_port.h"

namespace velmora::api {

// The agent-run usage aggregator's one operation.
using UsageEventApplier =
    std::function<base::Status(const base::Context&, const runtimeevents::DurableEvent&)>;

struct RuntimeEventProjector {
  std::shared_ptr<ChatTurnManager> turns;                         // may be null
  std::shared_ptr<WorkspaceEventHub> workspaces;                  // may be null
  UsageEventApplier usage;                                        // may be empty
  std::function<void(const ChatTurnEvent&)> turn_event_observer;  // may be empty
  std::string latency_correlation_id;
  std::optional<log::Logger> latency_logger;      // the process default when none
  std::chrono::nanoseconds latency_threshold{0};  // negative: every span; 0: 75 ms

  // Projects `event`; returns the hub's error. A turn that is not in memory
  // is no error.
  base::Status Project(runtimeevents::DurableEvent event) const;

  // Project for an event whose turn number was reserved before its append:
  // the turn stream gets it under the reservation, so events of the turn
  // published meanwhile wait behind it. `reservation` may be null.
  base::Status ProjectReserved(runtimeevents::DurableEvent event,
                               const ChatTurnSequenceReservation* reservation) const;
};

}  // namespace velmora::api
