/*
 * Serves HTTP endpoints that list a workspace's tags and add or remove tags on a chat. The two
 * mutations share one path: resolve and authorize the chat, find its workspace through its
 * session, change the store, publish an event if something changed, then answer with the store's
 * result as JSON. Listing authorizes the workspace directly and pages with a limit and a cursor.
 * Helpers that write an error response finish the request, so their callers must return at once.
 */
#include "api/chats/chat_tag_handler.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

using OJson = nlohmann::ordered_json;

constexpr int kDefaultTagPageLimit = 50;
// The rejection text in listWorkspaceTags spells out this bound as a literal, so the two have to
// change together.
constexpr int kMaxTagPageLimit = 100;

// A decimal integer, optionally signed, and nothing else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so a leading plus is stripped first: "+25"
  // gives 25.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow of int64_t shows up in ec, while trailing characters leave end short of the input:
  // "12x" stops after "12" and yields nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The "label" member of the add body (matched exactly or, failing that,
// ignoring ASCII case; unknown members ignored; null is an empty body).
base::Result<std::string> decodeAddChatTagLabel(std::string_view body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) return base::Fail(base::Error::New("body is not a JSON object"));
  const OJson* exact = nullptr;
  const OJson* folded = nullptr;
  // The whole object is scanned because an exact key may follow a case variant; among several case
  // variants the last one wins.
  for (const auto& [k, v] : parsed->items()) {
    if (k == "label") {
      exact = &v;
    } else if (base::EqualFoldASCII(k, "label")) {
      folded = &v;
    }
  }
  // Presence of the exact key decides, not its value: {"label":null,"Label":"x"} picks the null
  // and yields an empty string, whereas {"Label":"x"} alone yields "x".
  const OJson* v = exact ? exact : folded;
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(base::Error::New("json: label is not a string"));
  return v->get<std::string>();
}

}  // namespace

// Returns true when an error response has been written and the caller must stop, false when
// authorization succeeded and w is untouched.
bool writeChatTagAuthorizationError(http::ResponseWriter& w, const base::Status& result,
                                    std::string_view not_found_text) {
  if (result) return false;
  const base::Error& err = result.error();
  // Denied access gets the same status and text as a missing resource, so the response doesn't
  // reveal that the workspace or chat exists.
  if (base::Is(err, ErrNotFound) || base::Is(err, ErrWorkspaceAccessDenied)) {
    writeError(w, 404, not_found_text);
  } else if (base::Is(err, ErrMissingRequestIdentity)) {
    writeError(w, 403, "workspace access denied");
  } else {
    writeError(w, 500, err.message());
  }
  return true;
}

void writeChatTagMutationError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrNotFound)) return writeError(w, 404, "chat not found");
  if (base::Is(err, api::ErrConstraintViolation)) {
    return writeError(w, 400, "constraint violation");
  }
  writeError(w, 500, err.message());
}

OJson chatTagsUpdatedEventData(const std::string& chat_id,
                               const std::vector<ChatTagSummary>& tags) {
  // Starting from an explicit array makes an empty tag list serialize as [] rather than null.
  OJson list = OJson::array();
  for (const auto& t : tags) list.push_back(t);
  return OJson{{"chat_id", chat_id}, {"tags", std::move(list)}};
}

base::Result<std::string> decodeUnpaddedURLBase64(std::string_view text) {
  // Checking the alphabet first turns away padding "=" as well as the "+" and "/" of standard
  // base64, whatever the decoder itself would accept.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return base::Fail(base::Error::New("invalid cursor"));
  }
  auto decoded = base::Base64URLDecode(text);
  if (!decoded) return base::Fail(base::Error::New("invalid cursor"));
  return decoded;
}

ChatTagHandler::ChatTagHandler(std::shared_ptr<api::Store> store,
                               std::shared_ptr<WorkspaceEventHub> hub, log::Logger logger)
    : store_(store),
      authorizer_(NewWorkspaceAuthorizer(store)),
      hub_(std::move(hub)),
      logger_(std::move(logger)) {}

std::shared_ptr<ChatTagHandler> NewChatTagHandler(std::shared_ptr<api::Store> store,
                                                  std::shared_ptr<WorkspaceEventHub> hub,
                                                  log::Logger logger) {
  return std::make_shared<ChatTagHandler>(std::move(store), std::move(hub), std::move(logger));
}

std::map<std::string, http::Handler> ChatTagHandler::Handlers() {
  // Each returned handler holds this shared pointer, so the object outlives the caller's own
  // reference. It must already be owned by a shared_ptr, as NewChatTagHandler arranges; otherwise
  // shared_from_this throws.
  auto self = shared_from_this();
  auto bind = [self](void (ChatTagHandler::*fn)(http::ResponseWriter&, http::Request&) const) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  return {{"ListWorkspaceTags", bind(&ChatTagHandler::listWorkspaceTags)},
          {"AddChatTag", bind(&ChatTagHandler::addChatTag)},
          {"DeleteChatTag", bind(&ChatTagHandler::deleteChatTag)}};
}

void ChatTagHandler::listWorkspaceTags(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "workspace id is required");
  if (writeChatTagAuthorizationError(w, authorizer_->AuthorizeWorkspace(r.context, id),
                                     "workspace not found")) {
    return;
  }
  if (!store_->WorkspaceExists(r.context, id)) return writeError(w, 404, "workspace not found");

  api::ListWorkspaceTagsOptions options{.limit = kDefaultTagPageLimit};
  // A missing or blank limit keeps the default of 50, while "0" or "101" is answered with 400.
  if (std::string raw = base::Trimmed(r.Query("limit")); !raw.empty()) {
    std::optional<int64_t> limit = parseDecimal(raw);
    if (!limit || *limit < 1 || *limit > kMaxTagPageLimit) {
      return writeError(w, 400, "limit must be between 1 and 100");
    }
    // The range check has to precede this narrowing: 4294967297 would typically wrap to 1 in a
    // 32-bit int.
    options.limit = static_cast<int>(*limit);
  }
  if (std::string raw = base::Trimmed(r.Query("cursor")); !raw.empty()) {
    auto cursor = decodeUnpaddedURLBase64(raw);
    if (!cursor) return writeError(w, 400, "invalid cursor");
    options.cursor = std::move(*cursor);
  }
  options.query = r.Query("query");

  auto page = store_->ListWorkspaceTags(r.context, id, options);
  if (!page) return writeError(w, 500, page.error().message());
  writeJSON(w, 200, OJson(*page));
}

// Yields the chat and its workspace, or nullopt after the error response has been written.
// Authorization runs before the lookups, so a refused caller never reaches them.
std::optional<ChatTagHandler::Target> ChatTagHandler::resolveTagMutationTarget(
    http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (base::Trimmed(id).empty()) {
    writeError(w, 400, "chat id is required");
    return std::nullopt;
  }
  if (writeChatTagAuthorizationError(w, authorizer_->AuthorizeChat(r.context, id),
                                     "chat not found")) {
    return std::nullopt;
  }
  auto meta = store_->GetChatMeta(r.context, id);  // an archived chat is not found
  if (!meta) {
    writeError(w, base::Is(meta.error(), ErrNotFound) ? 404 : 500,
               base::Is(meta.error(), ErrNotFound) ? "chat not found" : meta.error().message());
    return std::nullopt;
  }
  // The workspace comes from the chat's session, not from the request, so a client can't choose
  // which workspace a mutation applies to.
  auto session = store_->GetSession(r.context, meta->session_id);
  if (!session) {
    writeError(
        w, base::Is(session.error(), ErrNotFound) ? 404 : 500,
        base::Is(session.error(), ErrNotFound) ? "chat not found" : session.error().message());
    return std::nullopt;
  }
  return Target{.chat_id = id, .workspace_id = session->workspace_id};
}

void ChatTagHandler::addChatTag(http::ResponseWriter& w, http::Request& r) const {
  auto target = resolveTagMutationTarget(w, r);
  if (!target) return;
  // Decoding follows target resolution, so a malformed body sent to an unknown chat gets 404, not
  // 400. A missing or null label reaches the store as an empty string.
  auto label = decodeAddChatTagLabel(r.body);
  if (!label) return writeError(w, 400, "invalid request body");
  auto added = store_->AddChatTag(r.context, target->workspace_id, target->chat_id, *label, "user");
  if (!added) return writeChatTagMutationError(w, added.error());
  // Adding a tag that is already there still answers 200, but subscribers hear nothing since the
  // chat's tags did not change.
  if (!added->already_present) {
    publishChatTagsUpdatedEvent(target->workspace_id, target->chat_id, added->tags);
  }
  writeJSON(w, 200, OJson(*added));
}

void ChatTagHandler::deleteChatTag(http::ResponseWriter& w, http::Request& r) const {
  auto target = resolveTagMutationTarget(w, r);
  if (!target) return;
  const std::string tag_id = r.PathValue("tagId");
  if (base::Trimmed(tag_id).empty()) return writeError(w, 400, "tag id is required");
  // A tag id of another workspace is unknown here, so it answers 404 too.
  auto removed =
      store_->RemoveChatTagByID(r.context, target->workspace_id, target->chat_id, tag_id);
  if (!removed) return writeChatTagMutationError(w, removed.error());
  // When nothing was removed, the request can still succeed with 200, without an event.
  if (removed->removed) {
    publishChatTagsUpdatedEvent(target->workspace_id, target->chat_id, removed->tags);
  }
  writeJSON(w, 200, OJson(*removed));
}

void ChatTagHandler::publishChatTagsUpdatedEvent(const std::string& workspace_id,
                                                 const std::string& chat_id,
                                                 const std::vector<ChatTagSummary>& tags) const {
  // A null hub turns publishing off without affecting the mutation.
  if (!hub_ || base::Trimmed(workspace_id).empty() || base::Trimmed(chat_id).empty()) return;
  // The store change has already succeeded by now, so a publish failure is only logged and the
  // client still receives its 200.
  if (auto ev = hub_->PublishChatEvent(workspace_id, chat_id, "chat_tags_updated",
                                       chatTagsUpdatedEventData(chat_id, tags));
      !ev) {
    logger_.Warn("failed to publish chat tag workspace event",
                 {log::String("workspace_id", workspace_id), log::String("chat_id", chat_id),
                  log::Err(ev.error())});
  }
}

}  // namespace velmora::api
