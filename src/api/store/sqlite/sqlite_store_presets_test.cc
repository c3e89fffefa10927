/*
 * Exercises presets and the startup state through the public store methods, with a fresh
 * StoreFixture for each scenario. The preset tests create rows, change some behind the store's
 * back with raw SQL, and check what comes back along with the error kinds. The startup tests seed
 * workspaces, projects and sessions at chosen minutes, so that ordering, limits and counts can be
 * worked out by hand. Timestamps matter there: the expected ids follow from the minute given to
 * each row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/store/errors.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using api::CreatePresetRequest;
using api::ErrConstraintViolation;
using api::ErrNotFound;
using api::UpdatePresetRequest;
using testing::StoreFixture;

const std::string kZap = "\u26A1";
const std::string kBrain = "\U0001F9E0";
const std::string kRocket = "\U0001F680";

TEST(SQLiteStorePresetsTest, CreateNormalisesIconAndEmoji) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  // A known icon is trimmed, lowercased and kept, and a blank emoji is filled in from it. An
  // unknown icon is derived from the emoji when that is recognised, as with the rocket, and
  // otherwise becomes "zap". An emoji that is not blank survives even when unrecognised, as "x"
  // does.
  struct Case {
    std::string icon, emoji, want_icon, want_emoji;
  } cases[] = {
      {" Brain ", "", "brain", kBrain},
      {"brain", kRocket, "brain", kRocket},
      {"cpu", " ", "cpu", kZap},
      {"nope", "", "zap", kZap},
      {"nope", kRocket, "rocket", kRocket},
      {"", "x", "zap", "x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Names run from p0 to p5 because a repeated name in ws_a would fail as a conflict before the
    // icon could be checked.
    CreatePresetRequest req{.name = "p" + std::to_string(n++),
                            .emoji = c.emoji,
                            .icon_name = c.icon,
                            .provider = "codex-acp"};
    auto p = f.store->CreatePreset(f.ctx, "ws_a", req);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->icon_name, c.want_icon) << c.icon << "/" << c.emoji;
    EXPECT_EQ(p->emoji, c.want_emoji) << c.icon << "/" << c.emoji;
    // Reads the row again to show that the normalised icon was stored and not merely returned.
    auto back = f.store->GetPreset(f.ctx, p->id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->icon_name, c.want_icon);
  }
  auto missing = f.store->CreatePreset(f.ctx, "ws_x", {.name = "p", .provider = "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "workspace ws_x: not found");
  EXPECT_EQ(f.store->ListPresets(f.ctx, "ws_x").error().message(), "workspace ws_x: not found");

  // A database that cannot be read is a failure, not an unknown workspace.
  ASSERT_TRUE(f.store->Close().has_value());
  // ws_a does exist, so with the store closed the only right answer is an error other than
  // ErrNotFound.
  auto closed = f.store->ListPresets(f.ctx, "ws_a");
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(base::Is(closed.error(), ErrNotFound)) << closed.error().message();
  // The last-session look-up has to keep the same distinction.
  auto last = f.store->GetLastSession(f.ctx, "ws_a");
  ASSERT_FALSE(last.has_value());
  EXPECT_FALSE(base::Is(last.error(), ErrNotFound)) << last.error().message();
}

TEST(SQLiteStorePresetsTest, UpdateListAndDelete) {
  StoreFixture f;
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  f.AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z");
  auto one = f.store->CreatePreset(
      f.ctx, "ws_a", {.name = "one", .icon_name = "brain", .provider = "p", .model = "m"});
  auto two = f.store->CreatePreset(f.ctx, "ws_a", {.name = "two", .provider = "p"});
  auto other = f.store->CreatePreset(f.ctx, "ws_b", {.name = "two", .provider = "p"});
  ASSERT_TRUE(one && two && other);  // the same name in another workspace is allowed
  EXPECT_TRUE(
      base::Is(f.store->CreatePreset(f.ctx, "ws_a", {.name = "two", .provider = "q"}).error(),
               ErrConstraintViolation));

  // Raw SQL bypasses the normaliser and the clock. It plants an uppercase icon and an old time, so
  // the next update has something visible to repair.
  f.Exec(
      "UPDATE presets SET updated_at = '2020-01-01T00:00:00Z', icon_name = 'BRAIN' "
      "WHERE id = ?",
      {one->id});
  // Only sort_order is set; the name and model checks below prove that unset fields keep their
  // stored values.
  auto moved = f.store->UpdatePreset(f.ctx, one->id, UpdatePresetRequest{.sort_order = 5});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->sort_order, 5);
  EXPECT_EQ(moved->name, "one");
  EXPECT_EQ(moved->model, "m");
  EXPECT_EQ(moved->icon_name, "brain");  // renormalised
  EXPECT_EQ(moved->emoji, kBrain);
  EXPECT_NE(api::FormatTimeSeconds(moved->updated_at), "2020-01-01T00:00:00Z");

  // Renaming "one" to "two" clashes with the other preset in ws_a, so updates obey the same
  // uniqueness as creation.
  auto clash = f.store->UpdatePreset(f.ctx, one->id, UpdatePresetRequest{.name = "two"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(base::Is(clash.error(), ErrConstraintViolation));

  auto list = f.store->ListPresets(f.ctx, "ws_a");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "two");  // sort order 0 before 5
  EXPECT_EQ((*list)[1].name, "one");
  // Preset "two" was created without a model, so the key must be left out. ordered_json keeps
  // insertion order, which makes the check for "id" as first key meaningful.
  nlohmann::ordered_json j = (*list)[0];
  EXPECT_FALSE(j.contains("model"));
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["icon_name"], "zap");

  // The empty request does not matter: the unknown id already fails when the row is loaded.
  EXPECT_TRUE(base::Is(f.store->UpdatePreset(f.ctx, "preset_x", {}).error(), ErrNotFound));
  ASSERT_TRUE(f.store->DeletePreset(f.ctx, two->id).has_value());
  EXPECT_TRUE(base::Is(f.store->DeletePreset(f.ctx, two->id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(f.store->GetPreset(f.ctx, two->id).error(), ErrNotFound));
}

// Takes minutes 0 to 59. Zero padding keeps the text in time order, so at(9) sorts before at(10).
std::string at(int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-03-01T10:%02d:00Z", minute);
  return buf;
}

TEST(SQLiteStoreStartupTest, ListsTenOfEachAndCountsEverySession) {
  StoreFixture f;
  // Twelve workspaces are two more than the startup state returns, and a higher index means a
  // newer one.
  for (int i = 0; i < 12; ++i) {
    std::string ws = "ws_" + std::to_string(i);
    f.AddWorkspace(ws, i == 11 ? "  " : "W" + std::to_string(i), at(i));
  }
  // ws_11 (newest, blank name): three projects, one missing.
  f.AddProject("wsp_1", "ws_11", f.MakeDir("one"));
  f.AddProject("wsp_2", "ws_11", f.MakeDir("two"));
  f.AddProject("wsp_3", "ws_11", (f.dir / "missing").string());
  // 25 sessions, newest in ws_11; five in the oldest workspace ws_0.
  for (int i = 0; i < 25; ++i) {
    // Sessions 0-4 go to ws_0, 5-19 to ws_5 and 20-24 to ws_11, which gives counts of 5, 15 and 5.
    std::string ws = i < 5 ? "ws_0" : (i >= 20 ? "ws_11" : "ws_5");
    f.AddSession("sess_" + std::to_string(100 + i), ws, "", "linked_worktree", at(30 + i));
  }

  auto state = f.store->GetStartupState(f.ctx);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_EQ(state->workspaces.size(), 10u);
  EXPECT_EQ(state->workspaces[0].id, "ws_11");
  // A name of only spaces is shown as "Workspace", here and in the recent sessions below.
  EXPECT_EQ(state->workspaces[0].name, "Workspace");
  EXPECT_EQ(state->workspaces[0].session_count, 5);
  EXPECT_EQ(state->workspaces[0].project_count, 3);
  EXPECT_EQ(state->workspaces[0].missing_project_count, 1);
  EXPECT_TRUE(state->workspaces[0].has_accessible_projects);
  EXPECT_EQ(state->workspaces[1].project_count, 0);
  EXPECT_FALSE(state->workspaces[1].has_accessible_projects);
  // The list runs from ws_11 down to ws_2. The sessions of ws_0 start at minute 30, later than any
  // workspace here, yet they do not lift it into the ten.
  EXPECT_EQ(state->workspaces[9].id, "ws_2");
  auto ws5 = std::find_if(state->workspaces.begin(), state->workspaces.end(),
                          [](const auto& w) { return w.id == "ws_5"; });
  ASSERT_NE(ws5, state->workspaces.end());
  // Fifteen exceeds the ten recent sessions returned, so the count cannot come from that list.
  EXPECT_EQ(ws5->session_count, 15);

  ASSERT_EQ(state->recent_sessions.size(), 10u);
  EXPECT_EQ(state->recent_sessions[0].id, "sess_124");
  EXPECT_EQ(state->recent_sessions[0].workspace_name, "Workspace");
  // Ten ids down from sess_124 end at sess_115: five from ws_11, then five from ws_5.
  EXPECT_EQ(state->recent_sessions[9].id, "sess_115");

  StoreFixture empty;
  auto none = empty.store->GetStartupState(empty.ctx);
  ASSERT_TRUE(none.has_value());
  // Empty lists must be written as [] rather than null or a missing key, with workspaces first.
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(*none)),
            R"({"workspaces":[],"recent_sessions":[]})");
}

TEST(SQLiteStoreStartupTest, AuthorizedStateKeepsToTheUsersWorkspaces) {
  StoreFixture f;
  f.AddAccount("a");
  f.AddWorkspace("ws_a", "A", at(1), "acct_a");
  f.AddMember("ws_a", "acct_a", "user_a");
  // No account and no member, and both it and its session are newer than those of ws_a. A plain
  // newest-first listing would put them on top, so their absence shows the filter working.
  f.AddWorkspace("ws_free", "F", at(2));
  f.AddSession("sess_a", "ws_a", "", "default", at(3));
  f.AddSession("sess_free", "ws_free", "", "default", at(4));
  auto* capable = SQLiteStorePorts(*f.store).authorized_startup;
  // The port is a pointer that may be null, so this stops the test before it is dereferenced.
  ASSERT_NE(capable, nullptr);
  auto state = capable->GetAuthorizedStartupState(f.ctx, "acct_a", "user_a");
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_EQ(state->workspaces.size(), 1u);
  EXPECT_EQ(state->workspaces[0].session_count, 1);
  ASSERT_EQ(state->recent_sessions.size(), 1u);
  EXPECT_EQ(state->recent_sessions[0].workspace_name, "A");
}

}  // namespace
}  // namespace velmora::api
