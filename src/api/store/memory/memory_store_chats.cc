// Chats of the in-memory store: creation with the SQLite store's defaults,
// the four reads and the three listings. The store keeps no thread topology,
// so summaries carry none, no execution-environment mode and no fork count.
// Archiving is an entry in archived_chats_; the chat record itself never
// carries an archive time.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using api::ErrNotFound;
using api::Time;

// Blank input becomes none and other input loses its outer spaces: "  planner " gives "planner".
std::optional<std::string> trimmedOrNone(const std::string& s) {
  std::string t(base::TrimSpace(s));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// False does not prove that the chat exists, since an unknown id has no archive entry either.
// Callers that need a live chat must also check chats_.
bool MemoryStore::isChatArchived(const std::string& chat_id) const {
  return archived_chats_.Contains(chat_id);
}

// Ignores the archive mark. The result is a separate value, so changing it does not change the
// store.
std::optional<Chat> MemoryStore::loadChat(const std::string& chat_id) const {
  return chats_.Load(chat_id);
}

// A missing chat and an archived one both give none, so callers report the two alike as not found.
std::optional<Chat> MemoryStore::loadActiveChat(const std::string& chat_id) const {
  auto chat = chats_.Load(chat_id);
  if (!chat || isChatArchived(chat_id)) return std::nullopt;
  return chat;
}

// Returns true only for the call that actually archived the chat.
bool MemoryStore::archiveChat(const std::string& chat_id, Time at) {
  // Without this test, the Upsert below would create an archive entry for an id that has no chat.
  if (!chats_.Contains(chat_id)) return false;
  bool archived = false;
  archived_chats_.Upsert(chat_id, [&](Time& entry) {
    // A default-constructed entry is the zero time: this call made it.
    if (!entry.IsZero()) return;
    // The time given must not be zero, because a zero entry reads as not yet archived and a later
    // call would fill it again. The test and this write share one Upsert, so of two concurrent
    // calls one archives and the other returns false, leaving the first time in place.
    entry = at;
    archived = true;
  });
  return archived;
}

// Counts the session's chats that are not archived, forks included, as ForkChat adds to the same
// index.
int64_t MemoryStore::countChatsBySession(const std::string& session_id) const {
  auto ids = chats_by_session_.Load(session_id);
  if (!ids) return 0;
  int64_t count = 0;
  for (const auto& id : *ids) {
    if (!isChatArchived(id)) ++count;
  }
  return count;
}

ChatSummary MemoryStore::chatSummaryFromMemoryChat(const Chat& chat) const {
  ChatSummary s;
  s.id = chat.id;
  s.session_id = chat.session_id;
  s.title = chat.title;
  s.provider_type = chat.provider_type;
  s.provider_name = chat.provider_name;
  s.model = chat.model;
  s.workflow_instance_id = chat.workflow_instance_id;
  s.agent_name = chat.agent_name;
  // The kind is worked out again on each read from the stored kind, workflow and agent, not simply
  // copied.
  s.kind = api::normalizeChatKind(chat.kind, chat.workflow_instance_id, chat.agent_name);
  s.workflow_transport = chat.workflow_transport;
  s.acp_process_id = chat.acp_process_id;
  s.acp_provider_name = chat.acp_provider_name;
  s.forked_from_id = chat.forked_from_id;
  s.forked_at_message_id = chat.forked_at_message_id;
  s.fork_depth = chat.fork_depth;
  s.created_at = chat.created_at;
  s.updated_at = chat.updated_at;
  // The archive time and the tags are kept in maps of their own, so they are joined to the record
  // here.
  if (auto at = archived_chats_.Load(chat.id)) s.archived_at = *at;
  s.tags = chat_tags_.Load(chat.id).value_or(std::vector<ChatTagSummary>{});
  return s;
}

base::Result<Chat> MemoryStore::CreateChat(const base::Context& ctx,
                                           const api::CreateChatRequest& request) {
  if (!SessionExists(ctx, request.session_id)) {
    return base::Fail(base::Wrap(ErrNotFound, "session {}", request.session_id));
  }
  // Archived chats are left out, so the number is only a default label and can repeat: with Chat 1
  // to Chat 3 held and Chat 1 archived, the count is 2 and the next title is "Chat 3" again.
  int64_t count = countChatsBySession(request.session_id);
  Time now = api::NowUTC();
  Chat chat;
  chat.id = "chat_" + api::NewID();
  chat.session_id = request.session_id;
  chat.title = request.title.empty() ? fmt::format("Chat {}", count + 1) : request.title;
  // Only an empty provider gets the default. A blank one is kept as given, unlike the workflow and
  // agent fields below, which are trimmed.
  chat.provider_type = request.provider_type.empty() ? "llm" : request.provider_type;
  chat.provider_name = request.provider_name.empty() ? "anthropic" : request.provider_name;
  if (!request.model.empty()) chat.model = request.model;
  chat.workflow_instance_id = trimmedOrNone(request.workflow_instance_id);
  chat.agent_name = trimmedOrNone(request.agent_name);
  // No kind is requested, so it follows from the workflow and agent fields, which must be set
  // before this line.
  chat.kind = api::normalizeChatKind("", chat.workflow_instance_id, chat.agent_name);
  chat.created_at = now;
  chat.updated_at = now;
  // The record is stored before its id enters the session index, so a reader who finds the id
  // there can also load the chat.
  chats_.Store(chat.id, chat);
  chats_by_session_.Upsert(request.session_id, [&](IDList& ids) { ids.push_back(chat.id); });
  return chat;
}

base::Result<Chat> MemoryStore::GetChat(const base::Context&, const std::string& chat_id) {
  auto chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  // Moving out of the local copy avoids copying the message list a second time.
  return std::move(*chat);
}

base::Result<Chat> MemoryStore::GetChatIncludingArchived(const base::Context&,
                                                         const std::string& chat_id) {
  auto chat = loadChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  return std::move(*chat);
}

base::Result<ChatMeta> MemoryStore::GetChatMeta(const base::Context&, const std::string& chat_id) {
  auto chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  return *api::chatMetaFromChat(&*chat);
}

base::Result<ChatMeta> MemoryStore::GetChatMetaIncludingArchived(const base::Context&,
                                                                 const std::string& chat_id) {
  auto chat = loadChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  ChatMeta meta = *api::chatMetaFromChat(&*chat);
  // GetChatIncludingArchived returns the bare record, so a caller who needs the archive time has
  // to use this read.
  if (auto at = archived_chats_.Load(chat_id)) meta.archived_at = *at;
  return meta;
}

base::Result<std::vector<ChatSummary>> MemoryStore::ListChats(const base::Context&,
                                                              const std::string& session_id) {
  std::vector<ChatSummary> out;
  // An empty session id means every active chat in the store, in whatever order the snapshot
  // gives.
  if (session_id.empty()) {
    for (const auto& [id, chat] : chats_.Snapshot()) {
      if (!isChatArchived(id)) out.push_back(chatSummaryFromMemoryChat(chat));
    }
    return out;
  }
  // Chats come in the order they were added to the session. An unknown session gives an empty
  // list, not an error.
  auto ids = chats_by_session_.Load(session_id);
  if (!ids) return out;
  for (const auto& id : *ids) {
    if (auto chat = loadActiveChat(id)) out.push_back(chatSummaryFromMemoryChat(*chat));
  }
  return out;
}

base::Result<std::vector<ChatSummary>> MemoryStore::ListChatsByWorkspace(
    const base::Context& ctx, const std::string& workspace_id) {
  std::vector<ChatSummary> out;
  // An empty workspace id gives nothing, whereas an empty session id in ListChats gives all active
  // chats.
  if (workspace_id.empty()) return out;
  auto sessions = sessions_by_workspace_.Load(workspace_id);
  if (!sessions) return out;
  // The result is grouped by session in index order, with no sort across sessions.
  for (const auto& session_id : *sessions) {
    VM_ASSIGN_OR_RETURN(auto chats, ListChats(ctx, session_id));
    for (auto& c : chats) out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<ChatSummary>> MemoryStore::ListArchivedChatsByWorkspace(
    const base::Context&, const std::string& workspace_id) {
  std::vector<ChatSummary> out;
  if (workspace_id.empty()) return out;
  auto session_ids = sessions_by_workspace_.Load(workspace_id);
  if (!session_ids) return out;
  // The walk below covers archived chats of all workspaces, so a set keeps each membership test
  // cheap.
  std::set<std::string> sessions(session_ids->begin(), session_ids->end());
  for (const auto& [id, at] : archived_chats_.Snapshot()) {
    auto chat = chats_.Load(id);
    if (!chat || !sessions.contains(chat->session_id)) continue;
    out.push_back(chatSummaryFromMemoryChat(*chat));
    out.back().archived_at = at;  // the walk's time, even if restored meanwhile
  }
  // Most recently archived first, with ties left in walk order. The dereference relies on the loop
  // above having set archived_at on each summary.
  std::stable_sort(out.begin(), out.end(), [](const ChatSummary& a, const ChatSummary& b) {
    return a.archived_at->instant() > b.archived_at->instant();
  });
  return out;
}

}  // namespace velmora::api
