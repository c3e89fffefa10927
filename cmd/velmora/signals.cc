#include "cmd/velmora/signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

#include <fmt/format.h>

namespace velmora::cli {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

SignalQueue::SignalQueue() {
  // The collector must not be interruptible by the signals it collects, so
  // block them here too in case the caller forgot.
  BlockTerminationSignals();
  collector_.Go("signal-queue", [this](std::stop_token st) { Collect(st); });
}

SignalQueue::~SignalQueue() { collector_.Join(); }

void SignalQueue::Collect(std::stop_token stop) {
  sigset_t set = TerminationSet();
  // A short timed wait lets the destructor stop the thread without having to
  // send it a signal of its own.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop.stop_requested()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig <= 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (!slot_) {
      slot_ = sig;
      cv_.notify_all();
    }
    // Any later signal is dropped: one slot, and shutdown is already underway.
  }
}

int SignalQueue::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return slot_.has_value(); });
  return *slot_;
}

std::optional<int> SignalQueue::Peek() {
  std::lock_guard<std::mutex> lock(mu_);
  return slot_;
}

}  // namespace velmora::cli
