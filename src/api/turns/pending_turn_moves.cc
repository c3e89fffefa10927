// The kept stored moves of ended turns.
#include "api/turns/pending_turn_moves.h"

#include <algorithm>
#include <vector>

#include "persistence/errors.h"

namespace velmora::api {

// Starts no task; the first Add does. The repository is held as a plain pointer, so it must
// outlive this object. When it is null, Add keeps nothing and no attempt is ever made.
PendingTurnMoves::PendingTurnMoves(persistence::RuntimeTurnRepository* state, log::Logger logger,
                                   PendingTurnMovesOptions options)
    : state_(state), logger_(std::move(logger)), o_(options) {}

PendingTurnMoves::~PendingTurnMoves() { Close(); }

void PendingTurnMoves::Add(PendingTurnMove move) {
  if (!state_) return;
  std::lock_guard l(mu_);
  if (closed_) return;
  // Copied first, because the assignment below moves `move` away while the id is still needed as
  // the key.
  const std::string id = move.turn_id;
  kept_[id] = Kept{.move = std::move(move),
                   .due = std::chrono::steady_clock::now() + o_.first_retry,
                   .wait = o_.first_retry};
  // The task may be asleep until an older move's due time. This flag makes its wait condition
  // true, so it works out the earliest due time again.
  woken_ = true;
  if (!started_) {
    started_ = true;
    tasks_.Go("turn-moves", [this](std::stop_token stop) { run(stop); });
  }
  changed_.notify_all();
}

bool PendingTurnMoves::Pending(const std::string& turn_id) const {
  std::lock_guard l(mu_);
  return kept_.contains(turn_id);
}

// The move is copied under the lock and tried without it, so a slow store does not block Add or
// Pending. A failed try here also doubles the wait of the background retries.
bool PendingTurnMoves::Settle(const base::Context& ctx, const std::string& turn_id) {
  PendingTurnMove move;
  {
    std::lock_guard l(mu_);
    auto it = kept_.find(turn_id);
    if (it == kept_.end()) return false;
    move = it->second.move;
  }
  const bool done = attempt(ctx, move);
  settled(move, done);
  return done;
}

void PendingTurnMoves::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    kept_.clear();
    changed_.notify_all();
  }
  // Joined after the lock is given up: the task needs mu_ to wake, see closed_ and leave, so
  // joining under the lock would deadlock.
  tasks_.Join();
}

bool PendingTurnMoves::attempt(const base::Context& ctx, const PendingTurnMove& move) {
  auto row = state_->GetByID(ctx, move.turn_id);
  // A row that is gone counts as done; any other read error keeps the move for a later try.
  if (!row) return base::Is(row.error(), persistence::ErrNotFound);
  // Ended some other way meanwhile (a recovery, another move): nothing to do.
  if (persistence::isRuntimeTurnTerminalStatus(row->status)) return true;
  auto moved = state_->Transition(ctx, {.id = row->id,
                                        .account_id = row->account_id,
                                        .workspace_id = row->workspace_id,
                                        .root_chat_id = row->root_chat_id,
                                        .chat_id = row->chat_id,
                                        .next_status = move.next_status,
                                        .last_seq = move.last_seq,
                                        .timestamp = base::FormatTimeTextNano(move.at)});
  if (moved) {
    logger_.Info("stored the end of a turn after a refused write",
                 {log::String("turn_id", move.turn_id), log::String("status", move.next_status)});
    return true;
  }
  // Trying again cannot help with these two errors, so the move is dropped as done.
  if (base::Is(moved.error(), persistence::ErrRuntimeTurnInvalidTransition) ||
      base::Is(moved.error(), persistence::ErrNotFound)) {
    return true;
  }
  return false;
}

void PendingTurnMoves::settled(const PendingTurnMove& move, bool done) {
  std::lock_guard l(mu_);
  auto it = kept_.find(move.turn_id);
  // A newer move of the turn was kept meanwhile: it is tried on its own.
  if (it == kept_.end() || it->second.move.next_status != move.next_status) return;
  if (done) {
    kept_.erase(it);
    return;
  }
  // With the default options the waits run 250, 500, 1000, 2000, 4000 and 8000 ms, then stay at
  // 10000 ms.
  it->second.wait = std::min(it->second.wait * 2, o_.longest_retry);
  it->second.due = std::chrono::steady_clock::now() + it->second.wait;
}

void PendingTurnMoves::run(std::stop_token stop) {
  const base::Context bg = base::Context::Background();
  std::unique_lock l(mu_);
  while (!stop.stop_requested() && !closed_) {
    if (kept_.empty()) {
      changed_.wait(l, stop, [&] { return closed_ || !kept_.empty(); });
      continue;
    }
    auto due = std::chrono::steady_clock::time_point::max();
    for (const auto& [id, k] : kept_) due = std::min(due, k.due);
    // Cleared under the lock, after the scan above has taken in every kept move, so an Add from
    // here on sets it again and is not missed.
    woken_ = false;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(l, stop, due, [&] { return closed_ || woken_; });
      continue;
    }
    // Due moves are copied out so that the store is called without the lock, while Add, Settle and
    // Close may change the map.
    std::vector<PendingTurnMove> now;
    const auto at = std::chrono::steady_clock::now();
    for (const auto& [id, k] : kept_) {
      if (k.due <= at) now.push_back(k.move);
    }
    l.unlock();
    for (const PendingTurnMove& m : now) {
      if (stop.stop_requested()) break;
      settled(m, attempt(bg, m));
    }
    l.lock();
  }
}

}  // namespace velmora::api
