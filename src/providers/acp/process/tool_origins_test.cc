#include "providers/acp/process/tool_origins.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::acp {
namespace {

ACPEvent Tool(std::string_view type, std::string id, std::string session = "s") {
  ACPEvent ev;
  ev.type = std::string(type);
  ev.tool_call_id = std::move(id);
  ev.session_id = std::move(session);
  return ev;
}

ACPEvent Call(std::string id) { return Tool(kEventToolCall, std::move(id)); }
ACPEvent ToolUpdate(std::string id) { return Tool(kEventToolUpdate, std::move(id)); }

TEST(ToolOriginTest, CallsBelongToTheTurnThatSawThem) {
  ToolOrigins o;
  ACPEvent a = Call("c1");
  EXPECT_TRUE(o.Observe(a, "turn-A", ""));
  EXPECT_EQ(a.origin_turn_id, "turn-A");
  ACPEvent same = ToolUpdate("c1");
  EXPECT_TRUE(o.Observe(same, "turn-A", ""));
  EXPECT_EQ(same.origin_turn_id, "turn-A");
  ACPEvent later = ToolUpdate("c1");
  EXPECT_FALSE(o.Observe(later, "turn-B", ""));  // dropped under another turn
  ACPEvent unbound = ToolUpdate("c1");
  EXPECT_FALSE(o.Observe(unbound, "", ""));  // an empty turn is a value too

  ACPEvent unknown = ToolUpdate("never-seen");
  EXPECT_TRUE(o.Observe(unknown, "turn-B", ""));
  EXPECT_EQ(unknown.origin_turn_id, "");

  ACPEvent other_session = ToolUpdate("c1");
  other_session.session_id = "s2";
  EXPECT_TRUE(o.Observe(other_session, "turn-B", ""));  // ids are per session

  ACPEvent token;
  token.type = std::string(kEventToken);
  EXPECT_TRUE(o.Observe(token, "turn-B", "x"));

  o.RecordUnattributed("s", "replayed");
  ACPEvent replayed = ToolUpdate("replayed");
  EXPECT_FALSE(o.Observe(replayed, "turn-B", ""));
}

TEST(ToolOriginTest, ParentClaims) {
  ToolOrigins o;
  ACPEvent parent = Call("p");
  ASSERT_TRUE(o.Observe(parent, "T", ""));
  ACPEvent child = Call("c");
  ASSERT_TRUE(o.Observe(child, "T", "p"));
  EXPECT_EQ(child.parent_tool_call_id, "p");
  ACPEvent child_update = ToolUpdate("c");
  ASSERT_TRUE(o.Observe(child_update, "T", ""));
  EXPECT_EQ(child_update.parent_tool_call_id, "p");  // kept once accepted

  ACPEvent self = Call("self");
  ASSERT_TRUE(o.Observe(self, "T", "self"));
  EXPECT_EQ(self.parent_tool_call_id, "");  // a self-claim is ignored

  ACPEvent foreign = Call("f");
  ASSERT_TRUE(o.Observe(foreign, "U", ""));
  ACPEvent claims_foreign = Call("g");
  ASSERT_TRUE(o.Observe(claims_foreign, "T", "f"));
  EXPECT_EQ(claims_foreign.parent_tool_call_id, "");  // a parent of another turn

  ACPEvent no_turn = Call("n");
  ASSERT_TRUE(o.Observe(no_turn, "", "p"));
  EXPECT_EQ(no_turn.parent_tool_call_id, "");
  EXPECT_TRUE(o.TakeCorrections().empty());
}

// A child whose parent is seen later goes out without one; the parent's
// own call then queues a correction for it.
TEST(ToolOriginTest, LateParentGetsACorrectionRightAfterIt) {
  ToolOrigins o;
  ACPEvent child = Call("kid");
  ASSERT_TRUE(o.Observe(child, "T", "late"));
  EXPECT_EQ(child.parent_tool_call_id, "");
  EXPECT_TRUE(o.TakeCorrections().empty());
  ACPEvent parent = Call("late");
  ASSERT_TRUE(o.Observe(parent, "T", ""));
  auto corrections = o.TakeCorrections();
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(corrections[0].type, "tool_update");
  EXPECT_EQ(corrections[0].tool_call_id, "kid");
  EXPECT_EQ(corrections[0].parent_tool_call_id, "late");
  EXPECT_EQ(corrections[0].origin_turn_id, "T");
  EXPECT_EQ(corrections[0].session_id, "s");
  EXPECT_TRUE(o.TakeCorrections().empty());
  ACPEvent kid_update = ToolUpdate("kid");
  ASSERT_TRUE(o.Observe(kid_update, "T", ""));
  EXPECT_EQ(kid_update.parent_tool_call_id, "late");
}

// Children wait for their own parent only: a parent's arrival corrects its
// waiting children of its turn, in call order, and none of another parent,
// of another turn or whose claim moved on to another parent.
TEST(ToolOriginTest, AParentCorrectsOnlyItsOwnWaitingChildren) {
  ToolOrigins o;
  for (const char* kid : {"k2", "k1"}) {
    ACPEvent ev = Call(kid);
    ASSERT_TRUE(o.Observe(ev, "T", "p"));
  }
  ACPEvent moved = Call("moved");
  ASSERT_TRUE(o.Observe(moved, "T", "p"));
  ACPEvent moved_on = ToolUpdate("moved");
  ASSERT_TRUE(o.Observe(moved_on, "T", "q"));  // now waits for q instead
  ACPEvent other = Call("other");
  ASSERT_TRUE(o.Observe(other, "T", "r"));
  ACPEvent foreign = Call("foreign");
  ASSERT_TRUE(o.Observe(foreign, "U", "p"));  // a child of another turn
  ACPEvent elsewhere = Tool(kEventToolCall, "k3", "s2");
  ASSERT_TRUE(o.Observe(elsewhere, "T", "p"));  // the same parent id in another session

  ACPEvent p = Call("p");
  ASSERT_TRUE(o.Observe(p, "T", ""));
  auto corrections = o.TakeCorrections();
  ASSERT_EQ(corrections.size(), 2u);
  EXPECT_EQ(corrections[0].tool_call_id, "k1");
  EXPECT_EQ(corrections[1].tool_call_id, "k2");
  for (const auto& c : corrections) EXPECT_EQ(c.parent_tool_call_id, "p");

  ACPEvent again = Call("p");
  ASSERT_TRUE(o.Observe(again, "T", ""));
  EXPECT_TRUE(o.TakeCorrections().empty()) << "a child is corrected once";

  ACPEvent q = Call("q");
  ASSERT_TRUE(o.Observe(q, "T", ""));
  corrections = o.TakeCorrections();
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(corrections[0].tool_call_id, "moved");
  EXPECT_EQ(corrections[0].parent_tool_call_id, "q");

  ACPEvent p2 = Tool(kEventToolCall, "p", "s2");
  ASSERT_TRUE(o.Observe(p2, "T", ""));
  corrections = o.TakeCorrections();
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(corrections[0].tool_call_id, "k3");
  EXPECT_EQ(corrections[0].session_id, "s2");
}

TEST(ToolOriginTest, ChainsStopAtEightAncestorsAndCycles) {
  ToolOrigins o;
  // c0 <- c1 <- ... <- c9: nine nested claims.
  for (int i = 0; i <= 9; ++i) {
    ACPEvent ev = Call("c" + std::to_string(i));
    ASSERT_TRUE(o.Observe(ev, "T", i == 0 ? "" : "c" + std::to_string(i - 1)));
    if (i <= 8) {
      EXPECT_EQ(ev.parent_tool_call_id, i == 0 ? "" : "c" + std::to_string(i - 1)) << i;
    } else {
      EXPECT_EQ(ev.parent_tool_call_id, "") << "the ninth nested claim goes too deep";
    }
  }
  // A pending claim that would close a cycle is dropped when the parent
  // comes: a waits for b, b claims a.
  ACPEvent a = Call("a");
  ASSERT_TRUE(o.Observe(a, "T", "b"));
  ACPEvent b = Call("b");
  ASSERT_TRUE(o.Observe(b, "T", "a"));
  EXPECT_EQ(b.parent_tool_call_id, "a");
  EXPECT_TRUE(o.TakeCorrections().empty());
  ACPEvent a_again = ToolUpdate("a");
  ASSERT_TRUE(o.Observe(a_again, "T", ""));
  EXPECT_EQ(a_again.parent_tool_call_id, "");
}

}  // namespace
}  // namespace velmora::acp
