// The turn command service: the requests users make of turns (start one,
// cancel one), checked and forwarded to the turn port.
//
//   Service turns(&port);
//   VM_ASSIGN_OR_RETURN(TurnRef ref, turns.StartTurn(ctx, contract));
//   VM_ASSIGN_OR_RETURN(CancelTurnResult r, turns.CancelTurn(ctx, {
//       .actor = actor, .workspace_id = ws, .chat_id = chat, .turn_id = id}));
//   if (!r.cancelled) ...  // the turn had already finished: nothing was done
//
// A cancel is checked against the turn it names: the turn's workspace and
// chat must equal the request's exactly, so a request can only cancel turns
// of the conversation it was authorised for.
//
// Thread-safety: keeps no state; as thread-safe as its port.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/turncontract/start_turn.h"
#include "domain/actordomain/actor.h"

namespace velmora::turncommands {

inline const base::Error ErrTurnsPortUnavailable =
    base::Error::New("turn commands: turns port unavailable");
inline const base::Error ErrMissingTurnID = base::Error::New("turn commands: missing turn id");
inline const base::Error ErrTurnWorkspaceMismatch =
    base::Error::New("turn commands: turn does not belong to workspace");
inline const base::Error ErrTurnChatMismatch =
    base::Error::New("turn commands: turn does not belong to chat");
// From the port's CancelTurn: the turn ended before this cancel reached it
// (another cancel won, or it finished); CancelTurn then reports cancelled false.
inline const base::Error ErrTurnNotRunning = base::Error::New("turn commands: turn is not running");

inline constexpr const char* kDefaultCancelReason = "user_requested";

struct TurnRef {
  std::string turn_id;
  std::string workspace_id;
  std::string chat_id;
  std::string provider_type;
  std::string provider_id;
};

// "running", "waiting_for_permission", "completed", "cancelled" or "error".
struct TurnSnapshot {
  std::string turn_id;
  std::string workspace_id;
  std::string chat_id;
  std::string status;
};

struct CancelTurn {
  actordomain::Actor actor;
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;
  std::string reason;  // may be empty
};

struct CancelTurnResult {
  bool cancelled = false;  // true only when this call requested a cancellation
};

class TurnPort {
 public:
  virtual ~TurnPort() = default;
  virtual base::Result<TurnRef> StartTurn(const base::Context& ctx,
                                          const turncontract::StartTurn& request) = 0;
  virtual base::Result<TurnSnapshot> LookupTurn(const base::Context& ctx,
                                                const std::string& turn_id) = 0;
  virtual base::Status CancelTurn(const base::Context& ctx, const std::string& turn_id,
                                  const std::string& reason) = 0;
};

class Service {
 public:
  // `turns` is borrowed; null makes every valid request fail with
  // ErrTurnsPortUnavailable.
  explicit Service(TurnPort* turns) : turns_(turns) {}

  base::Result<TurnRef> StartTurn(const base::Context& ctx,
                                  const turncontract::StartTurn& request) const;

  // Checks the actor and ids, looks the turn up, checks it belongs to the
  // request's workspace and chat, then cancels it with the trimmed reason
  // (kDefaultCancelReason when blank). A turn that is neither running nor
  // waiting for a permission answer is left alone: {cancelled = false}.
  base::Result<CancelTurnResult> CancelTurn(const base::Context& ctx,
                                            const CancelTurn& request) const;

 private:
  TurnPort* turns_;
};

}  // namespace velmora::turncommands
