// Chat tags of the in-memory store: a vocabulary per workspace with usage
// counters, and a tag list per chat (newest first, at most 12), both guarded
// by chat_tags_mu_. Tag lists are replaced whole, never changed in place, so
// the chat summaries read them without that lock.
#include <algorithm>
#include <mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "base/base64.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "storage/chat_tag_repository.h"

namespace velmora::api {
namespace {

using api::ChatTagMutationResponse;
using api::ChatTagSummary;
using api::ErrConstraintViolation;
using api::ErrNotFound;
using api::WorkspaceTagSummary;

// Keeps tags in two places that must agree: a vocabulary per workspace, which owns ids and usage
// counts, and a list per chat holding copies of the tags applied. Adding and removing first check
// that the chat is active and in the workspace, then take chat_tags_mu_, change local copies and
// store them back. A count moves just when a chat's list really changes, so repeated calls do not
// shift it. Listings read both maps under the same mutex.
constexpr int kDefaultTagPage = 50;
constexpr int kMaxTagPage = 100;

bool validSource(const std::string& s) { return s == "user" || s == "agent" || s == "system"; }

// Copies the vocabulary fields alone; applied_at and source belong to one chat's use of the tag
// and are left for the caller to fill.
ChatTagSummary summaryOf(const WorkspaceTagSummary& tag) {
  return ChatTagSummary{.id = tag.id,
                        .label = tag.label,
                        .normalized_label = tag.normalized_label,
                        .color_key = tag.color_key};
}

}  // namespace

// A chat that is not active, a missing session and a chat of another workspace all give
// ErrNotFound. The workspace is reached through the session, as the chat is tied to it by
// session_id.
base::Status MemoryStore::validateMemoryChatTagScope(const std::string& chat_id,
                                                     const std::string& workspace_id) const {
  auto chat = loadActiveChat(chat_id);
  if (!chat) return base::Fail(ErrNotFound);
  auto session = sessions_.Load(chat->session_id);
  if (!session || session->workspace_id != workspace_id) return base::Fail(ErrNotFound);
  return base::Ok();
}

// Finds or creates the vocabulary entry, then puts the tag at the front of the chat's list. Adding
// a tag that is already there succeeds and changes nothing on the chat.
base::Result<ChatTagMutationResponse> MemoryStore::AddChatTag(const base::Context&,
                                                              const std::string& workspace_id,
                                                              const std::string& chat_id,
                                                              const std::string& label,
                                                              const std::string& source) {
  auto normalized = storage::NormalizeChatTagLabel(label);
  if (!normalized) return base::Fail(ErrConstraintViolation);
  if (!validSource(source)) return base::Fail(ErrConstraintViolation);
  VM_RETURN_IF_ERROR(validateMemoryChatTagScope(chat_id, workspace_id));

  std::lock_guard lock(chat_tags_mu_);
  // A local copy: changes to it take effect only when it is stored back.
  WorkspaceTagVocabulary vocabulary =
      workspace_tags_.Load(workspace_id).value_or(WorkspaceTagVocabulary{});
  // Matched by normalized label, so spellings that normalize alike share one tag, and the display
  // label of the first use stays.
  auto entry = vocabulary.find(normalized->normalized);
  if (entry == vocabulary.end()) {
    api::Time now = api::NowUTC();
    WorkspaceTagSummary tag{.id = "tag_" + api::NewID(),
                            .label = normalized->display,
                            .normalized_label = normalized->normalized,
                            .color_key = "slate",
                            .created_at = now,
                            .updated_at = now};
    entry = vocabulary.emplace(tag.normalized_label, tag).first;
    // Stored before the chat's list is examined, so the new entry is kept with a count of zero
    // even if the call stops at the tag limit.
    workspace_tags_.Store(workspace_id, vocabulary);
  }
  WorkspaceTagSummary& tag = entry->second;

  auto old_tags = chat_tags_.Load(chat_id).value_or(std::vector<ChatTagSummary>{});
  // Tested before the limit, so adding a tag again to a full chat still succeeds. The reply
  // carries the existing entry with its first applied_at and source.
  for (const auto& applied : old_tags) {
    if (applied.id == tag.id) {
      return ChatTagMutationResponse{
          .chat_id = chat_id, .tag = applied, .tags = old_tags, .already_present = true};
    }
  }
  if (static_cast<int64_t>(old_tags.size()) >= storage::kMaxChatTags) {
    return base::Fail(ErrConstraintViolation);
  }
  api::Time now = api::NowUTC();
  ChatTagSummary applied = summaryOf(tag);
  applied.applied_at = now;
  applied.source = source;
  // Built as a new list, as the summaries may be reading the old one without the lock.
  std::vector<ChatTagSummary> new_tags;
  new_tags.reserve(old_tags.size() + 1);
  new_tags.push_back(applied);
  new_tags.insert(new_tags.end(), old_tags.begin(), old_tags.end());
  chat_tags_.Store(chat_id, new_tags);
  // tag refers into the local vocabulary, so these changes are lost unless the store below
  // follows.
  tag.usage_count += 1;
  tag.last_applied_at = now;
  tag.updated_at = now;
  workspace_tags_.Store(workspace_id, vocabulary);
  return ChatTagMutationResponse{.chat_id = chat_id, .tag = applied, .tags = std::move(new_tags)};
}

// Needs chat_tags_mu_ held by the caller; it does not lock, and taking a std::mutex twice in one
// thread is undefined. The tag may refer into the caller's own vocabulary copy, which the stores
// here do not disturb.
ChatTagMutationResponse MemoryStore::removeMemoryChatTagLocked(const std::string& chat_id,
                                                               const std::string& workspace_id,
                                                               const WorkspaceTagSummary& tag) {
  auto old_tags = chat_tags_.Load(chat_id).value_or(std::vector<ChatTagSummary>{});
  std::vector<ChatTagSummary> new_tags;
  std::optional<ChatTagSummary> removed;
  for (const auto& applied : old_tags) {
    if (applied.id == tag.id && !removed) {
      removed = applied;
      continue;
    }
    new_tags.push_back(applied);
  }
  chat_tags_.Store(chat_id, new_tags);
  // The count drops only if the chat had the tag. The entry itself stays in the vocabulary at
  // zero, so its id is reused when the label is added again.
  if (removed) {
    auto vocabulary = workspace_tags_.Load(workspace_id).value_or(WorkspaceTagVocabulary{});
    auto it = vocabulary.find(tag.normalized_label);
    // The test for a positive count keeps it from going below zero.
    if (it != vocabulary.end() && it->second.usage_count > 0) {
      it->second.usage_count -= 1;
      workspace_tags_.Store(workspace_id, std::move(vocabulary));
    }
  }
  return ChatTagMutationResponse{.chat_id = chat_id,
                                 .tag = removed ? *removed : summaryOf(tag),
                                 .tags = std::move(new_tags),
                                 .removed = removed.has_value()};
}

base::Result<ChatTagMutationResponse> MemoryStore::RemoveChatTag(const base::Context&,
                                                                 const std::string& workspace_id,
                                                                 const std::string& chat_id,
                                                                 const std::string& label) {
  auto normalized = storage::NormalizeChatTagLabel(label);
  if (!normalized) return base::Fail(ErrConstraintViolation);
  VM_RETURN_IF_ERROR(validateMemoryChatTagScope(chat_id, workspace_id));
  std::lock_guard lock(chat_tags_mu_);
  auto vocabulary = workspace_tags_.Load(workspace_id).value_or(WorkspaceTagVocabulary{});
  auto it = vocabulary.find(normalized->normalized);
  // A label unknown to the workspace is not an error: the reply has the chat's current tags and an
  // empty tag. RemoveChatTagByID gives ErrNotFound for an unknown id instead.
  if (it == vocabulary.end()) {
    return ChatTagMutationResponse{
        .chat_id = chat_id,
        .tags = chat_tags_.Load(chat_id).value_or(std::vector<ChatTagSummary>{})};
  }
  return removeMemoryChatTagLocked(chat_id, workspace_id, it->second);
}

base::Result<ChatTagMutationResponse> MemoryStore::RemoveChatTagByID(
    const base::Context&, const std::string& workspace_id, const std::string& chat_id,
    const std::string& tag_id) {
  VM_RETURN_IF_ERROR(validateMemoryChatTagScope(chat_id, workspace_id));
  std::lock_guard lock(chat_tags_mu_);
  auto vocabulary = workspace_tags_.Load(workspace_id).value_or(WorkspaceTagVocabulary{});
  // The vocabulary is keyed by label, so finding an id takes a walk through all entries.
  for (const auto& [label, tag] : vocabulary) {
    if (tag.id == tag_id) return removeMemoryChatTagLocked(chat_id, workspace_id, tag);
  }
  return base::Fail(ErrNotFound);
}

// Each requested id gets an entry, with an empty list if nothing is stored, so the caller need not
// test for missing keys. A repeated id yields one entry.
base::Result<std::map<std::string, std::vector<ChatTagSummary>>> MemoryStore::ListTagsForChats(
    const base::Context&, const std::vector<std::string>& chat_ids) {
  std::lock_guard lock(chat_tags_mu_);
  std::map<std::string, std::vector<ChatTagSummary>> out;
  for (const auto& id : chat_ids)
    out[id] = chat_tags_.Load(id).value_or(std::vector<ChatTagSummary>{});
  return out;
}

// Filters, sorts and then cuts out a page. Tags with a count of zero are listed too.
base::Result<api::WorkspaceTagPage> MemoryStore::ListWorkspaceTags(
    const base::Context&, const std::string& workspace_id,
    const api::ListWorkspaceTagsOptions& options) {
  std::lock_guard lock(chat_tags_mu_);
  std::string query = base::ToLowerUnicode(base::TrimSpace(options.query));
  std::vector<WorkspaceTagSummary> matching;
  // value_or returns a new map by value, and the range-for keeps that temporary alive for the
  // whole loop.
  for (const auto& [label, tag] :
       workspace_tags_.Load(workspace_id).value_or(WorkspaceTagVocabulary{})) {
    // Matches anywhere in the label: "api" finds "rest-api" as well as "api-docs".
    if (query.empty() || tag.normalized_label.find(query) != std::string::npos) {
      matching.push_back(tag);
    }
  }
  // Most used first, then by label, then by id. Since counts change with use, a tag may move
  // between two page requests.
  std::sort(matching.begin(), matching.end(),
            [](const WorkspaceTagSummary& a, const WorkspaceTagSummary& b) {
              if (a.usage_count != b.usage_count) return a.usage_count > b.usage_count;
              if (a.normalized_label != b.normalized_label) {
                return a.normalized_label < b.normalized_label;
              }
              return a.id < b.id;
            });
  size_t start = 0;
  if (!options.cursor.empty()) {
    for (size_t i = 0; i < matching.size(); ++i) {
      if (matching[i].id == options.cursor) {
        start = i + 1;
        break;
      }
    }
  }
  // Zero or less gives 50 and a large limit is capped: 250 becomes 100.
  int limit = options.limit <= 0 ? kDefaultTagPage : std::min(options.limit, kMaxTagPage);
  size_t end = std::min(matching.size(), start + static_cast<size_t>(limit));
  api::WorkspaceTagPage page;
  // Counts all matches of the query, not just those on this page.
  page.total_tags = static_cast<int64_t>(matching.size());
  if (start < end) page.tags.assign(matching.begin() + start, matching.begin() + end);
  page.page.has_more = end < matching.size();
  if (page.page.has_more && !page.tags.empty()) {
    page.page.next_cursor = base::Base64URLEncode(page.tags.back().id);
  }
  return page;
}

}  // namespace velmora::api
