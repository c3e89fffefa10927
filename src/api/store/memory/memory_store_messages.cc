// Messages of the in-memory store, kept inside their chat record in insertion
// order.
//
// Parts are compacted by the same function as the SQLite store's saves.
// Differences from the SQLite store: no per-message git activity and no
// projection of runtime info messages on read (messages come back as held).
// Each change of a chat's message list is one ConcurrentMap::Update of the
// chat, so concurrent adds to one chat never lose a message.
#include <algorithm>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/message_rows.h"

namespace velmora::api {

namespace si = api;
using si::ErrNotFound;

namespace {

// Replaces the message's parts and compaction fields by the compacted form.
base::Status applyCompactionToAPIMessage(Message& m) {
  auto compacted = compactMessagePartsForStorage(m.parts);
  if (!compacted) {
    return base::Fail(base::Wrap(compacted.error(), "compact message parts for memory store"));
  }
  m.parts = std::move(compacted->parts);
  m.compaction_version = compacted->compaction_version;
  m.original_tool_calls_bytes = compacted->original_bytes;
  m.compacted_at = compacted->compacted_at;
  return base::Ok();
}

auto findMessage(std::vector<Message>& messages, const std::string& id) {
  return std::find_if(messages.begin(), messages.end(),
                      [&](const Message& m) { return m.id == id; });
}

}  // namespace

base::Status MemoryStore::AddMessage(const base::Context&, const std::string& chat_id,
                                     const Message& message) {
  // A turn's assistant message may still be saved after its chat was
  // archived mid-turn, so a restore shows the interrupted answer.
  if (!chats_.Contains(chat_id)) return base::Fail(ErrNotFound);
  if (isChatArchived(chat_id) && message.role != "assistant") return base::Fail(ErrNotFound);
  Message m = message;
  if (m.id.empty()) m.id = "msg_" + si::NewID();
  if (m.created_at.IsZero()) m.created_at = si::NowUTC();
  VM_RETURN_IF_ERROR(applyCompactionToAPIMessage(m));
  auto updated = chats_.Update(chat_id, [&](Chat& c) {
    c.messages.push_back(m);
    c.updated_at = m.created_at;
  });
  if (!updated) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status MemoryStore::UpdateMessage(const base::Context&, const std::string& chat_id,
                                        const Message& message) {
  auto chat = loadChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  auto stored = findMessage(chat->messages, message.id);
  if (stored == chat->messages.end()) return base::Fail(ErrNotFound);
  // Only a turn's assistant message is still saved into an archived chat.
  if (isChatArchived(chat_id) && stored->role != "assistant") return base::Fail(ErrNotFound);
  // The given parts are compacted once; the merge below takes the stored
  // values only for the fields an update leaves empty.
  Message given = message;
  VM_RETURN_IF_ERROR(applyCompactionToAPIMessage(given));
  bool found = false;
  auto updated = chats_.Update(chat_id, [&](Chat& c) {
    auto it = findMessage(c.messages, given.id);
    if (it == c.messages.end()) return;
    found = true;
    Message merged = given;
    if (merged.provider_type.empty()) merged.provider_type = it->provider_type;
    if (merged.provider_name.empty()) merged.provider_name = it->provider_name;
    if (merged.turn_id.empty()) merged.turn_id = it->turn_id;
    if (!merged.turn_duration_ms) merged.turn_duration_ms = it->turn_duration_ms;
    if (merged.created_at.IsZero()) merged.created_at = it->created_at;
    *it = std::move(merged);
    c.updated_at = it->created_at;
  });
  if (!updated || !found) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status MemoryStore::SetMessageTurnDuration(const base::Context&, const std::string& chat_id,
                                                 const std::string& message_id,
                                                 int64_t duration_ms) {
  bool found = false;
  chats_.Update(chat_id, [&](Chat& c) {
    auto it = findMessage(c.messages, message_id);
    if (it == c.messages.end()) return;
    found = true;
    it->turn_duration_ms = std::max<int64_t>(duration_ms, 0);
  });
  if (!found) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<std::string> MemoryStore::GetAssistantMessageIDForTurn(const base::Context&,
                                                                    const std::string& chat_id,
                                                                    const std::string& turn_id) {
  auto chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
    if (it->role == "assistant" && it->turn_id == turn_id) return it->id;
  }
  return base::Fail(ErrNotFound);
}

base::Result<std::vector<Message>> MemoryStore::GetMessages(const base::Context&,
                                                            const std::string& chat_id) {
  auto chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  return std::move(chat->messages);
}

base::Result<bool> MemoryStore::HasMessages(const base::Context&, const std::string& chat_id) {
  auto chat = loadChat(chat_id);
  return chat && !chat->messages.empty();
}

}  // namespace velmora::api
