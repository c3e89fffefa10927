// The control client: dial, hello, routing, turns, the permission step and
// the control audit.
#include "runner/client.h"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/env.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/jsonrpc/methods.h"
#include "base/jsonrpc/websocket_stream.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/websocket/client.h"
#include "runner/turn_loop.h"
#include "runner/turn_update_preview.h"
#include "runnerproto/audit.h"
#include "runnerproto/callbacks.h"

namespace velmora::runner {

namespace {

using base::Context;
using base::Result;
using rp::Json;

inline const base::Error ErrACPNotConfigured =
    base::Error::New("runner client: ACP runner is not configured");

base::Error notConfigured(std::string_view family) {
  return base::Errorf("runner client: {} service is not configured", family);
}

jsonrpc::ErrorObject errorToRPC(const base::Error& err) {
  if (auto e = jsonrpc::AsRPCError(err)) return *e;
  return {jsonrpc::kInternalError, err.message(), ""};
}

std::string firstAuditValue(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = base::Trimmed(v);
    if (!t.empty()) return t;
  }
  return "";
}

void mergeAuditDetails(rp::StringMap& dst, const rp::StringMap& src) {
  for (const auto& [k, v] : src) {
    std::string key = base::Trimmed(k), value = base::Trimmed(v);
    if (!key.empty() && !value.empty()) dst[key] = value;
  }
}

std::string auditStatusFromOperationResult(const rp::OperationResult& r) {
  if (r.ok) return std::string(rp::kAuditStatusSuccess);
  std::string code = base::Trimmed(r.error_code);
  if (code == "cancelled" || code == "context_cancelled") {
    return std::string(rp::kAuditStatusCancelled);
  }
  if (code == "capability_denied" || code == "capability_expired" ||
      code == "capability_scope_mismatch") {
    return std::string(rp::kAuditStatusDenied);
  }
  return std::string(rp::kAuditStatusError);
}

rp::OperationResult refusal(std::string text, std::string code) {
  return rp::OperationResult{.ok = false, .error = std::move(text), .error_code = std::move(code)};
}

// ---- Scoped callbacks ---------------------------------------------------------

// The turn's way of calling the server: the five callbacks that carry a
// scope get the turn's scope, whole, whatever the caller put there.
class ScopedCallbackPort final : public CallbackPort {
 public:
  ScopedCallbackPort(std::shared_ptr<CallbackPort> inner, rp::ExecutionScope scope)
      : inner_(std::move(inner)), scope_(rp::ToJSON(scope)) {}

  Result<Json> Call(const Context& ctx, std::string_view method, const Json& params) override {
    static constexpr std::string_view kScoped[] = {
        rp::kMethodToolExecute, rp::kMethodPermissionRequest, rp::kMethodSessionCheckpoint,
        rp::kMethodSessionHistoryGet, rp::kMethodSessionProviderEvent};
    bool scoped = false;
    for (std::string_view m : kScoped) scoped = scoped || m == method;
    if (!scoped || !params.is_object()) return inner_->Call(ctx, method, params);
    Json copy = params;
    copy["scope"] = scope_;
    return inner_->Call(ctx, method, copy);
  }

 private:
  const std::shared_ptr<CallbackPort> inner_;
  const Json scope_;
};

class FunctionPort final : public CallbackPort {
 public:
  using Fn = std::function<Result<Json>(const Context&, std::string_view, const Json&)>;
  explicit FunctionPort(Fn fn) : fn_(std::move(fn)) {}
  Result<Json> Call(const Context& ctx, std::string_view method, const Json& params) override {
    return fn_(ctx, method, params);
  }

 private:
  const Fn fn_;
};

}  // namespace

// ---- Options --------------------------------------------------------------------

DialOption WithToolExecutorFactory(ToolExecutorFactory f) {
  return [f = std::move(f)](ClientConfig& c) { c.tool_factory = f; };
}
DialOption WithProjectService(std::shared_ptr<ProjectService> s) {
  return [s](ClientConfig& c) { c.project_service = s; };
}
DialOption WithFileService(std::shared_ptr<FileService> s) {
  return [s](ClientConfig& c) { c.file_service = s; };
}
DialOption WithGitService(std::shared_ptr<GitService> s) {
  return [s](ClientConfig& c) { c.git_service = s; };
}
DialOption WithCommandService(std::shared_ptr<CommandService> s) {
  return [s](ClientConfig& c) { c.command_service = s; };
}
DialOption WithSkillService(std::shared_ptr<SkillService> s) {
  return [s](ClientConfig& c) { c.skill_service = s; };
}
DialOption WithAgentService(std::shared_ptr<AgentService> s) {
  return [s](ClientConfig& c) { c.agent_service = s; };
}
DialOption WithTerminalService(std::shared_ptr<TerminalService> s) {
  return [s](ClientConfig& c) { c.terminal_service = s; };
}
DialOption WithConnectToken(std::string token) {
  return [token = std::move(token)](ClientConfig& c) { c.connect_token = token; };
}
DialOption WithACPTurnRunner(std::shared_ptr<ACPTurnRunner> r) {
  return [r](ClientConfig& c) { c.acp_runner = r; };
}
DialOption WithDiagnosticsService(std::shared_ptr<DiagnosticsService> s) {
  return [s](ClientConfig& c) { c.diagnostics = s; };
}
DialOption WithBuildVersion(std::string version) {
  return [version = std::move(version)](ClientConfig& c) { c.build_version = version; };
}
DialOption WithConnectionLostHandler(std::function<void(const base::Error&)> f) {
  return [f = std::move(f)](ClientConfig& c) { c.on_lost = f; };
}
DialOption WithLogger(log::Logger logger) {
  return [logger](ClientConfig& c) { c.logger = logger; };
}

// ---- Dial URL and identity ------------------------------------------------------

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string DialURL(std::string_view engine_url, std::string_view runner_id) {
  std::string url(engine_url);
  url += engine_url.find('?') != std::string_view::npos ? '&' : '?';
  url += "runner_id=";
  url += QueryEscape(runner_id);
  return url;
}

HelloIdentity RunnerHelloIdentityFromEngineURL(std::string_view engine_url) {
  auto parsed = boost::urls::parse_uri_reference(base::TrimSpace(engine_url));
  if (parsed) {
    std::string env, sandbox;
    bool have_env = false, have_sandbox = false;
    for (auto p : parsed->params()) {
      if (p.key == "environment_id" && !have_env) {
        env = base::Trimmed(p.value);
        have_env = true;
      } else if (p.key == "sandbox_id" && !have_sandbox) {
        sandbox = base::Trimmed(p.value);
        have_sandbox = true;
      }
    }
    if (!env.empty() || !sandbox.empty()) return {env, sandbox, "e2b"};
  }
  char host[256] = {};
  std::string name;
  if (gethostname(host, sizeof(host) - 1) == 0) name = base::Trimmed(host);
  return {name, "", "local"};
}

bool DialCredentialRefused(const base::Error& err) {
  return base::Is(err, websocket::ErrUpgradeRefused) &&
         err.message().find("websocket: bad handshake: 401 ") != std::string::npos;
}

std::string RunnerVersion(std::string_view build_version) {
  if (std::string t = base::EnvTrimmed("VELMORA_RUNNER_VERSION"); !t.empty()) return t;
  std::string b = base::Trimmed(build_version);
  if (!b.empty() && b != "(devel)") return b;
  return "dev";
}

// ---- Turn helpers --------------------------------------------------------------

bool routeUsesACP(const ACPTurnRunner* acp, const rp::DispatchTurn& turn) {
  if (acp == nullptr) return false;
  if (turn.provider_family == "acp") return true;
  if (turn.provider_family == "llm") return false;
  return acp->HandlesProvider(turn.provider);
}

rp::ExecutionScope callbackScopeFromDispatch(const rp::DispatchTurn& turn) {
  rp::ExecutionScope s = turn.scope;
  auto fill = [](std::string& dst, const std::string& src) {
    if (dst.empty()) dst = src;
  };
  fill(s.account_id, turn.account_id);
  fill(s.workspace_id, turn.workspace_id);
  fill(s.root_chat_id, turn.root_chat_id);
  fill(s.chat_id, turn.chat_id);
  fill(s.turn_id, turn.turn_id);
  fill(s.provider_type, turn.provider_family);
  fill(s.provider_name, turn.provider);
  return s;
}

// ---- Lease validation ------------------------------------------------------------

rp::OperationResult validatePermissionOperationLease(
    const std::optional<rp::CapabilityLease>& lease, std::string_view capability,
    const rp::ExecutionScope& scope, base::TimePoint now) {
  if (!lease || base::TrimSpace(lease->lease_id).empty()) {
    return refusal("permission response did not include a capability lease", "capability_denied");
  }
  bool granted = false;
  std::string_view want = base::TrimSpace(capability);
  if (lease->capabilities) {
    for (const auto& c : *lease->capabilities) granted = granted || base::TrimSpace(c) == want;
  }
  if (!granted) {
    return refusal("permission response lease does not grant operation", "capability_denied");
  }
  if (lease->expires_at.IsZero() || !(*lease->expires_at.time > now)) {
    return refusal("permission response lease expired", "capability_expired");
  }
  if (!lease->scope || !(*lease->scope == scope)) {
    return refusal("permission response lease scope does not match operation",
                   "capability_scope_mismatch");
  }
  return rp::OperationResult{.ok = true};
}

// ---- Client ----------------------------------------------------------------------

Client::Client(const Context& ctx, AdapterFactory adapters, ClientConfig config)
    : base_ctx_(ctx), adapter_for_(std::move(adapters)), config_(std::move(config)) {
  std::tie(request_ctx_, request_cancel_) = Context::WithCancel(base_ctx_);
  auto [nc, nc_cancel] = Context::WithCancel(Context::Background());
  never_connected_ = nc;
  nc_cancel();
  emit_gate_->client = this;
}

Client::~Client() {
  (void)Close();
  requests_.Stop();
  tasks_.Join();
  {
    // Waits for a sender that is still sending; later ones find no client.
    std::unique_lock gate(emit_gate_->mu);
    emit_gate_->client = nullptr;
  }
  // Nothing that could still reach the connection runs any more.
  conn_.store(nullptr);
  rpc_.reset();
}

void Client::RequestTasks::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  threads_.Join();
}

void Client::RequestTasks::Run(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (idle_ > 0) {
      --idle_;  // promised to this request
      handoff_.push_back(std::move(fn));
      cv_.notify_all();
      return;
    }
  }
  threads_.Go("runner-request",
              [this, fn = std::move(fn)](std::stop_token) mutable { work(std::move(fn)); });
}

void Client::RequestTasks::work(std::function<void()> first) {
  static constexpr auto kIdleLinger = std::chrono::seconds(30);
  std::function<void()> fn = std::move(first);
  while (true) {
    fn();
    fn = nullptr;
    std::unique_lock lock(mu_);
    ++idle_;
    bool got = cv_.wait_for(lock, kIdleLinger, [&] { return !handoff_.empty() || stopping_; });
    if (!handoff_.empty()) {
      fn = std::move(handoff_.front());
      handoff_.pop_front();
      continue;
    }
    // Stopping, or idle for long: leave, unless a request was promised meanwhile.
    (void)got;
    --idle_;
    return;
  }
}

const Context& Client::Disconnected() const {
  return rpc_ ? rpc_->Disconnected() : never_connected_;
}

size_t Client::RunningTurns() const {
  std::lock_guard lock(mu_);
  return turns_.size();
}

Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view engine_url,
                                     std::string_view runner_id, AdapterFactory adapters,
                                     const std::vector<DialOption>& options) {
  ClientConfig config;
  for (const auto& o : options) o(config);
  if (config.hello_timeout <= std::chrono::nanoseconds::zero()) {
    config.hello_timeout = std::chrono::seconds(5);
  }
  std::unique_ptr<Client> c(new Client(ctx, std::move(adapters), std::move(config)));

  websocket::DialOptions wopts;
  wopts.conn.logger = c->config_.logger;
  // What the server accepts from a runner bounds what goes out, so an
  // oversized reply becomes an error reply instead of ending the connection.
  wopts.conn.max_message_bytes = runnerproto::kMaxServerMessageBytes;
  wopts.conn.max_send_bytes = runnerproto::kMaxRunnerMessageBytes;
  if (!c->config_.connect_token.empty()) {
    wopts.headers.Set("Authorization", "Bearer " + c->config_.connect_token);
  }
  auto ws = websocket::Dial(ctx, DialURL(engine_url, runner_id), wopts);
  if (!ws) return base::Fail(base::Wrap(ws.error(), "runner dial"));

  jsonrpc::Connection::Options ropts;
  Client* self = c.get();
  c->methods_ = c->bindMethods();
  ropts.handler = c->methods_->Handler();
  ropts.on_disconnect = [self](const base::Error& why) { self->onDisconnect(why); };
  ropts.on_send_drained = [self] { self->flushOutbox(); };
  ropts.logger = c->config_.logger;
  ropts.json_limits = base::JSONLimits{.max_values = runnerproto::kMaxServerMessageValues};
  // The server's bound on what it takes, so an update over it is reduced
  // here rather than refused there.
  ropts.send_json_limits = base::JSONLimits{.max_values = runnerproto::kMaxRunnerMessageValues};
  // A permission question the agent gave up is withdrawn on the server too,
  // so it leaves the developer's pending list at once.
  ropts.withdraw_abandoned_calls = true;
  c->rpc_ = jsonrpc::Connection::Start(jsonrpc::NewWebSocketStream(std::move(*ws)), ropts);
  c->conn_.store(c->rpc_.get());

  auto [hello_ctx, hello_cancel] = Context::WithTimeout(ctx, c->config_.hello_timeout);
  base::Status st = c->sendHello(hello_ctx, engine_url, runner_id);
  hello_cancel();
  if (!st) {
    c->rpc_->Close();
    return base::Fail(st.error());
  }
  return c;
}

base::Status Client::sendHello(const Context& ctx, std::string_view engine_url,
                               std::string_view runner_id) {
  HelloIdentity id = RunnerHelloIdentityFromEngineURL(engine_url);
  rp::RunnerHelloRequest hello{
      .runner_id = std::string(runner_id),
      .protocol_version = rp::kProtocolVersion,
      .runner_version = RunnerVersion(config_.build_version),
      .environment_id = id.environment_id,
      .sandbox_id = id.sandbox_id,
      .connection_kind = id.connection_kind,
      .capabilities = capabilityReport(),
  };
  auto reply = rpc_->Call(ctx, rp::kMethodRunnerHello, rp::ToJSON(hello));
  if (!reply) return base::Fail(base::Wrap(reply.error(), "runner dial: runner/hello"));
  auto resp = rp::FromJSON<rp::RunnerHelloResponse>(*reply);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "runner dial: runner/hello"));
  if (!(resp->protocol == rp::kProtocolVersion)) {
    return base::Fail(base::Error::New(rp::UnsupportedProtocolMessage(resp->protocol)));
  }
  turn_updates_.store(resp->turn_updates);
  established_.store(true);
  std::string shown(engine_url);
  if (auto q = shown.find('?'); q != std::string::npos) shown.resize(q);
  config_.logger.Info("runner connected",
                      {log::String("runner_id", runner_id), log::String("engine_url", shown),
                       log::Int("accepted_capabilities",
                                static_cast<int64_t>(resp->accepted_capabilities.size()))});
  return base::Ok();
}

rp::RunnerCapabilityReport Client::capabilityReport() const {
  rp::RunnerCapabilityReport r;
  if (config_.project_service) {
    r.project = {"probe", "discover", "materialize"};
    r.git = {"worktree"};
  }
  if (config_.file_service) {
    r.fs = {"stat", "list", "read", "raw_read", "write", "search", "tasks_read", "tasks_write"};
  }
  if (config_.git_service) {
    for (const char* w : {"status", "history", "diff", "stage"}) r.git.emplace_back(w);
  }
  if (config_.terminal_service) r.terminal = {"open", "input", "resize", "close", "buffer_replay"};
  if (config_.command_service) r.command = {"run"};
  if (config_.skill_service) r.skill = {"list", "resolve", "install"};
  r.agent = {"llm", "acp"};
  if (config_.agent_service) r.agent.emplace_back("discover");
  if (config_.diagnostics) r.diagnostics = {"session_state", "debug", "project", "processes"};
  return r;
}

Result<Json> Client::Call(const Context& ctx, std::string_view method, const Json& params) {
  jsonrpc::Connection* conn = conn_.load();
  if (conn == nullptr) return base::Fail(jsonrpc::ErrClosed);
  return conn->Call(ctx, method, params);
}

base::Status Client::Close() {
  closing_.store(true);
  request_cancel_();
  base::Status terminal_st = base::Ok();
  if (config_.terminal_service)
    terminal_st = config_.terminal_service->Shutdown(Context::Background());
  if (rpc_) rpc_->Close();
  std::vector<base::Context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : turns_) cancels.push_back(e.cancel);
  }
  for (auto& c : cancels) c();
  return terminal_st;
}

void Client::onDisconnect(const base::Error& reason) {
  request_cancel_();
  if (config_.terminal_service) (void)config_.terminal_service->Shutdown(Context::Background());
  if (established_.load() && !closing_.load() && config_.on_lost) config_.on_lost(reason);
}

void Client::emitMessage(rp::Message message, std::string_view turn_id) {
  auto method = rp::RunnerMethodFor(message);
  if (!method) {
    config_.logger.Error("runner client: emit unknown message type", {log::Err(method.error())});
    return;
  }
  jsonrpc::Connection* conn = conn_.load();
  if (conn == nullptr) {
    config_.logger.Debug("runner client: emit dropped; rpc not connected",
                         {log::String("method", *method), log::String("turn_id", turn_id)});
    return;
  }
  if (auto* ev = std::get_if<rp::TurnEvent>(&message)) {
    if (auto divided = DivideTextEvent(*ev, rp::kMaxRunnerMessageBytes, kTextPieceBytes)) {
      config_.logger.Debug(
          "runner client: turn update divided",
          {log::String("turn_id", divided->shell.turn_id), log::String("type", divided->shell.type),
           log::Uint("bytes", divided->text.size()), log::Uint("pieces", divided->size())});
      for (size_t i = 0; i < divided->size(); ++i) {
        emitOne(*conn, divided->Piece(i), *method, turn_id);
      }
      return;
    }
  }
  emitOne(*conn, std::move(message), *method, turn_id);
}

void Client::emitOne(jsonrpc::Connection& conn, rp::Message message, std::string_view method,
                     std::string_view turn_id) {
  if (turn_updates_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(out_mu_);
    // Anything already waiting goes first, so nothing overtakes it; a busy
    // queue drains later and the drain sends what waits here.
    if (flushing_ || !outbox_.empty() || !conn.SendQueueEmpty()) {
      outbox_.push_back(std::move(message));
      return;
    }
  }
  // Sent outside the lock: the send may wait for room in the queue, and the
  // drain that makes room takes the lock.
  notifyNow(conn, message, method, turn_id);
}

std::shared_ptr<CallbackPort> Client::DetachedPort() const {
  return std::make_shared<FunctionPort>([gate = emit_gate_](const Context& ctx,
                                                            std::string_view method,
                                                            const Json& params) -> Result<Json> {
    // A call in flight holds the gate, so the client outlives it; the
    // destructor closes the connection first, which ends the call.
    std::shared_lock open(gate->mu);
    if (gate->client == nullptr) return base::Fail(jsonrpc::ErrClosed);
    return gate->client->Call(ctx, method, params);
  });
}

MessageEmitter Client::DetachedEmitter() const {
  return [gate = emit_gate_](rp::Message m) {
    std::shared_lock open(gate->mu);
    if (gate->client != nullptr) gate->client->emitMessage(std::move(m), "");
  };
}

void Client::notifyNow(jsonrpc::Connection& conn, const rp::Message& message,
                       std::string_view method, std::string_view turn_id) {
  base::Status st = conn.Notify(base_ctx_, method, rp::MessageParams(message));
  if (st) return;
  // More than the server takes: a tool call goes reduced, so the server
  // still sees where it stands; anything else is lost, and says so.
  const auto* ev = std::get_if<rp::TurnEvent>(&message);
  std::optional<rp::TurnEvent> reduced;
  if (ev != nullptr && base::Is(st.error(), jsonrpc::ErrMessageTooLarge)) {
    reduced = ReducedTurnEvent(*ev);
  }
  if (reduced) {
    base::Status sent = conn.Notify(base_ctx_, rp::kMethodTurnUpdate, rp::ToJSON(*reduced));
    if (sent) {
      config_.logger.Warn(
          "runner client: turn update exceeds the message limit; sent reduced",
          {log::String("turn_id", ev->turn_id), log::String("tool_call_id", ev->tool_call_id),
           log::String("tool_status", ev->tool_status),
           log::Uint("content_blocks", ev->tool_content.size()),
           log::Uint("content_blocks_sent", reduced->tool_content.size()),
           log::Uint("locations", ev->tool_locations ? ev->tool_locations->size() : 0),
           log::Uint("locations_sent",
                     reduced->tool_locations ? reduced->tool_locations->size() : 0),
           log::Err(st.error())});
      return;
    }
    if (!base::Is(sent.error(), jsonrpc::ErrMessageTooLarge)) st = std::move(sent);
  }
  // A send that failed for any other reason met a connection that is gone,
  // and with it every turn's delivery: nothing to warn of here.
  config_.logger.Log(
      base::Is(st.error(), jsonrpc::ErrMessageTooLarge) ? log::Level::kWarn : log::Level::kDebug,
      "runner client: emit dropped",
      {log::String("method", method), log::String("turn_id", turn_id), log::Err(st.error())});
}

void Client::flushOutbox() {
  jsonrpc::Connection* conn = conn_.load();
  if (conn == nullptr) return;
  // A list stays well inside the message and value limits of the server.
  constexpr size_t kMaxBatch = 256;
  rp::TurnEventBatch batch;
  size_t batch_bytes = 0;
  auto sendBatch = [&] {
    batch_bytes = 0;
    if (batch.events.empty()) return;
    if (batch.events.size() > 1) {
      base::Status st = conn->Notify(base_ctx_, rp::kMethodTurnUpdates, rp::ToJSON(batch));
      if (st || !base::Is(st.error(), jsonrpc::ErrMessageTooLarge)) {
        if (!st) {
          config_.logger.Debug("runner client: emit dropped",
                               {log::String("method", rp::kMethodTurnUpdates),
                                log::Uint("events", batch.events.size()), log::Err(st.error())});
        }
        batch.events.clear();
        return;
      }
      // Too large together: one at a time, as each would have gone alone.
    }
    for (const rp::TurnEvent& ev : batch.events) {
      notifyNow(*conn, ev, rp::kMethodTurnUpdate, ev.turn_id);
    }
    batch.events.clear();
  };
  while (true) {
    std::vector<rp::Message> items;
    {
      std::lock_guard lock(out_mu_);
      if (outbox_.empty()) {
        flushing_ = false;
        return;
      }
      items.swap(outbox_);
      flushing_ = true;
    }
    for (rp::Message& m : items) {
      if (auto* ev = std::get_if<rp::TurnEvent>(&m)) {
        // Texts a list could not carry together close it first, so no list
        // is written out only to be refused.
        const size_t bytes = TurnEventTextBytes(*ev);
        if (batch_bytes + bytes > rp::kMaxRunnerMessageBytes / 2) sendBatch();
        batch_bytes += bytes;
        batch.events.push_back(std::move(*ev));
        if (batch.events.size() >= kMaxBatch) sendBatch();
        continue;
      }
      sendBatch();
      if (auto method = rp::RunnerMethodFor(m)) notifyNow(*conn, m, *method, "");
    }
    sendBatch();
    std::lock_guard lock(out_mu_);
    // What came meanwhile waits for the drain of what just went out; when
    // nothing went out (every send failed), no drain comes, so it goes now.
    if (outbox_.empty() || !conn->SendQueueEmpty()) {
      flushing_ = false;
      return;
    }
  }
}

// ---- Turns ------------------------------------------------------------------------

void Client::startTurn(rp::DispatchTurn turn) {
  auto fail = [&](std::string text) {
    emitMessage(
        rp::TurnLifecycle{.turn_id = turn.turn_id, .status = "failed", .error = std::move(text)},
        turn.turn_id);
  };
  bool acp = routeUsesACP(config_.acp_runner.get(), turn);
  if (turn.provider_family == "acp" && !config_.acp_runner) {
    fail(ErrACPNotConfigured.message());
    return;
  }
  // The agent executor may keep the port past the turn (its checkpoint
  // report), and past this client when the runner dials again.
  auto port = std::make_shared<ScopedCallbackPort>(DetachedPort(), callbackScopeFromDispatch(turn));
  std::unique_ptr<llm::Adapter> adapter;
  std::unique_ptr<ToolExecutor> tools;
  if (!acp) {
    auto a = adapter_for_ ? adapter_for_(turn)
                          : Result<std::unique_ptr<llm::Adapter>>(
                                base::Fail(base::Error::New("runner client: no adapter factory")));
    if (!a) {
      fail(a.error().message());
      return;
    }
    if (!*a) {
      // The route is direct-model: no adapter is a failed start, never a
      // reason to hand the turn to the agent executor.
      fail("runner client: adapter factory returned no adapter");
      return;
    }
    adapter = std::move(*a);
    if (config_.tool_factory && !turn.working_dir.empty()) {
      auto t = config_.tool_factory(turn.working_dir, *port, turn.turn_id, turn.chat_id);
      if (t) {
        tools = std::move(*t);
      } else {
        config_.logger.Debug("runner client: tool executor unavailable; running turn without tools",
                             {log::String("turn_id", turn.turn_id),
                              log::String("working_dir", turn.working_dir), log::Err(t.error())});
      }
    }
  }
  auto [turn_ctx, cancel] = Context::WithCancel(base_ctx_);
  uint64_t generation;
  base::Context::CancelFunc displaced;
  {
    std::lock_guard lock(mu_);
    generation = ++next_generation_;
    auto& entry = turns_[turn.turn_id];
    displaced = std::move(entry.cancel);
    entry = TurnEntry{generation, cancel};
  }
  // A second dispatch of a running turn's id takes the id over: the first
  // turn is stopped and, no longer owning the id, sends nothing more.
  if (displaced) displaced();
  tasks_.Go("runner-turn", [this, acp, turn = std::move(turn), generation, turn_ctx = turn_ctx,
                            adapter = std::shared_ptr<llm::Adapter>(std::move(adapter)), port,
                            tools = std::shared_ptr<ToolExecutor>(std::move(tools))](
                               std::stop_token) mutable {
    std::string id = turn.turn_id;
    // Only the turn's own records stop once another dispatch takes its id
    // over or it ends; session state, process states and debug lines of
    // the chat's agent keep flowing through the sender the agent executor
    // remembered from this turn.
    EmitFunc emit = [gate = emit_gate_, id, generation](rp::Message m) {
      std::shared_lock open(gate->mu);
      Client* self = gate->client;
      if (self == nullptr) return;
      const bool turn_record = std::holds_alternative<rp::TurnEvent>(m) ||
                               std::holds_alternative<rp::TurnLifecycle>(m) ||
                               std::holds_alternative<rp::AuditEvent>(m);
      if (!turn_record || self->ownsTurn(id, generation)) self->emitMessage(std::move(m), id);
    };
    base::Status st = base::Ok();
    if (acp) {
      st = config_.acp_runner->RunTurn(turn_ctx, turn, port, emit);
    } else {
      NoToolExecutor none;
      st = ExecuteTurnWithTools(turn_ctx, *adapter, tools ? tools.get() : &none, emit, turn);
    }
    if (!st) {
      config_.logger.Debug("runner client: turn ended with error",
                           {log::String("turn_id", id), log::Err(st.error())});
    }
    base::Context::CancelFunc mine;
    {
      std::lock_guard lock(mu_);
      auto it = turns_.find(id);
      if (it != turns_.end() && it->second.generation == generation) {
        mine = std::move(it->second.cancel);
        turns_.erase(it);
      }
    }
    if (mine) mine();
  });
}

bool Client::ownsTurn(const std::string& turn_id, uint64_t generation) const {
  std::lock_guard lock(mu_);
  auto it = turns_.find(turn_id);
  return it != turns_.end() && it->second.generation == generation;
}

void Client::cancelTurn(const std::string& turn_id) {
  base::Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = turns_.find(turn_id); it != turns_.end()) cancel = it->second.cancel;
  }
  if (cancel) cancel();
}

// ---- Permission step and audit ------------------------------------------------------

std::pair<std::optional<rp::CapabilityLease>, rp::OperationResult>
Client::requestOperationPermission(const Context& ctx, const PermissionQuestion& q) {
  if (base::TrimSpace(q.scope.chat_id).empty()) {
    return {std::nullopt,
            refusal("permission request requires scope.chat_id", "capability_denied")};
  }
  rp::PermissionRequestPayload payload;
  payload.scope = q.scope;
  payload.chat_id = q.scope.chat_id;
  payload.tool_name = q.capability;
  payload.tool_title = q.title;
  payload.description = q.description;
  payload.options = {{.id = "allow_once", .name = "Allow once", .kind = "allow_once"},
                     {.id = "reject_once", .name = "Reject", .kind = "reject_once"}};
  payload.operation =
      rp::PermissionOperation{.capability = q.capability, .command = q.command, .cwd = q.cwd};
  auto failed = [] { return refusal("permission request failed", "capability_denied"); };
  jsonrpc::Connection* conn = conn_.load();
  if (conn == nullptr) return {std::nullopt, failed()};
  auto reply = conn->Call(ctx, rp::kMethodPermissionRequest, rp::ToJSON(payload));
  if (!reply) return {std::nullopt, failed()};
  auto answer = rp::FromJSON<rp::PermissionRequestResult>(*reply);
  if (!answer) return {std::nullopt, failed()};
  const auto& resp = answer->permission_response_payload;
  if (resp.outcome != "selected" || resp.option_id != "allow_once") {
    return {std::nullopt, refusal("permission denied", "capability_denied")};
  }
  rp::OperationResult v = validatePermissionOperationLease(answer->lease, q.capability, q.scope,
                                                           base::TimePoint::clock::now());
  if (!v.ok) return {std::nullopt, v};
  return {answer->lease, v};
}

std::string Client::emitControlAudit(std::string_view op,
                                     const std::function<void(rp::AuditEvent&)>& complete,
                                     const rp::ExecutionScope& scope,
                                     const rp::OperationResult& result) {
  std::string id = base::Trimmed(result.audit_id);
  if (id.empty()) id = "audit_" + base::NewULID();
  rp::AuditEvent ev;
  ev.audit_id = id;
  ev.scope = scope;
  ev.turn_id = scope.turn_id;
  ev.chat_id = scope.chat_id;
  ev.op = std::string(op);
  ev.status = auditStatusFromOperationResult(result);
  ev.duration_ms = result.duration_ms;
  if (!result.ok && !base::TrimSpace(result.error).empty())
    ev.error_message = base::Trimmed(result.error);
  if (std::string code = base::Trimmed(result.error_code); !code.empty())
    ev.details["error_code"] = code;
  if (complete) complete(ev);
  emitMessage(ev, scope.turn_id);
  return id;
}

// ---- Routing ------------------------------------------------------------------------

namespace {

template <typename Resp>
Result<Json> asJSON(Result<Resp> r) {
  if (!r) return base::Fail(r.error());
  return rp::ToJSON(*r);
}

// A handler that first checks that the client was given the service at
// `slot`: "runner client: <family> service is not configured" otherwise.
template <typename Req, typename Svc, typename H>
auto needs(Client& c, std::shared_ptr<Svc> ClientConfig::*slot, std::string_view family, H h) {
  using R = std::invoke_result_t<H&, jsonrpc::Call&, Req>;
  return [&c, slot, family, h = std::move(h)](jsonrpc::Call& call, Req req) -> R {
    if ((c.config().*slot) == nullptr) return base::Fail(notConfigured(family));
    return h(call, std::move(req));
  };
}

// Binds `method` to the service call `fn` of the service at `slot`.
template <typename Svc, typename Req, typename Resp>
void bindService(Client& c, jsonrpc::Methods& m, std::string_view method,
                 std::shared_ptr<Svc> ClientConfig::*slot, std::string_view family,
                 Result<Resp> (Svc::*fn)(const Context&, const Req&)) {
  m.Request<Req>(method, needs<Req>(c, slot, family, [&c, slot, fn](jsonrpc::Call& call, Req req) {
                   return ((*(c.config().*slot)).*fn)(call.ctx(), req);
                 }));
}

// Binds `method` to `f(client, runner, ctx, record)` of the agent runner.
template <typename Req, typename F>
void bindACP(Client& c, jsonrpc::Methods& m, std::string_view method, F f) {
  m.Request<Req>(method, [&c, f](jsonrpc::Call& call, Req req) -> Result<Json> {
    ACPTurnRunner* acp = c.config().acp_runner.get();
    if (acp == nullptr) return base::Fail(ErrACPNotConfigured);
    return f(c, *acp, call.ctx(), req);
  });
}

// Where a guarded request keeps its scope, lease and permission mode: at
// its top level unless an overload below says otherwise.
struct GuardFields {
  rp::ExecutionScope& scope;
  std::optional<rp::CapabilityLease>& lease;
  const std::string& mode;
};
template <typename Req>
GuardFields guardFields(Req& r) {
  return {r.scope, r.lease, r.permission_mode};
}
GuardFields guardFields(rp::FSWriteRequest& r) {
  return {r.fs_operation_request.scope, r.fs_operation_request.lease, r.permission_mode};
}
GuardFields guardFields(rp::ProjectTasksWriteRequest& r) {
  return {r.fs_operation_request.scope, r.fs_operation_request.lease, r.permission_mode};
}

// The result head of a guarded reply: first member unless said otherwise.
template <typename Resp>
rp::OperationResult& resultHead(Resp& r) {
  return r.operation_result;
}
rp::OperationResult& resultHead(rp::FSWriteResponse& r) {
  return r.fs_read_response.operation_result;
}
rp::OperationResult& resultHead(rp::GitStageResponse& r) {
  return r.git_status_response.operation_result;
}

// How one guarded operation asks and is audited.
template <typename Req, typename Resp>
struct Guard {
  std::string_view capability;
  std::string_view title;
  std::string_view audit_op;
  // Description, command and cwd of the question.
  std::function<void(const Req&, Client::PermissionQuestion&)> ask;
  // The rest of the reply sent on refusal; its result head is already set.
  std::function<void(const Req&, Resp&)> refused_reply;
  // The audit event's path, command and details; `resp` is null on refusal.
  std::function<void(rp::AuditEvent&, const Req&, const Resp*)> complete;
  // False for a request the server audits itself.
  std::function<bool(const Req&)> audited;
};

// Wraps the handler `run` of a guarded operation: without a lease and in
// "ask" mode the developer is asked first (a refusal is the reply, never an
// error), and the outcome is audited.
template <typename Req, typename Resp, typename Run>
auto guarded(Client& c, Guard<Req, Resp> g, Run run) {
  return [&c, g = std::move(g), run = std::move(run)](jsonrpc::Call& call,
                                                      Req req) -> Result<Resp> {
    bool audited = !g.audited || g.audited(req);
    GuardFields f = guardFields(req);
    rp::ExecutionScope scope = f.scope;
    if (!f.lease && base::TrimSpace(f.mode) == "ask") {
      Client::PermissionQuestion q{
          .scope = scope, .capability = std::string(g.capability), .title = std::string(g.title)};
      g.ask(req, q);
      auto [lease, result] = c.requestOperationPermission(call.ctx(), q);
      if (!result.ok) {
        Resp reply{};
        resultHead(reply) = result;
        if (g.refused_reply) g.refused_reply(req, reply);
        if (audited) {
          resultHead(reply).audit_id = c.emitControlAudit(
              g.audit_op, [&](rp::AuditEvent& ev) { g.complete(ev, req, nullptr); }, scope, result);
        }
        return reply;
      }
      f.lease = std::move(lease);
    }
    VM_ASSIGN_OR_RETURN(Resp reply, run(call, req));
    if (audited) {
      resultHead(reply).audit_id = c.emitControlAudit(
          g.audit_op, [&](rp::AuditEvent& ev) { g.complete(ev, req, &reply); }, scope,
          resultHead(reply));
    }
    return reply;
  };
}

void bindFSWriteOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::FSWriteRequest, rp::FSWriteResponse> s;
  s.capability = rp::kCapabilityFSWrite;
  s.title = "Write file";
  s.audit_op = rp::kAuditOpFileWrite;
  s.ask = [](const rp::FSWriteRequest& r, Client::PermissionQuestion& q) {
    q.description = r.fs_operation_request.path;
  };
  s.refused_reply = [](const rp::FSWriteRequest& r, rp::FSWriteResponse& reply) {
    reply.fs_read_response.path = r.fs_operation_request.path;
  };
  s.complete = [](rp::AuditEvent& ev, const rp::FSWriteRequest& r,
                  const rp::FSWriteResponse* resp) {
    ev.path = resp ? firstAuditValue({resp->fs_read_response.path, r.fs_operation_request.path})
                   : r.fs_operation_request.path;
  };
  auto run = [&client](jsonrpc::Call& call, const rp::FSWriteRequest& r) {
    return client.config().file_service->Write(call.ctx(), r);
  };
  m.Request<rp::FSWriteRequest>(
      rp::kMethodFSWrite,
      needs<rp::FSWriteRequest>(
          client, &ClientConfig::file_service, "file",
          guarded<rp::FSWriteRequest, rp::FSWriteResponse>(client, std::move(s), std::move(run))));
}

void bindCommandRunOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::CommandRunRequest, rp::CommandRunResponse> s;
  s.capability = rp::kCapabilityCommandRun;
  s.title = "Run command";
  s.audit_op = rp::kAuditOpCommandExec;
  s.ask = [](const rp::CommandRunRequest& r, Client::PermissionQuestion& q) {
    q.description = base::Trimmed(r.command);
    q.command = r.command;
    q.cwd = r.cwd;
  };
  s.refused_reply = [](const rp::CommandRunRequest& r, rp::CommandRunResponse& reply) {
    reply.cwd = r.cwd;
    reply.command = r.command;
  };
  s.complete = [](rp::AuditEvent& ev, const rp::CommandRunRequest& r,
                  const rp::CommandRunResponse* resp) {
    if (resp == nullptr) {
      ev.command = r.command;
      mergeAuditDetails(ev.details, {{"cwd", r.cwd}, {"purpose", r.purpose}});
      return;
    }
    ev.command = firstAuditValue({resp->command, r.command});
    mergeAuditDetails(ev.details, {{"cwd", firstAuditValue({resp->cwd, r.cwd})},
                                   {"exit_code", std::to_string(resp->exit_code)},
                                   {"purpose", r.purpose}});
    if (resp->operation_result.ok && resp->exit_code != 0) {
      ev.status = std::string(rp::kAuditStatusError);
      ev.error_message = fmt::format("exit code {}", resp->exit_code);
    }
  };
  // The server keeps the audit record of its own command runs.
  s.audited = [](const rp::CommandRunRequest& r) { return r.audit_mode != "engine"; };
  auto run = [&client](jsonrpc::Call& call, const rp::CommandRunRequest& r) {
    return client.config().command_service->Run(call.ctx(), r);
  };
  m.Request<rp::CommandRunRequest>(
      rp::kMethodCommandRun,
      needs<rp::CommandRunRequest>(client, &ClientConfig::command_service, "command",
                                   guarded<rp::CommandRunRequest, rp::CommandRunResponse>(
                                       client, std::move(s), std::move(run))));
}

std::string flag(bool b) { return b ? "true" : "false"; }

std::string joinLines(const std::optional<std::vector<std::string>>& v) {
  std::string out;
  if (!v) return out;
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out += '\n';
    out += (*v)[i];
  }
  return out;
}

void bindTasksWriteOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::ProjectTasksWriteRequest, rp::ProjectTasksWriteResponse> s;
  s.capability = rp::kCapabilityFSWrite;
  s.title = "Write project tasks";
  s.audit_op = rp::kAuditOpFileWrite;
  s.ask = [](const rp::ProjectTasksWriteRequest& r, Client::PermissionQuestion& q) {
    q.description = r.fs_operation_request.path;
  };
  // The nested file record repeats the refusal (its audit id stays empty).
  s.refused_reply = [](const rp::ProjectTasksWriteRequest& r,
                       rp::ProjectTasksWriteResponse& reply) {
    reply.file.operation_result = reply.operation_result;
    reply.file.path = r.fs_operation_request.path;
  };
  s.complete = [](rp::AuditEvent& ev, const rp::ProjectTasksWriteRequest& r,
                  const rp::ProjectTasksWriteResponse* resp) {
    ev.path = resp ? firstAuditValue({resp->file.path, r.fs_operation_request.path})
                   : r.fs_operation_request.path;
    mergeAuditDetails(ev.details, {{"operation", "project_tasks_write"}});
  };
  auto run = [&client](jsonrpc::Call& call, const rp::ProjectTasksWriteRequest& r) {
    return client.config().file_service->WriteTasks(call.ctx(), r);
  };
  m.Request<rp::ProjectTasksWriteRequest>(
      rp::kMethodProjectTasksWrite,
      needs<rp::ProjectTasksWriteRequest>(
          client, &ClientConfig::file_service, "file",
          guarded<rp::ProjectTasksWriteRequest, rp::ProjectTasksWriteResponse>(client, std::move(s),
                                                                               std::move(run))));
}

void bindMaterializeOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::ProjectMaterializeRequest, rp::ProjectMaterializeResponse> s;
  s.capability = rp::kCapabilityProjectMaterialize;
  s.title = "Materialize project";
  s.audit_op = rp::kAuditOpProjectMaterialize;
  s.ask = [](const rp::ProjectMaterializeRequest& r, Client::PermissionQuestion& q) {
    q.description = firstAuditValue({r.target.workdir, r.source.existing_path});
  };
  s.complete = [](rp::AuditEvent& ev, const rp::ProjectMaterializeRequest& r,
                  const rp::ProjectMaterializeResponse* resp) {
    rp::StringMap d = {{"source_kind", r.source.kind}, {"target", r.target.workdir}};
    if (resp == nullptr) {
      ev.path = firstAuditValue({r.target.workdir, r.source.existing_path});
    } else {
      ev.path = firstAuditValue({resp->workdir, r.target.workdir, r.source.existing_path});
      d["workdir"] = resp->workdir;
    }
    mergeAuditDetails(ev.details, d);
  };
  auto run = [&client](jsonrpc::Call& call, const rp::ProjectMaterializeRequest& r) {
    return client.config().project_service->Materialize(call.ctx(), r);
  };
  m.Request<rp::ProjectMaterializeRequest>(
      rp::kMethodProjectMaterialize,
      needs<rp::ProjectMaterializeRequest>(
          client, &ClientConfig::project_service, "project",
          guarded<rp::ProjectMaterializeRequest, rp::ProjectMaterializeResponse>(
              client, std::move(s), std::move(run))));
}

void bindGitStageOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::GitStageRequest, rp::GitStageResponse> s;
  s.capability = rp::kCapabilityGitWrite;
  s.title = "Stage git changes";
  s.audit_op = rp::kAuditOpGitStage;
  s.ask = [](const rp::GitStageRequest& r, Client::PermissionQuestion& q) {
    q.description = joinLines(r.paths);
  };
  s.complete = [](rp::AuditEvent& ev, const rp::GitStageRequest& r, const rp::GitStageResponse*) {
    mergeAuditDetails(ev.details, {{"paths", joinLines(r.paths)}, {"stage", flag(r.stage)}});
  };
  auto run = [&client](jsonrpc::Call& call, const rp::GitStageRequest& r) {
    return client.config().git_service->Stage(call.ctx(), r);
  };
  m.Request<rp::GitStageRequest>(
      rp::kMethodGitStage,
      needs<rp::GitStageRequest>(client, &ClientConfig::git_service, "git",
                                 guarded<rp::GitStageRequest, rp::GitStageResponse>(
                                     client, std::move(s), std::move(run))));
}

void bindWorktreeCreateOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::GitWorktreeCreateRequest, rp::GitWorktreeCreateResponse> s;
  s.capability = rp::kCapabilityGitWorktree;
  s.title = "Create git worktree";
  s.audit_op = rp::kAuditOpGitWorktreeCreate;
  s.ask = [](const rp::GitWorktreeCreateRequest& r, Client::PermissionQuestion& q) {
    q.description = firstAuditValue({r.baseline, std::to_string(r.sequence)});
  };
  s.refused_reply = [](const rp::GitWorktreeCreateRequest& r,
                       rp::GitWorktreeCreateResponse& reply) {
    reply.sequence = r.sequence;
    reply.baseline = r.baseline;
  };
  s.complete = [](rp::AuditEvent& ev, const rp::GitWorktreeCreateRequest& r,
                  const rp::GitWorktreeCreateResponse* resp) {
    if (resp == nullptr) {
      mergeAuditDetails(ev.details,
                        {{"baseline", r.baseline}, {"sequence", std::to_string(r.sequence)}});
      return;
    }
    ev.path = firstAuditValue({resp->worktree_path});
    mergeAuditDetails(ev.details, {{"baseline", firstAuditValue({resp->baseline, r.baseline})},
                                   {"branch_name", resp->branch_name},
                                   {"sequence", std::to_string(r.sequence)},
                                   {"worktree_path", resp->worktree_path}});
  };
  auto run = [&client](jsonrpc::Call& call, const rp::GitWorktreeCreateRequest& r) {
    return client.config().project_service->CreateWorktree(call.ctx(), r);
  };
  m.Request<rp::GitWorktreeCreateRequest>(
      rp::kMethodGitWorktreeCreate,
      needs<rp::GitWorktreeCreateRequest>(
          client, &ClientConfig::project_service, "project",
          guarded<rp::GitWorktreeCreateRequest, rp::GitWorktreeCreateResponse>(client, std::move(s),
                                                                               std::move(run))));
}

void bindWorktreeRemoveOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::GitWorktreeRemoveRequest, rp::GitWorktreeRemoveResponse> s;
  s.capability = rp::kCapabilityGitWorktree;
  s.title = "Remove git worktree";
  s.audit_op = rp::kAuditOpGitWorktreeRemove;
  s.ask = [](const rp::GitWorktreeRemoveRequest& r, Client::PermissionQuestion& q) {
    q.description = r.worktree_path;
  };
  s.complete = [](rp::AuditEvent& ev, const rp::GitWorktreeRemoveRequest& r,
                  const rp::GitWorktreeRemoveResponse* resp) {
    ev.path = r.worktree_path;
    rp::StringMap d = {{"branch_name", r.branch_name},
                       {"remove_branch", flag(r.remove_branch)},
                       {"worktree_path", r.worktree_path}};
    if (resp != nullptr) {
      d["removed_branch"] = flag(resp->removed_branch);
      d["removed_worktree"] = flag(resp->removed_worktree);
    }
    mergeAuditDetails(ev.details, d);
  };
  auto run = [&client](jsonrpc::Call& call, const rp::GitWorktreeRemoveRequest& r) {
    return client.config().project_service->RemoveWorktree(call.ctx(), r);
  };
  m.Request<rp::GitWorktreeRemoveRequest>(
      rp::kMethodGitWorktreeRemove,
      needs<rp::GitWorktreeRemoveRequest>(
          client, &ClientConfig::project_service, "project",
          guarded<rp::GitWorktreeRemoveRequest, rp::GitWorktreeRemoveResponse>(client, std::move(s),
                                                                               std::move(run))));
}

// The reference a skill installation is audited and asked under.
std::string skillInstallRefForAudit(const rp::SkillInstallRequest& r) {
  std::string source = base::Trimmed(r.source), id = base::Trimmed(r.skill_id);
  if (source.empty()) return id;
  if (source.find('@') == std::string::npos && !id.empty()) return source + "@" + id;
  return source;
}

void bindSkillInstallOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::SkillInstallRequest, rp::SkillInstallResponse> s;
  s.capability = rp::kCapabilitySkillWrite;
  s.title = "Install skill";
  s.audit_op = rp::kAuditOpSkillInstall;
  s.ask = [](const rp::SkillInstallRequest& r, Client::PermissionQuestion& q) {
    q.description = skillInstallRefForAudit(r);
    q.command = "skills add " + skillInstallRefForAudit(r);
    q.cwd = ".";
  };
  s.complete = [](rp::AuditEvent& ev, const rp::SkillInstallRequest& r,
                  const rp::SkillInstallResponse* resp) {
    mergeAuditDetails(ev.details, {{"chat_provider", r.chat_provider},
                                   {"global", flag(r.global)},
                                   {"install_ref", firstAuditValue({resp ? resp->install_ref : "",
                                                                    skillInstallRefForAudit(r)})},
                                   {"skill_id", r.skill_id},
                                   {"source", r.source}});
  };
  auto run = [&client](jsonrpc::Call& call, const rp::SkillInstallRequest& r) {
    return client.config().skill_service->Install(call.ctx(), r);
  };
  m.Request<rp::SkillInstallRequest>(
      rp::kMethodSkillInstall,
      needs<rp::SkillInstallRequest>(client, &ClientConfig::skill_service, "skill",
                                     guarded<rp::SkillInstallRequest, rp::SkillInstallResponse>(
                                         client, std::move(s), std::move(run))));
}

void bindTerminalOpenOp(Client& client, jsonrpc::Methods& m) {
  Guard<rp::TerminalOpenRequest, rp::TerminalOpenResponse> s;
  s.capability = rp::kCapabilityTerminalOpen;
  s.title = "Open terminal";
  s.audit_op = rp::kAuditOpTerminalOpen;
  // The terminal keeps its emit function for as long as it lives.
  s.ask = [](const rp::TerminalOpenRequest& r, Client::PermissionQuestion& q) {
    q.description = firstAuditValue({r.cwd, r.terminal_id});
    q.cwd = r.cwd;
  };
  s.refused_reply = [](const rp::TerminalOpenRequest& r, rp::TerminalOpenResponse& reply) {
    reply.terminal_id = r.terminal_id;
    reply.cwd = r.cwd;
  };
  s.complete = [](rp::AuditEvent& ev, const rp::TerminalOpenRequest& r,
                  const rp::TerminalOpenResponse* resp) {
    if (resp == nullptr) {
      ev.path = r.cwd;
      mergeAuditDetails(ev.details, {{"cwd", r.cwd}, {"terminal_id", r.terminal_id}});
      return;
    }
    ev.path = firstAuditValue({resp->cwd, r.cwd});
    mergeAuditDetails(ev.details,
                      {{"buffer_replay", flag(resp->buffer_replay)},
                       {"cwd", resp->cwd},
                       {"pid", std::to_string(resp->pid)},
                       {"terminal_id", firstAuditValue({resp->terminal_id, r.terminal_id})}});
  };
  auto run = [&client](jsonrpc::Call& call, const rp::TerminalOpenRequest& r) {
    return client.config().terminal_service->Open(call.ctx(), r, client.DetachedEmitter());
  };
  m.Request<rp::TerminalOpenRequest>(
      rp::kMethodTerminalOpen,
      needs<rp::TerminalOpenRequest>(client, &ClientConfig::terminal_service, "terminal",
                                     guarded<rp::TerminalOpenRequest, rp::TerminalOpenResponse>(
                                         client, std::move(s), std::move(run))));
}

// Closing is audited but never asked about.
void bindTerminalClose(Client& client, jsonrpc::Methods& m) {
  m.Request<rp::TerminalCloseRequest>(
      rp::kMethodTerminalClose,
      needs<rp::TerminalCloseRequest>(
          client, &ClientConfig::terminal_service, "terminal",
          [&client](jsonrpc::Call& call,
                    rp::TerminalCloseRequest req) -> Result<rp::TerminalCloseResponse> {
            VM_ASSIGN_OR_RETURN(rp::TerminalCloseResponse reply,
                                client.config().terminal_service->Close(call.ctx(), req));
            reply.operation_result.audit_id = client.emitControlAudit(
                rp::kAuditOpTerminalClose,
                [&](rp::AuditEvent& ev) {
                  mergeAuditDetails(
                      ev.details,
                      {{"closed", flag(reply.closed)},
                       {"kill", flag(req.kill)},
                       {"terminal_id", firstAuditValue({reply.terminal_id, req.terminal_id})}});
                },
                req.scope, reply.operation_result);
            return reply;
          }));
}

void bindRequests(Client& c, jsonrpc::Methods& m) {
  using C = ClientConfig;
  auto emitter = [&c] { return c.DetachedEmitter(); };
  bindACP<rp::ConnectACPSessionRequest>(c, m, rp::kMethodSessionConnect,
                                        [emitter](Client&, ACPTurnRunner& a, const Context& ctx,
                                                  const rp::ConnectACPSessionRequest& r) {
                                          return asJSON(a.ConnectSession(ctx, r, emitter()));
                                        });
  bindACP<rp::ACPSessionStateRequest>(
      c, m, rp::kMethodSessionStateGet,
      [](Client&, ACPTurnRunner& a, const Context& ctx, const rp::ACPSessionStateRequest& r) {
        return asJSON(a.GetSessionState(ctx, r.chat_id));
      });
  bindACP<rp::SetACPSessionModeRequest>(
      c, m, rp::kMethodSessionModeSet,
      [](Client&, ACPTurnRunner& a, const Context& ctx, const rp::SetACPSessionModeRequest& r) {
        return asJSON(a.SetSessionMode(ctx, r.chat_id, r.mode_id));
      });
  bindACP<rp::SetACPSessionModelRequest>(
      c, m, rp::kMethodSessionModelSet,
      [](Client&, ACPTurnRunner& a, const Context& ctx, const rp::SetACPSessionModelRequest& r) {
        return asJSON(a.SetSessionModel(ctx, r.chat_id, r.model_id));
      });
  bindACP<rp::SetACPSessionConfigOptionRequest>(
      c, m, rp::kMethodSessionConfigSet,
      [](Client&, ACPTurnRunner& a, const Context& ctx,
         const rp::SetACPSessionConfigOptionRequest& r) {
        return asJSON(a.SetSessionConfigOption(ctx, r.chat_id, r.config_id, r.value));
      });
  bindACP<rp::SetACPDebugEnabledRequest>(
      c, m, rp::kMethodSessionDebugSet,
      [emitter](Client&, ACPTurnRunner& a, const Context& ctx,
                const rp::SetACPDebugEnabledRequest& r) -> Result<Json> {
        VM_RETURN_IF_ERROR(a.SetDebugEnabled(ctx, r.enabled, emitter()));
        return Json();
      });
  bindACP<rp::SetACPRuntimeConfigRequest>(
      c, m, rp::kMethodSessionRuntimeConfigSet,
      [emitter](Client&, ACPTurnRunner& a, const Context& ctx,
                const rp::SetACPRuntimeConfigRequest& r) -> Result<Json> {
        VM_RETURN_IF_ERROR(a.SetRuntimeConfig(ctx, r, emitter()));
        return Json();
      });
  bindACP<rp::DiscoverACPAuthMethodsRequest>(c, m, rp::kMethodSessionAuthDiscover,
                                             [](Client&, ACPTurnRunner& a, const Context& ctx,
                                                const rp::DiscoverACPAuthMethodsRequest& r) {
                                               return asJSON(a.DiscoverAuthMethods(ctx, r));
                                             });
  bindACP<rp::StopACPProcessRequest>(
      c, m, rp::kMethodSessionProcessStop,
      [](Client&, ACPTurnRunner& a, const Context& ctx, const rp::StopACPProcessRequest& r) {
        return asJSON(a.StopProcess(ctx, r));
      });
  bindService(c, m, rp::kMethodEnvironmentCapabilities, &C::project_service, "project",
              &ProjectService::EnvironmentCapabilities);
  bindService(c, m, rp::kMethodProjectProbe, &C::project_service, "project",
              &ProjectService::Probe);
  bindService(c, m, rp::kMethodProjectDiscover, &C::project_service, "project",
              &ProjectService::Discover);
  bindMaterializeOp(c, m);
  bindService(c, m, rp::kMethodFSStat, &C::file_service, "file", &FileService::Stat);
  bindService(c, m, rp::kMethodFSList, &C::file_service, "file", &FileService::List);
  bindService(c, m, rp::kMethodFSRead, &C::file_service, "file", &FileService::Read);
  bindService(c, m, rp::kMethodFSRawRead, &C::file_service, "file", &FileService::RawRead);
  bindFSWriteOp(c, m);
  bindService(c, m, rp::kMethodFSSearch, &C::file_service, "file", &FileService::Search);
  bindService(c, m, rp::kMethodProjectTasksRead, &C::file_service, "file", &FileService::ReadTasks);
  bindTasksWriteOp(c, m);
  bindService(c, m, rp::kMethodGitStatus, &C::git_service, "git", &GitService::Status);
  bindService(c, m, rp::kMethodGitHistory, &C::git_service, "git", &GitService::History);
  bindService(c, m, rp::kMethodGitCommitFiles, &C::git_service, "git", &GitService::CommitFiles);
  bindService(c, m, rp::kMethodGitDiff, &C::git_service, "git", &GitService::Diff);
  bindGitStageOp(c, m);
  bindService(c, m, rp::kMethodGitChatSummaries, &C::git_service, "git",
              &GitService::ChatSummaries);
  bindWorktreeCreateOp(c, m);
  bindWorktreeRemoveOp(c, m);
  bindCommandRunOp(c, m);
  bindService(c, m, rp::kMethodSkillList, &C::skill_service, "skill", &SkillService::List);
  bindService(c, m, rp::kMethodSkillResolve, &C::skill_service, "skill", &SkillService::Resolve);
  bindSkillInstallOp(c, m);
  bindService(c, m, rp::kMethodAgentDiscover, &C::agent_service, "agent", &AgentService::Discover);
  bindService(c, m, rp::kMethodDiagnosticsProcesses, &C::diagnostics, "diagnostics",
              &DiagnosticsService::Processes);
  bindTerminalOpenOp(c, m);
  bindTerminalClose(c, m);
  m.Request<rp::TurnSteerRequest>(
      rp::kMethodTurnSteer,
      [&c](jsonrpc::Call& call, rp::TurnSteerRequest req) { return c.steer(call.ctx(), req); });
}

}  // namespace

Result<Json> Client::steer(const Context& ctx, const rp::TurnSteerRequest& req) {
  VM_RETURN_IF_ERROR(req.Validate());
  if (auto* s = dynamic_cast<ACPSteeringRunner*>(config_.acp_runner.get())) {
    return asJSON(s->SteerTurn(ctx, req));
  }
  return rp::ToJSON(rp::SteeringReceipt(req, "not_consumed", "unsupported_runtime"));
}

std::unique_ptr<jsonrpc::Methods> Client::bindMethods() {
  jsonrpc::Methods::Options o;
  o.ctx = request_ctx_;
  o.logger = config_.logger;
  o.unknown_method = [](std::string_view method) {
    return jsonrpc::ErrorObject{jsonrpc::kMethodNotFound,
                                rp::ClientUnknownMethodMessage(std::string(method)), ""};
  };
  o.decode_failed = [](jsonrpc::Call& call, const base::Error& err) {
    return errorToRPC(base::Wrap(err, "runner client: decode {}", call.method()));
  };
  o.handler_failed = [](jsonrpc::Call&, const base::Error& err) { return errorToRPC(err); };
  o.notification_failed = [this](const jsonrpc::Call& call, const base::Error& err) {
    config_.logger.Error("runner client: notification handling failed",
                         {log::String("method", call.method()), log::Err(err)});
  };
  o.unknown_notification = [this](std::string_view method, bool request_method) {
    // A request method without an id is never run: its permission step
    // would wait for a reply only this reader can read.
    if (request_method) {
      config_.logger.Warn("runner client: ignoring request method sent as a notification",
                          {log::String("method", method)});
    } else {
      config_.logger.Debug("runner client: ignoring unexpected method",
                           {log::String("method", method)});
    }
  };
  // Every request runs on a task of its own, as any of them may wait;
  // notifications are quick and stay in order on the reader.
  o.requests_on_task = true;
  o.spawn = [this](std::function<void()> fn) { requests_.Run(std::move(fn)); };
  auto m = std::make_unique<jsonrpc::Methods>(std::move(o));
  bindRequests(*this, *m);

  auto decodeWrapped = [this](std::string_view method) {
    jsonrpc::Methods::BindOptions b;
    b.notification_decode_failed = [this, method = std::string(method)](const jsonrpc::Call&,
                                                                        const base::Error& err) {
      config_.logger.Error("runner client: notification handling failed",
                           {log::String("method", method),
                            log::Err(base::Wrap(err, "runner client: decode {}", method))});
    };
    return b;
  };
  auto terminal = [this]() -> TerminalService* { return config_.terminal_service.get(); };
  m->Notification<rp::DispatchTurn>(
      rp::kMethodTurnDispatch,
      [this](jsonrpc::Call&, rp::DispatchTurn t) {
        startTurn(std::move(t));
        return base::Ok();
      },
      decodeWrapped(rp::kMethodTurnDispatch));
  m->Notification<rp::CancelTurn>(
      rp::kMethodTurnCancel,
      [this](jsonrpc::Call&, rp::CancelTurn t) {
        cancelTurn(t.turn_id);
        return base::Ok();
      },
      decodeWrapped(rp::kMethodTurnCancel));
  m->Notification<rp::TerminalInput>(
      rp::kMethodTerminalInput,
      [this, terminal](jsonrpc::Call&, rp::TerminalInput t) -> base::Status {
        if (terminal() == nullptr) return base::Fail(notConfigured("terminal"));
        return terminal()->Input(base_ctx_, t);
      },
      decodeWrapped(rp::kMethodTerminalInput));
  m->Notification<rp::TerminalResize>(
      rp::kMethodTerminalResize,
      [this, terminal](jsonrpc::Call&, rp::TerminalResize t) -> base::Status {
        if (terminal() == nullptr) return base::Fail(notConfigured("terminal"));
        return terminal()->Resize(base_ctx_, t);
      },
      decodeWrapped(rp::kMethodTerminalResize));
  return m;
}

}  // namespace velmora::runner
