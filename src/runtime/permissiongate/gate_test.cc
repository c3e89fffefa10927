/*
 * Exercises the gate through its public methods, mostly on a clock the tests move by hand, so
 * retention and timestamps are checked without waiting. Each test builds its own gate, and entries
 * do not carry over between them. The last test uses real threads to check that racing resolves
 * close an entry once.
 */
#include "runtime/permissiongate/gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::permissiongate {
namespace {

// A complete scope in which the turn id alone varies, so a test can cause a mismatch by changing
// one value.
runtimescope::ExecutionScope Scope(std::string turn = "t1") {
  return {.account_id = "a",
          .workspace_id = "w",
          .root_chat_id = "c",
          .chat_id = "c",
          .turn_id = std::move(turn),
          .provider_type = "acp",
          .provider_name = "claude",
          .acp_session_id = "s1"};
}

struct ManualClock {
  TimePoint now = std::chrono::system_clock::from_time_t(1'700'000'000);
  Clock fn() {
    // The function holds a pointer to this object, so the clock must outlive the gate. Declaring
    // it before the gate ensures that, and later changes to now are seen by the gate.
    return [this] { return now; };
  }
};

TEST(GateTest, ResolveRefusalsLeaveTheEntryAsItWas) {
  ManualClock clock;
  Gate gate(clock.fn());
  const std::string id = gate.Open(" t1:call ", Scope());
  EXPECT_EQ(id, "t1:call");

  auto unknown = gate.Resolve("nope", "allow", "r", Scope());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "permission gate: request not found");

  auto other_turn = gate.Resolve(id, "allow", "r", Scope("t2"));
  ASSERT_FALSE(other_turn);
  EXPECT_EQ(other_turn.error().message(), "permission gate: execution scope mismatch");
  // The two refusals above must leave the entry open, or the valid resolve below would fail.
  EXPECT_EQ(gate.Lookup(id)->status, "pending");

  // The agent session id is not compared, and blanks around ids do not count.
  auto scope = Scope(" t1 ");
  scope.acp_session_id = "another";
  scope.account_id = " a ";
  clock.now += std::chrono::seconds(3);
  ASSERT_TRUE(gate.Resolve(" t1:call", "allow", "permission_option_allow", scope));
  Entry e = *gate.Lookup(id);
  EXPECT_EQ(e.status, "resolved");
  EXPECT_EQ(e.decision.outcome, "allow");
  EXPECT_EQ(e.decision.reason, "permission_option_allow");
  // Equal to the moved time, which shows the stamp is taken at closing rather than at opening.
  EXPECT_EQ(e.closed_at, clock.now);

  // The scope matches here, so the refusal can come from nothing but the closed status.
  auto again = gate.Resolve(id, "deny", "r", Scope());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "permission gate: request already closed");
  gate.Close(id, "cancelled", "late");
  EXPECT_EQ(gate.Lookup(id)->status, "resolved");
  EXPECT_EQ(gate.Lookup(id)->decision.reason, "permission_option_allow");
}

TEST(GateTest, StatusFollowsOutcome) {
  struct Case {
    const char* outcome;
    const char* status;
  } cases[] = {{"expired", "expired"}, {"cancelled", "cancelled"}, {"deny", "resolved"},
               {"allow", "resolved"},  {"whatever", "resolved"},   {"Expired", "resolved"}};
  Gate gate;
  for (const auto& c : cases) {
    // The outcome doubles as the id. Ids keep their case, so "expired" and "Expired" are separate
    // entries.
    const std::string id = gate.Open(c.outcome, Scope());
    gate.Close(id, c.outcome, "x");
    EXPECT_EQ(gate.Lookup(id)->status, c.status) << c.outcome;
  }
}

TEST(GateTest, BlankIdsAreGeneratedAndReopeningStartsOver) {
  ManualClock clock;
  Gate gate(clock.fn());
  const std::string id = gate.Open("  ", Scope());
  // The clock's 1,700,000,000 seconds, written as nanoseconds, add nine zeros.
  EXPECT_EQ(id, "permission_gate_1700000000000000000");
  ASSERT_TRUE(gate.Lookup(id).has_value());
  EXPECT_EQ(gate.Lookup(id)->status, "pending");
  EXPECT_EQ(gate.Lookup(id)->decision.outcome, "ask");

  gate.Close(id, "cancelled", "gone");
  clock.now += std::chrono::seconds(1);
  // The generated id is passed back in as an ordinary one. Reopening must replace the scope and
  // opening time and clear closed_at, or the new entry would still count as closed.
  EXPECT_EQ(gate.Open(id, Scope("t9")), id);
  Entry e = *gate.Lookup(id);
  EXPECT_EQ(e.status, "pending");
  EXPECT_EQ(e.scope.turn_id, "t9");
  EXPECT_EQ(e.opened_at, clock.now);
  EXPECT_FALSE(e.closed_at.has_value());
}

TEST(GateTest, ClosedEntriesAreForgottenAfterTenMinutes) {
  ManualClock clock;
  Gate gate(clock.fn());
  const std::string closed = gate.Open("closed", Scope());
  const std::string waiting = gate.Open("waiting", Scope());
  gate.Close(closed, "cancelled", "x");
  // One second short of the limit, so both entries are still held. The next step lands exactly on
  // it and drops the closed one.
  clock.now += kClosedEntryRetention - std::chrono::seconds(1);
  EXPECT_EQ(gate.Size(), 2u);
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(gate.Size(), 1u);
  auto r = gate.Resolve(closed, "allow", "r", Scope());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "permission gate: request not found");
  // A request still waiting is kept however long it waits.
  clock.now += std::chrono::hours(5);
  EXPECT_TRUE(gate.Resolve(waiting, "allow", "r", Scope()));
}

TEST(GateTest, ConcurrentResolvesCloseOnce) {
  Gate gate;
  const std::string id = gate.Open("race", Scope());
  // Atomic because eight threads may add to it at the same time.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (gate.Resolve(id, "allow", "r", Scope())) ++ok;
    });
  }
  // Joining first makes sure every attempt has finished before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
}

}  // namespace
}  // namespace velmora::permissiongate
