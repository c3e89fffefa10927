// Test support for the behaviour suite that runs the same cases on every
// store driver: a fresh store per test ("sqlite" on a temp database file,
// "memory"), seeding through the store's own operations, and a small table
// of the ways the drivers differ, so each case says which driver it expects
// to behave how instead of skipping one.
//
//   class MyBehaviourTest : public StoreBehaviourTest {};
//   TEST_P(MyBehaviourTest, CreatesChat) {
//     Workspace ws = Bootstrap(MakeDir("repo"));
//     Session s = DefaultSession(ws);
//     Chat c = NewChat(s.id);
//     if (traits().chat_lists_newest_first) ...
//   }
//   VELMORA_STORE_DRIVERS(MyBehaviourTest);
//
// Thread-safety: the fixture is used from the test thread; the store it
// holds is safe for concurrent use.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/store.h"
#include "base/context.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api::testing {

// How a driver departs from the common behaviour. Every field names the
// non-obvious choice; the values say which driver makes it.
struct DriverTraits {
  std::string driver;
  // ListWorkspaces and ListSessions order most recently accessed first
  // (memory: no fixed order / creation order).
  bool lists_by_recent_access = false;
  // ListChats and ListChatsByWorkspace order by last update, newest first
  // (memory: creation order).
  bool chat_lists_newest_first = false;
  // ListChats with an empty session id lists every active chat (sqlite: none).
  bool empty_session_lists_all_chats = false;
  // Records returned by the create operations carry whole-second times
  // (memory: the held record's full precision).
  bool created_records_whole_seconds = false;
  // AuthorizeWorkspaceAccess with a blank workspace id is not found
  // (sqlite: "workspace access denied").
  bool blank_workspace_access_not_found = false;
  // Every vocabulary entry has colour "slate" (sqlite: derived from the label).
  bool tag_colour_always_slate = false;
  // A refused 13th tag still adds its label to the vocabulary (usage 0).
  bool refused_tag_stays_in_vocabulary = false;
  // The tag answered by a removal carries the removed application's time and
  // source.
  bool removed_tag_carries_application = false;
  // Workspace and chat ids of the tag operations are trimmed.
  bool tag_ids_trimmed = false;
  // The thread tree knows sub-threads (memory: every chat is a lone root and
  // ListRootThreads is empty).
  bool has_thread_topology = false;
  // An empty bootstrap name falls back to the origin folder's name (memory:
  // the resolved name as it comes).
  bool bootstrap_name_from_origin = false;

  // --- chat extras, messages, configuration, presets and forks
  // UpdateChatWorkflowTransport also reaches archived chats (sqlite: not found).
  bool workflow_transport_on_archived_chat = false;
  // One scratch pad per chat, shared by its users (sqlite: one per user).
  bool scratch_pad_shared_by_users = false;
  // UpdateMessage keeps the stored provider type and name when the update's
  // are empty (sqlite: they are written as given).
  bool update_message_keeps_blank_provider = false;
  // The start of the message of a refused part compaction.
  std::string compaction_error_prefix = "compact message parts for storage";
  // GetChatForkCount of a missing or archived chat is not found (sqlite: 0).
  bool fork_count_needs_active_chat = false;
  // An update with an empty enabled-ACP-provider list keeps it set and empty
  // (sqlite: the list becomes unset).
  bool empty_acp_provider_list_kept = false;
  // Attachment artifacts are keyed by chat and artifact id, and one for a
  // missing chat is not found (sqlite: ids are global and a missing chat
  // fails the foreign key).
  bool artifact_ids_per_chat = false;
  // A fault, not a design choice: the SQLite store answers a missing
  // credential with the storage layer's not-found value instead of the
  // store's, so callers testing for the store's miss it. Clear once mended.
  bool credential_misses_give_storage_error = false;
};

inline const DriverTraits& TraitsFor(const std::string& driver) {
  static const DriverTraits sqlite = [] {
    DriverTraits t;
    t.driver = "sqlite";
    t.lists_by_recent_access = true;
    t.chat_lists_newest_first = true;
    t.created_records_whole_seconds = true;
    t.tag_ids_trimmed = true;
    t.has_thread_topology = true;
    t.bootstrap_name_from_origin = true;
    t.credential_misses_give_storage_error = true;
    return t;
  }();
  static const DriverTraits memory = [] {
    DriverTraits t;
    t.driver = "memory";
    t.empty_session_lists_all_chats = true;
    t.blank_workspace_access_not_found = true;
    t.tag_colour_always_slate = true;
    t.refused_tag_stays_in_vocabulary = true;
    t.removed_tag_carries_application = true;
    t.workflow_transport_on_archived_chat = true;
    t.scratch_pad_shared_by_users = true;
    t.update_message_keeps_blank_provider = true;
    t.compaction_error_prefix = "compact message parts for memory store";
    t.fork_count_needs_active_chat = true;
    t.empty_acp_provider_list_kept = true;
    t.artifact_ids_per_chat = true;
    return t;
  }();
  return driver == "memory" ? memory : sqlite;
}

// A fresh store of the test's driver (the test parameter) for every test.
class StoreBehaviourTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      memory_ = std::make_shared<MemoryStore>();
      store_ = memory_;
    } else {
      tdb_ = std::make_unique<storage::testing::TempDatabase>();
      auto s = NewSQLiteStore(tdb_->path());
      ASSERT_TRUE(s.has_value()) << s.error().message();
      sqlite_ = std::shared_ptr<SQLiteStore>(std::move(*s));
      store_ = sqlite_;
    }
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-behaviour-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1)));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Closes the test's store and makes it again with the server's ACP idle
  // time-out default: over the same database on the SQLite driver, a new
  // one on the memory driver.
  api::Store& ReopenWithIdleTimeoutDefault(int64_t seconds) {
    (void)store_->Close();
    if (GetParam() == "memory") {
      memory_ =
          std::make_shared<MemoryStore>(MemoryStoreOptions{.acp_idle_timeout_default = seconds});
      store_ = memory_;
    } else {
      sqlite_.reset();
      auto s = NewSQLiteStore(tdb_->path(), {.acp_idle_timeout_default = seconds});
      EXPECT_TRUE(s.has_value()) << s.error().message();
      sqlite_ = s ? std::shared_ptr<SQLiteStore>(std::move(*s)) : nullptr;
      store_ = sqlite_;
    }
    return *store_;
  }

  api::Store& store() { return *store_; }
  std::shared_ptr<api::Store> shared_store() { return store_; }
  const DriverTraits& traits() const { return TraitsFor(GetParam()); }
  bool IsMemory() const { return GetParam() == "memory"; }
  // The SQLite store, or null on the memory driver.
  SQLiteStore* sqlite() { return sqlite_.get(); }
  // The memory store, or null on the SQLite driver.
  MemoryStore* memory() { return memory_.get(); }
  // The ports of the test's driver, as the composition root builds them.
  StorePorts ports() { return sqlite_ ? SQLiteStorePorts(*sqlite_) : MemoryStorePorts(*memory_); }

  // A directory under the test's temp folder.
  std::string MakeDir(const std::string& name) {
    auto p = dir_ / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // A complete identity of account "acct_<tag>" and user "user_<tag>"; the
  // SQLite driver gets the account and user rows it needs.
  api::RequestIdentity Identity(const std::string& tag = "a") {
    api::RequestIdentity id{.account_id = "acct_" + tag,
                            .user_id = "user_" + tag,
                            .auth_mode = "server_session",
                            .server_installation_id = "inst_" + tag};
    if (sqlite_ && seeded_.insert(tag).second) {
      auto& db = *sqlite_->Database().db();
      const char* now = "2025-03-01T09:00:00Z";
      storage::testing::MustExec(
          db, "INSERT INTO users (id, email, created_at, updated_at) VALUES (?, ?, ?, ?)",
          {id.user_id, tag + "@example.test", now, now});
      storage::testing::MustExec(db,
                                 "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
                                 "VALUES (?, 'acct', 'personal', ?, ?)",
                                 {id.account_id, now, now});
      storage::testing::MustExec(
          db,
          "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
          "VALUES (?, ?, 'owner', ?, ?)",
          {id.account_id, id.user_id, now, now});
    }
    return id;
  }

  // A plan of one folder project at `path` with one default session, as the
  // workspace discovery makes for a plain directory.
  static api::WorkspaceBootstrapPlan FolderPlan(const std::string& path) {
    api::WorkspaceBootstrapSessionPlan session{
        .name = "", .session_kind = "default", .worktree_path = path};
    api::WorkspaceBootstrapPlan plan;
    plan.path = path;
    plan.origin_path = path;
    plan.project_plan.push_back({.name = std::filesystem::path(path).filename().string(),
                                 .path = path,
                                 .kind = "folder",
                                 .source = "opened_path",
                                 .can_terminal = true,
                                 .can_files = true,
                                 .sessions = {session}});
    plan.selections.push_back({.selected_path = path, .project_path = path, .sessions = {session}});
    return plan;
  }

  // A workspace owned by Identity(tag) holding one folder project at `path`
  // with its default session.
  api::Workspace Bootstrap(const std::string& path, const std::string& tag = "a",
                           const std::string& name = "") {
    auto* boot = ports().workspace_bootstrap_plan;
    if (boot == nullptr) {
      ADD_FAILURE() << "driver offers no bootstrap";
      return {};
    }
    auto plan = FolderPlan(path);
    auto identity = Identity(tag);
    api::BootstrapWorkspaceRequest req{.path = path, .name = name};
    auto ws = boot->BootstrapWorkspacePlanForIdentity(ctx, &plan, &identity, req);
    if (!ws) {
      ADD_FAILURE() << "bootstrap: " << ws.error().message();
      return {};
    }
    return *ws;
  }

  // The default session of the workspace's first project.
  api::Session DefaultSession(const api::Workspace& ws) {
    if (ws.workspace_projects.empty()) {
      ADD_FAILURE() << "workspace has no project";
      return {};
    }
    auto s = store_->FindDefaultSession(ctx, ws.id, ws.workspace_projects.front().id);
    if (!s || !*s) {
      ADD_FAILURE() << "no default session";
      return {};
    }
    return **s;
  }

  api::Chat NewChat(const std::string& session_id, const std::string& title = "") {
    auto c = store_->CreateChat(ctx, {.session_id = session_id, .title = title});
    if (!c) {
      ADD_FAILURE() << "create chat: " << c.error().message();
      return {};
    }
    return *c;
  }

  base::Context ctx = base::Context::Background();

 private:
  std::unique_ptr<storage::testing::TempDatabase> tdb_;  // sqlite driver only
  std::shared_ptr<api::Store> store_;
  std::shared_ptr<MemoryStore> memory_;
  std::shared_ptr<SQLiteStore> sqlite_;
  std::filesystem::path dir_;
  std::set<std::string> seeded_;
};

// Runs every TEST_P of the fixture once per driver ("sqlite", "memory").
#define VELMORA_STORE_DRIVERS(Fixture)                         \
  INSTANTIATE_TEST_SUITE_P(                                    \
      Drivers, Fixture, ::testing::Values("sqlite", "memory"), \
      [](const ::testing::TestParamInfo<std::string>& info) { return info.param; })

}  // namespace velmora::api::testing
