// The records of "turn/steer": the server asks the runner that runs an agent
// turn to pass more user text to the turn's agent process, and the runner
// answers with a receipt saying whether the text reached the agent.
//
//   TurnSteerRequest req{.chat_id = "c1", .turn_id = "turn_1", .process_id = "p1",
//                        .attempt_id = "a1", .prompt = "also update the README"};
//   if (auto st = req.Validate(); !st) {
//     return SteeringReceipt(req, kSteerOutcomeNotConsumed, "invalid_request");
//   }
//
// Both ends apply `Validate` to every request. Records follow the JSON
// conventions of wire.h; they are plain values, safe to copy between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// The longest prompt a steering request may carry, in bytes.
inline constexpr size_t kMaxSteeringPromptBytes = 1 << 20;

// Params of "turn/steer"; every member is always written.
struct TurnSteerRequest {
  std::string chat_id;
  std::string turn_id;
  std::string process_id;
  std::string attempt_id;  // a repeated attempt carries the same id
  std::string prompt;

  // Ok, or "steering requires chat, turn, process, attempt and nonempty
  // prompt" when any member is blank after trimming (checked first), or
  // "steering prompt exceeds 1 MiB" when the untrimmed prompt is longer than
  // kMaxSteeringPromptBytes. Each call makes a fresh error.
  base::Status Validate() const;

  bool operator==(const TurnSteerRequest&) const = default;
};
void WriteMembers(Encoder& e, const TurnSteerRequest& v);
void ReadMembers(Decoder& d, TurnSteerRequest& v);

// The outcomes of a steering attempt.
inline constexpr std::string_view kSteerOutcomeInjected = "injected";
inline constexpr std::string_view kSteerOutcomeNotConsumed = "not_consumed";
inline constexpr std::string_view kSteerOutcomeUncertain = "uncertain";

// Result of "turn/steer": the request's ids echoed, the outcome, and a short
// snake_case reason when the outcome is not "injected".
struct TurnSteerReceipt {
  std::string chat_id;
  std::string turn_id;
  std::string process_id;
  std::string attempt_id;
  std::string outcome;  // "injected", "not_consumed" or "uncertain"
  std::string reason;
  bool operator==(const TurnSteerReceipt&) const = default;
};
void WriteMembers(Encoder& e, const TurnSteerReceipt& v);
void ReadMembers(Decoder& d, TurnSteerReceipt& v);

// A receipt with the request's four ids, `outcome` and `reason`: the form of
// every receipt the server makes itself.
TurnSteerReceipt SteeringReceipt(const TurnSteerRequest& req, std::string_view outcome,
                                 std::string_view reason);

}  // namespace velmora::runnerproto
