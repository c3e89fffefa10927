/*
 * Keeps one current wait, set by Begin and cleared by End, which other tasks may give up in
 * between. What ends a wait is also recorded in early_, through_ or gone_, and Begin checks these
 * under the same lock, so a signal that came first still counts. Callbacks are taken out under the
 * lock and run after it.
 */
#include "providers/acp/process/permission_waits.h"

#include <algorithm>
#include <utility>

namespace velmora::acp {
namespace {

// An agent cancels what it sent a moment before; a longer list would only
// hold ids of requests that are long answered.
constexpr size_t kMaxEarlyCancels = 64;

}  // namespace

// The caller holds mu_. The callback is handed out at most once, while token_ stays set so that
// End can still report the give-up.
template <typename Pred>
std::function<void()> PermissionWaits::giveUpIf(Pred pred) {
  if (token_ == 0 || given_up_ || !pred()) return nullptr;
  given_up_ = true;
  return std::exchange(give_up_, nullptr);
}

PermissionWaits::Token PermissionWaits::Begin(std::string id, int64_t read_seq,
                                              std::function<void()> give_up) {
  bool at_once = false;
  Token t;
  {
    std::lock_guard l(mu_);
    t = ++last_;
    token_ = t;
    read_seq_ = read_seq;
    bool cancelled = false;
    if (auto early = std::find(early_.begin(), early_.end(), id); early != early_.end()) {
      early_.erase(early);
      cancelled = true;
    }
    // With through_ at 7, a request read at 7 is given up here, and one read at 8 waits unless
    // cancelled or gone_.
    at_once = gone_ || read_seq <= through_ || cancelled;
    id_ = std::move(id);
    given_up_ = at_once;
    give_up_ = at_once ? nullptr : give_up;
  }
  if (at_once && give_up) give_up();
  return t;
}

bool PermissionWaits::End(Token token) {
  std::function<void()> dropped;  // released with the lock free
  std::lock_guard l(mu_);
  // A token from an earlier Begin must not clear a newer wait.
  if (token == 0 || token != token_) return false;
  token_ = 0;
  id_.clear();
  dropped = std::exchange(give_up_, nullptr);
  return given_up_;
}

void PermissionWaits::CancelRequest(const std::string& id) {
  std::function<void()> give_up;
  {
    std::lock_guard l(mu_);
    if (token_ != 0 && id_ == id) {
      give_up = giveUpIf([] { return true; });
    } else {
      if (early_.size() >= kMaxEarlyCancels) early_.pop_front();
      early_.push_back(id);
    }
  }
  if (give_up) give_up();
}

void PermissionWaits::Forget(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = std::find(early_.begin(), early_.end(), id);
  if (it != early_.end()) early_.erase(it);
}

void PermissionWaits::GiveUpThrough(int64_t read_seq) {
  std::function<void()> give_up;
  {
    std::lock_guard l(mu_);
    // A lower number arriving later must not move the mark back.
    through_ = std::max(through_, read_seq);
    give_up = giveUpIf([&] { return read_seq_ <= read_seq; });
  }
  if (give_up) give_up();
}

void PermissionWaits::GiveUpAll() {
  std::function<void()> give_up;
  {
    std::lock_guard l(mu_);
    gone_ = true;
    give_up = giveUpIf([] { return true; });
  }
  if (give_up) give_up();
}

}  // namespace velmora::acp
