#include "api/turns/events/turn_live_sink.h"

#include <string_view>

namespace velmora::api {

void LiveTurnSink::Wake() {
  std::unique_lock l(mu_, std::try_to_lock);
  // A stream thread holding the mutex is awake and finds the event itself.
  if (!l.owns_lock() || !enabled_ || failed_ || !rest_.empty() || !sender_->CanSendPartsNow()) {
    if (l.owns_lock()) l.unlock();
    events_->Wake();
    return;
  }
  std::vector<ChatTurnEventPtr> held;  // keeps the frames' bytes alive
  std::vector<std::string_view> frames;
  bool unencodable = false;
  while (frames.size() < kMaxFrames) {
    auto ev = events_->TryReceive();
    if (!ev) break;
    if (!*ev || (*ev)->seq <= after_seq_) continue;
    const auto& frame = (*ev)->StreamFrame();
    if (!frame) {
      unencodable = true;
      break;
    }
    frames.push_back(*frame);
    held.push_back(std::move(*ev));
  }
  if (!frames.empty() && !sender_->SendPartsNow(frames, &rest_)) failed_ = true;
  if (unencodable) failed_ = true;
  const bool more = frames.size() >= kMaxFrames;
  if (failed_ || !rest_.empty() || more) {
    l.unlock();
    poke();
  }
}

void LiveTurnSink::poke() {
  // A full queue is about to drop the stream anyway.
  if (!events_->TrySend(nullptr)) events_->Wake();
}

}  // namespace velmora::api
