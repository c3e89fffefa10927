// The turn runtime service: the lifecycle of a turn (start, look up, cancel,
// complete, fail, persistence acknowledgement), checked and forwarded to the
// turn registry (the in-memory registry together with the durable runtime
// turns).
//
//   Service runtime(&registry);
//   VM_ASSIGN_OR_RETURN(TurnRef ref, runtime.StartTurn(ctx, {.account_id = acc,
//       .workspace_id = ws, .chat_id = chat, .route = route}));
//   VM_RETURN_IF_ERROR(runtime.CancelTurn(ctx, ref.turn_id, ""));  // "user_requested"
//
// Thread-safety: keeps no state; as thread-safe as its registry.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "domain/providerroute/decision.h"

namespace velmora::turnruntime {

inline const base::Error ErrTurnsPortUnavailable =
    base::Error::New("turnruntime: turns port unavailable");
inline const base::Error ErrMissingAccountID = base::Error::New("turnruntime: missing account id");
inline const base::Error ErrMissingWorkspaceID =
    base::Error::New("turnruntime: missing workspace id");
inline const base::Error ErrMissingChatID = base::Error::New("turnruntime: missing chat id");
inline const base::Error ErrMissingTurnID = base::Error::New("turnruntime: missing turn id");
// A cancel that found the turn already ended (or ended by another cancel
// meanwhile): it changed nothing, and the caller reports "not cancelled".
inline const base::Error ErrTurnNotRunning = base::Error::New("turnruntime: turn is not running");

inline constexpr const char* kDefaultCancelReason = "user_requested";

struct TurnRef {
  std::string turn_id;
  std::string workspace_id;
  std::string chat_id;
  std::string provider_type;
  std::string provider_id;
};

struct TurnSnapshot {
  std::string turn_id;
  std::string workspace_id;
  std::string chat_id;
  std::string status;
  base::TimePoint started_at;
  std::optional<base::TimePoint> completed_at;
};

struct StartTurn {
  std::string account_id;
  std::string workspace_id;
  std::string chat_id;
  providerroute::Decision route;
};

class TurnRegistry {
 public:
  virtual ~TurnRegistry() = default;
  virtual base::Result<TurnRef> StartTurn(const base::Context& ctx, const StartTurn& request) = 0;
  virtual base::Result<TurnSnapshot> LookupTurn(const base::Context& ctx,
                                                const std::string& turn_id) = 0;
  virtual base::Status CancelTurn(const base::Context& ctx, const std::string& turn_id,
                                  const std::string& reason) = 0;
  virtual base::Result<TurnSnapshot> CompleteTurn(const base::Context& ctx,
                                                  const std::string& turn_id) = 0;
  virtual base::Status FailTurn(const base::Context& ctx, const std::string& turn_id,
                                const std::string& message) = 0;
  virtual base::Status AcknowledgePersistence(const base::Context& ctx,
                                              const std::string& turn_id) = 0;
};

// Each operation checks its input (blank account, workspace and chat ids,
// then the route, for a start; a blank turn id for the others), fails with
// ErrTurnsPortUnavailable without a registry, and forwards; turn ids are
// forwarded untrimmed.
class Service {
 public:
  // `registry` is borrowed and may be null.
  explicit Service(TurnRegistry* registry) : registry_(registry) {}

  base::Result<TurnRef> StartTurn(const base::Context& ctx, const StartTurn& request) const;
  base::Result<TurnSnapshot> LookupTurn(const base::Context& ctx, const std::string& turn_id) const;
  // Forwards the trimmed reason, kDefaultCancelReason when blank.
  base::Status CancelTurn(const base::Context& ctx, const std::string& turn_id,
                          const std::string& reason) const;
  base::Result<TurnSnapshot> CompleteTurn(const base::Context& ctx,
                                          const std::string& turn_id) const;
  // Forwards `message` unchanged, an empty one included.
  base::Status FailTurn(const base::Context& ctx, const std::string& turn_id,
                        const std::string& message) const;
  base::Status AcknowledgePersistence(const base::Context& ctx, const std::string& turn_id) const;

 private:
  base::Status ready(const std::string& turn_id) const;

  TurnRegistry* registry_;
};

}  // namespace velmora::turnruntime
