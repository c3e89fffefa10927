/*
 * Drives StreamProcessor with hand-built events and checks three things: what reaches the writer,
 * what the accumulated message holds, and whether the turn goes on. A recording writer stands in
 * for the real one and can be made to fail a chosen type of write. One test follows a single tool
 * call through a repeat, two updates and a failed result, so its steps depend on their order. The
 * other two run tables of cases, with a new writer and processor for each case so that no state
 * carries over.
 */
#include "api/turns/events/stream_processor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::api {
namespace {

// Records every write as its type; can be told to fail one type.
class RecordingWriter final : public StreamEventWriter {
 public:
  // Write types in the order they were made; the tables compare this list whole, so an extra write
  // fails a case as much as a missing one.
  std::vector<std::string> calls;
  // Full copies of the event data, kept so that tests can check the merged fields and not just
  // that a write took place.
  std::vector<ToolCallEventData> tool_calls;
  std::vector<ToolUpdateEventData> tool_updates;
  std::vector<ErrorEventData> errors;
  // Matched against the type names passed to note(). Left at its default, it makes no write fail.
  std::string fail_type;

  // Records the type before deciding on failure, so a failed write still shows in calls. The
  // "failed token write" case relies on this: it expects false and also {"token"}.
  base::Status note(const std::string& type) {
    calls.push_back(type);
    if (type == fail_type) return base::Fail(base::Error::New("write failed"));
    return {};
  }
  base::Status WriteToken(const std::string&) override { return note("token"); }
  base::Status WriteThinking(const std::string&) override { return note("thinking"); }
  base::Status WriteToolCallFull(const ToolCallEventData& d) override {
    tool_calls.push_back(d);
    return note("tool_call");
  }
  base::Status WriteToolUpdateFull(const ToolUpdateEventData& d) override {
    tool_updates.push_back(d);
    return note("tool_update");
  }
  base::Status WriteToolResult(const std::string&, const std::string&,
                               const std::string&) override {
    return note("tool_result");
  }
  base::Status WriteErrorDetailed(const ErrorEventData& d) override {
    errors.push_back(d);
    return note("error");
  }
  base::Status WritePermissionRequest(const PermissionRequestEventData&) override {
    return note("permission_request");
  }
  base::Status WriteTitleUpdate(const std::string&) override { return note("title_update"); }
  base::Status WritePlan(const std::vector<PlanEntryData>&) override { return note("plan"); }
  base::Status WriteModeChange(const std::string&) override { return note("mode_change"); }
  base::Status WriteUsageUpdate(const UsageUpdateEventData&) override {
    return note("usage_update");
  }
};

// Tests keep the returned event in a named variable: ProcessEvent takes a non-const reference and
// writes the target into it, which the test then reads back.
StreamEvent Call(StreamToolCall c) {
  return StreamEvent{.type = "tool_call", .tool_call = std::move(c)};
}
StreamEvent Update(StreamToolUpdate u) {
  return StreamEvent{.type = "tool_update", .tool_update = std::move(u)};
}

TEST(StreamProcessor, ToolCallsMergeWithUpdatesAndResults) {
  RecordingWriter w;
  std::vector<ToolActivity> activity;
  // The callback captures activity by reference and the processor holds a reference to w, so both
  // are declared before p and outlive it.
  StreamProcessor p(w, {.worktree_path = "/w/s1",
                        .project_path = "/w",
                        .on_tool_activity = [&](const ToolActivity& a) { activity.push_back(a); }});
  auto call = Call({.id = "tc1",
                    .name = "Read",
                    .title = "Read file",
                    .kind = "read",
                    .status = "pending",
                    .input = "",
                    .input_set = true,
                    .started_at = 5,
                    .locations = {{"/w/s1/a.go"}}});
  ASSERT_TRUE(p.ProcessEvent(call));
  ASSERT_TRUE(call.tool_call->target);
  // The only source of a path is the location: /w/s1/a.go lies under the worktree /w/s1, which
  // leaves a.go.
  EXPECT_EQ(call.tool_call->target->display_path, "a.go");
  // A later call of the same id with an empty title keeps the merged title.
  auto again =
      Call({.id = "tc1", .name = "Read", .status = "in_progress", .locations = {{"/w/s1/b.go"}}});
  ASSERT_TRUE(p.ProcessEvent(again));
  ASSERT_EQ(w.tool_calls.size(), 2u);
  EXPECT_EQ(w.tool_calls[1].title, "Read file");
  EXPECT_EQ(w.tool_calls[1].status, "in_progress");
  // The second call leaves started_at at 0, which counts as absent, so the 5 of the first call is
  // kept.
  EXPECT_EQ(w.tool_calls[1].started_at, 5);
  // Each call brought one location, and the count is still one: the lists are not added together.
  ASSERT_EQ(w.tool_calls[1].tool_locations.size(), 1u);

  auto parts = p.Accumulator().BuildParts();
  auto part = p.Accumulator().FindToolCall("tc1");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->arguments, "null");  // set but empty input

  // An update without title or locations: merged from the call.
  auto upd = Update({.id = "tc1", .status = "in_progress"});
  // The borrowed title "Read file" loses its verb and leaves "file", which has neither slash nor
  // dot, so the update gets no target of its own.
  ASSERT_TRUE(p.ProcessEvent(upd));
  ASSERT_EQ(w.tool_updates.size(), 1u);
  EXPECT_EQ(w.tool_updates[0].title, "Read file");
  ASSERT_TRUE(w.tool_updates[0].tool_locations);
  EXPECT_EQ(w.tool_updates[0].tool_locations->size(), 1u);
  EXPECT_EQ(w.tool_updates[0].duration_ms, 0);  // no timestamp
  // An update that clears the locations says so.
  auto cleared = Update({.id = "tc1", .locations = std::vector<ToolCallLocationBlock>{}});
  ASSERT_TRUE(p.ProcessEvent(cleared));
  ASSERT_TRUE(w.tool_updates[1].tool_locations);
  // The list is set, though empty, so it is not replaced by the locations of the part.
  EXPECT_TRUE(w.tool_updates[1].tool_locations->empty());

  StreamEvent res{.type = "tool_result",
                  .tool_result = StreamToolResult{"tc1", "partial", "permission denied"}};
  // The result carries both a partial output and an error; the error decides what is stored and
  // which status the observer gets.
  ASSERT_TRUE(p.ProcessEvent(res));
  // The part's own status says "completed" even for this failed result; the next checks find the
  // failure in the activity and in the result's is_error.
  EXPECT_EQ(p.Accumulator().FindToolCall("tc1")->status, "completed");
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back().status, "failed");
  auto built = p.Accumulator().BuildParts();
  ASSERT_FALSE(built.empty());
  ASSERT_TRUE(built.back().tool_result);
  EXPECT_EQ(built.back().tool_result->content, "permission denied");
  EXPECT_TRUE(built.back().tool_result->is_error);
}

TEST(StreamProcessor, UpdateTargets) {
  // The first call creates the part the update is judged against; want is the target that
  // ProcessEvent leaves on the update itself.
  struct Case {
    const char* name;
    StreamToolCall first;
    StreamToolUpdate update;
    std::optional<ToolCallTarget> want;
  } cases[] = {
      {"command before cmd in update input",
       {.id = "t", .name = "x"},
       {.id = "t", .input = R"({"cmd":"b","command":" a "})", .input_set = true},
       ToolCallTarget{.kind = "command", .command = "a"}},
      {"command part keeps its target when the update has no input",
       {.id = "t",
        .name = "bash",
        .kind = "execute",
        .input = R"({"command":"ls"})",
        .input_set = true},
       {.id = "t", .title = "/w/s1/a.txt"},
       std::nullopt},
      {"file from the part's title",
       {.id = "t", .name = "Edit", .title = "Edit main.go"},
       {.id = "t"},
       ToolCallTarget{
           .kind = "file", .raw_path = "main.go", .display_path = "main.go", .root = "project"}},
      {"malformed input falls through",
       {.id = "t", .name = "Read"},
       {.id = "t",
        .input = "{nope",
        .input_set = true,
        .locations = std::vector<ToolCallLocationBlock>{{"/elsewhere/x"}}},
       ToolCallTarget{.kind = "file",
                      .raw_path = "/elsewhere/x",
                      .display_path = "/elsewhere/x",
                      .root = "external"}},
  };
  for (auto& c : cases) {
    RecordingWriter w;
    // The cases share the call id "t", so one processor for all of them would merge each call into
    // the part left by the case before.
    StreamProcessor p(w, {.worktree_path = "/w/s1", .project_path = "/w"});
    auto call = Call(c.first);
    ASSERT_TRUE(p.ProcessEvent(call)) << c.name;
    auto upd = Update(c.update);
    ASSERT_TRUE(p.ProcessEvent(upd)) << c.name;
    // Compares the update's own target, not the merged one sent to the writer. That is why the
    // command case wants none, although its part was created with the command "ls".
    EXPECT_EQ(upd.tool_update->target, c.want) << c.name;
  }
}

// The table covers both ways to stop, an error event and a failed write, next to events that are
// skipped without a write and let the turn continue.
TEST(StreamProcessor, WhatEndsTheTurn) {
  struct Case {
    const char* name;
    StreamEvent event;
    std::string fail_type;
    bool want;
    // An empty list means the event must not reach the writer at all, as with blank thinking or a
    // plan that has no payload.
    std::vector<std::string> want_calls;
  } cases[] = {
      {"token", {.type = "token", .token = ""}, "", true, {"token"}},
      {"blank thinking", {.type = "thinking", .thinking = " \n"}, "", true, {}},
      {"error ends", {.type = "error", .error = "x"}, "", false, {"error"}},
      {"error ends even when written", {.type = "error"}, "error", false, {"error"}},
      {"failed token write", {.type = "token", .token = "a"}, "token", false, {"token"}},
      {"plan without payload", {.type = "plan"}, "", true, {}},
      {"complete is the caller's", {.type = "complete"}, "", true, {}},
      {"empty type", {}, "", true, {}},
      {"failed usage write skips the callback",
       {.type = "usage_update", .usage_update = StreamUsageUpdate{1, 2, 0.5, true}},
       "usage_update",
       false,
       {"usage_update"}},
      {"permission with diff",
       {.type = "permission_request",
        .permission_request = StreamPermissionRequest{.permission_id = "p",
                                                      .tool_call_id = "tc",
                                                      .diff = StreamDiffContext{"a", "o", "n"}}},
       "",
       true,
       {"permission_request"}},
  };
  for (auto& c : cases) {
    RecordingWriter w;
    w.fail_type = c.fail_type;
    int usage_callbacks = 0;
    StreamProcessor p(w, {.on_usage_update = [&](const StreamUsageUpdate&) { ++usage_callbacks; }});
    EXPECT_EQ(p.ProcessEvent(c.event), c.want) << c.name;
    EXPECT_EQ(w.calls, c.want_calls) << c.name;
    // Zero holds for the whole table: its one usage event is also the one whose write fails, and
    // the callback runs only after a successful write.
    EXPECT_EQ(usage_callbacks, 0) << c.name;
  }
  RecordingWriter w;
  // With default options no callbacks are set; the processor tests each one before calling it, so
  // this is a valid setup.
  StreamProcessor p(w);
  StreamEvent e{.type = "error",
                .error = "auth",
                .acp_error = runnerproto::WireNormalizedError{.name = "authentication_required"},
                .provider_name = "claude"};
  EXPECT_FALSE(p.ProcessEvent(e));
  ASSERT_EQ(w.errors.size(), 1u);
  // The code is not in the event: the processor supplies it, while the provider name is carried
  // over from the event.
  EXPECT_EQ(w.errors[0].code, "STREAM_ERROR");
  EXPECT_EQ(w.errors[0].provider_name, "claude");
}

}  // namespace
}  // namespace velmora::api
