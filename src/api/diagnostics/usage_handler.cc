/*
 * Answers requests for the usage of chats, sessions and workspaces, and groups a chat's usage rows
 * into context sessions. The request methods follow one path: authorized() reads and checks the
 * id, answering failures itself, then the tracker or the usage store is queried, and the result
 * goes out as JSON or its error as a 500. buildContextSessions() needs only the rows, not a
 * request, and shares usageRow() with the plain event list, so an event looks the same in both.
 * UsageHandlers() turns the methods into named handlers that keep the object alive.
 */
#include "api/diagnostics/usage_handler.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/serving/json_writer.h"
#include "api/serving/provider_labels.h"
#include "api/store/errors.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

// The JSON type keeps insertion order, so the order of these statements is the order of the keys
// in the answer. message_id is left out, not null, when the row has none.
Json usageRow(const persistence::UsageLog& u) {
  Json j{{"id", u.id}, {"chat_id", u.chat_id}, {"session_id", u.session_id}};
  if (u.message_id) j["message_id"] = *u.message_id;
  j["event_type"] = u.event_type;
  j["token_input"] = u.token_input;
  j["token_output"] = u.token_output;
  j["token_cache_read"] = u.token_cache_read;
  j["token_cache_write"] = u.token_cache_write;
  j["token_reasoning"] = u.token_reasoning;
  j["cost"] = u.cost;
  j["context_used"] = u.context_used;
  j["context_size"] = u.context_size;
  j["token_usage_mode"] = u.token_usage_mode;
  j["provider_type"] = u.provider_type;
  j["provider_name"] = u.provider_name;
  j["provider_model"] = u.provider_model;
  j["process_id"] = u.process_id;
  j["created_at"] = u.created_at;
  return j;
}

// Only these two events can open a context session; a row of another type joins the session
// already open, whatever its provider fields say.
bool isBoundary(const persistence::UsageLog& u) {
  return u.event_type == "turn_complete" || u.event_type == "provider_start";
}

// Two boundary rows belong to the same session only if provider, model and process all match, so a
// restarted process opens a new session even with the same model.
std::string segmentKey(const persistence::UsageLog& u) {
  return u.provider_type + ":" + u.provider_name + ":" + u.provider_model + "\n" + u.process_id;
}

// Serves both a single session and the totals over them. The token counts cover exact turns only;
// partial counts the turns whose tokens were left out, while cost includes them.
struct SessionUsage {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
  double cost = 0;
  bool has_partial = false;
  int64_t partial = 0;
  Json json() const {
    return Json{{"input_tokens", input},
                {"output_tokens", output},
                {"cache_read_tokens", cache_read},
                {"cache_write_tokens", cache_write},
                {"reasoning_tokens", reasoning},
                {"total_tokens", input + output + cache_read + cache_write + reasoning},
                {"cost", cost},
                {"has_partial_tokens", has_partial},
                {"partial_turn_count", partial}};
  }
};

}  // namespace

// Shortens a model name for display by removing vendor prefixes and a trailing eight-digit suffix:
// "gpt-mini-12345678" becomes "mini-12345678", then "mini".
std::string formatModelName(std::string model) {
  for (std::string_view prefix : {"claude-", "gpt-", "gemini-"}) {
    // A name that is nothing but the prefix is kept, so the result does not become empty.
    if (model.size() > prefix.size()) {
      // The prefix is removed wherever it first occurs, not just at the front: "x/gpt-mini"
      // becomes "x/mini".
      if (auto at = model.find(prefix); at != std::string::npos) model.erase(at, prefix.size());
    }
  }
  // The length check keeps the unsigned subtraction from wrapping and leaves at least one
  // character before the dash.
  if (model.size() > 9 && model[model.size() - 9] == '-') {
    bool digits = true;
    for (size_t i = model.size() - 8; i < model.size(); ++i) {
      digits = digits && model[i] >= '0' && model[i] <= '9';
    }
    if (digits) model.erase(model.size() - 9);
  }
  return model;
}

std::string friendlyLabel(const std::string& provider_type, const std::string& provider_name,
                          const std::string& provider_model) {
  const auto& labels = providerFriendlyLabels();
  auto it = labels.find(provider_name);
  if (provider_type == "acp" || provider_model.empty()) {
    if (it != labels.end()) return it->second;
    return provider_name.empty() ? "unknown" : provider_name;
  }
  return formatModelName(provider_model) + " \u00b7 " +
         (it != labels.end() ? it->second : provider_name);
}

// Cuts the rows, in the order given, into runs with the same key. Boundary rows with keys A, A, B,
// A give three sessions, indexed 0, 1 and 2: a key that comes back opens a new session. The first
// pass creates the sessions, the second fills them, and both must cut at the same rows.
nlohmann::ordered_json buildContextSessions(const std::vector<persistence::UsageLog>& rows) {
  struct Session {
    Json head;
    SessionUsage usage;
    std::optional<std::pair<int64_t, int64_t>> context;
    int64_t turns = 0;
    Json events = Json::array();
  };
  std::vector<Session> sessions;
  std::optional<std::string> last;
  for (const persistence::UsageLog& u : rows) {
    if (!isBoundary(u)) continue;
    std::string key = segmentKey(u);
    if (last && *last == key) continue;
    last = key;
    // The size is read before the push, so indexes start at 0.
    sessions.push_back(Session{
        .head = Json{{"index", static_cast<int64_t>(sessions.size())},
                     {"provider_type", u.provider_type},
                     {"provider_name", u.provider_name},
                     {"provider_model", u.provider_model},
                     {"process_id", u.process_id},
                     {"label", friendlyLabel(u.provider_type, u.provider_name, u.provider_model)},
                     {"started_at", u.created_at}}});
  }
  // -1 means that no session is open yet.
  int64_t current = -1;
  std::optional<std::string> current_key;
  for (const persistence::UsageLog& u : rows) {
    if (isBoundary(u)) {
      std::string key = segmentKey(u);
      // The same test as in the first pass; this keeps current within the sessions created there.
      if (!current_key || *current_key != key) {
        ++current;
        current_key = key;
      }
    }
    // Rows before the first boundary belong to no session, so they are missing from the events and
    // the totals alike.
    if (current < 0) continue;
    Session& s = sessions[static_cast<size_t>(current)];
    s.events.push_back(usageRow(u));
    // Other rows are listed as events, but their tokens and cost are not added.
    if (u.event_type != "turn_complete") continue;
    // An empty mode counts as exact; a turn with another value only raises the partial count.
    if (u.token_usage_mode == "exact" || u.token_usage_mode.empty()) {
      s.usage.input += u.token_input;
      s.usage.output += u.token_output;
      s.usage.cache_read += u.token_cache_read;
      s.usage.cache_write += u.token_cache_write;
      s.usage.reasoning += u.token_reasoning;
    } else {
      s.usage.has_partial = true;
      ++s.usage.partial;
    }
    s.usage.cost += u.cost;
    ++s.turns;
    // The last turn with both figures wins; a later turn without them leaves the earlier pair in
    // place.
    if (u.context_used > 0 && u.context_size > 0) s.context = {u.context_used, u.context_size};
  }
  SessionUsage totals;
  Json list = Json::array();
  for (Session& s : sessions) {
    totals.input += s.usage.input;
    totals.output += s.usage.output;
    totals.cache_read += s.usage.cache_read;
    totals.cache_write += s.usage.cache_write;
    totals.reasoning += s.usage.reasoning;
    totals.cost += s.usage.cost;
    totals.partial += s.usage.partial;
    totals.has_partial = totals.has_partial || s.usage.has_partial;
    // Starting from the head puts its keys first in the answer.
    Json j = std::move(s.head);
    j["usage"] = s.usage.json();
    if (s.context) j["context"] = Json{{"used", s.context->first}, {"size", s.context->second}};
    j["turn_count"] = s.turns;
    j["events"] = std::move(s.events);
    list.push_back(std::move(j));
  }
  return Json{{"sessions", std::move(list)}, {"totals", totals.json()}};
}

// Returns the id, or an empty string once the error answer is written; the caller must then return
// without writing anything more.
std::string UsageHandler::authorized(http::ResponseWriter& w, http::Request& r, Kind kind) {
  static constexpr const char* kRequired[] = {"chat id is required", "session id is required",
                                              "workspace id is required"};
  static constexpr const char* kNotFound[] = {"chat not found", "session not found",
                                              "workspace not found"};
  // The number picks the message from both tables, so their order must match the values of Kind.
  const int k = static_cast<int>(kind);
  std::string id = r.PathValue("id");
  if (id.empty()) {
    writeError(w, 400, kRequired[k]);
    return {};
  }
  base::Status s;
  if (options_.authorizer) {
    s = kind == Kind::kChat      ? options_.authorizer->AuthorizeChat(r.context, id)
        : kind == Kind::kSession ? options_.authorizer->AuthorizeSession(r.context, id)
                                 : options_.authorizer->AuthorizeWorkspace(r.context, id);
  } else {
    // Without an authorizer the record must at least exist.
    auto exists = [](const auto& res) -> base::Status {
      // The three lookups return different records; only success or the error is kept, so one
      // status check can serve them all.
      if (!res) return base::Fail(res.error());
      return base::Ok();
    };
    s = kind == Kind::kChat      ? exists(options_.store->GetChatMeta(r.context, id))
        : kind == Kind::kSession ? exists(options_.store->GetSession(r.context, id))
                                 : exists(options_.store->GetWorkspace(r.context, id));
  }
  // A true result means the request ends here, with nothing more to write.
  if (writeWorkspaceAuthorizationError(w, s, kNotFound[k])) return {};
  return id;
}

// The tracker is used without a null check, unlike the authorizer, so it must be set. The session
// and workspace methods below work the same way.
void UsageHandler::GetChatUsage(http::ResponseWriter& w, http::Request& r) {
  std::string id = authorized(w, r, Kind::kChat);
  if (id.empty()) return;
  auto got = options_.tracker->GetChatUsage(r.context, id);
  if (!got) return writeError(w, 500, got.error().message());
  writeJSON(w, 200, Json(*got));
}

void UsageHandler::GetSessionUsage(http::ResponseWriter& w, http::Request& r) {
  std::string id = authorized(w, r, Kind::kSession);
  if (id.empty()) return;
  auto got = options_.tracker->GetSessionUsage(r.context, id);
  if (!got) return writeError(w, 500, got.error().message());
  writeJSON(w, 200, Json(*got));
}

void UsageHandler::GetWorkspaceUsage(http::ResponseWriter& w, http::Request& r) {
  std::string id = authorized(w, r, Kind::kWorkspace);
  if (id.empty()) return;
  auto got = options_.tracker->GetWorkspaceUsage(r.context, id);
  if (!got) return writeError(w, 500, got.error().message());
  writeJSON(w, 200, Json(*got));
}

void UsageHandler::GetChatContext(http::ResponseWriter& w, http::Request& r) {
  std::string id = authorized(w, r, Kind::kChat);
  if (id.empty()) return;
  auto got = options_.usage->LatestContextState(r.context, id);
  if (!got) return writeError(w, 500, got.error().message());
  // A chat with no recorded state gets the default values in a 200 answer, not a 404.
  persistence::ContextState state = got->value_or(persistence::ContextState{});
  writeJSON(w, 200, Json{{"used", state.used}, {"size", state.size}});
}

void UsageHandler::GetChatEvents(http::ResponseWriter& w, http::Request& r) {
  std::string id = authorized(w, r, Kind::kChat);
  if (id.empty()) return;
  auto rows = options_.usage->TimelineByChat(r.context, id);
  if (!rows) return writeError(w, 500, rows.error().message());
  // Made an array up front, so a chat without rows answers [] instead of null.
  Json out = Json::array();
  for (const persistence::UsageLog& u : *rows) out.push_back(usageRow(u));
  writeJSON(w, 200, out);
}

// Reads the same rows as GetChatEvents, but those before the first boundary appear only there.
void UsageHandler::GetChatContextSessions(http::ResponseWriter& w, http::Request& r) {
  std::string id = authorized(w, r, Kind::kChat);
  if (id.empty()) return;
  auto rows = options_.usage->TimelineByChat(r.context, id);
  if (!rows) return writeError(w, 500, rows.error().message());
  writeJSON(w, 200, buildContextSessions(*rows));
}

std::map<std::string, http::Handler> UsageHandlers(std::shared_ptr<UsageHandler> handler) {
  using Method = void (UsageHandler::*)(http::ResponseWriter&, http::Request&);
  std::map<std::string, http::Handler> out;
  for (auto [name, method] :
       {std::pair<const char*, Method>{"GetChatUsage", &UsageHandler::GetChatUsage},
        {"GetSessionUsage", &UsageHandler::GetSessionUsage},
        {"GetWorkspaceUsage", &UsageHandler::GetWorkspaceUsage},
        {"GetChatContext", &UsageHandler::GetChatContext},
        {"GetChatEvents", &UsageHandler::GetChatEvents},
        {"GetChatContextSessions", &UsageHandler::GetChatContextSessions}}) {
    // Each function holds its own shared_ptr, so the handler lives as long as one of them does.
    // The method pointer is copied too, since the loop variable is gone by the time a request
    // arrives.
    out[name] = [handler, method](http::ResponseWriter& w, http::Request& r) {
      ((*handler).*method)(w, r);
    };
  }
  return out;
}

}  // namespace velmora::api
