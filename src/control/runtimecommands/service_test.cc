/*
 * Tests the command service with a port that remembers the last request it was given. Each test
 * starts from a valid request and spoils or pads chosen fields, then looks at the returned error
 * and at what the port saw, or that it saw nothing. Error texts are compared in full in many
 * places, so rewording a message breaks these tests.
 */
#include "control/runtimecommands/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace velmora::runtimecommands {
namespace {

// Records what reaches the port and answers with a command built from it.
class RecordingPort : public CommandPort {
 public:
  base::Result<Command> CreateCommand(const base::Context&, const CreateCommandRecord& r) override {
    // Keeps a copy for the test to inspect. While the optional is empty, no create call has
    // reached the port.
    created = r;
    return Command{.id = "cmd_1",
                   .account_id = r.account_id,
                   .workspace_id = r.workspace_id,
                   .root_chat_id = r.root_chat_id,
                   .chat_id = r.chat_id,
                   .command_type = r.command_type,
                   .status = r.status,
                   .idempotency_key = r.idempotency_key,
                   .payload = r.payload};
  }
  base::Result<Command> TransitionCommand(const base::Context&,
                                          const StatusTransition& t) override {
    transitioned = t;
    // Only the id and status are filled in; the tests read the forwarded fields from
    // `transitioned` instead.
    return Command{.id = t.command_id, .status = t.to_status};
  }
  std::optional<CreateCommandRecord> created;
  std::optional<StatusTransition> transitioned;
};

actordomain::Actor actor() {
  return {.account_id = "acc1",
          .user_id = "u1",
          .server_installation_id = "srv1",
          .auth_mode = "server_session"};
}

// Passes every check as it stands, so a test that changes one field knows that field caused the
// refusal. The root chat and the chat share one id, which the service accepts.
CreateCommandRequest createRequest() {
  return {.actor = actor(),
          .workspace_id = chatdomain::WorkspaceID("ws1"),
          .root_chat_id = chatdomain::ChatID("c1"),
          .chat_id = chatdomain::ChatID("c1"),
          .command_type = kCommandTypeTurnStart,
          .idempotency_key = "key-1",
          .payload = R"({"source":"http"})"};
}

// Note and result stay empty unless the test sets them. The two statuses are not checked here, so
// forbidden pairs can be built too.
TransitionCommandRequest transitionRequest(std::string from, std::string to) {
  return {.actor = actor(),
          .command_id = "cmd_1",
          .workspace_id = chatdomain::WorkspaceID("ws1"),
          .root_chat_id = chatdomain::ChatID("c1"),
          .chat_id = chatdomain::ChatID("c1"),
          .from = std::move(from),
          .to = std::move(to)};
}

TEST(RuntimeCommandService, TransitionTable) {
  const char* states[] = {"accepted", "claimed", "running", "completed", "failed", "cancelled"};
  // Written out separately from the service's own list, so a change to the allowed moves has to be
  // made in both places.
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"accepted", "claimed"}, {"accepted", "cancelled"}, {"claimed", "running"},
      {"claimed", "failed"},   {"claimed", "cancelled"},  {"running", "completed"},
      {"running", "failed"},   {"running", "cancelled"},
  };
  // Walks all 36 pairs of the six states, including each state to itself: 8 must pass and 28 must
  // be refused, with the pair named in the message.
  for (const char* from : states) {
    for (const char* to : states) {
      auto st = ValidateStatusTransition(from, to);
      bool want = allowed.count({from, to}) == 1;
      EXPECT_EQ(st.has_value(), want) << from << " -> " << to;
      if (!st) {
        EXPECT_TRUE(base::Is(st.error(), ErrInvalidStatusTransition));
        EXPECT_EQ(
            st.error().message(),
            std::string("runtime commands: invalid status transition: ") + from + " -> " + to);
      }
    }
  }
  // Names outside the six states are refused as well, and a capital letter is enough to make
  // "Accepted" one of them.
  EXPECT_FALSE(ValidateStatusTransition("", "claimed"));
  EXPECT_FALSE(ValidateStatusTransition("Accepted", "claimed"));
}

TEST(RuntimeCommandService, CreateValidationOrder) {
  struct Case {
    const char* name;
    // Applied to a fresh valid request, so edits don't pile up from row to row.
    std::function<void(CreateCommandRequest&)> edit;
    std::string want;  // error text; empty means success
  } cases[] = {
      {"actor first",
       [](CreateCommandRequest& r) {
         // Two faults at once: the actor's message in the result proves that the actor is checked
         // before the workspace.
         r.actor.auth_mode = "";
         r.workspace_id = chatdomain::WorkspaceID("");
       },
       "missing actor identity: auth_mode"},
      {"workspace", [](CreateCommandRequest& r) { r.workspace_id = chatdomain::WorkspaceID(" "); },
       "empty id: workspace"},
      {"root chat", [](CreateCommandRequest& r) { r.root_chat_id = chatdomain::ChatID(""); },
       "empty id: root_chat"},
      {"chat", [](CreateCommandRequest& r) { r.chat_id = chatdomain::ChatID("\t"); },
       "empty id: chat"},
      {"type before key",
       [](CreateCommandRequest& r) {
         // Again two faults; the type error has to win over the blank key.
         r.command_type = "thread.turn.pause";
         r.idempotency_key = "  ";
       },
       "runtime commands: unknown command type: thread.turn.pause"},
      {"blank key", [](CreateCommandRequest& r) { r.idempotency_key = "   "; },
       "runtime commands: missing idempotency key"},
      {"steer", [](CreateCommandRequest& r) { r.command_type = kCommandTypeTurnSteer; }, ""},
      {"cancel", [](CreateCommandRequest& r) { r.command_type = kCommandTypeTurnCancel; }, ""},
  };
  for (const auto& c : cases) {
    // A new port for each row. With a shared one, a record left by a successful row would make the
    // check for a refused request fail.
    RecordingPort port;
    Service svc(&port);
    CreateCommandRequest r = createRequest();
    c.edit(r);
    auto got = svc.CreateCommand(base::Context::Background(), r);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name;
      // A success has no error to compare, so the rest of the loop body is skipped.
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_FALSE(port.created) << c.name << ": a refused request reached the port";
  }
}

TEST(RuntimeCommandService, CreateForwardsTrimmedKeyAndActor) {
  RecordingPort port;
  Service svc(&port);
  CreateCommandRequest r = createRequest();
  // The newline is trimmed along with the spaces, leaving "key-1".
  r.idempotency_key = "  key-1 \n";
  r.workspace_id = chatdomain::WorkspaceID(" ws1 ");  // ids are checked, not trimmed
  auto got = svc.CreateCommand(base::Context::Background(), r);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(port.created);
  EXPECT_EQ(port.created->idempotency_key, "key-1");
  EXPECT_EQ(port.created->status, "accepted");
  EXPECT_EQ(port.created->workspace_id.String(), " ws1 ");
  EXPECT_EQ(port.created->account_id, "acc1");
  EXPECT_EQ(port.created->requested_by_user_id, "u1");
  EXPECT_EQ(port.created->actor_server_installation_id, "srv1");
  EXPECT_EQ(port.created->actor_auth_mode, "server_session");
  EXPECT_EQ(port.created->payload, R"({"source":"http"})");
}

TEST(RuntimeCommandService, TransitionChecksAndTrims) {
  RecordingPort port;
  Service svc(&port);
  // A state to itself is not an allowed move, so repeating "running" is an error and not a silent
  // success.
  auto r = transitionRequest("running", "running");
  auto same = svc.TransitionCommand(base::Context::Background(), r);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "runtime commands: invalid status transition: running -> running");
  EXPECT_FALSE(port.transitioned);

  // The state change is valid here, which leaves the blank command id as the only fault.
  r = transitionRequest("accepted", "claimed");
  r.command_id = "  ";
  auto blank = svc.TransitionCommand(base::Context::Background(), r);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "runtime commands: missing command id");

  r = transitionRequest("claimed", "running");
  r.command_id = " cmd_1 ";
  r.note = "  started ";
  r.result = R"({"turn_id":"turn_1"})";
  auto ok = svc.TransitionCommand(base::Context::Background(), r);
  ASSERT_TRUE(ok) << ok.error().message();
  // Success can only come from the port, so `transitioned` is set by now. The id and note have
  // lost their padding, and the JSON result is unchanged.
  EXPECT_EQ(port.transitioned->command_id, "cmd_1");
  EXPECT_EQ(port.transitioned->note, "started");
  EXPECT_EQ(port.transitioned->from_status, "claimed");
  EXPECT_EQ(port.transitioned->to_status, "running");
  EXPECT_EQ(port.transitioned->result, R"({"turn_id":"turn_1"})");
}

TEST(RuntimeCommandService, NoPortFailsAfterValidation) {
  // A null port is accepted at construction; it only shows when a request gets through all other
  // checks.
  Service svc(nullptr);
  auto c = svc.CreateCommand(base::Context::Background(), createRequest());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "runtime commands: commands port unavailable");
  // With both a missing key and a missing port, the key is reported, which fixes the port check as
  // the last one.
  auto bad = createRequest();
  bad.idempotency_key = "";
  EXPECT_EQ(svc.CreateCommand(base::Context::Background(), bad).error().message(),
            "runtime commands: missing idempotency key");
  // "accepted" to "claimed" is allowed and the id is set, so this request also gets as far as the
  // port check.
  auto t =
      svc.TransitionCommand(base::Context::Background(), transitionRequest("accepted", "claimed"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrCommandsPortUnavailable));
}

}  // namespace
}  // namespace velmora::runtimecommands
