// Runtime commands: the durable, idempotent record of a request that changes
// a running conversation (start, steer or cancel a turn), and `Service`, the
// one gate through which such records are created and moved between states.
//
// The service validates the actor, the conversation scope, the command type,
// the idempotency key and every state change, then forwards to its
// `CommandPort` (the storage adapter over the runtime command table). A
// refused request never reaches the port.
//
//   Service commands(&port);
//   VM_ASSIGN_OR_RETURN(Command cmd, commands.CreateCommand(ctx, {
//       .actor = actor, .workspace_id = ws, .root_chat_id = chat, .chat_id = chat,
//       .command_type = kCommandTypeTurnStart, .idempotency_key = key, .payload = body}));
//   VM_ASSIGN_OR_RETURN(cmd, commands.TransitionCommand(ctx, {..., .command_id = cmd.id,
//       .from = kCommandStatusAccepted, .to = kCommandStatusClaimed}));
//
// States: accepted -> claimed | cancelled; claimed -> running | failed |
// cancelled; running -> completed | failed | cancelled. completed, failed and
// cancelled are final.
//
// Thread-safety: Service keeps no state; it is as thread-safe as its port.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/actordomain/actor.h"
#include "domain/chatdomain/ids.h"

namespace velmora::runtimecommands {

using CommandType = std::string;
using CommandStatus = std::string;

inline constexpr const char* kCommandTypeTurnStart = "thread.turn.start";
inline constexpr const char* kCommandTypeTurnSteer = "thread.turn.steer";
inline constexpr const char* kCommandTypeTurnCancel = "thread.turn.cancel";

inline constexpr const char* kCommandStatusAccepted = "accepted";
inline constexpr const char* kCommandStatusClaimed = "claimed";
inline constexpr const char* kCommandStatusRunning = "running";
inline constexpr const char* kCommandStatusCompleted = "completed";
inline constexpr const char* kCommandStatusFailed = "failed";
inline constexpr const char* kCommandStatusCancelled = "cancelled";

inline const base::Error ErrUnknownCommandType =
    base::Error::New("runtime commands: unknown command type");
inline const base::Error ErrMissingIdempotencyKey =
    base::Error::New("runtime commands: missing idempotency key");
inline const base::Error ErrMissingCommandID =
    base::Error::New("runtime commands: missing command id");
inline const base::Error ErrInvalidStatusTransition =
    base::Error::New("runtime commands: invalid status transition");
inline const base::Error ErrCommandsPortUnavailable =
    base::Error::New("runtime commands: commands port unavailable");

// A stored command as the port returns it.
struct Command {
  std::string id;
  std::string account_id;
  chatdomain::WorkspaceID workspace_id;
  chatdomain::ChatID root_chat_id;
  chatdomain::ChatID chat_id;
  CommandType command_type;
  CommandStatus status;
  std::string idempotency_key;
  std::string payload;  // JSON chosen by the caller; empty when none
  std::string result;   // JSON
  std::string requested_by_user_id;
  std::string actor_server_installation_id;
  std::string actor_auth_mode;
};

// What the port stores for a new command.
struct CreateCommandRecord {
  std::string account_id;
  chatdomain::WorkspaceID workspace_id;
  chatdomain::ChatID root_chat_id;
  chatdomain::ChatID chat_id;
  CommandType command_type;
  CommandStatus status;
  std::string idempotency_key;
  std::string payload;
  std::string requested_by_user_id;
  std::string actor_server_installation_id;
  std::string actor_auth_mode;
};

// One state change as the port applies it.
struct StatusTransition {
  std::string account_id;
  std::string command_id;
  chatdomain::WorkspaceID workspace_id;
  chatdomain::ChatID root_chat_id;
  chatdomain::ChatID chat_id;
  CommandStatus from_status;
  CommandStatus to_status;
  std::string note;
  std::string result;  // JSON; empty keeps the stored result
  std::string requested_by_user_id;
  std::string actor_server_installation_id;
  std::string actor_auth_mode;
};

// Where commands are kept. Implementations are thread-safe.
class CommandPort {
 public:
  virtual ~CommandPort() = default;
  virtual base::Result<Command> CreateCommand(const base::Context& ctx,
                                              const CreateCommandRecord& record) = 0;
  virtual base::Result<Command> TransitionCommand(const base::Context& ctx,
                                                  const StatusTransition& transition) = 0;
};

struct CreateCommandRequest {
  actordomain::Actor actor;
  chatdomain::WorkspaceID workspace_id;
  chatdomain::ChatID root_chat_id;
  chatdomain::ChatID chat_id;
  CommandType command_type;
  std::string idempotency_key;
  std::string payload;
};

struct TransitionCommandRequest {
  actordomain::Actor actor;
  std::string command_id;
  chatdomain::WorkspaceID workspace_id;
  chatdomain::ChatID root_chat_id;
  chatdomain::ChatID chat_id;
  CommandStatus from;
  CommandStatus to;
  std::string note;
  std::string result;
};

// Ok when `from` -> `to` is one of the allowed changes; otherwise
// ErrInvalidStatusTransition wrapped as "...: <from> -> <to>".
base::Status ValidateStatusTransition(const CommandStatus& from, const CommandStatus& to);

class Service {
 public:
  // `commands` is borrowed and may be null (every call then fails with
  // ErrCommandsPortUnavailable after validation).
  explicit Service(CommandPort* commands) : commands_(commands) {}

  // Checks, in order: the actor, the workspace, root chat and chat ids
  // ("empty id: workspace" and so on), the command type, the key; then
  // stores an "accepted" command with the trimmed key.
  base::Result<Command> CreateCommand(const base::Context& ctx,
                                      const CreateCommandRequest& request) const;

  // Checks the actor and ids as above, the trimmed command id and the state
  // change, then forwards with the trimmed command id and note.
  base::Result<Command> TransitionCommand(const base::Context& ctx,
                                          const TransitionCommandRequest& request) const;

 private:
  CommandPort* commands_;
};

}  // namespace velmora::runtimecommands
