// Review comments: notes a user pins to what the agents produced (a diff
// line range, a markdown block, a quoted agent message, a workflow artifact
// field), kept per workspace and per user until they are delivered to a chat
// as one prompt. An idle chat gets them as a new turn (the send routes
// here); a running agent turn gets them steered in (steer_routes.h), which
// shares this file's prompt format.
//
//   auto h = std::make_shared<ReviewCommentsHandler>(store, starter);
//   router.Handle("GET /api/workspaces/{workspaceId}/review-comments",
//                 h->Handler(&ReviewCommentsHandler::List));
//
// Comments are private to their author: another user's comment answers 404,
// never 403. A send is keyed by its content, so repeating the same send
// starts no second turn.
//
// Thread-safety: the handler keeps no state; every method may run at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/reply_routes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"

namespace velmora::api {

inline const base::Error ErrReviewCommentUnconfirmedSteering = base::Error::New(
    "review comment has unconfirmed steering; check that delivery before sending again");
inline const base::Error ErrReviewCommentDeliveryChatRequired =
    base::Error::New("delivery_chat_id is required");
inline const base::Error ErrReviewCommentTurnStarterMissing =
    base::Error::New("review comments turn starter is not configured");
inline const base::Error ErrReviewCommentDeliveryWithoutTurn = base::Error::New(
    "review comments delivery was accepted without durable turn or runtime command id");

// The most comments one steering attempt may carry.
inline constexpr size_t kMaxSteeringReviewComments = 100;

// Each id trimmed; blanks and repeats dropped; first-seen order kept.
std::vector<std::string> normalizeReviewCommentIDs(const std::vector<std::string>& ids);
// The prompt that delivers `comments`; empty for none.
std::string formatReviewCommentPrompt(const std::vector<ReviewComment>& comments);
// "review-comments:<workspace>:<chat>:" + SHA-256 of the sorted ids joined
// by NUL, a NUL and the prompt.
std::string reviewCommentSendIdempotencyKey(const std::string& workspace_id,
                                            const std::string& delivery_chat_id,
                                            const std::vector<std::string>& ids,
                                            const std::string& prompt);
// The caller's user id, or empty.
std::string userIDFromContext(const base::Context& ctx);

// What a send needs of the turn pipeline.
class ReviewCommentTurnStarter {
 public:
  virtual ~ReviewCommentTurnStarter() = default;
  virtual ChatTurnActiveInfo GetActiveTurn(const std::string& chat_id) = 0;
  virtual StartThreadTurnResult StartThreadTurn(const base::Context& ctx,
                                                const StartThreadTurnInput& input) = 0;
};

// The reply routes' durable start with the turn manager's active turn.
class ReplyRoutesReviewCommentTurnStarter final : public ReviewCommentTurnStarter {
 public:
  ReplyRoutesReviewCommentTurnStarter(std::shared_ptr<ReplyRoutes> routes,
                                      std::shared_ptr<ChatTurnManager> turns)
      : routes_(std::move(routes)), turns_(std::move(turns)) {}
  ChatTurnActiveInfo GetActiveTurn(const std::string& chat_id) override {
    return turns_->GetActiveTurn(chat_id);
  }
  StartThreadTurnResult StartThreadTurn(const base::Context& ctx,
                                        const StartThreadTurnInput& input) override {
    return routes_->StartThreadTurn(ctx, input);
  }

 private:
  std::shared_ptr<ReplyRoutes> routes_;
  std::shared_ptr<ChatTurnManager> turns_;
};

struct SendReviewCommentsResponse {
  std::vector<ReviewComment> comments;
  std::string turn_id;
  std::string runtime_command_id;
};

// The send errors as HTTP answers.
void writeSendError(http::ResponseWriter& w, const base::Error& err);

class ReviewCommentsHandler : public std::enable_shared_from_this<ReviewCommentsHandler> {
 public:
  ReviewCommentsHandler(std::shared_ptr<Store> store,
                        std::shared_ptr<ReviewCommentTurnStarter> turn_starter)
      : store_(std::move(store)), turn_starter_(std::move(turn_starter)) {}

  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Dismiss(http::ResponseWriter& w, http::Request& r);
  void SendOne(http::ResponseWriter& w, http::Request& r);
  void SendMany(http::ResponseWriter& w, http::Request& r);

  // Delivers `comments` to an idle chat as one new turn.
  base::Result<SendReviewCommentsResponse> sendComments(const base::Context& ctx,
                                                        const std::string& workspace_id,
                                                        const std::vector<ReviewComment>& comments,
                                                        const std::string& delivery_chat_id);

  http::Handler Handler(void (ReviewCommentsHandler::*method)(http::ResponseWriter&,
                                                              http::Request&));

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<ReviewCommentTurnStarter> turn_starter_;
};

}  // namespace velmora::api
