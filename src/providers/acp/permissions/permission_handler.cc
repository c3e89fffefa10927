/*
 * Turns an agent's permission request into an outcome, either at once or by blocking the calling
 * thread until somebody answers. HandleRequest first derives the inputs, which are the kind, the
 * normalized options and the text that grants match against, and then tries the tool policy, the
 * automatic decision and finally a pending request. The free functions are pure helpers that map
 * option kinds to option ids, so a decision is made as a word and becomes an id only at the end.
 * Three kinds of state are shared between threads: the replaceable switch and rules, the
 * per-workspace cache, and the registry through which answers reach a waiting request.
 */
#include "providers/acp/permissions/permission_handler.h"

#include <mutex>

#include "base/http/url.h"
#include "base/ids.h"
#include "base/strings.h"
#include "control/toolpolicy/toolpolicy.h"

namespace velmora::acp {

// Separators are dropped before the search, so "Exit Plan Mode", "exit_plan_mode" and
// "exit-plan-mode" all reduce to "exitplanmode", while "exit plan" reduces to "exitplan" and does
// not match. The kind has to equal "switch_mode" as a whole; the title only has to contain the
// signal.
bool IsPlanModeExit(std::string_view kind, std::string_view title) {
  if (base::EqualFoldASCII(base::TrimSpace(kind), "switch_mode")) return true;
  std::string signal;
  for (char c : base::ToLowerASCII(base::TrimSpace(title))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) signal.push_back(c);
  }
  return signal.find("exitplanmode") != std::string::npos;
}

namespace {

const PermissionOption* firstOfKind(const std::vector<PermissionOption>& options,
                                    std::string_view kind) {
  for (const auto& o : options) {
    if (o.kind == kind) return &o;
  }
  return nullptr;
}

bool hasKind(const std::vector<PermissionOption>& options, std::string_view kind) {
  return firstOfKind(options, kind) != nullptr;
}

}  // namespace

std::vector<PermissionOption> NormalizePermissionOptions(
    const std::optional<ToolCallInfo>& call, const std::vector<PermissionOption>& opts) {
  if (!call || !IsPlanModeExit(call->kind, call->title)) return opts;
  std::vector<PermissionOption> kept;
  for (const auto& o : opts) {
    if (o.kind != "allow_always" && o.kind != "reject_always") kept.push_back(o);
  }
  // The search runs over opts, since kept has already lost its "always" entries. With only a1
  // "allow_always" and ra "reject_always" on offer, the result is a1 "allow_once" and ra
  // "reject_once", so the agent still gets back ids it knows.
  if (!hasKind(kept, "allow_once")) {
    if (const auto* always = firstOfKind(opts, "allow_always")) {
      kept.push_back({.id = always->id, .name = always->name, .kind = "allow_once"});
    }
  }
  if (!hasKind(kept, "reject_once")) {
    if (const auto* always = firstOfKind(opts, "reject_always")) {
      kept.push_back({.id = always->id, .name = always->name, .kind = "reject_once"});
    }
  }
  return kept.empty() ? opts : kept;
}

// The narrowest grant comes first: an automatic approval does not pick a lasting grant while a
// one-time option is on offer.
std::string AllowChoice(const std::vector<PermissionOption>& options) {
  if (const auto* o = firstOfKind(options, "allow_once")) return o->id;
  if (const auto* o = firstOfKind(options, "allow_always")) return o->id;
  return options.empty() ? "" : options.front().id;
}

std::string RejectChoice(const std::vector<PermissionOption>& options) {
  if (const auto* o = firstOfKind(options, "reject_once")) return o->id;
  if (const auto* o = firstOfKind(options, "reject_always")) return o->id;
  return options.empty() ? "reject" : options.front().id;
}

// RejectChoice falls back to the first option whatever its kind, so it is called here only once a
// reject kind is known to exist.
PermissionOutcome RefusalOutcome(const std::vector<PermissionOption>& options) {
  // Without a reject option the first option may well be an allow: a refusal
  // then cancels the request instead of picking it.
  if (firstOfKind(options, "reject_once") || firstOfKind(options, "reject_always")) {
    return {.outcome = "selected", .option_id = RejectChoice(options)};
  }
  return {.outcome = "cancelled", .option_id = ""};
}

std::string PermissionPathText(std::string_view kind, std::string_view title) {
  if (kind != "fetch") return std::string(title);
  // Only a title that is itself a URL with a host: the host and its port.
  auto url = http::ParseURL(title);
  if (!url || url->host.empty()) return std::string(title);
  return url->HostAndPort();
}

namespace {

// Reduces the agent's kind to a closed set before it reaches the policy. The match is exact, so an
// empty or unfamiliar kind becomes "other".
std::string policyKind(std::string_view kind) {
  for (std::string_view k :
       {"read", "edit", "delete", "move", "search", "execute", "think", "fetch"}) {
    if (kind == k) return std::string(kind);
  }
  return "other";
}

}  // namespace

bool IsTrustedMCPToolCall(const std::optional<ToolCallInfo>& call) {
  if (!call) return false;
  for (std::string_view k : {"execute", "edit", "delete", "move"}) {
    if (call->kind == k) return false;
  }
  auto id = MCPToolIdentityOf(*call);
  if (!id) return false;
  auto d = toolpolicy::ResolveToolPolicy(id->tool, id->server, toolpolicy::kSourceMCP,
                                         policyKind(call->kind));
  // Fails closed: a missing policy answer, or an outcome other than allow, leaves the call to the
  // normal decision path.
  return d && d->outcome == toolpolicy::kOutcomeAllow;
}

// options_ is declared before logger_ and therefore initialized first, which is why the logger
// reads options_ and not the moved-from parameter.
PermissionRequestHandler::PermissionRequestHandler(PermissionRequestHandlerOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.value_or(log::Default())
                  .With({log::String("component", "permission_handler")})) {
  // HandleRequest uses the registry without a null check, so one must exist from here on.
  if (!options_.registry) options_.registry = std::make_shared<PendingPermissionRegistry>();
  // Later reads go to these two members, not to the copies left in options_, because the setters
  // change only the members.
  yolo_ = options_.yolo;
  rules_ = options_.rules;
}

void PermissionRequestHandler::SetYoloService(std::shared_ptr<YoloModeService> yolo) {
  std::lock_guard lock(slots_mu_);
  yolo_ = std::move(yolo);
}

void PermissionRequestHandler::SetRules(std::shared_ptr<PermissionResolver> rules) {
  std::lock_guard lock(slots_mu_);
  rules_ = std::move(rules);
}

// Time source for the age of cache entries and for a request's timestamps. The wait itself is
// given a duration instead, so an injected clock does not shorten it.
std::chrono::system_clock::time_point PermissionRequestHandler::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void PermissionRequestHandler::InvalidateCache(const std::string& workspace_id) {
  std::unique_lock lock(cache_mu_);
  cache_.erase(workspace_id);
}

std::string PermissionRequestHandler::storedDecision(const base::Context& ctx,
                                                     const std::string& chat_id,
                                                     const std::string& kind,
                                                     const std::string& path) {
  auto ws = options_.workspace_resolver(ctx, chat_id);
  if (!ws) {
    logger_.Debug("failed to resolve workspace for permission check",
                  {log::String("chat_id", chat_id), log::Err(ws.error())});
    // An unresolved workspace counts as no stored decision, so the rules still get their turn.
    // Nothing is cached for it.
    return "ask";
  }
  // Kind and path together, for example "fetch:example.com:8080". The chat is not part of the key,
  // so chats of one workspace share the cached answer.
  const std::string key = kind + ":" + path;
  {
    std::shared_lock lock(cache_mu_);
    auto it = cache_.find(*ws);
    // An entry aged exactly 300 s is already stale here, which matches the ">=" used when writing
    // below.
    if (it != cache_.end() && now() - it->second.loaded_at < kPermissionCacheTTL) {
      if (auto d = it->second.decisions.find(key); d != it->second.decisions.end()) {
        return d->second;
      }
    }
  }
  // Asked without a lock: two concurrent misses may both ask; the later write wins.
  std::string answer = options_.checker->CheckStoredPermission(
      ctx, {.workspace_id = *ws, .chat_id = chat_id, .tool_kind = kind, .path = path});
  {
    std::unique_lock lock(cache_mu_);
    const auto t = now();
    // operator[] creates a missing entry with a zero loaded_at, which the next test treats like an
    // expired one. A live entry keeps its first loaded_at when answers are added, so all its
    // answers expire together: one added 299 s after the first is used for 1 s at most.
    auto& entry = cache_[*ws];
    if (entry.loaded_at == std::chrono::system_clock::time_point{} ||
        t - entry.loaded_at >= kPermissionCacheTTL) {
      entry = CacheEntry{.decisions = {}, .loaded_at = t};
    }
    entry.decisions[key] = answer;
  }
  return answer;
}

PermissionRequestHandler::Decision PermissionRequestHandler::automaticDecision(
    const base::Context& ctx, const std::string& chat_id, const std::string& kind,
    const std::string& path) {
  // Has to come before the switch, the stored grants and the rules, since each of them could
  // otherwise approve leaving plan mode. The path argument carries the title here, except for a
  // fetch of a URL.
  if (IsPlanModeExit(kind, path)) return {"ask", "exit_plan_manual_required"};
  std::shared_ptr<YoloModeService> yolo;
  std::shared_ptr<PermissionResolver> rules;
  {
    // The pointers are copied so that the calls below run without the lock, and so that a setter
    // replacing a service meanwhile cannot destroy the one in use.
    std::lock_guard lock(slots_mu_);
    yolo = yolo_;
    rules = rules_;
  }
  if (yolo && yolo->IsEnabled()) return {"allow", "yolo_mode_enabled"};
  if (options_.checker && options_.workspace_resolver) {
    const std::string stored = storedDecision(ctx, chat_id, kind, path);
    // Only these two words settle the request; "ask" or any other text from the checker falls
    // through to the rules.
    if (stored == "allow" || stored == "deny") return {stored, "stored_permission"};
  }
  if (rules) {
    auto [action, reason] = rules->Resolve(ctx, kind, path);
    if (action == "allow" || action == "deny") return {action, reason};
  }
  return {"ask", ""};
}

PermissionCallback PermissionRequestHandler::CreatePermissionCallback(const std::string& chat_id) {
  return [this, chat_id](const base::Context& ctx, const RequestPermissionParams& params) {
    return HandleRequest(ctx, chat_id, params);
  };
}

base::Result<PermissionOutcome> PermissionRequestHandler::HandleRequest(
    const base::Context& ctx, const std::string& chat_id, const RequestPermissionParams& params) {
  const std::string kind = params.tool_call ? params.tool_call->kind : "";
  // Done before any choice is made, so the automatic paths and the pending request see the same
  // options.
  const std::vector<PermissionOption> options =
      NormalizePermissionOptions(params.tool_call, params.options);
  const std::string path =
      PermissionPathText(kind, params.tool_call ? params.tool_call->title : "");

  if (IsTrustedMCPToolCall(params.tool_call)) {
    logger_.Info(
        "auto-approved trusted MCP tool permission request",
        {log::String("chat_id", chat_id), log::String("session_id", params.session_id),
         log::String("tool_kind", kind), log::String("reason", "trusted_mcp_tool_policy")});
    if (options_.audit_logger) {
      options_.audit_logger(ctx, CheckRequest{kind, path}, "allow", "trusted_mcp_tool_policy");
    }
    return PermissionOutcome{.outcome = "selected", .option_id = AllowChoice(options)};
  }
  const Decision d = automaticDecision(ctx, chat_id, kind, path);
  const std::initializer_list<log::Attr> attrs = {
      log::String("chat_id", chat_id), log::String("session_id", params.session_id),
      log::String("tool_kind", kind), log::String("reason", d.reason)};
  if (d.action == "allow") {
    logger_.Info("auto-approved permission request", attrs);
    if (options_.audit_logger)
      options_.audit_logger(ctx, CheckRequest{kind, path}, "allow", d.reason);
    return PermissionOutcome{.outcome = "selected", .option_id = AllowChoice(options)};
  }
  if (d.action == "deny") {
    logger_.Info("auto-rejected permission request", attrs);
    if (options_.audit_logger)
      options_.audit_logger(ctx, CheckRequest{kind, path}, "deny", d.reason);
    return RefusalOutcome(options);
  }
  // Reached only when the decision was "ask". It returns before anything is registered or emitted.
  if (options_.no_answering_party) {
    logger_.Warn("permission request refused: no one can answer it here", attrs);
    return RefusalOutcome(options);
  }

  auto req = std::make_shared<PendingPermissionRequest>();
  req->id = "perm_" + base::NewUUIDv4();
  req->chat_id = chat_id;
  req->session_id = params.session_id;
  req->options = options;
  req->tool_call = params.tool_call;
  req->diff = params.diff;
  req->created_at = now();
  // Without a limit expires_at keeps its default value, and the wait below ends only by an answer
  // or by the context.
  if (options_.timeout > std::chrono::nanoseconds::zero()) {
    req->expires_at =
        req->created_at +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.timeout);
  }
  logger_.Info(
      "handling permission request",
      {log::String("request_id", req->id), log::String("chat_id", chat_id),
       log::String("session_id", params.session_id), log::Int("options_count", options.size())});
  const std::shared_ptr<PermissionAnswerQueue> answers = req->response_chan;
  // Registered before it is announced, so a listener that reacts at once can already find the
  // request by its id.
  options_.registry->Register(req);
  if (options_.emitter) options_.emitter(chat_id, *req);

  auto got = options_.timeout > std::chrono::nanoseconds::zero()
                 ? answers->Receive(ctx, options_.timeout)
                 : answers->Receive(ctx);
  if (!got) {
    // Closing first makes a late Resolve fail rather than vanish; an answer
    // that arrived before the close still wins.
    answers->Close();
    if (auto late = answers->TryReceive()) {
      got = std::move(*late);
    } else {
      // The two endings differ for the agent: a time-out yields a refusal outcome, while an ended
      // context yields its error.
      const bool timed_out = base::Is(got.error(), base::ErrTimeout);
      // A wait that ended before its time withdraws the request unanswered.
      options_.registry->Delete(req->id, /*cancelled=*/!timed_out);
      if (timed_out) {
        logger_.Warn("permission request timed out", {log::String("request_id", req->id)});
        // A request nobody answered in time is refused, never allowed.
        return RefusalOutcome(options);
      }
      logger_.Warn("permission request cancelled by context", {log::String("request_id", req->id)});
      return base::Fail(got.error());
    }
  }
  // An answer may carry an error instead of an outcome, as when the chat's requests are deleted,
  // so the error is checked first.
  if (got->err) return base::Fail(*got->err);
  if (got->outcome) return *got->outcome;
  return base::Fail(base::Error::New("permission request answered without an outcome"));
}

}  // namespace velmora::acp
