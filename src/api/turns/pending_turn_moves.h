// PendingTurnMoves: the stored moves of turns that ended in memory while the
// store refused the write (a full disk), kept and tried again until the
// store takes them, so the stored row of an ended turn does not hold its
// chat busy for good.
//
//   PendingTurnMoves moves(repo, logger);
//   moves.Add({.turn_id = id, .next_status = "failed", .last_seq = 7, .at = now});
//   moves.Settle(ctx, id);  // a start or cancel of the chat tries it at once
//
// A move is done once stored, or once its row has ended some other way or
// is gone. The retries run on one task of the object's own, started with
// the first move: each move again after `first_retry`, doubling up to
// `longest_retry`, until it is done or Close.
//
// Thread-safety: safe to use from any thread; Close (also run by the
// destructor) waits for an attempt under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/log/log.h"
#include "base/task.h"
#include "base/time_text.h"
#include "persistence/runtime_turn_repository.h"

namespace velmora::api {

struct PendingTurnMove {
  std::string turn_id;
  std::string next_status;  // "completed", "failed" or "cancelled"
  int64_t last_seq = 0;
  base::TimePoint at;  // the turn's end
};

struct PendingTurnMovesOptions {
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds longest_retry{10000};
};

class PendingTurnMoves {
 public:
  PendingTurnMoves(persistence::RuntimeTurnRepository* state, log::Logger logger,
                   PendingTurnMovesOptions options = {});
  ~PendingTurnMoves();
  PendingTurnMoves(const PendingTurnMoves&) = delete;
  PendingTurnMoves& operator=(const PendingTurnMoves&) = delete;

  // Keeps `move` (replacing one kept for the same turn) for the retries.
  // Ignored after Close.
  void Add(PendingTurnMove move);
  // Tries the turn's kept move now; true when one was kept and is done.
  bool Settle(const base::Context& ctx, const std::string& turn_id);
  // Whether a move of the turn is kept.
  bool Pending(const std::string& turn_id) const;
  // Stops the retries; kept moves are given up. Idempotent.
  void Close();

 private:
  struct Kept {
    PendingTurnMove move;
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds wait;
  };
  // One attempt, without the lock: true when the move is done.
  bool attempt(const base::Context& ctx, const PendingTurnMove& move);
  // Under no lock: drops the turn's move when `done` and it is still
  // `move`, else schedules its next attempt.
  void settled(const PendingTurnMove& move, bool done);
  void run(std::stop_token stop);

  persistence::RuntimeTurnRepository* state_;
  log::Logger logger_;
  PendingTurnMovesOptions o_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, Kept> kept_;  // by turn id
  bool woken_ = false;
  bool started_ = false;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace velmora::api
