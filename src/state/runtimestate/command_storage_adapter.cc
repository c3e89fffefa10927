#include "state/runtimestate/command_storage_adapter.h"

#include <chrono>
#include <utility>

#include "base/ids.h"
#include "base/time_text.h"

namespace velmora::runtimestate {

StorageAdapter::StorageAdapter(persistence::RuntimeCommandRepository& commands,
                               std::function<std::string()> new_id,
                               std::function<std::string()> now)
    : commands_(commands), new_id_(std::move(new_id)), now_(std::move(now)) {
  if (!new_id_) new_id_ = [] { return "cmd_" + base::NewUUIDv4(); };
  if (!now_) now_ = [] { return base::FormatTimeText(std::chrono::system_clock::now()); };
}

base::Result<runtimecommands::Command> fromStorageCommand(const persistence::RuntimeCommand& row) {
  VM_ASSIGN_OR_RETURN(chatdomain::WorkspaceID workspace,
                      chatdomain::NewWorkspaceID(row.workspace_id));
  VM_ASSIGN_OR_RETURN(chatdomain::ChatID root_chat, chatdomain::NewChatID(row.root_chat_id));
  VM_ASSIGN_OR_RETURN(chatdomain::ChatID chat, chatdomain::NewChatID(row.chat_id));
  return runtimecommands::Command{
      .id = row.id,
      .account_id = row.account_id,
      .workspace_id = std::move(workspace),
      .root_chat_id = std::move(root_chat),
      .chat_id = std::move(chat),
      .command_type = row.command_type,
      .status = row.status,
      .idempotency_key = row.idempotency_key,
      .payload = row.payload,
      .result = row.result,
      .requested_by_user_id = row.requested_by_user_id,
      .actor_server_installation_id = row.actor_server_installation_id,
      .actor_auth_mode = row.actor_auth_mode,
  };
}

base::Result<runtimecommands::Command> StorageAdapter::CreateCommand(
    const base::Context& ctx, const runtimecommands::CreateCommandRecord& r) {
  persistence::RuntimeCommand cmd{
      .id = new_id_(),
      .account_id = r.account_id,
      .workspace_id = r.workspace_id.String(),
      .root_chat_id = r.root_chat_id.String(),
      .chat_id = r.chat_id.String(),
      .command_type = r.command_type,
      .status = r.status,
      .idempotency_key = r.idempotency_key,
      .payload = r.payload,
      .result = "{}",
      .requested_by_user_id = r.requested_by_user_id,
      .actor_server_installation_id = r.actor_server_installation_id,
      .actor_auth_mode = r.actor_auth_mode,
      .created_at = now_(),
  };
  VM_ASSIGN_OR_RETURN(persistence::RuntimeCommand stored, commands_.Create(ctx, cmd));
  return fromStorageCommand(stored);
}

base::Result<runtimecommands::Command> StorageAdapter::TransitionCommand(
    const base::Context& ctx, const runtimecommands::StatusTransition& t) {
  persistence::RuntimeCommandTransition in{
      .id = t.command_id,
      .account_id = t.account_id,
      .workspace_id = t.workspace_id.String(),
      .root_chat_id = t.root_chat_id.String(),
      .chat_id = t.chat_id.String(),
      .requested_by_user_id = t.requested_by_user_id,
      .actor_server_installation_id = t.actor_server_installation_id,
      .actor_auth_mode = t.actor_auth_mode,
      .next_status = t.to_status,
      .timestamp = now_(),
      .result_payload = t.result,
  };
  VM_ASSIGN_OR_RETURN(persistence::RuntimeCommand stored, commands_.Transition(ctx, in));
  return fromStorageCommand(stored);
}

}  // namespace velmora::runtimestate
