#include "cmd/velmora/signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velmora::cli {
namespace {

// The write end of the live queue's pipe, for the handler; -1 when none.
std::atomic<int> g_signal_pipe{-1};

void OnTerminationSignal(int sig) {
  const int saved_errno = errno;
  const int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    // Non-blocking: a full pipe already holds a signal, and one is enough.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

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
  int fds[2];
  // Without a pipe nothing could carry a caught signal to the wait, so the
  // signals keep ending the process instead of being lost.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pipe_read_ = fds[0];
  pipe_write_ = fds[1];
  g_signal_pipe.store(pipe_write_, std::memory_order_relaxed);

  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  // Restarting keeps a signal from failing the blocking calls of other
  // threads (reads on sockets, waits on children) with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  collector_.Go("signal-queue", [this](std::stop_token st) { Collect(st); });
}

SignalQueue::~SignalQueue() {
  if (pipe_write_ < 0) return;
  // The handler stays: a signal after the queue is gone (during the teardown
  // that follows the shutdown) is swallowed rather than ending the process
  // before the store, the error reports and the log file are done with.
  g_signal_pipe.store(-1, std::memory_order_relaxed);
  collector_.Join();
  if (pipe_read_ >= 0) ::close(pipe_read_);
  if (pipe_write_ >= 0) ::close(pipe_write_);
}

void SignalQueue::Collect(std::stop_token stop) {
  // A short poll lets the destructor stop the thread without waking it
  // through the pipe.
  while (!stop.stop_requested()) {
    pollfd p{pipe_read_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    unsigned char byte = 0;
    if (::read(pipe_read_, &byte, 1) != 1) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (!slot_) {
      slot_ = static_cast<int>(byte);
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
