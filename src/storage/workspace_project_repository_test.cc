/*
 * Runs the project repository against a temporary database, so the table's own constraints take
 * part in the results. The fixture first creates an account and two workspaces, because a project
 * row must refer to an existing workspace. Both tests build records with one helper and then
 * change just the fields they are about. The first covers storing, lookup and list order; the
 * second covers clashes, missing rows and the columns an update leaves alone.
 */
#include "storage/workspace_project_repository.h"

#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/testing.h"
#include "storage/workspace_repository.h"

namespace velmora::storage {
namespace {

using base::Context;

constexpr const char* kT0 = "2025-01-01T00:00:00Z";

class WorkspaceProjectRepositoryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on the account
  // and both workspaces being present.
  void SetUp() override {
    repo_ = NewWorkspaceProjectRepository(tdb_.db(), tdb_.rdb());
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
                                "VALUES ('acct1', 'A', 'personal', ?, ?)",
                                {kT0, kT0}));
    auto workspaces = NewWorkspaceRepository(tdb_.db(), tdb_.rdb());
    for (const char* id : {"ws_1", "ws_2"}) {
      // The initialiser follows the field order of Workspace: the id doubles as the name, and the
      // empty policy is stored as "inherit".
      ASSERT_TRUE(workspaces->Create(ctx_, Workspace{id, "acct1", id, "", 0, kT0, kT0}));
    }
  }
  // Leaves repo_root_path and the capability flags at the record's defaults. CreateReadAndList
  // depends on two of them: can_worktrees starts false and can_files starts true.
  static WorkspaceProject project(std::string id, std::string ws, std::string path,
                                  std::string created_at = kT0) {
    WorkspaceProject p;
    p.id = std::move(id);
    p.workspace_id = std::move(ws);
    p.name = "n";
    p.path = std::move(path);
    p.kind = "git_repo";
    p.source = "manual";
    p.created_at = created_at;
    p.updated_at = created_at;
    return p;
  }

  // Declared before repo_, so it is destroyed after the repository that uses its pools.
  testing::TempDatabase tdb_;
  Context ctx_;
  std::unique_ptr<WorkspaceProjectRepository> repo_;
};

TEST_F(WorkspaceProjectRepositoryTest, CreateReadAndList) {
  WorkspaceProject a = project("wsp_a", "ws_1", "/src/b", "2025-01-01T00:00:02Z");
  a.repo_root_path = "";
  a.can_git = true;
  a.can_terminal = false;
  ASSERT_TRUE(repo_->Create(ctx_, a));
  ASSERT_TRUE(repo_->Create(ctx_, project("wsp_b", "ws_1", "/src/b/", "2025-01-01T00:00:01Z")));
  ASSERT_TRUE(repo_->Create(ctx_, project("wsp_c", "ws_1", "/src/a", "2025-01-01T00:00:02Z")));
  // The same path in another workspace is a different project.
  ASSERT_TRUE(repo_->Create(ctx_, project("wsp_d", "ws_2", "/src/b")));

  auto got = repo_->GetByID(ctx_, "wsp_a");
  ASSERT_TRUE(got);
  // An empty root path must survive as a value. wsp_b, which sets none, has to read back without
  // one.
  ASSERT_TRUE(got->repo_root_path.has_value());
  EXPECT_EQ(*got->repo_root_path, "");
  EXPECT_TRUE(got->can_git);
  EXPECT_FALSE(got->can_worktrees);
  EXPECT_FALSE(got->can_terminal);
  EXPECT_TRUE(got->can_files);
  EXPECT_FALSE(repo_->GetByID(ctx_, "wsp_b")->repo_root_path.has_value());

  EXPECT_EQ(repo_->GetByWorkspaceAndPath(ctx_, "ws_1", "/src/b/")->id, "wsp_b");
  auto missing = repo_->GetByWorkspaceAndPath(ctx_, "ws_1", "/src/c");
  EXPECT_TRUE(!missing && base::Is(missing.error(), ErrNotFound));
  auto unknown = repo_->GetByID(ctx_, "nope");
  EXPECT_TRUE(!unknown && base::Is(unknown.error(), ErrNotFound));

  auto list = repo_->ListByWorkspace(ctx_, "ws_1");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.id);
  // wsp_b leads with second 1. wsp_c and wsp_a tie at second 2, where "/src/a" sorts before
  // "/src/b". The rows were inserted as a, b, c, so insertion order cannot produce this list, and
  // wsp_d belongs to ws_2.
  EXPECT_EQ(ids, (std::vector<std::string>{"wsp_b", "wsp_c", "wsp_a"}));
}

TEST_F(WorkspaceProjectRepositoryTest, DuplicatesAndMissingRows) {
  ASSERT_TRUE(repo_->Create(ctx_, project("wsp_a", "ws_1", "/a")));
  ASSERT_TRUE(repo_->Create(ctx_, project("wsp_b", "ws_1", "/b")));

  auto samePath = repo_->Create(ctx_, project("wsp_c", "ws_1", "/a"));
  ASSERT_FALSE(samePath);
  EXPECT_TRUE(samePath.error().SameAs(ErrDuplicateKey));
  // Workspace and path are both new here, so the id alone can cause the clash.
  auto sameID = repo_->Create(ctx_, project("wsp_a", "ws_2", "/z"));
  ASSERT_FALSE(sameID);
  EXPECT_TRUE(sameID.error().SameAs(ErrDuplicateKey));

  // Changes the name along with the clashing path, so the checks below show that a refused update
  // leaves the whole row as it was.
  WorkspaceProject moved = project("wsp_b", "ws_1", "/a");
  moved.name = "renamed";
  auto clash = repo_->Update(ctx_, moved);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().SameAs(ErrDuplicateKey));
  EXPECT_EQ(repo_->GetByID(ctx_, "wsp_b")->path, "/b");
  EXPECT_EQ(repo_->GetByID(ctx_, "wsp_b")->name, "n");

  moved.path = "/b2";
  moved.repo_root_path = "/b2";
  moved.updated_at = "2025-05-05T00:00:00Z";
  // This text must not reach the row: created_at is still kT0 after the update.
  moved.created_at = "ignored";
  ASSERT_TRUE(repo_->Update(ctx_, moved));
  auto after = repo_->GetByID(ctx_, "wsp_b");
  EXPECT_EQ(after->path, "/b2");
  EXPECT_EQ(after->repo_root_path, std::optional<std::string>("/b2"));
  EXPECT_EQ(after->created_at, kT0);
  EXPECT_EQ(after->updated_at, "2025-05-05T00:00:00Z");

  auto gone = repo_->Update(ctx_, project("wsp_x", "ws_1", "/x"));
  EXPECT_TRUE(!gone && base::Is(gone.error(), ErrNotFound));

  // A foreign key failure is not reported as a duplicate; the exact message pins the prefix with
  // method and id.
  auto noWorkspace = repo_->Create(ctx_, project("wsp_y", "ws_none", "/y"));
  ASSERT_FALSE(noWorkspace);
  EXPECT_EQ(noWorkspace.error().message(),
            "workspaceProject.Create(wsp_y): FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace velmora::storage
