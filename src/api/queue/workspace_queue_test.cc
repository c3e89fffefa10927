#include "api/queue/workspace_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "base/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using ojson = nlohmann::ordered_json;

base::Context QueueAs(const std::string& tag) {
  return WithRequestIdentity(
      base::Context::Background(),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = "acct_" + tag,
                                                              .user_id = "user_" + tag,
                                                              .auth_mode = "server_session",
                                                              .server_installation_id = "srv_1"}));
}

// The turn pipeline's side for the queue: turns live in a real turn
// manager; the test ends them.
struct ManagerRuntime : QueueTurnRuntime {
  ChatTurnManager turns;
  std::mutex mu;
  std::vector<QueueReplyRequest> requests;
  std::vector<std::string> turn_ids;

  base::Result<std::shared_ptr<ChatTurn>> StartTurn(const base::Context&,
                                                    const QueueReplyRequest& r) override {
    auto t = turns.StartTurn(r.chat_id, "ws_1", "llm", "fake");
    if (!t) return t;
    std::lock_guard lock(mu);
    requests.push_back(r);
    turn_ids.push_back((*t)->id);
    return t;
  }
  base::Result<ChatTurnSubscription> AttachTurn(const std::string& chat_id,
                                                const std::string& turn_id,
                                                int64_t after) override {
    return turns.Attach(chat_id, turn_id, after);
  }
  size_t Started() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  QueueReplyRequest Request(size_t i) {
    std::lock_guard lock(mu);
    return requests.at(i);
  }
  // Ends the i-th started turn with the given terminal event.
  void End(size_t i, const std::string& type, ojson data = ojson::object()) {
    std::string id;
    {
      std::lock_guard lock(mu);
      id = turn_ids.at(i);
    }
    ASSERT_TRUE(turns.PublishEvent(id, type, data));
    if (type == "cancelled") {
      (void)turns.CancelTurn(id, "");
    } else {
      ASSERT_TRUE(turns.CompleteTurn(id));
    }
  }
};

struct Published {
  std::string type;
  Json data;
};

// A queue over chats chat_a and chat_b of ws_1 (chat_x is of ws_2) and the
// recording publisher. On the manual clock time moves only when a test moves
// it, so a busy retry waits until the test lets it pass; a dispatching queue
// on the system clock retries after 1 ms.
struct QueueSetup {
  bool auto_dispatch = true;
  bool manual_clock = false;
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(1);
  size_t max_items = 0;
};

struct Queue {
  std::shared_ptr<ManagerRuntime> runtime = std::make_shared<ManagerRuntime>();
  std::mutex mu;
  std::vector<Published> events;
  base::TimePoint clock = base::ParseTimeText("2026-02-01T08:00:00Z").value();
  std::string mode = "all";
  std::shared_ptr<WorkspaceQueueManager> q;

  explicit Queue(QueueSetup setup = {}) {
    q = NewWorkspaceQueueManager(
        {.resolve_chat_workspace = [](const base::Context&,
                                      const std::string& chat) -> base::Result<std::string> {
           if (chat == "chat_a" || chat == "chat_b") return std::string("ws_1");
           if (chat == "chat_x") return std::string("ws_2");
           if (chat == "chat_broken") return base::Fail(base::Error::New("database is locked"));
           return base::Fail(ErrNotFound);
         },
         .runtime = runtime,
         .publish_event =
             [this](const std::string&, const std::string& type, const ojson& data) {
               std::lock_guard lock(mu);
               events.push_back({type, Json::parse(data.dump())});
               return base::Ok();
             },
         .now = !setup.manual_clock ? std::function<base::TimePoint()>() : [this] {
           std::lock_guard lock(mu);
           return clock;
         },
         .retry_delay = setup.retry_delay,
         .auto_dispatch = setup.auto_dispatch,
         .consumption_mode = [this] {
           std::lock_guard lock(mu);
           return mode;
         },
         .max_items_per_workspace = setup.max_items});
  }
  ~Queue() {
    runtime->turns.Close();
    q->Close();
  }
  WorkspaceQueueItem Add(const std::string& chat, const std::string& prompt,
                         const std::string& who = "a", std::vector<AttachmentInput> att = {},
                         const std::string& agent_run = "") {
    auto item = q->Enqueue(QueueAs(who), "ws_1", "",
                           {.chat_id = chat,
                            .prompt = prompt,
                            .agent_run_id = agent_run,
                            .attachments = std::move(att)});
    EXPECT_TRUE(item) << item.error().message();
    return *item;
  }
  std::string Status(const std::string& id) {
    for (const auto& item : q->List("ws_1")) {
      if (item.id == id) return item.status;
    }
    return "gone";
  }
  bool WaitStarted(size_t n) {
    return base::testing::Eventually([&] { return runtime->Started() >= n; });
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    clock += std::chrono::duration_cast<base::TimePoint::duration>(d);
  }
  bool WaitReason(const std::string& id, const std::string& reason) {
    return base::testing::Eventually([&] {
      auto r = Reasons(id);
      return std::find(r.begin(), r.end(), reason) != r.end();
    });
  }
  bool WaitStatus(const std::string& id, const std::string& status) {
    return base::testing::Eventually([&] { return Status(id) == status; });
  }
  size_t Mark() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // Two busy deferrals after `mark`: the second one's claim began after
  // everything before `mark`, so the next claim sees the queue as it is now.
  bool WaitTwoDeferralsAfter(size_t mark) {
    return base::testing::Eventually([&] {
      std::lock_guard lock(mu);
      int n = 0;
      for (size_t i = mark; i < events.size(); ++i) {
        n += events[i].type == "queue_item_updated" &&
             events[i].data.value("reason", "") == "dispatch_deferred";
      }
      return n >= 2;
    });
  }
  std::vector<std::string> Reasons(const std::string& item_id) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type == "queue_item_updated" && e.data["item"]["id"] == item_id) {
        out.push_back(e.data.value("reason", ""));
      }
    }
    return out;
  }
};

const AttachmentInput kAttachment{
    .artifact_id = "att_1", .name = "x.png", .mime_type = "image/png", .data = "aGk="};

TEST(WorkspaceQueueTest, ConsecutiveItemsOfOneCallerRunAsOneTurn) {
  Queue x;
  // Keeps the chat busy at first.
  ASSERT_TRUE(x.runtime->turns.StartTurn("chat_a", "ws_1", "llm", "fake"));
  auto a = x.Add("chat_a", " first ");
  auto other = x.Add("chat_b", "other chat");
  auto b = x.Add("chat_a", "second");
  auto c = x.Add("chat_a", "third");
  // chat_b runs at once; chat_a's batch waits for the busy chat.
  ASSERT_TRUE(x.WaitStarted(1));
  EXPECT_EQ(x.runtime->Request(0).chat_id, "chat_b");
  ASSERT_TRUE(x.WaitTwoDeferralsAfter(x.Mark()));
  // The direct turn ends: the three items run as one turn.
  auto active = x.runtime->turns.GetActiveTurn("chat_a");
  ASSERT_TRUE(active.active);
  ASSERT_TRUE(x.runtime->turns.CompleteTurn(active.turn_id));
  ASSERT_TRUE(x.WaitStarted(2));
  QueueReplyRequest r = x.runtime->Request(1);
  EXPECT_EQ(r.chat_id, "chat_a");
  EXPECT_EQ(r.prompt, "first\n\nsecond\n\nthird");
  EXPECT_TRUE(r.provider.empty());
  EXPECT_TRUE(r.model.empty());
  for (const auto& id : {a.id, b.id, c.id}) EXPECT_EQ(x.Status(id), "running");
  x.runtime->End(1, "message_complete");
  for (const auto& id : {a.id, b.id, c.id}) {
    ASSERT_TRUE(x.WaitStatus(id, "completed")) << id;
  }
  for (const auto& item : x.q->List("ws_1")) {
    if (item.id == a.id) {
      EXPECT_EQ(item.progress, 100);
      EXPECT_TRUE(item.completed_at);
      Json j = ojson(item);
      EXPECT_EQ(j["progress"], 100);
      EXPECT_EQ(j["status"], "completed");
    }
  }
  // The stored status changes before its event goes out.
  ASSERT_TRUE(x.WaitReason(a.id, "dispatch_completed"));
  auto reasons = x.Reasons(a.id);
  EXPECT_EQ(reasons.front(), "dispatch_started");
  EXPECT_EQ(reasons.back(), "dispatch_completed");
  x.runtime->End(0, "message_complete");
  EXPECT_TRUE(x.WaitStatus(other.id, "completed"));
}

TEST(WorkspaceQueueTest, ItemsQueuedBehindADeferredHeadJoinItsNextClaim) {
  // The retry wait is an hour of the manual clock: the deferred head is
  // claimed again exactly when the test moves the clock past it.
  Queue x({.manual_clock = true, .retry_delay = std::chrono::hours(1)});
  auto hold = x.runtime->turns.StartTurn("chat_a", "ws_1", "llm", "fake");
  ASSERT_TRUE(hold);
  auto a = x.Add("chat_a", "first");
  ASSERT_TRUE(x.WaitReason(a.id, "dispatch_deferred"));
  EXPECT_EQ(x.Status(a.id), "pending");
  auto b = x.Add("chat_a", "second");
  auto other = x.Add("chat_b", "other chat");
  auto c = x.Add("chat_a", "third");
  // The chat is free now, but its head still waits out the retry: the
  // other chat runs, nothing of chat_a runs ahead of the head.
  ASSERT_TRUE(x.runtime->turns.CompleteTurn((*hold)->id));
  ASSERT_TRUE(x.WaitStarted(1));
  EXPECT_EQ(x.runtime->Request(0).chat_id, "chat_b");
  for (const auto& id : {a.id, b.id, c.id}) EXPECT_EQ(x.Status(id), "pending") << id;
  // The wait passes; the next pass (here one an enqueue starts) takes the
  // head and everything queued behind it as one turn.
  x.Advance(std::chrono::hours(1));
  auto more = x.Add("chat_b", "more");
  ASSERT_TRUE(x.WaitStarted(2));
  EXPECT_EQ(x.runtime->Request(1).chat_id, "chat_a");
  EXPECT_EQ(x.runtime->Request(1).prompt, "first\n\nsecond\n\nthird");
  x.runtime->End(1, "message_complete");
  for (const auto& id : {a.id, b.id, c.id}) {
    ASSERT_TRUE(x.WaitStatus(id, "completed")) << id;
  }
  for (const auto& item : x.q->List("ws_1")) {
    if (item.chat_id == "chat_a") {
      EXPECT_EQ(item.progress, 100) << item.id;
    }
  }
  // The item's event follows its stored move.
  ASSERT_TRUE(x.WaitReason(a.id, "dispatch_completed"));
  EXPECT_EQ(x.Reasons(a.id).back(), "dispatch_completed");
  x.runtime->End(0, "message_complete");
  ASSERT_TRUE(x.WaitStarted(3));
  EXPECT_EQ(x.runtime->Request(2).prompt, "more");
  x.runtime->End(2, "message_complete");
  EXPECT_TRUE(x.WaitStatus(more.id, "completed"));
  EXPECT_EQ(x.Status(other.id), "completed");
}

TEST(WorkspaceQueueTest, BatchesSplitOnAttachmentsCallersAgentRunsAndMode) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<std::pair<std::string, bool>> items;  // (caller, has attachment)
    std::vector<std::string> agent_runs;
    std::vector<std::string> prompts;  // one per turn, in order
  };
  const Case cases[] = {
      {"A, B with attachment, C",
       "all",
       {{"a", false}, {"a", true}, {"a", false}},
       {"", "", ""},
       {"p0", "p1", "p2"}},
      {"two callers never share",
       "all",
       {{"a", false}, {"b", false}, {"b", false}},
       {"", "", ""},
       {"p0", "p1\n\np2"}},
      {"agent runs never share",
       "all",
       {{"a", false}, {"a", false}, {"a", false}},
       {"run_1", "run_1", "run_2"},
       {"p0\n\np1", "p2"}},
      {"one at a time",
       "one_at_a_time",
       {{"a", false}, {"a", false}, {"a", false}},
       {"", "", ""},
       {"p0", "p1", "p2"}},
  };
  for (const Case& c : cases) {
    Queue x;
    x.mode = c.mode;
    // Hold the chat busy while everything is queued, so batching sees all.
    auto hold = x.runtime->turns.StartTurn("chat_a", "ws_1", "llm", "fake");
    ASSERT_TRUE(hold);
    for (size_t i = 0; i < c.items.size(); ++i) {
      std::vector<AttachmentInput> att;
      if (c.items[i].second) att.push_back(kAttachment);
      x.Add("chat_a", "p" + std::to_string(i), c.items[i].first, att, c.agent_runs[i]);
    }
    ASSERT_TRUE(x.WaitTwoDeferralsAfter(x.Mark()));
    ASSERT_TRUE(x.runtime->turns.CompleteTurn((*hold)->id));
    for (size_t t = 0; t < c.prompts.size(); ++t) {
      ASSERT_TRUE(x.WaitStarted(t + 1)) << c.name << " turn " << t;
      QueueReplyRequest r = x.runtime->Request(t);
      EXPECT_EQ(r.prompt, c.prompts[t]) << c.name << " turn " << t;
      if (c.name == "A, B with attachment, C" && t == 1) {
        ASSERT_EQ(r.attachments.size(), 1u);
        EXPECT_EQ(r.attachments[0].artifact_id, "att_1");
        EXPECT_FALSE(r.attachments[0].data) << "inline data is never kept";
      }
      x.runtime->End(t, "message_complete");
    }
    for (const auto& item : x.q->List("ws_1")) {
      EXPECT_TRUE(x.WaitStatus(item.id, "completed")) << c.name;
    }
    EXPECT_EQ(x.runtime->Started(), c.prompts.size()) << c.name;
  }
}

TEST(WorkspaceQueueTest, TerminalEventsDecideTheOutcome) {
  struct Case {
    std::string type;
    ojson data;
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"message_complete", ojson::object(), "completed", ""},
      {"error", ojson{{"message", " model failed "}}, "failed", "model failed"},
      {"cancelled", ojson::object(), "failed", "turn cancelled"},
      {"cancelled", ojson{{"reason", "stopped by user"}}, "failed", "stopped by user"},
  };
  for (const Case& c : cases) {
    Queue x;
    auto item = x.Add("chat_a", "go");
    ASSERT_TRUE(x.WaitStarted(1));
    x.runtime->End(0, c.type, c.data);
    ASSERT_TRUE(x.WaitStatus(item.id, c.status)) << c.type;
    auto listed = x.q->List("ws_1");
    EXPECT_EQ(listed[0].error, c.error) << c.type;
    EXPECT_EQ(listed[0].progress, c.status == "completed" ? 100 : 0);
  }
  // A turn that ends without a terminal event fails with the stream reason.
  Queue x;
  auto item = x.Add("chat_a", "go");
  ASSERT_TRUE(x.WaitStarted(1));
  std::string turn_id;
  {
    std::lock_guard lock(x.runtime->mu);
    turn_id = x.runtime->turn_ids.at(0);
  }
  ASSERT_TRUE(x.runtime->turns.CompleteTurn(turn_id));
  ASSERT_TRUE(x.WaitStatus(item.id, "failed"));
  EXPECT_EQ(x.q->List("ws_1")[0].error, "turn stream closed before terminal event (stream_closed)");
}

TEST(WorkspaceQueueTest, EnqueueValidationAndIdempotencyWindow) {
  Queue x({.auto_dispatch = false, .manual_clock = true});
  struct Case {
    std::string workspace;
    WorkspaceQueueCreateItemRequest req;
    const base::Error* want;
  };
  const Case cases[] = {
      {" ", {.chat_id = "chat_a", .prompt = "p"}, &ErrQueueWorkspaceIDRequired},
      {"ws_1", {.chat_id = " ", .prompt = "p"}, &ErrQueueChatIDRequired},
      {"ws_1", {.chat_id = "chat_a", .prompt = " \n"}, &ErrQueuePromptRequired},
      {"ws_1", {.chat_id = "chat_a", .prompt = "p", .kind = "note"}, &ErrQueueItemKindInvalid},
      {"ws_1", {.chat_id = "chat_x", .prompt = "p"}, &ErrQueueChatWorkspaceMismatch},
      {"ws_1", {.chat_id = "chat_missing", .prompt = "p"}, &ErrQueueResolverFailed},
      {"ws_1",
       {.chat_id = "chat_a", .prompt = "p", .agent_run_id = " run"},
       &ErrQueueAgentRunInvalid},
      {"ws_1",
       {.chat_id = "chat_a", .prompt = std::string(kMaxQueuePromptBytes + 1, 'p')},
       &ErrQueuePromptTooLarge},
  };
  for (const Case& c : cases) {
    auto r = x.q->Enqueue(QueueAs("a"), c.workspace, "", c.req);
    ASSERT_FALSE(r) << c.want->message();
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
  }
  auto missing = x.q->Enqueue(QueueAs("a"), "ws_1", "", {.chat_id = "chat_missing", .prompt = "p"});
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  auto broken = x.q->Enqueue(QueueAs("a"), "ws_1", "", {.chat_id = "chat_broken", .prompt = "p"});
  EXPECT_TRUE(base::Is(broken.error(), ErrQueueResolverFailed));
  EXPECT_FALSE(base::Is(broken.error(), ErrNotFound));
  EXPECT_EQ(broken.error().message(), "queue workspace resolver failed: database is locked");
  EXPECT_TRUE(x.q->List("ws_1").empty());

  const WorkspaceQueueCreateItemRequest req{.chat_id = "chat_a", .prompt = "p"};
  auto first = x.q->Enqueue(QueueAs("a"), "ws_1", "k1", req);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "message");
  auto again = x.q->Enqueue(QueueAs("a"), "ws_1", " k1 ", req);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  x.clock += std::chrono::minutes(15);
  EXPECT_EQ(x.q->Enqueue(QueueAs("a"), "ws_1", "k1", req)->id, first->id);
  x.clock += std::chrono::seconds(1);
  auto later = x.q->Enqueue(QueueAs("a"), "ws_1", "k1", req);
  EXPECT_NE(later->id, first->id);
  ASSERT_TRUE(x.q->Remove(QueueAs("a"), "ws_1", later->id));
  EXPECT_NE(x.q->Enqueue(QueueAs("a"), "ws_1", "k1", req)->id, later->id);
  size_t added = 0;
  for (const auto& e : x.events) added += e.type == "queue_item_added";
  EXPECT_EQ(added, 3u);
}

// The cap counts a workspace's items: a full workspace refuses new ones
// (an idempotent repeat still finds its item), others are unaffected, and a
// removal makes room again.
TEST(WorkspaceQueueTest, AFullWorkspaceRefusesNewItemsUntilOneLeaves) {
  Queue x({.auto_dispatch = false, .max_items = 2});
  const WorkspaceQueueCreateItemRequest req{.chat_id = "chat_a", .prompt = "p"};
  auto first = x.q->Enqueue(QueueAs("a"), "ws_1", "k1", req);
  ASSERT_TRUE(first);
  ASSERT_TRUE(x.q->Enqueue(QueueAs("a"), "ws_1", "", req));
  auto full = x.q->Enqueue(QueueAs("a"), "ws_1", "", req);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrQueueFull)) << full.error().message();
  EXPECT_EQ(x.q->Enqueue(QueueAs("a"), "ws_1", "k1", req)->id, first->id);
  EXPECT_TRUE(x.q->Enqueue(QueueAs("a"), "ws_2", "", {.chat_id = "chat_x", .prompt = "p"}));
  ASSERT_TRUE(x.q->Remove(QueueAs("a"), "ws_1", first->id));
  EXPECT_TRUE(x.q->Enqueue(QueueAs("a"), "ws_1", "", req));
  EXPECT_EQ(x.q->List("ws_1").size(), 2u);
}

TEST(WorkspaceQueueTest, SendNowRetryRemoveAndClear) {
  Queue x;
  auto hold = x.runtime->turns.StartTurn("chat_b", "ws_1", "llm", "fake");
  auto a = x.Add("chat_a", "a");
  ASSERT_TRUE(x.WaitStarted(1));
  auto b = x.Add("chat_b", "b");  // waits behind the busy chat
  auto c = x.Add("chat_b", "c", "other");
  // Send-now of a running item answers it unchanged; retry and remove refuse.
  auto running = x.q->SendNow(QueueAs("a"), "ws_1", a.id, "");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "running");
  EXPECT_TRUE(base::Is(x.q->Retry(QueueAs("a"), "ws_1", a.id).error(), ErrQueueItemRunning));
  EXPECT_TRUE(base::Is(x.q->Remove(QueueAs("a"), "ws_1", a.id).error(), ErrQueueItemRunning));
  EXPECT_TRUE(
      base::Is(x.q->Remove(QueueAs("a"), "ws_1", "queue_nope").error(), ErrQueueItemNotFound));
  EXPECT_TRUE(
      base::Is(x.q->SendNow(QueueAs("a"), "ws_1", " ", "").error(), ErrQueueItemIDRequired));
  // Send-now moves a pending item to the front.
  auto moved = x.q->SendNow(QueueAs("a"), "ws_1", c.id, "s1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(x.q->List("ws_1").front().id, c.id);
  // The pump may already have tried it again (the chat is still busy), so
  // the move is one of its reasons, not always the last.
  EXPECT_THAT(x.Reasons(c.id), ::testing::Contains("send_now"));
  x.runtime->End(0, "error", ojson{{"message", "boom"}});
  ASSERT_TRUE(x.WaitStatus(a.id, "failed"));
  // Retry puts a failed item back in place.
  auto retried = x.q->Retry(QueueAs("a"), "ws_1", a.id);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->error, "");
  ASSERT_TRUE(x.WaitStarted(2));
  x.runtime->End(1, "message_complete");
  ASSERT_TRUE(x.WaitStatus(a.id, "completed"));
  // Send-now of a completed item: pending again, first, and it runs again.
  ASSERT_TRUE(x.q->SendNow(QueueAs("a"), "ws_1", a.id, ""));
  {
    auto r = x.Reasons(a.id);
    EXPECT_NE(std::find(r.begin(), r.end(), "send_now_reset"), r.end());
  }
  EXPECT_EQ(x.q->List("ws_1").front().id, a.id);
  ASSERT_TRUE(x.WaitStarted(3));
  x.runtime->End(2, "message_complete");
  ASSERT_TRUE(x.WaitStatus(a.id, "completed"));
  // chat_b frees up: c (moved first) runs, then b on its own (another caller).
  ASSERT_TRUE(x.WaitTwoDeferralsAfter(x.Mark()));
  ASSERT_TRUE(x.runtime->turns.CompleteTurn((*hold)->id));
  ASSERT_TRUE(x.WaitStarted(4));
  EXPECT_EQ(x.runtime->Request(3).prompt, "c");
  x.runtime->End(3, "message_complete");
  ASSERT_TRUE(x.WaitStarted(5));
  EXPECT_EQ(x.runtime->Request(4).prompt, "b");
  x.runtime->End(4, "error", ojson{{"message", "nope"}});
  ASSERT_TRUE(x.WaitStatus(b.id, "failed"));
  ASSERT_TRUE(x.WaitStatus(c.id, "completed"));
  auto d = x.q->DiagnosticsSnapshot();
  EXPECT_EQ(d.total_count, 3);
  EXPECT_EQ(d.completed_count, 2);
  EXPECT_EQ(d.failed_count, 1);
  // Clear "completed" leaves the failed one; "all" leaves only running ones.
  EXPECT_EQ(x.q->clearByScope("ws_1", "completed"), 2);
  EXPECT_EQ(x.q->List("ws_1").size(), 1u);
  EXPECT_EQ(x.q->clearByScope("ws_1", "nonsense"), 0);
  EXPECT_EQ(x.q->clearByScope("ws_1", "all"), 1);
  EXPECT_TRUE(x.q->List("ws_1").empty());
  EXPECT_EQ(x.q->clearByScope("ws_unknown", "all"), 0);
}

}  // namespace
}  // namespace velmora::api
