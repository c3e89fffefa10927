// The six scoped thread tools: reading threads and projects, and tagging.
#include <fmt/format.h>

#include "api/chats/thread_tools_internal.h"
#include "base/base64.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "persistence/chat_tag_repository.h"

namespace velmora::api {

namespace {

// The tools speak of a chat's stored messages as its turns; "info" entries
// are the store's notes, not part of the conversation.
bool isConversationMessage(const Message& m) { return m.role != "info"; }

// The first `max_chars` characters of `s` (malformed bytes count as one).
std::string firstChars(const std::string& s, int64_t max_chars) {
  // Walks whole runes and cuts between them, so a multi-byte character is never split: with
  // max_chars 2, "héllo" advances 1 byte, then 2, and yields the 3-byte "hé". A text with fewer
  // characters comes back whole; a max_chars of 0 or less gives "".
  size_t i = 0;
  for (int64_t n = 0; i < s.size() && n < max_chars; ++n) i += base::DecodeRune(s.substr(i)).width;
  return s.substr(0, i);
}

// nextCursor is left out, not sent as "", when the cursor is empty. That can happen with hasMore
// true, when the item that would supply the cursor has no id.
OJson pageJSON(bool has_more, const std::string& next_cursor) {
  OJson page = OJson::object();
  page["hasMore"] = has_more;
  if (!next_cursor.empty()) page["nextCursor"] = next_cursor;
  return page;
}

// Blank labels are dropped, so the result is "" both for no tags and for tags with blank labels
// only. Callers test for "" to choose other wording.
std::string labelsOf(const std::vector<ChatTagSummary>& tags) {
  std::vector<std::string> labels;
  for (const auto& t : tags) {
    if (std::string l = base::Trimmed(t.label); !l.empty()) labels.push_back(std::move(l));
  }
  return base::JoinStrings(labels, ", ");
}

// Absent numbers and strings arrive as 0 and "", which the handler reads as "use the default": the
// calling chat, 20 turns, the last page, uncut summaries.
struct ReadThreadArgs {
  std::string thread_id;
  int64_t limit = 0;
  std::string cursor;
  // Optional because a plain bool could not tell an absent member from an explicit false, and the
  // two differ here.
  std::optional<bool> include_outputs;  // absent or null: true
  int64_t max_output_chars = 0;
};

// Lenient: members the tool does not read are ignored.
base::Result<ReadThreadArgs> decodeReadThreadArgs(std::string_view raw) {
  VM_ASSIGN_OR_RETURN(
      ToolArgs a,
      ToolArgs::Decode(raw, {"threadId", "limit", "cursor", "includeOutputs", "maxOutputChars"},
                       false));
  ReadThreadArgs out;
  VM_ASSIGN_OR_RETURN(out.thread_id, a.String("threadId"));
  VM_ASSIGN_OR_RETURN(out.limit, a.Int("limit"));
  VM_ASSIGN_OR_RETURN(out.cursor, a.String("cursor"));
  VM_ASSIGN_OR_RETURN(out.include_outputs, a.Bool("includeOutputs"));
  VM_ASSIGN_OR_RETURN(out.max_output_chars, a.Int("maxOutputChars"));
  return out;
}

// A blank query or tag switches that filter off; when both are given, a thread must pass both.
struct ListThreadsArgs {
  std::string query;
  std::string tag;
  int64_t limit = 0;
  std::string cursor;
};

// Lenient like the read_thread decoder. Texts are handed on as received; listThreads does the
// trimming and case folding.
base::Result<ListThreadsArgs> decodeListThreadsArgs(std::string_view raw) {
  VM_ASSIGN_OR_RETURN(ToolArgs a,
                      ToolArgs::Decode(raw, {"query", "tag", "limit", "cursor"}, false));
  ListThreadsArgs out;
  VM_ASSIGN_OR_RETURN(out.query, a.String("query"));
  VM_ASSIGN_OR_RETURN(out.tag, a.String("tag"));
  VM_ASSIGN_OR_RETURN(out.limit, a.Int("limit"));
  VM_ASSIGN_OR_RETURN(out.cursor, a.String("cursor"));
  return out;
}

// The query goes to the store unchanged, since searching and paging of tags happen there, unlike
// the in-memory work of listThreads.
struct ListWorkspaceTagsArgs {
  std::string query;
  int64_t limit = 0;
  std::string cursor;
};

// Strict: a member the tool does not list fails.
base::Result<ListWorkspaceTagsArgs> decodeListWorkspaceTagsArgs(std::string_view raw) {
  VM_ASSIGN_OR_RETURN(ToolArgs a, ToolArgs::Decode(raw, {"query", "limit", "cursor"}, true));
  ListWorkspaceTagsArgs out;
  VM_ASSIGN_OR_RETURN(out.query, a.String("query"));
  VM_ASSIGN_OR_RETURN(out.limit, a.Int("limit"));
  VM_ASSIGN_OR_RETURN(out.cursor, a.String("cursor"));
  return out;
}

// Pages backwards through a thread: without a cursor it answers the last turns in stored order,
// and each cursor leads to the turns before them. Arguments and cursor are checked before the
// store is touched.
base::Result<mcp::ToolResult> readThread(const base::Context& ctx, api::Store& store,
                                         const ThreadPartsSummary& summarize,
                                         const VelmoraToolScope& scope, std::string_view raw) {
  auto args = decodeReadThreadArgs(raw);
  if (!args) return base::Fail(base::Wrap(args.error(), "read_thread: invalid arguments"));
  auto cursor = decodeThreadCursor(args->cursor);
  if (!cursor) return base::Fail(base::Wrap(cursor.error(), "read_thread"));

  std::string target = scope.resolveTargetThread(args->thread_id);
  // Must come before the load below, which looks a chat up by id alone and knows no workspace. The
  // error is returned without a tool prefix, so the caller sees the denial text as it is.
  VM_RETURN_IF_ERROR(authorizeThread(ctx, store, target, scope));
  auto chat = store.GetChatIncludingArchived(ctx, target);
  if (!chat) return base::Fail(base::Wrap(chat.error(), "read_thread"));

  int page_limit = resolveLimit(args->limit, 20, 100);
  bool include_outputs = args->include_outputs.value_or(true);
  // These pointers borrow from chat->messages, so chat must stay alive and unmodified until the
  // entries are built.
  std::vector<const Message*> turns;
  for (const auto& m : chat->messages) {
    if (isConversationMessage(m)) turns.push_back(&m);
  }
  // `end` is exclusive. The cursor names the first turn of the page already shown, so this page
  // stops just before it. An id that matches no turn leaves `end` at the full count, which gives
  // the last page again.
  size_t end = turns.size();
  if (!cursor->empty()) {
    for (size_t i = 0; i < turns.size(); ++i) {
      if (turns[i]->id == *cursor) {
        end = i;
        break;
      }
    }
  }
  // With 45 turns and a limit of 20, the first call shows indexes 25 to 44; the cursor of turn 25
  // then gives 5 to 24, and the cursor of turn 5 gives 0 to 4 with no more to come. Comparing
  // before subtracting keeps the unsigned difference from wrapping around.
  size_t start = end > static_cast<size_t>(page_limit) ? end - page_limit : 0;
  OJson entries = OJson::array();
  for (size_t i = start; i < end; ++i) {
    // Without outputs the summary member is still present, as "", so every entry has the same
    // shape. Only turns on this page are summarized.
    std::string summary;
    if (include_outputs) {
      summary = summarize(*turns[i]);
      if (args->max_output_chars > 0) summary = firstChars(summary, args->max_output_chars);
    }
    OJson entry = OJson::object();
    entry["turnId"] = turns[i]->turn_id;
    entry["role"] = turns[i]->role;
    entry["summary"] = std::move(summary);
    entries.push_back(std::move(entry));
  }
  bool has_more = start > 0;
  std::string next_cursor;
  // The first turn shown becomes the cursor, matching the exclusive `end` above.
  if (has_more && !turns[start]->id.empty()) next_cursor = base::Base64URLEncode(turns[start]->id);

  auto tag_map = store.ListTagsForChats(ctx, {chat->id});
  if (!tag_map) return base::Fail(base::Wrap(tag_map.error(), "read_thread"));
  std::vector<ChatTagSummary> tags;
  // A chat missing from the map simply has no tags; that is not an error.
  if (auto it = tag_map->find(chat->id); it != tag_map->end()) tags = it->second;

  OJson thread = OJson::object();  // ascending key order, as the whole object
  thread["createdAt"] = FormatTimeJSON(chat->created_at);
  thread["id"] = chat->id;
  thread["tags"] = threadTagToolItems(tags);
  thread["title"] = chat->title;
  // Counts the whole conversation without "info" entries, while the text line below gives the
  // number of turns on this page.
  thread["turnCount"] = turns.size();

  std::string tag_text = labelsOf(tags);
  std::string text =
      fmt::format("Thread {}: {} turns (more: {}). Tags: {}.", base::Quote(chat->title),
                  entries.size(), has_more, tag_text.empty() ? "none" : tag_text);
  return threadToolResult("read_thread", std::move(text),
                          {{"schemaVersion", 1},
                           {"thread", std::move(thread)},
                           {"turns", std::move(entries)},
                           {"page", pageJSON(has_more, next_cursor)}});
}

// Loads the workspace's thread list, filters it, then cuts the page in memory. The cursor is
// looked up in the filtered list, so a follow-up call has to repeat the same query and tag to
// continue where it stopped.
base::Result<mcp::ToolResult> listThreads(const base::Context& ctx, api::Store& store,
                                          const VelmoraToolScope& scope, std::string_view raw) {
  auto args = decodeListThreadsArgs(raw);
  if (!args) return base::Fail(base::Wrap(args.error(), "list_threads: invalid arguments"));
  auto cursor = decodeThreadCursor(args->cursor);
  if (!cursor) return base::Fail(base::Wrap(cursor.error(), "list_threads"));
  // Both sides are lower-cased and matched as a substring: a query of " Bug " finds the title
  // "Debugging notes".
  std::string title_filter = base::ToLowerUnicode(base::Trimmed(args->query));
  std::string tag_filter;
  if (!base::Trimmed(args->tag).empty()) {
    // The filter goes through the label normalizer because it is compared for equality with the
    // stored normalized_label. A label the normalizer refuses fails the call instead of matching
    // nothing.
    auto normalized = persistence::NormalizeChatTagLabel(args->tag);
    if (!normalized) return base::Fail(base::Wrap(normalized.error(), "list_threads"));
    tag_filter = normalized->normalized;
  }
  int page_limit = resolveLimit(args->limit, 50, 100);
  auto threads = store.ListChatsByWorkspace(ctx, scope.workspace_id);
  if (!threads) return base::Fail(base::Wrap(threads.error(), "list_threads"));

  std::vector<const ChatSummary*> kept;
  for (const auto& t : *threads) {
    if (!title_filter.empty() &&
        base::ToLowerUnicode(t.title).find(title_filter) == std::string::npos) {
      continue;
    }
    if (!tag_filter.empty()) {
      bool carries = false;
      for (const auto& tg : t.tags.value_or(std::vector<ChatTagSummary>{})) {
        carries = carries || tg.normalized_label == tag_filter;
      }
      if (!carries) continue;
    }
    kept.push_back(&t);
  }
  // Here the cursor is the last thread already shown, so the page begins one past it. An id that
  // is no longer in the filtered list leaves the start at 0, the first page.
  size_t start = 0;
  if (!cursor->empty()) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i]->id == *cursor) {
        start = i + 1;
        break;
      }
    }
  }
  // `start` is at most kept.size(), so `end` never falls below it and the page size cannot wrap.
  // With 120 matches and a limit of 50, the pages are 0 to 49, 50 to 99 and 100 to 119, the last
  // with hasMore false.
  size_t end = std::min(kept.size(), start + static_cast<size_t>(page_limit));
  bool has_more = end < kept.size();
  std::string next_cursor;
  if (has_more && end > start && !kept[end - 1]->id.empty()) {
    next_cursor = base::Base64URLEncode(kept[end - 1]->id);
  }

  OJson items = OJson::array();
  std::vector<std::string> entries;
  for (size_t i = start; i < end; ++i) {
    const ChatSummary& t = *kept[i];
    std::vector<ChatTagSummary> tags = t.tags.value_or(std::vector<ChatTagSummary>{});
    OJson item = OJson::object();
    item["id"] = t.id;
    item["title"] = t.title;
    item["updatedAt"] = FormatTimeJSON(t.updated_at);
    item["tags"] = threadTagToolItems(tags);
    items.push_back(std::move(item));
    // The text names at most five threads to keep the line short; the structured items carry the
    // full page. An untitled thread is named by its id.
    if (entries.size() < 5) {
      std::string title = base::Trimmed(t.title);
      std::string entry = base::Quote(title.empty() ? t.id : title);
      if (std::string labels = labelsOf(tags); !labels.empty()) {
        entry += fmt::format(" [tags: {}]", labels);
      }
      entries.push_back(std::move(entry));
    }
  }
  size_t on_page = end - start;
  // A page of 50 lists five threads and then "+45 more on this page".
  if (on_page > 5) entries.push_back(fmt::format("+{} more on this page", on_page - 5));
  std::string text =
      fmt::format("{} threads in workspace (total: {}, more: {}).", on_page, kept.size(), has_more);
  if (on_page > 0) text += " Threads: " + base::JoinStrings(entries, "; ") + ".";
  // Echoes the filters as applied: the query trimmed but in its original case, the tag in
  // normalized form. totalThreads counts the matches across all pages, not the workspace's
  // threads.
  return threadToolResult("list_threads", std::move(text),
                          {{"schemaVersion", 1},
                           {"query", base::Trimmed(args->query)},
                           {"tag", tag_filter},
                           {"totalThreads", kept.size()},
                           {"threads", std::move(items)},
                           {"page", pageJSON(has_more, next_cursor)}});
}

// Takes no arguments: the unnamed parameter is there to fit the shared handler shape and is never
// parsed, so its content cannot fail the call. The list is not paged.
base::Result<mcp::ToolResult> listProjects(const base::Context& ctx, api::Store& store,
                                           const VelmoraToolScope& scope, std::string_view) {
  auto projects = store.ListWorkspaceProjects(ctx, scope.workspace_id);
  if (!projects) return base::Fail(base::Wrap(projects.error(), "list_projects"));
  OJson items = OJson::array();
  for (const auto& p : *projects) {
    OJson item = OJson::object();
    item["projectId"] = p.id;
    item["label"] = p.name;
    item["path"] = p.path;
    item["kind"] = p.kind;
    items.push_back(std::move(item));
  }
  std::string text = fmt::format("{} projects in workspace.", projects->size());
  return threadToolResult("list_projects", std::move(text),
                          {{"schemaVersion", 1}, {"projects", std::move(items)}});
}

// The strict {threadId, tag} arguments of the two tag tools.
base::Result<std::pair<std::string, std::string>> tagArgs(std::string_view raw) {
  // Only the shape is checked here. A blank threadId passes and later resolves to the calling
  // chat; the tag text is left for the store to judge.
  VM_ASSIGN_OR_RETURN(ToolArgs args, ToolArgs::Decode(raw, {"threadId", "tag"}, true));
  VM_ASSIGN_OR_RETURN(std::string thread, args.String("threadId"));
  VM_ASSIGN_OR_RETURN(std::string tag, args.String("tag"));
  return std::pair{std::move(thread), std::move(tag)};
}

// Adding a tag the thread already carries succeeds with alreadyPresent true and still answers the
// full tag list, so a repeated call does no harm.
base::Result<mcp::ToolResult> addThreadTag(const base::Context& ctx, api::Store& store,
                                           const std::shared_ptr<WorkspaceEventHub>& hub,
                                           const VelmoraToolScope& scope, std::string_view raw) {
  auto args = tagArgs(raw);
  if (!args) return base::Fail(base::Wrap(args.error(), "add_thread_tag: invalid arguments"));
  std::string target = scope.resolveTargetThread(args->first);
  // Checked before the write, so a thread outside the workspace is never changed.
  VM_RETURN_IF_ERROR(authorizeThread(ctx, store, target, scope));
  // "agent" is passed as the source of the assignment.
  auto added = store.AddChatTag(ctx, scope.workspace_id, target, args->second, "agent");
  if (!added) return base::Fail(base::Wrap(added.error(), "add_thread_tag"));
  // Announced only after the store has succeeded and only when the tag list really changed; a
  // repeat stays silent.
  if (!added->already_present) {
    publishVelmoraThreadTagsUpdated(hub, scope.workspace_id, target, added->tags);
  }
  ChatTagSummary tag = added->tag.value_or(ChatTagSummary{});
  std::string text =
      fmt::format("Added tag {} to thread {}.", base::Quote(tag.label), added->chat_id);
  return threadToolResult("add_thread_tag", std::move(text),
                          {{"schemaVersion", 1},
                           {"threadId", added->chat_id},
                           {"tag", threadTagToolItem(tag)},
                           {"appliedAt", formatToolTime(tag.applied_at)},
                           {"alreadyPresent", added->already_present},
                           {"tags", threadTagToolItems(added->tags)}});
}

// Removing a tag the thread does not carry is not an error when the store reports it as such: the
// answer then has removed false and nothing is announced.
base::Result<mcp::ToolResult> removeThreadTag(const base::Context& ctx, api::Store& store,
                                              const std::shared_ptr<WorkspaceEventHub>& hub,
                                              const VelmoraToolScope& scope, std::string_view raw) {
  auto args = tagArgs(raw);
  if (!args) return base::Fail(base::Wrap(args.error(), "remove_thread_tag: invalid arguments"));
  std::string target = scope.resolveTargetThread(args->first);
  VM_RETURN_IF_ERROR(authorizeThread(ctx, store, target, scope));
  auto removed = store.RemoveChatTag(ctx, scope.workspace_id, target, args->second);
  if (!removed) return base::Fail(base::Wrap(removed.error(), "remove_thread_tag"));
  if (removed->removed) {
    publishVelmoraThreadTagsUpdated(hub, scope.workspace_id, target, removed->tags);
  }
  // "tag" is not among the fixed members; it is added below only when the store returns one, so it
  // is absent rather than null.
  std::map<std::string, OJson> members{{"schemaVersion", 1},
                                       {"threadId", removed->chat_id},
                                       {"removed", removed->removed},
                                       {"tags", threadTagToolItems(removed->tags)}};
  if (removed->tag) {
    // The workspace tag itself: the assignment (time, source) is gone.
    ChatTagSummary tag = *removed->tag;
    // Zero time and empty source count as unset, so threadTagToolItem leaves both members out.
    tag.applied_at = Time();
    tag.source.clear();
    members["tag"] = threadTagToolItem(tag);
  }
  // Uses the requested label, because the store may return no tag to name. The line ends in true
  // or false, telling whether a tag was removed.
  std::string text =
      fmt::format("Removed tag {} from thread {}: {}.", base::Quote(base::Trimmed(args->second)),
                  removed->chat_id, removed->removed);
  return threadToolResult("remove_thread_tag", std::move(text), std::move(members));
}

// Filtering, paging and the total come from the store; this handler only bounds the limit, decodes
// the cursor and shapes the answer.
base::Result<mcp::ToolResult> listWorkspaceTags(const base::Context& ctx, api::Store& store,
                                                const VelmoraToolScope& scope,
                                                std::string_view raw) {
  auto args = decodeListWorkspaceTagsArgs(raw);
  if (!args) return base::Fail(base::Wrap(args.error(), "list_workspace_tags: invalid arguments"));
  auto cursor = decodeThreadCursor(args->cursor);
  if (!cursor) return base::Fail(base::Wrap(cursor.error(), "list_workspace_tags"));
  auto page = store.ListWorkspaceTags(
      ctx, scope.workspace_id,
      {.query = args->query, .limit = resolveLimit(args->limit, 50, 100), .cursor = *cursor});
  if (!page) return base::Fail(base::Wrap(page.error(), "list_workspace_tags"));
  OJson tags = OJson::array();
  for (const auto& t : page->tags) {
    OJson item = OJson::object();
    item["id"] = t.id;
    item["label"] = t.label;
    item["normalizedLabel"] = t.normalized_label;
    item["colorKey"] = t.color_key;
    item["usageCount"] = t.usage_count;
    // lastAppliedAt is omitted both when the store gives no time and when it gives the zero time,
    // which formats as "".
    if (t.last_applied_at) {
      if (std::string at = formatToolTime(*t.last_applied_at); !at.empty()) {
        item["lastAppliedAt"] = at;
      }
    }
    item["createdAt"] = formatToolTime(t.created_at);
    item["updatedAt"] = formatToolTime(t.updated_at);
    tags.push_back(std::move(item));
  }
  std::string text =
      fmt::format("{} tags in workspace (more: {}).", page->tags.size(), page->page.has_more);
  return threadToolResult("list_workspace_tags", std::move(text),
                          {{"schemaVersion", 1},
                           {"totalTags", page->total_tags},
                           {"tags", std::move(tags)},
                           {"page", pageJSON(page->page.has_more, page->page.next_cursor)}});
}

}  // namespace

// Binds the handlers to their dependencies. Each closure holds its own shared_ptr, so store and
// hub live as long as any handler does, whatever the caller releases.
std::vector<std::pair<std::string, ScopedToolHandler>> threadToolHandlers(
    std::shared_ptr<api::Store> store, std::shared_ptr<WorkspaceEventHub> hub,
    ThreadPartsSummary summarize) {
  // For tools that only read: they get no hub and so cannot announce anything.
  auto plain = [store](auto fn) -> ScopedToolHandler {
    return [store, fn](const base::Context& ctx, const VelmoraToolScope& scope,
                       std::string_view args) { return fn(ctx, *store, scope, args); };
  };
  auto tagging = [store, hub](auto fn) -> ScopedToolHandler {
    return [store, hub, fn](const base::Context& ctx, const VelmoraToolScope& scope,
                            std::string_view args) { return fn(ctx, *store, hub, scope, args); };
  };
  // Written out because it alone needs the summary function. Calls share this one copy, so a
  // summary function must tolerate concurrent use.
  ScopedToolHandler read = [store, summarize = std::move(summarize)](const base::Context& ctx,
                                                                     const VelmoraToolScope& scope,
                                                                     std::string_view args) {
    return readThread(ctx, *store, summarize, scope, args);
  };
  // The order matters: tools are registered in this sequence, and a failure leaves the earlier
  // ones in place.
  return {{"read_thread", std::move(read)},
          {"list_threads", plain(listThreads)},
          {"list_projects", plain(listProjects)},
          {"add_thread_tag", tagging(addThreadTag)},
          {"remove_thread_tag", tagging(removeThreadTag)},
          {"list_workspace_tags", plain(listWorkspaceTags)}};
}

}  // namespace velmora::api
