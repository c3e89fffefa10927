// Session load: resuming an agent's stored session with session/load.
//
// The agent answers session/load by replaying the session's history as
// session/update notifications and only then replying. While a load runs,
// the process holds one SessionLoadBootstrap; the request loop feeds the
// replay into it instead of turning it into events. Some agents answer in
// the middle of their replay, so after the reply the record stays until the
// session has been quiet for a short while (AwaitQuiet, bounded), however
// long the replay goes on within the bound and whether or not the caller
// still waits: a late replayed chunk is still history, never text of the
// next turn. The load then reads the outcome from it.
// A load that cannot be done fails with a LoadSessionRecoveryError, which
// tells the caller to fall back to a new session with the history handed
// over as text.
//
//   auto out = process->Sessions().LoadSessionWithParams(ctx, stored_id, cwd, servers);
//   if (!out) {
//     if (auto rec = AsLoadSessionRecoveryError(out.error())) fallBackToNewSession(rec->reason);
//     else return out.error();  // the caller's cancellation
//   }
//
// Thread-safety: SessionLoadBootstrap is thread-safe (the request loop
// appends while the loading task may read the outcome); the rest are values
// and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/process/native_subagents.h"
#include "providers/acp/process/session_state.h"

namespace velmora::acp {

inline constexpr std::string_view kLoadSessionUnsupported = "load_session_unsupported";
inline constexpr std::string_view kLoadSessionMissingID = "missing_session_id";
inline constexpr std::string_view kLoadSessionRPCFailed = "load_session_rpc_failed";
inline constexpr std::string_view kLoadSessionParseFailed = "load_session_parse_failed";

// Why a load asks for a fresh session, and the underlying failure when
// there is one.
struct LoadSessionRecoveryError {
  std::string reason;  // one of the four kLoadSession* reasons
  std::optional<base::Error> err;
  // `reason`, or "reason: <err text>".
  std::string Text() const;
};

// The error form: its text is Text(), its chain holds `err` (base::Is finds
// it) and a mark of the reason that AsLoadSessionRecoveryError reads back.
// An unknown reason is a programming error and is kept as given.
base::Error NewLoadSessionRecoveryError(std::string_view reason,
                                        std::optional<base::Error> err = std::nullopt);
// The recovery error anywhere in `err`'s chain, else none.
std::optional<LoadSessionRecoveryError> AsLoadSessionRecoveryError(const base::Error& err);

struct LoadSessionOutcome {
  int64_t loaded_visible_messages = 0;  // runs of consecutive chunks of one role
  std::string last_visible_role;        // "user", "assistant" or empty
  std::string last_visible_content;     // the joined text of the last message
};

// The replay record of one load in progress.
class SessionLoadBootstrap {
 public:
  explicit SessionLoadBootstrap(std::string session_id) : session_id_(std::move(session_id)) {}
  const std::string& sessionID() const { return session_id_; }
  // A new role opens a message (even with empty text); the text is appended
  // untrimmed. A blank role is ignored.
  void appendVisible(std::string_view role, std::string_view text);
  LoadSessionOutcome Outcome() const;
  // Returns once no update of the loaded session was taken for `quiet`
  // (counted from the call at the earliest), `limit` after the call at the
  // latest, or as soon as `ctx` is done.
  void AwaitQuiet(const base::Context& ctx, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit) const;
  // Takes one session/update of the replay: true when it was the replay's
  // (visible messages counted, state adopted into `state` silently,
  // replayed tool calls recorded with `subagents` as attributed to no
  // turn), false when it belongs to no load; a malformed update fails.
  base::Result<bool> Consume(const nlohmann::json& params, SessionState& state,
                             SubagentRouter& subagents);

 private:
  const std::string session_id_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point last_update_{};  // of the loaded session
  int64_t loaded_visible_count_ = 0;
  std::string last_visible_role_;
  std::string last_visible_content_;
};

}  // namespace velmora::acp
