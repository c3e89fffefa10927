// POST "/api/chats/{id}/turns/{turn_id}/steer": adds user text, or a set of
// the caller's review comments, to a running agent turn without starting a
// new one.
//
//   auto steer = std::make_shared<SteerTurnHandler>(SteerTurnHandlerOptions{
//       .store = store, .authorizer = authz, .turns = turns,
//       .exec_provider = ports.provider, .steering = ports.steering,
//       .steering_transcript = store_ports.steering_transcript,
//       .review_comments = store_ports.review_comment_steering,
//       .commands = commands, .resolve_target = resolve});
//   router.Handle("POST /api/chats/{id}/turns/{turn_id}/steer", steer->Handler());
//
// Each attempt is a durable "thread.turn.steer" command keyed by the client's
// idempotency key, which also travels to the runner as the attempt id. The
// attempt is claimed in the turn's transcript before the runner is asked and
// settled there afterwards (steering_transcript.h); the final answer is the
// command's result, and a repeated key gets that answer back instead of
// steering twice. Review comments are claimed before the runner call and
// become "sent" only when the text was injected.
//
// Thread-safety: thread-safe; each request runs on its own task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/runtime_turn_commands.h"
#include "api/turns/steering_transcript.h"
#include "api/turns/turn_dispatch_target.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "execprovider/interfaces.h"
#include "persistence/runtime_turn_repository.h"

namespace velmora::api {

using SteerTargetResolver = std::function<base::Result<execprovider::ExecutionTarget>(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const std::string& chat_id, const TurnSessionScope* session)>;

struct SteerTurnHandlerOptions {
  std::shared_ptr<Store> store;                                    // required
  std::shared_ptr<WorkspaceAuthorizer> authorizer;                 // required
  std::shared_ptr<ChatTurnManager> turns;                          // required
  std::shared_ptr<execprovider::ExecutionProvider> exec_provider;  // none: no steering
  // The steering port of the same provider (its ExecutionProviderPorts).
  std::shared_ptr<execprovider::SteeringProvider> steering;  // none: no steering
  // The store's steering ports (StorePorts), which belong to `store`.
  SteeringTranscriptPort* steering_transcript = nullptr;  // none: no durable steering
  ReviewCommentSteeringStore* review_comments = nullptr;  // none: no comment delivery
  // The durable runtime turns, for a sub-thread turn's root chat.
  persistence::RuntimeTurnRepository* runtime_turns = nullptr;  // none: the chat is the root
  std::shared_ptr<RuntimeTurnCommands> commands;                // none: no durable steering
  SteerTargetResolver resolve_target;                           // none: no target
  std::optional<log::Logger> logger;
  // The request's whole work up to the runner call, the settlement's
  // hand-over to the turn, and the final command write.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds settlement_timeout = std::chrono::seconds(35);
  std::chrono::nanoseconds persist_timeout = std::chrono::seconds(5);
};

class SteerTurnHandler : public std::enable_shared_from_this<SteerTurnHandler> {
 public:
  explicit SteerTurnHandler(SteerTurnHandlerOptions options);

  void HandleSteerTurn(http::ResponseWriter& w, http::Request& r);
  http::Handler Handler();

  // Completes an attempt that ended before its transcript claim; on a failed
  // write the answer turns "uncertain"/"receipt_persistence_failed".
  SteerTurnResponse persistSteeringOutcome(const base::Context& ctx, RuntimeCommandHandle* command,
                                           const actordomain::Actor& actor,
                                           SteerTurnResponse answer) const;

 private:
  struct Attempt;
  void runAttempt(http::ResponseWriter& w, Attempt& a);
  void replay(http::ResponseWriter& w, Attempt& a);
  // Settles the comments of a confirmed outcome and writes the answer.
  void answer(http::ResponseWriter& w, Attempt& a, SteerTurnResponse resp);

  SteerTurnHandlerOptions o_;
  log::Logger logger_;
};

}  // namespace velmora::api
