/*
 * Delivers a user's extra prompt, or a set of review comments, into a turn that is already
 * running, at most once per idempotency key. HandleSteerTurn checks the request, finds or creates
 * a durable command for the key and compares it with the request. An accepted command goes to
 * runAttempt, which claims it, checks the live turn and sends the text to the runner; a command in
 * another status goes to replay, which sends nothing and reports what is stored. Settled outcomes
 * leave through answer, which also settles the comments before it writes the response.
 */
#include "api/turns/steer_routes.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/turns/review_comments_handler.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "persistence/runtime_command_repository.h"
#include "persistence/runtime_turn_repository.h"
#include "runnerproto/steering.h"

namespace velmora::api {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxSteeringIDBytes = 256;
constexpr const char* kInvalidSteeringRequest = "invalid steering request";
constexpr const char* kSteeringFieldsRequired =
    "steering requires a prompt, process_id and idempotency_key";
// Two conflicts are told apart: this text is for a key the command store itself reports as taken,
// the next one for a command that was found but holds different request data.
constexpr const char* kKeyOfAnotherCommand = "idempotency key belongs to another command";
constexpr const char* kKeyOfAnotherRequest =
    "idempotency key belongs to a different steering request";
constexpr const char* kDurableSteeringUnavailable = "durable steering is unavailable";

// Members absent from the body stay empty. The decoder accepts that, and the handler then refuses
// the empty required ones.
struct SteerTurnRequest {
  std::string prompt;
  std::string process_id;
  std::string idempotency_key;
  std::vector<std::string> review_comment_ids;
};

// Exactly one JSON object of the known members, each of its type.
std::optional<SteerTurnRequest> decodeSteerTurnRequest(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  SteerTurnRequest req;
  for (const auto& [key, v] : j->items()) {
    if (key == "prompt" || key == "process_id" || key == "idempotency_key") {
      if (!v.is_string()) return std::nullopt;
      std::string& dst = key == "prompt"       ? req.prompt
                         : key == "process_id" ? req.process_id
                                               : req.idempotency_key;
      dst = v.get<std::string>();
    } else if (key == "review_comment_ids") {
      // A null list counts as absent and gives a plain steering request. A null in one of the
      // string members is refused instead.
      if (v.is_null()) continue;
      if (!v.is_array()) return std::nullopt;
      for (const auto& id : v) {
        if (!id.is_string()) return std::nullopt;
        req.review_comment_ids.push_back(id.get<std::string>());
      }
    } else {
      return std::nullopt;
    }
  }
  return req;
}

// Not blank, at most 256 bytes, no surrounding white space.
bool validSteeringID(const std::string& s) {
  // The comparison with the trimmed text also refuses strings of white space alone. " p1" trims to
  // "p1", differs from the input and is refused too.
  return !s.empty() && s.size() <= kMaxSteeringIDBytes && base::Trimmed(s) == s;
}

// A value of another type reads as absent, so a damaged record leads to a failed comparison later
// and not to an exception.
std::optional<std::string> optString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Only JSON integers count: 3 is read, 3.0 is a floating-point value and reads as absent.
std::optional<int64_t> optInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The members of a stored comment record that a retry is judged and
// formatted by.
ReviewComment reviewCommentFromJSON(const nlohmann::json& j) {
  // Absent required members become empty strings. They cause no error here; a record without a
  // status, for instance, fails the "queued" check of the caller.
  ReviewComment c;
  c.id = optString(j, "id").value_or("");
  c.workspace_id = optString(j, "workspace_id").value_or("");
  c.user_id = optString(j, "user_id").value_or("");
  c.project_id = optString(j, "project_id");
  c.scope_kind = optString(j, "scope_kind").value_or("");
  c.chat_id = optString(j, "chat_id");
  c.artifact_id = optString(j, "artifact_id");
  c.delivery_chat_id = optString(j, "delivery_chat_id");
  c.source_kind = optString(j, "source_kind").value_or("");
  c.path = optString(j, "path");
  c.side = optString(j, "side");
  c.start_line = optInt(j, "start_line");
  c.end_line = optInt(j, "end_line");
  c.excerpt = optString(j, "excerpt");
  c.quote_message_id = optString(j, "quote_message_id");
  c.quote_part_index = optInt(j, "quote_part_index");
  c.quote_text = optString(j, "quote_text");
  c.artifact_field_path = optString(j, "artifact_field_path");
  c.body = optString(j, "body").value_or("");
  c.author_type = optString(j, "author_type").value_or("");
  c.status = optString(j, "status").value_or("");
  c.send_idempotency_key = optString(j, "send_idempotency_key");
  return c;
}

// A comment may steer into this chat only from its own thread and project.
bool commentBelongs(const ReviewComment& c, const std::string& chat_id,
                    const std::optional<std::string>& project_id) {
  // A comment with no project, or an empty one, fits any session. One with a project needs a
  // session of that same project, so a session without a project refuses it.
  if (c.project_id && !c.project_id->empty() && (!project_id || *project_id != *c.project_id)) {
    return false;
  }
  // A delivery chat, when set, must be this chat whatever the scope.
  if (c.delivery_chat_id && *c.delivery_chat_id != chat_id) return false;
  // A comment of scope "chat" also needs its own chat_id to match, so a matching delivery chat
  // alone is not enough.
  if (c.scope_kind == "chat") return c.chat_id && *c.chat_id == chat_id;
  // Other scopes have no chat of their own to compare, so without a delivery chat they belong
  // nowhere.
  return c.delivery_chat_id && *c.delivery_chat_id == chat_id;
}

SteeringActor steeringActor(const actordomain::Actor& a) {
  return {.account_id = a.account_id,
          .user_id = a.user_id,
          .server_installation_id = a.server_installation_id,
          .auth_mode = a.auth_mode};
}

// Used on receipts from the runner and on stored results alike. Anything outside these three is
// treated as no usable outcome.
bool knownOutcome(std::string_view o) {
  return o == runnerproto::kSteerOutcomeInjected || o == runnerproto::kSteerOutcomeNotConsumed ||
         o == runnerproto::kSteerOutcomeUncertain;
}

// Takes the response by value, so the attempt's base response stays unchanged for later use.
SteerTurnResponse withOutcome(SteerTurnResponse r, std::string outcome, std::string reason) {
  r.outcome = std::move(outcome);
  r.reason = std::move(reason);
  return r;
}

}  // namespace

// One request's attempt as its steps share it.
struct SteerTurnHandler::Attempt {
  // Detached from the client's cancellation and bounded by request_timeout; set once the request
  // has passed its checks.
  base::Context ctx;
  actordomain::Actor actor;
  std::string chat_id;
  std::string turn_id;
  std::string workspace_id;
  std::optional<std::string> project_id;
  std::string session_id;
  SteerTurnRequest req;
  // Starts as the request's prompt. With review comments it is replaced by their formatted text,
  // and the prompt is not sent.
  std::string text;  // the steering text
  bool with_comments = false;
  std::vector<ReviewComment> comments;
  ReviewCommentSteeringStore* comment_store = nullptr;
  RuntimeCommandHandle command;
  // Holds the identifiers only; outcomes are filled in on copies of it.
  SteerTurnResponse base;
};

SteerTurnHandler::SteerTurnHandler(SteerTurnHandlerOptions options)
    : o_(std::move(options)), logger_(o_.logger ? *o_.logger : log::Default()) {}

// The returned handler shares ownership of this object, so it stays alive as long as the route
// does. This needs an object already held by a shared_ptr; otherwise shared_from_this throws.
http::Handler SteerTurnHandler::Handler() {
  return [self = shared_from_this()](http::ResponseWriter& w, http::Request& r) {
    self->HandleSteerTurn(w, r);
  };
}

// Nothing is stored until the request has passed its checks. After that the stored command
// decides: a request whose data differs from it is answered with 409, and its status chooses
// between a delivery and a replay.
void SteerTurnHandler::HandleSteerTurn(http::ResponseWriter& w, http::Request& r) {
  Attempt a;
  a.chat_id = r.PathValue("id");
  a.turn_id = r.PathValue("turn_id");
  if (a.chat_id.empty() || a.turn_id.empty()) {
    return writeError(w, 400, "chat_id and turn_id are required");
  }
  auto [actor, actor_err] = ActorFromContext(r.context);
  // actor_err tests true on success, as the err members of the transcript owner's results do
  // further down.
  if (!actor_err) return writeError(w, 401, "authentication required");
  a.actor = actor;
  // Access is checked before the body, so a caller without access gets the authorization answer
  // even for a malformed request.
  if (writeWorkspaceAuthorizationError(w, o_.authorizer->AuthorizeChat(r.context, a.chat_id),
                                       "chat not found")) {
    return;
  }
  if (r.body_over_limit) return writeError(w, 400, kInvalidSteeringRequest);
  auto req = decodeSteerTurnRequest(r.body);
  if (!req) return writeError(w, 400, kInvalidSteeringRequest);
  // The prompt is required even when review comments will replace it. Trimming serves only the
  // blank check; the text is sent with its white space, and the size limit counts all of its
  // bytes.
  if (base::Trimmed(req->prompt).empty() ||
      req->prompt.size() > runnerproto::kMaxSteeringPromptBytes ||
      !validSteeringID(req->process_id) || !validSteeringID(req->idempotency_key)) {
    return writeError(w, 400, kSteeringFieldsRequired);
  }
  a.req = std::move(*req);
  a.text = a.req.prompt;

  // A client that goes away does not stop the attempt.
  auto [ctx, cancel] = base::Context::WithTimeout(r.context.WithoutCancel(), o_.request_timeout);
  a.ctx = ctx;
  auto meta = o_.store->GetChatMeta(ctx, a.chat_id);
  if (!meta) return writeError(w, 404, "chat not found");
  auto session = o_.store->GetSession(ctx, meta->session_id);
  if (!session) return writeError(w, 500, "thread session unavailable");
  a.workspace_id = session->workspace_id;
  a.project_id = session->workspace_project_id;
  a.session_id = session->id;
  // The command is looked up and created under the root chat. The chat itself stands in unless the
  // stored turn belongs to this chat and names another root.
  std::string root_chat = a.chat_id;
  if (persistence::RuntimeTurnRepository* turns = o_.runtime_turns) {
    auto rt = turns->GetByID(ctx, a.turn_id);
    if (rt && rt->chat_id == a.chat_id && !rt->root_chat_id.empty()) root_chat = rt->root_chat_id;
  }
  // The normalised list is what gets counted, stored and later compared with the stored one, so a
  // retry must pass through the same normalisation.
  std::vector<std::string> ids = normalizeReviewCommentIDs(a.req.review_comment_ids);
  a.comment_store = o_.review_comments;

  std::optional<RuntimeCommandHandle> found;
  // Tests the list as sent, not the normalised one. A list that normalises to nothing is therefore
  // refused and not taken for a plain prompt.
  if (!a.req.review_comment_ids.empty()) {
    a.with_comments = true;
    if (ids.empty() || ids.size() > kMaxSteeringReviewComments) {
      return writeError(w, 400, "select between 1 and 100 comments");
    }
    if (!a.comment_store) return writeError(w, 503, "durable comment delivery unavailable");
    // An earlier command is looked for before the comments are read. On a retry they may have
    // changed since the first attempt, and reading them now could refuse a request that was
    // already delivered.
    auto cmd = a.comment_store->FindReviewCommentSteeringCommand(
        ctx, steeringActor(actor), a.workspace_id, root_chat, a.chat_id, a.req.idempotency_key);
    if (!cmd) {
      if (base::Is(cmd.error(), persistence::ErrRuntimeCommandIdempotencyConflict)) {
        return writeError(w, 409, kKeyOfAnotherCommand);
      }
      return writeError(w, 503, kDurableSteeringUnavailable);
    }
    if (*cmd) {
      found = RuntimeCommandHandle{.command_id = (*cmd)->command_id,
                                   .status = (*cmd)->status,
                                   .workspace_id = (*cmd)->workspace_id,
                                   .root_chat_id = (*cmd)->root_chat_id,
                                   .chat_id = (*cmd)->chat_id,
                                   .result = (*cmd)->result,
                                   .payload = (*cmd)->payload};
    } else {
      for (const std::string& id : ids) {
        auto c = o_.store->GetReviewComment(ctx, a.workspace_id, id);
        // A comment of another user gets the same answer as one that does not exist.
        if (!c || c->user_id != actor.user_id) {
          return writeError(w, 404, "review comment not found");
        }
        if (!commentBelongs(*c, a.chat_id, a.project_id)) {
          return writeError(w, 400, "review comment belongs to another thread or project");
        }
        a.comments.push_back(std::move(*c));
      }
      a.text = formatReviewCommentPrompt(a.comments);
      // The earlier size check covered only the prompt. The formatted comments are a new text and
      // need their own.
      if (a.text.size() > runnerproto::kMaxSteeringPromptBytes) {
        return writeError(w, 400, "review comments exceed the steering message limit");
      }
    }
  }

  // The ordered JSON type keeps members in insertion order, so equal requests give equal text. The
  // plain path below compares that text as a whole, which makes the order and the member names
  // part of the stored format.
  ojson payload = {{"turn_id", a.turn_id},
                   {"process_id", a.req.process_id},
                   {"prompt_sha256", base::Sha256Hex(a.text)}};
  if (a.with_comments) {
    payload["review_comment_ids"] = ids;
    payload["comment_user_id"] = actor.user_id;
    // Empty when an earlier command was found. The payload built here is then neither stored nor
    // compared, so the absent records do no harm.
    if (!a.comments.empty()) {
      ojson records = ojson::array();
      for (const ReviewComment& c : a.comments) records.push_back(c);
      payload["review_comments"] = std::move(records);
    }
  }
  std::string payload_json = base::DumpJSON(payload);

  if (!found) {
    if (!o_.commands) return writeError(w, 503, kDurableSteeringUnavailable);
    // This may return an existing command for the same key; the payload comparison and the status
    // check below deal with that case.
    auto created = o_.commands->createScopedRuntimeTurnCommand(
        ctx, a.workspace_id, root_chat, a.chat_id,
        {.actor = actor,
         .command_type = runtimecommands::kCommandTypeTurnSteer,
         .idempotency_key = a.req.idempotency_key,
         .payload = payload_json});
    if (!created) {
      if (base::Is(created.error(), persistence::ErrRuntimeCommandIdempotencyConflict)) {
        return writeError(w, 409, kKeyOfAnotherCommand);
      }
      return writeError(w, 503, kDurableSteeringUnavailable);
    }
    // A successful result can still hold no command, which must be ruled out before the double
    // dereference.
    if (!*created) return writeError(w, 503, kDurableSteeringUnavailable);
    found = std::move(**created);
  }
  a.command = std::move(*found);

  if (a.with_comments) {
    // The stored records are the attempt's snapshot: a retry is judged and
    // formatted against them, not against the comments as they are now.
    auto stored = base::ParseJSON(a.command.payload);
    // The key stays bound to its turn, process and user. Changing one of them under the same key
    // is a different request.
    bool same = stored && stored->is_object() && optString(*stored, "turn_id") == a.turn_id &&
                optString(*stored, "process_id") == a.req.process_id &&
                optString(*stored, "comment_user_id") == actor.user_id;
    std::vector<std::string> stored_ids;
    const nlohmann::json* records = nullptr;
    if (same) {
      auto it = stored->find("review_comment_ids");
      same = it != stored->end() && it->is_array();
      for (const auto& id : same ? *it : nlohmann::json::array()) {
        // An id that is not a string is skipped, which leaves the list shorter than the requested
        // one and fails the comparison below.
        if (id.is_string()) stored_ids.push_back(id.get<std::string>());
      }
      auto rc = stored->find("review_comments");
      // Points into the parsed payload, which lives until the end of this block.
      if (rc != stored->end() && rc->is_array()) records = &*rc;
      // The lists must agree in order as well as content, and there must be one record per id,
      // because the loop below reads both by the same index.
      same = same && stored_ids == ids && records && records->size() == ids.size();
    }
    if (!same) return writeError(w, 409, kKeyOfAnotherRequest);
    a.comments.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
      ReviewComment c =
          (*records)[i].is_object() ? reviewCommentFromJSON((*records)[i]) : ReviewComment{};
      // A first attempt passes through here too: this is where its comments are checked for being
      // queued, as the loading loop does not do it. A record that is not an object becomes an
      // empty comment and fails on its status.
      if (c.id != ids[i] || c.user_id != actor.user_id || c.status != "queued" ||
          !commentBelongs(c, a.chat_id, a.project_id)) {
        return writeError(w, 409, "review comment is no longer waiting to be sent");
      }
      a.comments.push_back(std::move(c));
    }
    a.text = formatReviewCommentPrompt(a.comments);
  } else if (a.command.payload != payload_json) {
    // The payload holds the turn, the process and the hash of the prompt, so the same key with one
    // changed word in the prompt ends here.
    return writeError(w, 409, kKeyOfAnotherRequest);
  }

  // The idempotency key doubles as the attempt id that the runner has to echo in its receipt.
  a.base = SteerTurnResponse{.chat_id = a.chat_id,
                             .turn_id = a.turn_id,
                             .process_id = a.req.process_id,
                             .attempt_id = a.req.idempotency_key,
                             .runtime_command_id = a.command.command_id};
  // Accepted means that no attempt has claimed the command yet, so a retry that finds it in this
  // state may still deliver.
  if (a.command.status == runtimecommands::kCommandStatusAccepted) return runAttempt(w, a);
  replay(w, a);
}

// Moves an accepted command through claimed and running to an outcome. The order is what prevents
// a second delivery: the command leaves accepted before anything is sent, so a later request with
// the same key goes to replay.
void SteerTurnHandler::runAttempt(http::ResponseWriter& w, Attempt& a) {
  // When the claim fails, another request may be delivering under the same key, so the answer is
  // uncertain and nothing is stored or settled.
  if (!o_.commands->transitionRuntimeCommand(a.ctx, &a.command,
                                             runtimecommands::kCommandStatusClaimed,
                                             "steering claimed", a.actor, std::nullopt)) {
    return writeJSON(
        w, 200, steerTurnResponseJSON(withOutcome(a.base, "uncertain", "attempt_already_claimed")));
  }
  if (!o_.commands->transitionRuntimeCommand(
          a.ctx, &a.command, runtimecommands::kCommandStatusRunning,
          "steering delivery in progress", a.actor, std::nullopt)) {
    return writeJSON(
        w, 200,
        steerTurnResponseJSON(withOutcome(a.base, "uncertain", "attempt_persistence_failed")));
  }

  // Both are captured by reference in settle. The owner must be set before claimed becomes true,
  // as settle then calls through it.
  std::shared_ptr<DurableSteeringTranscriptOwner> owner;
  bool claimed = false;
  // Every end from here is an outcome, stored before it is answered.
  auto settle = [&](SteerTurnResponse resp, std::string outcome, std::string reason) {
    resp.outcome = std::move(outcome);
    resp.reason = std::move(reason);
    // Until the transcript owner has taken the claim, the command is completed directly.
    // Afterwards the outcome must go through the owner.
    if (!claimed) {
      resp = persistSteeringOutcome(a.ctx, &a.command, a.actor, std::move(resp));
      return answer(w, a, std::move(resp));
    }
    // Starts from a fresh context, so an attempt that used up its request timeout while delivering
    // can still be settled.
    auto [sctx, scancel] =
        base::Context::WithTimeout(base::Context::Background(), o_.settlement_timeout);
    auto res = owner->Submit(sctx, {.actor = a.actor, .command = a.command, .response = resp});
    scancel();
    if (!res.err) {
      // The outcome may or may not have been stored, so the response drops the message and claims
      // nothing. An uncertain outcome also keeps answer from settling the comments.
      resp.outcome = "uncertain";
      resp.reason = "transcript_settlement_unconfirmed";
      resp.message.reset();
      if (resp.steering) resp.steering->phase = "uncertain";
      return answer(w, a, std::move(resp));
    }
    answer(w, a, std::move(res.response));
  };

  SteerTurnResponse resp = a.base;
  if (a.with_comments) {
    if (!a.comment_store) {
      return settle(resp, "not_consumed", "durable_comment_delivery_unavailable");
    }
    // Comments are claimed before the turn is looked at. A later "not_consumed" therefore has to
    // pass through settle, so that answer can settle them as not injected.
    if (!a.comment_store->ClaimReviewCommentDelivery(a.ctx, a.workspace_id, a.req.idempotency_key,
                                                     a.comments)) {
      return settle(resp, "not_consumed", "comments_changed_or_already_submitted");
    }
  }
  std::shared_ptr<ChatTurn> turn = o_.turns->GetTurn(a.turn_id);
  ChatTurnActiveInfo active = o_.turns->GetActiveTurn(a.chat_id);
  // The turn must be known, belong to this chat and still be its active one. It can end between
  // the request and this point, and only the "acp" provider type can be steered.
  if (!turn || turn->chat_id != a.chat_id || !active.active || active.turn_id != a.turn_id ||
      turn->provider_type != "acp") {
    return settle(resp, "not_consumed", "active_turn_changed");
  }
  // The session state comes from the provider, the steering from its port.
  const auto& steering = o_.steering;
  if (!steering || !o_.exec_provider) {
    return settle(resp, "not_consumed", "steering_unavailable");
  }
  // The cast yields null for a transcript owner that cannot record steering durably, which ends
  // the attempt before anything is sent.
  owner = std::dynamic_pointer_cast<DurableSteeringTranscriptOwner>(turn->transcriptOwner());
  if (!owner || !o_.steering_transcript) {
    return settle(resp, "not_consumed", "durable_steering_unavailable");
  }
  TurnSessionScope scope{.workspace_project_id = a.project_id.value_or(""),
                         .session_id = a.session_id};
  // Without a resolver a failed result takes its place, so both cases end in the same check below.
  auto target = o_.resolve_target ? o_.resolve_target(a.ctx, a.actor.account_id, a.workspace_id,
                                                      a.chat_id, &scope)
                                  : base::Result<execprovider::ExecutionTarget>(
                                        base::Fail(base::Error::New("no runner target resolver")));
  if (!target) return settle(resp, "not_consumed", "execution_target_unavailable");
  auto state = o_.exec_provider->GetACPSessionState(a.ctx, *target, a.chat_id);
  if (!state) return settle(resp, "not_consumed", "session_state_unavailable");
  // The runner's own view must name the same turn and process. If the client asked for process p1
  // and the session now reports p2, the text is not sent.
  if (!state->active || !state->steering || !state->steering->available ||
      state->steering->turn_id != a.turn_id || state->steering->process_id != a.req.process_id) {
    return settle(resp, "not_consumed", "steering_target_unavailable");
  }

  // The claim has to come before the send, so that the transcript owner knows of the attempt
  // whatever happens to the delivery. If it fails, nothing has been sent and "not_consumed" is
  // still a definite answer.
  auto claim = owner->Submit(
      a.ctx,
      {.actor = a.actor, .command = a.command, .response = resp, .prompt = a.text, .claim = true});
  if (!claim.err) return settle(resp, "not_consumed", "steering_claim_failed");
  claimed = true;
  // The owner's version of the response replaces the local one, and the final settlement builds on
  // it.
  resp = claim.response;

  runnerproto::TurnSteerRequest sreq{.chat_id = a.chat_id,
                                     .turn_id = a.turn_id,
                                     .process_id = a.req.process_id,
                                     .attempt_id = a.req.idempotency_key,
                                     .prompt = a.text};
  execprovider::TurnSteerResult got = steering->SteerTurn(a.ctx, *target, sreq);
  const runnerproto::TurnSteerReceipt& rc = got.receipt;
  // A receipt counts only when the call succeeded, all four ids match the request and the outcome
  // is a known one. A receipt for another attempt must not settle this one.
  if (got.status && rc.chat_id == sreq.chat_id && rc.turn_id == sreq.turn_id &&
      rc.process_id == sreq.process_id && rc.attempt_id == sreq.attempt_id &&
      knownOutcome(rc.outcome)) {
    if (rc.outcome == runnerproto::kSteerOutcomeInjected) {
      // The message id is derived from the command: command "42" gives "msg_steer_42". The time is
      // cut to whole seconds, so 12:00:05.9 becomes 12:00:05.
      resp.message = Message{
          .id = "msg_steer_" + a.command.command_id,
          .turn_id = a.turn_id,
          .role = "user",
          .content = a.text,
          .provider_type = turn->provider_type,
          .provider_name = turn->provider_name,
          .created_at =
              Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))};
    }
    return settle(resp, rc.outcome, rc.reason);
  }
  // The text may have reached the runner although no matching receipt came back, so neither
  // "injected" nor "not_consumed" can be claimed.
  settle(resp, "uncertain", "delivery_unconfirmed");
}

SteerTurnResponse SteerTurnHandler::persistSteeringOutcome(const base::Context& ctx,
                                                           RuntimeCommandHandle* command,
                                                           const actordomain::Actor& actor,
                                                           SteerTurnResponse answer) const {
  // Cancellation of the attempt does not carry over: the write gets its own persist_timeout.
  auto [pctx, cancel] = base::Context::WithTimeout(ctx.WithoutCancel(), o_.persist_timeout);
  auto st = o_.commands->transitionRuntimeCommand(
      pctx, command, runtimecommands::kCommandStatusCompleted, "steering settled", actor,
      encodeSteerTurnResponse(answer));
  cancel();
  if (!st) {
    logger_.Warn("failed to persist steering outcome",
                 {log::String("chat_id", answer.chat_id), log::String("turn_id", answer.turn_id),
                  log::String("command_id", command->command_id), log::Err(st.error())});
    // A definite answer must not be given when it could not be stored, because a retry would find
    // no completed command to confirm it. The message goes as well, since it stands for a
    // confirmed delivery.
    answer.outcome = "uncertain";
    answer.reason = "receipt_persistence_failed";
    answer.message.reset();
  }
  return answer;
}

// Settles the claimed comments first and responds afterwards, so a 200 with a definite outcome
// means that their status was saved. Uncertain outcomes skip this step, as it is not known whether
// the comments were delivered.
void SteerTurnHandler::answer(http::ResponseWriter& w, Attempt& a, SteerTurnResponse resp) {
  if (a.with_comments && resp.outcome != runnerproto::kSteerOutcomeUncertain) {
    if (!a.comment_store) return writeError(w, 503, "durable comment delivery unavailable");
    ReviewCommentsSentRecord record{.delivery_chat_id = a.chat_id,
                                    .sent_turn_id = a.turn_id,
                                    .sent_runtime_command_id = resp.runtime_command_id,
                                    .send_idempotency_key = a.req.idempotency_key};
    auto retained = a.comment_store->SettleReviewCommentDelivery(
        a.ctx, a.workspace_id, a.comments, record,
        resp.outcome == runnerproto::kSteerOutcomeInjected);
    if (!retained) {
      // The outcome itself is already stored, so the same request lands in replay, which comes
      // back here and tries the settlement again without a second delivery.
      return writeError(w, 503,
                        "steering was received but comment status could not be saved; retry the "
                        "same request");
    }
    resp.retained_review_comment_ids = std::move(*retained);
  }
  writeJSON(w, 200, steerTurnResponseJSON(resp));
}

// Answers for a command that is past accepted. It sends nothing to the runner, so repeating a
// request cannot inject the text twice.
void SteerTurnHandler::replay(http::ResponseWriter& w, Attempt& a) {
  if (a.command.status == runtimecommands::kCommandStatusCompleted) {
    auto stored = decodeSteerTurnResponse(a.command.result);
    // The stored result must decode and carry the ids of this request; otherwise it is passed over
    // and the answer below is given.
    if (stored && stored->chat_id == a.base.chat_id && stored->turn_id == a.base.turn_id &&
        stored->process_id == a.base.process_id && stored->attempt_id == a.base.attempt_id &&
        knownOutcome(stored->outcome)) {
      // The settlement is re-run: it changes nothing already settled.
      return answer(w, a, std::move(*stored));
    }
  }
  // Reached while the command is unfinished or its result is unusable. Comments are left
  // untouched, since the other attempt may still settle them.
  writeJSON(
      w, 200,
      steerTurnResponseJSON(withOutcome(a.base, "uncertain", "attempt_pending_or_unconfirmed")));
}

}  // namespace velmora::api
