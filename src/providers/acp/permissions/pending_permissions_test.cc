/*
 * Checks the registry from both ends: the waiter's one-slot answer queue and the changes its
 * notifier hears. A typical test registers a request, removes it through Resolve, DeleteByChat or
 * Delete, then compares the queue, the returned status and the events. Requests come from one
 * small builder, and a test that inspects a queue keeps its own pointer, so the queue can be read
 * after the registry has let the record go. The last two tests run removals on other threads to
 * pin down single delivery and the order of notices.
 */
#include "providers/acp/permissions/pending_permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "base/log/testing.h"
#include "base/testing.h"

namespace velmora::acp {
namespace {

// The options offered are "allow" and "reject", so any other id given to Resolve is refused. The
// answer queue comes from the struct's own initializer, one fresh queue per request.
std::shared_ptr<PendingPermissionRequest> Request(std::string id, std::string chat) {
  auto r = std::make_shared<PendingPermissionRequest>();
  r->id = std::move(id);
  r->chat_id = std::move(chat);
  r->options = {{"allow", "Allow", "allow_once"}, {"reject", "Reject", "reject_once"}};
  return r;
}

// Every change the notifier heard, as "<kind> <id>".
struct Heard {
  // Guards `events`. The closure from fn() holds `this`, so a Heard must stay in place for as long
  // as a registry may call it.
  std::mutex mu;
  std::vector<std::string> events;
  PendingPermissionChangeNotifier fn() {
    return [this](PendingPermissionChangeKind k, const PendingPermissionRequest& r) {
      std::lock_guard l(mu);
      events.push_back(std::to_string(k) + " " + r.id);
    };
  }
};

// Walks one request through refusal, answer and a late second answer, checking after each step
// that the notifier heard neither too much nor too little.
TEST(PendingPermissionRegistryTest, ResolveDeliversOnceAndRefusesTheRest) {
  PendingPermissionRegistry reg;
  Heard heard;
  reg.SetChangeNotifier(heard.fn());
  auto req = Request("perm_1", "c1");
  reg.Register(req);
  EXPECT_EQ(reg.Get("perm_1"), req);

  // A wrong option must not use the request up: it stays registered, no removal is announced, and
  // the Resolve further down can still succeed.
  auto bad = reg.Resolve("perm_1", "nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid option ID: nope");
  EXPECT_NE(reg.Get("perm_1"), nullptr);
  EXPECT_EQ(heard.events, (std::vector<std::string>{"1 perm_1"}));

  // The waiter, on its own thread, receives the answer.
  std::optional<PermissionOutcomeMsg> received;
  // Resolve may run before or after this thread reaches Receive. The queue has room for one
  // message, so the answer waits there if the thread is late.
  std::thread waiter([&] {
    auto m = req->response_chan->Receive(base::Context::Background());
    if (m) received = *m;
  });
  ASSERT_TRUE(reg.Resolve("perm_1", "allow"));
  waiter.join();
  ASSERT_TRUE(received && received->outcome);
  EXPECT_EQ(*received->outcome, (PermissionOutcome{"selected", "allow"}));
  EXPECT_EQ(heard.events, (std::vector<std::string>{"1 perm_1", "2 perm_1"}));

  // The first Resolve took the record out, so the same call now fails on the id, before any option
  // matters. The Delete after it is silent too, and the event count stays at 2.
  auto twice = reg.Resolve("perm_1", "allow");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "permission request not found: perm_1");
  EXPECT_EQ(heard.events.size(), 2u);
  reg.Delete("perm_1");
  EXPECT_EQ(heard.events.size(), 2u);
}

// The option is valid here, so only the closed queue can make Resolve fail. The request still
// leaves the registry and its removal is still announced, since nobody is left to answer.
TEST(PendingPermissionRegistryTest, ClosedWaiterIsReportedAndRemoved) {
  PendingPermissionRegistry reg;
  Heard heard;
  reg.SetChangeNotifier(heard.fn());
  auto req = Request("perm_1", "c1");
  reg.Register(req);
  req->response_chan->Close();
  auto r = reg.Resolve("perm_1", "allow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "permission request channel closed");
  EXPECT_EQ(reg.Get("perm_1"), nullptr);
  EXPECT_EQ(heard.events, (std::vector<std::string>{"1 perm_1", "2 perm_1"}));
}

// Two requests share chat c1 and one belongs to c2; cancelling c1 must leave the third answerable.
TEST(PendingPermissionRegistryTest, DeleteByChatCancelsOnlyThatChat) {
  PendingPermissionRegistry reg;
  Heard heard;
  reg.SetChangeNotifier(heard.fn());
  auto a = Request("a", "c1"), b = Request("b", "c1"), other = Request("o", "c2");
  reg.Register(a);
  reg.Register(b);
  reg.Register(other);
  EXPECT_EQ(reg.DeleteByChat("c1"), 2u);
  // TryReceive does not block, so this also proves that the cancellation was already in each queue
  // when DeleteByChat returned.
  for (const auto& r : {a, b}) {
    auto m = r->response_chan->TryReceive();
    ASSERT_TRUE(m && m->err);
    EXPECT_EQ(m->err->message(), "permission request cancelled");
  }
  auto late = reg.Resolve("a", "allow");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "permission request not found: a");
  EXPECT_TRUE(reg.Resolve("o", "reject"));
  EXPECT_EQ(reg.DeleteByChat("nobody"), 0u);
  // Three registrations, two cancellations and the answer to "o" make 6. The late Resolve and the
  // unknown chat add nothing.
  ASSERT_EQ(heard.events.size(), 6u);
  // Entries 3 and 4 are the cancellations. They come out of an unordered map, so their relative
  // order is left open.
  EXPECT_THAT(std::vector<std::string>(heard.events.begin() + 3, heard.events.begin() + 5),
              ::testing::UnorderedElementsAre("2 a", "2 b"));
  EXPECT_EQ(heard.events.back(), "2 o");
}

// Six requests lie in three chats: c1 resolves to the wanted workspace, c2 fails, c3 resolves to
// another one. Only the three of c1 may come back.
TEST(PendingPermissionRegistryTest, GetByWorkspaceResolvesEachChatOnce) {
  auto capture = std::make_shared<log::testing::SharedCaptureHandler>();
  PendingPermissionRegistry reg{log::Logger(capture)};
  for (int i = 0; i < 3; ++i) reg.Register(Request("x" + std::to_string(i), "c1"));
  reg.Register(Request("y0", "c2"));
  reg.Register(Request("y1", "c2"));
  reg.Register(Request("z", "c3"));
  std::map<std::string, int> calls;
  ChatWorkspaceResolver resolver = [&](const base::Context&,
                                       const std::string& chat) -> base::Result<std::string> {
    ++calls[chat];
    if (chat == "c2") return base::Fail(base::Error::New("no session"));
    return chat == "c1" ? "ws1" : "ws2";
  };
  auto got = reg.GetByWorkspace(base::Context::Background(), "ws1", resolver);
  EXPECT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_EQ(r->chat_id, "c1");
  EXPECT_EQ(calls, (std::map<std::string, int>{{"c1", 1}, {"c2", 1}, {"c3", 1}}));
  int warnings = 0;
  for (const auto& rec : capture->Records()) {
    if (rec.message == "workspace filter: failed to resolve chat workspace") ++warnings;
  }
  // c2 has two requests but fails once, so a second warning would mean that the failure was not
  // remembered during the call.
  EXPECT_EQ(warnings, 1);

  // Emptied so that the checks below show the resolver is not even asked for a blank workspace.
  calls.clear();
  EXPECT_TRUE(reg.GetByWorkspace(base::Context::Background(), " ", resolver).empty());
  EXPECT_TRUE(reg.GetByWorkspace(base::Context::Background(), "ws1", nullptr).empty());
  EXPECT_TRUE(calls.empty());
}

// Get takes the registry's lock, so a notifier called with that lock held would hang here. The
// recorded values also fix the moment of each notice: after the record is stored, and after it is
// gone.
TEST(PendingPermissionRegistryTest, NotifierMayUseTheRegistry) {
  PendingPermissionRegistry reg;
  std::vector<bool> present;
  reg.SetChangeNotifier([&](PendingPermissionChangeKind, const PendingPermissionRequest& r) {
    present.push_back(reg.Get(r.id) != nullptr);
  });
  reg.Register(Request("p", "c"));
  reg.Delete("p");
  EXPECT_EQ(present, (std::vector<bool>{true, false}));
  // Without a notifier everything works the same.
  reg.SetChangeNotifier(nullptr);
  reg.Register(Request("q", "c"));
  EXPECT_TRUE(reg.Resolve("q", "allow"));
  EXPECT_EQ(present.size(), 2u);
}

// Three removers race for one request, repeated over 50 rounds to vary the interleaving. Whichever
// wins, one removal is heard. The queue ends with one message if Resolve or DeleteByChat won, and
// none if Delete did.
TEST(PendingPermissionRegistryTest, ConcurrentAnswersAndCancelsDeliverOnce) {
  for (int round = 0; round < 50; ++round) {
    PendingPermissionRegistry reg;
    // Atomic because the notifier runs on whichever of the three threads removed the request.
    std::atomic<int> removed{0};
    reg.SetChangeNotifier([&](PendingPermissionChangeKind k, const PendingPermissionRequest&) {
      if (k == kPendingPermissionRemoved) ++removed;
    });
    auto req = Request("p", "c");
    reg.Register(req);
    std::thread t1([&] { (void)reg.Resolve("p", "allow"); });
    std::thread t2([&] { (void)reg.DeleteByChat("c"); });
    std::thread t3([&] { reg.Delete("p"); });
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(removed.load(), 1);
    EXPECT_LE(req->response_chan->Size(), 1u);
  }
}

// A request answered (or removed) while the notifier still takes its
// registration in (the server writes its durable copy then): the waiter
// has its answer at once, and the notifier hears the removal only after the
// registration, so the durable copy is never written after its resolution.
TEST(PendingPermissionRegistryTest, ARemovalDuringTheRegistrationsNoticeIsHeardAfterIt) {
  struct Removal {
    std::string name;
    std::function<void(PendingPermissionRegistry&)> remove;
    bool delivers;  // the waiter gets an answer or an error
  };
  const std::vector<Removal> removals = {
      {"resolve", [](PendingPermissionRegistry& r) { EXPECT_TRUE(r.Resolve("p", "allow")); }, true},
      {"delete (by the waiter)", [](PendingPermissionRegistry& r) { r.Delete("p"); }, false},
      {"delete by chat", [](PendingPermissionRegistry& r) { EXPECT_EQ(r.DeleteByChat("c"), 1u); },
       true},
  };
  for (const auto& [name, remove, delivers] : removals) {
    SCOPED_TRACE(name);
    auto capture = std::make_shared<log::testing::SharedCaptureHandler>();
    PendingPermissionRegistry reg{log::Logger(capture)};
    std::mutex mu;
    std::condition_variable cv;
    // Both flags and `heard` are guarded by `mu`; `registering` tells the test that the notifier
    // is inside the notice, `release` lets it leave.
    bool registering = false, release = false;
    std::vector<std::string> heard;
    reg.SetChangeNotifier([&](PendingPermissionChangeKind k, const PendingPermissionRequest&) {
      std::unique_lock l(mu);
      if (k == kPendingPermissionAdded) {
        heard.push_back("added: begin");
        registering = true;
        cv.notify_all();
        // The wait gives `mu` up, so the test can inspect `heard` and a removal announced too
        // early could record itself instead of blocking.
        cv.wait(l, [&] { return release; });
        heard.push_back("added: end");
      } else {
        heard.push_back("removed");
        cv.notify_all();
      }
    });
    auto req = Request("p", "c");
    std::thread registrar([&] { reg.Register(req); });
    {
      // Without this wait the removal could run before the request is registered and would find
      // nothing to remove.
      std::unique_lock l(mu);
      cv.wait(l, [&] { return registering; });
    }
    std::thread remover([&, &remove = remove] { remove(reg); });
    // The removal has either been heard already (out of order) or waits.
    auto waiting = [&] {
      for (const auto& r : capture->Records()) {
        if (r.message ==
            "pending permission removed while its registration is announced; "
            "waiting") {
          return true;
        }
      }
      return false;
    };
    // Either outcome ends the polling, so a wrong order shows up in the final comparison rather
    // than as a time-out. `heard` cannot be empty here, as "added: begin" went in before
    // `registering` was set.
    ASSERT_TRUE(base::testing::Eventually([&] {
      std::lock_guard l(mu);
      return heard.back() == "removed" || waiting();
    }));
    // The waiter is not kept waiting for the notice.
    EXPECT_EQ(req->response_chan->Size(), delivers ? 1u : 0u);
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    // Both threads must be finished before `heard` is read without the lock.
    registrar.join();
    remover.join();
    EXPECT_EQ(heard, (std::vector<std::string>{"added: begin", "added: end", "removed"}));
    EXPECT_EQ(reg.Size(), 0u);
  }
}

}  // namespace
}  // namespace velmora::acp
