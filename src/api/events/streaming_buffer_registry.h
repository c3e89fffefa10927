// StreamingBuffers: the process-wide list of the bounded queues live events
// pass through (runner to server, server to clients), each with its
// capacity, its segment of the event path, its overflow policy and two live
// counters, for the diagnostics snapshot.
//
//   auto buffers = NewStreamingBuffers();
//   auto inbox = buffers->RegisterStats("turn_inbox", "runner_to_engine", 100000, "kill_turn");
//   inbox->current_depth.store(queue.Size());
//   nlohmann::ordered_json j = StreamingBuffersSnapshotJSON(buffers->Snapshot());
//
// The first registration of a (name, segment) wins: later ones get the same
// stats, with the first capacity and policy.
//
// Thread-safety: thread-safe. Registering and snapshots take the list's
// mutex; the counters are atomics updated without it, so a snapshot may see
// one counter newer than the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "config/system_config.h"

namespace velmora::api {

struct StreamingBufferStats {
  const std::string name;
  const std::string segment;
  const int64_t configured_cap;
  const std::string policy;
  std::atomic<int64_t> current_depth{0};
  std::atomic<int64_t> overflow_count{0};

  StreamingBufferStats(std::string n, std::string s, int64_t cap, std::string p)
      : name(std::move(n)), segment(std::move(s)), configured_cap(cap), policy(std::move(p)) {}
  const std::string& Name() const { return name; }
};

// One diagnostics row.
struct StreamingBufferSnapshot {
  std::string name;
  std::string segment;
  int64_t configured_cap = 0;
  int64_t current_depth = 0;
  int64_t overflow_count = 0;
  std::string policy;
  bool operator==(const StreamingBufferSnapshot&) const = default;
};

// {"name","segment","configured_cap","current_depth","overflow_count","policy"}
void to_json(nlohmann::ordered_json& j, const StreamingBufferSnapshot& s);
// {"buffers": [...]}
nlohmann::ordered_json StreamingBuffersSnapshotJSON(const std::vector<StreamingBufferSnapshot>& s);

class StreamingBuffers final : public StreamingBufferRegistry {
 public:
  // The stats of (name, segment): the registered ones, or new ones appended.
  std::shared_ptr<StreamingBufferStats> RegisterStats(const std::string& name,
                                                      const std::string& segment,
                                                      int64_t configured_cap,
                                                      const std::string& policy);
  void Register(const std::string& name, const std::string& segment, int64_t capacity,
                const std::string& overflow_policy) override {
    (void)RegisterStats(name, segment, capacity, overflow_policy);
  }
  // One row per queue, in registration order.
  std::vector<StreamingBufferSnapshot> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<StreamingBufferStats>> list_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<StreamingBufferStats>> by_key_;
};

std::shared_ptr<StreamingBuffers> NewStreamingBuffers();

// The seven queue sizes of the streaming settings (none: all defaults), in the order turn inbox,
// turn downstream, workspace subscriber, turn subscriber, ACP event, JSON-RPC
// incoming, JSON-RPC error; each value that is not positive becomes 100000.
struct StreamingSizes {
  int64_t turn_inbox = 100000;
  int64_t turn_downstream = 100000;
  int64_t workspace_subscriber = 100000;
  int64_t turn_subscriber = 100000;
  int64_t acp_event = 100000;
  int64_t jsonrpc_incoming = 100000;
  int64_t jsonrpc_error = 100000;
  bool operator==(const StreamingSizes&) const = default;
};
StreamingSizes resolveStreamingConfig(const config::StreamingConfig* streaming);

}  // namespace velmora::api
