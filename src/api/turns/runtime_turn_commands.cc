/*
 * Records a keyed turn start as a runtime command before the turn runs, and answers a repeated key
 * from the command's stored state. A start goes from createScopedRuntimeTurnCommand through the
 * claimed and running moves to the start callback, and completeStart then writes the turn id into
 * the result. A command found in another state than accepted goes to replayExisting, which reads
 * that id back. The claim must come before the start, since winning that move entitles one request
 * to start the turn. unrecorded_starts_, guarded by mu_, links the two paths when the completed
 * move could not be written.
 */
#include "api/turns/runtime_turn_commands.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "domain/chatdomain/ids.h"
#include "persistence/runtime_command_repository.h"
#include "state/runtimestate/command_storage_adapter.h"

namespace velmora::api {

namespace {

namespace rc = runtimecommands;

// The fallback payload when encoding fails: the source alone.
constexpr const char* kFallbackCommandPayload = R"({"source":"http"})";

// An exception while encoding becomes the fallback text, so a turn does not fail over its
// bookkeeping. Callers pass a complete JSON object, so what is stored still parses; a start result
// that falls back to "{}" has no turn_id, and runtimeCommandResultTurnID then gives none.
std::string dumpOr(const nlohmann::ordered_json& j, const char* fallback) {
  try {
    return base::DumpJSON(j);
  } catch (...) {
    return fallback;
  }
}

// The status copied here is what transitionRuntimeCommand later sends as `from`, so the handle has
// to come from the latest read of the command.
RuntimeCommandHandle handleFrom(const rc::Command& cmd) {
  return {.command_id = cmd.id,
          .status = cmd.status,
          .workspace_id = cmd.workspace_id.String(),
          .root_chat_id = cmd.root_chat_id.String(),
          .chat_id = cmd.chat_id.String(),
          .result = cmd.result,
          .payload = cmd.payload};
}

// Tells a move refused because the command has left the expected state from failures such as a
// locked database. The first calls for a new read, the second may pass on a retry.
bool isInvalidTransition(const base::Error& err) {
  return base::Is(err, persistence::ErrRuntimeCommandInvalidTransition);
}

}  // namespace

// Accepted falls through to kProceed, and so does a status not named here. replayExisting is
// called only for commands that are not accepted, so there kProceed means an unknown state and
// becomes an error.
RuntimeCommandReplay replayOfRuntimeCommandStatus(std::string_view status) {
  if (status == rc::kCommandStatusCompleted) return RuntimeCommandReplay::kCompleted;
  if (status == rc::kCommandStatusClaimed || status == rc::kCommandStatusRunning) {
    return RuntimeCommandReplay::kPending;
  }
  if (status == rc::kCommandStatusFailed || status == rc::kCommandStatusCancelled) {
    return RuntimeCommandReplay::kTerminal;
  }
  return RuntimeCommandReplay::kProceed;
}

// ordered_json keeps insertion order, so the keys are added alphabetically to give one fixed text
// for the same input.
std::string runtimeTurnStartCommandPayload(std::string_view model, std::string_view provider,
                                           size_t attachment_count, std::string_view agent_run_id) {
  nlohmann::ordered_json j;
  j["agent_run_id"] = std::string(base::TrimSpace(agent_run_id));
  j["attachment_count"] = attachment_count;
  j["model"] = std::string(base::TrimSpace(model));
  j["provider"] = std::string(base::TrimSpace(provider));
  j["source"] = "http";
  return dumpOr(j, kFallbackCommandPayload);
}

// Unlike the start payload, the id and the reason go in untrimmed, as the caller gave them.
std::string runtimeTurnCancelCommandPayload(std::string_view turn_id, std::string_view reason) {
  nlohmann::ordered_json j;
  j["reason"] = std::string(reason);
  j["source"] = "http";
  j["turn_id"] = std::string(turn_id);
  return dumpOr(j, kFallbackCommandPayload);
}

// runtimeCommandResultTurnID reads this member back for a repeated key, so its name must stay the
// same in both.
std::string runtimeTurnStartCommandResult(std::string_view turn_id) {
  nlohmann::ordered_json j;
  j["turn_id"] = std::string(turn_id);
  return dumpOr(j, "{}");
}

std::string runtimeTurnCancelCommandResult(bool cancelled, std::string_view turn_id) {
  nlohmann::ordered_json j;
  j["cancelled"] = cancelled;
  j["turn_id"] = std::string(turn_id);
  return dumpOr(j, "{}");
}

// The result is empty until the command completes and may have another shape, so each mismatch
// gives none instead of throwing: {"turn_id":" t1 "} gives "t1", {"turn_id":"  "} and "not json"
// give none.
std::optional<std::string> runtimeCommandResultTurnID(std::string_view result) {
  auto j = base::ParseJSON(result);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("turn_id");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  std::string id = base::Trimmed(it->get<std::string>());
  if (id.empty()) return std::nullopt;
  return id;
}

// {"cancelled":"yes"} gives none rather than true, so a caller can tell a missing answer from a
// stored false.
std::optional<bool> runtimeCommandResultCancelled(std::string_view result) {
  auto j = base::ParseJSON(result);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("cancelled");
  if (it == j->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// logger_ reads o_ and not the moved-from parameter; this works because o_ is declared first and
// so is initialised first.
RuntimeTurnCommands::RuntimeTurnCommands(RuntimeTurnCommandsOptions options)
    : o_(std::move(options)), logger_(o_.logger ? *o_.logger : log::Default()) {
  // completeStart counts from 1 up to this number, so zero would skip the completed move
  // altogether.
  if (o_.completion_attempts < 1) o_.completion_attempts = 1;
}

base::Result<std::optional<RuntimeCommandHandle>>
RuntimeTurnCommands::createScopedRuntimeTurnCommand(const base::Context& ctx,
                                                    std::string_view workspace_id,
                                                    std::string_view root_chat_id,
                                                    std::string_view chat_id,
                                                    const RuntimeTurnCommandScope& scope) const {
  // The trimmed key is what is stored, so "k1" and "  k1 " name the same command. A blank key
  // gives an empty optional, which is success and not an error.
  std::string key = base::Trimmed(scope.idempotency_key);
  if (!o_.commands || key.empty()) return std::optional<RuntimeCommandHandle>{};
  // The ids are checked before CreateCommand, so a blank one leaves no command behind.
  VM_ASSIGN_OR_RETURN(chatdomain::WorkspaceID ws, chatdomain::NewWorkspaceID(workspace_id));
  VM_ASSIGN_OR_RETURN(chatdomain::ChatID root, chatdomain::NewChatID(root_chat_id));
  VM_ASSIGN_OR_RETURN(chatdomain::ChatID chat, chatdomain::NewChatID(chat_id));
  // For a key already used this returns the existing command in whatever state it is, so callers
  // must look at the status before acting.
  VM_ASSIGN_OR_RETURN(rc::Command cmd,
                      o_.commands->CreateCommand(ctx, {.actor = scope.actor,
                                                       .workspace_id = ws,
                                                       .root_chat_id = root,
                                                       .chat_id = chat,
                                                       .command_type = scope.command_type,
                                                       .idempotency_key = key,
                                                       .payload = scope.payload}));
  RuntimeCommandHandle h = handleFrom(cmd);
  h.workspace_id = ws.String();
  h.root_chat_id = root.String();
  h.chat_id = chat.String();
  return std::optional<RuntimeCommandHandle>(std::move(h));
}

base::Status RuntimeTurnCommands::transitionRuntimeCommand(
    const base::Context& ctx, RuntimeCommandHandle* handle, const rc::CommandStatus& to,
    std::string_view note, const actordomain::Actor& actor,
    std::optional<std::string> result) const {
  // No handle means that no command is kept for this request, and the move counts as done.
  if (!handle || !o_.commands) return base::Ok();
  // `from` is the state the handle last saw, which lets the store refuse the move when another
  // request has changed the command meanwhile.
  auto moved = o_.commands->TransitionCommand(
      ctx, {.actor = actor,
            .command_id = handle->command_id,
            .workspace_id = chatdomain::WorkspaceID(handle->workspace_id),
            .root_chat_id = chatdomain::ChatID(handle->root_chat_id),
            .chat_id = chatdomain::ChatID(handle->chat_id),
            .from = handle->status,
            .to = to,
            .note = std::string(note),
            .result = result.value_or("")});
  if (!moved) return base::Fail(moved.error());
  // The handle changes only after the store did. A failed completed move thus leaves it at
  // running, and completeStart can use the same handle for its next attempt.
  handle->status = to;
  handle->result = result.value_or("");
  return base::Ok();
}

// Writes the turn id with the completed move, so that a repeated key can find the turn. If the
// attempts run out, the id stays in unrecorded_starts_ for replayExisting; that map is in memory
// and lasts no longer than this object.
bool RuntimeTurnCommands::completeStart(RuntimeCommandHandle* handle,
                                        const actordomain::Actor& actor,
                                        const std::string& turn_id) {
  // The turn runs already; the record of it must not depend on the caller
  // still waiting.
  const base::Context bg = base::Context::Background();
  for (int attempt = 1; attempt <= o_.completion_attempts; ++attempt) {
    base::Status st =
        transitionRuntimeCommand(bg, handle, rc::kCommandStatusCompleted, "thread turn started",
                                 actor, runtimeTurnStartCommandResult(turn_id));
    if (st) {
      // Erasing an absent id does nothing, which is the case when the first request completes its
      // command; an entry exists only after an earlier failure.
      std::lock_guard lock(mu_);
      unrecorded_starts_.erase(handle->command_id);
      return true;
    }
    logger_.Warn("runtime turn start command completion failed",
                 {log::String("command_id", handle->command_id), log::String("turn_id", turn_id),
                  log::Int("attempt", attempt), log::Err(st.error())});
    if (isInvalidTransition(st.error())) break;  // someone else moved it; retrying cannot help
    // The pause falls between attempts and not after the last: 3 attempts at 50 ms sleep 100 ms at
    // most.
    if (attempt < o_.completion_attempts) std::this_thread::sleep_for(o_.completion_retry_delay);
  }
  // Locked only now, so the store calls and pauses above do not hold up other requests.
  std::lock_guard lock(mu_);
  unrecorded_starts_[handle->command_id] = turn_id;
  return false;
}

// Never calls a starter. The handle is taken by value because the pending case may move it to
// completed, and it is put into the outcome last so that it carries the new state.
RuntimeTurnStartOutcome RuntimeTurnCommands::replayExisting(const base::Context& ctx,
                                                            RuntimeCommandHandle handle,
                                                            const actordomain::Actor& actor) {
  RuntimeTurnStartOutcome out;
  switch (replayOfRuntimeCommandStatus(handle.status)) {
    case RuntimeCommandReplay::kCompleted: {
      auto id = runtimeCommandResultTurnID(handle.result);
      // Without a readable id the earlier turn cannot be named, and starting another would break
      // the one-turn rule, so this is an error.
      if (!id) {
        out.error = base::Error::WithCause(
            fmt::format("{}: completed command {} missing turn_id",
                        ErrRuntimeTurnStartCommandResultInvalid.message(), handle.command_id),
            ErrRuntimeTurnStartCommandResultInvalid);
        break;
      }
      out.earlier_turn_id = *id;
      // The turn may have left memory; earlier_turn_id is set regardless, so the caller can still
      // name it.
      if (o_.turns) out.turn = o_.turns->GetTurn(*id);
      break;
    }
    case RuntimeCommandReplay::kPending: {
      std::string started;
      {
        // The id is copied out and the lock released before completeStart, which locks mu_ itself;
        // std::mutex is not recursive, so holding it across that call would deadlock.
        std::lock_guard lock(mu_);
        auto it = unrecorded_starts_.find(handle.command_id);
        if (it != unrecorded_starts_.end()) started = it->second;
      }
      if (started.empty()) {
        out.pending = true;
        break;
      }
      // This process started the turn; only its record is missing. Try to
      // write it once more and answer with the turn either way.
      if (handle.status == rc::kCommandStatusRunning) (void)completeStart(&handle, actor, started);
      out.earlier_turn_id = started;
      if (o_.turns) out.turn = o_.turns->GetTurn(started);
      break;
    }
    case RuntimeCommandReplay::kTerminal:
      out.terminal = true;
      out.error = ErrRuntimeCommandAlreadyTerminal;
      break;
    case RuntimeCommandReplay::kProceed:
      out.error = base::Errorf("runtime command {} in unexpected state {}", handle.command_id,
                               handle.status);
      break;
  }
  (void)ctx;
  out.handle = std::move(handle);
  return out;
}

RuntimeTurnStartOutcome RuntimeTurnCommands::executeRuntimeTurnStartCommand(
    const base::Context& ctx, const RuntimeTurnStartInput& input, const ReplyTurnStarter& start) {
  RuntimeTurnStartOutcome out;
  const RuntimeTurnCommandScope scope{.actor = input.actor,
                                      .command_type = rc::kCommandTypeTurnStart,
                                      .idempotency_key = input.idempotency_key,
                                      .payload = input.payload};
  auto created =
      createScopedRuntimeTurnCommand(ctx, input.workspace_id, input.chat_id, input.chat_id, scope);
  if (!created) {
    out.error = created.error();
    return out;
  }
  std::optional<RuntimeCommandHandle> handle = std::move(*created);
  // An accepted command may be new or one that another request has not claimed yet; the claim
  // below decides between them.
  if (handle && handle->status != rc::kCommandStatusAccepted) {
    return replayExisting(ctx, std::move(*handle), input.actor);
  }

  if (handle) {
    base::Status claimed = transitionRuntimeCommand(ctx, &*handle, rc::kCommandStatusClaimed,
                                                    "request accepted", input.actor, std::nullopt);
    if (!claimed && isInvalidTransition(claimed.error())) {
      // Another request with the same key claimed it first: answer from
      // the state it left, exactly as a later repeat would be answered.
      auto again = createScopedRuntimeTurnCommand(ctx, input.workspace_id, input.chat_id,
                                                  input.chat_id, scope);
      // If this read fails or still finds the command accepted, the claim's own error is returned
      // below.
      if (again && *again && (*again)->status != rc::kCommandStatusAccepted) {
        return replayExisting(ctx, std::move(**again), input.actor);
      }
    }
    if (!claimed) {
      out.error = claimed.error();
      out.handle = std::move(handle);
      return out;
    }
    // The starter has not been called yet, so an error here can be returned without a turn
    // running.
    base::Status running =
        transitionRuntimeCommand(ctx, &*handle, rc::kCommandStatusRunning, "starting thread turn",
                                 input.actor, std::nullopt);
    if (!running) {
      out.error = running.error();
      out.handle = std::move(handle);
      return out;
    }
  }

  // Calling an empty std::function throws, so a missing starter becomes an ordinary error and
  // takes the failure path below.
  auto turn = start ? start(ctx, input.request)
                    : base::Result<std::shared_ptr<ChatTurn>>(
                          base::Fail(base::Error::New("turn start unavailable")));
  // A success holding a null pointer counts as a failure too, since the turn's id is read further
  // down.
  if (!turn || !*turn) {
    base::Error err = turn ? base::Error::New("turn start gave no turn") : turn.error();
    // Failed is final for this key: repeats get the terminal answer. An error of this move is
    // dropped so that the caller sees why the start failed.
    if (handle) {
      (void)transitionRuntimeCommand(ctx, &*handle, rc::kCommandStatusFailed,
                                     "thread turn start failed", input.actor, std::nullopt);
    }
    out.error = std::move(err);
    out.handle = std::move(handle);
    return out;
  }
  out.turn = *turn;
  if (handle && !completeStart(&*handle, input.actor, (*turn)->id)) {
    // The turn runs and this process remembers it for the key: the caller
    // answers with the turn, as a repeat of the key will.
    logger_.Error(
        "runtime turn start command left running after its turn started",
        {log::String("command_id", handle->command_id), log::String("turn_id", (*turn)->id)});
  }
  out.handle = std::move(handle);
  return out;
}

std::shared_ptr<const runtimecommands::Service> NewStoreRuntimeCommandService(
    const std::shared_ptr<api::Store>& store, persistence::RuntimeCommandRepository* commands) {
  if (!store || !commands) return nullptr;
  // The members are built in this order and destroyed in reverse, so the service goes before the
  // port it points to, and the store, which owns the repository, goes last. The service holds
  // &port, so an Owned must stay where it was built.
  struct Owned {
    std::shared_ptr<api::Store> store;
    runtimestate::StorageAdapter port;
    runtimecommands::Service service;
    Owned(std::shared_ptr<api::Store> s, persistence::RuntimeCommandRepository& repo)
        : store(std::move(s)), port(repo), service(&port) {}
  };
  auto owned = std::make_shared<Owned>(store, *commands);
  // The aliasing constructor points at the service but shares ownership of the whole Owned, so the
  // store lives as long as the last copy of this pointer.
  return std::shared_ptr<const runtimecommands::Service>(owned, &owned->service);
}

}  // namespace velmora::api
