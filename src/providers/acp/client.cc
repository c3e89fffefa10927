#include "providers/acp/client.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iterator>

#include "base/json.h"
#include "base/jsonrpc/codec.h"
#include "base/jsonrpc/envelope.h"
#include "base/jsonrpc/stdio_stream.h"
#include "base/utf8.h"

namespace velmora::acp {
namespace {

constexpr size_t kPreviewBytes = 512;

// The most requests held from one read before they are queued anyway, so a
// large read neither delays the first of them long nor grows without bound.
constexpr size_t kMaxHeld = 256;

// Agent messages carry listings and file contents; nesting stays modest.
constexpr base::JSONLimits kLineLimits{.max_depth = 1000, .max_values = size_t{1} << 23};

// Where the text is not valid UTF-8 (an agent cutting output mid-character),
// each bad byte becomes U+FFFD, so the message is read rather than refused.
bool repairUTF8(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  bool bad = false;
  for (size_t j = i; j < in.size();) {
    if (static_cast<unsigned char>(in[j]) < 0x80) {
      ++j;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(in.substr(j));
    if (r.invalid) {
      bad = true;
      break;
    }
    j += r.width;
  }
  if (!bad) return false;
  out.clear();
  out.reserve(in.size() + 16);
  out.append(in.substr(0, i));
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    base::DecodedRune r = base::DecodeRune(in.substr(i));
    if (r.invalid) {
      base::AppendRune(out, 0xFFFD);
      i += 1;
    } else {
      out.append(in.substr(i, r.width));
      i += r.width;
    }
  }
  return true;
}

std::optional<jsonrpc::ErrorObject> decodeErrorMember(const nlohmann::json& e, bool* ok) {
  *ok = true;
  if (e.is_null()) return std::nullopt;
  if (!e.is_object()) {
    *ok = false;
    return std::nullopt;
  }
  jsonrpc::ErrorObject out;
  if (auto c = e.find("code"); c != e.end() && !c->is_null()) {
    if (!c->is_number_integer()) {
      *ok = false;
      return std::nullopt;
    }
    out.code = c->get<int64_t>();
  }
  if (auto m = e.find("message"); m != e.end() && !m->is_null()) {
    if (!m->is_string()) {
      *ok = false;
      return std::nullopt;
    }
    out.message = m->get<std::string>();
  }
  if (auto d = e.find("data"); d != e.end()) out.data = base::DumpJSONNoHTMLEscape(*d);
  return out;
}

// The pending request a reply's id names: any JSON number, its fraction
// dropped; none for any other id.
template <typename JSON>
std::optional<int64_t> pendingKey(const JSON& id) {
  if (!id.is_number()) return std::nullopt;
  return id.is_number_float() ? static_cast<int64_t>(id.template get<double>())
                              : id.template get<int64_t>();
}

}  // namespace

base::Error AgentRPCError(const jsonrpc::ErrorObject& e) {
  std::string text = e.data.empty()
                         ? fmt::format("RPC error {}: {}", e.code, e.message)
                         : fmt::format("RPC error {}: {} (data: {})", e.code, e.message, e.data);
  return base::Error::WithCause(std::move(text), jsonrpc::RPCError(e));
}

Client::Client(int read_fd, int write_fd, Options options)
    : o_(std::move(options)),
      incoming_(o_.incoming_buffer == 0 ? 1000 : o_.incoming_buffer),
      errors_(o_.error_buffer == 0 ? 10 : o_.error_buffer) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
  stream_ = jsonrpc::NewStdioStream(
      read_fd, write_fd,
      {.max_line_bytes = o_.max_line_bytes,
       .on_overlong_line = [this](const jsonrpc::OverlongLine& line) { onOverlongLine(line); },
       .read_tag =
           [this] {
             reading_.store(true);
             reads_.fetch_add(1, std::memory_order_relaxed);
             return drop_count_.load();
           },
       .logger = o_.logger});
}

Client::~Client() {
  Stop();
  stream_.reset();  // joins the transport's threads
}

void Client::Start() {
  if (started_.exchange(true)) return;
  hold_reads_ = stream_->SetReadEndHandler([this] {
    if (!held_.empty()) flushHeld();
    freeRecycled();
    reading_.store(false);
  });
  if (hold_reads_) held_.reserve(kMaxHeld);
  recycle_.store(hold_reads_);
  stream_->Start([this](std::string_view line) { onLine(line); },
                 [this](const base::Error& reason) { onClose(reason); });
}

void Client::Stop() {
  stop_();
  stream_->Close();
  if (!started_.load()) return;
  std::unique_lock l(done_mu_);
  done_cv_.wait_for(l, std::chrono::seconds(1), [&] { return read_done_; });
}

void Client::SetDebugCallback(DebugCallback cb) {
  std::unique_lock l(debug_mu_);
  has_debug_.store(static_cast<bool>(cb));
  debug_ = std::move(cb);
}

void Client::onLine(std::string_view raw) {
  if (has_debug_.load(std::memory_order_relaxed)) {
    // Called under the lock, so a callback replaced is never running after.
    std::shared_lock l(debug_mu_);
    if (debug_) debug_("stdout", raw);
  }
  std::string repaired;
  std::string_view text = repairUTF8(raw, repaired) ? std::string_view(repaired) : raw;
  auto invalid = [&] {
    o_.logger.Warn("failed to parse message",
                   {log::Uint("line_bytes", raw.size()),
                    log::String("preview", std::string(raw.substr(0, kPreviewBytes)))});
  };
  // The cheap look for the name keeps other lines, file contents among
  // them, from being read twice.
  if (o_.read_message_chunks && text.find("_chunk\"") != std::string_view::npos) {
    if (auto chunk = DecodeMessageChunkLine(text)) {
      Request req;
      req.method = "session/update";
      req.chunk = std::move(*chunk);
      return queueRequest(std::move(req));
    }
  }
  auto parsed = base::ParseJSON(text, kLineLimits);
  if (!parsed || !parsed->is_object()) return invalid();
  nlohmann::json& msg = *parsed;

  const auto result = msg.find("result");
  const auto error = msg.find("error");
  if (result != msg.end() || error != msg.end()) {
    Response r;
    if (auto id = msg.find("id"); id != msg.end()) r.id = std::move(*id);
    if (result != msg.end() && !result->is_null()) r.result = std::move(*result);
    if (error != msg.end()) {
      bool ok = true;
      r.error = decodeErrorMember(*error, &ok);
      if (!ok) return invalid();
    }
    // Whatever came before the reply is queued first, so its barrier
    // covers it.
    if (!held_.empty()) flushHeld();
    r.read_seq = ++read_count_;
    r.prev_incoming_seq = last_incoming_seq_.load();
    return routeResponse(std::move(r));
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return invalid();
  Request req;
  req.method = std::move(method->get_ref<std::string&>());
  if (auto id = msg.find("id"); id != msg.end()) req.id = std::move(*id);
  if (auto p = msg.find("params"); p != msg.end()) req.params = std::move(*p);
  if (o_.on_cancel_request && IsNotification(req) && req.method == jsonrpc::kCancelRequestMethod &&
      req.params.is_object()) {
    if (auto id = req.params.find("id"); id != req.params.end()) o_.on_cancel_request(*id);
  }
  queueRequest(std::move(req));
}

base::Error Client::lineTooLong() const {
  return base::Error::WithCause(
      fmt::format("read error: JSON-RPC line exceeds {} bytes", o_.max_line_bytes),
      jsonrpc::ErrLineTooLong);
}

uint64_t Client::OpenDropCount() {
  std::lock_guard l(drops_mu_);
  drops_ = 0;
  return drop_count_.fetch_add(1) + 1;
}

uint64_t Client::DroppedNotifications(uint64_t count) const {
  std::lock_guard l(drops_mu_);
  return drop_count_.load() == count ? drops_ : 0;
}

void Client::onOverlongLine(const jsonrpc::OverlongLine& line) {
  // Every byte of the line was looked at, so its members are found in any
  // order and past any length of params before them.
  const jsonrpc::EnvelopeScanner& env = line.envelope;
  const std::optional<int64_t> id = env.id ? pendingKey(*env.id) : std::nullopt;
  bool awaited = false;
  if (id) {
    std::shared_lock l(pending_mu_);
    awaited = pending_.contains(*id);
  }
  const bool reply = env.has_result || (!env.has_method && awaited);
  o_.logger.Warn(
      "agent message exceeds the line limit; dropped",
      {log::String("method", env.method.is_string() ? env.method.get<std::string>() : ""),
       log::Bool("reply", reply), log::Uint("size_bytes", line.bytes),
       log::Uint("limit_bytes", o_.max_line_bytes),
       log::String("preview", std::string(line.head.substr(0, kPreviewBytes)))});
  if (reply) {
    // A reply that was awaited, or whose request cannot be told, can never
    // come: the agent's conversation has lost its footing, so the agent
    // ends here rather than leave its caller waiting.
    if (awaited || !env.id) {
      if (!held_.empty()) flushHeld();
      (void)errors_.TrySend(lineTooLong());
      stream_->Close();
    }
    return;
  }
  // The agent's own request gets the answer a request past the runner
  // link's bounds gets, so it does not wait for one either.
  if (env.has_method && env.id && (env.id->is_string() || env.id->is_number())) {
    jsonrpc::RequestID rid(base::DumpJSON(*env.id));
    const jsonrpc::ErrorObject e{
        jsonrpc::kInvalidRequest,
        fmt::format("invalid request: message exceeds the limit of {} bytes", o_.max_line_bytes),
        ""};
    (void)writeLine(jsonrpc::EncodeErrorReply(&rid, e));
    return;
  }
  // A notification, or a line that cannot be told for one: part of what
  // the agent said is lost. It is the loss of the count open when the line
  // began (a prompt's, or one that has closed), and is counted before the
  // lines read after it are handled, so a prompt whose reply follows it
  // sees it.
  std::lock_guard l(drops_mu_);
  if (line.read_tag == drop_count_.load()) ++drops_;
}

void Client::queueRequest(Request req) {
  const int64_t seq = ++read_count_;
  req.read_seq = seq;
  if (hold_reads_) {
    held_.push_back(std::move(req));
    if (held_.size() >= kMaxHeld) flushHeld();
    return;
  }
  // The common case, room in the queue, takes the lock once and wakes the
  // request loop only when it sleeps; a full queue waits as before. A run of
  // one moves `req` only when it went in, so the wait below still has it.
  bool asleep = false;
  if (!stop_ctx_.Done() && incoming_.TryPutRange(&req, &req + 1, SIZE_MAX, &asleep) != &req) {
    last_incoming_seq_.store(seq);
    if (asleep) incoming_.Wake();
    return;
  }
  if (!incoming_.Send(stop_ctx_, std::move(req))) {
    stream_->Close();  // stopped while the queue was full: read no further
    return;
  }
  last_incoming_seq_.store(seq);
}

void Client::Recycle(std::vector<Request>& done) {
  if (recycle_.load(std::memory_order_relaxed)) {
    std::unique_lock l(recycled_mu_, std::try_to_lock);
    if (l.owns_lock() && recycled_.empty()) recycled_.swap(done);
  }
  done.clear();
}

void Client::freeRecycled() {
  std::lock_guard l(recycled_mu_);
  recycled_.clear();
}

void Client::flushHeld() {
  auto next = held_.begin();
  const auto end = held_.end();
  if (!stop_ctx_.Done()) {
    bool asleep = false;
    auto rest = incoming_.TryPutRange(next, end, SIZE_MAX, &asleep);
    if (rest != next) {
      last_incoming_seq_.store(std::prev(rest)->read_seq);
      if (asleep) incoming_.Wake();
    }
    next = rest;
  }
  for (; next != end; ++next) {
    const int64_t seq = next->read_seq;
    if (!incoming_.Send(stop_ctx_, std::move(*next))) {
      held_.clear();
      stream_->Close();  // stopped while the queue was full: read no further
      return;
    }
    last_incoming_seq_.store(seq);
  }
  held_.clear();
}

void Client::routeResponse(Response r) {
  const std::optional<int64_t> found = pendingKey(r.id);
  if (!found) {
    o_.logger.Warn("response with invalid id", {log::String("id", base::DumpJSON(r.id))});
    return;
  }
  const int64_t key = *found;
  std::shared_ptr<base::Channel<Response>> slot;
  {
    std::shared_lock l(pending_mu_);
    auto it = pending_.find(key);
    if (it != pending_.end()) slot = it->second;
  }
  if (!slot) {
    o_.logger.Warn("response for unknown request", {log::Int("id", key)});
    return;
  }
  if (!slot->TrySend(std::move(r))) {
    o_.logger.Warn("response channel full", {log::Int("id", key)});
  }
}

void Client::onClose(const base::Error& reason) {
  // What was read before the end is queued before the end is reported.
  if (!held_.empty()) flushHeld();
  if (base::Is(reason, jsonrpc::ErrEndOfInput)) {
    (void)errors_.TrySend(jsonrpc::ErrEndOfInput);
  } else if (!base::Is(reason, jsonrpc::ErrStreamClosed)) {
    (void)errors_.TrySend(reason);
  }
  errors_.Close();
  incoming_.Close();
  {
    std::lock_guard l(done_mu_);
    read_done_ = true;
  }
  done_cv_.notify_all();
}

base::Status Client::writeLine(std::string line) {
  std::lock_guard l(write_mu_);
  if (has_debug_.load(std::memory_order_relaxed)) {
    std::shared_lock dl(debug_mu_);
    if (debug_) debug_("stdin", line);
  }
  return stream_->Send(stop_ctx_, std::move(line));
}

base::Result<Client::Pending> Client::Send(std::string_view method,
                                           const nlohmann::ordered_json* params) {
  const int64_t id = next_id_.fetch_add(1) + 1;
  auto slot = std::make_shared<base::Channel<Response>>(1);
  std::string line = jsonrpc::EncodeRequest(jsonrpc::RequestID(std::to_string(id)), method,
                                            params ? *params : jsonrpc::Json());
  {
    std::unique_lock l(pending_mu_);
    pending_[id] = slot;
  }
  if (auto st = writeLine(std::move(line)); !st) {
    RemovePending(id);
    return base::Fail(base::Wrap(st.error(), "write request"));
  }
  const int64_t send_seq = last_incoming_seq_.load();
  if (o_.logger.Enabled(log::Level::kDebug)) {
    o_.logger.Debug("sent request", {log::String("method", std::string(method)), log::Int("id", id),
                                     log::Int("send_seq", send_seq)});
  }
  return Pending{id, std::move(slot), send_seq};
}

base::Result<Response> Client::WaitForResponse(const base::Context& ctx, const Pending& p) {
  if (auto r = p.slot->TryReceive()) return std::move(*r);
  auto [wctx, cancel] = base::Context::WithCancel(ctx);
  base::ContextCallback on_stop = stop_ctx_.OnDone(cancel);
  auto r = p.slot->Receive(wctx);
  on_stop.Release();
  cancel();
  if (r) return std::move(*r);
  if (auto again = p.slot->TryReceive()) return std::move(*again);
  if (stop_ctx_.Done()) return base::Fail(ErrClientStopped);
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  return base::Fail(r.error());
}

void Client::RemovePending(int64_t id) {
  std::unique_lock l(pending_mu_);
  pending_.erase(id);
}

base::Result<nlohmann::json> Client::Call(const base::Context& ctx, std::string_view method,
                                          const nlohmann::ordered_json* params) {
  VM_ASSIGN_OR_RETURN(Pending p, Send(method, params));
  auto r = WaitForResponse(ctx, p);
  RemovePending(p.id);
  if (!r) return base::Fail(r.error());
  if (r->error) return base::Fail(AgentRPCError(*r->error));
  return r->result ? std::move(*r->result) : nlohmann::json();
}

base::Result<Response> Client::CallResponseWithIncomingBarrier(
    const base::Context& ctx, std::string_view method, const nlohmann::ordered_json* params) {
  VM_ASSIGN_OR_RETURN(Pending p, Send(method, params));
  auto r = WaitForResponse(ctx, p);
  if (!r) {
    RemovePending(p.id);
    return base::Fail(r.error());
  }
  auto barrier = WaitUntilIncomingHandled(ctx, BarrierOf(*r, p.send_seq));
  RemovePending(p.id);
  if (!barrier) return base::Fail(barrier.error());
  if (r->error) return base::Fail(AgentRPCError(*r->error));
  return std::move(*r);
}

base::Result<nlohmann::json> Client::CallWithIncomingBarrier(const base::Context& ctx,
                                                             std::string_view method,
                                                             const nlohmann::ordered_json* params) {
  VM_ASSIGN_OR_RETURN(Response r, CallResponseWithIncomingBarrier(ctx, method, params));
  return r.result ? std::move(*r.result) : nlohmann::json();
}

base::Status Client::Notify(std::string_view method, const nlohmann::ordered_json* params) {
  std::string line = jsonrpc::EncodeNotification(method, params ? *params : jsonrpc::Json());
  if (auto st = writeLine(std::move(line)); !st) {
    return base::Fail(base::Wrap(st.error(), "write notification"));
  }
  if (o_.logger.Enabled(log::Level::kDebug)) {
    o_.logger.Debug("sent notification", {log::String("method", std::string(method))});
  }
  return base::Ok();
}

base::Status Client::Respond(const nlohmann::json& id, const nlohmann::ordered_json* result,
                             const std::optional<jsonrpc::ErrorObject>& error) {
  jsonrpc::RequestID rid(base::DumpJSON(id));
  std::string line = error ? jsonrpc::EncodeErrorReply(&rid, *error)
                           : jsonrpc::EncodeResultReply(
                                 &rid, result ? base::DumpJSON(*result) : std::string("{}"));
  if (auto st = writeLine(std::move(line)); !st) {
    return base::Fail(base::Wrap(st.error(), "write response"));
  }
  if (o_.logger.Enabled(log::Level::kDebug)) {
    o_.logger.Debug("sent response",
                    {log::String("id", rid.text()), log::Bool("hasError", error.has_value())});
  }
  return base::Ok();
}

void Client::MarkIncomingHandled(int64_t seq) {
  if (seq <= 0) return;
  int64_t cur = handled_seq_.load();
  while (cur < seq) {
    if (handled_seq_.compare_exchange_weak(cur, seq)) break;
  }
  if (cur >= seq) return;  // not raised
  if (handled_waiters_.load() == 0) return;
  { std::lock_guard l(handled_mu_); }
  handled_cv_.notify_all();
}

base::Status Client::WaitUntilIncomingHandled(const base::Context& ctx, int64_t seq) {
  if (seq <= 0 || handled_seq_.load() >= seq) return base::Ok();
  auto wake = [this] {
    { std::lock_guard l(handled_mu_); }
    handled_cv_.notify_all();
  };
  base::ContextCallback on_ctx = ctx.OnDone(wake);
  base::ContextCallback on_stop = stop_ctx_.OnDone(wake);
  std::unique_lock l(handled_mu_);
  ++handled_waiters_;
  handled_cv_.wait(l, [&] { return handled_seq_.load() >= seq || ctx.Done() || stop_ctx_.Done(); });
  --handled_waiters_;
  if (handled_seq_.load() >= seq) return base::Ok();
  if (stop_ctx_.Done()) return base::Fail(ErrClientStopped);
  return ctx.Err();
}

bool Client::WaitReadEnd(const base::Context& ctx, std::chrono::milliseconds idle) {
  if (!started_.load()) return true;
  // Looked at in ticks: a read is the reader's own business, and a wait
  // this rare is not worth a signal on every one.
  constexpr auto kTick = std::chrono::milliseconds(5);
  base::ContextCallback on_ctx = ctx.OnDone([this] {
    { std::lock_guard l(done_mu_); }
    done_cv_.notify_all();
  });
  uint64_t reads = reads_.load(std::memory_order_relaxed);
  auto last_progress = std::chrono::steady_clock::now();
  std::unique_lock l(done_mu_);
  while (!read_done_ && !ctx.Done()) {
    done_cv_.wait_for(l, kTick);
    const auto now = std::chrono::steady_clock::now();
    const uint64_t seen = reads_.load(std::memory_order_relaxed);
    if (reading_.load() || seen != reads) {
      reads = seen;
      last_progress = now;
    } else if (now - last_progress >= idle) {
      break;
    }
  }
  return read_done_;
}

}  // namespace velmora::acp
