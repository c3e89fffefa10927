/*
 * Checks the project source repository against a temporary database: which sources count as
 * duplicates, how listing pages through them, and how a project's active binding is replaced. The
 * fixture seeds two workspaces and one project by raw SQL, and two helpers build records that the
 * tests vary by id, owner, workspace or time. Sources are created first, since a binding points at
 * one. Where a test must see a row that is no longer active, or remove a source, it goes around
 * the repository and runs SQL on the pools.
 */
#include "storage/project_source_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

class ProjectSourceRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Workspaces go in before the project that names one. The project belongs to 'ws'; 'ws2'
    // exists to show that lookups and uniqueness stop at the workspace.
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                                "VALUES ('ws', 'w', 't', 't'), ('ws2', 'w', 't', 't')"));
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO workspace_projects (id, workspace_id, name, path, "
                                "kind, source, created_at, updated_at) VALUES "
                                "('proj', 'ws', 'p', '/p', 'git', 'session', 't', 't')"));
    repo_ = NewProjectSourceRepository(tdb_.db(), tdb_.rdb());
  }
  static ProjectSource github(std::string id, std::string ws, std::string owner, std::string repo,
                              std::string created = "2025-01-01T00:00:00Z") {
    ProjectSource s;
    s.id = std::move(id);
    // The blanks are deliberate: the first test expects this to read back as "acct".
    s.account_id = "  acct ";
    s.workspace_id = std::move(ws);
    s.kind = "github_repo";
    s.provider = "github";
    s.owner = std::move(owner);
    s.repo = std::move(repo);
    s.access_status = "ready";
    // Assignment runs right to left: updated_at takes the moved text, then created_at copies it.
    s.created_at = s.updated_at = std::move(created);
    return s;
  }
  static WorkspaceProjectSourceBinding binding(std::string id, std::string source, std::string at,
                                               std::string ws = "ws") {
    // Filled by position, so the values must follow the struct's member order. `at` is used twice
    // and therefore copied, not moved.
    return WorkspaceProjectSourceBinding{
        std::move(id), "acct", std::move(ws), "proj", std::move(source), true, at, at};
  }
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<ProjectSourceRepository> repo_;
};

TEST_F(ProjectSourceRepositoryTest, GithubRepositoriesAreUniquePerWorkspace) {
  ASSERT_TRUE(repo_->Create(ctx_, github("psrc_1", "ws", "acme", "app")));
  EXPECT_EQ(repo_->Get(ctx_, "ws", "psrc_1")->account_id, "acct");
  EXPECT_TRUE(base::Is(repo_->Create(ctx_, github("psrc_2", "ws", "acme", "app")).error(),
                       ErrDuplicateKey));
  // The same owner and repo pass in another workspace, and "Acme" next to "acme" passes in the
  // same one, so the comparison is case-sensitive.
  ASSERT_TRUE(repo_->Create(ctx_, github("psrc_3", "ws2", "acme", "app")));
  ASSERT_TRUE(repo_->Create(ctx_, github("psrc_4", "ws", "Acme", "app")));
  ProjectSource local;
  local.id = "psrc_5";
  local.workspace_id = "ws";
  local.kind = "local_git";
  local.access_status = "pending";
  local.local_path = "/home/u/r";
  local.created_at = local.updated_at = "t";
  ASSERT_TRUE(repo_->Create(ctx_, local));
  // Same path, new id: local sources may repeat within a workspace.
  local.id = "psrc_6";
  ASSERT_TRUE(repo_->Create(ctx_, local));
  local.id = "psrc_7";
  // Apart from the id, only the kind differs from the record just accepted, so the refusal comes
  // from the kind.
  local.kind = "svn";
  EXPECT_THAT(repo_->Create(ctx_, local).error().message(),
              ::testing::HasSubstr("projectSource.Create(psrc_7): CHECK constraint"));
  EXPECT_TRUE(base::Is(repo_->Get(ctx_, "ws2", "psrc_1").error(), ErrNotFound));
}

TEST_F(ProjectSourceRepositoryTest, ListPagesOldestFirstThenById) {
  // 55 sources: ids 00..54, creation times in groups of the same second.
  for (int i = 0; i < 55; ++i) {
    char id[16], ts[32];
    // Ids count down while times go up: i = 0 gives psrc_54 in second 00, i = 54 gives psrc_00 in
    // second 10. An order by id alone would fail the checks below.
    std::snprintf(id, sizeof id, "psrc_%02d", 54 - i);
    std::snprintf(ts, sizeof ts, "2025-01-01T00:00:%02dZ", i / 5);
    ASSERT_TRUE(repo_->Create(ctx_, github(id, "ws", "o", id, ts)));
  }
  // With 55 rows stored, no limit and a too large one both end at 50.
  for (int limit : {0, 500}) {
    auto page = repo_->List(ctx_, "ws", limit, "");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->project_sources.size(), 50u) << limit;
  }
  // The first second holds psrc_50..54; they list by id.
  auto first = repo_->List(ctx_, "ws", 3, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->project_sources[0].id, "psrc_50");
  EXPECT_EQ(first->project_sources[2].id, "psrc_52");
  EXPECT_EQ(first->next_cursor, "psrc_52");
  // The blanks around the cursor must be ignored. After psrc_52 come psrc_53 and psrc_54, then
  // second 01, which holds psrc_45..49 and so starts at psrc_45.
  auto second = repo_->List(ctx_, "ws", 3, " psrc_52 ");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->project_sources[0].id, "psrc_53");
  EXPECT_EQ(second->project_sources[2].id, "psrc_45");

  std::vector<std::string> all;
  std::string cursor;
  // Pages of 20, 20 and 15; an empty cursor marks the end.
  do {
    auto page = repo_->List(ctx_, "ws", 20, cursor);
    ASSERT_TRUE(page);
    for (const auto& s : page->project_sources) all.push_back(s.id);
    cursor = page->next_cursor;
  } while (!cursor.empty());
  EXPECT_EQ(all.size(), 55u);
  // The last second holds psrc_00..04, so the greatest id of that group closes the list.
  EXPECT_EQ(all.back(), "psrc_04");

  // A cursor must name a source of the listed workspace: psrc_00 exists, but not in ws2.
  EXPECT_TRUE(base::Is(repo_->List(ctx_, "ws", 10, "psrc_nope").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(repo_->List(ctx_, "ws2", 10, "psrc_00").error(), ErrNotFound));
}

TEST_F(ProjectSourceRepositoryTest, OneActiveBindingPerProject) {
  ASSERT_TRUE(repo_->Create(ctx_, github("psrc_a", "ws", "o", "a")));
  ASSERT_TRUE(repo_->Create(ctx_, github("psrc_b", "ws", "o", "b")));
  ASSERT_TRUE(repo_->Create(ctx_, github("psrc_x", "ws2", "o", "x")));

  auto one = repo_->ReplaceActiveBinding(ctx_, binding("psb_1", "psrc_a", "T1"));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->id, "psb_1");
  auto two = repo_->ReplaceActiveBinding(ctx_, binding("psb_2", "psrc_b", "T2"));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->project_source_id, "psrc_b");

  auto st = tdb_.rdb()->Query(
      ctx_, "SELECT active, updated_at FROM workspace_project_source_bindings WHERE id = 'psb_1'");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 0);
  EXPECT_EQ(st->Text(1), "T2");
  // Drops the statement, so the read does not stay open during the writes that follow.
  st = {};

  // A source of another workspace is refused and the active binding stays.
  auto foreign = repo_->ReplaceActiveBinding(ctx_, binding("psb_3", "psrc_x", "T3"));
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(),
              ::testing::HasSubstr("projectSource.ReplaceActiveBinding insert(proj): FOREIGN KEY"));
  // psb_2 is still active, so the refused call left no half-done replacement.
  EXPECT_EQ(repo_->GetActiveBinding(ctx_, "ws", "proj")->id, "psb_2");

  ASSERT_TRUE(repo_->DeactivateActiveBinding(ctx_, "ws", "proj", "T4"));
  EXPECT_TRUE(
      base::Is(repo_->DeactivateActiveBinding(ctx_, "ws", "proj", "T5").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(repo_->GetActiveBinding(ctx_, "ws", "proj").error(), ErrNotFound));

  ASSERT_TRUE(repo_->ReplaceActiveBinding(ctx_, binding("psb_4", "psrc_a", "T6")));
  // Three bindings exist by now, as psb_3 was refused. Deleting psrc_a takes the inactive psb_1
  // and the active psb_4 with it.
  ASSERT_TRUE(tdb_.db()->Exec(ctx_, "DELETE FROM project_sources WHERE id = 'psrc_a'"));
  auto left = tdb_.rdb()->Query(ctx_, "SELECT COUNT(*) FROM workspace_project_source_bindings");
  ASSERT_TRUE(left && *left->Step());
  EXPECT_EQ(left->Int64(0), 1);  // only psb_2, of psrc_b
}

}  // namespace
}  // namespace velmora::storage
