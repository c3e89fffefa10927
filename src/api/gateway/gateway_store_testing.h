// Test support of the runner gateway over a real SQLite store: one seeded
// workspace (account, user, project, session, chat) and durable runtime
// turns in any status.
//
//   GatewayStoreFixture f;
//   persistence::RuntimeTurn turn = f.AddTurn("turn_1", f.scope.chat_id, "running");
//   RunnerCallbackAuthorizer authorize(f.Reader().get(), &dispatched);
//   auto ok = authorize.Authorize(f.ctx(), "tool/execute", turn.chat_id, f.ScopeOf(turn));
//
// Thread-safety: use from the test thread (the store itself is thread-safe).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "api/gateway/runner_callbacks.h"
#include "api/gateway/runner_session_callbacks.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/turns/acp/acp_handover.h"
#include "api/turns/events/turn_completion.h"
#include "runnerproto/protocol.h"
#include "storage/runtime_scope_testing.h"
#include "storage/runtime_turn_repository.h"

namespace velmora::api::gateway_testing {

// The session callbacks' options the composition root gives: the turn
// area's writers and hand-over.
inline RunnerSessionCallbackOptions SessionCallbackOptions() {
  auto logger = log::Default();
  return {
      .append_event =
          [logger](const base::Context& ctx, RunnerCallbackProviderEventWriter* w,
                   ChatProviderEvent ev) {
            appendChatProviderEvent(ctx, w, std::move(ev), logger);
          },
      .update_checkpoint =
          [logger](const base::Context& ctx, RunnerCallbackResumeCheckpointWriter* w,
                   const std::string& chat, const ChatResumeCheckpoint& cp) {
            updateChatResumeCheckpoint(ctx, w, chat, cp, logger);
          },
      .metadata_text =
          [logger](const std::map<std::string, std::string>& m) {
            return marshalChatProviderEventMetadata(m, logger);
          },
      .handover = [](const Chat& chat,
                     int budget) -> base::Result<std::vector<runnerproto::SessionHistoryMessage>> {
        auto h = buildACPHandoverTextHistory(&chat, budget);
        if (!h) return base::Fail(h.error());
        std::vector<runnerproto::SessionHistoryMessage> out;
        for (auto& m : *h) out.push_back({.role = m.role, .content = m.content});
        return out;
      }};
}

class GatewayStoreFixture {
 public:
  GatewayStoreFixture() : scope(storage::testing::SeedRuntimeScope(store.db(), "a")) {}

  const base::Context& ctx() const { return store.ctx; }
  persistence::RuntimeTurnRepository& Turns() {
    return *SQLiteStorePorts(*store.store).runtime_turns;
  }
  // A reader over the store's repository (the fixture outlives it).
  std::shared_ptr<RuntimeTurnReader> Reader() {
    return NewRuntimeTurnRepositoryReader(
        std::shared_ptr<persistence::RuntimeTurnRepository>(&Turns(), [](auto*) {}));
  }

  // The store's ports the callback services write through (the fixture
  // outlives them).
  RunnerCallbackPorts Ports() {
    std::shared_ptr<Store> shared(store.store.get(), [](auto*) {});
    const StorePorts ports = SQLiteStorePorts(*store.store);
    return RunnerCallbackPorts{
        .turns = Reader(),
        .chats = std::shared_ptr<RunnerCallbackChatReader>(shared, ports.runner_chats),
        .provider_events = std::shared_ptr<RunnerCallbackProviderEventWriter>(
            shared, ports.runner_provider_events),
        .checkpoints = std::shared_ptr<RunnerCallbackResumeCheckpointWriter>(
            shared, ports.runner_checkpoints)};
  }

  // Another chat of the seeded session.
  std::string AddChat(const std::string& id) {
    return storage::testing::AddChat(store.db(), scope, id);
  }

  // A turn of `chat_id` started and then moved to `status`.
  persistence::RuntimeTurn AddTurn(const std::string& id, const std::string& chat_id,
                                   std::string_view status,
                                   const std::string& provider_name = "codex") {
    persistence::RuntimeTurn turn;
    turn.id = id;
    turn.account_id = scope.account_id;
    turn.workspace_id = scope.workspace_id;
    turn.root_chat_id = chat_id;
    turn.chat_id = chat_id;
    turn.status = "running";
    turn.provider_type = "acp";
    turn.provider_name = provider_name;
    turn.started_at = "2025-03-01T09:00:00Z";
    turn.updated_at = turn.started_at;
    auto started = Turns().UpsertStarted(ctx(), turn);
    EXPECT_TRUE(started) << started.error().message();
    if (status != "running") {
      auto moved = Turns().Transition(
          ctx(), persistence::RuntimeTurnTransition{.id = id,
                                                    .account_id = turn.account_id,
                                                    .workspace_id = turn.workspace_id,
                                                    .root_chat_id = chat_id,
                                                    .chat_id = chat_id,
                                                    .next_status = std::string(status),
                                                    .timestamp = "2025-03-01T09:01:00Z"});
      EXPECT_TRUE(moved) << moved.error().message();
      turn.status = std::string(status);
    }
    return turn;
  }

  // The scope a runner copies from the turn's dispatch.
  runnerproto::ExecutionScope ScopeOf(const persistence::RuntimeTurn& turn) const {
    return runnerproto::ExecutionScope{.account_id = turn.account_id,
                                       .workspace_id = turn.workspace_id,
                                       .workspace_project_id = scope.project_id,
                                       .runner_id = "local",
                                       .root_chat_id = turn.root_chat_id,
                                       .chat_id = turn.chat_id,
                                       .session_id = scope.session_id,
                                       .turn_id = turn.id,
                                       .provider_type = turn.provider_type,
                                       .provider_name = turn.provider_name};
  }

  api::testing::StoreFixture store;
  storage::testing::RuntimeScope scope;
};

}  // namespace velmora::api::gateway_testing
