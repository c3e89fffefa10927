// LiveTurnSink: sends a turn stream's live events from the publishing side.
//
// A turn followed by many streams wakes each stream's thread for every
// event, and in a virtual machine each wake-up costs the waker several
// microseconds and the woken thread a trip through the scheduler. While a
// stream's thread is asleep with nothing left to send, the fan-out's wake
// of that stream lands here instead: the sink takes the waiting events from
// the stream's queue and puts their frames on the socket without waiting
// (http::NonBlockingPartSender), one chunk each as the stream's own writes
// would. Whatever the socket does not take at once (a slow reader), an
// unencodable event or a failed send is left to the stream's thread, which
// the sink wakes for it; a busy or not yet started stream is woken as
// before.
//
// Order: every event leaves the queue under the sink's mutex, the stream
// thread's own takes included (it waits with Channel::Wait and takes with
// TryReceive under Lock()), and is sent before the mutex is released, so
// frames go out in queue order whoever sends them.
//
// Thread-safety: thread-safe. Wake may run on any thread at any time, also
// after the stream ended: Disable (under Lock()) stops it using the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/turns/events/chat_turn_manager.h"
#include "base/channel.h"
#include "base/http/response_writer.h"

namespace velmora::api {

class LiveTurnSink final : public base::Wakeable {
 public:
  LiveTurnSink(std::shared_ptr<ChatTurnEventChannel> events, http::NonBlockingPartSender& sender,
               int64_t after_seq)
      : events_(std::move(events)), sender_(&sender), after_seq_(after_seq) {}

  // The stream thread holds it around each of its takes and writes.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // Under Lock(): wake-ups send from now on / never again.
  void EnableLocked() { enabled_ = true; }
  void DisableLocked() { enabled_ = false; }

  // Under Lock(): whether a send of the sink failed or met an event that
  // cannot be encoded (after sending the frames before it); the stream ends.
  bool FailedLocked() const { return failed_; }
  // Under Lock(): the bytes of frames the socket did not take, to go out
  // (http::NonBlockingPartSender::SendRest) before anything else; then
  // ClearRestLocked.
  const http::UnsentParts& RestLocked() const { return rest_; }
  void ClearRestLocked() {
    rest_.clear();
    rest_events_.clear();
  }

  void Wake() override;

  // Events sent at most per wake-up, so one wake of a stream that fell
  // behind does not hold the publisher's helper for long.
  static constexpr size_t kMaxFrames = 256;

 private:
  // Wakes the stream's thread with an empty event, which it skips.
  void poke();

  std::shared_ptr<ChatTurnEventChannel> events_;
  http::NonBlockingPartSender* sender_;
  const int64_t after_seq_;
  std::mutex mu_;  // guards everything below and every take from events_
  bool enabled_ = false;
  bool failed_ = false;
  http::UnsentParts rest_;
  std::vector<ChatTurnEventPtr> rest_events_;  // what rest_ points into
};

}  // namespace velmora::api
