#include "base/jsonrpc/stdio_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/memory_release.h"
#include "base/task.h"

namespace velmora::jsonrpc {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kFirstWarn = size_t{1} << 20;
// A line buffer grown past this is given back after its line, so one large
// answer does not stay resident for the rest of the agent's session.
constexpr size_t kKeepLineBytes = size_t{1} << 20;
constexpr size_t kCoalesce = 64 * 1024;

base::Error sysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

class StdioStream final : public MessageStream {
 public:
  StdioStream(int read_fd, int write_fd, std::unique_ptr<base::Subprocess> child,
              StdioStreamOptions o)
      : read_fd_(read_fd), write_fd_(write_fd), child_(std::move(child)), o_(std::move(o)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Our end only: the child's end keeps its own flags.
    if (write_fd_ >= 0) {
      int fl = ::fcntl(write_fd_, F_GETFL);
      if (fl >= 0) (void)::fcntl(write_fd_, F_SETFL, fl | O_NONBLOCK);
    }
  }

  ~StdioStream() override {
    Close();
    Wait();
    if (!child_) {
      if (read_fd_ >= 0) ::close(read_fd_);
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // Destroying the child kills its group and reaps it.
    child_.reset();
  }

  bool SetReadEndHandler(std::function<void()> handler) override {
    on_read_end_ = std::move(handler);
    return true;
  }

  void Start(MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    tasks_.Go("jsonrpc-stdio-w", [this](std::stop_token) { writeLoop(); });
    tasks_.Go("jsonrpc-stdio-r", [this](std::stop_token) {
      reader_id_.store(std::this_thread::get_id());
      base::Error why = readLoop();
      end(why);
      // A writer on the far end then fails instead of blocking for ever;
      // a child's pipe too, which its Subprocess would keep open until the
      // stream goes.
      if (child_) {
        child_->CloseStdout();
      } else if (read_fd_ >= 0) {
        ::close(read_fd_);
      }
      read_fd_ = -1;
      if (on_close_) on_close_(reason());
    });
  }

  base::Status Send(const base::Context& ctx, std::string message) override {
    if (message.size() > o_.max_message_bytes) {
      return base::Fail(base::Errorf("jsonrpc: message of {} bytes exceeds the limit of {} bytes",
                                     message.size(), o_.max_message_bytes));
    }
    message.push_back('\n');
    const bool reader = OnReaderThread();
    base::ContextCallback wake;
    if (!reader) {
      wake = ctx.OnDone([this] {
        { std::lock_guard l(mu_); }
        room_cv_.notify_all();
      });
    }
    std::unique_lock l(mu_);
    if (!reader) {
      room_cv_.wait(l, [&] {
        return ended_ || ctx.Done() || queued_bytes_ == 0 ||
               queued_bytes_ + message.size() <= o_.write_queue_bytes;
      });
    }
    if (ended_) return base::Fail(*reason_);
    if (!reader && ctx.Done()) return ctx.Err();
    if (queue_.empty() && !writing_) {
      // Nothing waits before this line: write it here, as far as the pipe
      // takes it without blocking, and leave only a rest to the writer.
      writing_ = true;
      l.unlock();
      size_t done = 0;
      bool failed = !writeSome(message, done);
      l.lock();
      writing_ = false;
      if (failed || done == message.size()) {
        l.unlock();
        work_cv_.notify_one();  // the writer may wait for writing_ to drop
        if (failed) return base::Fail(reason());
        return base::Ok();
      }
      message.erase(0, done);
      queued_bytes_ += message.size();
      queue_.push_front(std::move(message));
      l.unlock();
      work_cv_.notify_one();
      return base::Ok();
    }
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    l.unlock();
    work_cv_.notify_one();
    return base::Ok();
  }

  void Close() override { end(ErrStreamClosed); }

  void Wait() override { tasks_.Join(); }

  bool OnReaderThread() const override { return reader_id_.load() == std::this_thread::get_id(); }

  size_t max_message_bytes() const override { return o_.max_message_bytes; }

 private:
  base::Error reason() {
    std::lock_guard l(mu_);
    return *reason_;
  }

  // Ends the stream once: the first reason counts, both threads wake.
  void end(base::Error why) {
    {
      std::lock_guard l(mu_);
      if (ended_) return;
      ended_ = true;
      reason_ = std::move(why);
      queue_.clear();
      queued_bytes_ = 0;
    }
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    work_cv_.notify_all();
    room_cv_.notify_all();
  }

  bool ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

  // Delivers one line (without its line feed). False once the stream ended.
  // `at_eof`: the line ended with the input, not with a line feed.
  bool deliver(std::string_view line, bool at_eof) {
    const size_t raw = line.size() + (at_eof ? 0 : 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (raw > kFirstWarn - 1) {
      o_.logger.Warn(at_eof ? "large JSON-RPC stdout line ended at EOF"
                            : "large JSON-RPC stdout line completed",
                     {log::Uint("line_bytes", line.size())});
    }
    if (ended()) return false;
    if (!line.empty()) on_message_(line);
    return true;
  }

  base::Error tooLong() {
    return base::Error::WithCause(
        fmt::format("jsonrpc: incoming line of more than {} bytes", o_.max_line_bytes),
        ErrLineTooLong);
  }

  base::Error readLoop() {
    std::string buf(kReadBuffer, '\0');
    // The part of a line read so far (of an over-long line, its head); reused.
    std::string line;
    size_t over = 0;  // the bytes read of an over-long line; 0: none is being read
    size_t warn_at = kFirstWarn;
    const size_t limit = o_.max_line_bytes > 0 ? o_.max_line_bytes : SIZE_MAX;
    const size_t head = o_.overlong_head_bytes;
    uint64_t tag = 0;       // the current read's
    uint64_t line_tag = 0;  // that of the read in which `line` began
    EnvelopeScanner envelope;
    // From here the line, of which `line` and then `part` are the first
    // bytes, is only counted and scanned until it ends.
    auto beginOverlong = [&](std::string_view part) {
      if (line.empty()) line_tag = tag;
      envelope = EnvelopeScanner();
      envelope.Feed(line);
      envelope.Feed(part);
      over = line.size() + part.size();
      if (line.size() < head) line.append(part.substr(0, head - line.size()));
      if (line.size() > head) line.resize(head);
      if (line.capacity() > kKeepLineBytes) {
        base::NoteFreedMemory(line.capacity());
        std::string(line).swap(line);
      }
      warn_at = kFirstWarn;
    };
    auto endOverlong = [&] {
      const size_t bytes = over;
      over = 0;
      if (ended()) return false;
      o_.on_overlong_line(
          {.head = line, .bytes = bytes, .envelope = envelope, .read_tag = line_tag});
      line.clear();
      return true;
    };
    while (true) {
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Wrap(sysError("poll", errno), "read error");
      }
      if (fds[1].revents != 0) return ErrStreamClosed;
      ssize_t n = ::read(read_fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Wrap(sysError("read", errno), "read error");
      }
      if (n == 0) {
        if (over > 0) return endOverlong() ? ErrEndOfInput : ErrStreamClosed;
        if (!line.empty() && !deliver(line, true)) return ErrStreamClosed;
        return ErrEndOfInput;
      }
      if (o_.read_tag) tag = o_.read_tag();
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (true) {
        size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) break;
        bool ok;
        if (over > 0) {
          over += nl;
          envelope.Feed(chunk.substr(0, nl));
          ok = endOverlong();
        } else if (line.size() + nl > limit) {
          if (!o_.on_overlong_line) return tooLong();
          beginOverlong(chunk.substr(0, nl));
          ok = endOverlong();
        } else if (line.empty()) {
          ok = deliver(chunk.substr(0, nl), false);
        } else {
          line.append(chunk.substr(0, nl));
          ok = deliver(line, false);
          line.clear();
          if (line.capacity() > kKeepLineBytes) {
            base::NoteFreedMemory(line.capacity());
            std::string().swap(line);
          }
          warn_at = kFirstWarn;
        }
        if (!ok) return ErrStreamClosed;
        chunk.remove_prefix(nl + 1);
      }
      if (on_read_end_ && !ended()) on_read_end_();
      if (chunk.empty()) continue;
      if (over > 0) {
        over += chunk.size();
        envelope.Feed(chunk);
        continue;
      }
      if (line.size() + chunk.size() > limit) {
        if (!o_.on_overlong_line) return tooLong();
        beginOverlong(chunk);
        continue;
      }
      if (line.empty()) line_tag = tag;
      line.append(chunk);
      while (line.size() >= warn_at) {
        o_.logger.Warn(
            "large JSON-RPC stdout line still waiting for newline",
            {log::Uint("line_bytes", line.size()), log::Uint("warn_threshold_bytes", warn_at)});
        warn_at = warn_at > (SIZE_MAX >> 1) ? SIZE_MAX : warn_at * 2;
      }
    }
  }

  // Writes what the pipe takes now of `data` (`done` bytes); false when the
  // write failed, which ends the stream.
  bool writeSome(std::string_view data, size_t& done) {
    while (done < data.size()) {
      ssize_t n = base::WriteNoSigpipe(write_fd_, data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      end(base::Wrap(sysError("write", errno), "write error"));
      return false;
    }
    return true;
  }

  // Writes all of `data`; false when the stream ended or the write failed.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = base::WriteNoSigpipe(write_fd_, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        end(base::Wrap(sysError("write", errno), "write error"));
        return false;
      }
      pollfd fds[2] = {{write_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        end(base::Wrap(sysError("poll", errno), "write error"));
        return false;
      }
      if (fds[1].revents != 0) return false;
    }
    return true;
  }

  void writeLoop() {
    std::deque<std::string> batch;
    std::string joined;
    while (true) {
      {
        std::unique_lock l(mu_);
        work_cv_.wait(l, [&] { return ended_ || (!queue_.empty() && !writing_); });
        if (ended_) break;
        batch.swap(queue_);
        writing_ = true;
      }
      bool ok = true;
      for (size_t i = 0; ok && i < batch.size();) {
        // Small lines go out together; each line stays whole either way.
        if (batch[i].size() >= kCoalesce || i + 1 == batch.size()) {
          ok = writeAll(batch[i]);
          ++i;
          continue;
        }
        joined.clear();
        while (i < batch.size() && joined.size() + batch[i].size() <= kCoalesce) {
          joined += batch[i++];
        }
        ok = writeAll(joined);
      }
      size_t written = 0;
      for (const auto& m : batch) written += m.size();
      batch.clear();
      {
        std::lock_guard l(mu_);
        writing_ = false;
        queued_bytes_ = queued_bytes_ >= written ? queued_bytes_ - written : 0;
      }
      room_cv_.notify_all();
      if (!ok) break;
    }
    // The peer reads the end of its input once nothing more will come; an
    // inline write still under way finishes first.
    {
      std::unique_lock l(mu_);
      work_cv_.wait(l, [&] { return !writing_; });
    }
    if (child_) {
      child_->CloseStdin();
    } else if (write_fd_ >= 0) {
      ::close(write_fd_);
    }
    write_fd_ = -1;
  }

  int read_fd_;
  int write_fd_;  // touched by the writer thread only, once started
  int wake_fd_ = -1;
  std::unique_ptr<base::Subprocess> child_;
  const StdioStreamOptions o_;
  MessageHandler on_message_;
  std::function<void()> on_read_end_;
  CloseHandler on_close_;
  std::atomic<std::thread::id> reader_id_{};

  std::mutex mu_;  // guards what follows
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;  // a thread is writing to the pipe
  bool ended_ = false;
  std::optional<base::Error> reason_;

  base::TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<MessageStream> NewStdioStream(int read_fd, int write_fd,
                                              StdioStreamOptions options) {
  return std::make_unique<StdioStream>(read_fd, write_fd, nullptr, std::move(options));
}

std::unique_ptr<MessageStream> NewChildStdioStream(std::unique_ptr<base::Subprocess> child,
                                                   StdioStreamOptions options) {
  int r = child->stdout_fd(), w = child->stdin_fd();
  return std::make_unique<StdioStream>(r, w, std::move(child), std::move(options));
}

}  // namespace velmora::jsonrpc
