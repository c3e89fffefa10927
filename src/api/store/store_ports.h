// StorePorts: what an area or a domain service needs of persistence beyond
// the Store's record operations, each as the one interface it uses.
//
// The composition root builds them once, from the concrete driver it opened
// (SQLiteStorePorts, MemoryStorePorts), and hands each consumer the port it
// needs at construction. A port the driver does not serve is null, and the
// feature behind it is left out, as the route table leaves out the rows of
// a store without them. Nothing asks the store for a port and nothing casts
// the store to its driver.
//
//   auto sqlite = std::shared_ptr<SQLiteStore>(std::move(*opened));
//   StorePorts ports = SQLiteStorePorts(*sqlite);
//   auto steer = NewSteerTurnHandler({.store = sqlite,
//                                     .steering_transcript = ports.steering_transcript, ...});
//
// Lifetime: a port belongs to the store that made it and is valid until that
// store is destroyed; the composition closes the store after every consumer
// has stopped.
//
// Thread-safety: as the store: safe for concurrent use.
#pragma once

#include <memory>

#include "api/store/capabilities.h"
#include "api/store/legacy_activity_records.h"
#include "persistence/runtime_event_repository.h"
#include "persistence/runtime_pending_permission_repository.h"
#include "persistence/runtime_turn_repository.h"

namespace velmora::api {

struct StorePorts {
  // The execution plane's one repository, shared by every caller; it is
  // also the execution-target resolver over the stored environments.
  std::shared_ptr<executionplane::Repository> execution_plane;
  // Makes workflow store objects over the store's own database.
  WorkflowArtifactStoreProvider* workflows = nullptr;
  // The durable transcript of steering a running agent turn.
  SteeringTranscriptPort* steering_transcript = nullptr;
  // Claims and settlements of review comments steered into a turn.
  ReviewCommentSteeringStore* review_comment_steering = nullptr;
  // The database service (its two pools) under the store, for the
  // diagnostics of its file and pools.
  storage::DatabaseService* database = nullptr;
  // The scheduler's tables; all null without them (no scheduler then).
  SchedulerTableRepositories scheduler_tables;
  // The audit log, behind the audit logger and the audit routes.
  storage::AuditRepository* audit = nullptr;
  // The token usage ledger, behind the usage tracker and the usage routes.
  storage::UsageLogRepository* usage = nullptr;
  // The read models of the scheduler diagnostics and inbox routes.
  SchedulerDiagnosticsStore* scheduler_diagnostics = nullptr;
  SchedulerInboxStore* scheduler_inbox = nullptr;
  // The caller's view of the local database's activity.
  LegacyActivityStore* legacy_activity = nullptr;
  // The chat reads of the runner callbacks (both drivers).
  RunnerCallbackChatReader* runner_chats = nullptr;
  // The stored tool-permission grants behind the permission state.
  storage::PermissionRepository* permission_state = nullptr;
  // The durable runtime state of turns: the turns, their pending permission
  // requests and their event log with its outbox.
  persistence::RuntimeTurnRepository* runtime_turns = nullptr;
  persistence::RuntimePendingPermissionRepository* runtime_pending_permissions = nullptr;
  persistence::RuntimeEventRepository* runtime_events = nullptr;
  // runtime turn ports: what the runner callbacks and a turn's completion
  // write for a chat (both drivers): its resume checkpoint and its
  // provider events.
  RunnerCallbackResumeCheckpointWriter* runner_checkpoints = nullptr;
  RunnerCallbackProviderEventWriter* runner_provider_events = nullptr;
};

}  // namespace velmora::api
