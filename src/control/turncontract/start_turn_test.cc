/*
 * Tests the request check by spoiling one valid StartTurn per row and comparing the exact message,
 * which also pins which fault is reported first.
 */
#include "control/turncontract/start_turn.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::turncontract {
namespace {

// Passes every check as it stands, so a row's error can come only from that row's edit.
StartTurn valid() {
  return {.actor = {.account_id = "acc1",
                    .user_id = "u1",
                    .server_installation_id = "srv1",
                    .auth_mode = "server_session"},
          .workspace_id = "ws1",
          .chat_id = "c1",
          .user_message = "hello",
          .route = {.family = "acp", .provider_id = "claude-acp"}};
}

TEST(StartTurnContract, ValidationOrder) {
  struct Case {
    const char* name;
    std::function<void(StartTurn&)> edit;
    // Empty means the edited request must still pass.
    std::string want;
  } cases[] = {
      {"valid", [](StartTurn&) {}, ""},
      {"llm", [](StartTurn& s) { s.route = {.family = "llm", .provider_id = "openai"}; }, ""},
      {"actor before ids",
       [](StartTurn& s) {
         // Two faults at once: the actor's must be the one reported, which proves it is checked
         // before the workspace.
         s.actor.account_id = "";
         s.workspace_id = "";
       },
       "missing actor identity: account_id"},
      {"workspace", [](StartTurn& s) { s.workspace_id = " "; }, "missing workspace id"},
      {"chat", [](StartTurn& s) { s.chat_id = "\t"; }, "missing chat id"},
      {"message", [](StartTurn& s) { s.user_message = " \n "; }, "missing user message"},
      {"blank family", [](StartTurn& s) { s.route.family = ""; }, "missing provider family"},
      {"upper-case family", [](StartTurn& s) { s.route.family = "ACP"; },
       "unsupported provider family"},
      {"other family", [](StartTurn& s) { s.route.family = "http"; },
       "unsupported provider family"},
      {"blank provider", [](StartTurn& s) { s.route.provider_id = "  "; }, "missing provider id"},
  };
  for (const auto& c : cases) {
    // Built anew for each row because edit changes it in place.
    StartTurn s = valid();
    c.edit(s);
    auto st = s.Validate();
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a passing status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::turncontract
