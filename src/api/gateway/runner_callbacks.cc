/*
 * Turns one runner request, a method name plus JSON, into a typed call on the matching service and
 * turns the service's answer back into JSON. HandleCallback picks the payload type by method and
 * passes a lambda to route, which decodes, runs the optional admission check, authorises against
 * the stored turn and only then looks whether the service exists. Authorize reads the turn through
 * the RuntimeTurnReader and leaves the field comparison to ValidateRunnerCallbackScope. The first
 * failing step ends the call with its error, so later steps can rely on what earlier ones proved.
 */
#include "api/gateway/runner_callbacks.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "runnerproto/wire.h"

namespace velmora::api {

namespace rp = runnerproto;

namespace {

// Adapts the repository to the reader interface. It never yields nullopt: a turn that cannot be
// read comes back as the repository's error, so Authorize reports it as "resolve turn" and not as
// "not found".
class RepositoryTurnReader : public RuntimeTurnReader {
 public:
  explicit RepositoryTurnReader(std::shared_ptr<persistence::RuntimeTurnRepository> repo)
      : repo_(std::move(repo)) {}
  base::Result<std::optional<persistence::RuntimeTurn>> GetByID(const base::Context& ctx,
                                                                std::string_view turn_id) override {
    auto turn = repo_->GetByID(ctx, turn_id);
    if (!turn) return base::Fail(turn.error());
    return std::optional<persistence::RuntimeTurn>(std::move(*turn));
  }

 private:
  std::shared_ptr<persistence::RuntimeTurnRepository> repo_;
};

// Shared by the unknown-method and absent-service paths, so both give the runner the same text.
base::Error unsupportedMethod(std::string_view method) {
  return base::Errorf("runner callback: unsupported method {}", base::Quote(method));
}

template <typename T>
base::Result<T> decode(std::string_view method, const Json& params) {
  auto decoded = rp::FromJSON<T>(params);
  if (!decoded) {
    return base::Fail(base::Wrap(decoded.error(), "runner callback: decode {} payload", method));
  }
  return decoded;
}

class CallbackRouter : public RunnerCallbackHandler {
 public:
  CallbackRouter(RunnerCallbackPorts ports, RunnerCallbackServices services)
      : ports_(std::move(ports)), services_(std::move(services)) {}

  base::Result<Json> HandleCallback(const base::Context& ctx, std::string_view method,
                                    const Json& params) override {
    if (method == rp::kMethodPermissionRequest) {
      return route<rp::PermissionRequestPayload>(
          ctx, method, params, services_.permission,
          [&](const RunnerCallbackCall& call, const rp::PermissionRequestPayload& p) {
            // A person may take minutes; the turn's end answers for them,
            // so a finished turn holds no room in the connection's bound.
            RunnerTurnWait wait(ctx, DispatchedTurnsOf(ctx), call.turn.id);
            // Both halves matter: if the callback's own context is done as well, the call is not
            // reported as cancelled and the service's error goes through unchanged.
            auto ended = [&] { return wait.TurnEnded() && !ctx.Done(); };
            // A successful result with outcome "cancelled", no option and no lease, so the runner
            // receives an answer and not a callback error.
            auto cancelled = [] {
              return toJSON(base::Result<rp::PermissionRequestResult>(rp::PermissionRequestResult{
                  .permission_response_payload = {.outcome = "cancelled", .option_id = ""},
                  .lease = std::nullopt}));
            };
            // Asked after its turn ended: nobody is asked.
            if (ended()) return cancelled();
            // The service gets the wait's context, not `ctx`; with `ctx` it would go on waiting
            // after the turn had ended.
            auto answer = services_.permission->Handle(wait.ctx(), call, p);
            // Only a failed answer is replaced. If the person's choice arrives just as the turn
            // ends, that choice is still returned.
            if (!answer && ended()) return cancelled();
            return toJSON(std::move(answer));
          });
    }
    if (method == rp::kMethodToolExecute) {
      return route<rp::ToolExecuteRequest>(
          ctx, method, params, services_.tool_execute,
          [&](const RunnerCallbackCall& call, const rp::ToolExecuteRequest& p) {
            return toJSON(services_.tool_execute->Handle(ctx, call, p));
          },
          [&](const rp::ToolExecuteRequest& p) {
            // route runs this before its own check for a missing service, so the null test is
            // needed here. A missing service is admitted and refused later as unsupported.
            return services_.tool_execute ? services_.tool_execute->Admit(p) : base::Ok();
          });
    }
    if (method == rp::kMethodSessionProviderEvent) {
      return route<rp::ProviderEventPayload>(
          ctx, method, params, services_.provider_event,
          [&](const RunnerCallbackCall& call, const rp::ProviderEventPayload& p) {
            return emptyReply(services_.provider_event->Handle(ctx, call, p));
          });
    }
    if (method == rp::kMethodSessionCheckpoint) {
      return route<rp::SessionCheckpointPayload>(
          ctx, method, params, services_.checkpoint,
          [&](const RunnerCallbackCall& call, const rp::SessionCheckpointPayload& p) {
            return emptyReply(services_.checkpoint->Handle(ctx, call, p));
          });
    }
    if (method == rp::kMethodSessionHistoryGet) {
      return route<rp::SessionHistoryRequestPayload>(
          ctx, method, params, services_.history,
          [&](const RunnerCallbackCall& call, const rp::SessionHistoryRequestPayload& p) {
            return toJSON(services_.history->Handle(ctx, call, p));
          });
    }
    // Reached without decoding anything: an unknown method is refused whatever its parameters
    // hold.
    return base::Fail(unsupportedMethod(method));
  }

 private:
  // Decodes, authorises, then hands the call to its service, so no service
  // ever sees a call that names a turn, chat or scope other than its own.
  template <typename Payload, typename Service, typename Run>
  base::Result<Json> route(const base::Context& ctx, std::string_view method, const Json& params,
                           const std::shared_ptr<Service>& service, Run run,
                           std::function<base::Status(const Payload&)> admit = {}) {
    auto payload = decode<Payload>(method, params);
    if (!payload) return base::Fail(payload.error());
    // Only "tool/execute" passes an admission check; for the other methods the function is empty
    // and is skipped.
    if (admit) {
      if (auto st = admit(*payload); !st) return base::Fail(st.error());
    }
    // Built for this call alone; it borrows the reader owned by `ports_` and the dispatched turns
    // found through the context.
    RunnerCallbackAuthorizer authorizer(ports_.turns.get(), DispatchedTurnsOf(ctx));
    auto turn = authorizer.Authorize(ctx, method, payload->chat_id, payload->scope);
    if (!turn) return base::Fail(turn.error());
    // Checked after authorisation, so a call for a foreign turn gets the authorisation error even
    // when the service is absent.
    if (!service) return base::Fail(unsupportedMethod(method));
    // The call holds references to the local `turn` and to `ports_`. The turn dies when route
    // returns, so a service that needs it longer must copy it.
    return run(RunnerCallbackCall{.turn = *turn, .ports = ports_}, *payload);
  }

  template <typename T>
  static base::Result<Json> toJSON(base::Result<T> result) {
    if (!result) return base::Fail(result.error());
    return rp::ToJSON(*result);
  }
  static base::Result<Json> emptyReply(base::Status st) {
    if (!st) return base::Fail(st.error());
    return rp::ToJSON(rp::EmptyResult{});
  }

  // Concurrent callbacks read both members without a lock, which relies on their staying unchanged
  // after construction.
  const RunnerCallbackPorts ports_;
  const RunnerCallbackServices services_;
};

}  // namespace

std::shared_ptr<RuntimeTurnReader> NewRuntimeTurnRepositoryReader(
    std::shared_ptr<persistence::RuntimeTurnRepository> repository) {
  // A null repository gives a null reader, which Authorize refuses as not configured; a reader
  // built around it would dereference null on the first call.
  if (!repository) return nullptr;
  return std::make_shared<RepositoryTurnReader>(std::move(repository));
}

base::Result<persistence::RuntimeTurn> RunnerCallbackAuthorizer::Authorize(
    const base::Context& ctx, std::string_view method, std::string_view chat_id,
    const rp::ExecutionScope& scope) const {
  if (turns_ == nullptr) {
    return base::Fail(base::Errorf(
        "runner callback: runtime turn state is not configured; cannot authorize {}", method));
  }
  // The trimmed id serves every lookup below: " turn_1 " is looked up as "turn_1".
  const std::string turn_id = base::Trimmed(scope.turn_id);
  if (turn_id.empty()) {
    return base::Fail(base::Errorf("runner callback: {} requires scope.turn_id", method));
  }
  // Before anything is read: a runner may only call back for turns it was
  // given, whatever it knows of other turns' ids.
  if (dispatched_ == nullptr || !dispatched_->Contains(turn_id)) {
    return base::Fail(RunnerTurnNotDispatched(turn_id));
  }
  auto read = turns_->GetByID(ctx, turn_id);
  if (!read) {
    return base::Fail(
        base::Wrap(read.error(), "runner callback: resolve turn {}", base::Quote(turn_id)));
  }
  // The outer result was a read failure; this is a read that succeeded and found no turn.
  if (!*read) {
    return base::Fail(base::Errorf("runner callback: turn {} not found", base::Quote(turn_id)));
  }
  persistence::RuntimeTurn turn = std::move(**read);
  // A finished turn may still have its agent session checkpointed; nothing
  // else may act on it.
  if (persistence::isRuntimeTurnTerminalStatus(turn.status) &&
      method != rp::kMethodSessionCheckpoint) {
    return base::Fail(base::Errorf("runner callback: turn {} is terminal ({}); refusing {}",
                                   base::Quote(turn_id), turn.status, method));
  }
  // Runs after the terminal check, so a finished turn with a wrong scope is reported as terminal,
  // except for a checkpoint, which gets the scope error.
  if (auto st = ValidateRunnerCallbackScope(method, &turn, scope); !st) {
    return base::Fail(st.error());
  }
  // Exact: the chat id is an identifier, not text to be tidied.
  if (chat_id != turn.chat_id) {
    return base::Fail(
        base::Errorf("runner callback: {} chat {} does not match turn {} chat {}; refusing", method,
                     base::Quote(chat_id), base::Quote(turn_id), base::Quote(turn.chat_id)));
  }
  return turn;
}

base::Status ValidateRunnerCallbackScope(std::string_view method,
                                         const persistence::RuntimeTurn* turn,
                                         const rp::ExecutionScope& scope) {
  if (turn == nullptr) {
    return base::Fail(
        base::Errorf("runner callback: {} cannot validate scope without runtime turn", method));
  }
  // Holds references into `scope` and `turn`, so the table copies no strings and must not outlive
  // this call.
  struct Field {
    std::string_view name;
    const std::string& scope_value;
    const std::string& turn_value;
  };
  // The order decides which error is reported: with a blank workspace_id and a wrong turn_id, the
  // answer is "requires scope.workspace_id".
  const std::array<Field, 7> fields = {{
      {"account_id", scope.account_id, turn->account_id},
      {"workspace_id", scope.workspace_id, turn->workspace_id},
      {"root_chat_id", scope.root_chat_id, turn->root_chat_id},
      {"chat_id", scope.chat_id, turn->chat_id},
      {"turn_id", scope.turn_id, turn->id},
      {"provider_type", scope.provider_type, turn->provider_type},
      {"provider_name", scope.provider_name, turn->provider_name},
  }};
  for (const Field& f : fields) {
    const std::string_view got = base::TrimSpace(f.scope_value);
    const std::string_view want = base::TrimSpace(f.turn_value);
    // Tested before the comparison, so two blank values do not count as a match. A turn whose own
    // field is blank therefore matches no scope.
    if (got.empty()) {
      return base::Fail(base::Errorf("runner callback: {} requires scope.{}", method, f.name));
    }
    if (got != want) {
      return base::Fail(base::Errorf(
          "runner callback: {} scope.{} {} does not match turn {} {} {}; refusing", method, f.name,
          base::Quote(got), base::Quote(turn->id), f.name, base::Quote(want)));
    }
  }
  return base::Ok();
}

std::shared_ptr<RunnerCallbackHandler> NewRunnerCallbackHandler(RunnerCallbackPorts ports,
                                                                RunnerCallbackServices services) {
  return std::make_shared<CallbackRouter>(std::move(ports), std::move(services));
}

}  // namespace velmora::api
