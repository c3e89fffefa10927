// The server's answer to a runner's callbacks: the requests a runner sends
// while a turn runs ("permission/request", "tool/execute",
// "session/provider-event", "session/checkpoint", "session/history/get").
//
// Every callback names its turn in `scope.turn_id` and its chat in a
// top-level `chat_id`. Before any service sees it, the call must name a turn
// that was dispatched on this connection, that turn must be live in the
// durable runtime state (a finished one still accepts a checkpoint), and
// seven scope fields and the chat must be that turn's. Only then does the
// method's service run, with the authorised turn and the store's narrow
// ports. A method whose service is not offered answers
// "runner callback: unsupported method %q".
//
//   RunnerCallbackPorts ports{.turns = NewRuntimeTurnRepositoryReader(repo)};
//   RunnerRegistryOptions o;
//   o.callbacks = NewRunnerCallbackHandler(ports, RunnerCallbackServices{});
//
// Without a runtime turn reader (the in-memory store keeps no runtime state)
// every callback is refused before anything else is looked at.
//
// Thread-safety: the handler holds no state of its own; callbacks of one
// connection run concurrently, each on its own task, and reach shared state
// only through the ports and services, which must be thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/gateway/runner_registry.h"
#include "api/gateway/runner_turn_binding.h"
#include "api/store/capabilities.h"
#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_turn_repository.h"
#include "runnerproto/callbacks.h"
#include "runnerproto/protocol.h"

namespace velmora::api {

// Reads durable runtime turns. A read failure (the SQLite repository's
// not-found among them) is an error; nullopt means no turn.
class RuntimeTurnReader {
 public:
  virtual ~RuntimeTurnReader() = default;
  virtual base::Result<std::optional<persistence::RuntimeTurn>> GetByID(
      const base::Context& ctx, std::string_view turn_id) = 0;
};

// A reader over the runtime turn repository, which must outlive it (share
// its owner's lifetime through the pointer).
std::shared_ptr<RuntimeTurnReader> NewRuntimeTurnRepositoryReader(
    std::shared_ptr<persistence::RuntimeTurnRepository> repository);

// Checks one callback against its live runtime turn. Made per call; holds
// borrowed pointers only.
class RunnerCallbackAuthorizer {
 public:
  // `turns` null: every call is refused as not configured. `dispatched`
  // null: every call naming a turn is refused as not dispatched here.
  RunnerCallbackAuthorizer(RuntimeTurnReader* turns, RunnerDispatchedTurns* dispatched)
      : turns_(turns), dispatched_(dispatched) {}

  // The turn the call may act on, checked in this order: a reader exists;
  // the trimmed scope.turn_id is not blank; it was dispatched on the
  // connection; the turn is read; it is not terminal (except for
  // "session/checkpoint"); the scope matches it (ValidateRunnerCallbackScope);
  // `chat_id` equals its chat exactly.
  base::Result<persistence::RuntimeTurn> Authorize(const base::Context& ctx,
                                                   std::string_view method,
                                                   std::string_view chat_id,
                                                   const runnerproto::ExecutionScope& scope) const;

 private:
  RuntimeTurnReader* turns_;
  RunnerDispatchedTurns* dispatched_;
};

// Compares account, workspace, root chat, chat, turn, provider type and
// provider name of `scope` with `turn`, both sides trimmed: a blank scope
// value is "requires scope.<field>", a different one "does not match".
base::Status ValidateRunnerCallbackScope(std::string_view method,
                                         const persistence::RuntimeTurn* turn,
                                         const runnerproto::ExecutionScope& scope);

// The store's narrow ports the callback services work through; each may be
// null when the store does not offer it.
struct RunnerCallbackPorts {
  std::shared_ptr<RuntimeTurnReader> turns;
  std::shared_ptr<RunnerCallbackChatReader> chats;
  std::shared_ptr<RunnerCallbackProviderEventWriter> provider_events;
  std::shared_ptr<RunnerCallbackResumeCheckpointWriter> checkpoints;
};

// What a service is handed besides its record: the authorised turn and the
// ports.
struct RunnerCallbackCall {
  const persistence::RuntimeTurn& turn;
  const RunnerCallbackPorts& ports;
};

// The five services. Each is optional; they hold no state between calls and
// may wait (a permission request waits for a person) until `ctx` ends.
class RunnerPermissionCallbackService {
 public:
  virtual ~RunnerPermissionCallbackService() = default;
  virtual base::Result<runnerproto::PermissionRequestResult> Handle(
      const base::Context& ctx, const RunnerCallbackCall& call,
      const runnerproto::PermissionRequestPayload& payload) = 0;
};
class RunnerToolExecuteCallbackService {
 public:
  virtual ~RunnerToolExecuteCallbackService() = default;
  // Runs before the turn is looked up: a refusal here reads nothing.
  virtual base::Status Admit(const runnerproto::ToolExecuteRequest&) { return base::Ok(); }
  virtual base::Result<runnerproto::ToolExecuteResult> Handle(
      const base::Context& ctx, const RunnerCallbackCall& call,
      const runnerproto::ToolExecuteRequest& request) = 0;
};
class RunnerProviderEventCallbackService {
 public:
  virtual ~RunnerProviderEventCallbackService() = default;
  virtual base::Status Handle(const base::Context& ctx, const RunnerCallbackCall& call,
                              const runnerproto::ProviderEventPayload& payload) = 0;
};
class RunnerSessionCheckpointCallbackService {
 public:
  virtual ~RunnerSessionCheckpointCallbackService() = default;
  virtual base::Status Handle(const base::Context& ctx, const RunnerCallbackCall& call,
                              const runnerproto::SessionCheckpointPayload& payload) = 0;
};
class RunnerSessionHistoryCallbackService {
 public:
  virtual ~RunnerSessionHistoryCallbackService() = default;
  virtual base::Result<runnerproto::SessionHistoryResponsePayload> Handle(
      const base::Context& ctx, const RunnerCallbackCall& call,
      const runnerproto::SessionHistoryRequestPayload& payload) = 0;
};

struct RunnerCallbackServices {
  std::shared_ptr<RunnerPermissionCallbackService> permission;
  std::shared_ptr<RunnerToolExecuteCallbackService> tool_execute;
  std::shared_ptr<RunnerProviderEventCallbackService> provider_event;
  std::shared_ptr<RunnerSessionCheckpointCallbackService> checkpoint;
  std::shared_ptr<RunnerSessionHistoryCallbackService> history;
};

// The handler a runner connection calls. It reads the connection's
// dispatched turns from the callback context (kRunnerDispatchedTurnsKey).
// A permission request waits only while its turn's delivery runs: when the
// turn ends first it is answered "cancelled" (the agent's own answer to a
// question of a turn that is over) and its task ends.
// Failures: "runner callback: decode %s payload: %w" for malformed
// parameters (no service runs), the authorisation errors above, "runner
// callback: unsupported method %q" for a method outside the five or whose
// service is absent, or the service's own error.
std::shared_ptr<RunnerCallbackHandler> NewRunnerCallbackHandler(RunnerCallbackPorts ports,
                                                                RunnerCallbackServices services);

}  // namespace velmora::api
