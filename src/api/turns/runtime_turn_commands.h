// RuntimeTurnCommands: the durable, idempotent side of starting and
// cancelling turns. A request that carries an idempotency key is recorded as
// a runtime command before anything acts; a repeated request with the same
// key is answered from that command's state and result instead of acting
// twice.
//
//   RuntimeTurnCommands commands({.commands = service, .turns = turns});
//   RuntimeTurnStartOutcome out = commands.executeRuntimeTurnStartCommand(ctx, input, start);
//   if (out.error) ...               // 500, 409 "already terminal", ... (see the fields)
//   else if (out.pending) ...        // 202: another request is starting it
//   else if (out.turn) ...           // 201 with the turn's info
//
// What a repeated key gets, by the stored state of its command:
//   accepted            the request goes on and claims it
//   claimed, running    pending (202), nothing is started
//   completed           the first request's turn (201)
//   failed, cancelled   terminal (409 "runtime command is already terminal")
//
// Without a command service (the in-memory store) or without a key there is
// no command at all and the request simply runs.
//
// Two requests with one key race on the claim inside the store's write
// transaction; the loser reads the command again and answers from its state,
// so exactly one turn starts and the other request gets pending, not an
// error. When the final "completed" move of a start fails after the turn has
// started, it is retried; while it stays unwritten this object remembers the
// turn it started for the command, so a repeated key still finds that turn.
//
// Thread-safety: thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "control/runtimecommands/service.h"
#include "domain/actordomain/actor.h"

namespace velmora::persistence {
class RuntimeCommandRepository;
}  // namespace velmora::persistence

namespace velmora::api {

inline const base::Error ErrRuntimeCommandAlreadyTerminal =
    base::Error::New("runtime command is already terminal");
inline const base::Error ErrRuntimeTurnStartCommandResultInvalid =
    base::Error::New("runtime turn start command result invalid");

// The turn pipeline's view of one command.
struct RuntimeCommandHandle {
  std::string command_id;
  runtimecommands::CommandStatus status;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string result;   // as last read or written by this handle
  std::string payload;  // as stored
};

// What a command is created with.
struct RuntimeTurnCommandScope {
  actordomain::Actor actor;
  runtimecommands::CommandType command_type;
  std::string idempotency_key;
  std::string payload;
};

// The user message a start hands to the turn starter.
struct ReplyTurnRequest {
  std::string chat_id;
  std::string prompt;
  std::string model;
  std::string provider;
  std::vector<std::string> attachments;  // each attachment input as JSON text
  std::string agent_run_id;
  std::string latency_correlation_id;
};

// Starts one turn for a user message (the reply handler's start); the turn
// comes back running.
using ReplyTurnStarter = std::function<base::Result<std::shared_ptr<ChatTurn>>(
    const base::Context& ctx, const ReplyTurnRequest& request)>;

struct RuntimeTurnStartInput {
  actordomain::Actor actor;
  std::string workspace_id;
  std::string chat_id;  // also the root chat: turns belong to top-level chats
  std::string idempotency_key;
  std::string payload;  // runtimeTurnStartCommandPayload
  ReplyTurnRequest request;
};

// The outcome of a start. At most one of `pending`, `terminal`, `error` and
// a turn id is what the caller answers from.
struct RuntimeTurnStartOutcome {
  std::optional<RuntimeCommandHandle> handle;
  // The turn started now, or the earlier start's turn while it is in memory.
  std::shared_ptr<ChatTurn> turn;
  // The earlier start's turn id (a repeated key of a completed command, or a
  // command whose completion this process has not yet written).
  std::string earlier_turn_id;
  bool pending = false;
  bool terminal = false;
  std::optional<base::Error> error;
};

// How an existing command answers a repeated key.
enum class RuntimeCommandReplay { kProceed, kCompleted, kPending, kTerminal };
RuntimeCommandReplay replayOfRuntimeCommandStatus(std::string_view status);

// {"agent_run_id","attachment_count","model","provider","source":"http"};
// the prompt and the attachments themselves stay out of the command.
std::string runtimeTurnStartCommandPayload(std::string_view model, std::string_view provider,
                                           size_t attachment_count, std::string_view agent_run_id);
// {"reason","source":"http","turn_id"}.
std::string runtimeTurnCancelCommandPayload(std::string_view turn_id, std::string_view reason);
// {"turn_id"} and {"cancelled","turn_id"}.
std::string runtimeTurnStartCommandResult(std::string_view turn_id);
std::string runtimeTurnCancelCommandResult(bool cancelled, std::string_view turn_id);

// The trimmed turn id of a result; none when it does not decode or is blank.
std::optional<std::string> runtimeCommandResultTurnID(std::string_view result);
// The "cancelled" member of a result; none when it does not decode or is absent.
std::optional<bool> runtimeCommandResultCancelled(std::string_view result);

struct RuntimeTurnCommandsOptions {
  // Null with a store that keeps no runtime commands.
  std::shared_ptr<const runtimecommands::Service> commands;
  std::shared_ptr<ChatTurnManager> turns;
  // Attempts at the final "completed" move of a start, and the pause
  // between them.
  int completion_attempts = 3;
  std::chrono::milliseconds completion_retry_delay{50};
  std::optional<log::Logger> logger;
};

class RuntimeTurnCommands {
 public:
  explicit RuntimeTurnCommands(RuntimeTurnCommandsOptions options);

  bool available() const { return o_.commands != nullptr; }

  // The command of `scope`, created (accepted) or found (any state) for its
  // key; none without a service or with a blank key. Blank scope ids fail
  // with "empty id: workspace" or "empty id: chat".
  base::Result<std::optional<RuntimeCommandHandle>> createScopedRuntimeTurnCommand(
      const base::Context& ctx, std::string_view workspace_id, std::string_view root_chat_id,
      std::string_view chat_id, const RuntimeTurnCommandScope& scope) const;

  // Moves the handle's command from its state to `to`; nothing without a
  // handle or a service. On success the handle takes the new state and
  // `result` (empty when none was given); on failure it is unchanged.
  base::Status transitionRuntimeCommand(const base::Context& ctx, RuntimeCommandHandle* handle,
                                        const runtimecommands::CommandStatus& to,
                                        std::string_view note, const actordomain::Actor& actor,
                                        std::optional<std::string> result) const;

  // Records the start as a "thread.turn.start" command, answers a repeated
  // key from it, or claims it, starts the turn with `start` and completes or
  // fails the command.
  RuntimeTurnStartOutcome executeRuntimeTurnStartCommand(const base::Context& ctx,
                                                         const RuntimeTurnStartInput& input,
                                                         const ReplyTurnStarter& start);

 private:
  // The answer for a command found in `status` (not accepted).
  RuntimeTurnStartOutcome replayExisting(const base::Context& ctx, RuntimeCommandHandle handle,
                                         const actordomain::Actor& actor);
  // The completed move, retried; true once it is written.
  bool completeStart(RuntimeCommandHandle* handle, const actordomain::Actor& actor,
                     const std::string& turn_id);

  RuntimeTurnCommandsOptions o_;
  log::Logger logger_;
  std::mutex mu_;
  // Start commands whose turn this process started but whose completion is
  // not yet written: command id -> turn id.
  std::map<std::string, std::string> unrecorded_starts_;
};

// The command service over the store's runtime commands (`commands`, its
// StorePorts port, which belongs to `store`); null without either. The
// service shares the store's ownership.
std::shared_ptr<const runtimecommands::Service> NewStoreRuntimeCommandService(
    const std::shared_ptr<api::Store>& store, persistence::RuntimeCommandRepository* commands);

}  // namespace velmora::api
