// The thread tree of the in-memory store. It keeps no sub-threads, so every
// active chat answers as a root without children and no workspace has
// listed roots.
#include "api/store/memory/memory_store.h"

namespace velmora::api {

// GetChatMeta is called only for its check: an unknown chat returns that error instead of an empty
// list. On success the children are a present but empty list, with the caller's id echoed as the
// parent.
base::Result<api::SubthreadsResponse> MemoryStore::ListSubthreads(const base::Context& ctx,
                                                                  const std::string& chat_id) {
  VM_RETURN_IF_ERROR(GetChatMeta(ctx, chat_id));
  return api::SubthreadsResponse{.parent_chat_id = chat_id,
                                 .children = std::vector<api::SubthreadSummary>{}};
}

// Builds the root entry from the chat's stored meta. A failed GetChatMeta lookup is returned
// before anything is filled in.
base::Result<api::ThreadTreeResponse> MemoryStore::GetThreadTree(const base::Context& ctx,
                                                                 const std::string& chat_id) {
  VM_ASSIGN_OR_RETURN(ChatMeta meta, GetChatMeta(ctx, chat_id));
  ChatSummary chat;
  chat.id = meta.id;
  chat.session_id = meta.session_id;
  chat.title = meta.title;
  chat.provider_type = meta.provider_type;
  chat.provider_name = meta.provider_name;
  chat.model = meta.model;
  chat.workflow_instance_id = meta.workflow_instance_id;
  chat.agent_name = meta.agent_name;
  // The kind is derived from three stored fields rather than copied, so the summary can show a
  // different kind than the meta holds.
  chat.kind = api::normalizeChatKind(meta.kind, meta.workflow_instance_id, meta.agent_name);
  chat.workflow_transport = meta.workflow_transport;
  chat.acp_process_id = meta.acp_process_id;
  chat.acp_provider_name = meta.acp_provider_name;
  chat.forked_from_id = meta.forked_from_id;
  chat.forked_at_message_id = meta.forked_at_message_id;
  chat.fork_depth = meta.fork_depth;
  chat.created_at = meta.created_at;
  chat.updated_at = meta.updated_at;
  chat.archived_at = meta.archived_at;
  // Makes the tag list present but empty, which differs from leaving it unset.
  chat.tags.emplace();
  api::ThreadTreeResponse out;
  out.root_chat_id = chat_id;
  // chat is moved into the root here and must not be read afterwards; the two times therefore come
  // from meta.
  out.root = api::ThreadRootSummary{.root_chat_id = chat_id,
                                    .chat = std::move(chat),
                                    .attention_state = "idle",
                                    .child_count = 0,
                                    .created_at = meta.created_at,
                                    .updated_at = meta.updated_at};
  out.children = std::vector<api::SubthreadSummary>{};
  return out;
}

// Does no lookup, so an unknown workspace id also gets an empty list, not an error.
base::Result<api::RootThreadsResponse> MemoryStore::ListRootThreads(
    const base::Context&, const std::string& workspace_id) {
  return api::RootThreadsResponse{.workspace_id = workspace_id,
                                  .roots = std::vector<api::ThreadRootSummary>{}};
}

}  // namespace velmora::api
