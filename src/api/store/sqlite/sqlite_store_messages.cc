// Messages of the SQLite store: saves with parts compaction and git activity,
// the message reads, and the read-time repair of info messages.
#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "api/store/assistant_persistence_latency.h"
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/message_rows.h"
#include "api/store/sqlite/message_git_activity.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/json.h"
#include "base/log/log.h"
#include "base/strings.h"
#include "chatpayload/compaction.h"
#include "storage/chat_git_activity_repository.h"
#include "storage/chat_repository.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/message_repository.h"
#include "storage/runtime_event_cleanup.h"
#include "storage/runtime_event_repository.h"
#include "storage/runtime_turn_repository.h"
#include "storage/session_repository.h"
#include "storage/workspace_project_repository.h"

namespace velmora::api {

namespace si = api;
using api::AttachmentMetadata;
using api::Time;

namespace {

// One shared instance, built on the first call. resolveWorkspacePathForSession attaches it as the
// cause of a longer message, so a caller can match the cause and still read which session and
// project were involved.
const base::Error& errSessionProjectRequired() {
  static const base::Error err =
      base::Error::New("session workspace_project_id is required for project context");
  return err;
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The chat as a save or read sees it: archived chats are not found, except
// for the saves of a turn's assistant message, which may still arrive after
// the chat was archived mid-turn (a restore then shows the interrupted answer).
base::Result<storage::Chat> lookupChat(const base::Context& ctx, storage::ChatRepository& chats,
                                       const std::string& chat_id, bool include_archived = false) {
  auto chat =
      include_archived ? chats.GetByIDIncludingArchived(ctx, chat_id) : chats.GetByID(ctx, chat_id);
  if (!chat) {
    // Callers of this layer match the store's own not-found error, so the storage one is replaced
    // here; any other storage error passes through unchanged.
    if (base::Is(chat.error(), storage::ErrNotFound)) return base::Fail(si::ErrNotFound);
    return base::Fail(chat.error());
  }
  return chat;
}

// The info ids of decoded parts: "info" parts with a non-blank id, trimmed.
void collectInfoPartIDs(const nlohmann::json& parts, std::set<std::string>& out) {
  // Ids are added to `out` without clearing it, so several messages can be gathered in one set.
  // Malformed entries are skipped one at a time: a bad part does not hide the ids of the parts
  // after it.
  if (!parts.is_array()) return;
  for (const auto& p : parts) {
    if (!p.is_object()) continue;
    auto type = p.find("type");
    auto id = p.find("id");
    if (type == p.end() || !type->is_string() || *type != "info") continue;
    if (id == p.end() || !id->is_string()) continue;
    std::string t = base::Trimmed(id->get<std::string>());
    if (!t.empty()) out.insert(std::move(t));
  }
}

// Parts that do not parse add nothing and raise no error, so a message with damaged parts looks
// like one without info parts, and its turn can then qualify for a rebuild.
std::set<std::string> collectInfoPartIDsFromMessages(const std::vector<Message>& messages) {
  std::set<std::string> ids;
  for (const auto& m : messages) {
    if (m.role != "assistant" || !m.parts) continue;
    auto parsed = base::ParseJSON(*m.parts, base::kOwnJSONLimits);
    if (parsed) collectInfoPartIDs(*parsed, ids);
  }
  return ids;
}

// The first candidate that is not blank, trimmed; empty when all are blank.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  if (!isBlank(a)) return base::Trimmed(a);
  return base::Trimmed(b);
}

// The pointer refers into the result passed in, so it is valid only while that result lives. Pass
// a named result that outlasts the report.
template <typename R>
const base::Error* errorOf(const R& r) {
  return r ? nullptr : &r.error();
}

int64_t partsBytes(const std::optional<std::string>& parts) {
  return parts ? static_cast<int64_t>(parts->size()) : 0;
}

// The latency spans of one message save. Only traced saves report: assistant
// messages and saves made under a turn's latency identity.
struct SaveTrace {
  using Clock = std::chrono::steady_clock;

  static SaveTrace Begin(const base::Context& ctx, std::string prefix, const std::string& chat_id,
                         const Message& msg) {
    // The fields are filled in declaration order. `traced` starts as false because the decision on
    // the next line reads the latency context, which has to be in place first.
    SaveTrace t{ctx, false, messagePersistenceLatencyContextFrom(ctx), std::move(prefix), msg.role};
    // Example: a user message with neither a correlation id nor a save kind in the context reports
    // nothing, while an assistant message reports even with both empty.
    t.traced = msg.role == "assistant" || !t.lc.correlation_id.empty() || !t.lc.save_kind.empty();
    // Values already in the context win; the arguments and the message fill only the blank ones.
    t.lc.chat_id = firstNonBlank(t.lc.chat_id, chat_id);
    t.lc.message_id = firstNonBlank(t.lc.message_id, msg.id);
    t.lc.provider_type = firstNonBlank(t.lc.provider_type, msg.provider_type);
    t.lc.provider_name = firstNonBlank(t.lc.provider_name, msg.provider_name);
    return t;
  }

  // The message attributes, built only for a traced save.
  observability::LatencyAttrs MessageAttrs(std::string_view operation, bool created,
                                           const Message& m) const {
    if (!traced) return {};
    return assistantMessagePersistenceAttrs(operation, created, m);
  }

  // Reports the step that began at `started`; every step carries the role.
  void Report(std::string_view step, Clock::time_point started, observability::LatencyAttrs attrs,
              const base::Error* err) const {
    // Callers report without checking `traced` themselves, so this test is what keeps untraced
    // saves silent.
    if (!traced) return;
    attrs.emplace("role", role);
    logAssistantPersistenceLatency(ctx, prefix + std::string(step), Clock::now() - started,
                                   std::move(attrs), err, lc);
  }

  // Held by reference: a trace must not outlive the call whose context it was given.
  const base::Context& ctx;
  bool traced;
  // Stays writable after Begin, because AddMessage learns a generated message id only later and
  // adds it for the spans that follow.
  MessagePersistenceLatencyContext lc;
  std::string prefix;
  std::string role;
};

// Works on a failed compaction too, giving false and 0, so the step can be reported before its
// error is checked.
observability::LatencyAttrs compactAttrs(const Message& msg,
                                         const base::Result<CompactedMessageParts>& compacted) {
  return {{"message_parts_bytes", partsBytes(msg.parts)},
          {"compaction_changed", compacted && compacted->compacted_at.has_value()},
          {"original_parts_bytes", compacted ? compacted->original_bytes.value_or(0) : int64_t{0}}};
}

// Every unusable payload gives the empty string, which the caller skips. The id is trimmed just as
// in collectInfoPartIDs; without that, an id with stray spaces would never match its part and
// would count as missing.
std::string infoMessageIDFromPayload(const std::string& payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) return "";
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return "";
  return base::Trimmed(id->get<std::string>());
}

// A row to write and the parts compaction made, when it changed them; the
// message's text, and its parts when they did not change, are bound where
// the message holds them (storage::MessageText), not copied into the row.
struct StorageRow {
  storage::Message row;
  std::optional<std::string> compacted_parts;
};

// The parts compacted and the attachments marshalled, each a traced step,
// and the row fields both saves write the same way. The caller sets the id and
// what only a create writes.
base::Result<StorageRow> tracedStorageRow(SaveTrace& trace, const Message& msg) {
  auto step = SaveTrace::Clock::now();
  // The report comes before the error check here and in the steps below, so a step that fails
  // still leaves its span, with the error attached.
  auto compacted = compactMessagePartsForStorageIfChanged(msg.parts);
  trace.Report("parts_compact", step, compactAttrs(msg, compacted), errorOf(compacted));
  if (!compacted) {
    return base::Fail(base::Wrap(compacted.error(), "compact message parts for storage"));
  }
  step = SaveTrace::Clock::now();
  auto attachments = marshalAttachmentsForStorage(msg.attachments);
  trace.Report("attachments_marshal", step,
               {{"attachment_count", static_cast<int64_t>(msg.attachments.size())}},
               errorOf(attachments));
  if (!attachments) {
    return base::Fail(base::Wrap(attachments.error(), "marshal attachments for storage"));
  }

  StorageRow out;
  storage::Message& row = out.row;
  // A turn id of spaces counts as absent: "   " trims to "" and the field stays unset.
  std::string turn_id = base::Trimmed(msg.turn_id);
  if (!turn_id.empty()) row.turn_id = turn_id;  // absent: none on create, the stored one on update
  row.provider_type = msg.provider_type;
  row.provider_name = msg.provider_name;
  // Only the parts are moved out; the version, size and time read from `compacted` further down
  // are separate members and still hold their values.
  out.compacted_parts = std::move(compacted->parts);
  row.attachments = *attachments;
  // An empty model leaves the field unset. On an update that clears the stored model, unlike an
  // unset turn id, which keeps what is stored.
  if (!msg.model.empty()) row.model = msg.model;
  row.interrupted = msg.interrupted;
  row.turn_duration_ms = msg.turn_duration_ms;
  // These three come from the compaction just run, never from the message, so values a caller put
  // in the message's compaction fields are ignored. compacted_at stays unset when the parts were
  // not changed.
  row.compaction_version = compacted->compaction_version;
  row.original_tool_calls_bytes = compacted->original_bytes;
  if (compacted->compacted_at) row.compacted_at = compacted->compacted_at->instant();
  return out;
}

// What a row of `msg` stores as its text and parts.
storage::MessageText storedText(const Message& msg, const StorageRow& r) {
  // Both choices are existing objects of the same type, so no temporary is made. `msg` and `r`
  // must outlive the returned text, since it may refer to them.
  return {msg.content, r.compacted_parts ? r.compacted_parts : msg.parts};
}

// The steps every save starts with: the chat, then the working path its
// session resolves to (where the message's file paths are relative to).
base::Result<std::string> tracedWorkingPath(
    const base::Context& ctx, SaveTrace& trace, storage::ChatRepository& chats,
    const std::string& chat_id,
    const std::function<base::Result<std::string>(const std::string& session_id)>& resolve,
    bool* archived = nullptr) {
  auto step = SaveTrace::Clock::now();
  // The role tested is the one the message came with. An update that leaves the role blank does
  // not count as an assistant save here, because the stored role is looked up much later, so for
  // it an archived chat is not found.
  auto chat = lookupChat(ctx, chats, chat_id, trace.role == "assistant");
  trace.Report("chat_lookup", step, {}, errorOf(chat));
  if (!chat) return base::Fail(chat.error());
  // Written only when the chat was found; a caller must not read it after an error.
  if (archived) *archived = chat->archived_at.has_value();

  step = SaveTrace::Clock::now();
  // The resolver is passed in because it is a member of the store and this is a free function. Its
  // error ends the save before anything has been written.
  auto working_path = resolve(chat->session_id);
  trace.Report("path_resolve", step, {}, errorOf(working_path));
  return working_path;
}

}  // namespace

// --- internal helpers

base::Result<std::string> SQLiteStore::resolveWorkspacePathForSession(
    const base::Context& ctx, const std::string& session_id) {
  // The session's own worktree wins over the path of its project. With neither, the result is an
  // empty path and still a success, so a session without a project can save messages.
  VM_ASSIGN_OR_RETURN(storage::Session session, sessions_->GetByID(ctx, session_id));
  std::string worktree = base::Trimmed(session.worktree_path);
  if (!worktree.empty()) return worktree;
  if (session.workspace_project_id && !isBlank(*session.workspace_project_id)) {
    std::string project_id = base::Trimmed(*session.workspace_project_id);
    auto project = workspace_projects_->GetByID(ctx, project_id);
    if (!project) {
      // Only a project that does not exist becomes the "project required" error, naming both ids.
      // A failed read keeps its own error, so it is not mistaken for a dangling reference.
      if (base::Is(project.error(), storage::ErrNotFound)) {
        const base::Error& required = errSessionProjectRequired();
        return base::Fail(base::Error::WithCause(
            fmt::format("{}: session {} references missing workspace project {}",
                        required.message(), session_id, project_id),
            required));
      }
      return base::Fail(project.error());
    }
    return base::Trimmed(project->path);
  }
  return std::string();
}

base::Status SQLiteStore::syncMessageGitActivity(const base::Context& ctx,
                                                 const std::string& chat_id,
                                                 const std::string& message_id,
                                                 const std::string& role,
                                                 const std::optional<std::string>& parts,
                                                 const std::string& working_path) {
  // Without a git activity repository the sync is a successful no-op, so saves do not depend on it
  // being set.
  if (!chat_git_) return base::Ok();
  // Every role replaces: a save of a non-assistant message clears what its id had.
  return chat_git_->ReplaceForMessage(ctx, message_id, chat_id,
                                      deriveMessageGitActivityEntries(role, parts, working_path));
}

// --- operations

base::Status SQLiteStore::AddMessage(const base::Context& ctx, const std::string& chat_id,
                                     const Message& message) {
  const auto started = SaveTrace::Clock::now();
  // Read only: a large answer is not copied whole once more.
  const Message& msg = message;
  SaveTrace trace = SaveTrace::Begin(ctx, "server.assistant.store.add_message.", chat_id, msg);

  // The steps run inside a lambda so that every early return, including those hidden in the
  // macros, still reaches the "total" report below.
  auto run = [&]() -> base::Status {
    bool archived = false;
    // The path is resolved first, although only the last step uses it: a missing chat or an
    // unresolvable session is then refused before a row exists.
    VM_ASSIGN_OR_RETURN(std::string working_path, tracedWorkingPath(
                                                      ctx, trace, *chats_, chat_id,
                                                      [&](const std::string& session_id) {
                                                        return resolveWorkspacePathForSession(
                                                            ctx, session_id);
                                                      },
                                                      &archived));

    std::string id = msg.id.empty() ? "msg_" + si::NewID() : msg.id;
    // Spans reported before this point carry no message id when the caller gave none. An id
    // already in the trace is kept.
    trace.lc.message_id = firstNonBlank(trace.lc.message_id, id);
    // Formatted once and used for both the row and the chat, so the two cannot differ by a clock
    // tick.
    std::string timestamp =
        msg.created_at.IsZero() ? si::NowUTCString() : si::FormatTimeSeconds(msg.created_at);

    // Compaction and marshalling come before the write, so parts that cannot be compacted leave no
    // row behind.
    VM_ASSIGN_OR_RETURN(StorageRow stored, tracedStorageRow(trace, msg));
    storage::Message& row = stored.row;
    row.id = id;
    row.chat_id = chat_id;
    row.role = msg.role;
    row.timestamp = timestamp;
    // `text` may refer into `stored` and `msg`, so `stored` has to stay in scope until the git
    // sync below has used it. Its tool_calls member holds the message parts.
    const storage::MessageText text = storedText(msg, stored);
    auto step = SaveTrace::Clock::now();
    auto created = messages_->Create(ctx, row, text);
    trace.Report("repository_write", step, trace.MessageAttrs("create", true, msg),
                 errorOf(created));
    // A failed write ends the save here, before the chat's time moves or any git entries are
    // replaced.
    VM_RETURN_IF_ERROR(created);

    // The chat's updated_at is exactly the new message's timestamp; an
    // archived chat keeps its own (it only receives a cancelled turn's answer).
    if (!archived) {
      step = SaveTrace::Clock::now();
      auto touched = chats_->TouchUpdatedAt(ctx, chat_id, timestamp);
      trace.Report("chat_touch", step, {}, errorOf(touched));
      VM_RETURN_IF_ERROR(touched);
    }

    step = SaveTrace::Clock::now();
    // The entries are derived from the parts as stored, after compaction, and filed under the id
    // just written, which may be a generated one.
    auto synced = syncMessageGitActivity(ctx, chat_id, id, msg.role, text.tool_calls, working_path);
    trace.Report("git_activity_sync", step, {{"message_parts_bytes", partsBytes(text.tool_calls)}},
                 errorOf(synced));
    return synced;
  };

  base::Status result = run();
  // Covers the whole save with the error of whichever step ended it, or none.
  trace.Report("total", started, trace.MessageAttrs("create", true, message), errorOf(result));
  return result;
}

// Goes through the same steps as AddMessage with three differences: no id is generated, the chat's
// updated_at is not touched, and a blank role is looked up from the stored row before the git
// sync.
base::Status SQLiteStore::UpdateMessage(const base::Context& ctx, const std::string& chat_id,
                                        const Message& message) {
  const auto started = SaveTrace::Clock::now();
  const Message& msg = message;
  SaveTrace trace = SaveTrace::Begin(ctx, "server.assistant.store.update_message.", chat_id, msg);

  auto run = [&]() -> base::Status {
    VM_ASSIGN_OR_RETURN(
        std::string working_path,
        tracedWorkingPath(ctx, trace, *chats_, chat_id, [&](const std::string& session_id) {
          return resolveWorkspacePathForSession(ctx, session_id);
        }));

    VM_ASSIGN_OR_RETURN(StorageRow stored, tracedStorageRow(trace, msg));
    storage::Message& row = stored.row;
    // Only the id is added to the shared fields; chat id, role and timestamp stay unset. The
    // message's role is thus not passed to the write even when it is given, and steers just the
    // tracing, the chat lookup and the git sync.
    row.id = msg.id;
    const storage::MessageText text = storedText(msg, stored);
    // A missing row is the storage not-found error, passed on as it is.
    auto step = SaveTrace::Clock::now();
    auto updated = messages_->Update(ctx, row, text);
    trace.Report("repository_write", step, trace.MessageAttrs("update", false, msg),
                 errorOf(updated));
    VM_RETURN_IF_ERROR(updated);

    // A copy, because a blank role is replaced below while the message itself is read only.
    std::string role = msg.role;
    if (isBlank(role)) {
      // A failed lookup keeps the blank role, which clears the message's entries.
      step = SaveTrace::Clock::now();
      // This `stored` hides the StorageRow of the same name for the length of the block. `text`
      // still refers to the outer one, which stays alive.
      auto stored = messages_->GetByID(ctx, msg.id);
      trace.Report("role_lookup", step, {}, errorOf(stored));
      if (stored) role = stored->role;
    }
    step = SaveTrace::Clock::now();
    auto synced = syncMessageGitActivity(ctx, chat_id, msg.id, role, text.tool_calls, working_path);
    // The role is given explicitly because the trace holds the one the message came with, which
    // may be blank.
    trace.Report("git_activity_sync", step,
                 {{"role", role}, {"message_parts_bytes", partsBytes(text.tool_calls)}},
                 errorOf(synced));
    return synced;
  };

  base::Status result = run();
  trace.Report("total", started, trace.MessageAttrs("update", false, message), errorOf(result));
  return result;
}

// Archived chats are accepted, so a turn that ends after its chat was archived can still record
// its duration. The chat id goes to storage with the message id, and a message that belongs to
// another chat is not found.
base::Status SQLiteStore::SetMessageTurnDuration(const base::Context& ctx,
                                                 const std::string& chat_id,
                                                 const std::string& message_id,
                                                 int64_t duration_ms) {
  VM_RETURN_IF_ERROR(lookupChat(ctx, *chats_, chat_id, /*include_archived=*/true));
  auto st = messages_->SetTurnDuration(ctx, chat_id, message_id, duration_ms);
  if (!st) {
    if (base::Is(st.error(), storage::ErrNotFound)) return base::Fail(si::ErrNotFound);
    return st;
  }
  return base::Ok();
}

// The chat itself is not looked up, so the answer rests on the messages alone. When several
// assistant messages of the turn share a timestamp, the larger id is returned.
base::Result<std::string> SQLiteStore::GetAssistantMessageIDForTurn(const base::Context& ctx,
                                                                    const std::string& chat_id,
                                                                    const std::string& turn_id) {
  auto id = messages_->AssistantIDForTurn(ctx, chat_id, turn_id);
  if (!id) {
    if (base::Is(id.error(), storage::ErrNotFound)) return base::Fail(si::ErrNotFound);
    return base::Fail(id.error());
  }
  return id;
}

base::Result<std::vector<Message>> SQLiteStore::GetMessages(const base::Context& ctx,
                                                            const std::string& chat_id) {
  // Without this check a missing or archived chat would have to be told from an empty one by its
  // rows; here it is reported as not found before they are read.
  VM_RETURN_IF_ERROR(lookupChat(ctx, *chats_, chat_id));
  VM_ASSIGN_OR_RETURN(std::vector<storage::Message> rows, messages_->ListByChat(ctx, chat_id));
  std::vector<Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(storageMessageToAPI(row));
  return projectRuntimeInfoMessages(ctx, chat_id, std::move(out));
}

// Makes no check of the chat: an unknown chat gives false, not an error.
base::Result<bool> SQLiteStore::HasMessages(const base::Context& ctx, const std::string& chat_id) {
  return messages_->HasByChat(ctx, chat_id);
}

// --- read-time projection

std::vector<Message> SQLiteStore::projectRuntimeInfoMessages(const base::Context& ctx,
                                                             const std::string& chat_id,
                                                             std::vector<Message> messages) {
  // The inner call runs first and the order matters. Rebuilt parts replace the stored ones whole,
  // so steering phases rewritten earlier would be lost, and a "sending" phase inside rebuilt parts
  // would go uncorrected.
  return projectInterruptedSteeringClaims(
      ctx, projectRuntimeInfoMessageParts(ctx, chat_id, std::move(messages)));
}

// A best-effort repair in two passes: assistant messages whose turn recorded info ids that no
// message shows get rebuilt parts, then separate info messages already shown inside an assistant
// message are dropped. Nothing here fails the read; on trouble the messages are returned as
// stored.
std::vector<Message> SQLiteStore::projectRuntimeInfoMessageParts(const base::Context& ctx,
                                                                 const std::string& chat_id,
                                                                 std::vector<Message> messages) {
  if (!runtime_events_ || !runtime_turns_ || chat_id.empty() || messages.empty()) {
    return messages;
  }
  std::vector<std::string> turn_ids;
  // Gathers the distinct turns in order of first appearance, so one query serves the whole list.
  for (const auto& m : messages) {
    if (m.role != "assistant" || m.turn_id.empty()) continue;
    if (std::find(turn_ids.begin(), turn_ids.end(), m.turn_id) == turn_ids.end()) {
      turn_ids.push_back(m.turn_id);
    }
  }
  if (turn_ids.empty()) return messages;
  auto events = storage::ListInfoByChatAndTurns(ctx, *db_service_->rdb(), chat_id, turn_ids);
  if (!events) {
    log::Default().Warn("failed to list runtime info messages for chat hydration",
                        {log::String("chat_id", std::string(chat_id)), log::Err(events.error())});
    return messages;
  }
  if (events->empty()) return messages;

  // Taken across the whole list, so an info id shown by any assistant message is not missing, even
  // if its event belongs to another turn.
  std::set<std::string> known = collectInfoPartIDsFromMessages(messages);
  std::unordered_map<std::string, std::set<std::string>> missing;
  for (const auto& ev : *events) {
    if (ev.turn_id.empty()) continue;
    std::string id = infoMessageIDFromPayload(ev.payload);
    // Example: turn T has events for i1 and i2, and the stored parts show i1. Then missing[T] is
    // {i2} and T is rebuilt. If both were shown, T would get no entry and its parts would stay as
    // stored.
    if (!id.empty() && !known.contains(id)) missing[ev.turn_id].insert(id);
  }
  // Each assistant message of a turn with missing info parts shows the parts
  // rebuilt from the turn's durable events; one rebuild serves every message
  // of the turn in this read.
  std::unordered_map<std::string, std::optional<RebuiltTurnMessage>> rebuilt;
  for (auto& m : messages) {
    if (m.role != "assistant" || m.turn_id.empty() || !missing.contains(m.turn_id)) continue;
    auto it = rebuilt.find(m.turn_id);
    if (it == rebuilt.end()) {
      // A failed rebuild is cached as an empty optional, so the next message of that turn does not
      // replay the events again.
      it = rebuilt.emplace(m.turn_id, rebuildTurnMessagePartsFromRuntime(ctx, m.turn_id)).first;
    }
    if (!it->second) continue;
    // Copied, not moved, because another message of the same turn may need the same rebuild.
    m.parts = it->second->parts;
    // An empty rebuilt text does not wipe the stored one.
    if (!it->second->content.empty()) m.content = it->second->content;
    // The recovered ids join the known ones before the filter below; otherwise an info message
    // would appear both inside the rebuilt parts and on its own.
    known.insert(it->second->info_ids.begin(), it->second->info_ids.end());
  }

  if (known.empty()) return messages;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    // Info messages with an unknown id stay, since no assistant message shows their content.
    if (m.role == "info" && known.contains(m.id)) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Returns nothing whenever the rebuild cannot improve on the stored parts, and the caller then
// keeps those. A missing turn is an ordinary case and is not logged; a failed read or replay is
// logged as a warning.
std::optional<SQLiteStore::RebuiltTurnMessage> SQLiteStore::rebuildTurnMessagePartsFromRuntime(
    const base::Context& ctx, const std::string& turn_id) {
  if (!rebuild_transcript_) return std::nullopt;
  auto turn = runtime_turns_->GetByID(ctx, turn_id);
  if (!turn) {
    if (!base::Is(turn.error(), storage::ErrNotFound)) {
      log::Default().Warn("failed to load runtime turn for chat hydration",
                          {log::String("turn_id", turn_id), log::Err(turn.error())});
    }
    return std::nullopt;
  }
  auto events = replayRuntimeTurnEventsForProjection(ctx, *turn);
  if (!events) {
    log::Default().Warn("failed to replay runtime turn for chat hydration",
                        {log::String("turn_id", turn_id), log::String("chat_id", turn->chat_id),
                         log::Err(events.error())});
    return std::nullopt;
  }
  if (events->empty()) return std::nullopt;
  RebuiltTurnTranscript t = rebuild_transcript_(*events);
  if (!t.parts) return std::nullopt;
  auto parsed = base::ParseJSON(*t.parts, base::kOwnJSONLimits);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  // `parsed` owns its data, so the ids can still be collected from it after the text has been
  // moved out.
  RebuiltTurnMessage out{.parts = std::move(*t.parts), .content = std::move(t.content)};
  collectInfoPartIDs(*parsed, out.info_ids);
  // Only a rebuild that recovers an info part beats the stored parts.
  if (out.info_ids.empty()) return std::nullopt;
  return out;
}

// Reads all events of the turn page by page, using the last turn_seq of a page as the start of the
// next. An error on any page discards the pages already read, so a caller never sees a partial
// turn.
base::Result<std::vector<storage::RuntimeEvent>> SQLiteStore::replayRuntimeTurnEventsForProjection(
    const base::Context& ctx, const storage::RuntimeTurn& turn) {
  std::vector<storage::RuntimeEvent> out;
  int64_t after = 0;
  for (;;) {
    VM_ASSIGN_OR_RETURN(std::vector<storage::RuntimeEvent> page,
                        runtime_events_->ReplayThread(ctx, {.workspace_id = turn.workspace_id,
                                                            .root_chat_id = turn.root_chat_id,
                                                            .chat_id = turn.chat_id,
                                                            .turn_id = turn.id,
                                                            .after_workspace_seq = 0,
                                                            .after_turn_seq = after,
                                                            .limit = kRuntimeReplayPageSize}));
    // A short page ends the loop. With a page size of 3, 7 events come as 3, 3 and 1, while 6 come
    // as 3, 3 and an empty page. A full page has to end at a higher turn_seq than the one before,
    // or the loop would not advance.
    const bool last = page.size() < static_cast<size_t>(kRuntimeReplayPageSize);
    // Read before the events are moved out of the page below.
    if (!page.empty()) after = page.back().turn_seq;
    out.insert(out.end(), std::make_move_iterator(page.begin()),
               std::make_move_iterator(page.end()));
    if (last) return out;
  }
}

// Shows a steering part still marked "sending" as "uncertain" once its turn has finished. Only the
// messages being returned change; the stored row keeps its phase.
std::vector<Message> SQLiteStore::projectInterruptedSteeringClaims(const base::Context& ctx,
                                                                   std::vector<Message> messages) {
  if (!runtime_turns_) return messages;
  std::unordered_map<std::string, bool> finished;  // per turn, looked up once
  for (auto& m : messages) {
    if (m.role != "assistant" || m.turn_id.empty() || !m.parts) continue;
    // A cheap text search that spares most messages the parse. It may let through parts where the
    // two words belong to different entries; the loop below compares them within one part.
    if (m.parts->find("\"steering\"") == std::string::npos ||
        m.parts->find("\"sending\"") == std::string::npos) {
      continue;
    }
    // The ordered parse keeps the keys as stored. The plain JSON type sorts them, so
    // {"type":…,"phase":…} would be written back with "phase" first.
    auto parsed = base::ParseOrderedJSON(*m.parts, base::kOwnJSONLimits);
    if (!parsed || !parsed->is_array()) continue;
    bool all_objects =
        std::all_of(parsed->begin(), parsed->end(), [](const auto& p) { return p.is_object(); });
    // One entry that is not an object leaves the whole list as stored.
    if (!all_objects) continue;
    auto it = finished.find(m.turn_id);
    if (it == finished.end()) {
      auto turn = runtime_turns_->GetByID(ctx, m.turn_id);
      // A turn that is missing or cannot be read counts as unfinished, so its phase stays
      // "sending". That answer is cached as well.
      bool done = turn && (turn->status == "completed" || turn->status == "failed" ||
                           turn->status == "cancelled");
      it = finished.emplace(m.turn_id, done).first;
    }
    if (!it->second) continue;
    bool changed = false;
    for (auto& p : *parsed) {
      auto type = p.find("type");
      auto phase = p.find("phase");
      if (type != p.end() && *type == "steering" && phase != p.end() && *phase == "sending") {
        *phase = "uncertain";
        changed = true;
      }
    }
    // Written out again only after a change, so other messages keep their exact stored text.
    if (changed) m.parts = base::DumpJSON(*parsed);
  }
  return messages;
}

}  // namespace velmora::api
