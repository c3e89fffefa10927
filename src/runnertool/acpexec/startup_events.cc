// The start-up story of a newly started agent process (how it got its
// session) as the chat's provider events on the server.
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "runnertool/acpexec/runner.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

namespace {
// The reports of one start-up share these ten seconds, because the context is made once before the
// loop. If the first report takes seven seconds, the rest have three left between them.
constexpr std::chrono::seconds kProviderEventWindow{10};
}  // namespace

// Builds the list in the order the events are to be sent: process_started, then
// session_load_attempt if a load was tried, then one of three endings. A load that failed with a
// reason and fell back to a new session gives four events: process_started, session_load_attempt,
// session_load_failed, session_new_fallback.
std::vector<rp::ProviderEventPayload> ACPStartupProviderEventPayloadsFromDecision(
    const acp::Process& process, std::string_view strategy, std::string_view reason,
    bool load_attempted, std::string_view load_failure_reason, const rp::DispatchTurn& turn) {
  std::string session_id = process.Sessions().SessionID();
  const std::string& target = turn.resume_acp_session_id;  // as received, blanks and all
  // Captures by reference, which holds because the lambda is called only while this function runs
  // and is not kept.
  auto event = [&](std::string_view type, std::string acp_session_id, rp::StringMap metadata) {
    return rp::ProviderEventPayload{
        .scope = {.chat_id = turn.chat_id, .turn_id = turn.turn_id},
        .chat_id = turn.chat_id,
        .event_type = std::string(type),
        .provider_type = "acp",
        .provider_name = turn.provider,
        .provider_model = turn.model,
        .process_id = process.Identity().id,
        .acp_session_id = std::move(acp_session_id),
        .metadata = std::move(metadata),
    };
  };
  std::vector<rp::ProviderEventPayload> out;
  out.push_back(event("process_started", session_id,
                      {{"reason", std::string(reason)}, {"strategy", std::string(strategy)}}));
  if (load_attempted) {
    out.push_back(event("session_load_attempt", target,
                        {{"reason", std::string(reason)}, {"target_session_id", target}}));
  }
  // The strategy is tested before the failure reason, so a load_session decision reports success
  // even if a failure reason came with it.
  if (strategy == acp::kStrategyLoadSession) {
    out.push_back(event("session_load_succeeded", session_id,
                        {{"reason", std::string(reason)}, {"target_session_id", target}}));
  } else if (!load_failure_reason.empty()) {
    // The failed event carries the session that was asked for and the fallback carries the one now
    // in use. Both give the load failure as their reason instead of the general one.
    out.push_back(
        event("session_load_failed", target,
              {{"reason", std::string(load_failure_reason)}, {"target_session_id", target}}));
    out.push_back(event("session_new_fallback", session_id,
                        {{"reason", std::string(load_failure_reason)},
                         {"target_session_id", target},
                         {"new_session_id", session_id}}));
  } else {
    out.push_back(event("session_new", session_id,
                        {{"reason", std::string(reason)}, {"new_session_id", session_id}}));
  }
  return out;
}

std::vector<rp::ProviderEventPayload> ACPStartupProviderEventPayloads(
    const acp::Process* process, const rp::DispatchTurn& turn) {
  if (process == nullptr) return {};
  acp::StartupDecision d = process->Marks().GetStartupDecision();
  return ACPStartupProviderEventPayloadsFromDecision(*process, d.strategy, d.reason,
                                                     d.load_attempted, d.load_failure_reason, turn);
}

// A missing port, chat id or event type returns Ok without a call, so Ok does not prove that
// anything was sent. The scope set by the builder is overwritten with the turn id passed here.
base::Status ReportProviderEvent(const base::Context& ctx, runner::CallbackPort* port,
                                 std::string_view turn_id, rp::ProviderEventPayload payload) {
  if (port == nullptr || payload.chat_id.empty() || payload.event_type.empty()) return base::Ok();
  payload.scope = rp::ExecutionScope{.chat_id = payload.chat_id, .turn_id = std::string(turn_id)};
  auto reply = port->Call(ctx, "session/provider-event", rp::ToJSON(payload));
  if (!reply) return base::Fail(reply.error());
  return base::Ok();
}

void Runner::reportProviderEvents(const base::Context& ctx, runner::CallbackPort* port,
                                  const std::shared_ptr<acp::Process>& process,
                                  const rp::DispatchTurn& dispatch) {
  auto payloads = ACPStartupProviderEventPayloads(process.get(), dispatch);
  if (payloads.empty()) return;
  // The story is recorded even when the turn is cancelled meanwhile.
  auto [report_ctx, cancel] = base::Context::WithTimeout(ctx.WithoutCancel(), kProviderEventWindow);
  for (auto& p : payloads) {
    // Copied first, because the payload is moved away in the call and the failure log still needs
    // its type.
    std::string type = p.event_type;
    // A failed report is logged and the loop goes on, so one lost event does not hold back the
    // later ones.
    if (auto st = ReportProviderEvent(report_ctx, port, dispatch.turn_id, std::move(p)); !st) {
      logger_.Debug(
          "acpexec: provider event report failed",
          {log::String("turn_id", dispatch.turn_id), log::String("chat_id", dispatch.chat_id),
           log::String("event_type", type), log::Err(st.error())});
    }
  }
  cancel();
}

}  // namespace velmora::acpexec
