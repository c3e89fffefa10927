/*
 * Checks how an execution scope is validated, compared and reduced to its process key. The tests
 * start from the complete scope that full() builds and edit some of its fields, so an outcome can
 * be traced to the edit. Validation and matching run tables of named edits, and the last test
 * compares keys taken from one scope before and after a change.
 */
#include "runtime/runtimescope/execution_scope.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::runtimescope {
namespace {

// Each field has its own value, so a comparison that mixed up two of them, such as root chat and
// chat, would show.
ExecutionScope full() {
  return {.account_id = "acc",
          .workspace_id = "ws",
          .root_chat_id = "root",
          .chat_id = "chat",
          .turn_id = "turn_1",
          .provider_type = "acp",
          .provider_name = "claude-acp",
          .acp_session_id = "sess"};
}

TEST(ExecutionScope, ValidateNeedsEveryFieldButTheAgentSession) {
  struct Case {
    const char* name;
    std::function<void(ExecutionScope&)> edit;
    bool ok;
  } cases[] = {
      {"complete", [](ExecutionScope&) {}, true},
      {"no agent session", [](ExecutionScope& s) { s.acp_session_id.clear(); }, true},
      {"blank provider name", [](ExecutionScope& s) { s.provider_name = " \t"; }, false},
      {"blank account", [](ExecutionScope& s) { s.account_id = ""; }, false},
      {"blank workspace", [](ExecutionScope& s) { s.workspace_id = " "; }, false},
      {"blank root chat", [](ExecutionScope& s) { s.root_chat_id = ""; }, false},
      {"blank chat", [](ExecutionScope& s) { s.chat_id = "\n"; }, false},
      {"blank turn", [](ExecutionScope& s) { s.turn_id = ""; }, false},
      {"blank provider type", [](ExecutionScope& s) { s.provider_type = ""; }, false},
  };
  for (const auto& c : cases) {
    // A fresh scope for each row keeps one edit from leaking into the next.
    ExecutionScope s = full();
    c.edit(s);
    auto st = s.Validate();
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrIncompleteExecutionScope)) << c.name;
      EXPECT_EQ(st.error().message(), "runtime scope: incomplete execution scope");
    }
  }
}

TEST(ExecutionScope, MatchesIgnoresSessionAndSurroundingSpace) {
  struct Case {
    const char* name;
    std::function<void(ExecutionScope&)> edit;
    bool matches;
  } cases[] = {
      {"same", [](ExecutionScope&) {}, true},
      {"other agent session", [](ExecutionScope& s) { s.acp_session_id = "sess2"; }, true},
      {"spaces around fields",
       [](ExecutionScope& s) {
         // Trimmed, these three are "acc", "turn_1" and "claude-acp" again, the values in full().
         s.account_id = " acc ";
         s.turn_id = "turn_1\t";
         s.provider_name = " claude-acp";
       },
       true},
      {"other turn", [](ExecutionScope& s) { s.turn_id = "turn_2"; }, false},
      {"other chat", [](ExecutionScope& s) { s.chat_id = "chat2"; }, false},
      {"other provider", [](ExecutionScope& s) { s.provider_name = "codex-acp"; }, false},
      {"case differs", [](ExecutionScope& s) { s.workspace_id = "WS"; }, false},
  };
  for (const auto& c : cases) {
    ExecutionScope s = full();
    c.edit(s);
    // Asked in both directions, so the edited scope stands once as the argument and once as the
    // object: matching must be symmetric.
    EXPECT_EQ(full().Matches(s), c.matches) << c.name;
    EXPECT_EQ(s.Matches(full()), c.matches) << c.name;
  }
}

TEST(ExecutionScope, ProcessKeyDropsTurnAndSessionAndTrims) {
  ExecutionScope s = full();
  s.chat_id = "  chat ";
  ProcessKey k = s.GetProcessKey();
  EXPECT_EQ(k, (ProcessKey{"acc", "ws", "root", "chat", "acp", "claude-acp"}));
  // k was taken before these edits, so equality shows that neither the turn nor the session
  // reaches the key.
  s.turn_id = "other";
  s.acp_session_id = "";
  EXPECT_EQ(s.GetProcessKey(), k);
}

}  // namespace
}  // namespace velmora::runtimescope
