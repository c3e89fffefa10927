// Chats of the SQLite store: creation, reads, listings, archive and restore,
// the small per-chat updates, scratch pads, provider events and attachment
// artifacts.
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/message_rows.h"
#include "api/store/shared_rules.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_chat_rows.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/chat_attachment_repository.h"
#include "storage/chat_provider_event_repository.h"
#include "storage/chat_tag_repository.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/message_repository.h"
#include "storage/session_repository.h"

namespace velmora::api {

namespace chat_rows {

std::optional<api::Time> parseOptionalChatTime(const std::optional<std::string>& text) {
  if (!text || base::TrimSpace(*text).empty()) return std::nullopt;
  api::Time t = api::ParseStoredTime(*text);
  if (t.IsZero()) return std::nullopt;
  return t;
}

api::ChatMeta storageChatToMeta(const storage::Chat& row) {
  api::ChatMeta m;
  m.id = row.id;
  m.session_id = row.session_id;
  m.title = row.name;
  m.provider_type = row.provider_type;
  m.provider_name = row.provider_name;
  m.model = row.model;
  m.workflow_instance_id = row.workflow_instance_id;
  m.agent_name = row.agent_name;
  m.kind = api::normalizeChatKind(row.kind, row.workflow_instance_id, row.agent_name);
  m.workflow_transport = row.workflow_transport;
  m.last_completed_message_id = row.last_completed_message_id;
  m.last_completed_provider_type = row.last_completed_provider_type;
  m.last_completed_provider_name = row.last_completed_provider_name;
  m.last_completed_provider_model = row.last_completed_provider_model;
  m.last_completed_at = parseOptionalChatTime(row.last_completed_at);
  m.last_completed_acp_session_id = row.last_completed_acp_session_id;
  m.forked_from_id = row.forked_from_id;
  m.forked_at_message_id = row.forked_at_message_id;
  m.fork_depth = row.fork_depth;
  m.created_at = api::ParseStoredTime(row.created_at);
  m.updated_at = api::ParseStoredTime(row.updated_at);
  m.archived_at = parseOptionalChatTime(row.archived_at);
  return m;
}

api::ChatSummary summaryFromRow(const storage::Chat& row) {
  api::ChatSummary s;
  s.id = row.id;
  s.session_id = row.session_id;
  s.title = row.name;
  s.provider_type = row.provider_type;
  s.provider_name = row.provider_name;
  s.model = row.model;
  s.workflow_instance_id = row.workflow_instance_id;
  s.agent_name = row.agent_name;
  s.kind = api::normalizeChatKind(row.kind, row.workflow_instance_id, row.agent_name);
  s.workflow_transport = row.workflow_transport;
  s.forked_from_id = row.forked_from_id;
  s.forked_at_message_id = row.forked_at_message_id;
  s.fork_depth = row.fork_depth;
  s.created_at = api::ParseStoredTime(row.created_at);
  s.updated_at = api::ParseStoredTime(row.updated_at);
  return s;
}

base::Error mapNotFound(const base::Error& err) {
  if (base::Is(err, storage::ErrNotFound)) return api::ErrNotFound;
  return err;
}

}  // namespace chat_rows

namespace {

using api::ChatAttachmentArtifact;
using api::ChatScratchPad;
using api::Time;
using chat_rows::mapNotFound;

struct TopologySummary {
  std::string root_chat_id;
  std::string parent_chat_id;
  std::string relation_kind;
};

std::optional<std::string> trimmedOrNull(const std::string& v) {
  std::string t(base::TrimSpace(v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<storage::Param> idParams(const std::vector<std::string>& ids, size_t from,
                                     size_t count) {
  std::vector<storage::Param> params;
  params.reserve(count);
  for (size_t i = from; i < from + count; ++i) params.emplace_back(ids[i]);
  return params;
}

// Well below SQLite's limit of bound variables per statement.
constexpr size_t kBatch = 500;

base::Result<std::map<std::string, TopologySummary>> activeTopologyByChildChatIDs(
    const base::Context& ctx, storage::ConnectionPool& rdb, const std::vector<std::string>& ids) {
  std::map<std::string, TopologySummary> out;
  if (ids.empty()) return out;
  auto conn = rdb.Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "chat_relationships.ActiveByChildIDs"));
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    size_t n = std::min(kBatch, ids.size() - from);
    auto params = idParams(ids, from, n);
    auto st = conn->Query(
        "SELECT child_chat_id, root_chat_id, parent_chat_id, relation_kind FROM "
        "chat_relationships WHERE archived_at IS NULL AND child_chat_id IN (" +
            storage::Placeholders(n) + ")",
        params);
    if (!st) return base::Fail(base::Wrap(st.error(), "chat_relationships.ActiveByChildIDs"));
    for (base::Status row : storage::Rows(*st)) {
      if (!row) {
        return base::Fail(base::Wrap(row.error(), "chat_relationships.ActiveByChildIDs rows"));
      }
      out[st->Text(0)] = TopologySummary{st->Text(1), st->Text(2), st->Text(3)};
    }
  }
  return out;
}

base::Result<std::map<std::string, std::string>> executionEnvironmentModesByChatIDs(
    const base::Context& ctx, storage::ConnectionPool& rdb, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto conn = rdb.Acquire(ctx);
  if (!conn) {
    return base::Fail(base::Wrap(conn.error(), "execution_environment_bindings.ModeByChatIDs"));
  }
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    size_t n = std::min(kBatch, ids.size() - from);
    auto params = idParams(ids, from, n);
    auto st =
        conn->Query("SELECT chat_id, mode FROM execution_environment_bindings WHERE chat_id IN (" +
                        storage::Placeholders(n) + ") ORDER BY updated_at ASC, id ASC",
                    params);
    if (!st) {
      return base::Fail(base::Wrap(st.error(), "execution_environment_bindings.ModeByChatIDs"));
    }
    for (base::Status row : storage::Rows(*st)) {
      if (!row) {
        return base::Fail(
            base::Wrap(row.error(), "execution_environment_bindings.ModeByChatIDs rows"));
      }
      out[st->Text(0)] = st->Text(1);  // later (more recently updated) rows win
    }
  }
  return out;
}

// Takes the rows apart: the listings convert thousands of them.
std::vector<api::ChatTagSummary> apiTags(std::vector<storage::ChatTagSummary>&& tags) {
  std::vector<api::ChatTagSummary> out;
  out.reserve(tags.size());
  // Tags applied together share their time text; parse it once.
  const std::string* last_text = nullptr;
  api::Time last_time;
  for (auto& t : tags) {
    if (last_text == nullptr || *last_text != t.applied_at) {
      last_time = api::ParseStoredTime(t.applied_at);
      last_text = &t.applied_at;
    }
    out.push_back({std::move(t.id), std::move(t.label), std::move(t.normalized_label),
                   std::move(t.color_key), last_time, std::move(t.source)});
  }
  return out;
}

ChatAttachmentArtifact artifactToAPI(const storage::ChatAttachmentArtifact& a) {
  ChatAttachmentArtifact out;
  out.id = a.id;
  out.chat_id = a.chat_id;
  out.name = a.name;
  out.mime_type = a.mime_type;
  out.storage_kind = a.storage_kind;
  out.relative_path = a.relative_path;
  out.size_bytes = a.size_bytes;
  out.sha256 = a.sha256;
  out.created_at = Time(a.created_at);
  if (a.last_used_at) out.last_used_at = Time(*a.last_used_at);
  if (a.expires_at) out.expires_at = Time(*a.expires_at);
  return out;
}

}  // namespace

base::Result<Chat> SQLiteStore::CreateChat(const base::Context& ctx,
                                           const api::CreateChatRequest& request) {
  auto session = sessions_->GetByID(ctx, request.session_id);
  if (!session) return base::Fail(base::Wrap(session.error(), "session {}", request.session_id));

  auto count = chats_->CountBySession(ctx, request.session_id);
  int64_t existing = count ? *count : 0;  // a failed count never fails the creation
  std::string default_title = "Chat " + std::to_string(existing + 1);

  storage::Chat row;
  row.id = "chat_" + api::NewID();
  row.session_id = request.session_id;
  row.name = request.title.empty() ? default_title : request.title;
  row.provider_type = request.provider_type.empty() ? "llm" : request.provider_type;
  row.provider_name = request.provider_name.empty() ? "anthropic" : request.provider_name;
  if (!request.model.empty()) row.model = request.model;
  row.workflow_instance_id = trimmedOrNull(request.workflow_instance_id);
  row.agent_name = trimmedOrNull(request.agent_name);
  row.kind = api::normalizeChatKind("", row.workflow_instance_id, row.agent_name);
  row.created_at = api::NowUTCString();
  row.updated_at = row.created_at;
  VM_RETURN_IF_ERROR(chats_->Create(ctx, row));

  Chat chat;
  static_cast<ChatMeta&>(chat) = chat_rows::storageChatToMeta(row);
  return chat;
}

// The chat with its messages, through the same read-time projection as every
// message read (GetMessages itself refuses archived chats, so it is not reused).
base::Result<Chat> SQLiteStore::chatWithMessages(const base::Context& ctx,
                                                 const storage::Chat& row) {
  VM_ASSIGN_OR_RETURN(auto rows, messages_->ListByChat(ctx, row.id));
  std::vector<Message> messages;
  messages.reserve(rows.size());
  for (auto& m : rows) messages.push_back(storageMessageToAPI(std::move(m)));
  Chat chat;
  static_cast<ChatMeta&>(chat) = chat_rows::storageChatToMeta(row);
  chat.messages = projectRuntimeInfoMessages(ctx, row.id, std::move(messages));
  return chat;
}

base::Result<Chat> SQLiteStore::GetChat(const base::Context& ctx, const std::string& chat_id) {
  auto row = chats_->GetByID(ctx, chat_id);
  if (!row) return base::Fail(mapNotFound(row.error()));
  return chatWithMessages(ctx, *row);
}

base::Result<Chat> SQLiteStore::GetChatIncludingArchived(const base::Context& ctx,
                                                         const std::string& chat_id) {
  auto row = chats_->GetByIDIncludingArchived(ctx, chat_id);
  if (!row) return base::Fail(mapNotFound(row.error()));
  return chatWithMessages(ctx, *row);
}

base::Result<ChatMeta> SQLiteStore::GetChatMeta(const base::Context& ctx,
                                                const std::string& chat_id) {
  auto row = chats_->GetByID(ctx, chat_id);
  if (!row) return base::Fail(mapNotFound(row.error()));
  return chat_rows::storageChatToMeta(*row);
}

base::Result<ChatMeta> SQLiteStore::GetChatMetaIncludingArchived(const base::Context& ctx,
                                                                 const std::string& chat_id) {
  auto row = chats_->GetByIDIncludingArchived(ctx, chat_id);
  if (!row) return base::Fail(mapNotFound(row.error()));
  return chat_rows::storageChatToMeta(*row);
}

// The shared second half of the two live listings: batch lookups, summaries, tags.
static base::Result<std::vector<ChatSummary>> summarizeLiveChats(
    const base::Context& ctx, storage::ChatRepository& chats, storage::ConnectionPool& rdb,
    const std::vector<storage::Chat>& rows,
    std::map<std::string, std::vector<storage::ChatTagSummary>>&& tag_map) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  VM_ASSIGN_OR_RETURN(auto fork_counts, chats.CountForksByChatIDs(ctx, ids));
  VM_ASSIGN_OR_RETURN(auto topology, activeTopologyByChildChatIDs(ctx, rdb, ids));
  VM_ASSIGN_OR_RETURN(auto modes, executionEnvironmentModesByChatIDs(ctx, rdb, ids));

  std::vector<ChatSummary> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ChatSummary s = chat_rows::summaryFromRow(r);
    if (auto it = fork_counts.find(r.id); it != fork_counts.end()) s.fork_count = it->second;
    if (auto it = modes.find(r.id); it != modes.end()) s.execution_environment_mode = it->second;
    if (auto it = topology.find(r.id); it != topology.end() && !it->second.root_chat_id.empty()) {
      s.root_chat_id = it->second.root_chat_id;
      s.parent_chat_id = it->second.parent_chat_id;
      s.relation_kind = it->second.relation_kind;
    }
    s.tags.emplace();
    if (auto it = tag_map.find(r.id); it != tag_map.end()) s.tags = apiTags(std::move(it->second));
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<ChatSummary>> SQLiteStore::ListChats(const base::Context& ctx,
                                                              const std::string& session_id) {
  if (session_id.empty()) return std::vector<ChatSummary>{};
  VM_ASSIGN_OR_RETURN(auto rows, chats_->ListBySession(ctx, session_id));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  VM_ASSIGN_OR_RETURN(auto tag_map, chat_tags_->ListTagsForChats(ctx, ids));
  return summarizeLiveChats(ctx, *chats_, *db_service_->rdb(), rows, std::move(tag_map));
}

base::Result<std::vector<ChatSummary>> SQLiteStore::ListChatsByWorkspace(
    const base::Context& ctx, const std::string& workspace_id) {
  if (workspace_id.empty()) return std::vector<ChatSummary>{};
  VM_ASSIGN_OR_RETURN(auto rows, chats_->ListByWorkspace(ctx, workspace_id));
  VM_ASSIGN_OR_RETURN(auto tag_map,
                      chat_tags_->ListTagsForWorkspaceChats(ctx, workspace_id, false));
  return summarizeLiveChats(ctx, *chats_, *db_service_->rdb(), rows, std::move(tag_map));
}

base::Result<std::vector<ChatSummary>> SQLiteStore::ListArchivedChatsByWorkspace(
    const base::Context& ctx, const std::string& workspace_id) {
  if (workspace_id.empty()) return std::vector<ChatSummary>{};
  VM_ASSIGN_OR_RETURN(auto rows, chats_->ListArchivedByWorkspace(ctx, workspace_id));
  VM_ASSIGN_OR_RETURN(auto tag_map, chat_tags_->ListTagsForWorkspaceChats(ctx, workspace_id, true));
  std::vector<ChatSummary> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ChatSummary s = chat_rows::summaryFromRow(r);
    s.archived_at = chat_rows::parseOptionalChatTime(r.archived_at);
    s.tags.emplace();
    if (auto it = tag_map.find(r.id); it != tag_map.end()) s.tags = apiTags(std::move(it->second));
    out.push_back(std::move(s));
  }
  return out;
}

base::Status SQLiteStore::DeleteChat(const base::Context& ctx, const std::string& chat_id) {
  auto r = chats_->Delete(ctx, chat_id);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Status SQLiteStore::RestoreChat(const base::Context& ctx, const std::string& chat_id) {
  auto r = chats_->RestoreByID(ctx, chat_id);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Status SQLiteStore::UpdateChatTitle(const base::Context& ctx, const std::string& chat_id,
                                          const std::string& title) {
  storage::Chat row;
  row.id = chat_id;
  row.name = title;
  auto r = chats_->Update(ctx, row);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Status SQLiteStore::UpdateChatProvider(const base::Context& ctx, const std::string& chat_id,
                                             const std::string& provider_type,
                                             const std::string& provider_name,
                                             const std::optional<std::string>& model) {
  auto r = chats_->UpdateProvider(ctx, chat_id, provider_type, provider_name, model);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Result<std::string> SQLiteStore::GetChatACPPicks(const base::Context& ctx,
                                                       const std::string& chat_id) {
  auto r = chats_->GetACPPicks(ctx, chat_id);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return std::move(*r);
}

base::Status SQLiteStore::SetChatACPPicks(const base::Context& ctx, const std::string& chat_id,
                                          const std::string& picks) {
  auto r = chats_->UpdateACPPicks(ctx, chat_id, picks);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Status SQLiteStore::UpdateChatResumeCheckpoint(const base::Context& ctx,
                                                     const std::string& chat_id,
                                                     const ChatResumeCheckpoint& cp) {
  using W = ChatResumeCheckpoint::ACPSessionWrite;
  if (cp.acp_session_write == W::kSessionOnly) {
    auto r = chats_->UpdateResumeACPSession(ctx, chat_id, cp.acp_session_id.value_or(""));
    if (!r) return base::Fail(mapNotFound(r.error()));
    return base::Ok();
  }
  std::optional<std::string> completed_at;
  if (!cp.completed_at.IsZero()) completed_at = base::FormatTimeText(cp.completed_at.instant());
  auto r = chats_->UpdateResumeCheckpoint(
      ctx, chat_id, cp.message_id, cp.provider_type, cp.provider_name, cp.provider_model,
      completed_at, cp.acp_session_id, cp.acp_session_write == W::kKeepWhenAbsent);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Status SQLiteStore::UpdateChatWorkflowTransport(const base::Context& ctx,
                                                      const std::string& chat_id,
                                                      const std::string& transport) {
  auto r = chats_->UpdateWorkflowTransport(ctx, chat_id, trimmedOrNull(transport));
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Result<ChatScratchPad> SQLiteStore::GetChatScratchPad(const base::Context& ctx,
                                                            const std::string& chat_id,
                                                            const std::string& user_id) {
  auto chat = chats_->GetByID(ctx, chat_id);
  if (!chat) return base::Fail(mapNotFound(chat.error()));
  auto pad = scratch_pads_->GetByChatIDAndUserID(ctx, chat_id, user_id);
  if (!pad) {
    if (!base::Is(pad.error(), storage::ErrNotFound)) return base::Fail(pad.error());
    return ChatScratchPad{chat->id, "", api::ParseStoredTime(chat->created_at),
                          api::ParseStoredTime(chat->updated_at)};
  }
  return ChatScratchPad{pad->chat_id, pad->content, api::ParseStoredTime(pad->created_at),
                        api::ParseStoredTime(pad->updated_at)};
}

base::Result<ChatScratchPad> SQLiteStore::UpdateChatScratchPad(const base::Context& ctx,
                                                               const std::string& chat_id,
                                                               const std::string& user_id,
                                                               const std::string& content) {
  VM_RETURN_IF_ERROR(validateChatScratchPadContent(content));
  auto chat = chats_->GetByID(ctx, chat_id);
  if (!chat) return base::Fail(mapNotFound(chat.error()));
  std::string now = api::NowUTCString();
  std::string created_at = now;
  auto existing = scratch_pads_->GetByChatIDAndUserID(ctx, chat_id, user_id);
  if (existing) {
    created_at = existing->created_at;
  } else if (!base::Is(existing.error(), storage::ErrNotFound)) {
    return base::Fail(existing.error());  // a failed read is not "no pad yet"
  }
  VM_RETURN_IF_ERROR(scratch_pads_->Upsert(
      ctx, storage::ChatScratchPad{chat_id, user_id, content, created_at, now}));
  return ChatScratchPad{chat_id, content, api::ParseStoredTime(created_at),
                        api::ParseStoredTime(now)};
}

base::Status SQLiteStore::AddChatProviderEvent(const base::Context& ctx,
                                               const api::ChatProviderEvent& event) {
  storage::ChatProviderEvent row;
  row.id = event.id;
  row.chat_id = event.chat_id;
  row.message_id = event.message_id;
  row.event_type = event.event_type;
  row.provider_type = event.provider_type;
  row.provider_name = event.provider_name;
  row.provider_model = event.provider_model;
  row.process_id = event.process_id;
  row.acp_session_id = event.acp_session_id;
  row.metadata = base::TrimSpace(event.metadata).empty() ? "{}" : event.metadata;
  row.created_at = event.created_at.IsZero() ? api::NowUTCString()
                                             : base::FormatTimeText(event.created_at.instant());
  return chat_provider_events_->Create(ctx, row);
}

base::Result<ChatAttachmentArtifact> SQLiteStore::CreateChatAttachmentArtifact(
    const base::Context& ctx, const ChatAttachmentArtifact& artifact) {
  ChatAttachmentArtifact out = artifact;
  if (base::TrimSpace(out.id).empty()) out.id = "att_" + api::NewID();
  if (out.created_at.IsZero()) out.created_at = api::NowUTC();
  storage::ChatAttachmentArtifact row;
  row.id = out.id;
  row.chat_id = out.chat_id;
  row.name = out.name;
  row.mime_type = out.mime_type;
  row.storage_kind = out.storage_kind;
  row.relative_path = out.relative_path;
  row.size_bytes = out.size_bytes;
  row.sha256 = out.sha256;
  row.created_at = out.created_at.instant();
  if (out.last_used_at) row.last_used_at = out.last_used_at->instant();
  if (out.expires_at) row.expires_at = out.expires_at->instant();
  VM_RETURN_IF_ERROR(chat_attachment_artifacts_->Create(ctx, row));
  return out;
}

base::Result<ChatAttachmentArtifact> SQLiteStore::GetChatAttachmentArtifact(
    const base::Context& ctx, const std::string& chat_id, const std::string& artifact_id) {
  auto a = chat_attachment_artifacts_->GetByChatAndID(ctx, chat_id, artifact_id);
  if (!a) return base::Fail(mapNotFound(a.error()));
  return artifactToAPI(*a);
}

base::Status SQLiteStore::TouchChatAttachmentArtifact(const base::Context& ctx,
                                                      const std::string& chat_id,
                                                      const std::string& artifact_id, Time at) {
  auto r = chat_attachment_artifacts_->TouchLastUsed(ctx, chat_id, artifact_id, at.instant());
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

base::Result<std::vector<ChatAttachmentArtifact>> SQLiteStore::ListExpiredChatAttachmentArtifacts(
    const base::Context& ctx, Time now, int limit) {
  VM_ASSIGN_OR_RETURN(auto rows,
                      chat_attachment_artifacts_->ListExpired(ctx, now.instant(), limit));
  std::vector<ChatAttachmentArtifact> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(artifactToAPI(r));
  return out;
}

base::Status SQLiteStore::DeleteChatAttachmentArtifact(const base::Context& ctx,
                                                       const std::string& chat_id,
                                                       const std::string& artifact_id) {
  auto r = chat_attachment_artifacts_->Delete(ctx, chat_id, artifact_id);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return base::Ok();
}

}  // namespace velmora::api
