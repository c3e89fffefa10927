/*
 * Exercises the preset repository against a temporary database whose own constraints take part in
 * the results. The fixture seeds two workspaces, then each test writes through the repository and
 * reads back through it. One test walks presets through listing, editing and deletion; the other
 * checks name uniqueness, the link to a workspace and what deleting a workspace does to its
 * presets.
 */
#include "storage/preset_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

class PresetRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Presets refer to a workspace by foreign key, so both rows must exist before a test creates
    // any. A failed ASSERT here also skips the test body.
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                                "VALUES ('ws', 'w', 't', 't'), ('ws2', 'w', 't', 't')"));
    repo_ = NewPresetRepository(tdb_.db(), tdb_.rdb());
  }
  static Preset preset(std::string id, std::string name, std::string ws = "ws") {
    Preset p;
    p.id = std::move(id);
    p.workspace_id = std::move(ws);
    p.name = std::move(name);
    p.provider = "anthropic";
    p.created_at = p.updated_at = "2025-01-01T00:00:00Z";
    return p;
  }
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<PresetRepository> repo_;
};

TEST_F(PresetRepositoryTest, CreateListUpdateDelete) {
  // Inserted out of order and all with sort_order 0, so the expected order has to come from the
  // query.
  for (const char* name : {"beta", "Zeta", "alpha"}) {
    ASSERT_TRUE(repo_->Create(ctx_, preset(std::string("preset_") + name, name)));
  }
  Preset first = preset("preset_first", "zz");
  // -1 sorts before the default 0, which puts "zz" first although its name would come last.
  first.sort_order = -1;
  first.acp_mode = "plan";
  ASSERT_TRUE(repo_->Create(ctx_, first));

  auto list = repo_->ListByWorkspace(ctx_, "ws");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const Preset& p : *list) names.push_back(p.name);
  // Sort order first, then names byte by byte (upper case before lower case).
  EXPECT_EQ(names, (std::vector<std::string>{"zz", "Zeta", "alpha", "beta"}));
  EXPECT_FALSE((*list)[1].model);
  EXPECT_EQ((*list)[0].acp_mode, "plan");
  EXPECT_TRUE(repo_->ListByWorkspace(ctx_, "unknown")->empty());

  Preset renamed = *repo_->GetByID(ctx_, "preset_alpha");
  renamed.name = "ALPHA";
  // An empty model must come back as "" and not as NULL, which would mean the provider default.
  renamed.model = "";
  renamed.updated_at = "2025-02-01T00:00:00Z";
  renamed.is_builtin = true;  // not editable
  ASSERT_TRUE(repo_->Update(ctx_, renamed));
  auto back = repo_->GetByID(ctx_, "preset_alpha");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "ALPHA");
  EXPECT_EQ(back->model, "");
  EXPECT_FALSE(back->is_builtin);
  EXPECT_EQ(back->created_at, "2025-01-01T00:00:00Z");

  Preset ghost = preset("preset_ghost", "g");
  EXPECT_TRUE(base::Is(repo_->Update(ctx_, ghost).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(repo_->Delete(ctx_, "preset_ghost").error(), ErrNotFound));
  ASSERT_TRUE(repo_->Delete(ctx_, "preset_beta"));
  EXPECT_TRUE(base::Is(repo_->GetByID(ctx_, "preset_beta").error(), ErrNotFound));
}

TEST_F(PresetRepositoryTest, NamesAreUniquePerWorkspaceAndWorkspaceMustExist) {
  ASSERT_TRUE(repo_->Create(ctx_, preset("p1", "Fast")));
  // Uniqueness is case-sensitive, and the next line shows that another workspace may reuse "Fast".
  ASSERT_TRUE(repo_->Create(ctx_, preset("p2", "fast")));
  ASSERT_TRUE(repo_->Create(ctx_, preset("p3", "Fast", "ws2")));
  auto dup = repo_->Create(ctx_, preset("p4", "Fast"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicateKey));

  Preset rename = *repo_->GetByID(ctx_, "p2");
  rename.name = "Fast";
  EXPECT_TRUE(base::Is(repo_->Update(ctx_, rename).error(), ErrDuplicateKey));

  auto orphan = repo_->Create(ctx_, preset("p5", "x", "missing"));
  ASSERT_FALSE(orphan);
  // A broken foreign key is a constraint failure too, but must not pass for a duplicate.
  EXPECT_FALSE(base::Is(orphan.error(), ErrDuplicateKey));
  EXPECT_THAT(orphan.error().message(),
              ::testing::HasSubstr("preset.Create(p5): FOREIGN KEY constraint failed"));

  ASSERT_TRUE(tdb_.db()->Exec(ctx_, "DELETE FROM workspaces WHERE id = 'ws'"));
  // Deleting the workspace took its presets with it, with no call to the repository.
  EXPECT_TRUE(base::Is(repo_->GetByID(ctx_, "p1").error(), ErrNotFound));
}

}  // namespace
}  // namespace velmora::storage
