// ACPSessionStatePublisher: the last agent-session snapshot of every chat,
// and the workspace event "acp_session_state" for each one it accepts.
//
//   auto pub = std::make_shared<ACPSessionStatePublisher>(store, hub);
//   registry_options.session_state_sink = pub;          // runners' notifications
//   (void)pub->PublishRunnerSnapshot(ctx, reply);       // a control route's answer
//   auto last = pub->RunnerSnapshot("chat_1");
//
// Stale snapshots are dropped per chat by sequence number: a positive seq
// below the highest runner seq accepted for the chat is refused. A seq of 0
// (a snapshot the server made itself, such as the stop route's inactive
// one) is always accepted, but it does not lower that mark: while it is the
// chat's last snapshot, a late runner snapshot with a seq at or below the
// mark is refused too, so a stopped session never reappears active.
//
// A snapshot it accepts that carries the chat's picks (what the runner holds
// as the chat's mode, model and options) is kept with the chat through the
// picks port, when it has one and they changed: every pick is recorded by
// the runner that makes it and reaches the server in the next snapshot (the
// setter's answer, or the notification of an agent's own change in a turn).
//
// Thread-safety: one lock over the map; the store is read before it is
// taken and the hub is called after it is released. The picks are written
// under a lock of their own, so an older snapshot's never lands last.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/events/workspace_event_hub.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "runnerproto/acp_session.h"

namespace velmora::api {

inline constexpr const char* kACPSessionStateEvent = "acp_session_state";

// The event payload (and, with chat and workspace ids, the session-state
// route's body) of a snapshot.
nlohmann::ordered_json buildRunnerSessionStatePayload(
    const runnerproto::ACPSessionStateSnapshot& s);

// A copy that shares nothing with `s`; empty inner lists (modes, models, a
// config option's values) come out absent, the outer command and option
// lists keep absent and empty apart.
runnerproto::ACPSessionStateSnapshot cloneRunnerSnapshot(
    const runnerproto::ACPSessionStateSnapshot& s);

class ACPSessionStatePublisher {
 public:
  // Either may be null: every publication then does nothing.
  // `picks` may be null: picks are then not kept; it must outlive this.
  ACPSessionStatePublisher(std::shared_ptr<Store> store, std::shared_ptr<WorkspaceEventHub> hub,
                           ChatACPPicksStore* picks = nullptr);

  base::Status PublishRunnerSnapshot(const base::Context& ctx,
                                     const runnerproto::ACPSessionStateSnapshot& s);
  base::Status ClearRunnerSnapshots(const base::Context& ctx, std::string_view runner_id);
  // A copy of the chat's last accepted snapshot.
  std::optional<runnerproto::ACPSessionStateSnapshot> RunnerSnapshot(
      const std::string& chat_id) const;

 private:
  struct Entry {
    runnerproto::ACPSessionStateSnapshot snapshot;
    int64_t highest_runner_seq = 0;  // the highest positive seq accepted
  };
  std::string resolveWorkspaceID(const base::Context& ctx, const std::string& chat_id) const;
  void keepChatPicks(const base::Context& ctx, const std::string& chat_id,
                     const runnerproto::ACPChatPicks& picks);

  std::shared_ptr<Store> store_;
  std::shared_ptr<WorkspaceEventHub> hub_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> runner_state_;  // by chat id
  ChatACPPicksStore* picks_ = nullptr;
  std::mutex picks_mu_;
  std::map<std::string, std::string> kept_picks_;  // by chat id: the text last kept
};

}  // namespace velmora::api
