// The runner audit writer against a real audit_log table.
#include "api/gateway/runner_audit_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/gateway/gateway_store_testing.h"
#include "storage/audit_repository.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

using namespace gateway_testing;
using ::testing::StartsWith;
namespace rp = runnerproto;

// Gives each test a seeded store with a running turn, a second chat and a writer over the real
// logger, so that refusals and duplicate ids are those of the real table.
class RunnerAuditWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_chat = f.AddChat("chat_other");
    running = f.AddTurn("turn_run", f.scope.chat_id, "running");
    turns->Add("turn_run");
    // Marked as dispatched but never stored, so an event for it passes the binding check and
    // reaches the failing read.
    turns->Add("turn_missing");
    // The empty deleter lets the logger hold a `shared_ptr` to a repository it does not own; the
    // default one would delete it.
    logger = NewAuditLogger(NewAuditRepositoryWriter(
        std::shared_ptr<persistence::AuditRepository>(&Audit(), [](auto*) {})));
    writer = std::make_unique<RunnerAuditLogWriter>(NewRunnerAuditLog(logger), f.Reader());
  }
  void TearDown() override { logger->Close(); }

  persistence::AuditRepository& Audit() { return *SQLiteStorePorts(*f.store.store).audit; }
  // Adds the dispatched turns the way a runner connection does. Tests that use `f.ctx()` directly
  // act as a caller without a connection.
  base::Context Ctx() const { return f.ctx().WithValue(kRunnerDispatchedTurnsKey, turns); }

  // Lists only the seeded workspace, so a row written to another workspace would show up as
  // missing. A failed query fails the test and gives an empty list, which spares callers a
  // dereference of an error.
  std::vector<persistence::AuditEntry> Rows() {
    auto rows =
        Audit().List(f.ctx(), persistence::AuditFilter{.workspace_id = f.scope.workspace_id});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<persistence::AuditEntry>{};
  }

  // A workspace-scoped event of the seeded workspace.
  rp::AuditEvent InWorkspace(std::string audit_id) const {
    // No turn id is set, so the event takes the workspace-scoped path until a test adds one.
    return rp::AuditEvent{.audit_id = std::move(audit_id),
                          .scope = {.workspace_id = f.scope.workspace_id},
                          .op = "file_read",
                          .status = "success"};
  }

  // Members are destroyed in reverse order, so the fixture that owns the store must stay first:
  // the writer and the logger then go before the store they use.
  GatewayStoreFixture f;
  std::string other_chat;
  storage::RuntimeTurn running;
  std::shared_ptr<RunnerDispatchedTurns> turns = std::make_shared<RunnerDispatchedTurns>();
  std::shared_ptr<AuditLogger> logger;
  std::unique_ptr<RunnerAuditLogWriter> writer;
};

// Covers both ways to a scope, through a turn and through a workspace. Each case either names the
// start of the expected error or the chat and session the row must carry.
TEST_F(RunnerAuditWriterTest, ScopeRoadsAndRefusals) {
  auto event = [&](auto change) {
    // The audit id is empty, so the log assigns one and no two cases can collide on it.
    rp::AuditEvent e = InWorkspace("");
    change(e);
    return e;
  };
  struct Case {
    std::string name;
    rp::AuditEvent event;
    std::string error;  // empty: written
    std::string chat_id, session_id;
  } cases[] = {
      {"turn-scoped, chat of another turn", event([&](auto& e) {
         e.turn_id = "turn_run";
         e.chat_id = other_chat;
       }),
       R"(runner audit: event chat "chat_other" does not match turn "turn_run" chat "chat_a"; refusing)"},
      {"turn-scoped, chat compared exactly", event([&](auto& e) {
         // A single trailing space must be enough to refuse, since the turn's chat is compared
         // without trimming.
         e.turn_id = "turn_run";
         e.chat_id = running.chat_id + " ";
       }),
       R"(runner audit: event chat "chat_a " does not match turn "turn_run" chat "chat_a"; refusing)"},
      {"turn-scoped, never dispatched here", event([&](auto& e) {
         e.turn_id = "turn_elsewhere";
         e.chat_id = running.chat_id;
       }),
       R"(runner callback: turn "turn_elsewhere" was not dispatched to this runner; refusing)"},
      {"turn-scoped, the scope names another runner's turn", event([&](auto& e) {
         // The event's own turn is dispatched here, but the scope names a second one. Both are
         // checked, and the error names the one that failed.
         e.turn_id = "turn_run";
         e.chat_id = running.chat_id;
         e.scope.turn_id = "turn_elsewhere";
       }),
       R"(runner callback: turn "turn_elsewhere" was not dispatched to this runner; refusing)"},
      {"turn-scoped, unknown turn", event([&](auto& e) {
         // The expected text ends after the colon because the rest comes from the store's own
         // error.
         e.turn_id = "turn_missing";
         e.chat_id = running.chat_id;
       }),
       R"(runner audit: resolve turn "turn_missing": )"},
      {"turn-scoped goes to the turn's workspace and chat", event([&](auto& e) {
         e.turn_id = "turn_run";
         e.chat_id = running.chat_id;
         // This workspace must be ignored in favour of the turn's; the row would otherwise be
         // absent from `Rows()`. The padded session id on the next line must be stored trimmed.
         e.scope.workspace_id = "ws_ignored";
         e.scope.session_id = " " + f.scope.session_id + " ";
       }),
       "", running.chat_id, f.scope.session_id},
      {"workspace-scoped under the event's chat", event([&](auto& e) { e.chat_id = other_chat; }),
       "", other_chat},
      {"workspace-scoped without a workspace", event([&](auto& e) { e.scope.workspace_id = "  "; }),
       "runner audit: workspace_id is required for workspace-scoped audit"},
      {"workspace-scoped, scope chat when the event has none",
       event([&](auto& e) { e.scope.chat_id = other_chat; }), "", other_chat},
      {"workspace-scoped, two different chats", event([&](auto& e) {
         e.chat_id = running.chat_id;
         e.scope.chat_id = other_chat;
       }),
       R"(runner audit: event chat "chat_a" does not match scope chat "chat_other"; refusing)"},
      {"workspace-scoped, no chat at all", event([](auto&) {}), "", ""},
  };
  for (const auto& c : cases) {
    // Counted for each case, so a refusal is proved by an unchanged table and not only by the
    // returned error.
    const size_t before = Rows().size();
    auto st = writer->WriteAudit(Ctx(), c.event);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().message(), StartsWith(c.error)) << c.name;
      EXPECT_EQ(Rows().size(), before) << c.name << ": a refused event wrote a row";
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), before + 1) << c.name;
    // Rows of one second have no order of their own: find the new one.
    std::optional<persistence::AuditEntry> row;
    for (auto& r : rows) {
      // An unset optional is read as "" here, so the case without chat and session can find its
      // row as well.
      if (r.chat_id.value_or("") == c.chat_id && r.session_id.value_or("") == c.session_id) row = r;
    }
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->workspace_id, f.scope.workspace_id) << c.name;
    // Tells an unset value from a stored empty string, which the lookup above treats as equal.
    EXPECT_EQ(row->chat_id.has_value(), !c.chat_id.empty()) << c.name;
    EXPECT_EQ(row->session_id.has_value(), !c.session_id.empty()) << c.name;
    // Clear the table between written cases so the lookup above stays exact.
    f.store.Exec("DELETE FROM audit_log");
  }
}

// Checks how event fields become row columns. Every case is workspace-scoped, so only the mapping
// differs, and columns a case does not concern are expected to be unset.
TEST_F(RunnerAuditWriterTest, RowMapping) {
  struct Case {
    std::string name;
    rp::AuditEvent event;
    std::string operation, status, actor;
    std::optional<std::string> tool_name;
    std::optional<int64_t> duration_ms;
    std::optional<std::string> error_message;
    std::optional<nlohmann::json> details;  // nullopt: none
  };
  // Each case has an id of its own, so its row can be fetched directly and the table need not be
  // cleared between cases.
  auto ws = [&](std::string id, auto change) {
    rp::AuditEvent e = InWorkspace(std::move(id));
    change(e);
    return e;
  };
  std::vector<Case> cases = {
      {"command run",
       ws("aud_cmd",
          [](auto& e) {
            e.op = "command_exec";
            // The stored command must lose its outer spaces and the token's value but keep the
            // variable's name, so the entry still tells what was run.
            e.command = "  make deploy RUNNER_TOKEN=abc123 ";
            e.duration_ms = 1200;
          }),
       "command_exec", "success", "ai", "bash", 1200, std::nullopt,
       nlohmann::json{{"command", "make deploy RUNNER_TOKEN=[REDACTED]"}}},
      {"permission denied by the developer",
       ws("aud_deny",
          [](auto& e) {
            e.op = "permission_decision";
            // The row gets "success" for this status, since the developer did answer; the refusal
            // itself is told by the operation "permission_deny".
            e.status = "denied";
            e.granted = false;
            e.tool_kind = "edit";
          }),
       "permission_deny", "success", "user", std::nullopt, std::nullopt, std::nullopt,
       nlohmann::json{{"tool_kind", "edit"}}},
      {"permission request cancelled with its turn",
       ws("aud_cancel",
          [](auto& e) {
            e.op = "permission_decision";
            // Differs from the previous case only in the status, which here must survive so that
            // an unanswered request is not read as a refusal.
            e.status = "cancelled";
            e.granted = false;
            e.tool_kind = "edit";
          }),
       "permission_deny", "cancelled", "user", std::nullopt, std::nullopt, std::nullopt,
       nlohmann::json{{"tool_kind", "edit"}}},
      {"permission granted",
       ws("aud_grant",
          [](auto& e) {
            e.op = "permission_decision";
            e.granted = true;
            e.scope_type = "path";
            // Credentials inside a URL must be redacted while the scheme, host and path stay
            // readable.
            e.scope_value = "https://u:p@host/x";
          }),
       "permission_grant", "success", "user", std::nullopt, std::nullopt, std::nullopt,
       nlohmann::json{{"scope_type", "path"}, {"scope_value", "https://[REDACTED]@host/x"}}},
      {"error message redacted",
       ws("aud_err",
          [](auto& e) {
            e.op = "project_materialize";
            e.status = "error";
            // Redaction must stop at the semicolon and leave "retry" in place. The event has no
            // details of its own, so the message alone must not create any.
            e.error_message = "clone failed: VELMORA_E2B_API_KEY=e2b_x;retry";
          }),
       "project_materialize", "error", "ai", std::nullopt, std::nullopt,
       "clone failed: VELMORA_E2B_API_KEY=[REDACTED];retry", std::nullopt},
      {"zero duration and no details", ws("aud_bare", [](auto&) {}), "file_read", "success", "ai",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"unknown operation kept", ws("aud_odd", [](auto& e) { e.op = "teleport"; }), "teleport",
       "success", "ai", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"details, fixed keys win, blanks left out",
       ws("aud_details",
          [](auto& e) {
            e.op = "file_write";
            e.path = "/src/a.go";
            // Of these four entries only the note survives, trimmed and redacted. The path loses
            // to the event's own path, and the blank key and the blank value are dropped.
            e.details = {{"path", "forged"},
                         {"note", "  token ghp_abcDEF123 leaked "},
                         {"", "no key"},
                         {"empty", "  "}};
            // The project, environment and runner ids become details. The scope's workspace id
            // does not appear among them, since it has a column of its own.
            e.scope.workspace_project_id = "wsp_a";
            e.scope.environment_id = "env_1";
            e.scope.runner_id = "local";
          }),
       "file_write", "success", "ai", std::nullopt, std::nullopt, std::nullopt,
       nlohmann::json{{"environment_id", "env_1"},
                      {"note", "token [REDACTED] leaked"},
                      {"path", "/src/a.go"},
                      {"runner_id", "local"},
                      {"workspace_project_id", "wsp_a"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writer->WriteAudit(Ctx(), c.event)) << c.name;
    auto row = Audit().GetByID(f.ctx(), c.event.audit_id);
    ASSERT_TRUE(row) << c.name << ": " << row.error().message();
    EXPECT_EQ(row->operation, c.operation) << c.name;
    EXPECT_EQ(row->status, c.status) << c.name;
    EXPECT_EQ(row->actor, c.actor) << c.name;
    EXPECT_EQ(row->tool_name, c.tool_name) << c.name;
    EXPECT_EQ(row->duration_ms, c.duration_ms) << c.name;
    EXPECT_EQ(row->error_message, c.error_message) << c.name;
    if (c.details) {
      ASSERT_TRUE(row->details) << c.name;
      EXPECT_EQ(*row->details, *c.details) << c.name;
    } else {
      // The streamed text is evaluated only when the check fails, that is when details exist, so
      // the dereference never meets a null pointer.
      EXPECT_FALSE(row->details) << c.name << ": " << row->details->dump();
    }
  }
}

// Writes two events under one id and expects two rows: the first unchanged, the second under a new
// id with the runner's id kept as a detail.
TEST_F(RunnerAuditWriterTest, ATakenIdNeverHidesAnEvent) {
  ASSERT_TRUE(writer->WriteAudit(Ctx(), InWorkspace("aud_1")));
  // The padding is trimmed before the write, so this id collides with the stored "aud_1". It also
  // has to appear trimmed in the detail.
  rp::AuditEvent again = InWorkspace(" aud_1 ");
  again.op = "file_delete";
  again.path = "/etc/important";
  ASSERT_TRUE(writer->WriteAudit(Ctx(), again));

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  auto first = Audit().GetByID(f.ctx(), "aud_1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->operation, "file_read");  // the first row stays as it was
  // The listing gives no dependable order for rows of the same second, so the second row is found
  // by its id.
  const persistence::AuditEntry& second = rows[0].id == "aud_1" ? rows[1] : rows[0];
  EXPECT_NE(second.id, "aud_1");
  EXPECT_FALSE(second.id.empty());
  EXPECT_EQ(second.operation, "file_delete");
  ASSERT_TRUE(second.details);
  // The whole object is compared, which shows that the second write keeps the event's path and
  // adds only the runner's id.
  EXPECT_EQ(*second.details,
            (nlohmann::json{{"path", "/etc/important"}, {"runner_audit_id", "aud_1"}}));

  // Other failures are returned as they are, and nothing is retried.
  rp::AuditEvent bad = InWorkspace("aud_2");
  // A status the store refuses gives a failure that is not a duplicate id, so the second write
  // must not be tried.
  bad.status = "maybe";
  auto st = writer->WriteAudit(Ctx(), bad);
  ASSERT_FALSE(st);
  EXPECT_FALSE(storage::isUniqueConstraintError(st.error()));
  EXPECT_EQ(Rows().size(), 2u);
}

// Shows which part each kind of event needs: the log for all events, the turn reader and the
// dispatched turns only for events that name a turn.
TEST_F(RunnerAuditWriterTest, MissingParts) {
  // The event is otherwise valid, so the error can only come from the missing log.
  RunnerAuditLogWriter no_log(nullptr, f.Reader());
  EXPECT_EQ(no_log.WriteAudit(Ctx(), InWorkspace("a")).error().message(),
            "runner audit: audit logger is not configured");
  RunnerAuditLogWriter no_turns(NewRunnerAuditLog(logger), nullptr);
  rp::AuditEvent in_turn = InWorkspace("a");
  in_turn.turn_id = "turn_run";
  in_turn.chat_id = running.chat_id;
  EXPECT_EQ(no_turns.WriteAudit(Ctx(), in_turn).error().message(),
            "runner audit: runtime turn state is not configured");
  // Outside any connection no turn is bound.
  EXPECT_EQ(writer->WriteAudit(f.ctx(), in_turn).error().message(),
            R"(runner callback: turn "turn_run" was not dispatched to this runner; refusing)");
  // The same writer without a turn reader still accepts an event outside a turn, since the reader
  // is used only when a turn id is given.
  EXPECT_TRUE(no_turns.WriteAudit(Ctx(), InWorkspace("b")));
}

// Checks the helpers without a store. An event with just an operation gives no details, because
// the operation has a column of its own.
TEST(RunnerAuditDetailsTest, Helpers) {
  EXPECT_EQ(FirstAuditNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstAuditNonEmpty({" ", ""}), "");
  EXPECT_EQ(RedactedAuditDetail("  RUNNER_TOKEN=x  "), "RUNNER_TOKEN=[REDACTED]");
  EXPECT_TRUE(AuditEventDetails(rp::AuditEvent{.op = "file_read"}).empty());
}

}  // namespace
}  // namespace velmora::api
