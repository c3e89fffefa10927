// Session connect, session state and process control of the agent turn
// executor: the records behind Runner::ConnectSession, GetSessionState, the
// three setters and StopProcess, and the request conversions that connect
// and a dispatched turn share.
//
//   auto snapshot = runner->ConnectSession(ctx, {.chat_id = "c1", .provider = "codex-acp",
//                                                .working_dir = "/w"}, emit);
//   // emit got the process state and this snapshot ("seq" 1); later agent
//   // mode, model, option and state changes arrive as "session/state".
//
// Every snapshot of a chat carries the chat's next (or current) sequence
// number, drawn under the same lock as its content is read, so a higher
// number never carries older content. Snapshots a subscription sends go out
// from a task of their own and may reach the server out of order.
//
// Thread-safety: the subscription records are guarded by the Runner's
// session-state lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agentpolicy/agentpolicy.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/acp/manager/manager.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/turn.h"

namespace velmora::acpexec {

inline const base::Error ErrChatIDRequired = base::Error::New("acpexec: chat id is required");
inline const base::Error ErrProviderRequired = base::Error::New("acpexec: provider is required");
inline const base::Error ErrManagerNotConfigured =
    base::Error::New("acpexec: ACP manager is not configured");

inline constexpr std::string_view kStopSkippedNoProcess = "no_process";
inline constexpr std::string_view kStopSkippedProviderMismatch = "provider_mismatch";

// The chat's one subscription to its agent process's events.
struct SessionStateSubscription {
  std::string process_id;
  std::function<void()> unsubscribe;
};

// A provider built from the server's launch spec: name, display name,
// command, arguments, environment, channel and source, marked custom; every
// other field empty.
acp::Provider ProviderFromSpec(const runnerproto::ACPProviderSpec& spec);

// The wire policy of a workflow agent session as the Manager's record.
agentpolicy::ACPPolicy ACPPolicyFromWire(const runnerproto::ACPPolicyWire& wire);

// "workflow_agent" exactly when `kind` is that text; every other value
// (other letter case included) is "regular_chat".
std::string SessionKindFor(std::string_view kind);

// The resume hint of a connect or a dispatch: none for a blank session id,
// else load that session (reason "engine_resume_checkpoint").
std::optional<acp::ResumeDecisionContext> ResumeDecisionFor(std::string_view provider,
                                                            std::string_view resume_session_id);

// A chat's picks between the wire and the Manager; absent stays absent.
std::optional<acp::RememberedChatConfig> ChatPicksFromWire(
    const std::optional<runnerproto::ACPChatPicks>& wire);
std::optional<runnerproto::ACPChatPicks> ChatPicksToWire(
    const std::optional<acp::RememberedChatConfig>& picks);

// The Manager's start request for a "session/connect".
acp::StartProcessRequest acpStartRequestFromConnect(
    const runnerproto::ConnectACPSessionRequest& req);

// The Manager's configuration options as the wire's; absent stays absent.
std::optional<std::vector<runnerproto::ACPConfigOption>> convertConfigOptions(
    const std::optional<std::vector<acp::ConfigOption>>& options);

}  // namespace velmora::acpexec
