// Chat extras of the in-memory store: archiving and restoring, the chat-field
// updates, the scratch pad, provider events and attachment artifacts.
//
// Differences from the SQLite store: one scratch pad per chat (the user id is
// not used, so every user of a chat shares it); the workflow transport can be
// set on an archived chat; provider events are kept but never read back.
// Every read-modify-write is one ConcurrentMap::Update or Upsert call, so a
// reader sees a record either before or after a change, never half of it.
#include <algorithm>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/shared_rules.h"
#include "base/strings.h"

namespace velmora::api {

namespace si = api;
using si::ChatAttachmentArtifact;
using si::ChatScratchPad;
using si::ErrNotFound;
using si::Time;

namespace {

// Stands in for a limit of zero or less, so a listing is always bounded.
constexpr int kDefaultExpiredArtifactLimit = 100;

// The NUL keeps the two parts apart: without it, chat "a" with artifact "bc" and chat "ab" with
// artifact "c" would share the key "abc". It goes in with push_back because appending the literal
// "\0" as a C string would add nothing.
std::string artifactKey(const std::string& chat_id, const std::string& artifact_id) {
  std::string key = chat_id;
  key.push_back('\0');
  key += artifact_id;
  return key;
}

}  // namespace

// --- archive state

base::Status MemoryStore::DeleteChat(const base::Context&, const std::string& chat_id) {
  // archiveChat returns false for an unknown chat and for one already archived, so a second delete
  // is not found and the first archive time stands. The record, scratch pad and artifacts are left
  // in place, which is why RestoreChat only has to drop the archive entry.
  if (!archiveChat(chat_id, si::NowUTC())) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status MemoryStore::RestoreChat(const base::Context&, const std::string& chat_id) {
  // Restoring a chat that is not archived finds no entry to delete and is reported as not found,
  // just like an unknown id.
  if (!chats_.Contains(chat_id) || !archived_chats_.Delete(chat_id)) {
    return base::Fail(ErrNotFound);
  }
  return base::Ok();
}

// --- chat fields (none of them moves the chat's updated time)

base::Status MemoryStore::UpdateChatTitle(const base::Context&, const std::string& chat_id,
                                          const std::string& title) {
  // The archive mark lives in another map, so Update alone would also change an archived chat.
  if (isChatArchived(chat_id)) return base::Fail(ErrNotFound);
  if (!chats_.Update(chat_id, [&](Chat& c) { c.title = title; })) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status MemoryStore::UpdateChatProvider(const base::Context&, const std::string& chat_id,
                                             const std::string& provider_type,
                                             const std::string& provider_name,
                                             const std::optional<std::string>& model) {
  if (isChatArchived(chat_id)) return base::Fail(ErrNotFound);
  auto updated = chats_.Update(chat_id, [&](Chat& c) {
    c.provider_type = provider_type;
    c.provider_name = provider_name;
    // An absent model clears the stored one, so a model chosen for the previous provider does not
    // linger.
    c.model = model;
  });
  if (!updated) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status MemoryStore::UpdateChatResumeCheckpoint(const base::Context&,
                                                     const std::string& chat_id,
                                                     const ChatResumeCheckpoint& cp) {
  if (isChatArchived(chat_id)) return base::Fail(ErrNotFound);
  using W = ChatResumeCheckpoint::ACPSessionWrite;
  auto updated = chats_.Update(chat_id, [&](Chat& c) {
    // A session-only write ignores the rest of the checkpoint and leaves the last completed
    // message, provider and time as they were. A missing session id is stored here as an empty
    // string, which is still a set value, unlike the none that kReplace stores below.
    if (cp.acp_session_write == W::kSessionOnly) {
      c.last_completed_acp_session_id = cp.acp_session_id.value_or("");
      return;
    }
    c.last_completed_message_id = cp.message_id;
    c.last_completed_provider_type = cp.provider_type;
    c.last_completed_provider_name = cp.provider_name;
    c.last_completed_provider_model = cp.provider_model;
    c.last_completed_at =
        cp.completed_at.IsZero() ? std::nullopt : std::optional<Time>(cp.completed_at);
    // A given session id is stored in any mode. Without one, kReplace clears the field and other
    // modes keep it: with "s1" stored and no id given, kReplace leaves none, while a plain
    // checkpoint leaves "s1".
    if (cp.acp_session_id || cp.acp_session_write == W::kReplace) {
      c.last_completed_acp_session_id = cp.acp_session_id;
    }
  });
  if (!updated) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status MemoryStore::UpdateChatWorkflowTransport(const base::Context&,
                                                      const std::string& chat_id,
                                                      const std::string& transport) {
  // Trimming comes first so that a blank transport such as "  " counts as empty and clears the
  // field.
  std::string t(base::TrimSpace(transport));
  // Archived chats included: the workflow engine may still finish a run of one.
  auto updated = chats_.Update(chat_id, [&](Chat& c) {
    c.workflow_transport = t.empty() ? std::nullopt : std::optional<std::string>(t);
  });
  if (!updated) return base::Fail(ErrNotFound);
  return base::Ok();
}

// --- scratch pad

base::Result<ChatScratchPad> MemoryStore::GetChatScratchPad(const base::Context&,
                                                            const std::string& chat_id,
                                                            const std::string&) {
  // Going through the chat first hides the pad of an archived chat. The pad itself stays in the
  // map and shows again after a restore.
  auto chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  if (auto pad = scratch_pads_.Load(chat_id)) return *pad;
  // This empty pad is made up from the chat's own times and is not stored. Once content is first
  // written, the creation time becomes the time of that write, not the chat's.
  return ChatScratchPad{chat->id, "", chat->created_at, chat->updated_at};
}

base::Result<ChatScratchPad> MemoryStore::UpdateChatScratchPad(const base::Context&,
                                                               const std::string& chat_id,
                                                               const std::string&,
                                                               const std::string& content) {
  // Content is checked before the chat is looked up, so bad content for an unknown chat gives the
  // validation error, not ErrNotFound.
  VM_RETURN_IF_ERROR(validateChatScratchPadContent(content));
  if (isChatArchived(chat_id) || !chats_.Contains(chat_id)) return base::Fail(ErrNotFound);
  Time now = si::NowUTC();
  return scratch_pads_.Upsert(chat_id, [&](ChatScratchPad& pad) {
    // A default-constructed pad has no chat id: this is the chat's first.
    Time created = pad.chat_id.empty() ? now : pad.created_at;
    // The whole pad is replaced, which is why its creation time had to be read first. A pad
    // written at 10:00 and again at 11:00 ends up created at 10:00 and updated at 11:00.
    pad = ChatScratchPad{chat_id, content, created, now};
  });
}

// --- provider events

base::Status MemoryStore::AddChatProviderEvent(const base::Context&,
                                               const si::ChatProviderEvent& event) {
  // Only existence is tested, so events for an archived chat are still accepted.
  if (!chats_.Contains(event.chat_id)) return base::Fail(ErrNotFound);
  si::ChatProviderEvent e = event;
  if (e.created_at.IsZero()) e.created_at = si::NowUTC();
  if (base::TrimSpace(e.metadata).empty()) e.metadata = "{}";
  // Events stay in order of arrival, even when a caller supplies an earlier created_at.
  chat_provider_events_.Upsert(
      e.chat_id, [&](std::vector<si::ChatProviderEvent>& list) { list.push_back(e); });
  return base::Ok();
}

// --- attachment artifacts

base::Result<ChatAttachmentArtifact> MemoryStore::CreateChatAttachmentArtifact(
    const base::Context&, const ChatAttachmentArtifact& artifact) {
  // An archived chat passes this test, here and in GetChatAttachmentArtifact, so its artifacts can
  // still be added and read.
  if (!chats_.Contains(artifact.chat_id)) return base::Fail(ErrNotFound);
  ChatAttachmentArtifact a = artifact;
  // Only a blank id is replaced. Any other id is kept untrimmed, so later calls must pass exactly
  // the same string.
  if (base::TrimSpace(a.id).empty()) a.id = "att_" + si::NewID();
  if (a.created_at.IsZero()) a.created_at = si::NowUTC();
  // The key must use a.id, not artifact.id, or an artifact with a generated id would be filed
  // under the blank one.
  chat_attachment_artifacts_.Store(artifactKey(a.chat_id, a.id), a);
  return a;
}

base::Result<ChatAttachmentArtifact> MemoryStore::GetChatAttachmentArtifact(
    const base::Context&, const std::string& chat_id, const std::string& artifact_id) {
  if (!chats_.Contains(chat_id)) return base::Fail(ErrNotFound);
  auto a = chat_attachment_artifacts_.Load(artifactKey(chat_id, artifact_id));
  if (!a) return base::Fail(ErrNotFound);
  return *a;
}

base::Status MemoryStore::TouchChatAttachmentArtifact(const base::Context&,
                                                      const std::string& chat_id,
                                                      const std::string& artifact_id, Time at) {
  // The chat is not looked up; the artifact key alone decides whether anything is found.
  auto touched = chat_attachment_artifacts_.Update(artifactKey(chat_id, artifact_id),
                                                   [&](ChatAttachmentArtifact& a) {
                                                     a.last_used_at = Time(at.instant());  // in UTC
                                                     // A use removes the expiry instead of extending it,
                                                     // so ListExpiredChatAttachmentArtifacts no longer
                                                     // returns the artifact.
                                                     a.expires_at.reset();
                                                   });
  if (!touched) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<std::vector<ChatAttachmentArtifact>> MemoryStore::ListExpiredChatAttachmentArtifacts(
    const base::Context&, Time now, int limit) {
  if (limit <= 0) limit = kDefaultExpiredArtifactLimit;
  std::vector<ChatAttachmentArtifact> out;
  for (auto& [key, a] : chat_attachment_artifacts_.Snapshot()) {
    // The bound is inclusive: an artifact expiring exactly at now is listed. One without an expiry
    // is not.
    if (a.expires_at && a.expires_at->instant() <= now.instant()) out.push_back(std::move(a));
  }
  // Earliest expiry first. The comparison may dereference expires_at because the filter above let
  // through only artifacts that have one.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.expires_at->instant() < b.expires_at->instant();
  });
  // Cutting after the sort keeps the longest expired. With 150 expired artifacts and a limit of 0,
  // the 100 earliest are returned and the other 50 wait for a later call. Nothing is deleted here;
  // that is left to DeleteChatAttachmentArtifact.
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Status MemoryStore::DeleteChatAttachmentArtifact(const base::Context&,
                                                       const std::string& chat_id,
                                                       const std::string& artifact_id) {
  // A repeated delete is not found. As the chat is not checked, artifacts of an archived chat can
  // be removed too.
  if (!chat_attachment_artifacts_.Delete(artifactKey(chat_id, artifact_id))) {
    return base::Fail(ErrNotFound);
  }
  return base::Ok();
}

}  // namespace velmora::api
