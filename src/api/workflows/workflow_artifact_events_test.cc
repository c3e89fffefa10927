// The artifact change hook over the real SQLite workflow store and a real
// workspace event hub: what each change publishes, and what a change whose
// instance is gone leaves behind.
#include "api/workflows/workflow_artifact_events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/store/sqlite/workspace_store_testing.h"
#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "workflows/store_testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

struct Bound {
  testing::StoreFixture f;
  std::shared_ptr<workflows::ArtifactStore> wf =
      SQLiteStorePorts(*f.store).workflows->WorkflowArtifactStore();
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub({});
  std::shared_ptr<log::testing::CaptureHandler> logs =
      std::make_shared<log::testing::CaptureHandler>();
  workflows::WorkflowInstance inst;

  Bound() {
    f.AddAccount("a");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    EXPECT_TRUE(wf->RegisterWorkflow(f.ctx, workflows::testing::TestWorkflow(), "builtin"));
    inst = *wf->CreateInstance(f.ctx, "wf-test", "ws_1");
    BindWorkflowArtifactEventsToWorkspaceStream(log::Logger(logs), wf, hub);
  }
  workflows::Artifact Create(const std::string& title) {
    workflows::CreateArtifactParams p{.artifact_type = "a", .title = title};
    p.data = R"({"target_scope":"workspace"})";
    auto a = wf->CreateArtifact(f.ctx, inst.id, p);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : workflows::Artifact{};
  }
  // The artifact events of ws_1 once `n` have been published.
  std::vector<Json> Events(size_t n) {
    std::vector<Json> out;
    base::testing::Eventually([&] {
      out.clear();
      auto sub = hub->Attach("ws_1", 0, hub->StreamEpoch());
      if (!sub) return false;
      for (const auto& ev : (*sub)->replay) {
        out.push_back(Json{{"type", ev->type}, {"data", *base::ParseJSON(ev->data)}});
      }
      (*sub)->Detach();
      return out.size() >= n;
    });
    return out;
  }
};

TEST(WorkflowArtifactEvents, EachChangeOnItsWorkspace) {
  Bound b;
  auto a = b.Create("First");
  ASSERT_TRUE(b.wf->UpdateArtifact(b.f.ctx, a.id, {.title = "Second"}));
  ASSERT_TRUE(b.wf->DeleteArtifact(b.f.ctx, a.id));
  auto events = b.Events(3);
  ASSERT_EQ(events.size(), 3u);
  std::map<std::string, Json> by_type;
  for (auto& e : events) by_type[e["type"]] = e["data"];
  EXPECT_EQ(base::DumpJSON(by_type["artifact_created"]),
            base::DumpJSON(Json{{"artifact_id", a.id},
                                {"artifact_type", "a"},
                                {"instance_id", b.inst.id},
                                {"title", "First"}}));
  EXPECT_EQ(by_type["artifact_updated"]["changed_fields"], Json{"title"});
  EXPECT_EQ(by_type["artifact_updated"]["title"], "Second");
  EXPECT_FALSE(by_type["artifact_deleted"].contains("title"));
  EXPECT_EQ(by_type["artifact_deleted"]["artifact_id"], a.id);
  EXPECT_TRUE(b.logs->Records().empty());
}

TEST(WorkflowArtifactEvents, InstanceGoneWarnsAndPublishesNothing) {
  Bound b;
  auto a = b.Create("First");
  ASSERT_EQ(b.Events(1).size(), 1u);
  ASSERT_TRUE(b.wf->DeactivateInstance(b.f.ctx, b.inst.id));
  ASSERT_TRUE(b.wf->UpdateArtifact(b.f.ctx, a.id, {.title = "Late"}));
  ASSERT_TRUE(base::testing::Eventually([&] { return !b.logs->Records().empty(); }));
  auto rec = b.logs->Records().front();
  EXPECT_EQ(rec.level, log::Level::kWarn);
  EXPECT_EQ(rec.message, "resolve workflow instance for artifact event");
  std::vector<std::string> keys;
  for (const auto& attr : rec.attrs) keys.push_back(attr.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"artifact_id", "artifact_type", "event_type", "error"}));
  EXPECT_EQ(log::testing::Attr(rec, "artifact_id")->string(), a.id);
  EXPECT_EQ(log::testing::Attr(rec, "event_type")->string(), "artifact_updated");
  EXPECT_EQ(b.Events(1).size(), 1u);

  // Without a store or a hub nothing is bound and nothing breaks.
  BindWorkflowArtifactEventsToWorkspaceStream(log::Logger(), nullptr, b.hub);
  BindWorkflowArtifactEventsToWorkspaceStream(log::Logger(), b.wf, nullptr);
}

// Holds each record's writer until opened: a delivery stopped in its
// warning.
class GateHandler : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  base::Status Handle(const log::Record&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return base::Ok();
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// The hook never owns the store: when the last owner lets go while an event
// is being delivered, the store is destroyed by that owner, after the
// delivery, and never by its own worker (which could not join itself and
// stopped the process).
TEST(WorkflowArtifactEvents, StoreReleasedWhileAnEventIsDelivered) {
  testing::StoreFixture f;
  f.AddAccount("a");
  f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
  auto wf = SQLiteStorePorts(*f.store).workflows->WorkflowArtifactStore();
  ASSERT_TRUE(wf->RegisterWorkflow(f.ctx, workflows::testing::TestWorkflow(), "builtin"));
  auto inst = wf->CreateInstance(f.ctx, "wf-test", "ws_1");
  ASSERT_TRUE(inst);
  workflows::CreateArtifactParams p{.artifact_type = "a", .title = "T"};
  p.data = R"({"target_scope":"workspace"})";
  auto a = wf->CreateArtifact(f.ctx, inst->id, p);
  ASSERT_TRUE(a);
  ASSERT_TRUE(wf->DeactivateInstance(f.ctx, inst->id));  // the hook will warn, and wait there
  auto gate = std::make_shared<GateHandler>();
  BindWorkflowArtifactEventsToWorkspaceStream(log::Logger(gate), wf, NewWorkspaceEventHub({}));
  ASSERT_TRUE(wf->UpdateArtifact(f.ctx, a->id, {.title = "Late"}));
  ASSERT_TRUE(gate->WaitEntered());

  std::weak_ptr<workflows::ArtifactStore> watch = wf;
  std::thread::id destroyed_on;
  std::thread owner([&, store = std::move(wf)]() mutable {
    store.reset();  // waits for the delivery under way
    destroyed_on = std::this_thread::get_id();
  });
  const std::thread::id owner_id = owner.get_id();
  EXPECT_TRUE(base::testing::Eventually([&] { return watch.expired(); }))
      << "the delivery holds the store";
  gate->Open();
  owner.join();
  EXPECT_EQ(destroyed_on, owner_id);
}

}  // namespace
}  // namespace velmora::api
