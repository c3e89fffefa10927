// The streaming buffer list.
#include "api/events/streaming_buffer_registry.h"

#include <nlohmann/json.hpp>

namespace velmora::api {

// ordered_json keeps this member order in the output, so moving a line here changes the text that
// clients and tests see.
void to_json(nlohmann::ordered_json& j, const StreamingBufferSnapshot& s) {
  j = nlohmann::ordered_json{{"name", s.name},
                             {"segment", s.segment},
                             {"configured_cap", s.configured_cap},
                             {"current_depth", s.current_depth},
                             {"overflow_count", s.overflow_count},
                             {"policy", s.policy}};
}

// The list starts as an explicit array, so no queues gives {"buffers":[]} and not null. Each row
// is converted by the to_json above.
nlohmann::ordered_json StreamingBuffersSnapshotJSON(const std::vector<StreamingBufferSnapshot>& s) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : s) list.push_back(row);
  return nlohmann::ordered_json{{"buffers", std::move(list)}};
}

std::shared_ptr<StreamingBufferStats> StreamingBuffers::RegisterStats(const std::string& name,
                                                                      const std::string& segment,
                                                                      int64_t configured_cap,
                                                                      const std::string& policy) {
  // Held from the lookup to both insertions, so two threads that register the same pair cannot
  // each append a row.
  std::lock_guard l(mu_);
  auto key = std::make_pair(name, segment);
  // The capacity and policy of a repeated call are ignored: registering with 10 and then with 99
  // leaves 10.
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
  auto stats = std::make_shared<StreamingBufferStats>(name, segment, configured_cap, policy);
  // Both containers share one stats object: the list keeps registration order for Snapshot, the
  // map finds duplicates. They must be changed together.
  list_.push_back(stats);
  by_key_.emplace(std::move(key), stats);
  return stats;
}

std::vector<StreamingBufferSnapshot> StreamingBuffers::Snapshot() const {
  std::lock_guard l(mu_);
  std::vector<StreamingBufferSnapshot> out;
  out.reserve(list_.size());
  for (const auto& s : list_) {
    out.push_back({s->name, s->segment, s->configured_cap, s->current_depth.load(),
                   s->overflow_count.load(), s->policy});
  }
  return out;
}

std::shared_ptr<StreamingBuffers> NewStreamingBuffers() {
  return std::make_shared<StreamingBuffers>();
}

StreamingSizes resolveStreamingConfig(const config::StreamingConfig* c) {
  StreamingSizes s;
  if (!c) return s;
  // Zero and negative sizes count as not set: -3 becomes 100000, while 50 stays 50.
  auto pick = [](int64_t x) { return x > 0 ? x : int64_t{100000}; };
  s.turn_inbox = pick(c->turn_inbox_buffer_size);
  s.turn_downstream = pick(c->turn_downstream_buffer_size);
  s.workspace_subscriber = pick(c->workspace_subscriber_buffer);
  s.turn_subscriber = pick(c->turn_subscriber_buffer);
  s.acp_event = pick(c->acp_event_buffer_size);
  s.jsonrpc_incoming = pick(c->jsonrpc_incoming_buffer);
  s.jsonrpc_error = pick(c->jsonrpc_error_buffer);
  return s;
}

}  // namespace velmora::api
