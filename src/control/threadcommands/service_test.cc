/*
 * Exercises the thread command service against one in-memory recorder that plays four of its ports
 * and logs each call as a string. Several tests compare the whole log, which pins both the set of
 * steps and their order: authority first, then the port that acts, then, for a sub-thread, the
 * announcement. The authority and publish results can be set per test to drive the failure paths.
 * The validation table bypasses the service and calls the validator directly.
 */
#include "control/threadcommands/service.h"

#include <gtest/gtest.h>

#include <vector>

#include "domain/chatdomain/ids.h"

namespace velmora::threadcommands {
namespace {

// Complete enough to pass actor validation, unlike the default-built actor of the "no actor" row.
// Its user_id reappears in the stored record as created_by_user_id.
const actordomain::Actor kActor{.account_id = "acct_1",
                                .user_id = "user_1",
                                .server_installation_id = "srv_1",
                                .auth_mode = "server_session"};

// Records what reached the ports, so a test sees exactly which steps ran.
struct Recorder : ThreadPort, SubthreadPort, SubthreadEventPort, AuthorityPort {
  // One entry per port call, in call order. A single object implements all four interfaces, so the
  // order between different ports can be checked too.
  std::vector<std::string> calls;
  // Returned by both authorize methods after they log the call, so a refusal still leaves its
  // entry in calls.
  base::Status authority_result = base::Ok();
  base::Status publish_result = base::Ok();
  // A copy of the record last handed to CreateSubthread; it stays default-built until then.
  CreateSubthreadRecord last_record;

  base::Status UpdateTitle(const base::Context&, const std::string& chat,
                           const std::string& title) override {
    // Logs the title as it arrives, so the entry "title chat_1 New" for the input "  New  " proves
    // that trimming happened before the port was reached.
    calls.push_back("title " + chat + " " + title);
    return base::Ok();
  }
  base::Status Archive(const base::Context&, const std::string& chat) override {
    calls.push_back("archive " + chat);
    return base::Ok();
  }
  base::Status Restore(const base::Context&, const std::string& chat) override {
    calls.push_back("restore " + chat);
    return base::Ok();
  }
  base::Result<Subthread> CreateSubthread(const base::Context&,
                                          const CreateSubthreadRecord& r) override {
    calls.push_back("create " + r.parent_chat_id);
    last_record = r;
    // Leaves agent_run_id absent, the case of a child made without an agent run.
    return Subthread{
        .child_chat_id = "chat_child", .relationship_id = "rel_1", .root_chat_id = "chat_root"};
  }
  base::Status PublishSubthreadCreated(const base::Context&,
                                       const SubthreadCreatedEvent& e) override {
    calls.push_back("publish " + e.child_chat_id + " " + e.relation_kind);
    return publish_result;
  }
  base::Status AuthorizeThread(const base::Context&, const actordomain::Actor&,
                               const std::string& ws, const std::string& chat) override {
    calls.push_back("authorize " + ws + " " + chat);
    return authority_result;
  }
  base::Status AuthorizeArchivedThread(const base::Context&, const actordomain::Actor&,
                                       const std::string& ws, const std::string& chat) override {
    // The prefix differs from that of AuthorizeThread, so using the wrong one of the two checks
    // breaks the log comparison.
    calls.push_back("authorize-archived " + ws + " " + chat);
    return authority_result;
  }
  // Holds raw pointers to this recorder, which must therefore outlive any Service built from the
  // result. The runtime_commands pointer stays null.
  Ports ports() {
    return {.threads = this, .subthreads = this, .subthread_events = this, .authority = this};
  }
};

// The baseline that each validation row changes in one field. The padded title is accepted because
// titles are trimmed; model, trigger and system actor stay empty and the optionals absent, which
// validation also accepts.
CreateSubthreadRequest validRequest() {
  return {.actor = kActor,
          .workspace_id = "ws_1",
          .workspace_project_id = "wsp_1",
          .parent_chat_id = "chat_parent",
          .relation_kind = "subthread",
          .title = "  Child  ",
          .provider_type = "llm",
          .provider_name = "anthropic"};
}

TEST(ThreadCommandsTest, RenameArchiveRestoreRunChecksThenPort) {
  Recorder rec;
  Service svc(rec.ports());
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(svc.RenameThread(ctx, kActor, "ws_1", "chat_1", "  New  "));
  ASSERT_TRUE(svc.ArchiveThread(ctx, kActor, "ws_1", "chat_1"));
  ASSERT_TRUE(svc.RestoreThread(ctx, kActor, "ws_1", "chat_1"));
  // Rename and archive need a live chat, while restore acts on one that may be archived, so
  // restore alone goes through the archived check.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "authorize ws_1 chat_1", "title chat_1 New", "authorize ws_1 chat_1",
                           "archive chat_1", "authorize-archived ws_1 chat_1", "restore chat_1"}));
}

TEST(ThreadCommandsTest, RefusalsNeverReachThePorts) {
  const auto ctx = base::Context::Background();
  struct Case {
    std::string name;
    actordomain::Actor actor;
    std::string ws, chat, title;
    std::string want;
  } cases[] = {
      {"blank title", kActor, "ws_1", "chat_1", "   ", "thread commands: missing title"},
      {"blank workspace", kActor, " ", "chat_1", "t", "empty id: workspace"},
      {"blank chat", kActor, "ws_1", "", "t", "empty id: chat"},
      {"no actor", {}, "ws_1", "chat_1", "t", "missing actor identity"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Service svc(rec.ports());
    auto st = svc.RenameThread(ctx, c.actor, c.ws, c.chat, c.title);
    // A fatal assertion, because the next line reads st.error(), which only a failed status has.
    ASSERT_FALSE(st) << c.name;
    // Matches a substring, so text around the expected part may change without breaking these
    // rows.
    EXPECT_NE(st.error().message().find(c.want), std::string::npos)
        << c.name << ": " << st.error().message();
    // The authority check is logged as well, so an empty log shows that validation refuses before
    // the authority is asked.
    EXPECT_TRUE(rec.calls.empty()) << c.name;
  }
}

TEST(ThreadCommandsTest, MissingPortsAndRefusedAuthority) {
  const auto ctx = base::Context::Background();
  Recorder rec;
  // Each of these two services gets a single port, so the error shows which missing port the call
  // ran into.
  EXPECT_TRUE(base::Is(Service({.threads = &rec}).ArchiveThread(ctx, kActor, "ws", "c").error(),
                       ErrAuthorityPortUnavailable));
  EXPECT_TRUE(base::Is(Service({.authority = &rec}).ArchiveThread(ctx, kActor, "ws", "c").error(),
                       ErrThreadsPortUnavailable));
  rec.authority_result = base::Fail(base::Error::New("workspace access denied"));
  // The call without a threads port had a working authority and may have logged a check; clearing
  // keeps the exact comparison below to the next call alone.
  rec.calls.clear();
  auto st = Service(rec.ports()).ArchiveThread(ctx, kActor, "ws", "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "workspace access denied");
  // No "archive c" entry follows, so a refused check stops the command before the threads port.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"authorize ws c"}));
}

// The rows show that the rules differ by field. A padded title is trimmed and accepted, but a
// padded provider name, model, trigger or system actor is refused. An optional that is present but
// empty passes, while " t " fails. A parent run needs an agent name, yet an agent name needs no
// parent run.
TEST(ThreadCommandsTest, CreateSubthreadValidationTable) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    void (*edit)(CreateSubthreadRequest&);
    std::string want;  // empty: accepted
  } cases[] = {
      {"valid", [](CreateSubthreadRequest&) {}, ""},
      {"no project", [](CreateSubthreadRequest& r) { r.workspace_project_id = " "; },
       "empty id: workspace_project"},
      {"blank title", [](CreateSubthreadRequest& r) { r.title = "  "; },
       "thread commands: missing title"},
      {"no provider type", [](CreateSubthreadRequest& r) { r.provider_type = ""; },
       "empty id: provider_type"},
      {"provider name with a space", [](CreateSubthreadRequest& r) { r.provider_name = "x "; },
       "empty id: provider_name"},
      {"empty model", [](CreateSubthreadRequest& r) { r.model = ""; }, ""},
      {"model with spaces", [](CreateSubthreadRequest& r) { r.model = " m "; }, "empty id: model"},
      {"parent run without agent",
       [](CreateSubthreadRequest& r) { r.parent_agent_run_id = "run_1"; }, "empty id: agent_name"},
      {"agent without parent run", [](CreateSubthreadRequest& r) { r.agent_name = "planner"; }, ""},
      {"relation child", [](CreateSubthreadRequest& r) { r.relation_kind = "child"; },
       "thread commands: unknown subthread relation kind: child"},
      {"relation empty", [](CreateSubthreadRequest& r) { r.relation_kind = ""; },
       "thread commands: unknown subthread relation kind: "},
      {"optional empty", [](CreateSubthreadRequest& r) { r.source_artifact_id = ""; }, ""},
      {"optional padded", [](CreateSubthreadRequest& r) { r.task_run_id = " t "; },
       "empty id: optional"},
      {"trigger padded", [](CreateSubthreadRequest& r) { r.agent_run_trigger = "x "; },
       "empty id: agent_run_trigger"},
      {"system actor padded", [](CreateSubthreadRequest& r) { r.system_actor = " s"; },
       "empty id: system_actor"},
  };
  for (const auto& c : cases) {
    // Built afresh for each row, so one row's edit can't leak into the next.
    CreateSubthreadRequest r = validRequest();
    c.edit(r);
    auto got = validateCreateSubthread(r);
    if (c.want.empty()) {
      // The streamed got.error() is evaluated only when the expectation fails, so it is not read
      // on an accepted row.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // Compares the full message, including the rejected relation kind at its end; for an empty
    // kind the message ends in the colon and space.
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  for (const std::string kind : {"subthread", "coordinator", "agent_planner", "agent_executor",
                                 "agent_reviewer", "workflow_agent", "third_party_flow"}) {
    EXPECT_TRUE(IsRelationKind(kind)) << kind;
  }
}

TEST(ThreadCommandsTest, CreateSubthreadStoresThenPublishesAndReportsPublishFailure) {
  const auto ctx = base::Context::Background();
  Recorder rec;
  // Only the announcement fails; authority and storage still succeed, which isolates the last
  // step.
  rec.publish_result = base::Fail(base::Error::New("hub down"));
  auto got = Service(rec.ports()).CreateSubthread(ctx, validRequest());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "hub down");
  // The child was stored before the announcement failed.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"authorize ws_1 chat_parent", "create chat_parent",
                                                 "publish chat_child subthread"}));
  // The request carried "  Child  ", so the record holds the validator's trimmed title and not the
  // raw field.
  EXPECT_EQ(rec.last_record.title, "Child");
  // The request has no such field of its own; the value comes from its actor.
  EXPECT_EQ(rec.last_record.created_by_user_id, "user_1");

  // A second recorder with an empty log, so that the final check covers just the two calls with
  // missing ports.
  Recorder no_events;
  auto missing = Service({.subthreads = &no_events, .authority = &no_events})
                     .CreateSubthread(ctx, validRequest());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrSubthreadEventsPortUnavailable));
  auto none = Service({.authority = &no_events}).CreateSubthread(ctx, validRequest());
  // Both the sub-thread and the events port are null here, and the sub-thread one is reported,
  // which fixes the order of the two checks.
  EXPECT_TRUE(base::Is(none.error(), ErrSubthreadsPortUnavailable));
  // Not even an authorize entry was logged: both ports are checked before the first call goes out.
  // Without this, a child could be stored that nothing can announce.
  EXPECT_TRUE(no_events.calls.empty());
}

}  // namespace
}  // namespace velmora::threadcommands
