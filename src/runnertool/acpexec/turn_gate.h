// The turn's hold on the control client's port and sender. The capability
// handler of a turn (and with it the permission callback and the audit sink)
// can outlive the turn inside the agent process, while what it asks and
// reports belongs to the turn: every use goes through the gate, and the turn
// closes it before it returns: calls still waiting for the server are ended.
// (The checkpoint report, which may outlive the turn, keeps the port itself.)
//
//   auto gate = std::make_shared<TurnGate>();
//   auto port = std::make_shared<GatedPort>(gate, client_port);
//   ... handler and tasks use port ...
//   gate->Close();  // later uses fail, earlier ones have returned
//
// Thread-safety: thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "runner/services/services.h"

namespace velmora::acpexec {

class TurnGate {
 public:
  // True when the gate is open; the caller must Leave() once done.
  bool Enter() {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void Leave() {
    std::lock_guard l(mu_);
    if (--users_ == 0) cv_.notify_all();
  }
  // Ends `cancel` when the gate closes, unless Untrack came first.
  uint64_t Track(base::Context::CancelFunc cancel) {
    std::lock_guard l(mu_);
    cancels_[++next_token_] = std::move(cancel);
    return next_token_;
  }
  void Untrack(uint64_t token) {
    std::lock_guard l(mu_);
    cancels_.erase(token);
  }
  // True once Close has begun.
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Refuses new uses, ends the tracked calls and waits for every use in
  // flight: a call the server never answers must not hold the turn.
  void Close() {
    std::map<uint64_t, base::Context::CancelFunc> cancels;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cancels.swap(cancels_);
    }
    for (auto& [token, cancel] : cancels) cancel();
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return users_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;
  bool closed_ = false;
  uint64_t next_token_ = 0;
  std::map<uint64_t, base::Context::CancelFunc> cancels_;
};

inline const base::Error ErrTurnEnded = base::Error::New("acpexec: turn has ended");

// A port that reaches the turn's port only while the gate is open. A call
// the gate refuses, or ends as it closes, fails with ErrTurnEnded.
class GatedPort final : public runner::CallbackPort {
 public:
  GatedPort(std::shared_ptr<TurnGate> gate, std::shared_ptr<runner::CallbackPort> inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}

  base::Result<runnerproto::Json> Call(const base::Context& ctx, std::string_view method,
                                       const runnerproto::Json& params) override {
    if (!gate_->Enter()) return base::Fail(ErrTurnEnded);
    auto [call_ctx, cancel] = base::Context::WithCancel(ctx);
    const uint64_t token = gate_->Track(cancel);
    auto out = inner_->Call(call_ctx, method, params);
    gate_->Untrack(token);
    // A call cut off by the turn's end says so, not what the cut looked like.
    const bool ended = !out && call_ctx.Done() && !ctx.Done() && gate_->Closed();
    cancel();
    gate_->Leave();
    if (ended) return base::Fail(ErrTurnEnded);
    return out;
  }

  const std::shared_ptr<TurnGate>& gate() const { return gate_; }

 private:
  std::shared_ptr<TurnGate> gate_;
  std::shared_ptr<runner::CallbackPort> inner_;
};

// A sender that reaches the turn's sender only while the gate is open.
inline runner::MessageEmitter GatedEmitter(std::shared_ptr<TurnGate> gate,
                                           runner::MessageEmitter emit) {
  if (!emit) return {};
  return [gate = std::move(gate), emit = std::move(emit)](runnerproto::Message m) {
    if (!gate->Enter()) return;
    emit(std::move(m));
    gate->Leave();
  };
}

}  // namespace velmora::acpexec
