// The turn stream, the workspace stream and the active-turn query of
// TurnRouteHandler.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/turns/events/turn_live_sink.h"
#include "api/turns/turn_route_handler.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "control/turncontract/start_turn.h"

namespace velmora::api {

namespace {

// HandleTurnStream and HandleWorkspaceEvents also send this text when the Last-Event-ID header is
// the malformed part; parseFromSeqWithLastEventID keeps the two errors apart, but the handlers do
// not look at which one it was.
constexpr const char* kBadFromSeq = "from_seq must be a non-negative integer";
constexpr const char* kNeedEventStream = "Accept: text/event-stream required";

// The whole text has to be one decimal number: "12x" stops before the end, "-1" parses and is then
// refused, and an empty, "+5" or overflowing text fails in from_chars. `*out` is written on
// success alone, so a caller's default survives a failure.
bool parseNonNegative(std::string_view text, int64_t* out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return false;
  *out = v;
  return true;
}

// Both errors mean that the turn cannot be had from memory under this chat. HandleTurnStream then
// tries the durable log, and answers 404 when that ends in one of them too.
bool isTurnGone(const base::Error& err) {
  return base::Is(err, ErrChatTurnNotFound) || base::Is(err, ErrChatTurnChatMismatch);
}

// Whether a "message_complete" payload holds its answer's text already: a
// quoted key "content" can only be a member there, since quotes inside its
// strings are escaped.
bool holdsContent(std::string_view payload) {
  // The pattern is 10 characters long, so `at + 10` is where the value starts: {"content":null}
  // gives at = 1 and "null" at 11, which counts as no text. An empty string value "" counts as
  // text.
  const size_t at = payload.find("\"content\":");
  return at != std::string_view::npos && payload.substr(at + 10, 4) != "null";
}

// How long a catch-up's closing frame waits for a turn in memory to save its
// answer: past the drain a cancelled run is given (30 s by default), after
// which the text goes out as stored.
constexpr std::chrono::seconds kStoredAnswerWait{40};

// A closing event's payload with the answer's text put in as the live frame
// has it: "message_complete" with "content" after its "id", an "error" or
// "cancelled" with "content" after its own members. Other members keep
// their order and values; none when the payload is no JSON object.
std::optional<std::string> withAnswerText(std::string_view type, const std::string& payload,
                                          std::string_view text) {
  // The ordered parse keeps the members in the order the payload had them; a parser that sorts its
  // keys would move them in the frame.
  auto v = base::ParseOrderedJSON(payload);
  if (!v || !v->is_object()) return std::nullopt;
  std::string out;
  // Room for the text, an eighth more for escaped characters, and the old members. It is an
  // estimate to avoid regrowth; a text with more escapes still fits, since the string grows.
  out.reserve(text.size() * 9 / 8 + payload.size() + 32);
  out = "{";
  bool put = false;
  // `out` holds just "{" until the first member is in, so a size above 1 means a comma is due.
  auto putContent = [&] {
    if (out.size() > 1) out += ',';
    out += R"("content":)";
    base::AppendJSONString(out, text);
    put = true;
  };
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The old "content", null or partial, is dropped here so that the object never carries the key
    // twice.
    if (it.key() == "content") continue;
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, it.key());
    out += ':';
    out += base::DumpJSON(*it);
    // {"id":"m1","content":null,"n":1} becomes {"id":"m1","content":"...","n":1}: the old member
    // is skipped and the new one follows the id.
    if (type == "message_complete" && it.key() == "id") putContent();
  }
  // Reached by "error" and "cancelled", and by a "message_complete" without an "id": the text
  // becomes the last member, or the sole one of an empty object.
  if (!put) putContent();
  out += '}';
  return out;
}

}  // namespace

// The larger of the two numbers wins. A browser's EventSource reconnects to the same URL, whose
// from_seq is as old as the first connect, and names its progress in Last-Event-ID: from_seq=5
// with header 9 resumes after 9. With neither given the result is 0, the start of the stream.
base::Result<int64_t> parseFromSeqWithLastEventID(const http::Request& r) {
  int64_t seq = 0;
  std::string from = base::Trimmed(r.Query("from_seq"));
  // A blank parameter counts as absent, but a present and malformed one fails the request even if
  // the header holds a good number.
  if (!from.empty() && !parseNonNegative(from, &seq)) return base::Fail(ErrInvalidFromSeq);
  std::string last = base::Trimmed(r.headers.Get("Last-Event-ID"));
  if (!last.empty()) {
    int64_t v = 0;
    if (!parseNonNegative(last, &v)) return base::Fail(ErrInvalidLastEventID);
    seq = std::max(seq, v);
  }
  return seq;
}

// The event types that end a turn's stream.
bool isClosingTurnEventType(std::string_view type) {
  return type == "cancelled" || type == "error" || type == "message_complete";
}

// A missing Accept header is let through. The last test is a substring match, so a list of types
// or one with parameters passes when it names the event stream.
bool acceptsEventStream(const http::Request& r) {
  std::string accept = r.headers.Get("Accept");
  return accept.empty() || accept == "*/*" || accept.find("text/event-stream") != std::string::npos;
}

// A null turn is no error: it gives the default info. A stored start time that does not parse
// fails the whole conversion.
base::Result<ChatTurnActiveInfo> chatTurnActiveInfoFromRuntimeTurn(
    const persistence::RuntimeTurn* turn) {
  if (!turn) return ChatTurnActiveInfo{};
  auto started = base::ParseTimeText(turn->started_at);
  if (!started) return base::Fail(started.error());
  ChatTurnActiveInfo info;
  const std::string& s = turn->status;
  // These four statuses pass through under their own names; whatever else is stored is reported as
  // kChatTurnError, so a client never meets a status it was not told of.
  if (s == "running" || s == "waiting_for_permission" || s == "completed" || s == "cancelled") {
    info.status = s;
  } else {
    info.status = kChatTurnError;
  }
  // Waiting for a permission still counts as active; the other statuses do not.
  info.active = s == "running" || s == "waiting_for_permission";
  info.turn_id = turn->id;
  info.last_seq = turn->last_seq;
  info.started_at = *started;
  info.provider_type = turn->provider_type;
  info.provider_name = turn->provider_name;
  return info;
}

TurnRouteHandler::TurnRouteHandler(TurnRouteHandlerOptions options)
    : o_(std::move(options)), logger_(o_.logger ? *o_.logger : log::Default()) {}

// The returned handler holds a shared_ptr to this object, so a request that is still streaming
// keeps it alive. The object must therefore already be owned by a shared_ptr when this is called,
// or shared_from_this throws.
http::Handler TurnRouteHandler::Handler(void (TurnRouteHandler::*method)(http::ResponseWriter&,
                                                                         http::Request&)) {
  return [self = shared_from_this(), method](http::ResponseWriter& w, http::Request& r) {
    ((*self).*method)(w, r);
  };
}

// On false the response has already been written, so the caller has to return without writing
// another. Without an authorizer the check is skipped.
bool TurnRouteHandler::chatAllowed(http::ResponseWriter& w, const http::Request& r,
                                   const std::string& chat_id) {
  if (!o_.authorizer) return true;
  base::Status st = o_.authorizer->AuthorizeChat(r.context, chat_id);
  return !writeWorkspaceAuthorizationError(w, st, "chat not found");
}

// Best effort: a response without the capability is left as it is, and a failure to set the option
// does not stop the stream.
void TurnRouteHandler::enableKeepAlive(http::ResponseWriter& w) const {
  http::KeepAliveSetter* k = w.Capabilities().keep_alive;
  if (!k) return;
  if (auto st = k->EnableTCPKeepAlive(o_.keep_alive); !st) {
    logger_.Debug("event stream keep-alive not set", {log::Err(st.error())});
  }
}

// The turn's own workspace is taken first, which saves two store reads; a null turn or a blank id
// goes the long way from chat to session to workspace. Store errors are passed on as they are, and
// a session with a blank workspace gives ErrMissingWorkspaceID.
base::Result<std::string> TurnRouteHandler::workspaceIDForCancelTurn(const base::Context& ctx,
                                                                     const std::string& chat_id,
                                                                     const ChatTurn* turn) const {
  if (turn) {
    std::string ws = base::Trimmed(turn->workspace_id);
    if (!ws.empty()) return ws;
  }
  if (!o_.store) return base::Fail(turncontract::ErrMissingWorkspaceID);
  VM_ASSIGN_OR_RETURN(api::ChatMeta chat, o_.store->GetChatMeta(ctx, chat_id));
  VM_ASSIGN_OR_RETURN(api::Session session, o_.store->GetSession(ctx, chat.session_id));
  std::string ws = base::Trimmed(session.workspace_id);
  if (ws.empty()) return base::Fail(turncontract::ErrMissingWorkspaceID);
  return ws;
}

namespace {

// Frames that are ready go out together: a stream that fell behind (a busy
// machine, a long replay) catches up in one write instead of one per event,
// each frame still sent as soon as it is known. The bounds keep one write,
// and what it holds, small.
constexpr size_t kTurnFrameBatchBytes = 64 << 10;
// The bounds are checked after a frame is added, so a write can exceed the byte bound by part of
// its last frame: 65,000 bytes held plus a frame of 2,000 go out as 67,000.
constexpr size_t kTurnFrameBatchFrames = 256;

// Gathers frames as views into the events' own bytes, without joining them. `held_` and `pieces_`
// must be filled and emptied together, and the writer and fill passed in must outlive the batch,
// which keeps references to them.
class TurnFrameBatch {
 public:
  TurnFrameBatch(SSEWriter& sse, const TurnClosingFill& fill) : sse_(sse), fill_(fill) {}

  // Adds the event's frame; false when it cannot be encoded (the frames
  // before it are still written) or a write failed.
  bool Add(ChatTurnEventPtr ev) {
    // `ev` is replaced before its frame is made, so the filled event is also the one held below;
    // holding the original would leave the views dangling.
    if (fill_ && isClosingTurnEventType(ev->type)) ev = fill_(ev);
    const auto frame = ev->StreamFrame();
    if (!frame) {
      (void)Flush();
      // The earlier frames' write result does not matter here, because the stream ends on this
      // false either way.
      return false;
    }
    held_.push_back(ev);  // keeps the frame's bytes alive
    pieces_.insert(pieces_.end(), frame->Pieces().begin(), frame->Pieces().end());
    bytes_ += frame->size;
    return !Full() || Flush();
  }
  // Whichever bound is met first counts: many small token frames run into the frame count, a few
  // large ones into the bytes.
  bool Full() const {
    return bytes_ >= kTurnFrameBatchBytes || held_.size() >= kTurnFrameBatchFrames;
  }

  bool Flush() {
    // Nothing held means no write at all, so callers may flush freely, as the live loop does after
    // a wake-up that brought no event.
    if (pieces_.empty()) return true;
    // The batch is emptied even when the write fails. Frames are not tried again, since part of
    // them may already be on the wire.
    bool ok = static_cast<bool>(sse_.WriteTurnFrames(pieces_));
    pieces_.clear();
    held_.clear();
    bytes_ = 0;
    return ok;
  }

 private:
  SSEWriter& sse_;
  const TurnClosingFill& fill_;
  std::vector<ChatTurnEventPtr> held_;
  std::vector<std::string_view> pieces_;
  size_t bytes_ = 0;
};

}  // namespace

// Sends the replay first and then the live events, leaving out numbers up to `after_seq`. True
// means the stream came to its end: there was no live channel, or it was closed and drained. False
// means that the client left, a write failed or a frame could not be made.
bool TurnRouteHandler::streamTurnEventsToSSEAfterSeq(const base::Context& ctx, SSEWriter& sse,
                                                     const ChatTurnSubscription& sub,
                                                     int64_t after_seq,
                                                     const TurnClosingFill& fill) {
  TurnFrameBatch batch(sse, fill);
  for (const auto& ev : sub.replay) {
    // After a catch-up from the durable log the replay may still hold numbers that went out from
    // there; sending them again would show the client duplicates.
    if (ev->seq <= after_seq) continue;
    if (!batch.Add(ev)) return false;
  }
  // The replay has to be out before the sink is installed below: from then on the publishing side
  // may write live events itself, and they would overtake frames still held here.
  if (!batch.Flush()) return false;
  // Without a live channel the replay was all there is.
  if (!sub.events) return true;

  // While this thread sleeps, the publishing side sends the live events
  // itself where the response lets it.
  http::NonBlockingPartSender* sender = sse.response().Capabilities().part_sender;
  // Left null when this thread does all the writing; each use of the sink below checks for that.
  std::shared_ptr<LiveTurnSink> sink;
  // A closing event to be filled in is this thread's to write.
  if (sender && sub.waker && !fill) {
    // The sink shares the subscription's channel and starts after the same number, so both ways of
    // writing work from one queue.
    sink = std::make_shared<LiveTurnSink>(sub.events, *sender, after_seq);
    {
      auto l = sink->Lock();
      // Enabled under its lock before the waker learns of it, so the publishing side never meets a
      // half-prepared sink.
      sink->EnableLocked();
    }
    sub.waker->SetDirect(sink);
  }
  // Runs on each way out of the loop. The waker lets go of the sink first, so no new direct send
  // starts, and taking the lock then waits for one in progress. The loop's own lock `l` lives in
  // the loop body and is released before this runs; declared further out, it would deadlock here.
  base::ScopeExit stop([&sub, &sink] {
    if (!sink) return;
    sub.waker->SetDirect(nullptr);
    auto l = sink->Lock();
    sink->DisableLocked();  // a wake-up still in flight no longer uses the writer
  });

  for (;;) {
    // The sink's lock is not held during the wait; that is when the publishing side can send
    // directly.
    base::Status waited = sub.events->Wait(ctx);
    // A failed wait has two causes. An ended context leaves at once; a closed channel goes on,
    // because it may still hold events, the closing one among them, and the loop returns at its
    // foot after sending them.
    if (!waited && ctx.Done()) return false;
    // Declared outside the `if` so that the lock stays held through the draining and the flush.
    // Released earlier, a direct send could put its frame in between this thread's.
    std::unique_lock<std::mutex> l;
    if (sink) {
      l = sink->Lock();
      if (sink->FailedLocked()) return false;
      // A direct send may have stopped partway through a frame. Its remaining bytes must go before
      // anything else, or the next frame would start inside the broken one.
      if (const http::UnsentParts& rest = sink->RestLocked(); !rest.empty()) {
        if (!sender->SendRest(rest)) return false;
        // Cleared after the send, as `rest` refers to the sink's own parts; left in place, the
        // next round would send them twice.
        sink->ClearRestLocked();
      }
    }
    // Whatever is queued goes out in this write; an empty event only woke
    // this thread for the sink.
    while (!batch.Full()) {
      // Add writes a batch that fills and empties it, so this goes on until the queue is empty:
      // 600 queued token frames of 100 bytes go out as 256, 256 and 88, the last by the flush
      // below.
      auto ev = sub.events->TryReceive();
      if (!ev) break;
      if (*ev && (*ev)->seq > after_seq && !batch.Add(*ev)) return false;
    }
    if (!batch.Flush()) return false;
    // The failure from the top of the round is judged here, once the queue is drained: a closed
    // channel is the normal end, another error is not.
    if (!waited) return base::Is(waited.error(), base::ErrChannelClosed);
  }
}

// Both ids must be the asked chat's, so a turn whose root chat differs from its own chat is
// refused under either id. The mismatch counts as "turn gone" and becomes a 404.
base::Result<persistence::RuntimeTurn> TurnRouteHandler::runtimeTurnOfChat(
    const base::Context& ctx, const std::string& chat_id, const std::string& turn_id) {
  VM_ASSIGN_OR_RETURN(persistence::RuntimeTurn turn, o_.runtime_turns->GetByID(ctx, turn_id));
  if (turn.root_chat_id != chat_id || turn.chat_id != chat_id) {
    return base::Fail(ErrChatTurnChatMismatch);
  }
  return turn;
}

// Reads one page of a single turn's events. `after` is the last number the caller has dealt with,
// and a page shorter than the limit tells callers that the log has no more.
base::Result<std::vector<runtimeevents::DurableEvent>> TurnRouteHandler::durablePage(
    const base::Context& ctx, const persistence::RuntimeTurn& turn, int64_t after) {
  return o_.durable_events->ReplayThreadEvents(ctx, {.workspace_id = turn.workspace_id,
                                                     .root_chat_id = turn.root_chat_id,
                                                     .chat_id = turn.chat_id,
                                                     .turn_id = turn.id,
                                                     .after_workspace_seq = 0,
                                                     .after_turn_seq = after,
                                                     .limit = kDurableTurnReplayPageSize});
}

// The result tells the handler whether it may still answer: an error or false means nothing was
// sent and a status can follow, true means the response is finished or broken and must be left
// alone. False stands for no durable stores.
base::Result<bool> TurnRouteHandler::replayDurableTurnStream(const base::Context& ctx,
                                                             SSEWriter& sse,
                                                             const std::string& chat_id,
                                                             const std::string& turn_id,
                                                             int64_t from_seq) {
  if (!hasDurableStores()) return false;
  VM_ASSIGN_OR_RETURN(persistence::RuntimeTurn turn, runtimeTurnOfChat(ctx, chat_id, turn_id));
  int64_t last = from_seq;
  bool wrote = false;
  bool hole = false;  // the log lacks numbers the reader has not seen (live ones)
  for (;;) {
    auto page = durablePage(ctx, turn, last);
    if (!page) {
      // Before the first event a read failure can still become an HTTP status; after it the status
      // line is gone, so the failure is logged and the stream just ends.
      if (!wrote) return base::Fail(page.error());
      logger_.Error("durable turn replay failed after stream commit",
                    {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                     log::Err(page.error())});
      return true;
    }
    for (const auto& ev : *page) {
      if (ev.turn_seq <= last) continue;
      // With last = 3 and an event numbered 7, numbers 4 to 6 are missing. The flag stays set over
      // later pages, because the gap matters when the closing event comes.
      if (ev.turn_seq != last + 1) hole = true;
      base::Status st = base::Ok();
      std::optional<std::string> filled;
      // A reader who got each number already has the answer's text from its tokens, so the store
      // is read only after a gap.
      if (hole && isClosingTurnEventType(ev.event_type)) {
        filled = payloadWithStoredAnswer(ctx, chat_id, turn_id, ev.event_type, ev.payload);
      }
      if (filled) {
        // The answer's text goes out from its one copy, as a live frame's.
        const ChatTurnEvent made{ev.turn_id, ev.turn_seq, ev.event_type, std::move(*filled), true};
        // The frame's pieces point into `made`, which therefore has to live until the write
        // returns. A frame that cannot be made is handled like a failed write.
        auto frame = made.StreamFrame();
        st = frame ? sse.WriteTurnFrames(frame->Pieces()) : base::Status(base::Fail(frame.error()));
      } else {
        st = sse.WriteTurnEvent(ev.turn_id, ev.turn_seq, ev.event_type, ev.payload);
      }
      if (!st) {
        logger_.Error("durable turn replay write failed",
                      {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                       log::Err(st.error())});
        // True although the write failed: the connection can no longer carry an error answer.
        return true;
      }
      wrote = true;
      last = ev.turn_seq;
    }
    // A full page may have been exactly the last one; the next read then comes back empty and ends
    // the loop here.
    if (static_cast<int>(page->size()) < kDurableTurnReplayPageSize) break;
  }
  // Reached without a write when the reader's number is at or past the log's end. A turn that is
  // still going gets nothing here, as it has no closing event to tell.
  if (!wrote && persistence::isRuntimeTurnTerminalStatus(turn.status)) {
    writeClosingDurableEvent(ctx, sse, turn);
  }
  return true;
}

void TurnRouteHandler::writeClosingDurableEvent(const base::Context& ctx, SSEWriter& sse,
                                                const persistence::RuntimeTurn& turn) {
  // A reader that has seen every number of an ended turn (or holds one from
  // beyond its log) still learns how it ended, instead of an empty answer
  // its client would reconnect to for ever.
  std::optional<runtimeevents::DurableEvent> closing;
  // Walks the log from its start, keeping just the last event of each page, so `closing` ends up
  // as the turn's last event however many pages there are.
  for (int64_t after = 0;;) {
    auto page = durablePage(ctx, turn, after);
    if (!page) {
      logger_.Error("durable turn replay failed after stream commit",
                    {log::String("chat_id", turn.chat_id), log::String("turn_id", turn.id),
                     log::Err(page.error())});
      return;
    }
    // Happens when the log is empty or the page before was full and the last; `closing` keeps that
    // page's event.
    if (page->empty()) break;
    closing = page->back();
    after = page->back().turn_seq;
    if (static_cast<int>(page->size()) < kDurableTurnReplayPageSize) break;
  }
  // A log that stops at another kind of event cannot tell how the turn ended, so nothing is
  // written.
  if (!closing || !isClosingTurnEventType(closing->event_type)) return;
  // Sent under its own number, which may be at or below the one the reader named.
  if (auto st = sse.WriteTurnEvent(closing->turn_id, closing->turn_seq, closing->event_type,
                                   closing->payload);
      !st) {
    logger_.Error("durable turn replay write failed",
                  {log::String("chat_id", turn.chat_id), log::String("turn_id", turn.id),
                   log::Err(st.error())});
  }
}

// Sends the log's events above `from_seq` and up to `until_seq`. `progress` is filled as it goes
// and stays valid on an error: the caller reads `wrote` to tell whether a status can still be
// sent, and `last` and `hole` to tell what the reader missed.
base::Status TurnRouteHandler::streamDurableTurnCatchUpToSSE(
    const base::Context& ctx, SSEWriter& sse, const std::string& chat_id,
    const std::string& turn_id, int64_t from_seq, int64_t until_seq, CatchUp& progress) {
  // Set before the early returns, so the caller can go on from `last` even when nothing was read.
  progress.last = from_seq;
  if (!hasDurableStores() || from_seq >= until_seq) return base::Ok();
  VM_ASSIGN_OR_RETURN(persistence::RuntimeTurn turn, runtimeTurnOfChat(ctx, chat_id, turn_id));
  while (progress.last < until_seq) {
    VM_ASSIGN_OR_RETURN(auto page, durablePage(ctx, turn, progress.last));
    bool wrote_page = false;
    for (const auto& ev : page) {
      if (ev.turn_seq <= progress.last) continue;
      // Events past the bound are the ring's to send. From 2 until 6 with 3, 4 and 9 in the log, 3
      // and 4 go out and this returns with last = 4, which the caller sees is short of 6.
      if (ev.turn_seq > until_seq) return base::Ok();
      if (ev.turn_seq != progress.last + 1) progress.hole = true;
      VM_RETURN_IF_ERROR(sse.WriteTurnEvent(ev.turn_id, ev.turn_seq, ev.event_type, ev.payload));
      progress.wrote = wrote_page = true;
      progress.last = ev.turn_seq;
      if (progress.last >= until_seq) return base::Ok();
    }
    // A full page that brought nothing new would be read again with the same start for ever, hence
    // the first test.
    if (!wrote_page || static_cast<int>(page.size()) < kDurableTurnReplayPageSize) break;
  }
  return base::Ok();
}

// Checks that the replay runs from `after + 1` to replay_until_seq without a gap. With after = 4
// and an end of 7, events 5, 6, 7 leave expected at 8, which is past 7: true. Events 5 and 7 fail
// at 7, and 5 and 6 alone leave 7, which is not past the end. It relies on ascending order.
bool TurnRouteHandler::ringHoldsAll(const ChatTurnSubscription& sub, int64_t after) {
  int64_t expected = after + 1;
  for (const auto& ev : sub.replay) {
    if (ev->seq < expected) continue;
    if (ev->seq != expected) return false;
    ++expected;
  }
  return expected > sub.replay_until_seq;
}

std::optional<std::string> TurnRouteHandler::payloadWithStoredAnswer(const base::Context& ctx,
                                                                     const std::string& chat_id,
                                                                     const std::string& turn_id,
                                                                     std::string_view type,
                                                                     const std::string& payload) {
  // On each failure in here the result is empty, and the callers then send the payload as stored:
  // a closing event without its text is better than none.
  if (!o_.store) return std::nullopt;
  // A turn still in memory may not have saved its answer yet (a cancel
  // tells "cancelled" before the run stops and saves what it had).
  if (auto turn = o_.turns ? o_.turns->GetTurn(turn_id) : nullptr) {
    (void)turn->WaitPersistenceComplete(ctx, kStoredAnswerWait);
  }
  // The outcome of the wait above is ignored: after a timeout this goes on with whatever the store
  // holds by now. The wait can hold up the calling stream for as long as kStoredAnswerWait.
  auto id = o_.store->GetAssistantMessageIDForTurn(ctx, chat_id, turn_id);
  if (!id) return std::nullopt;
  std::string text;
  {
    // The whole chat is read to find one message. The block around it frees that list before the
    // payload, a second copy of the text, is built.
    auto messages = o_.store->GetMessages(ctx, chat_id);
    if (!messages) {
      logger_.Warn("stored answer not read for a turn stream catch-up",
                   {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                    log::Err(messages.error())});
      return std::nullopt;
    }
    auto it = std::find_if(messages->begin(), messages->end(),
                           [&](const Message& m) { return m.id == *id; });
    if (it == messages->end()) return std::nullopt;
    // Moved out, as the list is dropped at the end of the block.
    text = std::move(it->content);
  }
  return withAnswerText(type, payload, text);
}

// Chooses where the unseen numbers come from: the ring alone if it has them all, otherwise the
// durable log up to the ring's start and then the ring. `committed` false promises that nothing
// was written, so the handler may still send an error status.
TurnRouteHandler::StreamOutcome TurnRouteHandler::streamAttachedTurnEventsToSSE(
    const base::Context& ctx, SSEWriter& sse, const std::string& chat_id, int64_t from_seq,
    const ChatTurnSubscription& sub) {
  if (from_seq < sub.replay_until_seq) {
    // Does the ring still hold every number the client has not seen?
    int64_t expected = from_seq + 1;
    // With from_seq = 2 and a ring of 5 to 9, expected is 3, the first event is 5, and that is a
    // hole. With from_seq = 4 the events match one by one and expected ends at 10.
    bool hole = false;
    for (const auto& ev : sub.replay) {
      if (expected > sub.replay_until_seq) break;
      if (ev->seq < expected) continue;
      if (ev->seq == expected) {
        ++expected;
        continue;
      }
      hole = true;
      break;
    }
    // The loop finds gaps between events; this catches a replay that is empty or stops short of
    // its end.
    if (!hole && expected <= sub.replay_until_seq) hole = true;
    if (hole) {
      // Without a log the gap cannot be filled, and the handler turns this into a 409 rather than
      // leave numbers out unnoticed.
      if (!hasDurableStores())
        return {.committed = false, .status = base::Fail(ErrChatTurnReplayGap)};
      // Only the head before the ring's first event can be in the durable
      // log; holes further inside the ring are live events it never held.
      int64_t until = sub.replay.empty() ? sub.replay_until_seq : sub.replay.front()->seq - 1;
      CatchUp progress;
      base::Status st =
          streamDurableTurnCatchUpToSSE(ctx, sse, chat_id, sub.turn_id, from_seq, until, progress);
      if (!st) return {.committed = progress.wrote, .status = st};
      // Ring events that the log has already supplied are skipped from here on.
      const int64_t after = std::max(from_seq, progress.last);
      // Numbers neither the log nor the ring holds are live events (the
      // answer's text) the reader never gets: its closing event brings the
      // stored text instead, so it still ends with the whole answer.
      TurnClosingFill fill;
      // A number is lost if the log had a gap, if it stopped short of the ring, or if the ring has
      // a gap itself. Otherwise `fill` stays empty, which also leaves direct sending by the
      // publishing side possible.
      if (progress.hole || progress.last < until || !ringHoldsAll(sub, after)) {
        // The captured references are good because `fill` is used only inside the call below.
        fill = [this, &ctx, &chat_id, &sub](const ChatTurnEventPtr& ev) -> ChatTurnEventPtr {
          if (ev->type == "message_complete" && holdsContent(ev->data)) return ev;
          auto filled = payloadWithStoredAnswer(ctx, chat_id, sub.turn_id, ev->type, ev->data);
          // The original goes out when the stored text cannot be had, so the stream still closes.
          if (!filled) return ev;
          return std::make_shared<const ChatTurnEvent>(
              ChatTurnEvent{ev->turn_id, ev->seq, ev->type, std::move(*filled), true});
        };
      }
      // The result is dropped: the response is under way, and a client that was cut off comes back
      // with its last number.
      streamTurnEventsToSSEAfterSeq(ctx, sse, sub, after, fill);
      return {.committed = true, .status = base::Ok()};
    }
  }
  streamTurnEventsToSSEAfterSeq(ctx, sse, sub, from_seq);
  return {.committed = true, .status = base::Ok()};
}

// Memory is asked first and the durable log only if the turn is not there. The checks that need a
// plain error answer come before the stream writer is made.
void TurnRouteHandler::HandleTurnStream(http::ResponseWriter& w, http::Request& r) {
  const std::string chat_id = r.PathValue("id");
  const std::string turn_id = r.PathValue("turn_id");
  if (chat_id.empty() || turn_id.empty()) {
    return writeError(w, 400, "chat_id and turn_id are required");
  }
  if (!chatAllowed(w, r, chat_id)) return;
  if (!acceptsEventStream(r)) return writeError(w, 400, kNeedEventStream);
  auto from = parseFromSeqWithLastEventID(r);
  if (!from) return writeError(w, 400, kBadFromSeq);
  auto sse = NewSSEWriter(w);
  if (!sse) return writeError(w, 500, "streaming not supported");
  // Setting the headers does not commit the response; the branches below still answer with an
  // error status as long as no event was written.
  sse->SetHeaders();
  enableKeepAlive(w);

  // Without a turn registry each turn counts as not found, which leads to the durable log.
  auto sub = o_.turns ? o_.turns->Attach(chat_id, turn_id, *from)
                      : base::Result<ChatTurnSubscription>(base::Fail(ErrChatTurnNotFound));
  if (!sub) {
    if (!isTurnGone(sub.error())) return writeError(w, 500, "failed to attach stream");
    auto handled = replayDurableTurnStream(r.context, *sse, chat_id, turn_id, *from);
    if (!handled) {
      if (isTurnGone(handled.error()) || base::Is(handled.error(), api::ErrNotFound)) {
        return writeError(w, 404, "turn not found for chat");
      }
      return writeError(w, 500, "failed to replay turn stream");
    }
    // No durable stores to ask, so a turn that is not in memory is unknown.
    if (!*handled) return writeError(w, 404, "turn not found for chat");
    return;
  }
  ChatTurnSubscription subscription = std::move(*sub);
  if (auto held = o_.turns->GetTurn(turn_id); held && held->Status() != kChatTurnRunning &&
                                              *from >= subscription.replay_until_seq &&
                                              subscription.replay_until_seq > 0) {
    // Nothing above the reader's number, and the turn has ended: it still
    // learns how, rather than get an empty answer to reconnect to for ever.
    auto last = o_.turns->Attach(chat_id, turn_id, subscription.replay_until_seq - 1);
    // With an end of 12 and a reader at 12 or beyond, attaching after 11 yields event 12 again. It
    // is sent if it closes the turn; otherwise the normal path below goes on with the first
    // subscription.
    if (last && !last->replay.empty() && isClosingTurnEventType(last->replay.back()->type)) {
      const ChatTurnEventPtr& ev = last->replay.back();
      if (auto st = sse->WriteTurnEvent(ev->turn_id, ev->seq, ev->type, ev->data); !st) {
        logger_.Error("turn stream failed after response commit",
                      {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                       log::Err(st.error())});
      }
      // Two subscriptions are open at this point, and both have to be given back.
      last->Detach();
      subscription.Detach();
      return;
    }
    if (last) last->Detach();
  }
  StreamOutcome out;
  {
    // The block ends the guard before the code below may use `w` for an error answer.
    CutOffOnDrop cut(w, subscription.on_drop);
    out = streamAttachedTurnEventsToSSE(r.context, *sse, chat_id, *from, subscription);
    subscription.Detach();
  }
  if (out.status) return;
  if (out.committed) {
    logger_.Error("turn stream failed after response commit",
                  {log::String("chat_id", chat_id), log::String("turn_id", turn_id),
                   log::Err(out.status.error())});
    return;
  }
  if (base::Is(out.status.error(), ErrChatTurnReplayGap)) {
    return writeError(w, 409, "turn replay gap");
  }
  writeError(w, 500, "failed to stream turn events");
}

// The stored row is asked first and the turns in memory answer when there is no active row, or no
// runtime store at all.
void TurnRouteHandler::HandleActiveTurn(http::ResponseWriter& w, http::Request& r) {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeError(w, 400, "chat_id is required");
  if (!chatAllowed(w, r, chat_id)) return;
  if (!o_.store) return writeError(w, 500, "store unavailable");
  if (auto meta = o_.store->GetChatMeta(r.context, chat_id); !meta) {
    // Only a missing chat is "not found"; a failing store is not the
    // client's fault.
    if (base::Is(meta.error(), api::ErrNotFound)) {
      return writeError(w, 404, "chat not found");
    }
    return writeError(w, 500, meta.error().message());
  }
  if (o_.runtime_turns) {
    // The stored lookup is by account as well as chat, so it needs to know who is asking.
    RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
    if (!identity) return writeError(w, 401, "authentication required");
    auto ws = workspaceIDForCancelTurn(r.context, chat_id, nullptr);
    if (!ws) return writeError(w, 500, ws.error().message());
    auto stored = o_.runtime_turns->GetActiveByChat(r.context, {.account_id = identity->account_id,
                                                                .workspace_id = *ws,
                                                                .root_chat_id = chat_id,
                                                                .chat_id = chat_id});
    if (stored) {
      auto info = chatTurnActiveInfoFromRuntimeTurn(&*stored);
      if (!info) return writeError(w, 500, info.error().message());
      return writeJSON(w, 200, ChatTurnActiveInfoToJSON(*info));
    }
    // Only "not found" falls through to memory. Another store error is reported, since answering
    // "no active turn" would hide it.
    if (!base::Is(stored.error(), api::ErrNotFound)) {
      return writeError(w, 500, stored.error().message());
    }
  }
  ChatTurnActiveInfo info = o_.turns ? o_.turns->GetActiveTurn(chat_id) : ChatTurnActiveInfo{};
  writeJSON(w, 200, ChatTurnActiveInfoToJSON(info));
}

// Attaches to the hub, then sends in a fixed order: pending permissions, a notice of a replay gap,
// the replayed events, and live events until the client or the hub ends it.
void TurnRouteHandler::HandleWorkspaceEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeError(w, 400, "workspace_id is required");
  if (o_.authorizer) {
    base::Status st = o_.authorizer->AuthorizeWorkspace(r.context, workspace_id);
    if (writeWorkspaceAuthorizationError(w, st, "workspace not found")) return;
  }
  if (!o_.store) return writeError(w, 500, "store unavailable");
  // The stored rows answer whether the workspace exists; its projects'
  // folders need not be looked at for a stream.
  auto* stored = o_.workspace_stored;
  auto ws = stored ? stored->GetWorkspaceStoredProjection(r.context, workspace_id)
                   : o_.store->GetWorkspace(r.context, workspace_id);
  if (!ws) {
    if (base::Is(ws.error(), api::ErrNotFound)) {
      return writeError(w, 404, "workspace not found");
    }
    return writeError(w, 500, ws.error().message());
  }
  if (!acceptsEventStream(r)) return writeError(w, 400, kNeedEventStream);
  auto from = parseFromSeqWithLastEventID(r);
  if (!from) return writeError(w, 400, kBadFromSeq);
  const std::string epoch = base::Trimmed(r.Query("stream_epoch"));
  const std::string surface_id = base::Trimmed(r.Query("surface_id"));
  const std::string client_kind = base::Trimmed(r.Query("client_kind"));
  // The user comes from the request's own identity, not from a query parameter like the surface
  // id, so a surface bound to another user leads to the 403 below.
  const std::string user_id = ActorFromContext(r.context).first.user_id;
  auto sse = NewSSEWriter(w);
  if (!sse) return writeError(w, 500, "streaming not supported");
  sse->SetHeaders();
  enableKeepAlive(w);
  if (!o_.hub) return writeError(w, 500, "failed to attach workspace stream");

  auto sub =
      o_.hub->Attach(workspace_id, *from, epoch,
                     {{.surface_id = surface_id, .actor_id = user_id, .client_kind = client_kind}});
  if (!sub) {
    if (base::Is(sub.error(), ErrWorkspaceSurfaceActorMismatch)) {
      return writeError(w, 403, "surface is bound to a different user");
    }
    return writeError(w, 500, "failed to attach workspace stream");
  }
  std::shared_ptr<WorkspaceEventSubscription> subscription = *sub;
  // Holds its own reference and runs on each return below. It is declared before `cut`, so it is
  // destroyed after it.
  base::ScopeExit detach([subscription] { subscription->Detach(); });
  CutOffOnDrop cut(w, subscription->on_drop);  // disarmed before the detach

  // A failed snapshot is logged and the stream goes on; the events that follow do not depend on
  // it.
  if (o_.pending_permission_snapshot) {
    if (auto st = o_.pending_permission_snapshot(r.context, *sse, workspace_id,
                                                 subscription->stream_epoch);
        !st) {
      logger_.Warn("workspace pending permission snapshot failed",
                   {log::String("workspace_id", workspace_id), log::Err(st.error())});
    }
  }
  // Told before the replay, so the client knows that events are missing before it applies the ones
  // that follow.
  if (subscription->replay_gap) {
    if (!sse->WriteWorkspaceReplayGap(workspace_id, subscription->replay_until_seq,
                                      subscription->stream_epoch, *subscription->replay_gap)) {
      return;
    }
  }
  for (const auto& ev : subscription->replay) {
    if (!sse->WriteWorkspaceEvent(*ev)) return;
  }
  // Without a live channel the replay is the whole answer.
  if (!subscription->events) return;
  for (;;) {
    auto ev = subscription->events->Receive(r.context);
    if (!ev) return;  // the client left, or the hub dropped a subscriber that fell behind
    if (!sse->WriteWorkspaceEvent(**ev)) return;
  }
}

}  // namespace velmora::api
