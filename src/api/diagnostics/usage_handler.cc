#include "api/diagnostics/usage_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/store/errors.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

Json usageRow(const storage::UsageLog& u) {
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

}  // namespace

std::string UsageHandler::authorized(http::ResponseWriter& w, http::Request& r, Kind kind) {
  static constexpr const char* kRequired[] = {"chat id is required", "session id is required",
                                              "workspace id is required"};
  static constexpr const char* kNotFound[] = {"chat not found", "session not found",
                                              "workspace not found"};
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
      if (!res) return base::Fail(res.error());
      return base::Ok();
    };
    s = kind == Kind::kChat      ? exists(options_.store->GetChatMeta(r.context, id))
        : kind == Kind::kSession ? exists(options_.store->GetSession(r.context, id))
                                 : exists(options_.store->GetWorkspace(r.context, id));
  }
  if (writeWorkspaceAuthorizationError(w, s, kNotFound[k])) return {};
  return id;
}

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
  storage::ContextState state = got->value_or(storage::ContextState{});
  writeJSON(w, 200, Json{{"used", state.used}, {"size", state.size}});
}

void UsageHandler::GetChatEvents(http::ResponseWriter& w, http::Request& r) {
  std::string id = authorized(w, r, Kind::kChat);
  if (id.empty()) return;
  auto rows = options_.usage->TimelineByChat(r.context, id);
  if (!rows) return writeError(w, 500, rows.error().message());
  Json out = Json::array();
  for (const storage::UsageLog& u : *rows) out.push_back(usageRow(u));
  writeJSON(w, 200, out);
}

std::map<std::string, http::Handler> UsageHandlers(std::shared_ptr<UsageHandler> handler) {
  using Method = void (UsageHandler::*)(http::ResponseWriter&, http::Request&);
  std::map<std::string, http::Handler> out;
  for (auto [name, method] :
       {std::pair<const char*, Method>{"GetChatUsage", &UsageHandler::GetChatUsage},
        {"GetSessionUsage", &UsageHandler::GetSessionUsage},
        {"GetWorkspaceUsage", &UsageHandler::GetWorkspaceUsage},
        {"GetChatContext", &UsageHandler::GetChatContext},
        {"GetChatEvents", &UsageHandler::GetChatEvents}}) {
    out[name] = [handler, method](http::ResponseWriter& w, http::Request& r) {
      ((*handler).*method)(w, r);
    };
  }
  return out;
}

}  // namespace velmora::api
