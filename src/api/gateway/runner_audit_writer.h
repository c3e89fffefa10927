// The runner audit writer: turns a runner's "audit/event" notification (one
// guarded operation it carried out or refused) into a row of the server's
// audit log.
//
// An event names a turn or, outside a turn, a workspace. A turn-scoped event
// must name a turn dispatched on the runner's connection, and its chat must
// be that turn's; the row goes to the turn's workspace and chat. A
// workspace-scoped event goes to the workspace its scope names (the
// connection has already dropped one that a remote runner sends for a
// workspace outside its admission). Every detail value and the error message
// pass through RedactOperationalSecrets before they are stored.
//
//   RunnerAuditLogWriter writer(NewRunnerAuditLog(audit_logger),
//                               NewRuntimeTurnRepositoryReader(repo));
//   RunnerRegistryOptions o;
//   o.audit_writer = std::make_shared<RunnerAuditLogWriter>(std::move(writer));
//
// The runner's `audit_id` becomes the row id when it is free; when the audit
// log already holds that id, the row is written with an id the log assigns
// and the runner's id under the detail "runner_audit_id", so a chosen id can
// never hide an event.
//
// Thread-safety: stateless; the connection writes each event on a task of
// its own, so rows of one runner may be written in any order.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/gateway/runner_callbacks.h"
#include "api/gateway/runner_registry.h"
#include "api/serving/audit_logger.h"
#include "base/context.h"
#include "base/error.h"
#include "persistence/audit_repository.h"
#include "runnerproto/audit.h"

namespace velmora::api {

// Where the rows go: the audit logger, which stores a row now and fills its
// id and timestamp when empty.
class RunnerAuditLog {
 public:
  virtual ~RunnerAuditLog() = default;
  virtual base::Status Log(const base::Context& ctx, persistence::AuditEntry& entry) = 0;
};

// The audit log of `logger` (null for a null logger).
std::shared_ptr<RunnerAuditLog> NewRunnerAuditLog(std::shared_ptr<AuditLogger> logger);

// Where a row belongs.
struct RunnerAuditScope {
  std::string workspace_id;
  std::string chat_id;
  std::string session_id;
};

class RunnerAuditLogWriter final : public RunnerAuditWriter {
 public:
  // `turns` null: turn-scoped events are refused.
  RunnerAuditLogWriter(std::shared_ptr<RunnerAuditLog> log,
                       std::shared_ptr<RuntimeTurnReader> turns)
      : log_(std::move(log)), turns_(std::move(turns)) {}

  // Resolves the scope, maps the row and writes it. Errors ("runner audit:
  // ...", the binding refusal, or the log's own) write nothing; the
  // connection logs them and drops the event.
  base::Status WriteAudit(const base::Context& ctx, const runnerproto::AuditEvent& event) override;

  // The workspace, chat and session of `event`. The dispatched turns come
  // from `ctx` (kRunnerDispatchedTurnsKey).
  base::Result<RunnerAuditScope> ResolveAuditScope(const base::Context& ctx,
                                                   const runnerproto::AuditEvent& event) const;

 private:
  std::shared_ptr<RunnerAuditLog> log_;
  std::shared_ptr<RuntimeTurnReader> turns_;
};

// The row details of `event`, each value redacted; empty for none. The
// event's own details first, then the fixed keys (path, command, tool_kind,
// workspace_project_id, environment_id, runner_id, scope_type, scope_value),
// which override a detail of the same key. Blank keys and values are left
// out.
std::map<std::string, std::string> AuditEventDetails(const runnerproto::AuditEvent& event);

// The first value that is not blank, trimmed; empty when none.
std::string FirstAuditNonEmpty(std::initializer_list<std::string_view> values);

// `value` trimmed, then redacted.
std::string RedactedAuditDetail(std::string_view value);

}  // namespace velmora::api
