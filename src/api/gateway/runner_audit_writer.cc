/*
 * Turns an audit event reported by a runner into a stored row. `WriteAudit` first has
 * `ResolveAuditScope` decide where the row belongs, then maps the event's fields, redacts its free
 * text through `AuditEventDetails` and `RedactedAuditDetail`, and hands the row to the log. The
 * scope comes first because it is also the permission check: an event that fails it must leave no
 * row. If the log reports that the runner's id is taken, the same row is written once more under
 * an id the log chooses.
 */
#include "api/gateway/runner_audit_writer.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "api/gateway/runner_turn_binding.h"
#include "base/quote.h"
#include "base/strings.h"
#include "observability/operational_secrets.h"
#include "persistence/errors.h"

namespace velmora::api {

namespace rp = runnerproto;

namespace {

// Adapts the shared `AuditLogger` to the `RunnerAuditLog` interface and shares its ownership. The
// entry goes through by reference, so whatever the logger fills in is visible to the caller.
class LoggerAuditLog : public RunnerAuditLog {
 public:
  explicit LoggerAuditLog(std::shared_ptr<AuditLogger> logger) : logger_(std::move(logger)) {}
  base::Status Log(const base::Context& ctx, persistence::AuditEntry& entry) override {
    return logger_->Log(ctx, entry);
  }

 private:
  std::shared_ptr<AuditLogger> logger_;
};

constexpr std::string_view kRunnerAuditIDDetail = "runner_audit_id";

// Gives null for an empty map, so a row without details stores none instead of an empty object.
// The result is const and shared, which is why a changed map needs a new call.
std::shared_ptr<const nlohmann::json> detailsJSON(const std::map<std::string, std::string>& d) {
  if (d.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : d) out[k] = v;
  return std::make_shared<const nlohmann::json>(std::move(out));
}

}  // namespace

// Null is passed on instead of being wrapped, so `WriteAudit` can detect the missing logger and
// report it.
std::shared_ptr<RunnerAuditLog> NewRunnerAuditLog(std::shared_ptr<AuditLogger> logger) {
  if (!logger) return nullptr;
  return std::make_shared<LoggerAuditLog>(std::move(logger));
}

std::string FirstAuditNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string RedactedAuditDetail(std::string_view value) {
  return observability::RedactOperationalSecrets(base::TrimSpace(value));
}

// Collects the details in one map, where a later `put` replaces an earlier one. The order matters:
// with a detail path of "forged" and an event path of "/src/a.go", the second is stored.
std::map<std::string, std::string> AuditEventDetails(const rp::AuditEvent& event) {
  std::map<std::string, std::string> out;
  auto put = [&](const std::string& key, std::string_view value) {
    if (base::TrimSpace(key).empty() || base::TrimSpace(value).empty()) return;
    out[key] = RedactedAuditDetail(value);
  };
  for (const auto& [k, v] : event.details) put(k, v);
  put("path", event.path);
  put("command", event.command);
  put("tool_kind", event.tool_kind);
  put("workspace_project_id", event.scope.workspace_project_id);
  put("environment_id", event.scope.environment_id);
  put("runner_id", event.scope.runner_id);
  put("scope_type", event.scope_type);
  put("scope_value", event.scope_value);
  return out;
}

base::Result<RunnerAuditScope> RunnerAuditLogWriter::ResolveAuditScope(
    const base::Context& ctx, const rp::AuditEvent& event) const {
  const std::string turn_id = base::Trimmed(event.turn_id);
  if (!turn_id.empty()) {
    // Without a reader the turn's workspace and chat cannot be looked up, so the event is refused
    // instead of falling back to the scope the runner sent.
    if (!turns_) {
      return base::Fail(base::Error::New("runner audit: runtime turn state is not configured"));
    }
    // The turn that is read, and the scope's turn when it names one, must
    // both be this connection's: a runner cannot write into another
    // runner's turns.
    RunnerDispatchedTurns* dispatched = DispatchedTurnsOf(ctx);
    const std::string scope_turn = base::Trimmed(event.scope.turn_id);
    for (const std::string& id : {turn_id, scope_turn}) {
      if (id.empty()) continue;
      // A context without a set of dispatched turns is refused like an unknown turn, so a call
      // made outside a runner connection cannot write to any turn. The check runs before the read,
      // so a refused runner learns nothing about whether the turn exists.
      if (dispatched == nullptr || !dispatched->Contains(id)) {
        return base::Fail(RunnerTurnNotDispatched(id));
      }
    }
    auto read = turns_->GetByID(ctx, event.turn_id);
    if (!read) {
      return base::Fail(
          base::Wrap(read.error(), "runner audit: resolve turn {}", base::Quote(event.turn_id)));
    }
    // The read can succeed and still find nothing, so this case is separate from the error above
    // and must come before the dereference.
    if (!*read) {
      return base::Fail(
          base::Errorf("runner audit: turn {} not found", base::Quote(event.turn_id)));
    }
    const persistence::RuntimeTurn& turn = **read;
    // Compared exactly, without trimming: "chat_a " does not match "chat_a".
    if (event.chat_id != turn.chat_id) {
      return base::Fail(base::Errorf(
          "runner audit: event chat {} does not match turn {} chat {}; refusing",
          base::Quote(event.chat_id), base::Quote(turn.id), base::Quote(turn.chat_id)));
    }
    // Workspace and chat come from the stored turn, not from the event, so the workspace id in the
    // event's scope has no effect here. Only the session is the runner's own claim.
    return RunnerAuditScope{.workspace_id = turn.workspace_id,
                            .chat_id = turn.chat_id,
                            .session_id = base::Trimmed(event.scope.session_id)};
  }
  const std::string workspace_id = base::Trimmed(event.scope.workspace_id);
  if (workspace_id.empty()) {
    return base::Fail(
        base::Error::New("runner audit: workspace_id is required for workspace-scoped audit"));
  }
  // Only two chats that are both given can conflict. When one is empty the other is used, and when
  // both are empty the row has no chat.
  if (!event.chat_id.empty() && !event.scope.chat_id.empty() &&
      event.chat_id != event.scope.chat_id) {
    return base::Fail(
        base::Errorf("runner audit: event chat {} does not match scope chat {}; refusing",
                     base::Quote(event.chat_id), base::Quote(event.scope.chat_id)));
  }
  return RunnerAuditScope{.workspace_id = workspace_id,
                          .chat_id = FirstAuditNonEmpty({event.chat_id, event.scope.chat_id}),
                          .session_id = base::Trimmed(event.scope.session_id)};
}

base::Status RunnerAuditLogWriter::WriteAudit(const base::Context& ctx,
                                              const rp::AuditEvent& event) {
  if (!log_) return base::Fail(base::Error::New("runner audit: audit logger is not configured"));
  auto scope = ResolveAuditScope(ctx, event);
  if (!scope) return base::Fail(scope.error());

  persistence::AuditEntry row;
  row.id = base::Trimmed(event.audit_id);
  row.workspace_id = scope->workspace_id;
  // A blank chat or session leaves the optional unset, so the row holds no value instead of an
  // empty string.
  if (std::string chat = base::Trimmed(scope->chat_id); !chat.empty()) row.chat_id = chat;
  if (std::string session = base::Trimmed(scope->session_id); !session.empty()) {
    row.session_id = session;
  }
  row.operation = event.op;
  row.status = event.status;
  row.actor = "ai";
  // Zero is taken as not measured and leaves the duration unset.
  if (event.duration_ms != 0) row.duration_ms = event.duration_ms;
  if (event.error_message) row.error_message = RedactedAuditDetail(*event.error_message);
  if (event.op == rp::kAuditOpCommandExec) row.tool_name = "bash";
  if (event.op == rp::kAuditOpPermissionDecision) {
    // The runner reports the developer's answer, so the row is theirs; a
    // request cancelled with its turn was never answered, and says so.
    row.operation = event.granted ? "permission_grant" : "permission_deny";
    // The status tells whether a decision was made, not which one. A refusal with status "denied"
    // becomes "permission_deny" with "success"; only an ungranted request with status "cancelled"
    // keeps that status.
    row.status = !event.granted && event.status == rp::kAuditStatusCancelled
                     ? std::string(rp::kAuditStatusCancelled)
                     : std::string("success");
    row.actor = "user";
  }
  std::map<std::string, std::string> details = AuditEventDetails(event);
  row.details = detailsJSON(details);

  // Copied before the call, because the log may fill an empty id in `row`. The test below needs to
  // know whether the runner sent one.
  const std::string runner_audit_id = row.id;
  auto st = log_->Log(ctx, row);
  // Only a duplicate of an id the runner chose is tried again. A stored row, any other error, and
  // a duplicate under an id from the log itself are returned as they are.
  if (st || runner_audit_id.empty() || !base::Is(st.error(), persistence::ErrDuplicateKey))
    return st;
  // The id is taken (by another runner's row, or by one planted to shadow
  // this event): keep the event under an id of the log's own and record
  // the runner's id beside it.
  details[std::string(kRunnerAuditIDDetail)] = RedactedAuditDetail(runner_audit_id);
  // An empty id makes the log assign a fresh one. The details are built again because the first
  // JSON object was made before the runner's id was added.
  row.id.clear();
  row.details = detailsJSON(details);
  return log_->Log(ctx, row);
}

}  // namespace velmora::api
