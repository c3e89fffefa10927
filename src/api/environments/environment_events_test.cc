/*
 * Checks how environment preparation stages and materialization operations become JSON payloads,
 * and when those payloads reach the workspace event stream. The payload tests compare the whole
 * dumped text with a literal. The publishing tests run against a real hub and read the result back
 * by attaching afterwards, or use a publisher that refuses everything while a capturing log
 * handler collects the warnings. Stage and Operation build complete inputs, which a case then
 * changes in the few fields it is about.
 */
#include "api/environments/environment_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log/testing.h"

namespace velmora::api {
namespace {

using executionplane::EnvironmentPreparationEvent;
using executionplane::MaterializationOperation;
using executionplane::TimePoint;
using namespace std::chrono_literals;

// 2026-01-02T03:04:05.678Z and a little later.
const TimePoint kT0 = TimePoint{} + 1767323045678ms;
// The extra 999 microseconds make truncation visible. As Unix milliseconds kT1 is 1767323047178,
// which is 1767323045678 + 1500, and the distance from kT0 is 1500; rounding to the nearest
// millisecond would give one more in both places.
const TimePoint kT1 = kT0 + 1500ms + 999us;

// The events the hub holds for a workspace, from its replay ring.
std::vector<WorkspaceStreamEvent> Published(WorkspaceEventHub& hub, const std::string& ws) {
  // The tests attach only after publishing, so the events are already in the subscription's replay
  // and nothing has to be waited for.
  auto sub = hub.Attach(ws, 0, hub.StreamEpoch());
  EXPECT_TRUE(sub) << sub.error().message();
  // EXPECT_TRUE does not leave the function, so this return is what keeps the code below from
  // using a failed result.
  if (!sub) return {};
  std::vector<WorkspaceStreamEvent> out;
  // Copies the events themselves and not the pointers, so the returned vector does not depend on
  // the subscription, which is detached before the function returns.
  for (const auto& ev : (*sub)->replay) out.push_back(*ev);
  (*sub)->Detach();
  return out;
}

// Fills the ids, operation and stage with fixed values and leaves only the state and the two times
// to the caller. A default TimePoint{} stands for a time that is not set.
EnvironmentPreparationEvent Stage(std::string state, TimePoint started, TimePoint completed) {
  return {.account_id = "acct_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wsp_1",
          .session_id = "sess_1",
          .chat_id = "chat_1",
          .environment_id = "env_1",
          .runner_id = "runner_1",
          .sandbox_id = "sbx_1",
          .operation = "create",
          .stage = "runner_ready_wait",
          .state = std::move(state),
          .started_at = started,
          .completed_at = completed};
}

TEST(EnvironmentEventsTest, PreparationPayloads) {
  // The account, session, environment, runner and sandbox ids are left out here, and the expected
  // text has no keys for them. The missing start still appears as 0, whereas a missing completion,
  // as in the running case, drops its key.
  EnvironmentPreparationEvent bare{.workspace_id = " ws_1 ",
                                   .workspace_project_id = "",
                                   .chat_id = "chat_1",
                                   .operation = "create",
                                   .stage = "ready",
                                   .state = "failed",
                                   .reason = "runner_timeout",
                                   .completed_at = kT1};
  struct Case {
    const char* name;
    EnvironmentPreparationEvent event;
    std::string want;
  };
  // The third case swaps the two times, a difference of about minus 1500 ms, and expects 0, so a
  // completion earlier than its start never shows as a negative duration.
  const Case cases[] = {
      {"running: no completion, no duration", Stage("running", kT0, TimePoint{}),
       R"({"type":"environment_preparation","account_id":"acct_1","workspace_id":"ws_1",)"
       R"("workspace_project_id":"wsp_1","session_id":"sess_1","chat_id":"chat_1",)"
       R"("environment_id":"env_1","runner_id":"runner_1","sandbox_id":"sbx_1",)"
       R"("operation":"create","stage":"runner_ready_wait","state":"running",)"
       R"("started_at":1767323045678})"},
      {"ok: duration truncated to whole milliseconds", Stage("ok", kT0, kT1),
       R"({"type":"environment_preparation","account_id":"acct_1","workspace_id":"ws_1",)"
       R"("workspace_project_id":"wsp_1","session_id":"sess_1","chat_id":"chat_1",)"
       R"("environment_id":"env_1","runner_id":"runner_1","sandbox_id":"sbx_1",)"
       R"("operation":"create","stage":"runner_ready_wait","state":"ok",)"
       R"("started_at":1767323045678,"completed_at":1767323047178,"duration_ms":1500})"},
      {"completion before start: duration 0", Stage("ok", kT1, kT0),
       R"({"type":"environment_preparation","account_id":"acct_1","workspace_id":"ws_1",)"
       R"("workspace_project_id":"wsp_1","session_id":"sess_1","chat_id":"chat_1",)"
       R"("environment_id":"env_1","runner_id":"runner_1","sandbox_id":"sbx_1",)"
       R"("operation":"create","stage":"runner_ready_wait","state":"ok",)"
       R"("started_at":1767323047178,"completed_at":1767323045678,"duration_ms":0})"},
      // Empty optional texts are left out, required ones kept empty, texts
      // untrimmed; without a start there is no duration.
      {"omissions", bare,
       R"({"type":"environment_preparation","workspace_id":" ws_1 ","workspace_project_id":"",)"
       R"("chat_id":"chat_1","operation":"create","stage":"ready","state":"failed",)"
       R"("reason":"runner_timeout","started_at":0,"completed_at":1767323047178})"},
  };
  for (const Case& c : cases) {
    // dump() writes an ordered_json compactly and in insertion order, so this fails on a moved or
    // additional key as well as on a wrong value.
    EXPECT_EQ(environmentPreparationEventData(c.event).dump(), c.want) << c.name;
  }
}

// Sends four events to one hub. Only the last has both ids left after trimming, so exactly one may
// arrive.
TEST(EnvironmentEventsTest, PreparationIsPublishedOnlyForAChat) {
  auto hub = NewWorkspaceEventHub();
  auto publisher = environmentEventPublisherOver(hub);
  struct Case {
    const char* name;
    std::string workspace_id;
    std::string chat_id;
    bool published;
  };
  const Case cases[] = {
      {"empty chat", "ws_1", "", false},
      {"blank chat", "ws_1", " \t", false},
      {"blank workspace", " ", "chat_1", false},
      {"both set, padded", " ws_1 ", " chat_9 ", true},
  };
  for (const Case& c : cases) {
    EnvironmentPreparationEvent e = Stage("running", kT0, TimePoint{});
    e.workspace_id = c.workspace_id;
    e.chat_id = c.chat_id;
    publishEnvironmentPreparationProgress(base::Context::Background(), publisher.get(), nullptr, e);
  }
  // The surviving event was given the workspace id with blanks around it but is found under the
  // trimmed id. The ids that route an event are trimmed, while the payload is not.
  std::vector<WorkspaceStreamEvent> got = Published(*hub, "ws_1");
  // ASSERT ends the test here on a wrong count, before got[0] is read.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].chat_id, "chat_9");
  EXPECT_EQ(got[0].type, "environment_preparation");
  auto data = base::ParseJSON(got[0].data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["chat_id"], " chat_9 ");  // the payload keeps the event's text
  // Proves the other half of the trimming rule: nothing was filed under the padded id as a second
  // stream.
  EXPECT_TRUE(Published(*hub, " ws_1 ").empty());
  // No hub: nothing happens.
  publishEnvironmentPreparationProgress(base::Context::Background(), nullptr, nullptr,
                                        Stage("ok", kT0, kT1));
}

// The smallest operation that passes the scope check: the six required texts and the two required
// times are set, the rest stays at its defaults. Tests break one field of it or add to it.
MaterializationOperation Operation() {
  return {.id = "mat_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wsp_1",
          .environment_id = "env_1",
          .runner_id = "runner_1",
          .state = "queued",
          .created_at = kT0,
          .updated_at = kT0};
}

TEST(EnvironmentEventsTest, MaterializationPayloads) {
  MaterializationOperation done = Operation();
  done.account_id = "acct_1";
  done.project_source_id = "psrc_1";
  done.source_kind = "git_clone";
  done.state = "succeeded";
  done.stage = "clone";
  done.workdir = "/workspace/wsp_1";
  done.repo_root = "/workspace/wsp_1";
  done.repo_branch = "main";
  done.repo_head = "abc123";
  // The second step has neither stage nor time. Inside a step the empty stage is dropped but the
  // unset time is written as 0, unlike the operation's own started_at and completed_at, whose keys
  // vanish when unset.
  done.progress_events = {{.stage = "clone", .state = "running", .at = kT0},
                          {.state = "failed", .message = "m", .failure_code = "c"}};
  done.updated_at = kT1;
  done.started_at = kT0;
  done.completed_at = kT1;
  struct Case {
    const char* name;
    MaterializationOperation op;
    std::string want;
  };
  const Case cases[] = {
      {"queued: no start, completion or steps", Operation(),
       R"({"type":"materialization_operation","id":"mat_1","workspace_id":"ws_1",)"
       R"("workspace_project_id":"wsp_1","environment_id":"env_1","runner_id":"runner_1",)"
       R"("state":"queued","created_at":1767323045678,"updated_at":1767323045678})"},
      {"succeeded, with steps in order", done,
       R"({"type":"materialization_operation","id":"mat_1","account_id":"acct_1",)"
       R"("workspace_id":"ws_1","workspace_project_id":"wsp_1","environment_id":"env_1",)"
       R"("runner_id":"runner_1","project_source_id":"psrc_1","source_kind":"git_clone",)"
       R"("state":"succeeded","stage":"clone","workdir":"/workspace/wsp_1",)"
       R"("repo_root":"/workspace/wsp_1","repo_branch":"main","repo_head":"abc123",)"
       R"("progress_events":[{"stage":"clone","state":"running","at":1767323045678},)"
       R"({"state":"failed","message":"m","failure_code":"c","at":0}],)"
       R"("created_at":1767323045678,"updated_at":1767323047178,)"
       R"("started_at":1767323045678,"completed_at":1767323047178})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(materializationOperationEventData(c.op).dump(), c.want) << c.name;
  }
}

TEST(EnvironmentEventsTest, MaterializationIsPublishedOnlyWithACompleteScope) {
  auto hub = NewWorkspaceEventHub();
  // Goes through the reporter and not the publish function, so the refusals are checked on the
  // path that a producer's call takes.
  auto report =
      materializationOperationReporter(environmentEventPublisherOver(hub), log::Default());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // spoils a single field of a fresh operation.
    void (*change)(MaterializationOperation&);
  };
  // The single blank and the tab show that a text of whitespace counts as missing, just like an
  // empty one.
  const Case refused[] = {
      {"no id", [](MaterializationOperation& o) { o.id = " "; }},
      {"no project", [](MaterializationOperation& o) { o.workspace_project_id = ""; }},
      {"no environment", [](MaterializationOperation& o) { o.environment_id = ""; }},
      {"no runner", [](MaterializationOperation& o) { o.runner_id = "\t"; }},
      {"no state", [](MaterializationOperation& o) { o.state = ""; }},
      {"no created time", [](MaterializationOperation& o) { o.created_at = {}; }},
      {"no updated time", [](MaterializationOperation& o) { o.updated_at = {}; }},
  };
  for (const Case& c : refused) {
    MaterializationOperation op = Operation();
    c.change(op);
    EXPECT_FALSE(validMaterializationOperationEventScope(op)) << c.name;
    report(base::Context::Background(), op);
  }
  // One look after the loop covers all the cases: none of them changes the workspace id, so an
  // operation published by mistake would show up in this replay.
  EXPECT_TRUE(Published(*hub, "ws_1").empty());

  MaterializationOperation padded = Operation();
  // Padding is no reason to refuse. The operation passes the check and is published under the
  // trimmed workspace id.
  padded.workspace_id = " ws_1 ";
  report(base::Context::Background(), padded);
  std::vector<WorkspaceStreamEvent> got = Published(*hub, "ws_1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "materialization_operation");
  EXPECT_EQ(got[0].chat_id, "");  // workspace-level: every client of the workspace sees it
  // If the payload did not parse, the null fallback gives a null id, so the comparison fails
  // cleanly without an error result being read.
  EXPECT_EQ(base::ParseJSON(got[0].data).value_or(nlohmann::json())["id"], "mat_1");
}

// A publisher that refuses everything, for the warning path.
class Refusing final : public EnvironmentEventPublisher {
 public:
  base::Status PublishChatEvent(const std::string&, const std::string&, const std::string&,
                                const nlohmann::ordered_json&) override {
    // This text comes back below as the error attribute of both log records.
    return base::Fail(base::Error::New("hub closed"));
  }
  base::Status PublishEvent(const std::string&, const std::string&,
                            const nlohmann::ordered_json&) override {
    return base::Fail(base::Error::New("hub closed"));
  }
};

TEST(EnvironmentEventsTest, ARefusedPublishIsOnlyAWarning) {
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  log::Logger logger(capture);
  auto refusing = std::make_shared<Refusing>();
  // Each reporter is built and called at once. A call returns nothing, so the log record is the
  // only trace of the refusal.
  environmentPreparationReporter(refusing, logger)(base::Context::Background(),
                                                   Stage("failed", kT0, kT1));
  materializationOperationReporter(refusing, logger)(base::Context::Background(), Operation());
  // Without a logger the refusal goes unreported, and still nothing throws.
  publishMaterializationOperationProgress(base::Context::Background(), refusing.get(), nullptr,
                                          Operation());

  auto records = capture->Records();
  // Two records for three refused publishes, since the last one had no logger. The check also
  // guards the indexing in the loop below.
  ASSERT_EQ(records.size(), 2u);
  struct Want {
    const char* message;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  // Listed in the order of the reporter calls above. Attributes are compared by position, so their
  // order in the log record is part of the expectation, not just their names.
  const Want want[] = {
      {"publish environment preparation progress failed",
       {{"workspace_id", "ws_1"},
        {"chat_id", "chat_1"},
        {"stage", "runner_ready_wait"},
        {"state", "failed"},
        {"error", "hub closed"}}},
      {"publish materialization operation progress failed",
       {{"workspace_id", "ws_1"},
        {"workspace_project_id", "wsp_1"},
        {"environment_id", "env_1"},
        {"operation_id", "mat_1"},
        {"state", "queued"},
        {"error", "hub closed"}}},
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].level, log::Level::kWarn);
    EXPECT_EQ(records[i].message, want[i].message);
    ASSERT_EQ(records[i].attrs.size(), want[i].attrs.size()) << want[i].message;
    for (size_t k = 0; k < want[i].attrs.size(); ++k) {
      const log::Attr& a = records[i].attrs[k];
      EXPECT_EQ(a.key, want[i].attrs[k].first);
      // The error attribute may be held as an error value instead of a string, so its text is
      // taken from the error's message in that case.
      const std::string text =
          a.value.kind() == log::Value::Kind::kError ? a.value.error().message() : a.value.string();
      EXPECT_EQ(text, want[i].attrs[k].second) << a.key;
    }
  }
}

}  // namespace
}  // namespace velmora::api
