// Test support for the permission routes and the durable pending requests:
// a real migrated SQLite store with two accounts (a owns ws_a with chats c1
// and c2, b owns ws_b with chat cb), the real workspace event hub, the real
// pending-permission registry and pipeline with the durable notifier
// installed, and the permission handler over all of them.
//
//   PermissionFixture f;
//   f.StartTurn("turn_1", "c1");
//   auto& agent = f.Ask("c1", "edit", "Edit a.txt");  // an agent waits on a person
//   auto w = f.Call("RespondToPermission", agent.id, R"({"selected_option_id":"o1"})");
//   agent.Join();
//
// Thread-safety: call from the test thread; agents wait on their own threads.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/events/workspace_event_hub.h"
#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/tools/pending_permission_durable.h"
#include "api/tools/permission_handler.h"
#include "base/http/testing.h"
#include "base/testing.h"
#include "base/time_text.h"
#include "permissions/permissions.h"
#include "providers/acp/permissions/permission_handler.h"
#include "state/permissionstate/repository.h"
#include "storage/runtime_pending_permission_repository.h"
#include "storage/runtime_turn_repository.h"

namespace velmora::api::testing {

inline const std::vector<acp::PermissionOption> kAgentOptions = {
    {"o1", "Allow once", "allow_once"},
    {"a1", "Always allow", "allow_always"},
    {"r1", "Reject", "reject_once"}};

class PermissionFixture {
 public:
  static constexpr const char* kT = "2025-03-01T09:00:00Z";

  // One agent waiting in the pipeline on its own thread.
  struct Agent {
    std::string id;
    std::string chat;
    std::thread thread;
    base::Result<acp::PermissionOutcome> outcome = acp::PermissionOutcome{};
    void Join() {
      if (thread.joinable()) thread.join();
    }
  };

  explicit PermissionFixture(std::chrono::nanoseconds timeout = {}) {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws_a", "A", kT, "acct_a");
    f.AddMember("ws_a", "acct_a", "user_a");
    f.AddWorkspace("ws_b", "B", kT, "acct_b");
    f.AddMember("ws_b", "acct_b", "user_b");
    f.AddSession("s_a", "ws_a", "", "default", kT);
    f.AddSession("s_b", "ws_b", "", "default", kT);
    f.Exec(
        "INSERT INTO chats (id, session_id, name, created_at) VALUES "
        "('c1', 's_a', 'c', ?1), ('c2', 's_a', 'c', ?1), ('cb', 's_b', 'c', ?1)",
        {kT});
    pending = {store, &f.store->RuntimePendingPermissionState()};
    turns = {store, &f.store->RuntimeTurnState()};
    auto grants = std::shared_ptr<persistence::PermissionRepository>(
        store, SQLiteStorePorts(*f.store).permission_state);
    state = permissionstate::NewStorageAdapter(grants);
    manager = permissions::NewManagerFromState(state);
    checker = permissions::NewCheckerFromState(state);
    sub = *hub->AttachLatest("ws_a");
    resolver = ChatWorkspaceResolverForStore(store);
    registry = std::make_shared<acp::PendingPermissionRegistry>(
        std::nullopt, NewRunnerPermissionDurableNotifier({.pending = pending,
                                                          .turns = turns,
                                                          .store = store,
                                                          .workspace_accounts = f.store.get(),
                                                          .workspace_resolver = resolver,
                                                          .hub = hub}));
    pipeline = std::make_shared<acp::PermissionRequestHandler>(acp::PermissionRequestHandlerOptions{
        .registry = registry,
        .emitter =
            [this, emit = NewNoProcessPermissionEmitter(ChatWorkspaceResolverForStore(store), hub,
                                                        log::Default())](
                const std::string& chat, const acp::PendingPermissionRequest& r) {
              emit(chat, r);
              std::lock_guard l(mu);
              asked.push_back(r.id);
            },
        .timeout = timeout,
        .checker = NewStoredPermissionChecker(checker),
        .workspace_resolver = resolver});
    handler = NewPermissionHandler(
        {.manager = manager,
         .checker = checker,
         .permission_state = state,
         .runtime_permissions = pending,
         .runtime_turns = turns,
         .store = store,
         .authorizer = NewWorkspaceAuthorizer(store, SQLiteStorePorts(*f.store).permission_state),
         .acp_permissions = pipeline,
         .turns = PermissionTurnEvents{
             .publish = [this](const std::string& turn, const std::string& type,
                               const nlohmann::ordered_json& data) -> base::Status {
               if (!live_turns.contains(turn)) return base::Fail(base::Error::New("no turn"));
               std::lock_guard l(mu);  // answers may come from several threads
               turn_events.push_back(turn + " " + type + " " + data.dump());
               return base::Ok();
             },
             .active_turn_id = [this](const std::string& chat) -> std::string {
               auto it = active_by_chat.find(chat);
               return it == active_by_chat.end() ? "" : it->second;
             }},
         .workspace_resolver = resolver});
    handlers = handler->Handlers();
  }

  ~PermissionFixture() {
    // Agents still waiting are cancelled with their chats.
    for (auto& a : agents) registry->DeleteByChat(a.chat);
    for (auto& a : agents) a.Join();
  }

  // A running runtime turn of the chat (in ws_a unless the chat is cb).
  void StartTurn(const std::string& id, const std::string& chat) {
    const bool b = chat == "cb";
    persistence::RuntimeTurn t{.id = id,
                               .account_id = b ? "acct_b" : "acct_a",
                               .workspace_id = b ? "ws_b" : "ws_a",
                               .root_chat_id = chat,
                               .chat_id = chat,
                               .status = "running",
                               .provider_type = "acp",
                               .provider_name = "claude",
                               .last_seq = 0,
                               .started_at = kT,
                               .updated_at = kT};
    auto r = turns->UpsertStarted(f.ctx, t);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // A durable pending request of turn_1 in c1, as a restarted server finds
  // it: no agent waits on it any more.
  static persistence::RuntimePendingPermission DurableRow(
      const std::string& id,
      const std::string& options = R"([{"id":"o1","label":"Allow"},{"id":"r1","label":"No"}])") {
    return {.id = id,
            .account_id = "acct_a",
            .workspace_id = "ws_a",
            .root_chat_id = "c1",
            .chat_id = "c1",
            .turn_id = "turn_1",
            .provider_session_id = "sess",
            .status = "pending",
            .tool_title = "t",
            .tool_kind = "edit",
            .tool_input = "",
            .options = options,
            .created_at = kT,
            .expires_at = kT,
            .updated_at = kT};
  }

  // Moves turn_1 of c1 to waiting for a person, as its durable rows leave it.
  base::Result<persistence::RuntimeTurn> WaitForPermission() {
    return turns->Transition(
        f.ctx, {"turn_1", "acct_a", "ws_a", "c1", "c1", "waiting_for_permission", 0, kT});
  }

  std::string TurnStatus(const std::string& id) {
    auto t = turns->GetByID(f.ctx, id);
    return t ? t->status : "error: " + t.error().message();
  }

  // An agent of the chat asks through the real pipeline and waits.
  Agent& Ask(const std::string& chat, const std::string& kind, const std::string& title,
             std::vector<acp::PermissionOption> options = kAgentOptions,
             const std::string& session = "sess_1") {
    size_t before;
    {
      std::lock_guard l(mu);
      before = asked.size();
    }
    Agent& a = agents.emplace_back();
    a.chat = chat;
    acp::RequestPermissionParams params{
        .session_id = session,
        .tool_call = kind.empty() && title.empty()
                         ? std::nullopt
                         : std::optional<acp::ToolCallInfo>(acp::ToolCallInfo{
                               .tool_call_id = "call_" + std::to_string(agents.size()),
                               .title = title,
                               .kind = kind,
                               .raw_input = R"({"path":"a.txt"})"}),
        .options = std::move(options)};
    a.thread = std::thread([this, &a, chat, params] {
      a.outcome = pipeline->HandleRequest(base::Context::Background(), chat, params);
    });
    EXPECT_TRUE(base::testing::Eventually([&] {
      std::lock_guard l(mu);
      return asked.size() > before;
    }));
    std::lock_guard l(mu);
    a.id = asked.back();
    return a;
  }

  // The hub events of ws_a since the last call, as "<type> <data>".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto ev = sub->events->TryReceive()) out.push_back((*ev)->type + " " + (*ev)->data);
    return out;
  }

  http::RecordingResponseWriter Call(const std::string& op, const std::string& id,
                                     const std::string& body = "", const std::string& who = "a") {
    http::Request r;
    r.body = body;
    r.context = who.empty() ? base::Context::Background() : As(who);
    if (!id.empty()) r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    handlers.at(op)(w, r);
    return w;
  }

  testing::StoreFixture f;
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<storage::RuntimePendingPermissionRepository> pending;
  std::shared_ptr<storage::RuntimeTurnRepository> turns;
  std::shared_ptr<permissionstate::Repository> state;
  std::shared_ptr<permissions::Manager> manager;
  std::shared_ptr<permissions::Checker> checker;
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub();
  std::shared_ptr<WorkspaceEventSubscription> sub;
  std::shared_ptr<acp::PendingPermissionRegistry> registry;  // with the durable notifier
  acp::ChatWorkspaceResolver resolver;
  std::shared_ptr<acp::PermissionRequestHandler> pipeline;
  std::shared_ptr<PermissionHandler> handler;
  std::map<std::string, http::Handler> handlers;

  std::set<std::string> live_turns;
  std::map<std::string, std::string> active_by_chat;
  std::vector<std::string> turn_events;  // guarded by mu while answers run

  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu
  std::list<Agent> agents;
};

}  // namespace velmora::api::testing
