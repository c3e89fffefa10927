/*
 * Checks steering requests, carries them and their receipts to and from JSON, and builds a receipt
 * out of a request. Each record's writer and reader name the same members, so a member added or
 * renamed in one must change in the other too. SteeringReceipt copies the ids without calling
 * Validate, so a request that failed the check can still be answered.
 */
#include "runnerproto/steering.h"

#include "base/strings.h"

namespace velmora::runnerproto {

base::Status TurnSteerRequest::Validate() const {
  // Emptiness first: a request with missing ids is reported as such even when
  // its prompt is also too long.
  for (const std::string* member : {&chat_id, &turn_id, &process_id, &attempt_id, &prompt}) {
    // Trimming only decides blankness: a prompt of spaces fails here, while " hi " passes and
    // keeps its spaces.
    if (base::TrimSpace(*member).empty()) {
      return base::Fail(
          base::Errorf("steering requires chat, turn, process, attempt and nonempty prompt"));
    }
  }
  // The limit counts bytes, not characters: 1,048,576 bytes pass and 1,048,577 fail.
  if (prompt.size() > kMaxSteeringPromptBytes) {
    return base::Fail(base::Errorf("steering prompt exceeds 1 MiB"));
  }
  return base::Ok();
}

void WriteMembers(Encoder& e, const TurnSteerRequest& v) {
  e.Str("chat_id", v.chat_id)
      .Str("turn_id", v.turn_id)
      .Str("process_id", v.process_id)
      .Str("attempt_id", v.attempt_id)
      .Str("prompt", v.prompt);
}
void ReadMembers(Decoder& d, TurnSteerRequest& v) {
  d.Str("chat_id", v.chat_id)
      .Str("turn_id", v.turn_id)
      .Str("process_id", v.process_id)
      .Str("attempt_id", v.attempt_id)
      .Str("prompt", v.prompt);
}

void WriteMembers(Encoder& e, const TurnSteerReceipt& v) {
  // An empty reason is left out, but outcome is written whatever it holds.
  e.Str("chat_id", v.chat_id)
      .Str("turn_id", v.turn_id)
      .Str("process_id", v.process_id)
      .Str("attempt_id", v.attempt_id)
      .Str("outcome", v.outcome)
      .OmitEmptyStr("reason", v.reason);
}
void ReadMembers(Decoder& d, TurnSteerReceipt& v) {
  d.Str("chat_id", v.chat_id)
      .Str("turn_id", v.turn_id)
      .Str("process_id", v.process_id)
      .Str("attempt_id", v.attempt_id)
      .Str("outcome", v.outcome)
      .Str("reason", v.reason);
}

TurnSteerReceipt SteeringReceipt(const TurnSteerRequest& req, std::string_view outcome,
                                 std::string_view reason) {
  return TurnSteerReceipt{
      .chat_id = req.chat_id,
      .turn_id = req.turn_id,
      .process_id = req.process_id,
      .attempt_id = req.attempt_id,
      .outcome = std::string(outcome),
      .reason = std::string(reason),
  };
}

}  // namespace velmora::runnerproto
