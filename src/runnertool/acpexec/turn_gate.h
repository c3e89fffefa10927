// The turn's hold on the control client's port and sender. The capability
// handler of a turn (and with it the permission callback and the audit sink)
// can outlive the turn inside the agent process, and the checkpoint report
// runs on after it, while the port and the sender belong to the turn's task:
// every use goes through the gate, and the turn closes it before it returns,
// waiting for the uses in flight.
//
//   auto gate = std::make_shared<TurnGate>();
//   auto port = std::make_shared<GatedPort>(gate, &client_port);
//   ... handler and tasks use port ...
//   gate->Close();  // later uses fail, earlier ones have returned
//
// Thread-safety: thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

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
  // Refuses new uses and waits for the ones in flight.
  void Close() {
    std::unique_lock l(mu_);
    closed_ = true;
    cv_.wait(l, [this] { return users_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;
  bool closed_ = false;
};

inline const base::Error ErrTurnEnded = base::Error::New("acpexec: turn has ended");

// A port that reaches the turn's port only while the gate is open.
class GatedPort final : public runner::CallbackPort {
 public:
  GatedPort(std::shared_ptr<TurnGate> gate, runner::CallbackPort* inner)
      : gate_(std::move(gate)), inner_(inner) {}

  base::Result<runnerproto::Json> Call(const base::Context& ctx, std::string_view method,
                                       const runnerproto::Json& params) override {
    if (!gate_->Enter()) return base::Fail(ErrTurnEnded);
    auto out = inner_->Call(ctx, method, params);
    gate_->Leave();
    return out;
  }

  // For a caller that already holds the gate (a task started by the turn).
  base::Result<runnerproto::Json> CallEntered(const base::Context& ctx, std::string_view method,
                                              const runnerproto::Json& params) {
    return inner_->Call(ctx, method, params);
  }

  const std::shared_ptr<TurnGate>& gate() const { return gate_; }

 private:
  std::shared_ptr<TurnGate> gate_;
  runner::CallbackPort* inner_;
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
