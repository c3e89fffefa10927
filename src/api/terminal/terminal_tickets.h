// The short-lived, single-use tickets a browser carries into the terminal
// socket's query, since a page cannot set an Authorization header on a
// WebSocket.
//
//   TerminalTicketStore tickets;
//   auto value = tickets.Issue(identity, scope);       // 43 characters
//   auto who = tickets.Consume(*value, scope, now);     // once only
//
// Thread-safety: every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "api/serving/request_identity.h"
#include "base/error.h"
#include "base/http/request.h"

namespace velmora::api {

inline const base::Error ErrTerminalWorkspaceRequired =
    base::Error::New("workspace_id is required");
inline const base::Error ErrTerminalSessionRequired = base::Error::New("session_id is required");
inline const base::Error ErrTerminalChatRequired = base::Error::New("chat_id is required");
inline const base::Error ErrTerminalTicketScopeInvalid =
    base::Error::New("terminal auth ticket scope is invalid");
inline const base::Error ErrTerminalTicketRequired =
    base::Error::New("terminal auth ticket is required");
inline const base::Error ErrTerminalTicketInvalid =
    base::Error::New("terminal auth ticket is invalid");
inline const base::Error ErrTerminalTicketScopeMismatch =
    base::Error::New("terminal auth ticket scope mismatch");

// What a ticket is bound to: the three ids, trimmed.
struct TerminalAuthScope {
  std::string workspace_id;
  std::string session_id;
  std::string chat_id;

  // Each id trimmed.
  TerminalAuthScope Normalized() const;
  // The first blank id, in the order workspace, session, chat.
  base::Status Validate() const;
  bool operator==(const TerminalAuthScope&) const = default;
};

// The scope from a JSON body ({"workspace_id", "session_id", "chat_id"};
// unknown keys ignored); ErrTerminalTicketScopeInvalid when it is not such
// an object.
base::Result<TerminalAuthScope> TerminalAuthScopeFromJSON(std::string_view body);
// The scope from the first value of each query parameter.
TerminalAuthScope TerminalAuthScopeFromQuery(const http::Request& r);

class TerminalTicketStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr auto kLifetime = std::chrono::seconds(30);

  explicit TerminalTicketStore(Clock now = nullptr);

  // A new ticket for a copy of `identity` bound to `scope` (normalized),
  // valid for kLifetime. Sweeps expired tickets first.
  std::string Issue(const RequestIdentity& identity, const TerminalAuthScope& scope);

  // The identity of `value` when it is live and bound to `scope`. The
  // ticket is removed at lookup whatever follows, so it is never usable
  // twice, not even after a refusal.
  base::Result<RequestIdentityPtr> Consume(std::string_view value, const TerminalAuthScope& scope);

  size_t Size() const;

 private:
  struct Ticket {
    RequestIdentity identity;
    TerminalAuthScope scope;
    std::chrono::system_clock::time_point expires_at;
  };
  void sweepLocked(std::chrono::system_clock::time_point now);

  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};

}  // namespace velmora::api
