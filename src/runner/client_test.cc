/*
 * Checks the pure helpers behind the dial and the permission step: no connection is opened and no
 * `Client` is built. Most cases sit in tables whose rows pair an input with the exact expected
 * result, and the loops label failures with the row's id, URL or name. The host name, the
 * environment variable and the clock value are read or set inside the tests, so the expectations
 * hold on any machine.
 */
#include "runner/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing.h"

namespace velmora::runner {
namespace {

TEST(DialURLTest, AppendsTheEscapedRunnerId) {
  struct Row {
    std::string engine, id, want;
  };
  const std::vector<Row> rows = {
      {"ws://h/internal/runner/connect", "local", "ws://h/internal/runner/connect?runner_id=local"},
      {"wss://h/c?sandbox_id=s", "r1", "wss://h/c?sandbox_id=s&runner_id=r1"},
      {"ws://h/c?", "r", "ws://h/c?&runner_id=r"},
      {"ws://h/c", "a b&c=d/é", "ws://h/c?runner_id=a+b%26c%3Dd%2F%C3%A9"},
      {"ws://h/c", "A-z_0.9~", "ws://h/c?runner_id=A-z_0.9~"},
      {"ws://h/c", "", "ws://h/c?runner_id="},
  };
  for (const auto& row : rows) EXPECT_EQ(DialURL(row.engine, row.id), row.want) << row.id;
}

TEST(HelloIdentityTest, SandboxQueryElseHostName) {
  // The zeroed buffer and the length reduced by one keep the last byte null, so a truncated name
  // still ends properly.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct Row {
    std::string url, env, sandbox, kind;
  };
  // Values are decoded first and trimmed afterwards: "%20s2%20" gives "s2", and "++" becomes two
  // spaces, then nothing, which counts as unset and falls back to the host name. Of a repeated
  // parameter the first value wins.
  const std::vector<Row> rows = {
      {"wss://h/c?environment_id=e1&sandbox_id=s1", "e1", "s1", "e2b"},
      {" wss://h/c?sandbox_id=%20s2%20&sandbox_id=other ", "", "s2", "e2b"},
      {"wss://h/c?environment_id=e3", "e3", "", "e2b"},
      {"wss://h/c?environment_id=++&sandbox_id=", host, "", "local"},
      {"ws://h/c", host, "", "local"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    HelloIdentity id = RunnerHelloIdentityFromEngineURL(row.url);
    EXPECT_EQ(id.environment_id, row.env);
    EXPECT_EQ(id.sandbox_id, row.sandbox);
    EXPECT_EQ(id.connection_kind, row.kind);
  }
}

TEST(RunnerVersionTest, VariableThenBuildThenDev) {
  {
    base::testing::ScopedEnv v("VELMORA_RUNNER_VERSION", " 1.2.3 ");
    EXPECT_EQ(RunnerVersion("build"), "1.2.3");
  }
  // A blank variable counts as unset, so the three checks below reach the build version and then
  // "dev".
  base::testing::ScopedEnv blank("VELMORA_RUNNER_VERSION", "  ");
  EXPECT_EQ(RunnerVersion(" v9-dirty "), "v9-dirty");
  EXPECT_EQ(RunnerVersion("(devel)"), "dev");
  EXPECT_EQ(RunnerVersion(""), "dev");
}

TEST(CallbackScopeTest, FillsOnlyEmptyFieldsFromTheDispatch) {
  runnerproto::DispatchTurn t;
  t.account_id = "acc";
  t.workspace_id = "ws";
  t.root_chat_id = "root";
  t.chat_id = "chat";
  t.turn_id = "turn";
  t.provider_family = "llm";
  t.provider = "openai";
  runnerproto::ExecutionScope s = callbackScopeFromDispatch(t);
  // Comparing the whole struct also requires the fields not listed here to keep their defaults.
  EXPECT_EQ(s, (runnerproto::ExecutionScope{.account_id = "acc",
                                            .workspace_id = "ws",
                                            .root_chat_id = "root",
                                            .chat_id = "chat",
                                            .turn_id = "turn",
                                            .provider_type = "llm",
                                            .provider_name = "openai"}));
  // The dispatch's own `chat_id` is still "chat", so this shows that a value already in the scope
  // takes precedence.
  t.scope.chat_id = "scope-chat";
  t.scope.acp_session_id = "acp";
  s = callbackScopeFromDispatch(t);
  EXPECT_EQ(s.chat_id, "scope-chat");
  EXPECT_EQ(s.acp_session_id, "acp");
}

TEST(PermissionLeaseTest, ValidatesInOrder) {
  const auto now = base::TimePoint(std::chrono::seconds(1'800'000'000));
  const runnerproto::ExecutionScope scope{.chat_id = "c", .turn_id = "t"};
  // Builds a fresh lease for each row, so one row's edit cannot leak into the next.
  auto good = [&] {
    return runnerproto::CapabilityLease{.lease_id = "l",
                                        .capabilities = std::vector<std::string>{"fs.write"},
                                        .scope = scope,
                                        .expires_at = now + std::chrono::seconds(1)};
  };
  struct Row {
    const char* name;
    // Takes the optional itself, so that a row can remove the whole lease as well as change a
    // field.
    std::function<void(std::optional<runnerproto::CapabilityLease>&)> edit;
    std::string error, code;
  };
  // Expiry is exclusive: a lease whose `expires_at` equals `now` has expired, and a default time
  // counts as expired, not as unlimited. Scope must agree even on fields the operation leaves
  // empty, hence the mismatch for session "x".
  const std::vector<Row> rows = {
      {"valid", [](auto&) {}, "", ""},
      {"absent", [](auto& l) { l.reset(); },
       "permission response did not include a capability lease", "capability_denied"},
      {"blank id", [](auto& l) { l->lease_id = " "; },
       "permission response did not include a capability lease", "capability_denied"},
      {"capital letters", [](auto& l) { l->capabilities = std::vector<std::string>{"FS.WRITE"}; },
       "permission response lease does not grant operation", "capability_denied"},
      {"no capabilities", [](auto& l) { l->capabilities.reset(); },
       "permission response lease does not grant operation", "capability_denied"},
      {"expires now", [&](auto& l) { l->expires_at = now; }, "permission response lease expired",
       "capability_expired"},
      {"no expiry", [](auto& l) { l->expires_at = runnerproto::WireTime(); },
       "permission response lease expired", "capability_expired"},
      {"no scope", [](auto& l) { l->scope.reset(); },
       "permission response lease scope does not match operation", "capability_scope_mismatch"},
      {"other agent session", [](auto& l) { l->scope->acp_session_id = "x"; },
       "permission response lease scope does not match operation", "capability_scope_mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<runnerproto::CapabilityLease> lease = good();
    row.edit(lease);
    // The padded capability still matches "fs.write" because it is trimmed, whereas letter case is
    // significant, as the "FS.WRITE" row shows.
    auto r = validatePermissionOperationLease(lease, " fs.write ", scope, now);
    EXPECT_EQ(r.ok, row.error.empty());
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.error_code, row.code);
    EXPECT_FALSE(r.unsupported);
    EXPECT_EQ(r.audit_id, "");
  }
}

}  // namespace
}  // namespace velmora::runner
