#include "api/serving/audit_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log/testing.h"
#include "storage/audit_repository.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using nlohmann::json;

LogContext In(std::string workspace) {
  LogContext c;
  c.workspace_id = std::move(workspace);
  return c;
}

class AuditLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                                "VALUES ('ws', 'w', 't', 't')"));
    repo_ = std::shared_ptr<persistence::AuditRepository>(
        storage::NewAuditRepository(tdb_.db(), tdb_.rdb()).release());
    audit_ = NewAuditLogger(NewAuditRepositoryWriter(repo_), log::Logger(cap_));
  }

  std::vector<persistence::AuditEntry> Stored() {
    audit_->Close();  // the worker has stored everything queued
    persistence::AuditFilter filter;
    filter.workspace_id = "ws";
    auto rows = repo_->List(ctx_, filter);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<persistence::AuditEntry>{};
  }

  base::Context ctx_;
  storage::testing::TempDatabase tdb_;
  std::shared_ptr<persistence::AuditRepository> repo_;
  std::shared_ptr<log::testing::CaptureHandler> cap_ =
      std::make_shared<log::testing::CaptureHandler>();
  std::shared_ptr<AuditLogger> audit_;
};

TEST_F(AuditLoggerTest, ToolInputIsRedactedAtAnyDepthWhateverTheCase) {
  json input = {{"token", 42},
                {"path", "/tmp/a.txt"},
                {"Password", "hunter2"},
                {"tool_kind", "caller's"},
                {"headers", {{"Authorization", "Bearer x"}, {"accept", "*/*"}}},
                {"items", json::array({{{"apiKey", "k"}, {"name", "n"}}})}};
  json before = input;
  audit_->LogToolCall(ctx_, In("ws"), "read_file", "velmora_thread_tool", "success", 12, input,
                      std::nullopt);
  EXPECT_EQ(input, before);
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].operation, "tool_call");
  EXPECT_EQ(rows[0].tool_name, "read_file");
  EXPECT_EQ(rows[0].actor, "ai");
  EXPECT_EQ(rows[0].duration_ms, 12);
  EXPECT_EQ(*rows[0].details,
            (json{{"token", "[REDACTED]"},
                  {"path", "/tmp/a.txt"},
                  {"Password", "[REDACTED]"},
                  {"tool_kind", "velmora_thread_tool"},
                  {"headers", {{"Authorization", "[REDACTED]"}, {"accept", "*/*"}}},
                  {"items", json::array({{{"apiKey", "[REDACTED]"}, {"name", "n"}}})}}));
}

TEST_F(AuditLoggerTest, RecordsOfEachKindEvenFromACancelledRequest) {
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  audit_->LogMessageSend(cancelled, In("ws"), "user", 17);
  audit_->LogCommandExec(cancelled, In("ws"), "ls -la", "error", 5, "exit status 2");
  audit_->LogToolCall(cancelled, In("ws"), "t", "k", "success", 1, json(), std::nullopt);
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, persistence::AuditEntry> by_op;
  for (auto& r : rows) by_op[r.operation] = r;
  const auto& msg = by_op.at("message_send");
  EXPECT_EQ(msg.status, "success");
  EXPECT_EQ(msg.actor, "user");
  EXPECT_FALSE(msg.tool_name);
  EXPECT_FALSE(msg.duration_ms);
  EXPECT_EQ(*msg.details, (json{{"role", "user"}, {"message_length", 17}}));
  const auto& cmd = by_op.at("command_exec");
  EXPECT_EQ(cmd.tool_name, "bash");
  EXPECT_EQ(cmd.error_message, "exit status 2");
  EXPECT_EQ(*cmd.details, (json{{"command", "ls -la"}}));
  EXPECT_EQ(*by_op.at("tool_call").details, (json{{"tool_kind", "k"}}));
}

TEST_F(AuditLoggerTest, FailedWritesAreOnlyLoggedOncePerRecord) {
  // The workspace does not exist: the database refuses every insert.
  for (int i = 0; i < 3; ++i) audit_->LogMessageSend(ctx_, In("gone"), "user", 1);
  audit_->Close();
  auto recs = cap_->Records();
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.message, "failed to insert audit log");
    EXPECT_EQ(log::testing::Attr(r, "operation")->string(), "message_send");
  }
  // Log hands the error back instead.
  persistence::AuditEntry e;
  e.workspace_id = "gone";
  e.operation = "x";
  e.status = "success";
  e.actor = "user";
  EXPECT_FALSE(audit_->Log(ctx_, e));
}

// A writer that blocks until released, to fill the queue.
class GateWriter : public AuditEntryWriter {
 public:
  base::Status Insert(const base::Context&, persistence::AuditEntry&) override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    ++stored;
    return base::Ok();
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int stored = 0;
};

TEST(AuditLoggerQueueTest, AFullQueueDropsInsteadOfBlocking) {
  auto gate = std::make_shared<GateWriter>();
  auto cap = std::make_shared<log::testing::CaptureHandler>();
  AuditLogger audit(gate, log::Logger(cap), 4);
  // One record may be taken by the worker; the rest fill the queue of 4 and
  // then overflow. None of these calls may block.
  for (int i = 0; i < 20; ++i) audit.LogMessageSend(base::Context(), In("ws"), "user", 1);
  gate->Open();
  audit.Close();
  EXPECT_GE(gate->stored, 4);
  EXPECT_LE(gate->stored, 5);
  EXPECT_EQ(static_cast<int>(cap->Records().size()), 20 - gate->stored);
}

}  // namespace
}  // namespace velmora::api
