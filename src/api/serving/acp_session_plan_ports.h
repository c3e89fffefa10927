// What an agent turn and an agent-session connect both need to know of a
// chat's agent: its session plan (the fields the runner carries into the
// agent's session) and how the server's catalogue launches it. The
// composition root fills both from the agent manager and the workflow store.
//
// Thread-safety: the resolvers are called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"
#include "runnerproto/turn.h"

namespace velmora::api {

// The session plan fields an agent turn carries to its runner; all empty
// for a regular chat.
struct ACPSessionPlanFields {
  std::string session_kind;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string agent_name;
  std::string system_prompt;
  std::vector<std::string> tool_names;
  std::optional<runnerproto::ACPPolicyWire> acp_policy;
};
// Carried (as a cause) by a plan that the chat's own binding refuses: its
// workflow instance gone or deactivated, its session outside the instance's
// scope, its agent not in the workflow, a provider that cannot run it. The
// client can mend that (the next turn refuses the same way), so a connect
// answers it as a conflict; the error's text is the refusal's own.
inline const base::Error ErrACPSessionPlanRefused =
    base::Error::New("workflow agent session plan refused");

// `refusal` with its own text, carrying ErrACPSessionPlanRefused as well.
inline base::Error ACPSessionPlanRefusal(const base::Error& refusal) {
  return base::Error::WithCause(refusal.message(),
                                base::Error::Join({refusal, ErrACPSessionPlanRefused}));
}

using ACPSessionPlanResolver =
    std::function<base::Result<ACPSessionPlanFields>(const base::Context& ctx, const Chat& chat)>;
// How the server's agent catalogue launches an agent; none for a name it
// does not know.
using ACPProviderSpecResolver =
    std::function<std::optional<runnerproto::ACPProviderSpec>(const std::string& agent_name)>;

}  // namespace velmora::api
