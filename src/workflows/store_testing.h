// Test support for the workflow store: a migrated database file, a store
// with a stepping clock and counting ids, a small workflow built from
// artifact type files, and rows of the neighbouring tables.
//
//   StoreFixture f;                        // store over a fresh database
//   f.Register(TestWorkflow());            // phases p1 p2, types a b c d
//   std::string ws = f.AddWorkspace("ws1");
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/testing.h"
#include "storage/workflows/sqlite_artifact_store.h"
#include "workflows/artifact_type.h"
#include "workflows/status_model.h"

namespace velmora::workflows::testing {

// A clock that moves `step` forward on every reading, from a whole second.
class SteppingClock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step = std::chrono::milliseconds(1))
      : step_(step) {}
  std::chrono::system_clock::time_point operator()() {
    std::lock_guard lock(mu_);
    auto t = next_;
    next_ += step_;
    return t;
  }
  // The time the next reading returns.
  std::chrono::system_clock::time_point Peek() {
    std::lock_guard lock(mu_);
    return next_;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    next_ = t;
  }

 private:
  std::mutex mu_;
  std::chrono::nanoseconds step_;
  std::chrono::system_clock::time_point next_{std::chrono::seconds(1'800'000'000)};
};

struct TypeSpec {
  std::string id;
  std::string phase;
  std::string parent;
  std::string extra;  // more YAML, e.g. an execution block
};

inline constexpr const char* kTestLifecycle =
    "lifecycle:\n"
    "  initial: draft\n"
    "  states:\n"
    "    - {id: draft, label: Draft, actor: system, initial: true}\n"
    "    - {id: ready, label: Ready, actor: human}\n"
    "    - {id: in_progress, label: In progress, actor: agent}\n"
    "    - {id: completed, label: Completed, actor: system, terminal: true}\n";

inline ArtifactSchema TestType(const TypeSpec& spec) {
  std::string yaml = "artifact: {id: " + spec.id + ", name: " + spec.id +
                     " type, phase: " + spec.phase + "}\n" +
                     (spec.parent.empty() ? "" : "parent: " + spec.parent + "\n") +
                     "schema:\n  type: object\n  properties:\n    note: {type: string}\n" +
                     kTestLifecycle + spec.extra;
  auto t = ParseArtifactSchema(yaml);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : ArtifactSchema{};
}

// A workflow with phases p1, p2 and the given types (default a, b<a, c, d<b).
inline WorkflowDefinition TestWorkflow(std::string id = "wf-test",
                                       std::vector<TypeSpec> types = {{"a", "p1", "", ""},
                                                                      {"b", "p1", "a", ""},
                                                                      {"c", "p2", "", ""},
                                                                      {"d", "p2", "b", ""}},
                                       std::vector<std::string> phases = {"p1", "p2"}) {
  WorkflowDefinition def;
  def.id = id;
  def.name = "Test workflow";
  def.version = "1";
  for (const auto& p : phases) def.phases.push_back(PhaseDefinition{p, "Phase " + p, "", ""});
  for (const auto& spec : types) def.artifacts.emplace(spec.id, TestType(spec));
  for (auto& [tid, t] : def.artifacts) {
    for (const auto& [cid, c] : def.artifacts) {
      if (c.parent == tid) t.children.push_back(cid);
    }
  }
  def.relations.allowed = {"depends_on", "related_to"};
  def.statuses.statuses = buildWorkflowStatusModel(def.artifacts);
  def.relation_types = deriveLegacyRelationTypes(def.relations.allowed);
  return def;
}

class StoreFixture {
 public:
  explicit StoreFixture(std::chrono::nanoseconds step = std::chrono::milliseconds(1))
      : clock(step) {
    store = std::make_unique<SQLiteArtifactStore>(
        tdb.db(), tdb.rdb(), [this] { return clock(); },
        [this](std::string_view prefix) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%08d", ++ids);
          return std::string(prefix) + "_" + buf;
        });
  }

  void Register(const WorkflowDefinition& def, const std::string& source = "builtin") {
    auto st = store->RegisterWorkflow(ctx, def, source);
    ASSERT_TRUE(st) << st.error().message();
  }

  void Exec(const std::string& sql, std::initializer_list<storage::Param> params = {}) {
    auto r = tdb.db()->Exec(ctx, sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  int64_t Count(const std::string& sql, std::initializer_list<storage::Param> params = {}) {
    auto st = tdb.rdb()->Query(ctx, sql, params);
    EXPECT_TRUE(st) << sql;
    if (!st) return -1;
    auto row = st->Step();
    return row && *row ? st->Int64(0) : -1;
  }

  std::string Text(const std::string& sql, std::initializer_list<storage::Param> params = {}) {
    auto st = tdb.rdb()->Query(ctx, sql, params);
    if (!st) return "<error>";
    auto row = st->Step();
    return row && *row ? st->Text(0) : "<none>";
  }

  std::string AddWorkspace(const std::string& id) {
    Exec("INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES (?, ?, ?, ?)",
         {id, id, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
    return id;
  }

  // A chat in the session of `workspace`, bound to `instance` when given.
  std::string AddChat(const std::string& id, const std::string& workspace,
                      const std::string& instance = "") {
    // One session per workspace (the schema allows one default session each).
    Exec(
        "INSERT OR IGNORE INTO sessions (id, workspace_id, name, created_at, last_accessed_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {"sess-" + workspace, workspace, "s", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
    Exec(
        "INSERT INTO chats (id, session_id, name, created_at, workflow_instance_id) "
        "VALUES (?, ?, ?, ?, ?)",
        {id, "sess-" + workspace, "c", "2026-01-01T00:00:00Z",
         instance.empty() ? storage::Param(nullptr) : storage::Param(instance)});
    return id;
  }

  WorkflowInstance Instance(const std::string& workflow, const std::string& workspace) {
    auto inst = store->CreateInstance(ctx, workflow, workspace);
    EXPECT_TRUE(inst) << (inst ? "" : inst.error().message());
    return inst ? *inst : WorkflowInstance{};
  }

  Artifact Create(const std::string& instance, const std::string& type, const std::string& title,
                  std::optional<std::string> parent = std::nullopt, int64_t priority = 0) {
    CreateArtifactParams p;
    p.artifact_type = type;
    p.title = title;
    p.parent_id = parent;
    p.priority = priority;
    // A payload without a target scope must name its projects (an empty list will do).
    p.data = R"({"target_workspace_project_ids":[]})";
    auto a = store->CreateArtifact(ctx, instance, p);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : Artifact{};
  }

  base::Context ctx;
  storage::testing::TempDatabase tdb;
  SteppingClock clock;
  std::atomic<int> ids{0};
  std::unique_ptr<SQLiteArtifactStore> store;
};

}  // namespace velmora::workflows::testing
