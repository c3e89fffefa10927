// Test support for the turn routes: a SQLite store on a temp file with one
// account, user, workspace, session and chat (plus a second chat), the turn
// manager wired to a workspace hub as the server wires them, the durable
// turn stores, the command services, and a real HTTP server on loopback
// that serves the route handler with the fixture's identity.
//
//   TurnRoutesFixture f;                       // f.chat, f.ws, f.port()
//   auto turn = f.StartTurn(f.chat);           // running in memory and durably
//   f.Writer(turn->id).WriteToken("hi");       // a live event
//   std::string got = f.Get("/api/chats/" + f.chat + "/turns/" + turn->id + "/stream");
//
// Thread-safety: set up on one thread; the server runs handlers on its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/request_identity.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/turns/chat_turn_runtime_registry.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/runtime_event_projector.h"
#include "api/turns/events/turn_event_writer.h"
#include "api/turns/runtime_payload_handler.h"
#include "api/turns/runtime_turn_commands.h"
#include "api/turns/turn_route_handler.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/testing.h"
#include "persistence/turn_event_store.h"
#include "state/runtimestate/runtime_event_storage_adapter.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/turns/turn_event_store.h"

namespace velmora::api::testing {

// The buffer sizes are handed to the manager and the hub unchanged. Small values let a test reach
// the buffer limits with few events.
struct TurnRoutesFixtureOptions {
  int replay_buffer_size = 0;          // the manager's default
  int subscriber_buffer_size = 0;      // the manager's default
  int hub_replay_buffer_size = 0;      // the hub's default
  int hub_subscriber_buffer_size = 0;  // the hub's default
  // Affects only the route handler and the writers. The fixture still builds the durable stores
  // and gives them to the registry, so StartTurn works the same way in both modes.
  bool durable = true;                 // false: the turn routes see no durable stores
  // Giving a path skips Seed, so the file must already hold the rows that scopeFromDB names.
  // Passing another fixture's `path` opens the same data with new in-memory state, much like a
  // server restart.
  std::string db_path;                 // "": a new temp file
};

// The constructor wires the objects but does not listen. Serve must run before port, Exchange, Get
// or Post, because they all read `server`.
class TurnRoutesFixture {
 public:
  explicit TurnRoutesFixture(TurnRoutesFixtureOptions options = {}) : options_(options) {
    path = options.db_path.empty() ? dir.File("velmora.db") : options.db_path;
    auto opened = NewSQLiteStore(path);
    if (!opened) {
      // A constructor cannot use the ASSERT macros, so the failure is recorded and construction
      // stops. The members set further down stay null, which the destructor allows for.
      ADD_FAILURE() << "open store: " << opened.error().message();
      return;
    }
    sqlite = std::shared_ptr<SQLiteStore>(std::move(*opened));
    // The same object under two types: `sqlite` reaches the database itself, `store` is the
    // interface the services take.
    store = sqlite;
    if (options.db_path.empty()) Seed();
    // Must come before the identity is built, since that copies the account, user and installation
    // ids.
    scopeFromDB();
    identity =
        std::make_shared<RequestIdentity>(RequestIdentity{.account_id = account,
                                                          .user_id = user,
                                                          .auth_mode = "server_session",
                                                          .server_installation_id = installation});
    ctx = WithRequestIdentity(base::Context::Background(), identity);
    hub = NewWorkspaceEventHub({.replay_buffer_size = options.hub_replay_buffer_size,
                                .subscriber_buffer_size = options.hub_subscriber_buffer_size});
    // The callback captures this local pointer instead of `this`, so it keeps the hub alive and
    // does not depend on the fixture's member.
    auto h = hub;
    turns = std::make_shared<ChatTurnManager>(ChatTurnManagerOptions{
        .replay_buffer_size = options.replay_buffer_size,
        .subscriber_buffer_size = options.subscriber_buffer_size,
        .on_event =
            [h](const std::shared_ptr<ChatTurn>& t, const ChatTurnEventPtr& ev) {
              (void)h->PublishTurnEvent(t->workspace_id, t->chat_id, ev->turn_id, ev->seq, ev->type,
                                        ev->data);
            },
    });
    // Aliases the store's ownership, as BuildTurnRouteServices does, so the repository pointer
    // stays valid while it is held.
    runtime_turns = std::shared_ptr<persistence::RuntimeTurnRepository>(
        store, SQLiteStorePorts(*sqlite).runtime_turns);
    event_store = std::make_shared<storage::SQLiteTurnEventStore>(sqlite->Database().db(),
                                                                  sqlite->Database().rdb());
    durable_events = std::make_shared<runtimestate::RuntimeEventStorageAdapter>(
        runtimestate::NewRuntimeEventStorageAdapterWithOptions(sqlite->RuntimeEventState(), 0, 0,
                                                               {}, {}));
    // From here to turn_commands each object borrows a raw pointer to an earlier one. A test that
    // replaces one of them must also rebuild those after it, then call MakeHandler.
    registry = std::make_shared<ChatTurnRuntimeRegistry>(ChatTurnRuntimeRegistryOptions{
        .turns = turns, .state = runtime_turns.get(), .events = event_store.get(), .hub = hub});
    runtime = std::make_shared<turnruntime::Service>(registry.get());
    command_port = std::make_shared<ChatTurnCommandPort>(runtime.get());
    turn_commands = std::make_shared<turncommands::Service>(command_port.get());
    commands = std::make_shared<RuntimeTurnCommands>(RuntimeTurnCommandsOptions{
        .commands =
            NewStoreRuntimeCommandService(store, SQLiteStorePorts(*sqlite).runtime_commands),
        .turns = turns});
    authorizer = NewWorkspaceAuthorizer(store);
    // Comes last because it copies the members built above into the handler's options.
    MakeHandler();
  }

  ~TurnRoutesFixture() {
    // The server closes first, so that requests stop before the turn manager and the store they
    // use are closed. The null checks cover a fixture that never served or failed to open its
    // store.
    if (server) (void)server->Close();
    server.reset();
    if (turns) turns->Close();
    if (sqlite) (void)sqlite->Close();
  }

  // (Re)builds the route handler from the fixture's members.
  void MakeHandler() {
    // The options are a snapshot of the members. After changing one, such as `snapshot` or
    // `authorizer`, call MakeHandler again, and do so before Serve, which binds its routes to the
    // current handler.
    TurnRouteHandlerOptions o{.store = store,
                              .authorizer = authorizer,
                              .turns = turns,
                              .hub = hub,
                              .commands = commands,
                              .turn_commands = turn_commands,
                              .turn_runtime = runtime,
                              // Cancels may run at once on the server's threads.
                              .cleanup_tool_requests =
                                  [this](const std::string& chat) {
                                    // A test that reads `cleaned` while the server is running
                                    // needs this lock too.
                                    std::lock_guard l(cleaned_mu);
                                    cleaned.push_back(chat);
                                  },
                              .pending_permission_snapshot = snapshot};
    // When not durable, both stay null, the same state the route handler gets from
    // BuildTurnRouteServices without a store.
    if (options_.durable) {
      o.runtime_turns = runtime_turns;
      o.durable_events = durable_events;
    }
    handler = std::make_shared<TurnRouteHandler>(std::move(o));
  }

  // A running turn of `chat_id`, in memory and durably.
  std::shared_ptr<ChatTurn> StartTurn(const std::string& chat_id) {
    // Goes through the runtime service and its registry, not straight to the manager, then fetches
    // the live turn from the manager by the id that came back.
    auto ref = runtime->StartTurn(ctx, {.account_id = account,
                                        .workspace_id = ws,
                                        .chat_id = chat_id,
                                        .route = {.family = "llm", .provider_id = "fake"}});
    // The message is evaluated only when the check fails, so error() is not called on a success.
    // The failure is not fatal, and the caller gets null.
    EXPECT_TRUE(ref) << ref.error().message();
    if (!ref) return nullptr;
    return turns->GetTurn(ref->turn_id);
  }

  TurnEventWriter Writer(const std::string& turn_id) {
    // The writer borrows the event store, so it must not outlive the fixture. All writers share
    // one `locks` object, so they coordinate on the same workspace locks.
    return TurnEventWriter({.turns = turns,
                            .turn_id = turn_id,
                            .store = options_.durable ? event_store.get() : nullptr,
                            .projector = std::make_shared<RuntimeEventProjector>(
                                RuntimeEventProjector{.turns = turns, .workspaces = hub}),
                            .workspace_locks = locks});
  }

  // Starts the HTTP server with the turn routes under their paths; every
  // request carries the fixture's identity unless it sends "X-Anonymous"
  // (none) or "X-User: <id>" (the same account, another user).
  void Serve() {
    router = std::make_unique<http::Router>();
    // ASSERT_TRUE returns from this lambda only: a pattern that is refused fails the test, but the
    // remaining routes are still added.
    auto add = [&](const char* pattern, http::Handler h) {
      ASSERT_TRUE(router->Handle(pattern, std::move(h)));
    };
    add("GET /api/chats/{id}/turns/{turn_id}/stream",
        handler->Handler(&TurnRouteHandler::HandleTurnStream));
    add("GET /api/chats/{id}/turns/active", handler->Handler(&TurnRouteHandler::HandleActiveTurn));
    add("GET /api/workspaces/{id}/events",
        handler->Handler(&TurnRouteHandler::HandleWorkspaceEvents));
    add("POST /api/chats/{id}/turns/{turn_id}/cancel",
        handler->Handler(&TurnRouteHandler::HandleCancelTurn));
    add("POST /api/reply/cancel", handler->Handler(&TurnRouteHandler::HandleCancel));
    add("GET /api/runtime/payloads/{id}",
        RuntimePayloadHandler(store, SQLiteStorePorts(*sqlite).runtime_payloads, authorizer)
            .Handler());
    // Port 0 lets the system pick a free port, so fixtures can run side by side; port() tells
    // which one it was.
    auto s = http::Server::Listen("127.0.0.1", 0, {});
    // A failed listen returns from Serve with `server` still null, so port() must not be called
    // after it.
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    // The router's handler and the identity are captured by value, so server threads do not read
    // these fixture members.
    http::Handler inner = router->AsHandler();
    auto id = identity;
    server->Serve([inner, id](http::ResponseWriter& w, http::Request& r) {
      // X-User wins if both headers are sent, and an empty X-User counts as absent. With "X-User:
      // user_b" the request runs as user_b in account acct_a.
      if (std::string user = r.headers.Get("X-User"); !user.empty()) {
        // Changes a copy, because the original identity is shared by requests that may run at the
        // same time.
        auto other = std::make_shared<RequestIdentity>(*id);
        other->user_id = user;
        r.context = WithRequestIdentity(r.context, other);
      } else if (!r.headers.Has("X-Anonymous")) {
        r.context = WithRequestIdentity(r.context, id);
      }
      inner(w, r);
    });
  }

  int port() const { return server->port(); }

  // One request on a new connection, read until the server closes it or
  // `until` appears.
  std::string Exchange(const std::string& request, std::string_view until = "") {
    // With an empty `until` the read ends only when the server closes the connection. For a stream
    // that stays open, pass text that is expected in it.
    return base::testing::Exchange(port(), request, until);
  }
  std::string Get(const std::string& path, const std::string& headers = "") {
    // Each extra header must end with its own CRLF, as in "X-User: user_b\r\n", since the
    // Connection line follows directly. That line asks the server to close after the response,
    // which is what ends the read.
    return Exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
                    "Connection: close\r\n\r\n");
  }
  std::string Post(const std::string& path, const std::string& body,
                   const std::string& headers = "") {
    // The length counts bytes, not characters: the body {"a":1} sends 7. Extra headers need their
    // own CRLF here as well.
    return Exchange("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  void Exec(std::string_view sql, std::initializer_list<storage::Param> params = {}) {
    storage::testing::MustExec(*sqlite->Database().db(), sql, params);
  }
  std::string QueryText(std::string_view sql, std::initializer_list<storage::Param> params = {}) {
    // Returns the first column of the first row as text. Errors, a missing row and SQL NULL come
    // back as marker strings in angle brackets, so a comparison in a test shows what happened
    // instead of crashing.
    auto st = sqlite->Database().rdb()->Query(base::Context::Background(), sql, params);
    if (!st) return "<error: " + st.error().message() + ">";
    auto row = st->Step();
    if (!row || !*row) return "<none>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  // Declared first so that it is destroyed last, after the members that use the database file
  // inside it.
  base::testing::TempDir dir;
  std::string path;
  std::shared_ptr<SQLiteStore> sqlite;
  std::shared_ptr<api::Store> store;
  std::string account, user, installation, ws, session, chat, other_chat;
  std::shared_ptr<RequestIdentity> identity;
  base::Context ctx;
  std::shared_ptr<WorkspaceEventHub> hub;
  std::shared_ptr<ChatTurnManager> turns;
  std::shared_ptr<persistence::RuntimeTurnRepository> runtime_turns;
  std::shared_ptr<storage::SQLiteTurnEventStore> event_store;
  std::shared_ptr<runtimestate::RuntimeEventStorageAdapter> durable_events;
  // Members are destroyed in reverse order, so this one and the three below go before what they
  // borrow. Keep them declared after `runtime_turns` and `event_store`, and in this order.
  std::shared_ptr<ChatTurnRuntimeRegistry> registry;
  std::shared_ptr<turnruntime::Service> runtime;
  std::shared_ptr<ChatTurnCommandPort> command_port;
  std::shared_ptr<turncommands::Service> turn_commands;
  std::shared_ptr<RuntimeTurnCommands> commands;
  std::shared_ptr<WorkspaceAuthorizer> authorizer;
  std::shared_ptr<WorkspaceWriteLocks> locks = std::make_shared<WorkspaceWriteLocks>();
  // Empty unless a test sets it, and a new value reaches the handler only through MakeHandler.
  WorkspacePendingPermissionSnapshotWriter snapshot;
  std::mutex cleaned_mu;
  std::vector<std::string> cleaned;
  std::shared_ptr<TurnRouteHandler> handler;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;

 private:
  void Seed() {
    // The suffix "a" gives the seeded rows the ids that scopeFromDB repeats, so the two must
    // change together.
    auto s = storage::testing::SeedRuntimeScope(*sqlite->Database().db(), "a");
    storage::testing::AddChat(*sqlite->Database().db(), s, "chat_a2");
    // Runs after the scope is seeded because the row refers to that account's id. Its own id,
    // srv_a, is the installation named in the fixture's identity.
    Exec(
        "INSERT INTO server_installations (id, account_id, server_kind, created_at, updated_at) "
        "VALUES ('srv_a', ?, 'local', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {s.account_id});
  }
  void scopeFromDB() {
    // Fixed ids, not a query, so they hold for a newly seeded file and for a reopened one alike.
    account = "acct_a";
    user = "user_a";
    installation = "srv_a";
    ws = "ws_a";
    session = "sess_a";
    chat = "chat_a";
    other_chat = "chat_a2";
  }

  // Kept because MakeHandler and Writer read `durable` again after construction.
  TurnRoutesFixtureOptions options_;
};

using http::BodyChunks;
using http::DechunkedBody;

// The status code of a raw response, 0 when there is none.
inline int StatusOf(const std::string& response) {
  // The prefix is 9 characters and the code takes the next 3, so 12 is the shortest usable
  // response. "HTTP/1.1 404 Not Found" gives 404, while an empty or cut-off response gives 0.
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

}  // namespace velmora::api::testing
