/*
 * Keeps chat tags in two SQLite tables: workspace_tags holds a workspace's vocabulary,
 * chat_tag_assignments says which chat carries which tag. Adding and removing follow one path:
 * open a write transaction, check that the chat is live in the workspace, find the tag, change the
 * assignment, read the chat's tags back on the same transaction, commit. Listings for many chats
 * read the assignments first, then the distinct tags they name, and join the two in memory. The
 * free functions take an Executor, so the same code serves an open transaction and a plain read
 * connection.
 */
#include "storage/chat_tag_repository.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "base/unicode.h"
#include "storage/chat_record_helpers.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The position in this list is what the label hash selects, and the chosen key is stored with the
// tag. Reordering or resizing the list would give new tags other colours while stored tags keep
// theirs.
constexpr std::array<std::string_view, 6> kColorKeys = {"slate", "blue", "green",
                                                        "amber", "rose", "violet"};

// An exact, case-sensitive match: "User" is refused. AddChatTag trims the source before asking.
bool validSource(std::string_view s) { return s == "user" || s == "agent" || s == "system"; }

// readTag fills WorkspaceTag by column number, so this order has to stay in step with the struct's
// fields.
constexpr std::string_view kTagColumns =
    "id, label, normalized_label, color_key, created_at, updated_at";

// A row of workspace_tags without its workspace_id, which the callers already hold.
struct WorkspaceTag {
  std::string id, label, normalized_label, color_key, created_at, updated_at;
};

// Describes a tag apart from any assignment, so applied_at and source stay empty. remove() answers
// with it, because the assignment is gone by then or never existed.
ChatTagSummary summaryOf(const WorkspaceTag& t) {
  return ChatTagSummary{t.id, t.label, t.normalized_label, t.color_key, "", ""};
}

// The workspace is reached through the chat's session, so a chat of another workspace gives no
// row, just like a missing or archived one. That is reported as false rather than an error; the
// callers turn it into ErrNotFound. They run it inside their write transaction, so the check and
// the change that follows see the same state.
base::Result<bool> validateChatTagScope(Executor& ex, std::string_view workspace_id,
                                        std::string_view chat_id) {
  VM_ASSIGN_OR_RETURN(Statement st,
                      ex.Query("SELECT 1 FROM chats c JOIN sessions s ON s.id = c.session_id "
                               "WHERE c.id = ? AND s.workspace_id = ? AND c.archived_at IS NULL",
                               {chat_id, workspace_id}));
  return st.Step();
}

// Shared lookup behind the two getters below. `where` becomes part of the SQL text, so it has to
// be a fixed fragment with exactly one placeholder; the key is bound to that placeholder, after
// workspace_id.
base::Result<std::optional<WorkspaceTag>> readTag(Executor& ex, std::string_view where,
                                                  std::string_view workspace_id,
                                                  std::string_view key) {
  VM_ASSIGN_OR_RETURN(
      Statement st,
      ex.Query("SELECT " + std::string(kTagColumns) +
                   " FROM workspace_tags WHERE workspace_id = ? AND " + std::string(where),
               {workspace_id, key}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  // No row is a successful empty result, so callers can tell an unknown tag from a failed read.
  if (!row) return std::nullopt;
  return WorkspaceTag{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5)};
}

base::Result<std::optional<WorkspaceTag>> getWorkspaceTagByNormalized(Executor& ex,
                                                                      std::string_view workspace_id,
                                                                      std::string_view normalized) {
  return readTag(ex, "normalized_label = ?", workspace_id, normalized);
}

// The id is looked up within the workspace, so the id of another workspace's tag comes back as not
// found.
base::Result<std::optional<WorkspaceTag>> getWorkspaceTagByID(Executor& ex,
                                                              std::string_view workspace_id,
                                                              std::string_view id) {
  return readTag(ex, "id = ?", workspace_id, id);
}

// Takes the display fields from the vocabulary and the time and source from the assignment; empty
// when the chat does not carry the tag. AddChatTag calls it before the insert to detect a repeat,
// and after it to read back what was stored.
base::Result<std::optional<ChatTagSummary>> getChatTagByChatAndTag(Executor& ex,
                                                                   std::string_view chat_id,
                                                                   std::string_view tag_id) {
  VM_ASSIGN_OR_RETURN(
      Statement st,
      ex.Query("SELECT t.id, t.label, t.normalized_label, t.color_key, a.created_at, a.source "
               "FROM chat_tag_assignments a JOIN workspace_tags t ON t.id = a.tag_id "
               "WHERE a.chat_id = ? AND a.tag_id = ?",
               {chat_id, tag_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::nullopt;
  return ChatTagSummary{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5)};
}

base::Result<int64_t> countTagsForChat(Executor& ex, std::string_view chat_id) {
  VM_ASSIGN_OR_RETURN(
      Statement st,
      ex.Query("SELECT COUNT(*) FROM chat_tag_assignments WHERE chat_id = ?", {chat_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int64(0) : 0;
}

// The map is keyed by trimmed ids, so chat_id has to be trimmed already; otherwise operator[]
// would quietly add an empty entry and return that. Run on an open transaction, it sees that
// transaction's own uncommitted changes.
base::Result<std::vector<ChatTagSummary>> tagsOfChat(Executor& ex, const std::string& chat_id) {
  VM_ASSIGN_OR_RETURN(auto all, listTagsForChats(ex, {chat_id}));
  return std::move(all[chat_id]);
}

}  // namespace

// The arithmetic is meant to wrap at 32 bits. For example "abc" hashes to 0x1a47e90b, which is
// 440920331; modulo 6 that leaves 5, so the colour is "violet".
std::string colorKeyForChatTag(std::string_view normalized_label) {
  uint32_t h = 0x811c9dc5u;
  // Read as unsigned so that a byte of 0x80 or more, as in "é", changes only the low eight bits. A
  // signed char would be sign-extended and give another hash on some platforms.
  for (unsigned char b : normalized_label) {
    h ^= b;
    h *= 16777619u;
  }
  return std::string(kColorKeys[h % kColorKeys.size()]);
}

namespace {

// One listing's tag read in progress: the assignment rows, then each
// distinct tag once. A workspace has far fewer tags than assignments, so
// this skips a join lookup per row.
struct TagRead {
  // Holds pointers instead of copies of the chat and tag ids. They stay good while more rows
  // arrive because a std::map does not move its nodes on insertion. A copied TagRead would still
  // point into the maps of the original.
  struct Assignment {
    std::vector<ChatTagSummary>* chat;
    const std::string* tag_id;  // a key of tags_by_id
    std::string applied_at, source;
  };
  // The result, by chat id. listTagsForChats puts an empty entry here for each requested chat
  // before reading; the workspace listing does not, so there only chats with assignments appear.
  std::map<std::string, std::vector<ChatTagSummary>> out;
  std::vector<Assignment> assignments;
  // Each value is null until finish() has loaded the tag's row. std::less<> lets collect() search
  // with a string_view without building a string first.
  std::map<std::string, const ChatTagSummary*, std::less<>> tags_by_id;

  // Rows of (chat_id, tag_id, created_at, source).
  base::Status collect(Statement& st) {
    // The chat of the previous row, kept so that a run of rows for one chat costs a single map
    // lookup. Grouping only saves time: a chat that turns up again later is looked up again and
    // its rows still land in the same vector.
    std::vector<ChatTagSummary>* current = nullptr;
    std::string current_id;
    for (base::Status row : Rows(st)) {
      if (!row) return base::Fail(base::Wrap(row.error(), "chat_tags.ListForChats rows"));
      std::string_view chat = st.TextView(0);
      // The null test is needed for the first row, since an empty chat id would equal the initial
      // current_id and leave `current` unset.
      if (current == nullptr || chat != current_id) {  // rows mostly come grouped by chat
        current_id.assign(chat);
        current = &out[current_id];
      }
      std::string_view tag_id = st.TextView(1);
      auto tag = tags_by_id.find(tag_id);
      // The key string is built only when a tag is first seen. The null value marks it as still to
      // be loaded.
      if (tag == tags_by_id.end()) tag = tags_by_id.emplace(std::string(tag_id), nullptr).first;
      assignments.push_back({current, &tag->first, st.Text(2), st.Text(3)});
    }
    return base::Ok();
  }

  // Second half of the read, to be called once after the last collect(), since it moves strings
  // out of the assignments and finally moves `out` itself. It loads the distinct tags in batches,
  // links them to their ids, builds one summary per assignment and sorts each chat's list.
  base::Result<std::map<std::string, std::vector<ChatTagSummary>>> finish(Executor& ex) {
    std::vector<std::string> tag_ids;
    tag_ids.reserve(tags_by_id.size());
    for (const auto& [id, unused] : tags_by_id) tag_ids.push_back(id);
    std::vector<ChatTagSummary> tag_rows;
    tag_rows.reserve(tag_ids.size());
    for (size_t begin = 0; begin < tag_ids.size(); begin += chat_internal::kMaxInListIDs) {
      // The last batch takes what is left. Were the cap 500, 1200 ids would go out as 500, 500 and
      // 200. With no tags at all the loop runs no statement.
      size_t n = std::min(chat_internal::kMaxInListIDs, tag_ids.size() - begin);
      std::vector<Param> params(tag_ids.begin() + begin, tag_ids.begin() + begin + n);
      auto st = ex.Query(
          "SELECT id, label, normalized_label, color_key FROM workspace_tags WHERE id IN (" +
              Placeholders(n) + ")",
          params);
      if (!st) return base::Fail(base::Wrap(st.error(), "chat_tags.ListForChats tags query"));
      for (base::Status row : Rows(*st)) {
        if (!row) return base::Fail(base::Wrap(row.error(), "chat_tags.ListForChats tags rows"));
        tag_rows.push_back(
            ChatTagSummary{st->Text(0), st->Text(1), st->Text(2), st->Text(3), "", ""});
      }
    }
    // Pointers into tag_rows are taken only now that it has stopped growing; a push_back that
    // reallocated would leave earlier ones dangling.
    for (const auto& t : tag_rows) {
      if (auto it = tags_by_id.find(t.id); it != tags_by_id.end()) it->second = &t;
    }
    for (auto& a : assignments) {
      // The lookup cannot miss, because tag_id points at a key of this same map; only the value
      // may be null.
      const ChatTagSummary* tag = tags_by_id.find(*a.tag_id)->second;
      if (tag == nullptr) continue;  // the tag went between the two reads
      // The tag's fields are copied because many chats can share one tag, while the time and
      // source belong to this assignment alone and can be moved.
      a.chat->push_back(ChatTagSummary{tag->id, tag->label, tag->normalized_label, tag->color_key,
                                       std::move(a.applied_at), std::move(a.source)});
    }
    for (auto& [id, tags] : out) {
      // Newest assignment first, ties by normalized label (times are stored
      // as fixed-width UTC text, so text order is time order).
      std::sort(tags.begin(), tags.end(), [](const ChatTagSummary& a, const ChatTagSummary& b) {
        if (a.applied_at != b.applied_at) return a.applied_at > b.applied_at;
        return a.normalized_label < b.normalized_label;
      });
    }
    // `out` is a member, not a local variable, so without std::move the whole map would be copied.
    return std::move(out);
  }
};

}  // namespace

base::Result<std::map<std::string, std::vector<ChatTagSummary>>> listTagsForChats(
    Executor& ex, const std::vector<std::string>& chat_ids) {
  TagRead read;
  std::vector<std::string> ids;
  for (const std::string& raw : chat_ids) {
    std::string id(base::TrimSpace(raw));
    // `out` doubles as the set of ids already seen. A repeated id that fell into two batches would
    // have its assignments read twice and its tags doubled.
    if (id.empty() || read.out.contains(id)) continue;
    // Copies the id before the next line moves it away. This entry is also what gives a chat
    // without tags an empty list in the result.
    read.out.emplace(id, std::vector<ChatTagSummary>{});
    ids.push_back(std::move(id));
  }
  // Batches keep each statement under SQLite's variable limit.
  for (size_t begin = 0; begin < ids.size(); begin += chat_internal::kMaxInListIDs) {
    size_t n = std::min(chat_internal::kMaxInListIDs, ids.size() - begin);
    std::vector<Param> params(ids.begin() + begin, ids.begin() + begin + n);
    auto st = ex.Query(
        "SELECT chat_id, tag_id, created_at, source FROM chat_tag_assignments "
        "WHERE chat_id IN (" +
            Placeholders(n) + ")",
        params);
    if (!st) return base::Fail(base::Wrap(st.error(), "chat_tags.ListForChats query"));
    // Batches add to the same TagRead, so a tag used by chats of several batches is still loaded
    // only once, in finish().
    VM_RETURN_IF_ERROR(read.collect(*st));
  }
  return read.finish(ex);
}

base::Result<std::map<std::string, std::vector<ChatTagSummary>>> listTagsForWorkspaceChats(
    Executor& ex, std::string_view workspace_id, bool archived) {
  // The same chats as the workspace listing, joined in one indexed query
  // rather than bound as thousands of ids. The unary + keeps the planner off
  // the archived_at index, which matches nearly every chat, so it walks the
  // workspace's sessions, their chats, then each chat's assignments.
  std::string sql =
      "SELECT a.chat_id, a.tag_id, a.created_at, a.source FROM sessions s "
      "JOIN chats c ON c.session_id = s.id "
      "JOIN chat_tag_assignments a ON a.chat_id = c.id "
      "WHERE s.workspace_id = ? AND s.deleted_at IS NULL AND +c.archived_at IS ";
  // Completes the trailing "IS " of the query to "IS NOT NULL" for archived chats and "IS NULL"
  // for live ones.
  sql += archived ? "NOT NULL" : "NULL";
  auto st = ex.Query(sql, {workspace_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "chat_tags.ListForWorkspaceChats query"));
  TagRead read;
  VM_RETURN_IF_ERROR(read.collect(*st));
  return read.finish(ex);
}

ChatTagRepository::ChatTagRepository(std::shared_ptr<ConnectionPool> db,
                                     std::shared_ptr<ConnectionPool> rdb,
                                     std::function<std::string()> new_tag_id,
                                     std::function<std::string()> now_fn)
    : db_(std::move(db)),
      rdb_(std::move(rdb)),
      newTagID(std::move(new_tag_id)),
      now(std::move(now_fn)) {
  // Checks the members, because the parameters have been moved from and are null by this point.
  chat_internal::requirePools(db_, rdb_, "NewChatTagRepository");
}

std::unique_ptr<ChatTagRepository> NewChatTagRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ChatTagRepository>(
      std::move(db), std::move(rdb), [] { return "tag_" + base::NewUUIDv4(); },
      [] { return base::FormatTimeText(std::chrono::system_clock::now()); });
}

// Label and source are checked before the transaction begins, so a malformed request never
// occupies the write connection. After that come the scope check, finding or creating the
// workspace tag, the test for a repeat, the limit, and the insert.
base::Result<AddChatTagResult> ChatTagRepository::AddChatTag(const base::Context& ctx,
                                                             std::string_view workspace_id_in,
                                                             std::string_view chat_id_in,
                                                             std::string_view label,
                                                             std::string_view source_in) {
  std::string workspace_id(base::TrimSpace(workspace_id_in));
  std::string chat_id(base::TrimSpace(chat_id_in));
  std::string source(base::TrimSpace(source_in));
  VM_ASSIGN_OR_RETURN(ChatTagLabel l, NormalizeChatTagLabel(label));
  if (!validSource(source)) return base::Fail(ErrChatTagSourceInvalid);

  // Every return before the commit destroys the transaction, which rolls back,
  // so a refused addition leaves no new workspace tag behind.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "chat_tags.Add begin"));

  auto in_scope = validateChatTagScope(*tx, workspace_id, chat_id);
  if (!in_scope) {
    return base::Fail(base::Wrap(in_scope.error(), "chat_tags.validateScope({})", chat_id));
  }
  if (!*in_scope) return base::Fail(ErrNotFound);

  // Searching by the normalized form makes "BUG" find an existing "bug", whose stored label and
  // colour are then used in place of the ones just given.
  auto found = getWorkspaceTagByNormalized(*tx, workspace_id, l.normalized);
  if (!found) {
    return base::Fail(base::Wrap(found.error(), "chat_tags.GetWorkspaceTag({})", l.normalized));
  }
  WorkspaceTag tag;
  if (*found) {
    tag = std::move(**found);
  } else {
    std::string at = now();
    // The colour is worked out once here and stored. Both timestamps take the same `at`, so a new
    // tag starts with created_at equal to updated_at.
    tag =
        WorkspaceTag{newTagID(), l.display, l.normalized, colorKeyForChatTag(l.normalized), at, at};
    auto ins = tx->Exec(
        "INSERT INTO workspace_tags (id, workspace_id, label, normalized_label, "
        "color_key, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {tag.id, workspace_id, tag.label, tag.normalized_label, tag.color_key, tag.created_at,
         tag.updated_at});
    if (!ins) return base::Fail(base::Wrap(ins.error(), "chat_tags.Add create workspace tag"));
  }

  auto existing = getChatTagByChatAndTag(*tx, chat_id, tag.id);
  if (!existing) {
    return base::Fail(base::Wrap(existing.error(), "chat_tags.GetChatTag({},{})", chat_id, tag.id));
  }
  AddChatTagResult result;
  result.thread_id = chat_id;
  // The chat already carries the tag. Nothing has been written, since a tag created above could
  // not be assigned yet. The answer shows the stored time and source, not the source passed in.
  if (*existing) {
    VM_ASSIGN_OR_RETURN(result.tags, tagsOfChat(*tx, chat_id));
    if (auto c = tx->Commit(); !c) {
      return base::Fail(base::Wrap(c.error(), "chat_tags.Add commit existing"));
    }
    result.tag = std::move(**existing);
    result.already_present = true;
    return result;
  }

  // Counted inside the inserting transaction, so concurrent additions cannot
  // overrun the limit.
  auto count = countTagsForChat(*tx, chat_id);
  if (!count) return base::Fail(base::Wrap(count.error(), "chat_tags.CountForChat({})", chat_id));
  // Tested before the insert, hence >=: with 11 tags the addition goes through and makes 12, with
  // 12 it is refused. Because repeats returned earlier, a full chat can still be given a tag it
  // already has.
  if (*count >= kMaxChatTags) return base::Fail(ErrChatTagLimitExceeded);

  std::string at = now();
  auto ins = tx->Exec(
      "INSERT INTO chat_tag_assignments (chat_id, tag_id, source, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?)",
      {chat_id, tag.id, source, at, at});
  if (!ins) return base::Fail(base::Wrap(ins.error(), "chat_tags.Add create assignment"));
  // Read back through the join so that the result has the same form as for a repeated addition.
  auto added = getChatTagByChatAndTag(*tx, chat_id, tag.id);
  if (!added) {
    return base::Fail(base::Wrap(added.error(), "chat_tags.GetChatTag({},{})", chat_id, tag.id));
  }
  if (!*added) return base::Fail(ErrNotFound);
  // The list is taken before the commit, so it reflects this addition and no later change by
  // another writer.
  VM_ASSIGN_OR_RETURN(result.tags, tagsOfChat(*tx, chat_id));
  if (auto c = tx->Commit(); !c) return base::Fail(base::Wrap(c.error(), "chat_tags.Add commit"));
  result.tag = std::move(**added);
  return result;
}

base::Result<RemoveChatTagResult> ChatTagRepository::RemoveChatTag(const base::Context& ctx,
                                                                   std::string_view workspace_id,
                                                                   std::string_view chat_id,
                                                                   std::string_view label) {
  // The same rule as for adding, so "#BUG" removes "bug". A label that breaks the rule is an error
  // here, unlike a well-formed label that no tag has.
  VM_ASSIGN_OR_RETURN(ChatTagLabel l, NormalizeChatTagLabel(label));
  return remove(ctx, "Remove", workspace_id, chat_id, l.normalized, std::nullopt);
}

base::Result<RemoveChatTagResult> ChatTagRepository::RemoveChatTagByID(
    const base::Context& ctx, std::string_view workspace_id, std::string_view chat_id,
    std::string_view tag_id) {
  std::string id(base::TrimSpace(tag_id));
  // A blank id is turned away before any transaction is opened.
  if (id.empty()) return base::Fail(ErrNotFound);
  return remove(ctx, "RemoveByID", workspace_id, chat_id, std::nullopt, std::move(id));
}

// Common body of both removals. Exactly one of normalized_label and tag_id has to be set: without
// tag_id the label is dereferenced unchecked. `op` only goes into error texts.
base::Result<RemoveChatTagResult> ChatTagRepository::remove(
    const base::Context& ctx, std::string_view op, std::string_view workspace_id_in,
    std::string_view chat_id_in, std::optional<std::string> normalized_label,
    std::optional<std::string> tag_id) {
  std::string workspace_id(base::TrimSpace(workspace_id_in));
  std::string chat_id(base::TrimSpace(chat_id_in));
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "chat_tags.{} begin", op));

  auto in_scope = validateChatTagScope(*tx, workspace_id, chat_id);
  if (!in_scope) {
    return base::Fail(base::Wrap(in_scope.error(), "chat_tags.validateScope({})", chat_id));
  }
  if (!*in_scope) return base::Fail(ErrNotFound);

  RemoveChatTagResult result;
  result.thread_id = chat_id;
  base::Result<std::optional<WorkspaceTag>> found =
      tag_id ? getWorkspaceTagByID(*tx, workspace_id, *tag_id)
             : getWorkspaceTagByNormalized(*tx, workspace_id, *normalized_label);
  if (!found) {
    if (tag_id) {
      return base::Fail(base::Wrap(found.error(), "chat_tags.GetWorkspaceTagByID({})", *tag_id));
    }
    return base::Fail(
        base::Wrap(found.error(), "chat_tags.GetWorkspaceTag({})", *normalized_label));
  }
  if (!*found) {
    // By id an unknown tag is an error; by label it is a no-op.
    if (tag_id) return base::Fail(ErrNotFound);
    // The chat passed the scope check, so the caller still gets its unchanged tag list, with `tag`
    // empty and `removed` false.
    VM_ASSIGN_OR_RETURN(result.tags, tagsOfChat(*tx, chat_id));
    if (auto c = tx->Commit(); !c) {
      return base::Fail(base::Wrap(c.error(), "chat_tags.Remove commit missing tag"));
    }
    return result;
  }

  // Only the assignment goes. The vocabulary row stays, is listed with a usage count of 0, and
  // keeps its id, label and colour for the next time the label is applied.
  auto del = tx->Exec("DELETE FROM chat_tag_assignments WHERE chat_id = ? AND tag_id = ?",
                      {chat_id, (*found)->id});
  if (!del) return base::Fail(base::Wrap(del.error(), "chat_tags.{} delete assignment", op));
  // Zero rows means the workspace knows the tag but this chat did not carry it. That is still a
  // success, with `tag` filled in and `removed` false.
  result.removed = del->rows_affected > 0;
  result.tag = summaryOf(**found);
  VM_ASSIGN_OR_RETURN(result.tags, tagsOfChat(*tx, chat_id));
  if (auto c = tx->Commit(); !c)
    return base::Fail(base::Wrap(c.error(), "chat_tags.{} commit", op));
  return result;
}

// Reads the whole matching vocabulary in order and cuts the page out in memory. This gives the
// total without a second query and lets a bare tag id serve as the cursor.
base::Result<WorkspaceTagPage> ChatTagRepository::ListWorkspaceTags(
    const base::Context& ctx, std::string_view workspace_id_in,
    const ListWorkspaceTagsOptions& options) {
  std::string workspace_id(base::TrimSpace(workspace_id_in));
  // Normalized labels are lower case, so the search text has to be as well: " ALP " becomes "alp"
  // and finds "alpha".
  std::string search = base::ToLowerUnicode(base::Trimmed(options.query));
  // The LEFT JOIN keeps tags that no chat carries. For those a.chat_id is NULL and
  // COUNT(a.chat_id) gives 0, where COUNT(*) would give 1; MAX gives NULL, which COALESCE turns
  // into an empty string.
  std::string sql =
      "SELECT t.id, t.label, t.normalized_label, t.color_key, COUNT(a.chat_id) AS usage_count, "
      "COALESCE(MAX(a.created_at), '') AS last_applied_at, t.created_at, t.updated_at "
      "FROM workspace_tags t LEFT JOIN chat_tag_assignments a ON a.tag_id = t.id "
      "WHERE t.workspace_id = ?";
  std::vector<Param> params{workspace_id};
  if (!search.empty()) {
    // A plain substring test: under LIKE a "%" or "_" typed by the user would
    // act as a wildcard, so a search for "50%" would find "500 errors" too.
    sql += " AND instr(t.normalized_label, ?) > 0";
    // Bound second, matching the position of its placeholder after the workspace id.
    params.emplace_back(search);
  }
  // Added last because the optional condition belongs to the WHERE clause. Ending on the unique id
  // leaves no ties, so the order, and with it the place of a cursor, is fully determined.
  sql += " GROUP BY t.id ORDER BY usage_count DESC, t.normalized_label ASC, t.id ASC";

  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "chat_tags.ListWorkspaceTags query"));
  auto st = conn->Query(sql, params);
  if (!st) return base::Fail(base::Wrap(st.error(), "chat_tags.ListWorkspaceTags query"));
  std::vector<WorkspaceTagSummary> all;
  for (base::Status row : Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "chat_tags.ListWorkspaceTags rows"));
    all.push_back(WorkspaceTagSummary{st->Text(0), st->Text(1), st->Text(2), st->Text(3),
                                      st->Int64(4), st->Text(5), st->Text(6), st->Text(7)});
  }

  int limit = options.limit < 1 ? 50 : std::min(options.limit, 100);
  size_t start = 0;
  std::string cursor(base::TrimSpace(options.cursor));
  if (!cursor.empty()) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].id == cursor) {
        // When the cursor is the last tag, start equals all.size() and the page comes out empty.
        start = i + 1;
        break;
      }
    }
  }
  WorkspaceTagPage page;
  page.total_tags = static_cast<int64_t>(all.size());
  // With 3 tags and a limit of 2, the first page covers 0 to 2 and has more; its cursor sets start
  // to 2, and the second page ends at min(3, 4) = 3 with nothing after it.
  size_t end = std::min(all.size(), start + static_cast<size_t>(limit));
  page.tags.assign(all.begin() + start, all.begin() + end);
  page.has_more = end < all.size();
  // back() has an element here: has_more means the page was cut by the limit, and the limit is at
  // least 1.
  if (page.has_more) page.next_cursor = page.tags.back().id;
  return page;
}

base::Result<std::map<std::string, std::vector<ChatTagSummary>>>
ChatTagRepository::ListTagsForChats(const base::Context& ctx,
                                    const std::vector<std::string>& chat_ids) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "chat_tags.ListForChats query"));
  // Both passes of the listing run on this one connection, which stays held until the result has
  // been built.
  return listTagsForChats(*conn, chat_ids);
}

base::Result<std::map<std::string, std::vector<ChatTagSummary>>>
ChatTagRepository::ListTagsForWorkspaceChats(const base::Context& ctx,
                                             std::string_view workspace_id, bool archived) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "chat_tags.ListForWorkspaceChats query"));
  return listTagsForWorkspaceChats(*conn, workspace_id, archived);
}

}  // namespace velmora::storage
