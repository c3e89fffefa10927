/*
 * Serves the HTTP routes that list, create, edit, dismiss and send review comments, and builds the
 * prompt that carries comments into a chat turn. Each route first takes the caller's user id from
 * the request context, and the routes on existing comments then load them through one ownership
 * check before acting on them. Both send routes meet in sendComments, which settles the target
 * chat, starts the turn under a key derived from the content, and only then marks the comments as
 * sent. The store holds the comments between requests; the code here keeps none. Helpers that take
 * the response writer and return an empty value have already answered, so the caller must return
 * without writing again.
 */
#include "api/turns/review_comments_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <vector>

#include "api/queue/workspace_queue_handler.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/store/legacy_activity_records.h"
#include "api/store/request_decoding.h"
#include "base/base64.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::api {

namespace {

// An unset value and one of only whitespace, such as "  ", both count as absent.
bool present(const std::optional<std::string>& s) { return s && !base::TrimSpace(*s).empty(); }

// Picks the heading from the most specific source the comment has: path first, then quote, then
// artifact, and last the comment's own id, so a heading is never blank.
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
  // Trimming makes an identity whose id is only whitespace fail like a missing one, since callers
  // test the result for empty.
  std::string id = base::Trimmed(userIDFromContext(ctx));
  if (id.empty()) writeError(w, 401, "user identity required");
  return id;
}

// A parameter given but blank, as in "status=", is treated like one left out, so it reaches the
// filter as unset and not as an empty string to match.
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
  // The lookup is by workspace and comment id alone, so ownership is decided here. The answer has
  // the same status and text as a comment that does not exist, which keeps a caller from learning
  // that the id is in use.
  if (c->user_id != user_id) {
    writeError(w, 404, "review comment not found");
    return std::nullopt;
  }
  return std::move(*c);
}

// The limits of a comment's texts. The body, excerpt and quote are notes a
// person reads, held to what a chat's scratch pad holds; paths and the
// artifact field path to what a file system path can be; ids and the hash
// to what an id the system hands out can be.
constexpr size_t kMaxReviewCommentTextCharacters = 100000;
// These limits count bytes, while the text limit above counts characters, so non-ASCII paths reach
// theirs with fewer characters.
constexpr size_t kMaxReviewCommentPathBytes = 4096;
constexpr size_t kMaxReviewCommentIDBytes = 256;

// A page of the list: `limit` comments, 50 unless asked, at most 100, and
// ending early once its texts reach 4 MiB, so one answer stays small
// whatever the comments hold.
constexpr int kDefaultReviewCommentPageLimit = 50;
constexpr int kMaxReviewCommentPageLimit = 100;
constexpr size_t kMaxReviewCommentPageTextBytes = 4 << 20;

// Counts UTF-8 characters by skipping bytes of the form 10xxxxxx. "é" is the two bytes C3 A9: C3
// counts, A9 does not, giving 1. The input is not checked for being valid UTF-8.
size_t codePoints(std::string_view s) {
  size_t n = 0;  // continuation bytes are not counted
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The text of a body's fault, "" for none: a kind outside its set (which the
// table's checks would refuse only as a server fault), an artifact comment
// without its artifact, or a text past its limit.
std::string reviewCommentBodyFault(const CreateReviewCommentRequest& req) {
  if (!oneOf(req.scope_kind, {"chat", "project", "artifact"})) {
    return "scope_kind must be one of chat, project, artifact";
  }
  if (!oneOf(req.source_kind, {"git_diff", "markdown_block", "code_line", "artifact_field",
                               "agent_message_quote", "agent_annotation"})) {
    return "source_kind must be one of git_diff, markdown_block, code_line, artifact_field, "
           "agent_message_quote, agent_annotation";
  }
  if (req.side && !oneOf(*req.side, {"left", "right"})) return "side must be left or right";
  if (req.author_type && !oneOf(*req.author_type, {"user", "agent"})) {
    return "author_type must be user or agent";
  }
  // Either field alone marks the comment as an artifact one, so scope "chat" with source
  // "artifact_field" needs an artifact_id too. A blank id counts as missing.
  if ((req.scope_kind == "artifact" || req.source_kind == "artifact_field") &&
      !present(req.artifact_id)) {
    return "artifact_id is required for an artifact comment";
  }
  // The table holds pointers, so long texts are not copied just to be measured; a null pointer
  // stands for an unset optional and is skipped.
  for (auto [name, text] : {std::pair<const char*, const std::string*>{"body", &req.body},
                            {"excerpt", req.excerpt ? &*req.excerpt : nullptr},
                            {"quote_text", req.quote_text ? &*req.quote_text : nullptr}}) {
    if (text != nullptr && codePoints(*text) > kMaxReviewCommentTextCharacters) {
      return fmt::format("{} must be {} characters or fewer", name,
                         kMaxReviewCommentTextCharacters);
    }
  }
  // Each row pairs the field name used in the message with the field and its limit. A new string
  // field on the request needs a row here to be bounded.
  for (auto [name, text, limit] :
       {std::tuple<const char*, const std::optional<std::string>*, size_t>{
            "path", &req.path, kMaxReviewCommentPathBytes},
        {"artifact_field_path", &req.artifact_field_path, kMaxReviewCommentPathBytes},
        {"project_id", &req.project_id, kMaxReviewCommentIDBytes},
        {"chat_id", &req.chat_id, kMaxReviewCommentIDBytes},
        {"artifact_id", &req.artifact_id, kMaxReviewCommentIDBytes},
        {"delivery_chat_id", &req.delivery_chat_id, kMaxReviewCommentIDBytes},
        {"content_hash", &req.content_hash, kMaxReviewCommentIDBytes},
        {"quote_message_id", &req.quote_message_id, kMaxReviewCommentIDBytes},
        {"quote_turn_id", &req.quote_turn_id, kMaxReviewCommentIDBytes},
        {"agent_annotation_id", &req.agent_annotation_id, kMaxReviewCommentIDBytes}}) {
    if (*text && (*text)->size() > limit) {
      return fmt::format("{} must be {} bytes or fewer", name, limit);
    }
  }
  return "";
}

// The list's cursor: the last comment of a page as "updated|created|id"
// (whole-second UTC times), in URL-safe base64 so clients pass it as is.
std::string reviewCommentCursor(const ReviewComment& c) {
  return base::Base64URLEncode(base::FormatTimeText(c.updated_at.instant()) + "|" +
                               base::FormatTimeText(c.created_at.instant()) + "|" + c.id);
}

// Reverses reviewCommentCursor. The text comes back from the client and may be anything, so each
// step can fail and gives an empty result, which List answers with 400.
std::optional<ReviewCommentListPosition> parseReviewCommentCursor(std::string_view text) {
  // Bounding the length first means an oversized cursor is refused before any decoding work.
  if (text.size() > 1024) return std::nullopt;
  auto raw = base::Base64URLDecode(text);
  if (!raw) return std::nullopt;
  std::vector<std::string> parts = base::Split(*raw, "|");
  // Exactly three parts are required, so "t1|t2|" fails on its empty id and "t1|t2|a|b" on its
  // count. It follows that an id used in a cursor must not contain "|".
  if (parts.size() != 3 || parts[2].empty() || parts[2].size() > kMaxReviewCommentIDBytes) {
    return std::nullopt;
  }
  auto updated = base::ParseTimeText(parts[0]);
  auto created = base::ParseTimeText(parts[1]);
  if (!updated || !created) return std::nullopt;
  return ReviewCommentListPosition{
      .updated_at = Time(*updated), .created_at = Time(*created), .id = parts[2]};
}

// Gives both send routes the same answer shape. An empty turn or command id is left out of the
// object, so clients must test for the key and not for an empty string.
nlohmann::ordered_json sendAnswerJSON(const SendReviewCommentsResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["comments"] = nlohmann::ordered_json::array();
  for (const ReviewComment& c : r.comments) j["comments"].push_back(c);
  if (!r.turn_id.empty()) j["turn_id"] = r.turn_id;
  if (!r.runtime_command_id.empty()) j["runtime_command_id"] = r.runtime_command_id;
  return j;
}

}  // namespace

// Trims, drops blanks and keeps the first of any duplicates, preserving order: " a ", "b", "a", ""
// becomes "a", "b". That order carries on to the prompt and to the comments in the answer.
std::vector<std::string> normalizeReviewCommentIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = base::Trimmed(raw);
    // insert reports false in its second member when the id was already seen, so the test and the
    // recording are one step.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Writes one section per comment in the given order: heading, optional field, optional quoted
// context, then the body. The text feeds the idempotency key as well, so changing any wording here
// changes the keys of later sends.
std::string formatReviewCommentPrompt(const std::vector<ReviewComment>& comments) {
  if (comments.empty()) return "";
  std::string out = "Please address the following review comments:\n\n";
  for (const ReviewComment& c : comments) {
    out += "### " + reviewCommentPromptHeading(c) + "\n";
    if (present(c.artifact_field_path)) {
      out += "Field: " + base::Trimmed(*c.artifact_field_path) + "\n";
    }
    out += "\n";
    // A quote with content wins over an excerpt, and a blank quote falls back to the excerpt. With
    // neither, the context block is left out altogether.
    std::string context = present(c.quote_text) ? *c.quote_text
                          : present(c.excerpt)  ? *c.excerpt
                                                : std::string();
    if (!context.empty()) {
      out += "Context:\n";
      std::string trimmed = base::Trimmed(context);
      size_t start = 0;
      // Prefixes every line with "> ", including empty ones, so the context stays one quote block:
      // "x\n\ny" becomes "> x", "> ", "> y". The loop ends after the piece that has no newline
      // behind it, so the last line is not lost.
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
  // Each section ends with a blank line; trimming the whole and adding one newline leaves the
  // prompt with a single line break at its end.
  return base::Trimmed(out) + "\n";
}

// The key depends on workspace, chat, comment ids and prompt text alone, with no time or random
// part, so repeating an unchanged send yields the same key. Editing a comment's body changes the
// prompt and with it the key.
std::string reviewCommentSendIdempotencyKey(const std::string& workspace_id,
                                            const std::string& delivery_chat_id,
                                            const std::vector<std::string>& ids,
                                            const std::string& prompt) {
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::string data;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The NUL byte keeps neighbouring ids apart: without it "ab","c" and "a","bc" would hash the
    // same bytes. Ids "b","a" with prompt P are hashed as a, NUL, b, NUL, P.
    if (i > 0) data.push_back('\0');
    data += sorted[i];
  }
  data.push_back('\0');
  data += prompt;
  return "review-comments:" + workspace_id + ":" + delivery_chat_id + ":" + base::Sha256Hex(data);
}

// Returns an empty string when the context carries no identity, which requireReviewCommentUserID
// turns into a 401.
std::string userIDFromContext(const base::Context& ctx) {
  RequestIdentityPtr id = RequestIdentityFromContext(ctx);
  return id ? id->user_id : std::string();
}

// Maps the failures of sendComments to statuses. Errors not named here, such as a missing turn
// starter or a start that returned no id, fall through to 500.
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
  // The lambda holds a shared pointer, so the handler lives as long as the route that uses it. The
  // object must already be owned by a shared_ptr when this is called; otherwise shared_from_this
  // throws.
  return [self = shared_from_this(), method](http::ResponseWriter& w, http::Request& r) {
    ((*self).*method)(w, r);
  };
}

void ReviewCommentsHandler::List(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  // The user id comes from the request identity and not from the query, so no parameter can ask
  // for another user's comments.
  ReviewCommentListFilter filter{.user_id = user,
                                 .scope_kind = queryStringPtr(r, "scope_kind"),
                                 .chat_id = queryStringPtr(r, "chat_id"),
                                 .artifact_id = queryStringPtr(r, "artifact_id"),
                                 .workflow_instance_id = queryStringPtr(r, "workflow_instance_id"),
                                 .delivery_chat_id = queryStringPtr(r, "delivery_chat_id"),
                                 .status = queryStringPtr(r, "status"),
                                 .source_kind = queryStringPtr(r, "source_kind")};
  // One page at a time: a list of every comment at once could hold the whole
  // table in memory, twice over as JSON.
  int limit = kDefaultReviewCommentPageLimit;
  if (std::string raw = base::Trimmed(r.Query("limit")); !raw.empty()) {
    int64_t n = 0;
    bool digits = raw.size() <= 4;
    for (char ch : raw) {
      digits = digits && ch >= '0' && ch <= '9';
      n = n * 10 + (ch - '0');
    }
    if (!digits || n < 1 || n > kMaxReviewCommentPageLimit) {
      return writeError(w, 400, "limit must be between 1 and 100");
    }
    limit = static_cast<int>(n);
  }
  // Any text that does not decode is refused, not ignored; falling back to the first page would
  // send a paging client round in circles.
  if (std::string raw = base::Trimmed(r.Query("cursor")); !raw.empty()) {
    filter.after = parseReviewCommentCursor(raw);
    if (!filter.after) return writeError(w, 400, "invalid cursor");
  }
  filter.limit = limit + 1;  // one more tells whether a next page exists
  filter.max_text_bytes = kMaxReviewCommentPageTextBytes;
  auto list = store_->ListReviewComments(r.context, ws, filter);
  if (!list) return writeReviewCommentStoreError(w, list.error());
  // With a limit of 50 the store is asked for 51. If 51 come back there is a next page and the
  // extra one is cut off; if 50 come back, the count alone gives no sign of one.
  bool more = list->size() > static_cast<size_t>(limit);
  if (more) list->resize(static_cast<size_t>(limit));
  // A page cut by its texts' size may have more behind it; at worst the
  // next page is empty and has no cursor.
  size_t text_bytes = 0;
  // Sums the sizes after the cut, over the texts of the comments that will be returned. Ids and
  // other small fields are not counted.
  for (const ReviewComment& c : *list) {
    text_bytes += c.body.size() + c.excerpt.value_or("").size() + c.quote_text.value_or("").size() +
                  c.path.value_or("").size() + c.artifact_field_path.value_or("").size();
  }
  more = more || (!list->empty() && text_bytes >= kMaxReviewCommentPageTextBytes);
  nlohmann::ordered_json j = {{"comments", nlohmann::ordered_json::array()}};
  for (const ReviewComment& c : *list) j["comments"].push_back(c);
  // The list has at least one element here: either more than limit, itself at least 1, came back,
  // or the size test required a non-empty list. Taking the cursor after the cut names the last
  // comment shown, so the dropped one can open the next page.
  if (more) j["next_cursor"] = reviewCommentCursor(list->back());
  writeJSON(w, 200, j);
}

void ReviewCommentsHandler::Create(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  auto req = DecodeCreateReviewCommentRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  if (std::string fault = reviewCommentBodyFault(*req); !fault.empty()) {
    return writeError(w, 400, fault);
  }
  // Set after decoding, so the author on record is the authenticated caller whatever the body
  // held.
  req->user_id = user;
  if (req->quote_turn_id) {
    // A live quote names the turn; its stored assistant message is quoted.
    if (req->scope_kind != "chat" || req->source_kind != "agent_message_quote" ||
        !present(req->chat_id) || req->quote_message_id) {
      return writeError(w, 400, "a live quote requires one source thread and turn");
    }
    auto chat = store_->GetChatMeta(r.context, *req->chat_id);
    // A failed chat lookup is passed on as a failed session, so session_id is read only from a
    // chat that was found.
    auto session = chat ? store_->GetSession(r.context, chat->session_id)
                        : base::Result<Session>(base::Fail(chat.error()));
    // The workspace is known only through the chat's session. A chat of another workspace gets the
    // same answer as a missing one.
    if (!chat || !session || session->workspace_id != ws) {
      return writeError(w, 404, "source thread not found");
    }
    auto id = store_->GetAssistantMessageIDForTurn(r.context, *req->chat_id,
                                                   base::Trimmed(*req->quote_turn_id));
    // A turn without a stored message, reported as not found or as an empty id, is a 409 the
    // client can retry. Other store errors must not look retryable in this way, so they go to the
    // general mapping below.
    if ((!id && base::Is(id.error(), ErrNotFound)) || (id && id->empty())) {
      return writeError(w, 409,
                        "The source response is still being saved or is no longer available. "
                        "Your draft is kept; try again shortly.");
    }
    if (!id) return writeReviewCommentStoreError(w, id.error());
    // From here the request goes to the store with both the turn and its stored message named.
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
  // Ownership is settled before the body is decoded, so another user's comment answers 404 even
  // when the body is malformed.
  auto c = reviewCommentForUser(w, r.context, *store_, ws, r.PathValue("commentId"), user);
  if (!c) return;
  auto req = DecodeUpdateReviewCommentRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  // An update without a body text skips this check. The limit is the same as on creation, so an
  // edit cannot grow a comment past it.
  if (req->body && codePoints(*req->body) > kMaxReviewCommentTextCharacters) {
    return writeError(
        w, 400,
        fmt::format("body must be {} characters or fewer", kMaxReviewCommentTextCharacters));
  }
  auto updated = store_->UpdateReviewComment(r.context, ws, c->id, *req);
  if (!updated) return writeReviewCommentStoreError(w, updated.error());
  writeJSON(w, 200, *updated);
}

void ReviewCommentsHandler::Dismiss(http::ResponseWriter& w, http::Request& r) {
  std::string ws = r.PathValue("workspaceId");
  std::string user = requireReviewCommentUserID(w, r.context);
  if (user.empty()) return;
  // The load is needed before the change because the dismiss call is given no user id and could
  // not tell whose comment it is.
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
  // Without a request body delivery stays empty, and sendComments then falls back to the chat
  // saved on the comment. A null delivery_chat_id has the same effect.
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
  // A missing or null list passes this step and is answered below as "comment_ids is required",
  // while a wrong type is an invalid body.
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
  // Normalizing comes before both checks, so a list of blanks counts as empty and repeated ids do
  // not use up the maximum.
  ids = normalizeReviewCommentIDs(ids);
  if (ids.empty()) return writeError(w, 400, "comment_ids is required");
  // Every id is a store read and all of them become one prompt.
  if (ids.size() > kMaxSteeringReviewComments) {
    return writeError(w, 400, "select between 1 and 100 comments");
  }
  std::vector<ReviewComment> comments;
  for (const std::string& id : ids) {
    auto c = reviewCommentForUser(w, r.context, *store_, ws, id, user);
    // One id that is missing or belongs to someone else ends the whole request. Nothing has been
    // sent at this point, so a selection goes out complete or not at all.
    if (!c) return;
    comments.push_back(std::move(*c));
  }
  auto sent = sendComments(r.context, ws, comments, delivery);
  if (!sent) return writeSendError(w, sent.error());
  writeJSON(w, 200, sendAnswerJSON(*sent));
}

// Callers must pass comments already checked for ownership, as only workspace and chat are checked
// here. Every refusal up to the actor lookup comes before the turn is started, so those errors
// leave the comments as they were.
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
  // The saved chat is used only for a single comment. Several comments may each have saved a
  // different one, so a batch must name its chat.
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
  // The new turn is refused while the chat has one running, which the caller sees as a 409.
  if (turn_starter_->GetActiveTurn(chat).active) return base::Fail(ErrChatAlreadyHasActiveTurn);
  auto [actor, actor_err] = ActorFromContext(ctx);
  VM_RETURN_IF_ERROR(actor_err);

  std::string prompt = formatReviewCommentPrompt(comments);
  std::vector<std::string> ids;
  for (const ReviewComment& c : comments) ids.push_back(c.id);
  // Built from the trimmed chat id that the turn is started with, so padding around the id in the
  // request does not alter the key.
  std::string key = reviewCommentSendIdempotencyKey(workspace_id, chat, ids, prompt);
  StartThreadTurnResult started = turn_starter_->StartThreadTurn(ctx, {.actor = actor,
                                                                       .workspace_id = workspace_id,
                                                                       .chat_id = chat,
                                                                       .prompt = prompt,
                                                                       .idempotency_key = key});
  if (started.error) return base::Fail(*started.error);
  // The start may yield a turn id, a command id or both, and either one is enough to count as
  // delivered.
  std::string turn_id = started.response ? started.response->info.turn_id : "";
  std::string command_id = started.response ? started.response->runtime_command_id : "";
  if (turn_id.empty() && command_id.empty()) {
    return base::Fail(ErrReviewCommentDeliveryWithoutTurn);
  }
  // Stores the same key the turn was started with, and sets only the ids that were returned, so an
  // absent one stays unset and is not saved as an empty string.
  ReviewCommentsSentRecord record{.delivery_chat_id = chat, .send_idempotency_key = key};
  if (!turn_id.empty()) record.sent_turn_id = turn_id;
  if (!command_id.empty()) record.sent_runtime_command_id = command_id;
  // Marking waits until the start has returned an id; the other way round, a failed start would
  // leave comments recorded as sent.
  VM_RETURN_IF_ERROR(store_->MarkReviewCommentsSent(ctx, workspace_id, ids, record));

  SendReviewCommentsResponse out{.turn_id = turn_id, .runtime_command_id = command_id};
  for (const std::string& id : ids) {
    // The comments passed in predate the marking, so they are read again to answer with their
    // stored state. A failed read returns an error although the turn has started and the marking
    // is done.
    VM_ASSIGN_OR_RETURN(ReviewComment c, store_->GetReviewComment(ctx, workspace_id, id));
    out.comments.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmora::api
