/*
 * Checks which error, if any, the authority service returns for workspaces, sessions and chats,
 * using a port backed by in-memory maps. The maps link a chat to a session and a session to a
 * workspace, while access is answered separately for a workspace id. The first test compares
 * outcomes only; the second reads the port's record of access questions to prove the order of the
 * checks.
 */
#include "control/authority/authority.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora::authority {
namespace {

// Sessions and chats in memory; workspace "ws_a" is the only one allowed.
class MapPort : public Port {
 public:
  // The id is recorded before the answer is chosen, so a refused question counts as asked too.
  base::Status AuthorizeWorkspaceAccess(const base::Context&, const std::string& workspace_id,
                                        const actordomain::Actor&) override {
    asked.push_back(workspace_id);
    return workspace_id == "ws_a" ? base::Ok() : base::Fail(ErrAccessDenied);
  }
  // Finding a session says nothing about access: "s_b" resolves to "ws_b" here, and the refusal
  // comes from AuthorizeWorkspaceAccess.
  base::Result<SessionRef> GetSessionRef(const base::Context&, const std::string& id) override {
    auto it = sessions.find(id);
    if (it == sessions.end()) return base::Fail(ErrNotFound);
    return SessionRef{.id = id, .workspace_id = it->second};
  }
  // The session id is handed out unchecked, so "c_orphan" is found with "s_gone" and the failure
  // has to come from looking up that session.
  base::Result<ChatRef> GetChatRef(const base::Context&, const std::string& id) override {
    auto it = chats.find(id);
    if (it == chats.end()) return base::Fail(ErrNotFound);
    return ChatRef{.id = id, .session_id = it->second};
  }
  std::map<std::string, std::string> sessions{{"s_a", "ws_a"}, {"s_b", "ws_b"}};
  std::map<std::string, std::string> chats{{"c_a", "s_a"}, {"c_b", "s_b"}, {"c_orphan", "s_gone"}};
  std::vector<std::string> asked;
};

// Passes the actor check, as the allowed rows show; a test that needs a bad actor alters a copy.
const actordomain::Actor kActor{.account_id = "acct_a",
                                .user_id = "user_a",
                                .server_installation_id = "srv_1",
                                .auth_mode = "server_session"};

TEST(AuthorityServiceTest, Outcomes) {
  auto port = std::make_shared<MapPort>();
  Service svc{.port = port};
  // Serves the rows that expect ErrAuthorityUnavailable, and the one showing that a blank session
  // id is reported ahead of the absent port.
  Service no_port{};
  base::Context ctx = base::Context::Background();
  actordomain::Actor invalid = kActor;
  // Blanks rather than an empty string: an account id of whitespace alone must count as missing.
  invalid.account_id = "   ";

  // The calls run while the table is built, in row order; the loop below only compares the stored
  // results.
  struct Case {
    const char* name;
    base::Status got;
    const base::Error* want;  // null: allowed
  } cases[] = {
      {"workspace allowed", svc.AuthorizeWorkspace(ctx, kActor, "ws_a"), nullptr},
      {"workspace denied", svc.AuthorizeWorkspace(ctx, kActor, "ws_b"), &ErrAccessDenied},
      {"workspace blank", svc.AuthorizeWorkspace(ctx, kActor, "  "), &ErrNotFound},
      {"invalid actor", svc.AuthorizeWorkspace(ctx, invalid, "ws_a"),
       &actordomain::ErrMissingActorIdentity},
      {"no port", no_port.AuthorizeWorkspace(ctx, kActor, "ws_a"), &ErrAuthorityUnavailable},
      {"no port, blank id first", no_port.AuthorizeSession(ctx, kActor, ""), &ErrNotFound},
      {"session allowed", svc.AuthorizeSession(ctx, kActor, "s_a"), nullptr},
      {"session denied", svc.AuthorizeSession(ctx, kActor, "s_b"), &ErrAccessDenied},
      {"session missing", svc.AuthorizeSession(ctx, kActor, "s_none"), &ErrNotFound},
      {"session in its workspace", svc.AuthorizeSessionInWorkspace(ctx, kActor, "s_a", "ws_a"),
       nullptr},
      {"session elsewhere", svc.AuthorizeSessionInWorkspace(ctx, kActor, "s_a", "ws_b"),
       &ErrTopologyMismatch},
      {"session, blank workspace", svc.AuthorizeSessionInWorkspace(ctx, kActor, "s_a", " "),
       &ErrNotFound},
      {"chat allowed", svc.AuthorizeChat(ctx, kActor, "c_a"), nullptr},
      {"chat denied", svc.AuthorizeChat(ctx, kActor, "c_b"), &ErrAccessDenied},
      {"chat of deleted session", svc.AuthorizeChat(ctx, kActor, "c_orphan"), &ErrNotFound},
      {"chat in its workspace", svc.AuthorizeChatInWorkspace(ctx, kActor, "c_a", "ws_a"), nullptr},
      {"chat elsewhere", svc.AuthorizeChatInWorkspace(ctx, kActor, "c_a", "ws_b"),
       &ErrTopologyMismatch},
      {"chat in workspace, no port", no_port.AuthorizeChatInWorkspace(ctx, kActor, "c_a", "ws_a"),
       &ErrAuthorityUnavailable},
  };
  for (const auto& c : cases) {
    if (c.want == nullptr) {
      // The text after << is evaluated only when the expectation fails, so error() is not read on
      // an allowed status.
      EXPECT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().message();
    } else {
      // ASSERT, since the next line reads error(), which needs a failed status. It ends the whole
      // test, so the remaining rows go unchecked.
      ASSERT_FALSE(c.got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(c.got.error(), *c.want)) << c.name << ": " << c.got.error().message();
    }
  }
}

// A chat named with a foreign workspace must not reach the access question.
TEST(AuthorityServiceTest, TopologyMismatchAsksNothing) {
  auto port = std::make_shared<MapPort>();
  Service svc{.port = port};
  // "c_b" leads through "s_b" to "ws_b", which differs from the named "ws_a". The outcome alone
  // would not show which check refused, hence the look at the recorded questions.
  ASSERT_FALSE(svc.AuthorizeChatInWorkspace(base::Context::Background(), kActor, "c_b", "ws_a"));
  EXPECT_TRUE(port->asked.empty());
}

}  // namespace
}  // namespace velmora::authority
