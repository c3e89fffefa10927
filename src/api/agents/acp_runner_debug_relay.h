// The server's in-memory picture of the agent processes runners run, which
// of them capture their protocol traffic, and the last debug messages of
// each chat. The runner gateway feeds it (through its debug sink, which the
// composition root points here); the debug
// and process routes read it and follow it live.
//
//   auto relay = NewACPRunnerDebugRelay(store, system_config.acp.debug_buffer_size);
//   registry_options.debug_sink = RunnerDebugSinkOver(relay);  // app/servergraph
//   auto sub = relay->Subscribe("ws_1", "");          // a workspace's traffic
//   while (auto ev = sub.queue->Receive(ctx)) ...      // ev->debug or ev->process
//   sub.unsubscribe();
//
// Notifications reach the relay in any order: a debug message may come
// before the process state naming its process (it is held until one does),
// a state may come late for a process already replaced in its chat (it is
// dropped), and a message may come twice (the repeat is dropped). Nothing
// is written to disk.
//
// Thread-safety: thread-safe. One lock guards the tables; store reads and
// deliveries happen outside it, and delivery never waits: a subscriber
// whose queue is full loses the event, nobody else notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/store/store.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "runnerproto/acp_debug.h"

namespace velmora::api {

// Room of each subscriber's queue, and of the messages held for one process
// before its state arrives; at most this many processes of one runner are
// held at once.
inline constexpr size_t kRunnerDebugSubscriberQueue = 256;
inline constexpr size_t kRunnerDebugPendingPerIdentity = 256;
inline constexpr size_t kRunnerDebugPendingIdentitiesPerRunner = 256;
// The retention per chat when none (or less than 1) is configured.
inline constexpr int kDefaultRunnerDebugLimit = 1000;

// One delivery: exactly one of the two is set. Every subscriber of a round
// gets the same immutable copy.
struct RunnerDebugRelayEvent {
  std::shared_ptr<const runnerproto::ACPDebugEvent> debug;
  std::shared_ptr<const runnerproto::ACPProcessState> process;
};
using RunnerDebugQueue = base::Channel<RunnerDebugRelayEvent>;

struct RunnerDebugSubscription {
  std::shared_ptr<RunnerDebugQueue> queue;
  // Removes the subscriber; never closes the queue. Safe to call twice.
  std::function<void()> unsubscribe;
};

struct ACPWorkspaceProcessSummary {
  std::string runner_id;
  std::string workspace_id;
  std::string chat_id;
  std::string chat_title;
  std::string process_id;
  std::string provider_name;
  std::string session_id;
  std::string state;
  runnerproto::WireTime started_at;
  runnerproto::WireTime last_activity_at;
  bool debug_enabled = false;
  int64_t message_count = 0;
  int64_t pid = 0;
};
// "runner_id" and "pid" are left out when empty or 0.
nlohmann::ordered_json ToJSON(const ACPWorkspaceProcessSummary& s);

struct ACPWorkspaceDebugMessage {
  std::string workspace_id;
  std::string chat_id;
  std::string chat_title;
  std::string id;
  int64_t timestamp = 0;  // Unix milliseconds
  std::string direction;
  std::string process_id;
  std::string data;
};
nlohmann::ordered_json ToJSON(const ACPWorkspaceDebugMessage& m);

struct WorkspaceProcessRecord {
  ACPWorkspaceProcessSummary summary;
};

struct ChatDebugMessages {
  // Objects with exactly "id", "timestamp" (ms), "direction", "process_id",
  // "data"; always an array.
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  bool enabled = false;  // the known process captures debug traffic
  bool known = false;    // a process state is known for the chat
};

// The five members the chat routes write for one message.
nlohmann::ordered_json ChatDebugMessageObject(const runnerproto::ACPDebugEvent& e);

class ACPRunnerDebugRelay {
 public:
  // `store` may be null (titles are then "Untitled"); `limit` below 1 is
  // kDefaultRunnerDebugLimit.
  ACPRunnerDebugRelay(std::shared_ptr<Store> store, int limit, log::Logger logger = {});

  // The sink side; none ever fails.
  base::Status ClearRunnerDebug(const base::Context& ctx, std::string_view runner_id);
  base::Status PublishRunnerDebug(const base::Context& ctx, const runnerproto::ACPDebugEvent& e);
  base::Status PublishRunnerProcessState(const base::Context& ctx,
                                         const runnerproto::ACPProcessState& s);

  // Active states by start time, then chat id, then process id.
  std::vector<runnerproto::ACPProcessState> ActiveProcessStates();
  // The workspace's active processes, latest activity first, then chat id.
  std::vector<WorkspaceProcessRecord> WorkspaceProcessRecords(const base::Context& ctx,
                                                              const std::string& workspace_id);
  // The retained messages of the workspace's chats, oldest first per chat;
  // chats in no particular order.
  std::vector<ACPWorkspaceDebugMessage> WorkspaceMessages(const base::Context& ctx,
                                                          const std::string& workspace_id);
  // The chat's messages after `since` (all of them when `since` is empty
  // or no longer retained).
  ChatDebugMessages ChatMessages(const base::Context& ctx, const std::string& chat_id,
                                 const std::string& since);

  // A subscriber with a chat id gets that chat's events; with only a
  // workspace id, the workspace's; with neither, everything.
  RunnerDebugSubscription Subscribe(const std::string& workspace_id, const std::string& chat_id);

  ACPWorkspaceProcessSummary WorkspaceProcessSummary(const base::Context& ctx,
                                                     const runnerproto::ACPProcessState& s);
  // `workspace_id` empty: the message's own.
  ACPWorkspaceDebugMessage WorkspaceDebugMessage(const base::Context& ctx,
                                                 const std::string& workspace_id,
                                                 const runnerproto::ACPDebugEvent& e);

 private:
  using Identity = std::tuple<std::string, std::string, std::string, std::string>;
  struct Pending {
    uint64_t created = 0;  // order of creation, to drop a runner's oldest
    std::vector<runnerproto::ACPDebugEvent> messages;
  };
  struct Subscriber {
    std::string workspace_id;
    std::string chat_id;
    std::shared_ptr<RunnerDebugQueue> queue;
  };
  using Queues = std::vector<std::shared_ptr<RunnerDebugQueue>>;

  std::string chatTitle(const base::Context& ctx, const std::string& chat_id);
  Queues matchingLocked(const std::string& workspace_id, const std::string& chat_id) const;
  static void deliver(const Queues& queues, const RunnerDebugRelayEvent& ev);

  std::optional<runnerproto::ACPDebugEvent> retainMessageLocked(
      const runnerproto::ACPProcessState& state, runnerproto::ACPDebugEvent e);
  std::optional<runnerproto::ACPDebugEvent> retainLocked(runnerproto::ACPProcessState& state,
                                                         runnerproto::ACPDebugEvent e);
  void pushPendingLocked(const runnerproto::ACPDebugEvent& e);
  std::vector<runnerproto::ACPDebugEvent> flushPendingLocked(
      const runnerproto::ACPProcessState& state);
  void clearPendingLocked(const runnerproto::ACPProcessState& state);

  std::shared_ptr<Store> store_;
  size_t limit_;
  log::Logger logger_;

  std::mutex mu_;
  std::map<std::string, runnerproto::ACPProcessState> processes_;
  std::map<std::string, std::deque<runnerproto::ACPDebugEvent>> messages_;
  std::map<Identity, Pending> pending_;
  uint64_t pending_created_ = 0;
  uint64_t next_id_ = 0;
  uint64_t next_subscriber_ = 0;
  std::map<uint64_t, Subscriber> subscribers_;
};

std::shared_ptr<ACPRunnerDebugRelay> NewACPRunnerDebugRelay(std::shared_ptr<Store> store, int limit,
                                                            log::Logger logger = {});

}  // namespace velmora::api
