// Chat forks of the SQLite store: forking a chat at a message, its forks, its
// lineage and its fork count.
//
// A fork is written in one write transaction (the new chat row and every
// copied message), so a fork that fails part-way leaves nothing behind.
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_chat_rows.h"
#include "storage/database_service.h"
#include "storage/errors.h"
#include "storage/message_repository.h"

namespace velmora::api {
namespace {

using api::ChatForksResponse;
using api::ChatLineageResponse;
using api::ForkChatRequest;
using api::ForkChatResponse;
using api::ForkSummary;
using api::ParentSummary;
using chat_rows::mapNotFound;

// The base of a fork title: the source title without a trailing "(fork...)"
// group. Only the last "(" counts, and only when at least 6 characters run
// from it to the end.
std::string forkTitleBase(const std::string& title) {
  // "Plan (fork 2)" has its last "(" at index 5, the tail "(fork 2)" passes the test below, and
  // the base is "Plan". This keeps suffixes from piling up when a fork is itself forked.
  size_t open = title.rfind('(');
  if (open == std::string::npos) return title;
  std::string_view tail(title.data() + open, title.size() - open);
  // "(fork" alone is 5 characters, so a title that ends right there is kept whole. Only the start
  // of the group is compared, which makes "(forked copy)" count as a suffix too.
  if (tail.size() < 6 || !tail.starts_with("(fork")) return title;
  std::string base = title.substr(0, open);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return base;
}

// Runs on the executor it is given, so the row belongs to the caller's transaction. The twelve
// values are bound by position and must follow the column order. Fields of c outside this list are
// not written; a new column that forks should carry has to be added here.
base::Status insertForkChat(storage::Executor& ex, const storage::Chat& c) {
  auto r = ex.Exec(
      "INSERT INTO chats (id, session_id, name, provider_type, provider_name, model, kind, "
      "forked_from_id, forked_at_message_id, fork_depth, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.id, c.session_id, c.name, c.provider_type, c.provider_name, c.model, c.kind,
       c.forked_from_id, c.forked_at_message_id, c.fork_depth, c.created_at, c.updated_at});
  if (!r) return base::Fail(base::Wrap(r.error(), "chat.Create({})", c.id));
  return base::Ok();
}

}  // namespace

// The live forks of `chat_id` as summaries with their message counts.
static base::Result<std::vector<ForkSummary>> forkSummaries(const base::Context& ctx,
                                                            storage::ChatRepository& chats,
                                                            storage::MessageRepository& messages,
                                                            const std::string& chat_id) {
  // Failing to list the forks fails the call, whereas the counts, one query for each fork, are
  // allowed to fail singly.
  VM_ASSIGN_OR_RETURN(auto forks, chats.GetForks(ctx, chat_id));
  std::vector<ForkSummary> out;
  out.reserve(forks.size());
  for (const auto& f : forks) {
    auto count = messages.CountByChat(ctx, f.id);
    out.push_back({f.id, f.name, api::ParseStoredTime(f.created_at),
                   count ? *count : 0});  // a failed count shows as 0
  }
  return out;
}

// Reads the source, the history up to and including the chosen message, and the fork count before
// opening the transaction, which then holds inserts only. Messages added to the source after that
// read are not part of the fork.
base::Result<ForkChatResponse> SQLiteStore::ForkChat(const base::Context& ctx,
                                                     const std::string& source_chat_id,
                                                     const ForkChatRequest& request) {
  auto source = chats_->GetByID(ctx, source_chat_id);
  if (!source) return base::Fail(mapNotFound(source.error()));

  auto to_copy = messages_->ListByChatUntilMessage(ctx, source_chat_id, request.message_id);
  if (!to_copy) {
    // A message that is not in this chat gets an error of its own, so callers can tell it from a
    // missing source chat.
    if (base::Is(to_copy.error(), storage::ErrNotFound)) {
      return base::Fail(forkMessageNotFound(request.message_id, source_chat_id));
    }
    return base::Fail(to_copy.error());
  }

  std::string title = request.title;
  if (title.empty()) {
    auto forks = chats_->CountForks(ctx, source_chat_id);
    int64_t n = forks ? *forks : 0;  // a failed count counts as zero
    std::string base = forkTitleBase(source->name);
    // The number is the count of existing forks plus one, and the first fork has none: counts 0, 1
    // and 2 give "(fork)", "(fork 2)" and "(fork 3)". Deleted forks are not counted, so a number
    // can come up again. A title given in the request skips all this and is used as it is.
    title = n == 0 ? base + " (fork)" : base + " (fork " + std::to_string(n + 1) + ")";
  }

  storage::Chat fork;
  fork.id = "chat_" + api::NewID();
  fork.session_id = source->session_id;
  fork.name = title;
  fork.provider_type = source->provider_type;
  fork.provider_name = source->provider_name;
  fork.model = source->model;
  // Set outright and not copied: a fork of an agent chat is a regular chat.
  fork.kind = "regular";
  fork.forked_from_id = source_chat_id;
  fork.forked_at_message_id = request.message_id;
  fork.fork_depth = source->fork_depth + 1;
  fork.created_at = api::NowUTCString();
  fork.updated_at = fork.created_at;

  VM_ASSIGN_OR_RETURN(storage::Transaction tx, db_service_->db()->Begin(ctx));
  VM_RETURN_IF_ERROR(insertForkChat(tx, fork));
  for (const auto& m : *to_copy) {
    // Everything but the id and the chat is carried over, timestamps included, so the copies sort
    // as the originals do.
    storage::Message copy = m;
    copy.id = "msg_" + api::NewID();
    copy.chat_id = fork.id;
    auto inserted = storage::insertMessage(tx, copy);
    // Returning before Commit abandons the transaction, and with it the chat row and the messages
    // copied so far.
    if (!inserted) return base::Fail(base::Wrap(inserted.error(), "failed to copy message"));
  }
  VM_RETURN_IF_ERROR(tx.Commit());

  ForkChatResponse out;
  out.id = fork.id;
  out.session_id = fork.session_id;
  out.title = fork.name;
  out.forked_from_id = source_chat_id;
  out.forked_at_message_id = request.message_id;
  out.fork_depth = fork.fork_depth;
  out.model = fork.model;
  out.provider_type = fork.provider_type;
  out.provider_name = fork.provider_name;
  out.message_count = static_cast<int64_t>(to_copy->size());
  out.created_at = api::ParseStoredTime(fork.created_at);
  out.updated_at = out.created_at;
  return out;
}

base::Result<ChatForksResponse> SQLiteStore::GetChatForks(const base::Context& ctx,
                                                          const std::string& chat_id) {
  auto chat = chats_->GetByID(ctx, chat_id);
  // Checked first so that an unknown or deleted chat is reported as not found; the fork query
  // alone could not tell it from a chat without forks.
  if (!chat) return base::Fail(mapNotFound(chat.error()));
  ChatForksResponse out;
  VM_ASSIGN_OR_RETURN(out.forks, forkSummaries(ctx, *chats_, *messages_, chat_id));
  out.count = static_cast<int64_t>(out.forks.size());
  return out;
}

// Covers one step in each direction, the direct parent and the direct forks; fork_depth tells how
// far the chat is from its root.
base::Result<ChatLineageResponse> SQLiteStore::GetChatLineage(const base::Context& ctx,
                                                              const std::string& chat_id) {
  auto chat = chats_->GetByID(ctx, chat_id);
  if (!chat) return base::Fail(mapNotFound(chat.error()));
  ChatLineageResponse out;
  out.fork_depth = chat->fork_depth;
  if (chat->forked_from_id) {
    auto parent = chats_->GetByID(ctx, *chat->forked_from_id);
    if (parent) {
      out.parent = ParentSummary{parent->id, parent->name, false};
    } else if (base::Is(parent.error(), storage::ErrNotFound)) {
      // A fork outlives its parent. The parent's id is still known from the fork's own row, so it
      // is returned with a placeholder title and the deleted flag; any other read error fails the
      // call.
      out.parent = ParentSummary{*chat->forked_from_id, "Deleted chat", true};
    } else {
      return base::Fail(parent.error());
    }
  }
  VM_ASSIGN_OR_RETURN(out.forks, forkSummaries(ctx, *chats_, *messages_, chat_id));
  return out;
}

// Makes no check that the chat exists: an unknown id gives 0, and a deleted chat still reports its
// live forks.
base::Result<int64_t> SQLiteStore::GetChatForkCount(const base::Context& ctx,
                                                    const std::string& chat_id) {
  return chats_->CountForks(ctx, chat_id);
}

}  // namespace velmora::api
