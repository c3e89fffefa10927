/*
 * Checks which latency spans a message save produces, in what order, and what they carry. The
 * fixture drops the threshold to zero and runs real saves against a temporary SQLite database,
 * with a new span buffer for each measured save; the spans are then reduced to "step:result"
 * strings and compared as whole lists. A separate test without the fixture calls the attribute and
 * logging functions directly under the normal threshold. The buffer and the threshold are
 * process-wide, so both are put back after use.
 */
#include "api/store/assistant_persistence_latency.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "api/store/sqlite/sqlite_store.h"
#include "base/log/testing.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using observability::LatencySpan;
using namespace std::chrono_literals;

// Attributes are std::any, and any_cast matches exact types only: a count stored as size_t or int
// would come out as "<other>", not as a number. "<absent>" keeps a missing key apart from an empty
// string.
std::string Text(const LatencySpan& s, const std::string& key) {
  auto it = s.attrs.find(key);
  if (it == s.attrs.end()) return "<absent>";
  if (auto p = std::any_cast<std::string>(&it->second)) return *p;
  if (auto p = std::any_cast<int64_t>(&it->second)) return std::to_string(*p);
  if (auto p = std::any_cast<bool>(&it->second)) return *p ? "true" : "false";
  return "<other>";
}

// "name:result" of every kept span, oldest first.
std::vector<std::string> Steps(const std::vector<LatencySpan>& spans, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& s : spans) {
    // With the add prefix, "server.assistant.store.add_message.total" shortens to "total". A span
    // with another prefix keeps its full name, so a stray one shows up in the comparison instead
    // of passing for a step.
    std::string name = s.span.starts_with(prefix) ? s.span.substr(prefix.size()) : s.span;
    out.push_back(name + ":" + s.result);
  }
  return out;
}

class SaveSpansTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests may use store_ without
  // checking it.
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    scope_ = storage::testing::SeedRuntimeScope(*store_->Database().db(), "a");
  }
  // Replaces the 100-span buffer set up by Kept, which would otherwise stay in place for later
  // tests in the process.
  void TearDown() override { observability::ConfigureDefaultLatencySpanBuffer(true, 0, 0ns); }

  // Spans kept by a fresh buffer while `save` runs.
  std::vector<LatencySpan> Kept(const std::function<void()>& save) {
    observability::ConfigureDefaultLatencySpanBuffer(true, 100, std::chrono::minutes(10));
    save();
    // Reads as many spans as the buffer was configured to hold, so the caller sees the complete
    // list for the save.
    return observability::DefaultLatencySpanBuffer()->Recent(100);
  }
  Message NewMessage(std::string id, std::string role) {
    Message m;
    m.id = std::move(id);
    m.role = std::move(role);
    m.content = "hello";
    m.provider_type = "acp";
    m.provider_name = "codex";
    return m;
  }

  // Without a zero threshold these quick saves would fall under the normal limit and leave no
  // spans to compare.
  ScopedAssistantPersistenceThresholdForTesting keep_all_{0ns};
  log::testing::ScopedCapture quiet_;  // every kept span is also logged
  base::Context ctx_ = base::Context::Background();
  // Declared before store_, so it is destroyed after it: the store goes away while its database
  // file still exists.
  storage::testing::TempDatabase tdb_;
  std::unique_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
};

constexpr std::string_view kAdd = "server.assistant.store.add_message.";
constexpr std::string_view kUpdate = "server.assistant.store.update_message.";

// Saves one message per case into the same seeded chat. The table covers when a save is traced at
// all, where its correlation id comes from, and how a failing step cuts the list short while
// "total" still ends it.
TEST_F(SaveSpansTest, AddReportsEveryStepOfTracedSavesOnly) {
  // Order matters: the lists are compared element by element, and the checks below index into them
  // by position.
  const std::vector<std::string> all_ok = {
      "chat_lookup:ok",      "path_resolve:ok", "parts_compact:ok",     "attachments_marshal:ok",
      "repository_write:ok", "chat_touch:ok",   "git_activity_sync:ok", "total:ok"};
  struct Case {
    const char* name;
    std::string role;
    MessagePersistenceLatencyContext lc;
    std::optional<std::string> parts;
    // Empty means that the save must leave no spans; the correlation below is then not checked.
    std::vector<std::string> want;
    std::string correlation;
  } cases[] = {
      {"assistant", "assistant", {}, std::nullopt, all_ok, "unknown"},
      {"user untraced", "user", {}, std::nullopt, {}, ""},
      {"user under a turn",
       "user",
       {.turn_id = "turn_1", .save_kind = "final_save"},
       std::nullopt,
       all_ok,
       "turn_1"},
      {"correlation wins",
       "tool",
       {.correlation_id = " req-1 ", .turn_id = "turn_1"},
       std::nullopt,
       all_ok,
       "req-1"},
      {"an unknown correlation falls back to the turn",
       "assistant",
       {.correlation_id = " unknown ", .turn_id = "turn_2"},
       std::nullopt,
       all_ok,
       "turn_2"},
      {"parts fail to compact",
       "assistant",
       {},
       R"({"type":"text"})",
       {"chat_lookup:ok", "path_resolve:ok", "parts_compact:error", "total:error"},
       "unknown"},
  };
  for (const auto& c : cases) {
    // The empty id makes the store generate one, which the message_id checks below rely on.
    Message m = NewMessage("", c.role);
    m.parts = c.parts;
    // The returned status is dropped because the last case is meant to fail; the spans tell the
    // outcome.
    auto spans = Kept([&] {
      (void)store_->AddMessage(withMessagePersistenceLatencyContext(ctx_, c.lc), scope_.chat_id, m);
    });
    EXPECT_EQ(Steps(spans, kAdd), c.want) << c.name;
    if (spans.empty()) continue;
    // "total" is reported last, after the individual steps, so the final element describes the
    // whole save.
    const LatencySpan& total = spans.back();
    EXPECT_EQ(total.correlation_id, c.correlation) << c.name;
    EXPECT_EQ(total.component, "server.assistant");
    EXPECT_EQ(total.owner, "velmora");
    EXPECT_EQ(total.error_kind, total.result == "error" ? "error" : "") << c.name;
    EXPECT_EQ(Text(total, "chat_id"), scope_.chat_id) << c.name;
    EXPECT_EQ(Text(total, "provider_name"), "codex") << c.name;
    EXPECT_EQ(Text(total, "save_kind"), c.lc.save_kind.empty() ? "<absent>" : c.lc.save_kind);
    EXPECT_EQ(Text(total, "operation"), "create");
    EXPECT_EQ(Text(total, "message_created"), "true");
    for (const auto& s : spans) EXPECT_EQ(Text(s, "role"), c.role) << c.name << " " << s.span;
    // The case that fails has just four spans, so index 4, the repository write, exists only for
    // the complete list.
    if (c.want == all_ok) {
      // The generated id names the spans from the id step on.
      EXPECT_EQ(Text(spans[1], "message_id"), "<absent>") << c.name;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(Text(total, "message_id").rfind("msg_", 0), 0u) << c.name;
      EXPECT_EQ(Text(spans[4], "message_id"), Text(total, "message_id")) << c.name;
    }
  }
}

// Follows updates through three outcomes: success, a message id that doesn't exist and a chat that
// doesn't exist. The earlier the failure, the shorter the list, but "total" closes each one.
TEST_F(SaveSpansTest, UpdateReportsRoleLookupAndWriteErrors) {
  // Runs outside Kept, so the spans of this insert can't mix with those of the updates: Kept
  // starts a new buffer.
  ASSERT_TRUE(store_->AddMessage(ctx_, scope_.chat_id, NewMessage("msg_1", "assistant")));
  auto traced = withMessagePersistenceLatencyContext(ctx_, {.correlation_id = "req-9"});

  // The blank role differs from the stored "assistant", which shows which of the two roles each
  // step reports.
  Message blank_role = NewMessage("msg_1", " ");
  auto spans =
      Kept([&] { ASSERT_TRUE(store_->UpdateMessage(traced, scope_.chat_id, blank_role)); });
  EXPECT_EQ(Steps(spans, kUpdate),
            (std::vector<std::string>{"chat_lookup:ok", "path_resolve:ok", "parts_compact:ok",
                                      "attachments_marshal:ok", "repository_write:ok",
                                      "role_lookup:ok", "git_activity_sync:ok", "total:ok"}));
  // Fatal on purpose, since the indexes 5 to 7 below need all eight spans.
  ASSERT_EQ(spans.size(), 8u);
  EXPECT_EQ(Text(spans[5], "role"), " ");
  EXPECT_EQ(Text(spans[6], "role"), "assistant") << "git activity uses the stored role";
  EXPECT_EQ(Text(spans[7], "operation"), "update");
  EXPECT_EQ(Text(spans[7], "message_created"), "false");
  EXPECT_EQ(spans[7].correlation_id, "req-9");

  // The chat exists but the message doesn't, so the steps before the write succeed and those after
  // it never run.
  Message unknown = NewMessage("msg_missing", "assistant");
  spans = Kept([&] { EXPECT_FALSE(store_->UpdateMessage(ctx_, scope_.chat_id, unknown)); });
  EXPECT_EQ(Steps(spans, kUpdate),
            (std::vector<std::string>{"chat_lookup:ok", "path_resolve:ok", "parts_compact:ok",
                                      "attachments_marshal:ok", "repository_write:error",
                                      "total:error"}));

  spans = Kept([&] { EXPECT_FALSE(store_->UpdateMessage(ctx_, "chat_missing", unknown)); });
  EXPECT_EQ(Steps(spans, kUpdate), (std::vector<std::string>{"chat_lookup:error", "total:error"}));
}

TEST(AssistantPersistenceLatency, MessageAttrsAndLogRecord) {
  Message m;
  m.role = "assistant";
  m.content = "héllo";  // 6 bytes
  // Four entries, of which two are tool calls; the bare string "x" counts as a part but has no
  // type to look at.
  m.parts = R"([{"type":"text"},{"type":"tool_call"},{"type":"tool_call"},"x"])";
  m.model = "m1";
  m.attachments.resize(2);
  auto attrs = assistantMessagePersistenceAttrs("update", false, m);
  // Serves only as a holder, because Text reads attributes from a span.
  LatencySpan probe;
  probe.attrs = attrs;
  std::vector<std::string> got;
  for (const char* k :
       {"operation", "role", "content_bytes", "message_part_count", "message_parts_bytes",
        "attachment_count", "tool_call_count", "model_known", "interrupted", "message_created"}) {
    got.push_back(std::string(k) + "=" + Text(probe, k));
  }
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          "operation=update", "role=assistant", "content_bytes=6", "message_part_count=4",
          "message_parts_bytes=" + std::to_string(m.parts->size()), "attachment_count=2",
          "tool_call_count=2", "model_known=true", "interrupted=false", "message_created=false"}));
  // Valid JSON, but an object and not an array, so neither count looks inside it.
  m.parts = R"({"type":"tool_call"})";
  probe.attrs = assistantMessagePersistenceAttrs("create", true, m);
  EXPECT_EQ(Text(probe, "message_part_count"), "0");
  EXPECT_EQ(Text(probe, "tool_call_count"), "0");

  // Under the fixed threshold a fast save is neither kept nor logged; at it, it is both.
  log::testing::ScopedCapture capture;
  observability::ConfigureDefaultLatencySpanBuffer(true, 100, std::chrono::minutes(10));
  base::Error err = base::Error::New("disk full");
  auto ctx = base::Context::Background();
  // 149 ms is just below the 150 ms threshold. The fixture's override doesn't apply here, as this
  // is a plain TEST.
  logAssistantPersistenceLatency(ctx, "server.assistant.final_save", 149ms, attrs, &err, {});
  EXPECT_TRUE(capture.handler->Records().empty());
  // A duration equal to the threshold counts as slow. With no attributes passed, the chat and turn
  // ids are the only extra keys in the record, and the turn id doubles as the correlation id.
  logAssistantPersistenceLatency(ctx, "server.assistant.final_save", 150ms, std::nullopt, &err,
                                 {.chat_id = "c1", .turn_id = "t1"});
  auto recs = capture.handler->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(log::testing::Keys(recs[0]),
            "latency_correlation_id,component,span,duration_ms,threshold_ms,latency_owner,"
            "latency_impact,result,error_kind,chat_id,turn_id");
  EXPECT_EQ(log::testing::Attr(recs[0], "latency_correlation_id")->string(), "t1");
  EXPECT_EQ(log::testing::Attr(recs[0], "threshold_ms")->int64(), 150);
  EXPECT_EQ(observability::DefaultLatencySpanBuffer()->Recent(5).size(), 1u);
  observability::ConfigureDefaultLatencySpanBuffer(true, 0, 0ns);
}

}  // namespace
}  // namespace velmora::api
