/*
 * Exercises path resolution against a real SQLite store filled with one session per outcome. The
 * fixture writes some columns by direct SQL to get blank, padded or remote paths into the rows.
 * The failure table runs through both the live and the stored-projection entry points, which must
 * agree on status and message. Further tests pin the detailed error texts, the successful result,
 * and the 500 for a broken store.
 */
#include "api/serving/session_path_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "api/store/sqlite/workspace_store_testing.h"

namespace velmora::api {
namespace {

using testing::StoreFixture;

// Two workspaces, their projects and one session per way a resolution can go.
class SessionPathResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_dir_ = f_.MakeDir("app");
    f_.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
    f_.AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z");
    f_.AddProject("wsp_a", "ws_a", project_dir_);
    f_.AddProject("wsp_b", "ws_b", f_.MakeDir("other"));

    // The padding around the path is deliberate: a successful resolution must return the path
    // without it.
    addSession("sess_ok", "wsp_a", "  " + project_dir_ + "\t");
    addSession("sess_other", "wsp_a", project_dir_);
    addSession("sess_nopath", "", "  ");  // lacks both: the path check comes first
    // Padded as well, so the locator is recognised only if the path is trimmed first.
    addSession("sess_github", "wsp_a", " github:owner/repo ");
    addSession("sess_noproj", "", project_dir_);
    addSession("sess_blankproj", "  ", project_dir_);
    // No project wsp_gone is added, so the id is well formed but the lookup finds nothing.
    addSession("sess_goneproj", "wsp_gone", project_dir_);
    // addSession puts its sessions in ws_a, while wsp_b belongs to ws_b; that mismatch is the
    // point of this row.
    addSession("sess_foreign", "wsp_b", project_dir_);
    addSession("sess_deleted", "wsp_a", project_dir_);
    addChat("chat_ok", "sess_ok");
    addChat("chat_del", "sess_deleted");
    // Deleted only after its chat was added, so chat_del still exists and leads to a session the
    // store no longer returns.
    ASSERT_TRUE(f_.store->SoftDeleteSession(f_.ctx, "sess_deleted").has_value());
  }

  void addSession(const std::string& id, const std::string& project_id, const std::string& path) {
    f_.AddSession(id, "ws_a", project_id, "linked_worktree", "2025-03-01T09:00:00Z");
    // The path is set by a separate update so that values such as two spaces reach the row exactly
    // as written.
    f_.Exec("UPDATE sessions SET worktree_path = ? WHERE id = ?", {path, id});
  }

  void addChat(const std::string& id, const std::string& session_id) {
    // Inserts the row directly; only the id and the session differ between chats, the name and
    // times are fixed filler.
    f_.Exec(
        "INSERT INTO chats (id, session_id, name, created_at, updated_at) "
        "VALUES (?, ?, 'c', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {id, session_id});
  }

  StoreFixture f_;
  std::string project_dir_;
};

// Where a row has several faults, the expected answer also pins the order of checks. With
// chat_missing beside the valid sess_ok the answer is the chat's 404, because the session id is
// ignored once a chat is given.
TEST_F(SessionPathResolverTest, FailuresMapToStatusAndMessage) {
  struct Case {
    std::string workspace, session, chat;
    int status;
    std::string message;
  } cases[] = {
      {"", "", "", 400, "chat_id or session_id is required for path-sensitive operations"},
      {" ws_a ", " \t", "  ", 400,
       "chat_id or session_id is required for path-sensitive operations"},
      {"", "sess_ok", "chat_missing", 404, "chat context could not be resolved"},
      {"", "sess_missing", "", 404, "session context could not be resolved"},
      {"", "sess_deleted", "", 404, "session context could not be resolved"},
      {"", "", "chat_del", 404, "session context could not be resolved"},
      {"ws_b", "sess_ok", "", 409, "workspace_id does not match the resolved session context"},
      {"WS_A", "sess_ok", "", 409, "workspace_id does not match the resolved session context"},
      {"ws_b", "", "chat_ok", 409, "workspace_id does not match the resolved session context"},
      {"", "sess_nopath", "", 409, "resolved session has no worktree_path"},
      {"", "sess_github", "", 409,
       "project source locators require a materialized execution environment"},
      {"", "sess_noproj", "", 409, "resolved session has no workspace project context"},
      {"", "sess_blankproj", "", 409, "resolved session has no workspace project context"},
      {"", "sess_goneproj", "", 409, "resolved session has no workspace project context"},
      {"", "sess_foreign", "", 409, "resolved session has no workspace project context"},
  };
  SessionPathResolver resolver(*f_.store);
  for (const auto& c : cases) {
    std::string label = c.workspace + "|" + c.session + "|" + c.chat;
    // Both entry points share the same checks, so a row has one expected status and message for
    // the two ways of reading the project.
    for (bool stored : {false, true}) {
      // The SQLite store itself serves as the stored-projection port here.
      auto r = stored ? resolveSessionPathStoredProjection(f_.ctx, *f_.store, f_.store.get(),
                                                           c.workspace, c.session, c.chat)
                      : resolver.Resolve(f_.ctx, c.workspace, c.session, c.chat);
      ASSERT_FALSE(r.has_value()) << label << " stored=" << stored;
      EXPECT_EQ(SessionPathResolutionStatusCode(r.error()), c.status) << label;
      EXPECT_EQ(SessionPathResolutionMessage(r.error()), c.message) << label;
      // A caller's own wrapping keeps the kind.
      base::Error rewrapped = base::Wrap(r.error(), "handler");
      EXPECT_EQ(SessionPathResolutionStatusCode(rewrapped), c.status) << label;
    }
  }
}

// The client message is fixed per kind, so the ids that help in diagnosis appear only in the
// error's own text. This test compares that text in full, including the kind's words before the
// first detail. The id " sess_missing " must come out trimmed.
TEST_F(SessionPathResolverTest, ErrorTextsCarryTheDetail) {
  SessionPathResolver resolver(*f_.store);
  struct Case {
    std::string workspace, session, chat, text;
  } cases[] = {
      {"", "", "chat_missing", "chat not found for path resolution: chat_missing"},
      {"", " sess_missing ", "", "session not found for path resolution: sess_missing"},
      {"ws_b", "sess_ok", "",
       "workspace_id does not match session workspace: requested workspace ws_b does not own "
       "session sess_ok"},
      {"", "sess_github", "",
       "project source locators require materialized execution environment path: session "
       "sess_github path github:owner/repo"},
      {"", "sess_foreign", "",
       "session workspace_project_id is required for project context: session sess_foreign "
       "project wsp_b belongs to workspace ws_b"},
  };
  for (const auto& c : cases) {
    auto r = resolver.Resolve(f_.ctx, c.workspace, c.session, c.chat);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Covers the three successful ways in: by session, by chat, and by chat with the project read as
// stored.
TEST_F(SessionPathResolverTest, ResolvesTrimmedIdsAndLetsTheChatDecide) {
  SessionPathResolver resolver(*f_.store);

  auto by_session = resolver.Resolve(f_.ctx, " ws_a ", " sess_ok ", "");
  ASSERT_TRUE(by_session.has_value()) << by_session.error().message();
  EXPECT_EQ(by_session->workspace_id, "ws_a");
  EXPECT_EQ(by_session->session_id, "sess_ok");
  EXPECT_EQ(by_session->chat_id, "");
  EXPECT_EQ(by_session->workspace_project_id, "wsp_a");
  EXPECT_EQ(by_session->workspace_project.id, "wsp_a");
  // The row holds this path with two spaces before it and a tab after it.
  EXPECT_EQ(by_session->worktree_path, project_dir_);
  EXPECT_TRUE(by_session->workspace_project.path_exists);  // refreshed from disk

  // The chat's session wins over the session id given alongside it; no
  // workspace id means any workspace.
  auto by_chat = resolver.Resolve(f_.ctx, "", "sess_other", " chat_ok ");
  // sess_other is a valid session of the same workspace, so getting sess_ok back shows that the
  // chat decided, and not that the other id failed to resolve.
  ASSERT_TRUE(by_chat.has_value()) << by_chat.error().message();
  EXPECT_EQ(by_chat->session_id, "sess_ok");
  EXPECT_EQ(by_chat->chat_id, "chat_ok");
  EXPECT_EQ(SessionPathResolutionStatusCode(nullptr), 200);
  EXPECT_EQ(SessionPathResolutionMessage(nullptr), "");

  // Takes the port from the store's own port set and reaches the session through the chat. The
  // same project read live above had path_exists true, so the flag tells the two reads apart.
  auto stored = resolveSessionPathStoredProjection(
      f_.ctx, *f_.store, SQLiteStorePorts(*f_.store).project_stored, "ws_a", "", "chat_ok");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->session_id, "sess_ok");
  EXPECT_EQ(stored->worktree_path, project_dir_);
  EXPECT_FALSE(stored->workspace_project.path_exists);  // as stored, disk not consulted
}

TEST_F(SessionPathResolverTest, StoreFailureIsServerErrorWithFullText) {
  // With the table renamed, the session query fails outright instead of finding no row, which
  // takes the branch for errors other than ErrNotFound.
  f_.Exec("ALTER TABLE sessions RENAME TO sessions_moved");
  SessionPathResolver resolver(*f_.store);
  auto r = resolver.Resolve(f_.ctx, "", "sess_ok", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(SessionPathResolutionStatusCode(r.error()), 500);
  // No kind matches, so the message function must hand back the error's text unchanged.
  EXPECT_EQ(SessionPathResolutionMessage(r.error()), r.error().message());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // SQLite wording after it open.
  EXPECT_EQ(r.error().message().rfind("resolve session sess_ok: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace velmora::api
