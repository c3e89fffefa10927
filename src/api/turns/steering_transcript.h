// The steering transcript of an agent turn: every steering attempt leaves a
// steering part in the turn's assistant message and a durable "steering"
// event, written in phase "sending" when the attempt is claimed and again
// with its final phase when it is settled.
//
// The HTTP request that steers never writes the transcript itself: it hands
// a claim or a settlement to the turn's owner with Submit, and the turn's
// dispatch task runs it between two runner events, so a steering part lands
// after the output the message already holds.
//
//   auto owner = NewSteeringTranscriptOwner({.turn = t, .port = port, ...});
//   turn->setSteeringTranscript(owner);
//   // request task:
//   auto [claimed, err] = owner->Submit(ctx, {.actor = a, .command = c, .response = r,
//                                             .prompt = text, .claim = true});
//
// At most one attempt per turn is open at a time. finish() refuses new claims,
// waits up to 30 s for the settlements still owed, stores the rest as
// "uncertain"/"steering_settlement_timeout" and then wakes every waiting
// Submit with "steering transcript owner closed".
//
// Thread-safety: Submit may be called from any thread; the owner's state is
// touched only by the turn's dispatch task (inside the jobs it runs and in
// finish()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/store/capabilities.h"
#include "api/store/records.h"
#include "api/turns/runtime_turn_commands.h"
#include "api/turns/steering_owner_port.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "domain/actordomain/actor.h"

namespace velmora::api {

inline const base::Error ErrSteeringTranscriptOwnerClosed =
    base::Error::New("steering transcript owner closed");
inline const base::Error ErrSteeringAttemptInProgress =
    base::Error::New("steering attempt already in progress");

// The answer of one steering attempt, as the route writes it and as the
// command's result keeps it.
struct SteerTurnResponse {
  std::string chat_id;
  std::string turn_id;
  std::string process_id;
  std::string attempt_id;
  std::string outcome;
  std::string reason;  // omitted when empty
  std::string runtime_command_id;
  std::optional<SteeringEventData> steering;
  std::optional<Message> message;  // the user message of an injected attempt
  std::vector<std::string> retained_review_comment_ids;
};
nlohmann::ordered_json steerTurnResponseJSON(const SteerTurnResponse& r);
std::string encodeSteerTurnResponse(const SteerTurnResponse& r);
// Fails on text that is not an object of the answer's shape.
base::Result<SteerTurnResponse> decodeSteerTurnResponse(std::string_view text);

nlohmann::ordered_json steeringEventDataJSON(const SteeringEventData& e);
// "delivered", "not_consumed" or "uncertain" for an outcome.
std::string steeringPhaseForOutcome(std::string_view outcome);

struct SteeringTranscriptRequest {
  actordomain::Actor actor;
  RuntimeCommandHandle command;
  SteerTurnResponse response;
  std::string prompt;  // claims only
  bool claim = false;
};

struct SteeringTranscriptResult {
  SteerTurnResponse response;
  base::Status err;
};

struct SteeringTranscriptOwnerOptions {
  SteeringOwnerTurn turn;
  SteeringTranscriptPort* port = nullptr;  // required
  // How long finish() waits for owed settlements (30 s when zero).
  std::chrono::nanoseconds settle_wait{0};
  std::function<base::TimePoint()> now;  // the system clock when empty
  std::optional<log::Logger> logger;
};

class DurableSteeringTranscriptOwner final
    : public SteeringTranscriptOwner,
      public std::enable_shared_from_this<DurableSteeringTranscriptOwner> {
 public:
  explicit DurableSteeringTranscriptOwner(SteeringTranscriptOwnerOptions options);

  std::shared_ptr<TurnSteering> requests() override { return requests_; }
  void finish() override;

  // Blocks until the turn's task has run `request`. Before the hand-over it
  // gives up when `ctx` ends (the context's error) or the owner finishes
  // ("steering transcript owner closed"); after it, it waits for the result.
  SteeringTranscriptResult Submit(const base::Context& ctx, SteeringTranscriptRequest request);

 private:
  struct Slot;
  // Runs one claim or settlement on the turn's task.
  SteeringTranscriptResult handle(SteeringTranscriptRequest request);
  base::Status commit(const SteeringTranscriptRequest& request, const SteerTurnResponse* settlement,
                      const SteerTurnResponse& answer);
  void runPosted();
  base::TimePoint now() const;

  SteeringTranscriptOwnerOptions o_;
  log::Logger logger_;
  std::shared_ptr<TurnSteering> requests_;

  // Turn task only.
  std::map<std::string, SteeringTranscriptRequest> pending_;
  bool closing_ = false;
  // The turn number of the last stored entry: a turn whose projection did
  // not advance its sequence still gets distinct numbers.
  int64_t last_seq_ = 0;

  // Hand-over state shared with submitters.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  uint64_t posted_ = 0;  // bumped on every post, wakes finish()
};

// The owner of one agent turn over `port`; null without a port.
std::shared_ptr<DurableSteeringTranscriptOwner> NewSteeringTranscriptOwner(
    SteeringTranscriptOwnerOptions options);

// The factory the reply handler creates owners with; empty without a port.
SteeringOwnerFactory steeringOwnerFactory(SteeringTranscriptPort* port,
                                          std::optional<log::Logger> logger);

}  // namespace velmora::api
