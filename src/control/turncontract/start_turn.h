// StartTurn: what a request to start a turn must carry, and its check.
//
//   StartTurn req{.actor = actor, .workspace_id = ws, .chat_id = chat,
//                 .user_message = text, .route = route};
//   VM_RETURN_IF_ERROR(req.Validate());
//
// Thread-safety: a plain value.
#pragma once

#include <string>

#include "base/error.h"
#include "domain/actordomain/actor.h"
#include "domain/providerroute/decision.h"

namespace velmora::turncontract {

inline const base::Error ErrMissingWorkspaceID = base::Error::New("missing workspace id");
inline const base::Error ErrMissingChatID = base::Error::New("missing chat id");
inline const base::Error ErrMissingUserMessage = base::Error::New("missing user message");

struct StartTurn {
  actordomain::Actor actor;
  std::string workspace_id;
  std::string chat_id;
  std::string user_message;
  providerroute::Decision route;

  // In order: the actor, blank workspace, chat and message, then the route.
  base::Status Validate() const;
};

}  // namespace velmora::turncontract
