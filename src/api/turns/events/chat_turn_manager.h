// ChatTurnManager: the in-memory registry of running and recently finished
// turns.
//
// It keeps one running turn per chat, numbers each turn's events from 1,
// holds a bounded replay ring of them and fans every event out to the turn's
// live subscribers (the turn stream, the message queue's watcher). It knows
// nothing of the database; the durable turn, events and messages are written
// beside it by their own code.
//
//   auto turns = std::make_shared<ChatTurnManager>(ChatTurnManagerOptions{.on_event = hook});
//   VM_ASSIGN_OR_RETURN(auto turn, turns->StartTurn(chat, ws, "acp", "claude-acp", ctx));
//   turns->PublishEventRaw(turn->id, "token", R"({"text":"hi"})");
//   VM_ASSIGN_OR_RETURN(ChatTurnSubscription sub, turns->Attach(chat, turn->id, last_seen));
//   for (auto& ev : sub.replay) write(ev);                 // seq > last_seen, in order
//   while (auto ev = sub.events->Receive(ctx)) write(*ev); // seq > sub.replay_until_seq
//   sub.Detach();
//
// Replay ring: `replay_buffer_size` events (2000 by default). When it is full
// the oldest event that is not critical ("error", "cancelled",
// "tool_request", "message_complete", "permission_request",
// "permission_resolved") makes room; critical events are never evicted, so a
// ring full of them grows by critical events only.
//
// Fan-out never waits: each subscriber is a base::Channel bounded by the
// configured size, which grows only as events wait in it (an idle subscriber
// costs a few hundred bytes, not the bound). A subscriber whose channel is
// full is removed and its channel closed (and its drop hook run); its reader
// reattaches with its last sequence number. A reader asleep on its channel
// is woken after the mutex is released, through its ChatTurnWaker, which a
// turn stream points at a sink that sends the event itself. Event data is
// encoded once and shared by the ring, every subscriber and the hook.
//
// Eviction: a finished turn stays attachable for its replay until
// `terminal_replay_grace` (60 s) after the later of its terminal transition
// and MarkPersistenceComplete, and is evicted then whoever is attached. A
// reader still on it (its channel closed at the end, or attached after it)
// is not cut off: a slow one that reads goes on until it has sent all it
// holds, keeping only the events not yet sent, and one whose socket takes
// nothing is ended by the server's write stall, as any response is.
//
// Thread-safety: thread-safe. Locks: the manager's reader-writer lock may be
// held while a turn's mutex is taken, never the other way round. The event
// hook runs on the publisher's thread with no lock held.
//
// Sequencing: numbering, ring insertion and fan-out happen under one hold of
// the turn mutex, so subscribers see increasing numbers. A durable event
// takes its number before its append (ReserveEventSequence) and is published
// under it afterwards (PublishReservedEvent, or ReleaseEventSequence when the
// append failed); events published meanwhile wait behind the reservation, so
// reserved events go out in reservation order and a committed event is never
// "not above" a live one that overtook it. A terminal transition does not
// wait for them: events still waiting then reach the ring, not the closed
// subscribers.
//
//   VM_ASSIGN_OR_RETURN(auto r, turns->ReserveEventSequence(turn_id));
//   auto stored = durable.AppendDurableEvent(ctx, {..., .turn_seq = r.seq, ...});
//   if (!stored) { turns->ReleaseEventSequence(r); return Fail(stored.error()); }
//   turns->PublishReservedEvent(r, "error", stored->event.payload);
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/made_once.h"
#include "base/once_hook.h"
#include "base/time_text.h"
#include "base/wake_fanout.h"

namespace velmora::api {

inline const base::Error ErrChatTurnNotFound = base::Error::New("chat turn not found");
inline const base::Error ErrChatTurnChatMismatch =
    base::Error::New("chat turn does not match chat id");
inline const base::Error ErrChatTurnEventInvalid = base::Error::New("chat turn event invalid");
// The turn has ended and its closing event (if it has one) is out: nothing
// may follow it on the stream.
inline const base::Error ErrChatTurnEnded = base::Error::New("chat turn has ended");

// The reason a turn fails when its runtime state could not be stored.
inline constexpr const char* kRuntimeStatePersistenceFailed = "runtime state persistence failed";
// The payload of a turn's own live "error": {"message": message, "code": "TURN_ERROR"}.
std::string TurnErrorPayload(const std::string& message);
// The message queue matches this text to tell "busy" from a failure.
inline const base::Error ErrChatAlreadyHasActiveTurn =
    base::Error::New("chat already has an active turn");

// "running", then exactly one of "completed", "cancelled" or "error".
using ChatTurnStatus = std::string;
inline constexpr const char* kChatTurnRunning = "running";
inline constexpr const char* kChatTurnCompleted = "completed";
inline constexpr const char* kChatTurnCancelled = "cancelled";
inline constexpr const char* kChatTurnError = "error";

// What the frame cache of an event holds: the whole frame, or only its
// head when the payload stands apart (written from the event itself).
using ChatTurnMadeFrame = MadeStreamFrame;
using ChatTurnEventFrameCache = base::MadeOnce<base::Result<ChatTurnMadeFrame>>;

// An event's turn stream frame as the pieces it is written in, in order:
// joined, the bytes SSEWriter::FormatTurnEvent makes. Views into the event,
// valid while it is held.
struct ChatTurnFrame {
  std::array<std::string_view, 3> pieces{};
  size_t count = 0;
  size_t size = 0;  // of all the pieces
  std::span<const std::string_view> Pieces() const { return {pieces.data(), count}; }
};

// One event of a turn. Immutable once published; shared by pointer.
struct ChatTurnEvent {
  std::string turn_id;
  int64_t seq = 0;
  std::string type;
  std::string data;  // the payload as JSON text; empty when none
  // `data` is compact JSON this server wrote itself (base::DumpJSON, or the
  // same bytes), so its frame takes it as it is instead of checking it.
  bool encoded = false;

  // The event's turn stream frame (SSEWriter::FormatTurnEvent), made by the
  // first stream that sends it and shared by all the others, so fifty
  // followers of a turn cost one encoding, not fifty. A large payload that
  // is compact JSON already is not copied into it: the frame is a head, the
  // payload and a tail, so the replay ring holds a long answer's text once.
  base::Result<ChatTurnFrame> StreamFrame() const;
  // Makes the frame now, `turn_id_json` the turn's id as a JSON string
  // (quoted once for all its events), unless it is made already; what the
  // cache then holds.
  const base::Result<ChatTurnMadeFrame>& MakeStreamFrame(std::string_view turn_id_json) const;

  ChatTurnEventFrameCache frame;
};
using ChatTurnEventPtr = std::shared_ptr<const ChatTurnEvent>;
using ChatTurnEventChannel = base::Channel<ChatTurnEventPtr>;

// {"turn_id","seq","type","data"}, "data" raw and omitted when empty.
std::string MarshalChatTurnEvent(const ChatTurnEvent& event);

// True for the event types the replay ring never evicts.
bool IsCriticalChatTurnEventType(std::string_view type);

// The replay ring: a double-ended queue, so that the usual eviction (the
// oldest event, at the front) costs nothing however large the ring is.
using ChatTurnRing = std::deque<ChatTurnEventPtr>;

// Inserts `event` into `ring` (kept in sequence order) under the eviction
// rule above. A limit below 1 keeps only the new event.
void appendWithEviction(ChatTurnRing& ring, size_t limit, ChatTurnEventPtr event);

// The answer of the active-turn questions.
struct ChatTurnActiveInfo {
  bool active = false;
  std::string turn_id;
  ChatTurnStatus status;
  int64_t last_seq = 0;
  std::optional<base::TimePoint> started_at;  // absent: the zero time
  std::string provider_type;
  std::string provider_name;
};

// {"active","turn_id","status","last_seq","started_at","provider_type",
// "provider_name"}: empty texts and a zero last_seq omitted, started_at
// always written ("0001-01-01T00:00:00Z" when absent).
nlohmann::ordered_json ChatTurnActiveInfoToJSON(const ChatTurnActiveInfo& info);

// A number taken for a durable event of a turn before its append.
struct ChatTurnSequenceReservation {
  std::string turn_id;
  int64_t seq = 0;
};

// One running turn in the diagnostics.
struct ChatTurnDiagnosticsEntry {
  std::string turn_id;
  std::string chat_id;
  std::string workspace_id;
  std::string provider_type;
  std::string provider_name;
  ChatTurnStatus status;
  base::TimePoint started_at;
  int64_t last_seq = 0;
  int subscriber_count = 0;
};

struct ChatTurnDiagnostics {
  int running_turns = 0;
  int subscribers = 0;
  std::vector<ChatTurnDiagnosticsEntry> entries;  // in no particular order
};

class SteeringTranscriptOwner;  // the agent turn's steering code owns it

// What wakes a subscriber for an event queued while it sleeps: its
// channel's receiver, or, once the stream set one, a sink that sends the
// waiting events on the stream's socket itself (turn_live_sink.h).
class ChatTurnWaker final : public base::Wakeable {
 public:
  explicit ChatTurnWaker(std::shared_ptr<ChatTurnEventChannel> channel)
      : channel_(std::move(channel)) {}
  void SetDirect(std::shared_ptr<base::Wakeable> direct) {
    std::lock_guard l(mu_);
    direct_ = std::move(direct);
  }
  void Wake() override {
    std::shared_ptr<base::Wakeable> direct;
    {
      std::lock_guard l(mu_);
      direct = direct_;
    }
    if (direct) {
      direct->Wake();
    } else {
      channel_->Wake();
    }
  }

 private:
  std::shared_ptr<ChatTurnEventChannel> channel_;
  std::mutex mu_;
  std::shared_ptr<base::Wakeable> direct_;
};

class ChatTurn {
 public:
  const std::string id;  // "turn_" + UUID
  const std::string chat_id;
  const std::string workspace_id;  // may be empty
  const std::string provider_type;
  const std::string provider_name;
  const base::TimePoint started_at;  // UTC
  // When the turn came into being on this server's monotonic clock: a turn's
  // duration is measured from here, not from the stored start, which keeps
  // whole seconds only.
  const std::chrono::steady_clock::time_point started_steady = std::chrono::steady_clock::now();

  ChatTurnStatus Status() const;
  int64_t LastSeq() const;
  std::optional<base::TimePoint> CompletedAt() const;
  // True once "message_complete" has its number: the turn's answer is out,
  // so it can only end completed (a cancel leaves it to its completer).
  bool CompletionTold() const;
  // True once the turn's ending is under way, told (CompletionTold) or a
  // failing "error" (ChatTurnManager::TellFailure): a cancel leaves the turn
  // to whoever is ending it.
  bool EndTold() const;
  // Waits until the turn's last save is done (its manager's
  // MarkPersistenceComplete), `ctx` ends or `max` passes; true when done. A
  // cancel tells "cancelled" before the run has stopped and saved what it
  // had, so a reader wanting the stored answer waits for this first.
  bool WaitPersistenceComplete(const base::Context& ctx, std::chrono::nanoseconds max) const;
  // active is true only while running.
  ChatTurnActiveInfo Info() const;

  // The context of the turn's task; cancelled exactly at the terminal
  // transition.
  const base::Context& RunContext() const { return run_ctx_; }

  // Done once MarkDone was called (the turn's task has finished).
  const base::Context& Done() const { return done_ctx_; }
  // Idempotent.
  void MarkDone();

  std::shared_ptr<SteeringTranscriptOwner> transcriptOwner() const;
  void setSteeringTranscript(std::shared_ptr<SteeringTranscriptOwner> owner);

  ChatTurn(std::string id, std::string chat_id, std::string workspace_id, std::string provider_type,
           std::string provider_name, base::TimePoint started_at, const base::Context& parent,
           std::chrono::nanoseconds grace);
  ChatTurn(const ChatTurn&) = delete;
  ChatTurn& operator=(const ChatTurn&) = delete;

 private:
  friend class ChatTurnManager;
  struct Subscriber {
    std::string id;
    std::shared_ptr<ChatTurnEventChannel> channel;
    std::shared_ptr<base::OnceHook> on_drop;
    std::shared_ptr<ChatTurnWaker> waker;
  };

  // The id as a JSON string, written once for the frames of every event.
  const std::string id_json_;
  base::Context run_ctx_;
  base::Context::CancelFunc cancel_;
  base::Context done_ctx_;
  base::Context::CancelFunc mark_done_;

  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<SteeringTranscriptOwner> steering_transcript_;
  ChatTurnStatus status_ = kChatTurnRunning;
  std::optional<base::TimePoint> completed_at_;
  int64_t seq_ = 0;
  ChatTurnRing buffer_;
  std::vector<Subscriber> subscribers_;
  // Numbers handed out, published or not; never below seq_.
  int64_t reserved_until_ = 0;
  // Events and reservations waiting for an earlier reservation, by number.
  struct PendingEvent {
    int64_t seq = 0;
    bool settled = false;    // published or released
    ChatTurnEventPtr event;  // none for a released reservation
    bool live = false;       // the hook sees it
  };
  std::deque<PendingEvent> pending_;
  std::function<void()> retention_timer_;  // stops the armed timer; empty when none
  std::chrono::nanoseconds retention_grace_;
  bool persistence_complete_ = false;
  mutable std::condition_variable persisted_;  // persistence_complete_ was set
  // Terminal, but the subscribers stay open until the closing event is out.
  bool closing_deferred_ = false;
  // The closing event ("cancelled", or "error" of a failed turn) has its
  // number: no event may follow it.
  bool sealed_ = false;
  // The reservation that sealed the turn while its append runs; 0 when none.
  int64_t seal_reservation_ = 0;
  // "message_complete" has its number: no other ending may follow it.
  bool completion_told_ = false;
  // The failing "error" is being written: only an "error" may follow. On a
  // cancelled turn: its "cancelled" was refused, and one "error" says so.
  bool failure_told_ = false;
  // The highest number recorded as one the turn may hand out.
  int64_t seq_ceiling_ = 0;
  // Held while a higher ceiling is recorded, never with mu_ held.
  std::mutex ceiling_mu_;
};

// The result of Attach. Copies share the one-shot Detach, which must run
// while the manager lives (stream handlers end before its cleanup step).
struct ChatTurnSubscription {
  std::string subscription_id;  // "sub_" + UUID
  std::string turn_id;
  int64_t replay_until_seq = 0;  // the turn's last sequence at attach time
  std::vector<ChatTurnEventPtr> replay;
  std::shared_ptr<ChatTurnEventChannel> events;
  // Run once when the manager drops this subscriber for falling behind
  // (after closing its channel), never on Detach; the stream handler arms
  // it to cut its connection off and disarms it before it returns.
  std::shared_ptr<base::OnceHook> on_drop = std::make_shared<base::OnceHook>();
  // Wakes the reader when an event is queued while it sleeps.
  std::shared_ptr<ChatTurnWaker> waker;

  // Removes this subscriber and closes its channel, at most once however
  // often it is called; nothing for a finished turn's subscription.
  void Detach();

 private:
  friend class ChatTurnManager;
  std::shared_ptr<std::once_flag> detach_once_ = std::make_shared<std::once_flag>();
  std::function<void()> detach_fn_;
};

// Runs `fn` once after `delay` unless the returned function is called first;
// that stop function must not wait for a running `fn`.
using ChatTurnAfterFunc =
    std::function<std::function<void()>(std::chrono::nanoseconds delay, std::function<void()> fn)>;

using ChatTurnEventHook =
    std::function<void(const std::shared_ptr<ChatTurn>&, const ChatTurnEventPtr&)>;

// Settings; a value below 1 or an absent function takes the default.
struct ChatTurnManagerOptions {
  int replay_buffer_size = 0;          // 2000
  int64_t subscriber_buffer_size = 0;  // 256
  // Where the subscriber channels are registered ("turn_subscriber").
  std::shared_ptr<StreamingBufferRegistry> streaming_buffers;
  std::chrono::nanoseconds terminal_replay_grace{0};  // 60 s
  std::function<base::TimePoint()> now;               // the system clock
  std::function<std::string()> new_turn_id;           // "turn_" + UUID
  ChatTurnEventHook on_event;                         // none
  ChatTurnAfterFunc after_func;                       // a timer thread of the manager's own
  // Records durably that a turn's numbers may reach `ceiling`; called
  // before a number above the last recorded one is handed out, for blocks
  // of `sequence_ceiling_step` numbers, so that a restart can number the
  // closing event of a turn it finds left running above every number a
  // reader saw. None: nothing recorded. A failure is logged and the block
  // taken anyway: a stream never stops for it.
  std::function<base::Status(const std::string& turn_id, int64_t ceiling)> record_sequence_ceiling;
  int64_t sequence_ceiling_step = 0;  // 1024
  // Runs on the thread that ends a turn, just before the turn leaves
  // "running" and frees its chat; none by default. A test seam: a delay here
  // shows whether anything a client waits on goes out before the chat is
  // free.
  std::function<void(const ChatTurn&)> before_release;
};

class ChatTurnManager {
 public:
  // Holds back the reader wakes of the events this thread publishes through
  // the manager until Release (or the end of the scope), so that events
  // published back to back wake each sleeping reader once, not once each.
  // The events themselves are queued for their readers at once; only the
  // wake waits. For a publisher working through messages that are already
  // waiting: release before anything that may block, and before sleeping.
  //
  //   ChatTurnManager::WakeHold hold(*turns);
  //   while (auto m = queue.TryReceive()) publish(*m);  // readers not woken yet
  //   hold.Release();                                   // each woken once
  //
  // One thread only; holds nest (the inner one releases its own).
  class WakeHold {
   public:
    explicit WakeHold(ChatTurnManager& manager);
    ~WakeHold();
    WakeHold(const WakeHold&) = delete;
    WakeHold& operator=(const WakeHold&) = delete;
    // Wakes every reader held so far; the hold goes on for what follows.
    void Release();

   private:
    friend class ChatTurnManager;
    ChatTurnManager& manager_;
    WakeHold* outer_;
    std::vector<std::shared_ptr<base::Wakeable>> held_;
  };

  explicit ChatTurnManager(ChatTurnManagerOptions options = {});
  // Stops the eviction timers; does not cancel turns (Close does).
  ~ChatTurnManager();
  ChatTurnManager(const ChatTurnManager&) = delete;
  ChatTurnManager& operator=(const ChatTurnManager&) = delete;

  int ReplayBufferSize() const;

  // A new running turn whose run context derives from `parent`. Fails with
  // "chat_id is required" for an empty chat id and ErrChatAlreadyHasActiveTurn
  // while the chat's current turn runs.
  base::Result<std::shared_ptr<ChatTurn>> StartTurn(const std::string& chat_id,
                                                    const std::string& workspace_id,
                                                    const std::string& provider_type,
                                                    const std::string& provider_name,
                                                    const base::Context& parent = {});

  // Any held turn, running or finished; null when none.
  std::shared_ptr<ChatTurn> GetTurn(const std::string& turn_id) const;
  // The chat's current turn's info while it runs, else the zero value.
  ChatTurnActiveInfo GetActiveTurn(const std::string& chat_id) const;

  // The replay of events above `after` and, while the turn runs, a live
  // channel that receives every later event exactly once. A finished turn's
  // subscription has an already-closed channel.
  base::Result<ChatTurnSubscription> Attach(const std::string& chat_id, const std::string& turn_id,
                                            int64_t after);

  // A live event with the next sequence number; the hook sees it. The
  // payload is JSON-encoded once. Nothing follows a "cancelled" event, and
  // once the turn has ended only its closing event ("cancelled" of a
  // cancelled turn, "error" of a failed one, "message_complete" of a
  // completed one that has not told it) is still taken, once (a failed
  // turn's closing step may tell several errors); anything
  // else fails with ErrChatTurnEnded, so the event that says why a turn ended
  // is the last its stream holds. The same holds for PublishCommittedEvent
  // and reservations that name their type (one without a type is refused
  // only once the closing event has its number).
  base::Result<ChatTurnEventPtr> PublishEvent(const std::string& turn_id, const std::string& type,
                                              const nlohmann::ordered_json& payload);
  // The same with a payload that is already JSON text (empty: no data).
  base::Result<ChatTurnEventPtr> PublishEventRaw(const std::string& turn_id,
                                                 const std::string& type, std::string data);
  // PublishEventRaw for data this server encoded itself, as base::DumpJSON
  // writes it (compact, escaped, valid): its frame is made without checking
  // it again. Never for bytes from outside, which could break the frame.
  base::Result<ChatTurnEventPtr> PublishEventEncoded(const std::string& turn_id,
                                                     const std::string& type, std::string data);
  // An event the durable log numbered already: a sequence not above the
  // turn's last is a duplicate and ignored (returned, no error); a higher one
  // becomes the last (gaps allowed). The hook does not see it.
  base::Result<ChatTurnEventPtr> PublishCommittedEvent(const std::string& turn_id, int64_t seq,
                                                       const std::string& type, std::string data);

  // The next number of the turn, held for a durable event until it is
  // published or released; later events wait behind it. With a `type`, an
  // ended turn refuses with ErrChatTurnEnded what may not follow its end.
  base::Result<ChatTurnSequenceReservation> ReserveEventSequence(const std::string& turn_id,
                                                                 std::string_view type = {});
  // The committed event under its reserved number (no hook). Fails with
  // ErrChatTurnEventInvalid for an empty type or a reservation that is not
  // outstanding.
  base::Result<ChatTurnEventPtr> PublishReservedEvent(const ChatTurnSequenceReservation& r,
                                                      const std::string& type, std::string data);
  // Gives the number up (the append failed); it stays unused.
  base::Status ReleaseEventSequence(const ChatTurnSequenceReservation& r);

  // running -> "cancelled"; false when the turn had finished already or its
  // completion was told (it is about to complete). When
  // the turn changed and `before_close` is given, it runs after the move and
  // before the live subscribers' channels close, so the event that says why
  // the turn ended (published from it) still reaches them; attaching
  // meanwhile still subscribes.
  base::Result<bool> CancelTurn(const std::string& turn_id, const std::string& reason,
                                const std::function<void()>& before_close = {});
  base::Status CompleteTurn(const std::string& turn_id);
  // running -> "completed" together with the event that says so: `closing`
  // (which publishes the turn's "message_complete") runs after the move, so
  // the chat is free before any reader learns that the turn has ended, and
  // before the live subscribers' channels close, so the event still reaches
  // them; the run context ends after both, or, with `end_run`, is handed
  // there for the caller to end once it holds no lock of its own (what that
  // end sets off must not wait on them). `closing` runs once in every case:
  // on a turn that had ended already (its event then reaches the ring only)
  // and on one not held (ErrChatTurnNotFound).
  base::Status CompleteTurn(const std::string& turn_id, const std::function<void()>& closing,
                            base::Context::CancelFunc* end_run = nullptr);
  // running -> "error" together with the event that says why, as
  // CompleteTurn above does with "message_complete": `closing` publishes the
  // turn's "error" once the chat is free. A turn whose completion was told
  // ends "completed" and takes no error.
  base::Status FailTurn(const std::string& turn_id, const std::function<void()>& closing,
                        base::Context::CancelFunc* end_run = nullptr);
  // The failing "error" of a running turn is about to be written: from now
  // on no cancel and no completion ends the turn, which fails with it.
  // ErrChatTurnEnded when the turn has ended or told its completion,
  // ErrChatTurnNotFound when not held.
  base::Status TellFailure(const std::string& turn_id);
  // The event that ended the turn could not be stored: running -> "error"
  // whatever ending was told (a completion that was not stored was never
  // told), then `closing` and the rest as FailTurn above. Called from the
  // closing step of a cancel whose "cancelled" was refused, the turn stays
  // cancelled and `closing` may publish one "error" in its place.
  base::Status FailUnsavedTurn(const std::string& turn_id, const std::function<void()>& closing,
                               base::Context::CancelFunc* end_run = nullptr);
  // Publishes {"message","code":"TURN_ERROR"} first when `message` is not
  // empty, then running -> "error"; a turn whose completion was told takes
  // no error and ends "completed".
  base::Status FailTurn(const std::string& turn_id, const std::string& message);
  // The turn's messages are stored; may arm eviction.
  base::Status MarkPersistenceComplete(const std::string& turn_id);

  // Shutdown: every held turn still running becomes "cancelled" (no event),
  // or "completed" when its completion was told.
  void Close();

  ChatTurnDiagnostics DiagnosticsSnapshot() const;

 private:
  class TimerThread;

  base::Result<std::shared_ptr<ChatTurn>> getTurnForChat(const std::string& chat_id,
                                                         const std::string& turn_id,
                                                         size_t* capacity) const;
  base::Result<ChatTurnEventPtr> publishTurnEvent(const std::string& turn_id, int64_t seq,
                                                  const std::string& type, std::string data,
                                                  bool live, bool encoded = false);
  // Events queued for subscribers under a turn's mutex, whose readers are
  // woken once it is released (deliver).
  struct Delivery {
    // Given to at least one subscriber: nearly always one, held without an
    // allocation.
    ChatTurnEventPtr first;
    std::vector<ChatTurnEventPtr> more;
    std::vector<std::shared_ptr<base::Wakeable>> woken;    // per event, its sleeping readers
    std::vector<std::shared_ptr<base::OnceHook>> dropped;  // of subscribers that fell behind
  };
  // Under the turn's mutex: numbers, stores and queues one event for every
  // subscriber, noting it in `out`.
  ChatTurnEventPtr publishLocked(ChatTurn& turn, int64_t seq, const std::string& type,
                                 std::string data, bool encoded, Delivery& out);
  // Under the turn's mutex: publishes the settled events at the head of the
  // pending queue; returns the live ones for the hook.
  std::vector<ChatTurnEventPtr> drainPendingLocked(ChatTurn& turn, Delivery& out);
  // Publishes `ev`, made under the turn's next number (or the one it was
  // reserved), as publishLocked does.
  void publishMadeLocked(ChatTurn& turn, const ChatTurnEventPtr& ev, Delivery& out);
  // With no lock held: encodes each event's stream frame once, before any
  // reader is woken to send it, then wakes the readers.
  void deliver(const ChatTurn& turn, Delivery& d);
  // Under the turn's mutex: the ceiling to record before the next number is
  // handed out, or 0 when it is covered already.
  int64_t ceilingNeededLocked(const ChatTurn& turn) const;
  // Without the turn's mutex: records a ceiling of at least `want`.
  void raiseCeiling(ChatTurn& turn, int64_t want);
  base::Status settleReservation(const ChatTurnSequenceReservation& r, const std::string* type,
                                 std::string data, ChatTurnEventPtr* out);
  // `keep_subscribers`: the caller closes them with closeSubscribers. A turn
  // whose completion was told ends "completed" whatever `status` says, or,
  // with `keep_if_told`, is left running for its completer. With
  // `cancel_run`, the run context's cancel is handed to the caller instead
  // of being called.
  bool markTerminal(const std::shared_ptr<ChatTurn>& turn, const char* status,
                    bool keep_subscribers = false, bool keep_if_told = false,
                    base::Context::CancelFunc* cancel_run = nullptr);
  // The two ends above: the move to `status`, then `closing`, then the
  // readers' channels close and the run context ends.
  base::Status endTurnWith(const std::string& turn_id, const char* status,
                           const std::function<void()>& closing,
                           base::Context::CancelFunc* end_run);
  void closeSubscribers(const std::shared_ptr<ChatTurn>& turn);
  // Under the turn's mutex: closes the live subscribers' channels, keeping
  // them as readers of the ended turn.
  static void endSubscribersLocked(ChatTurn& turn);
  void scheduleTerminalEvictionLocked(ChatTurn& turn);
  void evictTerminalTurn(const std::string& turn_id);
  void detach(const std::shared_ptr<ChatTurn>& turn, const std::string& subscription_id);

  mutable std::shared_mutex mu_;  // guards the maps, subscriber size and registry
  std::map<std::string, std::shared_ptr<ChatTurn>> turns_by_id_;
  std::map<std::string, std::string> active_by_chat_;
  size_t replay_buffer_size_;
  size_t subscriber_buffer_size_;
  std::chrono::nanoseconds terminal_replay_grace_;
  std::function<base::TimePoint()> now_;
  std::function<std::string()> new_turn_id_;
  ChatTurnEventHook on_event_;
  std::function<base::Status(const std::string&, int64_t)> record_sequence_ceiling_;
  int64_t sequence_ceiling_step_;
  std::function<void(const ChatTurn&)> before_release_;
  const std::shared_ptr<StreamingBufferRegistry> streaming_buffers_;
  std::unique_ptr<TimerThread> timers_;  // only when no after_func was given
  ChatTurnAfterFunc after_func_;
  // Wakes a turn's stream readers in parallel, so with many of them the last
  // does not wait for all the others to be woken first.
  base::WakeFanOut wake_;
};

}  // namespace velmora::api
