// The thread tree of the SQLite store: direct sub-threads, the whole tree of a
// root chat and the root threads of a workspace, all read on the read pool.
//
// Every read here takes one read connection and gives it back before the next
// read starts, so one call never holds two connections of the read pool and
// concurrent listings cannot starve each other of connections.
#include <map>
#include <set>

#include "api/store/errors.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_chat_rows.h"
#include "base/strings.h"
#include "storage/database_service.h"

namespace velmora::api {
namespace {

using api::AttentionStateForTurnStatus;
using api::ParseStoredTime;
using api::RootThreadsResponse;
using api::SubthreadsResponse;
using api::SubthreadSummary;
using api::ThreadRootSummary;
using api::ThreadTreeResponse;

// The active turn status of a chat as a correlated sub-query over `chat_col`.
#define VM_ACTIVE_TURN_STATUS_SQL(chat_col)                                       \
  "(SELECT t.status FROM runtime_turns t WHERE t.chat_id = " chat_col             \
  " AND t.status IN ('running', 'waiting_for_permission') ORDER BY t.started_at " \
  "DESC LIMIT 1)"

// Which relationships a sub-thread listing takes. The column names are fixed
// texts chosen here, never caller input.
enum class SubthreadFilter { kParent, kRoot };

// Returns the status of the chat's newest turn that is running or waiting for permission. An empty
// optional means that no such turn exists, which is a normal answer and kept apart from a failed
// read.
base::Result<std::optional<std::string>> activeTurnStatus(const base::Context& ctx,
                                                          storage::ConnectionPool& rdb,
                                                          const std::string& chat_id) {
  auto st = rdb.Query(ctx,
                      "SELECT status FROM runtime_turns WHERE chat_id = ? AND status IN "
                      "('running', 'waiting_for_permission') ORDER BY started_at DESC LIMIT 1",
                      {chat_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_turns.ActiveStatus({})", chat_id));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_turns.ActiveStatus({})", chat_id));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{st->Text(0)};
}

// Counts direct children only, and a child counts when both its relationship and its own chat are
// unarchived. GetThreadTree later replaces this number with the size of the whole tree.
base::Result<int64_t> activeChildCount(const base::Context& ctx, storage::ConnectionPool& rdb,
                                       const std::string& chat_id) {
  auto st = rdb.Query(ctx,
                      "SELECT COUNT(*) FROM chat_relationships r JOIN chats c ON c.id = "
                      "r.child_chat_id WHERE r.parent_chat_id = ? AND r.archived_at IS NULL "
                      "AND c.archived_at IS NULL",
                      {chat_id});
  if (!st) {
    return base::Fail(base::Wrap(st.error(), "chat_relationships.ActiveChildCount({})", chat_id));
  }
  auto row = st->Step();
  if (!row) {
    return base::Fail(base::Wrap(row.error(), "chat_relationships.ActiveChildCount({})", chat_id));
  }
  return *row ? st->Int64(0) : 0;
}

// Reads one summary per live relationship, joined with the child chat and its active turn status.
// With kParent the chat's direct children come back, with kRoot everything recorded under that
// root, still as a flat list: `children` of each entry is left for attachChildren to fill. No rows
// gives an empty optional, not an empty vector, and the callers treat that case differently.
base::Result<std::optional<std::vector<SubthreadSummary>>> listSubthreadSummaries(
    const base::Context& ctx, storage::ConnectionPool& rdb, SubthreadFilter filter,
    const std::string& chat_id) {
  // The loop below reads these columns by position: 0 to 8 come from the relationship, 9 to 23
  // from the chat, and 24 is the turn status. A column added or moved here shifts every index
  // after it, so both places must change together.
  std::string sql =
      "SELECT r.id, r.root_chat_id, r.parent_chat_id, r.child_chat_id, r.relation_kind, "
      "r.workflow_instance_id, r.agent_name, r.source_artifact_id, r.created_at, "
      "c.id, c.session_id, c.name, c.provider_type, c.provider_name, c.model, "
      "c.workflow_instance_id, c.agent_name, c.kind, c.workflow_transport, c.forked_from_id, "
      "c.forked_at_message_id, COALESCE(c.fork_depth, 0), c.created_at, "
      "c.updated_at, " VM_ACTIVE_TURN_STATUS_SQL(
          "c.id") " FROM chat_relationships r JOIN chats c ON c.id = r.child_chat_id WHERE ";
  // Only the column differs between the two filters, and the chat id stays a bound parameter in
  // both.
  sql += filter == SubthreadFilter::kParent ? "r.parent_chat_id = ?" : "r.root_chat_id = ?";
  // Creation time and then the id break ties in sort_order, so siblings come back in the same
  // order on every call. With equal sort orders, a relationship created at 09:01 precedes one
  // created at 09:02.
  sql +=
      " AND r.archived_at IS NULL AND c.archived_at IS NULL "
      "ORDER BY r.sort_order ASC, r.created_at ASC, r.id ASC";
  auto st = rdb.Query(ctx, sql, {chat_id});
  if (!st) {
    return base::Fail(base::Wrap(st.error(), "chat_relationships.ListReadModels({})", chat_id));
  }
  std::vector<SubthreadSummary> out;
  // Stepping can fail in the middle of a result set, so each row is checked before its columns are
  // read, and a failure drops the rows collected so far.
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "chat_relationships.ListReadModels rows"));
    SubthreadSummary s;
    s.relationship_id = st->Text(0);
    s.root_chat_id = st->Text(1);
    s.parent_chat_id = st->Text(2);
    s.child_chat_id = st->Text(3);
    s.relation_kind = st->Text(4);
    s.workflow_instance_id = st->OptText(5);
    s.agent_name = st->OptText(6);
    s.source_artifact_id = st->OptText(7);
    s.created_at = ParseStoredTime(st->Text(8));
    storage::Chat c;
    c.id = st->Text(9);
    c.session_id = st->Text(10);
    c.name = st->Text(11);
    c.provider_type = st->Text(12);
    c.provider_name = st->Text(13);
    c.model = st->OptText(14);
    c.workflow_instance_id = st->OptText(15);
    c.agent_name = st->OptText(16);
    c.kind = st->Text(17);
    c.workflow_transport = st->OptText(18);
    c.forked_from_id = st->OptText(19);
    c.forked_at_message_id = st->OptText(20);
    c.fork_depth = st->Int64(21);
    c.created_at = st->Text(22);
    c.updated_at = st->Text(23);
    // The sub-query gives NULL for a chat without an active turn, so the status stays empty and
    // the attention state is derived from that absence.
    s.active_turn_status = st->OptText(24);
    s.attention_state = AttentionStateForTurnStatus(s.active_turn_status);
    s.chat = chat_rows::summaryFromRow(c);
    // The chat columns know nothing of the relationship, so its root, parent and kind are copied
    // onto the chat summary here. A relationship without a root id leaves those fields as
    // summaryFromRow set them.
    if (!s.root_chat_id.empty()) {
      s.chat.root_chat_id = s.root_chat_id;
      s.chat.parent_chat_id = s.parent_chat_id;
      s.chat.relation_kind = s.relation_kind;
    }
    out.push_back(std::move(s));
  }
  // Absence stands for "no sub-threads": ListSubthreads turns it into an empty list, while
  // GetThreadTree answers without children.
  if (out.empty()) return std::optional<std::vector<SubthreadSummary>>{};
  return std::optional<std::vector<SubthreadSummary>>{std::move(out)};
}

// Fills `node.children` from the groups, depth first; each chat expands once.
void attachChildren(SubthreadSummary& node,
                    std::map<std::string, std::vector<SubthreadSummary>>& groups,
                    std::set<std::string>& visited) {
  // This stops endless recursion when relationships form a loop. If A is under the root, G under A
  // and A again under G, the second A is already in the set and stays a leaf. The caller puts the
  // root in the set first, so a loop back to the root ends the same way.
  if (!visited.insert(node.child_chat_id).second) return;
  auto it = groups.find(node.child_chat_id);
  if (it == groups.end()) return;
  // The group is moved into the node and erased before the recursion, so each summary ends up in
  // one place. The recursion changes only the children of the nodes it visits, never this vector,
  // so the loop's references stay valid.
  node.children = std::move(it->second);
  groups.erase(it);
  for (auto& child : node.children) attachChildren(child, groups, visited);
}

}  // namespace

// The summary of a live root chat with its own times and its direct child count.
static base::Result<ThreadRootSummary> threadRootSummary(const base::Context& ctx,
                                                         SQLiteStore& store,
                                                         storage::ConnectionPool& rdb,
                                                         const std::string& root_chat_id) {
  // The three reads run one after another, and the first failure ends the summary. Loading the
  // meta first means a chat that cannot be loaded is reported before its turns or children are
  // queried.
  VM_ASSIGN_OR_RETURN(ChatMeta meta, store.GetChatMeta(ctx, root_chat_id));
  VM_ASSIGN_OR_RETURN(auto status, activeTurnStatus(ctx, rdb, root_chat_id));
  VM_ASSIGN_OR_RETURN(int64_t children, activeChildCount(ctx, rdb, root_chat_id));
  ThreadRootSummary out;
  out.root_chat_id = root_chat_id;
  ChatSummary& s = out.chat;
  s.id = meta.id;
  s.session_id = meta.session_id;
  s.title = meta.title;
  s.provider_type = meta.provider_type;
  s.provider_name = meta.provider_name;
  s.model = meta.model;
  s.workflow_instance_id = meta.workflow_instance_id;
  s.agent_name = meta.agent_name;
  s.kind = meta.kind;
  s.workflow_transport = meta.workflow_transport;
  s.acp_process_id = meta.acp_process_id;
  s.acp_provider_name = meta.acp_provider_name;
  s.forked_from_id = meta.forked_from_id;
  s.forked_at_message_id = meta.forked_at_message_id;
  s.fork_depth = meta.fork_depth;
  s.created_at = meta.created_at;
  s.updated_at = meta.updated_at;
  s.archived_at = meta.archived_at;
  s.tags.emplace();  // the root's tag list is empty, not absent
  out.active_turn_status = status;
  out.attention_state = AttentionStateForTurnStatus(status);
  // The direct count and the chat's own times are defaults that callers may replace: GetThreadTree
  // sets its own count, and ListRootThreads sets the times of the thread root row.
  out.child_count = children;
  out.created_at = meta.created_at;
  out.updated_at = meta.updated_at;
  return out;
}

// Lists direct children only, one level deep, so grandchildren do not appear and each entry's own
// `children` stays empty.
base::Result<SubthreadsResponse> SQLiteStore::ListSubthreads(const base::Context& ctx,
                                                             const std::string& chat_id) {
  if (base::TrimSpace(chat_id).empty()) return base::Fail(api::ErrNotFound);
  // The loaded meta is not used. The call makes an unknown chat an error instead of an empty list.
  VM_RETURN_IF_ERROR(GetChatMeta(ctx, chat_id));
  SubthreadsResponse out;
  out.parent_chat_id = chat_id;
  VM_ASSIGN_OR_RETURN(out.children, listSubthreadSummaries(ctx, *db_service_->rdb(),
                                                           SubthreadFilter::kParent, chat_id));
  // The answer's list is one a client iterates: none is written as [].
  if (!out.children) out.children.emplace();
  return out;
}

// Accepts any chat of a tree, not just its root. It resolves the root, reads all descendants as
// one flat list in a single query, and then nests them in memory by parent id.
base::Result<ThreadTreeResponse> SQLiteStore::GetThreadTree(const base::Context& ctx,
                                                            const std::string& chat_id) {
  if (base::TrimSpace(chat_id).empty()) return base::Fail(api::ErrNotFound);
  storage::ConnectionPool& rdb = *db_service_->rdb();

  // The root: the chat's active parent relationship names it, else the chat itself.
  VM_RETURN_IF_ERROR(GetChatMeta(ctx, chat_id));
  // A chat without a live parent relationship is its own root. For a grandchild G under A under R,
  // the relationship row of G already names R, so one lookup is enough and no walk up through A is
  // needed.
  std::string root_id = chat_id;
  {
    // The braces end the statement's life here, which gives its connection back before the summary
    // reads below ask for one.
    auto st = rdb.Query(ctx,
                        "SELECT root_chat_id FROM chat_relationships WHERE child_chat_id = ? "
                        "AND archived_at IS NULL LIMIT 1",
                        {chat_id});
    if (!st) return base::Fail(base::Wrap(st.error(), "thread_tree.ResolveRoot({})", chat_id));
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "thread_tree.ResolveRoot({})", chat_id));
    if (*row) root_id = st->Text(0);
  }

  VM_ASSIGN_OR_RETURN(ThreadRootSummary root, threadRootSummary(ctx, *this, rdb, root_id));
  VM_ASSIGN_OR_RETURN(auto all, listSubthreadSummaries(ctx, rdb, SubthreadFilter::kRoot, root_id));

  ThreadTreeResponse out;
  out.root_chat_id = root_id;
  // This counts every row of the flat list, including those whose parent is not reachable from the
  // root. For a root with children A and B and a grandchild G it is 3, where the direct count was
  // 2.
  root.child_count = all ? static_cast<int64_t>(all->size()) : 0;
  out.root = std::move(root);
  if (!all) return out;

  std::map<std::string, std::vector<SubthreadSummary>> groups;
  // Rows are appended in query order, so each group keeps the sibling order of the SQL.
  for (auto& s : *all) groups[s.parent_chat_id].push_back(std::move(s));
  std::set<std::string> visited{root_id};
  auto it = groups.find(root_id);
  // Rows can exist while none hangs directly under the root. The answer then has a count but no
  // children.
  if (it == groups.end()) return out;
  std::vector<SubthreadSummary> top = std::move(it->second);
  groups.erase(it);
  // The top level was taken out of the map first, because attachChildren erases groups while it
  // descends. Groups that no visited chat claims are dropped with the map.
  for (auto& s : top) attachChildren(s, groups, visited);
  out.children = std::move(top);
  return out;
}

// Has three successful outcomes: a blank workspace id gives an empty list, a workspace without
// live roots gives no list at all, and otherwise the roots come newest update first. One root
// whose summary fails makes the whole call fail.
base::Result<RootThreadsResponse> SQLiteStore::ListRootThreads(const base::Context& ctx,
                                                               const std::string& workspace_id) {
  RootThreadsResponse out;
  out.workspace_id = workspace_id;
  if (base::TrimSpace(workspace_id).empty()) {
    out.roots.emplace();
    return out;
  }
  storage::ConnectionPool& rdb = *db_service_->rdb();

  // Holds copies of the column texts, since the rows must outlive the statement they were read
  // from.
  struct RootRow {
    std::string id, created_at, updated_at;
  };
  std::vector<RootRow> rows;
  {
    // All root rows are read, and the connection given back, before any
    // summary is built: building them while this result set is open would
    // hold a second read connection per call.
    auto st = rdb.Query(ctx,
                        "SELECT tr.root_chat_id, tr.created_at, tr.updated_at FROM thread_roots "
                        "tr JOIN chats c ON c.id = tr.root_chat_id WHERE tr.workspace_id = ? AND "
                        "c.archived_at IS NULL ORDER BY tr.updated_at DESC, tr.root_chat_id ASC",
                        {workspace_id});
    if (!st) {
      return base::Fail(base::Wrap(st.error(), "thread_roots.ListByWorkspace({})", workspace_id));
    }
    for (base::Status row : storage::Rows(*st)) {
      if (!row) return base::Fail(base::Wrap(row.error(), "thread_roots.ListByWorkspace rows"));
      rows.push_back({st->Text(0), st->Text(1), st->Text(2)});
    }
  }
  if (rows.empty()) return out;

  std::vector<ThreadRootSummary> roots;
  roots.reserve(rows.size());
  for (const auto& r : rows) {
    VM_ASSIGN_OR_RETURN(ThreadRootSummary s, threadRootSummary(ctx, *this, rdb, r.id));
    // The times stored in thread_roots replace the chat's own, so the shown update time agrees
    // with the column the list was sorted by.
    s.created_at = ParseStoredTime(r.created_at);
    s.updated_at = ParseStoredTime(r.updated_at);
    roots.push_back(std::move(s));
  }
  out.roots = std::move(roots);
  return out;
}

}  // namespace velmora::api
