// The forms a turn event goes to the server in when it is too large to send
// whole: over the link's byte cap, or over the count of values the server
// takes from one message.
//
//   if (auto divided = DivideTextEvent(ev, kMaxRunnerMessageBytes, kTextPieceBytes)) {
//     for (size_t i = 0; i < divided->size(); ++i) send(divided->Piece(i));
//   }
//   if (auto small = ReducedTurnEvent(ev)) send(*small);  // else it is dropped
//
// Text divides: a message chunk or a thought goes as several events of the
// same kind, one after another, whose texts join to the whole. Each piece
// ends where a character ends and stays within its bound once written as
// JSON (escapes included: a quote takes two bytes, a control character six).
//
// A tool call, its update or a tool's result keeps everything that says
// which call it is and where it stands (ids, status, title, name, kind, the
// flags), so the server still sees the call finish. A content block whose
// text is over the tool output preview bound goes as its preview (what
// compaction makes of it, marked truncated); the content blocks and
// locations are cut to their leading entries, and a call whose lists were
// cut carries one more block, a truncated text preview saying how many
// entries are missing, so a reader knows. Result and error texts are cut to
// the preview bound, and an input larger than that is left out (an update
// then keeps the input already known). A plan is its content: nothing is
// left to send of it.
//
// Thread-safety: pure functions and a plain value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runnerproto/turn.h"

namespace velmora::runner {

// The text a piece of a divided text event carries at most, written as
// JSON: far below the link's bound, since each piece is copied a few times
// on its way out (the event, its JSON value, its text), so that dividing a
// huge chunk costs little more than the chunk itself.
inline constexpr size_t kTextPieceBytes = size_t{1} << 20;

// The bytes of the texts `ev` carries: a lower bound of its encoding, taken
// without writing it.
size_t TurnEventTextBytes(const runnerproto::TurnEvent& ev);

std::optional<runnerproto::TurnEvent> ReducedTurnEvent(const runnerproto::TurnEvent& ev);

// A text event divided into pieces: the event without its text, the text,
// and where each piece's part of it ends.
struct DividedTextEvent {
  runnerproto::TurnEvent shell;
  std::string text;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  // The event of piece `i`: the shell with the i-th part of the text.
  runnerproto::TurnEvent Piece(size_t i) const;
};

// `ev` divided when it is a message chunk ("token") or a thought
// ("thinking") that takes more than `max_message_bytes` in a notification:
// parts of at most `max_part_bytes` (or what the message leaves, if less)
// each, written as JSON; `ev` is moved into the result. Nullopt, `ev`
// untouched, for any other event and for text that goes whole.
std::optional<DividedTextEvent> DivideTextEvent(runnerproto::TurnEvent& ev,
                                                size_t max_message_bytes, size_t max_part_bytes);

}  // namespace velmora::runner
