// The short-lived, single-use tickets a browser carries into the terminal
// socket's query, since a page cannot set an Authorization header on a
// WebSocket.
//
//   TerminalTicketStore tickets;
//   auto value = tickets.Issue(identity, scope);       // 43 characters
//   auto who = tickets.Consume(*value, scope);          // once only
//
// Each identity holds at most kMaxLivePerIdentity live tickets, and tickets
// expire in the order they were issued (one lifetime for all), so expiry
// takes them from the front of a queue instead of sweeping every ticket.
//
// Thread-safety: every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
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
inline const base::Error ErrTerminalTicketScopeTooLong =
    base::Error::New("terminal auth ticket scope id is too long");
inline const base::Error ErrTerminalTicketLimit = base::Error::New(
    "too many terminal auth tickets in use; open a terminal with one or wait for them to expire");

// The longest id a ticket's scope may name, in bytes.
inline constexpr size_t kMaxTerminalScopeIDBytes = 512;

// What a ticket is bound to: the three ids, trimmed.
struct TerminalAuthScope {
  std::string workspace_id;
  std::string session_id;
  std::string chat_id;

  // Each id trimmed.
  TerminalAuthScope Normalized() const;
  // The first blank id, in the order workspace, session, chat.
  base::Status Validate() const;
  // ErrTerminalTicketScopeTooLong when an id is longer than
  // kMaxTerminalScopeIDBytes.
  base::Status CheckLength() const;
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
  // Live tickets one identity (account and user) may hold at once: far more
  // than a person opens terminals within one lifetime.
  static constexpr size_t kMaxLivePerIdentity = 64;

  explicit TerminalTicketStore(Clock now = nullptr);

  // A new ticket for a copy of `identity` bound to `scope` (normalized),
  // valid for kLifetime; ErrTerminalTicketLimit when the identity already
  // holds kMaxLivePerIdentity live tickets. Expired tickets go first.
  base::Result<std::string> Issue(const RequestIdentity& identity, const TerminalAuthScope& scope);

  // The identity of `value` when it is live and bound to `scope`. The
  // ticket is removed at lookup whatever follows, so it is never usable
  // twice, not even after a refusal.
  base::Result<RequestIdentityPtr> Consume(std::string_view value, const TerminalAuthScope& scope);

  size_t Size() const;

 private:
  // The live tickets' values, oldest first.
  using Order = std::list<std::string>;
  struct Ticket {
    RequestIdentity identity;
    TerminalAuthScope scope;
    std::chrono::system_clock::time_point expires_at;
    Order::iterator place;  // in order_
  };
  // Drops the tickets expired at `now` from the front of the issue order.
  void expireLocked(std::chrono::system_clock::time_point now);
  void eraseLocked(std::map<std::string, Ticket, std::less<>>::iterator it);

  Clock now_;
  mutable std::mutex mu_;  // guards what follows
  std::map<std::string, Ticket, std::less<>> tickets_;
  Order order_;
  std::map<std::string, size_t, std::less<>> live_per_identity_;
};

}  // namespace velmora::api
