#include "api/turns/review_comments_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "api/queue/workspace_queue_handler.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/store/legacy_activity_records.h"
#include "api/store/request_decoding.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

bool present(const std::optional<std::string>& s) { return s && !base::TrimSpace(*s).empty(); }

std::string reviewCommentPromptHeading(const ReviewComment& c) {
  if (present(c.path)) {
    std::string path = base::Trimmed(*c.path);
    if (c.start_line && c.end_line) {
      if (*c.start_line == *c.end_line) return fmt::format("{} (line {})", path, *c.start_line);
      return fmt::format("{} (lines {} to {})", path, *c.start_line, *c.end_line);
    }
    return path;
  }
  if (c.quote_text) return "Agent message quote";
  if (c.artifact_id) return "Artifact: " + base::Trimmed(*c.artifact_id);
  return "Review comment " + c.id;
}

// Store errors of the comment routes.
void writeReviewCommentStoreError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrNotFound)) return writeError(w, 404, "review comment not found");
  if (base::Is(err, ErrConstraintViolation)) return writeError(w, 400, "invalid review comment");
  writeError(w, 500, err.message());
}

// The caller's user id, or an answered 401 and empty.
std::string requireReviewCommentUserID(http::ResponseWriter& w, const base::Context& ctx) {
  std::string id = base::Trimmed(userIDFromContext(ctx));
  if (id.empty()) writeError(w, 401, "user identity required");
  return id;
}

std::optional<std::string> queryStringPtr(const http::Request& r, std::string_view name) {
  std::string v = base::Trimmed(r.Query(name));
  if (v.empty()) return std::nullopt;
  return v;
}

// The comment when it exists in the workspace and is the caller's; else
// answered (another user's comment is not found, never forbidden).
std::optional<ReviewComment> reviewCommentForUser(http::ResponseWriter& w, const base::Context& ctx,
                                                  Store& store, const std::string& workspace_id,
                                                  const std::string& comment_id,
                                                  const std::string& user_id) {
  auto c = store.GetReviewComment(ctx, workspace_id, comment_id);
  if (!c) {
    writeReviewCommentStoreError(w, c.error());
    return std::nullopt;
  }
  if (c->user_id != user_id) {
    writeError(w, 404, "review comment not found");
    return std::nullopt;
  }
  return std::move(*c);
}

nlohmann::ordered_json sendAnswerJSON(const SendReviewCommentsResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["comments"] = nlohmann::ordered_json::array();
  for (const ReviewComment& c : r.comments) j["comments"].push_back(c);
  if (!r.turn_id.empty()) j["turn_id"] = r.turn_id;
  if (!r.runtime_command_id.empty()) j["runtime_command_id"] = r.runtime_command_id;
  return j;
}

}  // namespace

std::vector<std::string> normalizeReviewCommentIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = base::Trimmed(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::string formatReviewCommentPrompt(const std::vector<ReviewComment>& comments) {
  if (comments.empty()) return "";
  std::string out = "Please address the following review comments:\n\n";
  for (const ReviewComment& c : comments) {
    out += "### " + reviewCommentPromptHeading(c) + "\n";
    if (present(c.artifact_field_path)) {
      out += "Field: " + base::Trimmed(*c.artifact_field_path) + "\n";
    }
    out += "\n";
    std::string context = present(c.quote_text) ? *c.quote_text
                          : present(c.excerpt)  ? *c.excerpt
                                                : std::string();
    if (!context.empty()) {
      out += "Context:\n";
      std::string trimmed = base::Trimmed(context);
      size_t start = 0;
      while (true) {
        size_t nl = trimmed.find('\n', start);
        std::string_view piece = std::string_view(trimmed).substr(
            start, nl == std::string::npos ? std::string::npos : nl - start);
        out += "> " + base::Trimmed(piece) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      out += "\n";
    }
    out += "Comment:\n" + base::Trimmed(c.body) + "\n\n";
  }
  return base::Trimmed(out) + "\n";
}

std::string reviewCommentSendIdempotencyKey(const std::string& workspace_id,
                                            const std::string& delivery_chat_id,
                                            const std::vector<std::string>& ids,
                                            const std::string& prompt) {
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::string data;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) data.push_back('\0');
    data += sorted[i];
  }
  data.push_back('\0');
  data += prompt;
  return "review-comments:" + workspace_id + ":" + delivery_chat_id + ":" + base::Sha256Hex(data);
}

std::string userIDFromContext(const base::Context& ctx) {
  RequestIdentityPtr id = RequestIdentityFromContext(ctx);
  return id ? id->user_id : std::string();
}

void writeSendError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrReviewCommentUnconfirmedSteering)) return writeError(w, 409, err.message());
  if (base::Is(err, ErrReviewCommentDeliveryChatRequired)) {
    return writeError(w, 400, "delivery_chat_id is required");
  }
  if (base::Is(err, ErrChatAlreadyHasActiveTurn)) {
    return writeError(w, 409, "delivery thread is active");
  }
  if (base::Is(err, ErrMissingRequestIdentity))
    return writeError(w, 401, "authentication required");
  if (base::Is(err, ErrNotFound)) return writeError(w, 404, "review comment not found");
  writeError(w, 500, err.message());
}

http::Handler ReviewCommentsHandler::Handler(
    void (ReviewCommentsHandler::*method)(http::ResponseWriter&, http::Request&)) {
  return [self = shared_from_this(), method](http::ResponseWriter& w, http::Request& r) {
    ((*self).*method)(w, r);
  };
}

void ReviewCommentsHandler::List(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  ReviewCommentListFilter filter{.user_id = user,
                                 .scope_kind = queryStringPtr(r, "scope_kind"),
                                 .chat_id = queryStringPtr(r, "chat_id"),
                                 .artifact_id = queryStringPtr(r, "artifact_id"),
                                 .workflow_instance_id = queryStringPtr(r, "workflow_instance_id"),
                                 .delivery_chat_id = queryStringPtr(r, "delivery_chat_id"),
                                 .status = queryStringPtr(r, "status"),
                                 .source_kind = queryStringPtr(r, "source_kind")};
  auto list = store_->ListReviewComments(r.context, ws, filter);
  if (!list) return writeReviewCommentStoreError(w, list.error());
  nlohmann::ordered_json j = {{"comments", nlohmann::ordered_json::array()}};
  for (const ReviewComment& c : *list) j["comments"].push_back(c);
  writeJSON(w, 200, j);
}

void ReviewCommentsHandler::Create(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  auto req = DecodeCreateReviewCommentRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  req->user_id = user;
  if (req->quote_turn_id) {
    // A live quote names the turn; its stored assistant message is quoted.
    if (req->scope_kind != "chat" || req->source_kind != "agent_message_quote" ||
        !present(req->chat_id) || req->quote_message_id) {
      return writeError(w, 400, "a live quote requires one source thread and turn");
    }
    auto chat = store_->GetChatMeta(r.context, *req->chat_id);
    auto session = chat ? store_->GetSession(r.context, chat->session_id)
                        : base::Result<Session>(base::Fail(chat.error()));
    if (!chat || !session || session->workspace_id != ws) {
      return writeError(w, 404, "source thread not found");
    }
    auto id = store_->GetAssistantMessageIDForTurn(r.context, *req->chat_id,
                                                   base::Trimmed(*req->quote_turn_id));
    if ((!id && base::Is(id.error(), ErrNotFound)) || (id && id->empty())) {
      return writeError(w, 409,
                        "The source response is still being saved or is no longer available. "
                        "Your draft is kept; try again shortly.");
    }
    if (!id) return writeReviewCommentStoreError(w, id.error());
    req->quote_message_id = *id;
  }
  auto created = store_->CreateReviewComment(r.context, ws, *req);
  if (!created) return writeReviewCommentStoreError(w, created.error());
  writeJSON(w, 201, *created);
}

void ReviewCommentsHandler::Update(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  auto c = reviewCommentForUser(w, r.context, *store_, ws, r.PathValue("commentId"), user);
  if (!c) return;
  auto req = DecodeUpdateReviewCommentRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  auto updated = store_->UpdateReviewComment(r.context, ws, c->id, *req);
  if (!updated) return writeReviewCommentStoreError(w, updated.error());
  writeJSON(w, 200, *updated);
}

void ReviewCommentsHandler::Dismiss(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  auto c = reviewCommentForUser(w, r.context, *store_, ws, r.PathValue("commentId"), user);
  if (!c) return;
  auto dismissed = store_->DismissReviewComment(r.context, ws, c->id);
  if (!dismissed) return writeReviewCommentStoreError(w, dismissed.error());
  writeJSON(w, 200, *dismissed);
}

void ReviewCommentsHandler::SendOne(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  nlohmann::json body;
  auto decoded = decodeOptionalJSONObject(r, body);
  std::string delivery;
  if (!decoded || (*decoded && !body.is_object())) {
    return writeError(w, 400, "invalid request body");
  }
  if (*decoded) {
    auto it = body.find("delivery_chat_id");
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return writeError(w, 400, "invalid request body");
      delivery = it->get<std::string>();
    }
  }
  auto c = reviewCommentForUser(w, r.context, *store_, ws, r.PathValue("commentId"), user);
  if (!c) return;
  auto sent = sendComments(r.context, ws, {*c}, delivery);
  if (!sent) return writeSendError(w, sent.error());
  writeJSON(w, 200, sendAnswerJSON(*sent));
}

void ReviewCommentsHandler::SendMany(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  auto body = base::ParseJSON(r.body);
  if (!body || !body->is_object()) return writeError(w, 400, "invalid request body");
  std::vector<std::string> ids;
  std::string delivery;
  if (auto it = body->find("comment_ids"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return writeError(w, 400, "invalid request body");
    for (const auto& id : *it) {
      if (!id.is_string()) return writeError(w, 400, "invalid request body");
      ids.push_back(id.get<std::string>());
    }
  }
  if (auto it = body->find("delivery_chat_id"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return writeError(w, 400, "invalid request body");
    delivery = it->get<std::string>();
  }
  ids = normalizeReviewCommentIDs(ids);
  if (ids.empty()) return writeError(w, 400, "comment_ids is required");
  // Every id is a store read and all of them become one prompt.
  if (ids.size() > kMaxSteeringReviewComments) {
    return writeError(w, 400, "select between 1 and 100 comments");
  }
  std::vector<ReviewComment> comments;
  for (const std::string& id : ids) {
    auto c = reviewCommentForUser(w, r.context, *store_, ws, id, user);
    if (!c) return;
    comments.push_back(std::move(*c));
  }
  auto sent = sendComments(r.context, ws, comments, delivery);
  if (!sent) return writeSendError(w, sent.error());
  writeJSON(w, 200, sendAnswerJSON(*sent));
}

base::Result<SendReviewCommentsResponse> ReviewCommentsHandler::sendComments(
    const base::Context& ctx, const std::string& workspace_id,
    const std::vector<ReviewComment>& comments, const std::string& delivery_chat_id) {
  if (!turn_starter_) return base::Fail(ErrReviewCommentTurnStarterMissing);
  for (const ReviewComment& c : comments) {
    // Held by a steering attempt whose outcome nobody knows yet.
    if (c.status == "queued" && c.send_idempotency_key) {
      return base::Fail(ErrReviewCommentUnconfirmedSteering);
    }
  }
  std::string chat = base::Trimmed(delivery_chat_id);
  if (chat.empty() && comments.size() == 1 && comments[0].delivery_chat_id) {
    chat = base::Trimmed(*comments[0].delivery_chat_id);
  }
  if (chat.empty()) return base::Fail(ErrReviewCommentDeliveryChatRequired);
  // A chat of another workspace is as missing as one that does not exist.
  {
    auto meta = store_->GetChatMeta(ctx, chat);
    if (!meta) return base::Fail(meta.error());
    auto session = store_->GetSession(ctx, meta->session_id);
    if (!session) return base::Fail(session.error());
    if (session->workspace_id != workspace_id) {
      return base::Fail(base::Wrap(ErrNotFound, "delivery chat {}", chat));
    }
  }
  if (turn_starter_->GetActiveTurn(chat).active) return base::Fail(ErrChatAlreadyHasActiveTurn);
  auto [actor, actor_err] = ActorFromContext(ctx);
  VM_RETURN_IF_ERROR(actor_err);

  std::string prompt = formatReviewCommentPrompt(comments);
  std::vector<std::string> ids;
  for (const ReviewComment& c : comments) ids.push_back(c.id);
  std::string key = reviewCommentSendIdempotencyKey(workspace_id, chat, ids, prompt);
  StartThreadTurnResult started = turn_starter_->StartThreadTurn(ctx, {.actor = actor,
                                                                       .workspace_id = workspace_id,
                                                                       .chat_id = chat,
                                                                       .prompt = prompt,
                                                                       .idempotency_key = key});
  if (started.error) return base::Fail(*started.error);
  std::string turn_id = started.response ? started.response->info.turn_id : "";
  std::string command_id = started.response ? started.response->runtime_command_id : "";
  if (turn_id.empty() && command_id.empty()) {
    return base::Fail(ErrReviewCommentDeliveryWithoutTurn);
  }
  ReviewCommentsSentRecord record{.delivery_chat_id = chat, .send_idempotency_key = key};
  if (!turn_id.empty()) record.sent_turn_id = turn_id;
  if (!command_id.empty()) record.sent_runtime_command_id = command_id;
  VM_RETURN_IF_ERROR(store_->MarkReviewCommentsSent(ctx, workspace_id, ids, record));

  SendReviewCommentsResponse out{.turn_id = turn_id, .runtime_command_id = command_id};
  for (const std::string& id : ids) {
    VM_ASSIGN_OR_RETURN(ReviewComment c, store_->GetReviewComment(ctx, workspace_id, id));
    out.comments.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmora::api
