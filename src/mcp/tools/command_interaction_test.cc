// execute_command with a real shell; the interaction and spec tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/testing.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {
namespace {

class BuiltinToolsCommand : public ::testing::Test {
 protected:
  void SetUp() override { t_.Write("sub/file.txt", "x"); }
  base::Result<mcp::ToolResult> Run(const base::Context& ctx, const std::string& args,
                                    CommandOptions opts = {}) {
    return MakeExecuteCommandHandler(NewPathValidator(t_.path()), opts)(ctx, args);
  }
  nlohmann::json Answer(const std::string& args, CommandOptions opts = {}) {
    auto r = Run(base::Context::Background(), args, opts);
    EXPECT_TRUE(r.has_value()) << args << ": " << (r ? "" : r.error().message());
    if (!r) return {};
    return *base::ParseJSON(r->content.at(0).text);
  }
  std::string Error(const base::Context& ctx, const std::string& args) {
    auto r = Run(ctx, args);
    return r ? "no error" : r.error().message();
  }
  base::testing::TempDir t_;
};

TEST_F(BuiltinToolsCommand, ExitCodesSignalsDirectoriesAndEnvironment) {
  nlohmann::json a = Answer(R"({"command":"echo out; echo err >&2; exit 3"})");
  EXPECT_EQ(a["output"], "out\nerr\n");
  EXPECT_EQ(a["exit_code"], 3);
  EXPECT_EQ(Answer(R"({"command":"kill -9 $$"})")["exit_code"], -1);
  EXPECT_EQ(Answer(R"({"command":"pwd","working_directory":"sub"})")["output"],
            workspacefs::EvalSymlinks(t_.File("sub")).value() + "\n");
  EXPECT_EQ(Answer(R"({"command":"printf '\\377'"})")["output"], "\xEF\xBF\xBD");

  auto bg = base::Context::Background();
  EXPECT_EQ(Error(bg, R"({"command":"true","working_directory":"sub/file.txt"})"),
            "working directory: path is not a directory");
  EXPECT_EQ(Error(bg, R"({"command":"true","working_directory":"/"})"),
            "working directory: path traversal not allowed");
  EXPECT_EQ(Error(bg, R"({"command":""})"), "command is required");

  // Provider keys in any case and the server's own secrets stay out.
  base::testing::ScopedEnvVars secrets({{"VELMORA_TEST_API_KEY", "sk-secret"},
                                        {"openai_api_key", "sk-lower"},
                                        {"Anthropic_Api_Key", "sk-mixed"},
                                        {"VELMORA_RUNNER_TOKEN", "sk-runner"},
                                        {"VELMORA_SOURCE_CREDENTIAL_KEY", "sk-source"},
                                        {"E2B_API_KEY", "sk-e2b"},
                                        {"VELMORA_TEST_PLAIN", "visible"}});
  EXPECT_EQ(Answer(R"({"command":"env | grep -e =sk- -e =visible"})")["output"],
            "VELMORA_TEST_PLAIN=visible\n");
}

TEST_F(BuiltinToolsCommand, OutputIsCappedWhileReading) {
  nlohmann::json a = Answer(R"({"command":"head -c 2097152 /dev/zero | tr '\\0' a"})");
  std::string out = a["output"];
  EXPECT_EQ(out.size(), 1048576u + std::string("\n\n[output truncated]").size());
  EXPECT_TRUE(out.ends_with("a\n\n[output truncated]"));
  EXPECT_EQ(a["exit_code"], 0);
}

TEST_F(BuiltinToolsCommand, BackgroundChildHoldingThePipeIsKilledAfterTheGrace) {
  CommandOptions opts;
  opts.pipe_grace = std::chrono::milliseconds(200);
  // The child keeps stdout open long after the shell is gone.
  nlohmann::json a = Answer(
      R"({"command":"echo started; (sleep 30; echo late) & echo $! > bg.pid; exit 4","timeout_seconds":60})",
      opts);
  EXPECT_EQ(a["output"], "started\n");
  EXPECT_EQ(a["exit_code"], 4);
  std::ifstream pidfile(t_.File("bg.pid"));
  pid_t pid = 0;
  pidfile >> pid;
  ASSERT_GT(pid, 0);
  // Killed by the group kill (it may linger as a zombie of init).
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }));
}

TEST_F(BuiltinToolsCommand, TimeoutKillsTheGroupAndCancelIsNotATimeout) {
  auto bg = base::Context::Background();
  EXPECT_EQ(
      Error(bg, R"({"command":"(sleep 30) & echo $! > gc.pid; sleep 30","timeout_seconds":1})"),
      "command timed out");
  std::ifstream pidfile(t_.File("gc.pid"));
  pid_t pid = 0;
  pidfile >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }))
      << "the grandchild outlived the time-out";

  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  EXPECT_EQ(Error(ctx, R"({"command":"sleep 30"})"), "context canceled");
  canceller.join();
}

TEST(BuiltinToolsInteraction, ApprovalAnswersAndTimeouts) {
  auto store = std::make_shared<PendingRequestStore>();
  auto approval = MakeHumanApprovalHandler(store, nullptr);
  auto bg = base::Context::Background();
  auto answer = [&](const std::string& args, std::any response) {
    base::Result<mcp::ToolResult> out = base::Fail(base::Error::New("not run"));
    std::thread t([&] { out = approval(bg, args); });
    while (store->Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(store->Deliver(store->IDs().at(0), std::move(response)));
    t.join();
    EXPECT_EQ(store->Size(), 0u);
    return out ? out->content.at(0).text : "ERR: " + out.error().message();
  };
  const std::string args = R"({"action":"rm -rf build","reason":"clean"})";
  EXPECT_EQ(answer(args, ApprovalResponse{"deny", false}),
            R"({"selected_option":"deny","approved":false})");
  EXPECT_EQ(answer(args, ApprovalResponse{"maybe", true}), "ERR: invalid option selected");
  EXPECT_EQ(answer(args, SelectionResponse{}), "ERR: invalid response type");
  EXPECT_EQ(approval(bg, R"({"reason":"x"})").error().message(), "action is required");
  EXPECT_EQ(approval(bg, R"({"action":"x"})").error().message(), "reason is required");

  // Nobody answers: a default of "approve" must not approve by itself, while
  // "deny" and other defaults answer on time-out. Run side by side: 10 s is
  // the shortest time-out.
  std::string approve_out, deny_out, other_out, none_out;
  auto timed = [&](std::string def, std::string& out) {
    auto r = approval(
        bg, R"({"action":"a","reason":"r","timeout_seconds":1,"default_option":")" + def + "\"}");
    out = r ? r->content.at(0).text : "ERR: " + r.error().message();
  };
  std::thread t1(timed, "approve", std::ref(approve_out));
  std::thread t2(timed, "deny", std::ref(deny_out));
  std::thread t3(timed, "later", std::ref(other_out));
  std::thread t4(timed, "", std::ref(none_out));
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(approve_out, "ERR: request expired");
  EXPECT_EQ(deny_out, R"({"selected_option":"deny","approved":false})");
  EXPECT_EQ(other_out, R"({"selected_option":"later","approved":false})");
  EXPECT_EQ(none_out, "ERR: request expired");
  EXPECT_EQ(store->Size(), 0u);
}

// A limit past a year waits without one: in clock units it would wrap to a
// negative wait that ends at once, and a default would answer for the user.
TEST(BuiltinToolsInteraction, AHugeApprovalTimeOutWaitsForTheAnswer) {
  auto store = std::make_shared<PendingRequestStore>();
  auto approval = MakeHumanApprovalHandler(store, nullptr);
  for (const char* huge : {"10000000000", "9223372036854775807", "31536001"}) {
    SCOPED_TRACE(huge);
    base::Result<mcp::ToolResult> out = base::Fail(base::Error::New("not run"));
    std::thread t([&] {
      out = approval(base::Context::Background(),
                     std::string(R"({"action":"a","reason":"r","default_option":"deny",)") +
                         R"("timeout_seconds":)" + huge + "}");
    });
    while (store->Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string id = store->IDs().at(0);
    // Long enough for a wrapped limit to have ended the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(store->Deliver(id, ApprovalResponse{"approve", true}));
    t.join();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->content.at(0).text, R"({"selected_option":"approve","approved":true})");
  }
  EXPECT_EQ(store->Size(), 0u);
}

TEST(BuiltinToolsInteraction, SelectorAnswersAndCancel) {
  auto store = std::make_shared<PendingRequestStore>();
  auto selector = MakeOptionsSelectorHandler(store, nullptr);
  auto bg = base::Context::Background();
  auto answer = [&](const std::string& args, std::any response) {
    base::Result<mcp::ToolResult> out = base::Fail(base::Error::New("not run"));
    std::thread t([&] { out = selector(bg, args); });
    while (store->Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    store->Deliver(store->IDs().at(0), std::move(response));
    t.join();
    return out ? out->content.at(0).text : "ERR: " + out.error().message();
  };
  const std::string single =
      R"({"title":"t","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})";
  const std::string multi =
      R"({"title":"t","allow_multiple":true,"options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})";
  EXPECT_EQ(answer(single, SelectionResponse{{"a", "b"}, false}),
            "ERR: multiple selection not allowed");
  EXPECT_EQ(answer(multi, SelectionResponse{{"b", "a"}, false}),
            R"({"selected_options":["b","a"]})");
  EXPECT_EQ(answer(single, SelectionResponse{{"z"}, false}), "ERR: invalid option selected");
  EXPECT_EQ(answer(single, SelectionResponse{{}, true}), "{\"cancelled\": true}");
  EXPECT_EQ(selector(bg, R"({"title":"t"})").error().message(), "at least one option is required");

  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::thread c([&, cf = cancel] {
    while (store->Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cf();
  });
  EXPECT_EQ(selector(ctx, single).error().message(), "context canceled");
  c.join();
  EXPECT_EQ(store->Size(), 0u);
}

TEST(BuiltinToolsSpecs, StatusTableAndTools) {
  const char* statuses[] = {"draft", "ready", "in_progress", "completed", "cancelled"};
  const char* allowed[][2] = {{"draft", "ready"},           {"draft", "cancelled"},
                              {"ready", "in_progress"},     {"ready", "cancelled"},
                              {"in_progress", "completed"}, {"in_progress", "cancelled"},
                              {"cancelled", "cancelled"}};
  for (const char* from : statuses) {
    for (const char* to : statuses) {
      bool want = false;
      for (const auto& a : allowed)
        want = want || (std::string(a[0]) == from && a[1] == std::string(to));
      EXPECT_EQ(StatusTransitionAllowed(from, to), want) << from << " -> " << to;
    }
  }
  EXPECT_FALSE(IsValidStatus("DRAFT"));

  auto store = std::make_shared<SpecStore>();
  auto write = MakeWriteSpecHandler(store);
  auto read = MakeReadSpecHandler(store);
  auto update = MakeUpdateStatusHandler(store);
  auto bg = base::Context::Background();
  auto created = *base::ParseJSON(write(bg, R"({"title":"T","content":"C"})")->content[0].text);
  std::string id = created["spec_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created["status"], "draft");
  auto text = [](const base::Result<mcp::ToolResult>& r) {
    return r ? r->content.at(0).text : "ERR: " + r.error().message();
  };
  const std::string sid = R"({"spec_id":")" + id + "\"";
  EXPECT_EQ(text(update(bg, sid + R"(,"status":"in_progress"})")),
            "ERR: invalid status transition");
  EXPECT_EQ(text(update(bg, sid + R"(,"status":"ready","message":"go"})")),
            "Status updated to ready");
  EXPECT_EQ(text(update(bg, sid + R"(,"status":"READY"})")), "ERR: invalid status");
  EXPECT_EQ(text(update(bg, R"({"spec_id":"nope","status":"ready"})")), "ERR: spec not found");
  auto spec = *base::ParseOrderedJSON(text(read(bg, sid + "}")));
  EXPECT_EQ(spec["message"], "go");
  std::string created_at = spec["created_at"];
  // Rewriting skips the life cycle and keeps created_at and the message.
  EXPECT_EQ(text(write(bg, sid + R"(,"title":"T2","content":"C2","status":"completed"})")),
            R"({"spec_id":")" + id + R"(","status":"completed"})");
  spec = *base::ParseOrderedJSON(text(read(bg, sid + "}")));
  EXPECT_EQ(spec["created_at"], created_at);
  EXPECT_EQ(spec["message"], "go");
  EXPECT_EQ(text(update(bg, sid + R"(,"status":"cancelled"})")), "ERR: invalid status transition");
  EXPECT_EQ(text(write(bg, R"({"spec_id":"mine","title":"T","content":"C"})")),
            R"({"spec_id":"mine","status":"draft"})");
  auto mine = *base::ParseOrderedJSON(text(read(bg, R"({"spec_id":"mine"})")));
  EXPECT_FALSE(mine.contains("message"));
  EXPECT_EQ(text(write(bg, R"({"title":"T","content":"C","status":"done"})")),
            "ERR: invalid status");
  EXPECT_EQ(text(read(bg, "{}")), "ERR: spec_id is required");
}

}  // namespace
}  // namespace velmora::tools
