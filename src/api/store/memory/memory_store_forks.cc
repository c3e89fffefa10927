// Chat forks of the in-memory store: forking a chat at a message, its forks,
// its lineage and its fork count.
//
// A fork copies the source's messages by position, up to and including the
// fork point, from one consistent version of the source. There is no index
// by source chat: fork listings and counts walk every held chat. Unlike the
// SQLite store, the fork count of a missing or archived chat is not found.
#include <algorithm>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"

namespace velmora::api {

namespace si = api;
using si::ChatForksResponse;
using si::ChatLineageResponse;
using si::ErrNotFound;
using si::ForkChatRequest;
using si::ForkChatResponse;
using si::ForkSummary;
using si::ParentSummary;

namespace {

// The source title without a trailing "(fork...)" group. Only the last "("
// counts, and only when at least 6 bytes run from it to the end.
std::string forkTitleBase(const std::string& title) {
  size_t open = title.rfind('(');
  if (open == std::string::npos) return title;
  std::string_view tail(title.data() + open, title.size() - open);
  if (tail.size() < 6 || !tail.starts_with("(fork")) return title;
  std::string base = title.substr(0, open);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return base;
}

std::vector<ForkSummary> forkSummaries(const std::vector<Chat>& forks) {
  std::vector<ForkSummary> out;
  out.reserve(forks.size());
  for (const auto& f : forks) {
    out.push_back({f.id, f.title, f.created_at, static_cast<int64_t>(f.messages.size())});
  }
  std::stable_sort(out.begin(), out.end(), [](const ForkSummary& a, const ForkSummary& b) {
    return a.created_at.instant() < b.created_at.instant();
  });
  return out;
}

}  // namespace

std::vector<Chat> MemoryStore::activeForksOf(const std::string& chat_id) const {
  std::vector<Chat> out;
  for (auto& [id, c] : chats_.Snapshot()) {
    if (c.forked_from_id && *c.forked_from_id == chat_id && !isChatArchived(id)) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

base::Result<ForkChatResponse> MemoryStore::ForkChat(const base::Context&,
                                                     const std::string& source_chat_id,
                                                     const ForkChatRequest& request) {
  auto source = loadActiveChat(source_chat_id);
  if (!source) return base::Fail(ErrNotFound);

  auto point = std::find_if(source->messages.begin(), source->messages.end(),
                            [&](const Message& m) { return m.id == request.message_id; });
  if (point == source->messages.end()) {
    return base::Fail(forkMessageNotFound(request.message_id, source_chat_id));
  }
  std::vector<Message> copied(source->messages.begin(), point + 1);
  for (auto& m : copied) m.id = "msg_" + si::NewID();

  std::string title = request.title;
  if (title.empty()) {
    size_t n = activeForksOf(source_chat_id).size();
    std::string base = forkTitleBase(source->title);
    title = n == 0 ? base + " (fork)" : base + " (fork " + std::to_string(n + 1) + ")";
  }

  si::Time now = si::NowUTC();
  Chat fork;
  fork.id = "chat_" + si::NewID();
  fork.session_id = source->session_id;
  fork.title = title;
  fork.provider_type = source->provider_type;
  fork.provider_name = source->provider_name;
  fork.model = source->model;
  fork.forked_from_id = source_chat_id;
  fork.forked_at_message_id = request.message_id;
  fork.fork_depth = source->fork_depth + 1;
  fork.created_at = now;
  fork.updated_at = now;
  fork.messages = std::move(copied);
  chats_.Store(fork.id, fork);
  chats_by_session_.Upsert(fork.session_id, [&](IDList& ids) { ids.push_back(fork.id); });

  ForkChatResponse out;
  out.id = fork.id;
  out.session_id = fork.session_id;
  out.title = fork.title;
  out.forked_from_id = source_chat_id;
  out.forked_at_message_id = request.message_id;
  out.fork_depth = fork.fork_depth;
  out.model = fork.model;
  out.provider_type = fork.provider_type;
  out.provider_name = fork.provider_name;
  out.message_count = static_cast<int64_t>(fork.messages.size());
  out.created_at = now;
  out.updated_at = now;
  return out;
}

base::Result<ChatForksResponse> MemoryStore::GetChatForks(const base::Context&,
                                                          const std::string& chat_id) {
  if (!loadActiveChat(chat_id)) return base::Fail(ErrNotFound);
  ChatForksResponse out;
  out.forks = forkSummaries(activeForksOf(chat_id));
  out.count = static_cast<int64_t>(out.forks.size());
  return out;
}

base::Result<ChatLineageResponse> MemoryStore::GetChatLineage(const base::Context&,
                                                              const std::string& chat_id) {
  auto chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  ChatLineageResponse out;
  out.fork_depth = chat->fork_depth;
  if (chat->forked_from_id) {
    if (auto parent = loadActiveChat(*chat->forked_from_id)) {
      out.parent = ParentSummary{parent->id, parent->title, false};
    } else {
      out.parent = ParentSummary{*chat->forked_from_id, "Deleted chat", true};
    }
  }
  out.forks = forkSummaries(activeForksOf(chat_id));
  return out;
}

base::Result<int64_t> MemoryStore::GetChatForkCount(const base::Context&,
                                                    const std::string& chat_id) {
  if (!loadActiveChat(chat_id)) return base::Fail(ErrNotFound);
  return static_cast<int64_t>(activeForksOf(chat_id).size());
}

}  // namespace velmora::api
