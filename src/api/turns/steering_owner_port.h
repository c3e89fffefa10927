// SteeringTranscriptOwner: what an agent turn needs of the code that steers
// it while it runs. The turn task creates one owner per turn through a
// SteeringOwnerFactory (only when the store can keep a steering transcript)
// and attaches it to the ChatTurn; the dispatch loop drains the owner's
// request queue between two runner events and calls finish() once on every
// way out.
//
//   SteeringOwnerTurn t{.turn = turn, .chat_id = chat.id, ...};
//   std::shared_ptr<SteeringTranscriptOwner> owner = factory(std::move(t));
//   if (owner) turn->setSteeringTranscript(owner);
//   ... dispatchTurnViaRunner: owner->requests() feeds the loop ...
//   owner->finish();
//
// Every callback in SteeringOwnerTurn runs on the turn's own task (inside a
// steering job the loop runs), so they share the turn's unlocked state.
//
// Thread-safety: requests() and finish() may be called from any thread; the
// jobs the queue carries run on the turn's task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/message_accumulator.h"
#include "api/turns/events/runtime_event_projector.h"
#include "api/turns/turn_steering.h"
#include "base/time_text.h"

namespace velmora::api {

class SteeringTranscriptOwner {
 public:
  virtual ~SteeringTranscriptOwner() = default;

  // The queue the turn's dispatch loop drains between runner events; the
  // same queue for the owner's whole life.
  virtual std::shared_ptr<TurnSteering> requests() = 0;

  // The turn's loop has ended: waits (bounded) for the results of steering
  // requests still in flight, then settles the rest. Called once.
  virtual void finish() = 0;
};

// One agent turn as its steering owner sees it.
struct SteeringOwnerTurn {
  std::shared_ptr<ChatTurn> turn;
  std::string chat_id;
  std::string assistant_message_id;
  base::TimePoint started_at;  // creation time of a message the owner stores first
  // The stream processor's current accumulator (reconciliation may swap it).
  std::function<MessageAccumulator&()> accumulator;
  // The turn's projector of durable events; may be null.
  RuntimeEventProjector* projector = nullptr;
  // The assistant message as the turn's next save would store it (marked
  // interrupted).
  std::function<Message()> snapshot;
  // The owner stored the assistant message: the turn's later saves update
  // it instead of inserting it.
  std::function<void()> saved;
};

// Creates the owner of one turn; null when the store keeps no steering
// transcript (the turn then runs without steering).
using SteeringOwnerFactory =
    std::function<std::shared_ptr<SteeringTranscriptOwner>(SteeringOwnerTurn turn)>;

}  // namespace velmora::api
