/*
 * Stores a turn's steering attempts and keeps the live assistant message in step with what was
 * stored. A request thread calls Submit, which wraps its request in a queued job and blocks on a
 * condition variable; the turn's task runs the job, where handle() decides whether the claim or
 * settlement is allowed and commit() writes it through the port. An open claim sits in pending_
 * until its settlement removes it. The mutex guards the hand-over flags, the post counter and
 * done_; pending_, closing_ and last_seq_ go unlocked because they belong to the turn's task, so
 * finish() has to run there too.
 */
#include "api/turns/steering_transcript.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time_text.h"
#include "persistence/runtime_event_repository.h"
#include "state/runtimestate/runtime_event_storage_adapter.h"

namespace velmora::api {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::chrono::seconds kDefaultSettleWait{30};
// Limits one store write. A settlement whose first write fails is written a second time, so it can
// hold the turn's task for about twice this long.
constexpr std::chrono::seconds kSteeringWriteTimeout{5};

// A member that is absent, null or of another type reads as an empty string, so such a member does
// not make decoding fail.
std::string stringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ojson steeringEventDataJSON(const SteeringEventData& e) {
  return ojson{{"type", e.type},
               {"id", e.id},
               {"content", e.content},
               {"createdAt", e.created_at},
               {"phase", e.phase}};
}

// Any other outcome, an empty one included, counts as uncertain.
std::string steeringPhaseForOutcome(std::string_view outcome) {
  if (outcome == "injected") return "delivered";
  if (outcome == "not_consumed") return "not_consumed";
  return "uncertain";
}

ojson steerTurnResponseJSON(const SteerTurnResponse& r) {
  ojson j = ojson::object();
  j["chat_id"] = r.chat_id;
  j["turn_id"] = r.turn_id;
  j["process_id"] = r.process_id;
  j["attempt_id"] = r.attempt_id;
  j["outcome"] = r.outcome;
  if (!r.reason.empty()) j["reason"] = r.reason;
  j["runtime_command_id"] = r.runtime_command_id;
  if (r.steering) j["steering"] = steeringEventDataJSON(*r.steering);
  if (r.message) j["message"] = *r.message;
  if (!r.retained_review_comment_ids.empty()) {
    j["retained_review_comment_ids"] = r.retained_review_comment_ids;
  }
  return j;
}

std::string encodeSteerTurnResponse(const SteerTurnResponse& r) {
  return base::DumpJSON(steerTurnResponseJSON(r));
}

base::Result<SteerTurnResponse> decodeSteerTurnResponse(std::string_view text) {
  VM_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  if (!j.is_object()) return base::Fail(base::Error::New("steering answer is not an object"));
  SteerTurnResponse r;
  r.chat_id = stringMember(j, "chat_id");
  r.turn_id = stringMember(j, "turn_id");
  r.process_id = stringMember(j, "process_id");
  r.attempt_id = stringMember(j, "attempt_id");
  r.outcome = stringMember(j, "outcome");
  r.reason = stringMember(j, "reason");
  r.runtime_command_id = stringMember(j, "runtime_command_id");
  if (auto s = j.find("steering"); s != j.end() && s->is_object()) {
    SteeringEventData e{.type = stringMember(*s, "type"),
                        .id = stringMember(*s, "id"),
                        .content = stringMember(*s, "content"),
                        .phase = stringMember(*s, "phase")};
    // A createdAt that is not an integer is ignored and the entry keeps its default time.
    if (auto c = s->find("createdAt"); c != s->end() && c->is_number_integer()) {
      e.created_at = c->get<int64_t>();
    }
    r.steering = std::move(e);
  }
  if (auto m = j.find("message"); m != j.end() && m->is_object()) {
    // Just these members are read back; others of Message, such as parts and interrupted, keep
    // their defaults.
    r.message = Message{.id = stringMember(*m, "id"),
                        .turn_id = stringMember(*m, "turn_id"),
                        .role = stringMember(*m, "role"),
                        .content = stringMember(*m, "content"),
                        .provider_type = stringMember(*m, "provider_type"),
                        .provider_name = stringMember(*m, "provider_name"),
                        .created_at = ParseStoredTime(stringMember(*m, "created_at"))};
  }
  if (auto ids = j.find("retained_review_comment_ids"); ids != j.end() && ids->is_array()) {
    for (const auto& id : *ids) {
      if (id.is_string()) r.retained_review_comment_ids.push_back(id.get<std::string>());
    }
  }
  return r;
}

// One submitted request as its submitter and the turn's task share it,
// guarded by the owner's mutex.
struct DurableSteeringTranscriptOwner::Slot {
  // Set by the turn's task before it runs the request; from then on the submitter may no longer
  // give up.
  bool taken = false;
  // Set by a submitter that gave up. Each flag is set under the mutex after a check of the other,
  // so at most one of the two is ever true.
  bool abandoned = false;
  std::optional<SteeringTranscriptResult> result;
};

DurableSteeringTranscriptOwner::DurableSteeringTranscriptOwner(
    SteeringTranscriptOwnerOptions options)
    : o_(std::move(options)),
      logger_(o_.logger ? *o_.logger : log::Default()),
      requests_(std::make_shared<TurnSteering>(16)) {
  if (o_.settle_wait <= std::chrono::nanoseconds::zero()) o_.settle_wait = kDefaultSettleWait;
}

base::TimePoint DurableSteeringTranscriptOwner::now() const {
  return o_.now ? o_.now() : std::chrono::system_clock::now();
}

SteeringTranscriptResult DurableSteeringTranscriptOwner::Submit(const base::Context& ctx,
                                                                SteeringTranscriptRequest request) {
  // Copied before the request moves into the job, so that every failure below can still return the
  // caller's own answer.
  SteerTurnResponse own = request.response;
  {
    std::lock_guard l(mu_);
    if (done_) return {own, base::Fail(ErrSteeringTranscriptOwnerClosed)};
  }
  auto slot = std::make_shared<Slot>();
  // The owner holds the queue and the queue holds the job, so a strong pointer in the job would be
  // a cycle that keeps an undrained owner alive.
  std::weak_ptr<DurableSteeringTranscriptOwner> weak = weak_from_this();
  bool posted = requests_->Post([weak, slot, req = std::move(request)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu_);
      if (slot->abandoned) return;
      slot->taken = true;
    }
    self->cv_.notify_all();
    // Runs without the mutex, so other submitters can post or give up while the store is writing.
    SteeringTranscriptResult res = self->handle(std::move(req));
    {
      std::lock_guard l(self->mu_);
      slot->result = std::move(res);
    }
    self->cv_.notify_all();
  });
  if (!posted) return {own, base::Fail(ErrSteeringTranscriptOwnerClosed)};
  {
    // Counted after the post: once finish() sees the new number, the job is already in the queue
    // for it to take.
    std::lock_guard l(mu_);
    ++posted_;
  }
  cv_.notify_all();

  // Takes the mutex before notifying; otherwise the context could end between the wait's check and
  // its sleep, and the wake-up would be lost.
  auto wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return slot->taken || done_ || ctx.Done(); });
  if (!slot->taken) {
    // Never handed over: the turn's task skips it if it comes to it later.
    slot->abandoned = true;
    if (done_) return {own, base::Fail(ErrSteeringTranscriptOwnerClosed)};
    return {own, base::Fail(ctx.Err().error())};
  }
  // Handed over: the turn's task always answers, or finishes the owner.
  cv_.wait(l, [&] { return slot->result.has_value() || done_; });
  // Looked at before done_, so an answer that was ready when the owner closed still reaches its
  // submitter.
  if (slot->result) return std::move(*slot->result);
  return {own, base::Fail(ErrSteeringTranscriptOwnerClosed)};
}

void DurableSteeringTranscriptOwner::runPosted() {
  while (auto job = requests_->TryTake()) (*job)();
}

void DurableSteeringTranscriptOwner::finish() {
  // Set before the first drain: claims still in the queue are refused from here on, while
  // settlements go through.
  closing_ = true;
  // One deadline for the whole loop, so further posts do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + o_.settle_wait;
  bool expired = false;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard l(mu_);
      // Read before the drain so that no post is missed. If seen is 3 and a request arrives while
      // jobs run, posted_ becomes 4 and the wait below returns at once for another round.
      seen = posted_;
    }
    runPosted();
    // With no claim open there is nothing to wait for, and the turn ends without delay.
    if (pending_.empty()) break;
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [&] { return posted_ != seen; })) {
      expired = true;
      break;
    }
  }
  if (expired) {
    // The ids are copied first because handle() erases from pending_, which would invalidate an
    // iterator over it.
    std::vector<std::string> ids;
    for (const auto& [id, _] : pending_) ids.push_back(id);
    for (const std::string& id : ids) {
      SteeringTranscriptRequest claim = pending_.at(id);
      SteeringTranscriptRequest settle{.actor = claim.actor,
                                       .command = claim.command,
                                       .response = claim.response,
                                       .claim = false};
      settle.response.outcome = "uncertain";
      settle.response.reason = "steering_settlement_timeout";
      settle.response.message.reset();
      (void)handle(std::move(settle));  // nobody waits for this result
    }
  }
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // The turn holds this owner, so the owner's hold on the turn would keep
  // both (and the turn's replay ring) alive for good; its callbacks also
  // point into the turn task's frame, which ends now. No job runs after
  // this, so both go. The last reference to this owner may be the turn's:
  // keep it until the turn's side is gone.
  auto self = weak_from_this().lock();
  // Destroyed before self, which was declared earlier, so the owner outlives the release of its
  // turn.
  SteeringOwnerTurn released = std::exchange(o_.turn, {});
}

SteeringTranscriptResult DurableSteeringTranscriptOwner::handle(SteeringTranscriptRequest req) {
  SteerTurnResponse answer = req.response;
  const std::string& command_id = req.command.command_id;
  if (req.claim) {
    if (closing_) return {answer, base::Fail(ErrSteeringTranscriptOwnerClosed)};
    // This keeps pending_ at one entry or none; a second claim of the same command is refused as
    // well.
    if (!pending_.empty()) return {answer, base::Fail(ErrSteeringAttemptInProgress)};
    // The id follows from the command, so claim and settlement name the same part: command "c7"
    // gives "msg_steer_c7".
    answer.steering = SteeringEventData{.type = "steering",
                                        .id = "msg_steer_" + command_id,
                                        .content = req.prompt,
                                        .created_at = base::UnixMilli(now()),
                                        .phase = "sending"};
    // The claim becomes pending only once it is stored. A failed write therefore leaves no open
    // attempt, and the command can be claimed again.
    if (auto st = commit(req, nullptr, answer); !st) {
      answer.steering.reset();
      return {answer, st};
    }
    // The pending copy keeps the entry, from which the settlement later takes its id, text and
    // time.
    req.response = answer;
    pending_.emplace(command_id, std::move(req));
    return {answer, base::Ok()};
  }

  auto it = pending_.find(command_id);
  // Reached when the command was not claimed here, or when its attempt is already settled, for
  // instance by the timeout in finish().
  if (it == pending_.end()) return {answer, base::Fail(ErrSteeringTranscriptOwnerClosed)};
  SteeringEventData entry = *it->second.response.steering;
  entry.phase = steeringPhaseForOutcome(answer.outcome);
  answer.steering = entry;
  if (answer.message) {
    // The user message is dated by its claim, to the millisecond.
    answer.message->created_at = Time(base::FromUnixMilli(entry.created_at));
  }
  base::Status err = base::Ok();
  if (auto st = commit(req, &answer, answer); !st) {
    logger_.Warn("steering transcript settlement failed",
                 {log::String("turn_id", answer.turn_id), log::String("command_id", command_id),
                  log::Err(st.error())});
    // The outcome could not be recorded, so a second write stores the attempt as uncertain and
    // without its user message. If that succeeds the status is ok, and callers have to read the
    // outcome to notice the change.
    answer.outcome = "uncertain";
    answer.reason = "receipt_persistence_failed";
    answer.message.reset();
    answer.steering->phase = "uncertain";
    if (auto again = commit(req, &answer, answer); !again) {
      // Nothing stored: the live message at least shows the attempt unsure.
      if (o_.turn.accumulator) o_.turn.accumulator().UpsertSteering(*answer.steering);
      err = again;
    }
  }
  // Closed even when both writes failed; otherwise the attempt would block later claims and make
  // finish() wait for its full time.
  pending_.erase(command_id);
  return {answer, err};
}

// Writes the assistant message, the steering event and, for a settlement, the command's result in
// one port call. The live accumulator changes only after the store accepted them. settlement is
// null for a claim.
base::Status DurableSteeringTranscriptOwner::commit(const SteeringTranscriptRequest& req,
                                                    const SteerTurnResponse* settlement,
                                                    const SteerTurnResponse& answer) {
  const SteeringEventData& entry = *answer.steering;
  MessageAccumulator& acc = o_.turn.accumulator();
  std::vector<MessagePart> parts = acc.BuildParts();
  MessagePart part{.phase = entry.phase,
                   .type = "steering",
                   .id = entry.id,
                   .content = entry.content,
                   .created_at = entry.created_at};
  // A claim appends its part; a settlement replaces that part where it stands, so output that
  // followed the claim stays behind it.
  bool replaced = false;
  for (MessagePart& p : parts) {
    if (p.type == "steering" && p.id == entry.id) {
      p = part;
      replaced = true;
      break;
    }
  }
  if (!replaced) parts.push_back(part);
  VM_ASSIGN_OR_RETURN(std::string parts_json, MarshalMessageParts(parts));
  Message message = o_.turn.snapshot();
  message.parts = std::move(parts_json);

  SteeringTranscriptSettlement settled;
  if (settlement) {
    settled = {.outcome = settlement->outcome,
               .answer = encodeSteerTurnResponse(*settlement),
               .user_message = settlement->message};
  }
  // Built on the background context, so a submitter whose own context ends does not cut off a
  // write already under way.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), kSteeringWriteTimeout);
  const ChatTurn& turn = *o_.turn.turn;
  // The sequence goes past both counters. With LastSeq() at 7 the claim asks for 8; if the turn
  // still reports 7 at the settlement, last_seq_ of 8 makes it 9.
  auto stored = o_.port->StoreSteeringTranscript(
      ctx,
      SteeringActor{.account_id = req.actor.account_id,
                    .user_id = req.actor.user_id,
                    .server_installation_id = req.actor.server_installation_id,
                    .auth_mode = req.actor.auth_mode},
      SteeringCommandScope{.command_id = req.command.command_id,
                           .workspace_id = req.command.workspace_id,
                           .root_chat_id = req.command.root_chat_id,
                           .chat_id = req.command.chat_id},
      message,
      SteeringTranscriptEntry{.id = entry.id,
                              .phase = entry.phase,
                              .payload = base::DumpJSON(steeringEventDataJSON(entry))},
      settlement ? &settled : nullptr, std::max(turn.LastSeq(), last_seq_) + 1);
  cancel();
  // Returns before any in-memory state changes, so a second try starts from the same parts and
  // sequence.
  if (!stored) return base::Fail(stored.error());
  last_seq_ = stored->turn_seq;

  acc.UpsertSteering(entry);
  if (o_.turn.saved) o_.turn.saved();
  if (o_.turn.projector) {
    // A failed projection is just logged. The event is already stored, and returning an error
    // would make handle() settle the attempt again as uncertain.
    if (auto st = o_.turn.projector->Project(runtimestate::RuntimeEventFromStorage(*stored)); !st) {
      logger_.Warn("committed steering projection failed",
                   {log::String("turn_id", turn.id), log::Err(st.error())});
    }
  }
  return base::Ok();
}

std::shared_ptr<DurableSteeringTranscriptOwner> NewSteeringTranscriptOwner(
    SteeringTranscriptOwnerOptions options) {
  // commit() uses these four without checking them; saved and projector may be empty.
  if (!options.port || !options.turn.turn || !options.turn.accumulator || !options.turn.snapshot) {
    return nullptr;
  }
  return std::make_shared<DurableSteeringTranscriptOwner>(std::move(options));
}

// The port is captured as a plain pointer and has to outlive the factory and the owners it
// creates.
SteeringOwnerFactory steeringOwnerFactory(SteeringTranscriptPort* port,
                                          std::optional<log::Logger> logger) {
  if (!port) return {};
  return [port, logger](SteeringOwnerTurn turn) -> std::shared_ptr<SteeringTranscriptOwner> {
    return NewSteeringTranscriptOwner({.turn = std::move(turn), .port = port, .logger = logger});
  };
}

}  // namespace velmora::api
