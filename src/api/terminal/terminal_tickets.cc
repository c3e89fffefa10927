/*
 * Issues random tickets for the terminal socket and redeems them against the scope they were bound
 * to. Three containers change together under mu_: tickets_ by value, order_ by issue time, and
 * live_per_identity_ with a count for each account and user. Issue and Consume sweep expired
 * tickets before their own work, and removal goes through eraseLocked, which keeps the three in
 * step.
 */
#include "api/terminal/terminal_tickets.h"

#include <array>
#include <iterator>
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

base::Status TerminalAuthScope::CheckLength() const {
  // Counts the bytes as they stand, so blanks around an id count too unless the scope was
  // normalized first.
  for (const std::string* id : {&workspace_id, &session_id, &chat_id}) {
    if (id->size() > kMaxTerminalScopeIDBytes) return base::Fail(ErrTerminalTicketScopeTooLong);
  }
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
    // A missing or null id stays empty here and is left for Validate to name.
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

namespace {

std::string identityKey(const RequestIdentity& identity) {
  // The newline keeps the pairs (a, bc) and (ab, c) from sharing one count.
  return identity.account_id + '\n' + identity.user_id;
}

}  // namespace

base::Result<std::string> TerminalTicketStore::Issue(const RequestIdentity& identity,
                                                     const TerminalAuthScope& scope) {
  std::array<unsigned char, 32> raw{};
  base::RandomBytes(raw);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  std::string value = base::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), /*pad=*/false);
  const auto now = now_();
  std::lock_guard l(mu_);
  expireLocked(now);
  // Must follow the sweep, which may erase this very entry and would leave the reference dangling.
  // A new entry starts at 0, so a refusal leaves no empty entry behind.
  size_t& live = live_per_identity_[identityKey(identity)];
  if (live >= kMaxLivePerIdentity) return base::Fail(ErrTerminalTicketLimit);
  ++live;
  order_.push_back(value);
  tickets_[value] = Ticket{identity, scope.Normalized(), now + kLifetime, std::prev(order_.end())};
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
    expireLocked(now);
    auto it = tickets_.find(key);
    if (it == tickets_.end()) return base::Fail(ErrTerminalTicketInvalid);
    found = it->second;
    eraseLocked(it);
  }
  // The sweep stops at the first live ticket, so one behind it can be out of date if the clock
  // stepped back between issues. A ticket exactly 30 seconds old still passes.
  if (now > found.expires_at) return base::Fail(ErrTerminalTicketInvalid);
  if (!(found.scope == scope.Normalized())) return base::Fail(ErrTerminalTicketScopeMismatch);
  return std::make_shared<const RequestIdentity>(std::move(found.identity));
}

size_t TerminalTicketStore::Size() const {
  std::lock_guard l(mu_);
  return tickets_.size();
}

void TerminalTicketStore::eraseLocked(std::map<std::string, Ticket, std::less<>>::iterator it) {
  auto live = live_per_identity_.find(identityKey(it->second.identity));
  // Dropping the entry at zero keeps the map to identities that hold tickets.
  if (live != live_per_identity_.end() && --live->second == 0) live_per_identity_.erase(live);
  order_.erase(it->second.place);
  tickets_.erase(it);
}

void TerminalTicketStore::expireLocked(std::chrono::system_clock::time_point now) {
  // One lifetime for all: the issue order is the expiry order.
  while (!order_.empty()) {
    // Each queued value has its entry in tickets_, so the result is used unchecked.
    auto it = tickets_.find(order_.front());
    if (it->second.expires_at >= now) return;
    eraseLocked(it);
  }
}

}  // namespace velmora::api
