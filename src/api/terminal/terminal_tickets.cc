#include "api/terminal/terminal_tickets.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

TerminalAuthScope TerminalAuthScope::Normalized() const {
  return {base::Trimmed(workspace_id), base::Trimmed(session_id), base::Trimmed(chat_id)};
}

base::Status TerminalAuthScope::Validate() const {
  if (base::TrimSpace(workspace_id).empty()) return base::Fail(ErrTerminalWorkspaceRequired);
  if (base::TrimSpace(session_id).empty()) return base::Fail(ErrTerminalSessionRequired);
  if (base::TrimSpace(chat_id).empty()) return base::Fail(ErrTerminalChatRequired);
  return base::Ok();
}

base::Result<TerminalAuthScope> TerminalAuthScopeFromJSON(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return base::Fail(ErrTerminalTicketScopeInvalid);
  TerminalAuthScope out;
  for (auto [key, field] :
       {std::pair{"workspace_id", &out.workspace_id}, std::pair{"session_id", &out.session_id},
        std::pair{"chat_id", &out.chat_id}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(ErrTerminalTicketScopeInvalid);
    *field = it->get<std::string>();
  }
  return out;
}

TerminalAuthScope TerminalAuthScopeFromQuery(const http::Request& r) {
  return TerminalAuthScope{r.Query("workspace_id"), r.Query("session_id"), r.Query("chat_id")}
      .Normalized();
}

TerminalTicketStore::TerminalTicketStore(Clock now)
    : now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

std::string TerminalTicketStore::Issue(const RequestIdentity& identity,
                                       const TerminalAuthScope& scope) {
  std::array<unsigned char, 32> raw{};
  base::RandomBytes(raw);
  std::string value = base::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), /*pad=*/false);
  const auto now = now_();
  std::lock_guard l(mu_);
  sweepLocked(now);
  tickets_[value] = Ticket{identity, scope.Normalized(), now + kLifetime};
  return value;
}

base::Result<RequestIdentityPtr> TerminalTicketStore::Consume(std::string_view value,
                                                              const TerminalAuthScope& scope) {
  const std::string key = base::Trimmed(value);
  if (key.empty()) return base::Fail(ErrTerminalTicketRequired);
  const auto now = now_();
  Ticket found;
  {
    std::lock_guard l(mu_);
    sweepLocked(now);
    auto it = tickets_.find(key);
    if (it == tickets_.end()) return base::Fail(ErrTerminalTicketInvalid);
    found = std::move(it->second);
    tickets_.erase(it);
  }
  if (now > found.expires_at) return base::Fail(ErrTerminalTicketInvalid);
  if (!(found.scope == scope.Normalized())) return base::Fail(ErrTerminalTicketScopeMismatch);
  return std::make_shared<const RequestIdentity>(std::move(found.identity));
}

size_t TerminalTicketStore::Size() const {
  std::lock_guard l(mu_);
  return tickets_.size();
}

void TerminalTicketStore::sweepLocked(std::chrono::system_clock::time_point now) {
  std::erase_if(tickets_, [now](const auto& kv) { return kv.second.expires_at < now; });
}

}  // namespace velmora::api
