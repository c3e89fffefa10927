/*
 * Drives the cancel and start paths of the turn command service against an in-memory port that
 * records what reaches it. A table runs one cancel per row and checks both the answer and the
 * exact id and reason forwarded, so a refused request that still reached the port would fail the
 * row. A second test covers errors returned by the port, a service built on a null port, and the
 * route check made before a start. The ids in the port's snapshot and in the sample request agree,
 * so a row fails only for the field it changes.
 */
#include "control/turncommands/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::turncommands {
namespace {

// Calls are logged before a preset error is returned, so a call that fails still shows up in
// looked_up or cancels.
class FakeTurnPort : public TurnPort {
 public:
  base::Result<TurnRef> StartTurn(const base::Context&, const turncontract::StartTurn& r) override {
    started = true;
    // The ref echoes the request's own workspace, chat and route, so a test can see that they were
    // passed through; provider_type comes from route.family.
    return TurnRef{.turn_id = "turn_1",
                   .workspace_id = r.workspace_id,
                   .chat_id = r.chat_id,
                   .provider_type = r.route.family,
                   .provider_id = r.route.provider_id};
  }
  base::Result<TurnSnapshot> LookupTurn(const base::Context&, const std::string& id) override {
    looked_up.push_back(id);
    if (lookup_error) return base::Fail(*lookup_error);
    // The same snapshot comes back whatever id is asked for, so an unknown turn has to be
    // simulated through lookup_error.
    return snapshot;
  }
  base::Status CancelTurn(const base::Context&, const std::string& id,
                          const std::string& reason) override {
    // Joining id and reason lets one string comparison check both, as in "turn_1|stop now".
    cancels.push_back(id + "|" + reason);
    if (cancel_error) return base::Fail(*cancel_error);
    return base::Ok();
  }

  TurnSnapshot snapshot{
      .turn_id = "turn_1", .workspace_id = "ws1", .chat_id = "c1", .status = "running"};
  std::optional<base::Error> lookup_error, cancel_error;
  bool started = false;
  std::vector<std::string> looked_up, cancels;
};

actordomain::Actor actor() {
  return {.account_id = "acc1",
          .user_id = "u1",
          .server_installation_id = "srv1",
          .auth_mode = "server_session"};
}

// Leaves reason empty, so rows that do not set one expect kDefaultCancelReason to be forwarded.
CancelTurn cancelRequest() {
  return {.actor = actor(), .workspace_id = "ws1", .chat_id = "c1", .turn_id = "turn_1"};
}

TEST(TurnCommandService, CancelTable) {
  struct Case {
    const char* name;
    std::string status;
    CancelTurn request;
    std::string want_error;  // empty: success
    bool want_cancelled;
    std::string want_forward;  // "" when the port must not be asked to cancel
  } cases[] = {
      {"running", "running", cancelRequest(), "", true, "turn_1|user_requested"},
      {"waiting for permission", "waiting_for_permission", cancelRequest(), "", true,
       "turn_1|user_requested"},
      {"completed", "completed", cancelRequest(), "", false, ""},
      {"failed", "error", cancelRequest(), "", false, ""},
      {"already cancelled", "cancelled", cancelRequest(), "", false, ""},
      {"workspace differs by spaces", "running",
       [] {
         auto r = cancelRequest();
         // These ids would be equal after trimming; the expected refusal pins that they are
         // compared as sent.
         r.workspace_id = " ws1 ";
         return r;
       }(),
       "turn commands: turn does not belong to workspace", false, ""},
      {"other chat", "running",
       [] {
         auto r = cancelRequest();
         r.chat_id = "c2";
         return r;
       }(),
       "turn commands: turn does not belong to chat", false, ""},
      {"blank reason", "running",
       [] {
         auto r = cancelRequest();
         // Three spaces trim to nothing, so the default reason is expected and not a blank one.
         r.reason = "   ";
         return r;
       }(),
       "", true, "turn_1|user_requested"},
      {"reason trimmed", "running",
       [] {
         auto r = cancelRequest();
         // Only the outer spaces go; the one inside "stop now" has to survive.
         r.reason = "  stop now ";
         return r;
       }(),
       "", true, "turn_1|stop now"},
      {"blank turn id", "running",
       [] {
         auto r = cancelRequest();
         r.turn_id = " ";
         return r;
       }(),
       "turn commands: missing turn id", false, ""},
      {"blank workspace", "running",
       [] {
         auto r = cancelRequest();
         r.workspace_id = "";
         return r;
       }(),
       "missing workspace id", false, ""},
      {"blank chat", "running",
       [] {
         auto r = cancelRequest();
         r.chat_id = "";
         return r;
       }(),
       "missing chat id", false, ""},
      {"bad actor", "running",
       [] {
         auto r = cancelRequest();
         r.actor.auth_mode = "guess";
         return r;
       }(),
       "missing actor identity: unsupported auth mode \"guess\"", false, ""},
  };
  for (const auto& c : cases) {
    // A new port for each row keeps one row's recorded cancels out of the next row's check.
    FakeTurnPort port;
    port.snapshot.status = c.status;
    Service svc(&port);
    auto got = svc.CancelTurn(base::Context::Background(), c.request);
    if (c.want_error.empty()) {
      // ASSERT leaves the test at once, which keeps the next line from reading a value that is not
      // there; later rows then do not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->cancelled, c.want_cancelled) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
    if (c.want_forward.empty()) {
      // This holds for some successful rows too: a completed turn gives success with cancelled
      // false and nothing forwarded.
      EXPECT_TRUE(port.cancels.empty()) << c.name;
    } else {
      // Comparing the whole vector also catches a second cancel for the same request.
      EXPECT_EQ(port.cancels, std::vector<std::string>{c.want_forward}) << c.name;
    }
  }
}

TEST(TurnCommandService, PortErrorsAndAbsentPort) {
  FakeTurnPort port;
  Service svc(&port);
  // Set after the service was built; it takes effect because the service holds a pointer to this
  // port.
  port.lookup_error = base::Error::New("chat turn not found");
  auto lookup = svc.CancelTurn(base::Context::Background(), cancelRequest());
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), "chat turn not found");

  // The lookup has to succeed again, or the call would end before reaching the cancel error.
  port.lookup_error.reset();
  port.cancel_error = base::Error::New("store down");
  auto cancel = svc.CancelTurn(base::Context::Background(), cancelRequest());
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message(), "store down");

  Service none(nullptr);
  auto c = none.CancelTurn(base::Context::Background(), cancelRequest());
  ASSERT_FALSE(c);
  // Compares with the sentinel and not its text, as callers that branch on this error would.
  EXPECT_TRUE(base::Is(c.error(), ErrTurnsPortUnavailable));
  turncontract::StartTurn start{.actor = actor(),
                                .workspace_id = "ws1",
                                .chat_id = "c1",
                                .user_message = "hi",
                                .route = {.family = "llm", .provider_id = "openai"}};
  EXPECT_EQ(none.StartTurn(base::Context::Background(), start).error().message(),
            "turn commands: turns port unavailable");
  // Families are not case-folded: "ACP" is refused while "acp" passes below.
  start.route.family = "ACP";
  EXPECT_EQ(svc.StartTurn(base::Context::Background(), start).error().message(),
            "unsupported provider family");
  // Shows that the refused route was stopped before the port was asked to start anything.
  EXPECT_FALSE(port.started);
  start.route.family = "acp";
  auto ref = svc.StartTurn(base::Context::Background(), start);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->provider_type, "acp");
}

}  // namespace
}  // namespace velmora::turncommands
