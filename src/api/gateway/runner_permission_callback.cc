/*
 * Answers a runner's permission request by opening a gate entry, asking the pipeline for a choice,
 * and recording the verdict before replying. The free functions turn the payload into the entry's
 * id, the pipeline's parameters and the lease's reason, and decisionFor turns the pipeline's
 * outcome into what the gate stores. Handle depends on the order open, ask, resolve, lease: a
 * scope guard covers the time before the resolve, and a lease follows an allow that is already
 * recorded.
 */
#include "api/gateway/runner_permission_callback.h"

#include <nlohmann/json.hpp>

#include "api/serving/runner_capability_lease.h"
#include "base/hash.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"

namespace velmora::api {

namespace rp = runnerproto;

// The id depends on nothing but the arguments, so the same request maps to the same entry. A tool
// call id of blanks counts as none and takes the hashed form.
std::string runnerPermissionGateID(const std::string& turn_id,
                                   const rp::PermissionRequestPayload& payload) {
  const std::string turn = base::Trimmed(turn_id);
  if (std::string call = base::Trimmed(payload.tool_call_id); !call.empty()) {
    return turn + ":" + call;
  }
  std::string joined = turn;
  for (const std::string* part :
       {&payload.chat_id, &payload.tool_name, &payload.tool_title, &payload.description}) {
    // The separator keeps the field borders in the hash: without it, tool name "ab" with title "c"
    // would hash like "a" with "bc".
    joined.push_back('\0');
    joined += base::Trimmed(*part);
  }
  return turn + ":" + base::Sha256Hex(joined);
}

acp::RequestPermissionParams permissionParamsFromPayload(const rp::PermissionRequestPayload& p) {
  acp::RequestPermissionParams params;
  for (const auto& o : p.options) params.options.push_back({o.id, o.name, o.kind});
  // The description does not count here, so a payload with just a description and options yields
  // no tool call. A tool_locations that is present but empty does count.
  const bool no_call = p.tool_name.empty() && p.tool_title.empty() && p.tool_call_id.empty() &&
                       p.mcp_server_name.empty() && p.mcp_tool_name.empty() &&
                       p.raw_input.empty() && p.tool_content.empty() && !p.tool_locations;
  if (no_call) return params;
  acp::ToolCallInfo call{.tool_call_id = p.tool_call_id,
                         .title = p.tool_title.empty() ? p.description : p.tool_title,
                         .kind = p.tool_name,
                         .raw_input = p.raw_input.text,
                         .locations = std::nullopt,
                         .mcp_server_name = p.mcp_server_name,
                         .mcp_tool_name = p.mcp_tool_name};
  // Three cases stay apart: absent leaves locations unset, an explicit null becomes the text null,
  // and a list becomes a JSON array, [] when empty. The null flag wins over entries in the list.
  if (p.tool_locations) {
    if (p.tool_locations_null) {
      call.locations = "null";
    } else {
      std::string list = "[";
      for (size_t i = 0; i < p.tool_locations->size(); ++i) {
        if (i > 0) list += ',';
        list += rp::ToJSONText((*p.tool_locations)[i]);
      }
      call.locations = list + "]";
    }
  }
  params.tool_call = std::move(call);
  return params;
}

std::string runnerPermissionOperationLeaseReason(
    const std::optional<rp::PermissionOperation>& operation) {
  if (!operation) return "permission_request";
  const std::string cap = base::Trimmed(operation->capability);
  return cap.empty() ? "permission_request" : "permission_request:" + cap;
}

namespace {

// The gate records both fields. Handle also compares the reason to tell an option that was not
// offered from other refusals, so the two texts must stay in step.
struct GateDecision {
  std::string outcome;
  std::string reason;
};

// Allows on the two known allow kinds and denies in doubt. The first option with the chosen id
// decides, so a later duplicate has no say. An option x1 of kind "maybe" gives deny with the
// unknown-kind reason.
GateDecision decisionFor(const acp::PermissionOutcome& out, const rp::PermissionRequestPayload& p) {
  if (out.outcome != "selected") return {"cancelled", "permission_outcome_cancelled"};
  for (const auto& o : p.options) {
    if (o.id != out.option_id) continue;
    if (o.kind == "allow_once" || o.kind == "allow_always") {
      return {"allow", "permission_option_allow"};
    }
    if (o.kind == "reject_once" || o.kind == "reject_always") {
      return {"deny", "permission_option_deny"};
    }
    return {"deny", "permission_option_unknown_kind"};
  }
  return {"deny", "permission_option_not_found"};
}

class Service final : public RunnerPermissionCallbackService {
 public:
  explicit Service(RunnerPermissionCallbackDeps d) : d_(std::move(d)) {}

  base::Result<rp::PermissionRequestResult> Handle(
      const base::Context& ctx, const RunnerCallbackCall& call,
      const rp::PermissionRequestPayload& payload) override {
    // The checks up to the gate's come before Open, so a request refused here leaves no entry
    // behind. A missing store is reported in issueLease, since a request without an operation
    // needs none.
    if (base::TrimSpace(payload.chat_id).empty()) {
      return base::Fail(base::Error::New("runner callback: permission/request requires chat_id"));
    }
    if (!d_.pipeline) {
      return base::Fail(
          base::Error::New("runner callback: ACP permission handler is not configured"));
    }
    if (!d_.gate)
      return base::Fail(base::Error::New("runner callback: permission gate is not configured"));
    const persistence::RuntimeTurn& turn = call.turn;
    const runtimescope::ExecutionScope scope{.account_id = turn.account_id,
                                             .workspace_id = turn.workspace_id,
                                             .root_chat_id = turn.root_chat_id,
                                             .chat_id = turn.chat_id,
                                             .turn_id = turn.id,
                                             .provider_type = turn.provider_type,
                                             .provider_name = turn.provider_name,
                                             .acp_session_id = ""};
    // Declared ahead of the guard, which holds it by reference, so the id outlives the guard.
    const std::string id =
        d_.gate->Open(runnerPermissionGateID(payload.scope.turn_id, payload), scope);
    // Whatever way this ends before the answer is recorded, the entry closes.
    base::ScopeExit guard([&gate = *d_.gate, &id] {
      // This also runs after a successful Resolve, and the recorded decision then stands: the
      // tests find the entry resolved once Handle has returned.
      gate.Close(id, "cancelled", "permission_callback_closed_before_resolution");
    });

    auto outcome =
        d_.pipeline->HandleRequest(ctx, turn.chat_id, permissionParamsFromPayload(payload));
    if (!outcome) {
      return base::Fail(base::Wrap(outcome.error(),
                                   "runner callback: permission/request for turn {}",
                                   base::Quote(turn.id)));
    }
    const GateDecision decision = decisionFor(*outcome, payload);
    // Recorded before a lease is tried, so when the lease fails the gate keeps its allow while the
    // runner gets an error.
    if (auto s = d_.gate->Resolve(id, decision.outcome, decision.reason, scope); !s) {
      return base::Fail(base::Wrap(
          s.error(), "runner callback: permission gate resolve for turn {}", base::Quote(turn.id)));
    }
    rp::PermissionRequestResult result;
    // A choice the runner did not offer is recorded as a refusal, so the
    // agent is told the same: it is never handed an option it cannot know.
    if (outcome->outcome == "selected" && decision.reason != "permission_option_not_found") {
      // An option of unknown kind is answered here too: the gate holds a deny, yet the reply names
      // the option because the runner did offer it.
      result.permission_response_payload = {.outcome = "selected", .option_id = outcome->option_id};
    } else {
      result.permission_response_payload = {.outcome = "cancelled", .option_id = ""};
    }
    if (decision.outcome == "allow" && payload.operation &&
        !base::TrimSpace(payload.operation->capability).empty()) {
      auto lease = issueLease(ctx, payload);
      if (!lease) {
        return base::Fail(base::Wrap(lease.error(),
                                     "runner callback: permission/request lease for turn {}",
                                     base::Quote(turn.id)));
      }
      result.lease = std::move(*lease);
    }
    return result;
  }

 private:
  // Follows the chat to its session and the session to its project. The caller must have checked
  // payload.operation, which is dereferenced below without a test.
  base::Result<rp::CapabilityLease> issueLease(const base::Context& ctx,
                                               const rp::PermissionRequestPayload& payload) {
    if (!d_.store) {
      return base::Fail(base::Error::New(
          "runner callback: store is not configured; cannot issue permission lease"));
    }
    VM_ASSIGN_OR_RETURN(api::ChatMeta chat, d_.store->GetChatMeta(ctx, payload.chat_id));
    VM_ASSIGN_OR_RETURN(api::Session session, d_.store->GetSession(ctx, chat.session_id));
    const std::string project = base::Trimmed(session.workspace_project_id.value_or(""));
    const std::string session_id = base::Trimmed(session.id);
    // The lease is only for the session and project the request claims, and
    // only when they are the chat's own.
    if (project.empty() || session_id.empty() ||
        base::Trimmed(payload.scope.workspace_project_id) != project ||
        base::Trimmed(payload.scope.session_id) != session_id) {
      return base::Fail(ErrCapabilityLeaseScope);
    }
    // The trimmed ids go into the copy, so a claim of " s_a " passes the comparison and the lease
    // carries "s_a".
    rp::ExecutionScope scope = payload.scope;
    scope.workspace_project_id = project;
    scope.session_id = session_id;
    return IssueNoAuthRunnerCapabilityLease(payload.operation->capability,
                                            runnerPermissionOperationLeaseReason(payload.operation),
                                            kDefaultCapabilityLeaseTTL, scope);
  }

  RunnerPermissionCallbackDeps d_;
};

}  // namespace

std::shared_ptr<RunnerPermissionCallbackService> NewRunnerPermissionCallbackService(
    RunnerPermissionCallbackDeps deps) {
  return std::make_shared<Service>(std::move(deps));
}

}  // namespace velmora::api
