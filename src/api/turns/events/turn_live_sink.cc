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
  std::vector<std::string_view> pieces;
  bool unencodable = false;
  while (held.size() < kMaxFrames) {
    auto ev = events_->TryReceive();
    if (!ev) break;
    if (!*ev || (*ev)->seq <= after_seq_) continue;
    const auto frame = (*ev)->StreamFrame();
    if (!frame) {
      unencodable = true;
      break;
    }
    pieces.insert(pieces.end(), frame->Pieces().begin(), frame->Pieces().end());
    held.push_back(std::move(*ev));
  }
  if (!pieces.empty() && !sender_->SendPartsNow(pieces, &rest_)) failed_ = true;
  if (!rest_.empty()) rest_events_ = std::move(held);
  if (unencodable) failed_ = true;
  const bool more = held.size() >= kMaxFrames;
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
